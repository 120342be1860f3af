// Feeds arbitrary requests to the older synchronous cloud client's request handling, as its
// subscription hands them over: the topic names the host or a device ("request/<host id>[/<id>]"),
// the envelope is opened with the key its "i" names (the addressee's own key, or the default
// key), the content goes to the socket event bus and the answer is sealed for the requester.
// Nothing runs behind it (no broker, no event bus), so the answer and the forwarded content are
// built and then refused where they would be queued. No input may crash; a device id the topic
// takes always fits a topic level.
//
// A request reaches the handler directly, or as the client library delivers it: to the client's
// arrival callback (msgarrvd), which hands it to the handler of every filter it matches (here
// "request/<host id>/#"). For that the library runs a client of the target's own, connected to a
// broker stand-in on the target's own loopback that only accepts the connection and sends each
// such input as one QoS 1 publication; the library acknowledges it once msgarrvd has returned.
//
// The first byte: the topic (bits 0-2: the host, the LAN device, the central controller, an id
// nobody has, another host, an id with a '+', a device id too long, the input's own text up to
// its first line break), the form (bits 3-5: the input as the payload; an envelope sealed under
// "i" 0 with the addressee's key, under "i" 1, plain under "i" 2, under the wrong key; the input
// as the payload again for the rest) and the way (bit 6: through the library and msgarrvd). The
// rest: the request's content (or the payload).
#include "cloud/zarn_cloud_mqtt_sync.h"
#include "core/zarn_registry.h"
#include "fuzz_common.h"
#include "fuzz_registry.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_fileio.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_product.h"

#include <MQTTClient.h>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "FuzzRandomKey.01";
constexpr char kLanKey[] = "FuzzDeviceKey001";

// The broker stand-in's end of the one connection, and the client whose library delivers.
int g_broker = -1;
MQTTClient g_client = nullptr;
uint16_t g_packet_id = 0;

// Reads n bytes; false, with what ended the read in *why, when the client closed the connection
// or it failed. There is no limit of its own: a library that never answers holds the input until
// libFuzzer's unit timeout reports it, with the input, as a hang.
bool read_exact(int fd, void *buf, size_t n, std::string *why)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        const ssize_t got = fuzz_common::recv_some(fd, p, n);
        if (got <= 0) {
            *why = got == 0 ? "the client closed the connection"
                            : std::string("reading from the client: ") + strerror(errno);
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// One packet from the client: its first byte, its body in *body; -1 with *why when none came
// whole.
int read_packet(int fd, std::string *body, std::string *why)
{
    uint8_t head;
    if (!read_exact(fd, &head, 1, why))
        return -1;
    size_t len = 0;
    for (int shift = 0;; shift += 7) {
        uint8_t b;
        if (shift > 21) {
            *why = "a packet length of more than four bytes";
            return -1;
        }
        if (!read_exact(fd, &b, 1, why))
            return -1;
        len |= static_cast<size_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0)
            break;
    }
    body->assign(len, '\0');
    return len == 0 || read_exact(fd, body->data(), len, why) ? head : -1;
}

void write_all(int fd, const std::string &bytes)
{
    if (!zarn_send_all(fd, bytes.data(), bytes.size()))
        fuzz_common::stop("the broker stand-in could not send", errno);
}

// The loopback up, a client connected to the stand-in through it, msgarrvd its arrival callback.
void library_up(void)
{
    fuzz_common::loopback_up();
    uint16_t port = 0;
    const int listener = fuzz_common::loopback_listener(1, &port);
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    if (MQTTClient_create(&g_client, uri.c_str(), "fuzz-sync-arrivals", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
            MQTTCLIENT_SUCCESS ||
        MQTTClient_setCallbacks(g_client, nullptr, nullptr, msgarrvd, nullptr) != MQTTCLIENT_SUCCESS)
        abort();
    int rc = -1;
    std::thread connecting([&rc] {
        MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
        opts.keepAliveInterval = 0; // no pings: the stand-in only ever answers the connection
        opts.cleansession = 1;
        rc = MQTTClient_connect(g_client, &opts);
    });
    g_broker = fuzz_common::accept_one(listener);
    if (g_broker < 0)
        fuzz_common::stop("the broker stand-in accepted no client", errno);
    std::string body, why;
    if (read_packet(g_broker, &body, &why) != 0x10)
        fuzz_common::stop("the client sent no CONNECT: " + why, 0);
    write_all(g_broker, std::string("\x20\x02\x00\x00", 4));
    connecting.join();
    close(listener);
    if (rc != MQTTCLIENT_SUCCESS)
        fuzz_common::stop("the client did not connect: " + std::to_string(rc), 0);
}

// Publishes topic and payload at QoS 1 to the client and waits for its acknowledgement, which the
// library sends once msgarrvd has returned.
void deliver(const std::string &topic, const std::string &payload)
{
    static std::once_flag up;
    std::call_once(up, library_up);
    if (topic.size() > 0xffff)
        return;
    g_packet_id = static_cast<uint16_t>(g_packet_id % 0xffff + 1);
    std::string body;
    body += static_cast<char>(topic.size() >> 8);
    body += static_cast<char>(topic.size() & 0xff);
    body += topic;
    body += static_cast<char>(g_packet_id >> 8);
    body += static_cast<char>(g_packet_id & 0xff);
    body += payload;
    std::string packet(1, '\x32');
    for (size_t n = body.size();;) {
        const uint8_t b = static_cast<uint8_t>(n & 0x7f);
        n >>= 7;
        packet += static_cast<char>(n > 0 ? b | 0x80 : b);
        if (n == 0)
            break;
    }
    write_all(g_broker, packet + body);
    for (std::string why;;) {
        const int head = read_packet(g_broker, &body, &why);
        if (head < 0)
            fuzz_common::stop("no acknowledgement: " + why, 0);
        if (head == 0x40 && body.size() == 2 && static_cast<uint8_t>(body[0]) == g_packet_id >> 8 &&
            static_cast<uint8_t>(body[1]) == (g_packet_id & 0xff))
            return;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_common::quiet();
    // The broker stand-in listens on a loopback of the target's own.
    fuzz_common::private_net();
    product_set_mac_str(kHostId);
    if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey) != 0)
        abort();
    fuzz_registry::add("a1b2c3d4e5f6", "30001", DEV_TYPE_UDP, kLanKey);
    fuzz_registry::add("cc0000000001", "70601", DEV_TYPE_CENTCTRL, "FuzzCentralKey01");
    // The filter of the client's subscription, mapped to the request handler.
    if (set_mqtt_subscribe((std::string("request/") + kHostId + "/#").c_str(), topic_sub_callback) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t topic_pick = data[0] & 7;
    const uint8_t form = (data[0] >> 3) & 7;
    const bool through_library = (data[0] & 0x40) != 0;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);

    static const char *const ids[] = {"", "/a1b2c3d4e5f6", "/cc0000000001", "/a1b2c3d4e5f8", "", "/a1b2+3d4e5f6",
                                      "/a1b2c3d4e5f6a1b2c"};
    std::string topic;
    if (topic_pick == 7) {
        const size_t cut = rest.find('\n');
        topic = rest.substr(0, cut);
        rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    } else {
        topic = std::string("request/") + (topic_pick == 4 ? "02fc000000019999" : kHostId) + ids[topic_pick];
    }
    // The requester's content text and the addressee's key.
    const char *own_key = topic_pick == 1 ? kLanKey : topic_pick == 2 ? "FuzzCentralKey01" : kRandomKey;
    std::string payload = rest;
    if (form >= 1 && form <= 4) {
        zarn_json_ptr env(cJSON_CreateObject());
        cJSON_AddStringToObject(env.get(), "t", "pack");
        cJSON_AddNumberToObject(env.get(), "i", form == 1 || form == 4 ? 0 : form == 2 ? 1 : 2);
        cJSON_AddStringToObject(env.get(), "cid", "app0001");
        cJSON_AddStringToObject(env.get(), "tcid", kHostId);
        cJSON_AddNumberToObject(env.get(), "uid", 0);
        const char *key = form == 1 ? own_key : form == 2 ? product_get_default_key() : "WrongKeyWrongKey";
        cJSON_AddStringToObject(env.get(), "pack",
                                form == 3 ? rest.c_str() : zarn_aes_encrypt_str(key, rest).value_or("").c_str());
        payload = zarn_json_print(env.get());
    }

    char sub[ZARN_ENVELOPE_ID_MAX + 1];
    if (get_sub_mac(topic.c_str(), sub, sizeof sub) == 0 && strcmp(sub, kHostId) != 0 &&
        !zarn_input_id_ok(sub, ZARN_ENVELOPE_ID_MAX))
        abort();
    if (through_library) {
        deliver(topic, payload);
        return 0;
    }
    // The handler may change its copies, as the client library's callback hands out its own.
    topic_sub_callback(topic.data(), payload.data());
    return 0;
}
