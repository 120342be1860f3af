// Feeds arbitrary messages to what arrives on the cloud link, each the way the link meets it:
// - a message of the cloud broker, handed to the client library's arrival callback as the
//   library hands it over (topic and message in the library's own memory), then handled as the
//   receive thread handles the list: app requests become request records (a request for the
//   host is also shown on the local bus), the time calibrates the clock through the stand-in
//   commands, air device events and room maps go to the local bus, plug-in notices go there at
//   once;
// - a device status on the local bus, re-keyed and queued for the cloud by the status
//   forwarding;
// - the dispatch server's answer, served on this network's loopback to a whole dispatch run.
// Nothing runs behind it: the local bus only queues (and is emptied after every input), the
// cloud lists are emptied, the request records taken, and the link's notice work runs in place,
// so no thread is left running.
//
// Whatever comes: nothing waits in the receive list once it is drained; a request record carries
// the payload as received and names a target; every queued cloud status is the host's envelope
// ("cid" the host id, "i" 0, one of each) on the device's cloud topic, sealed with the host random
// key, without any copy of "mid", "opt" or "p" inside and one "cols" and "dat" at most, one per
// topic; the dispatch request is the one line the server
// expects, and a dispatch that succeeds leaves a broker record that fits.
//
// The first byte: the way in (bits 0-1: 0 the cloud arrival, 1 the same with the topic's length
// given as 0, as the library does for a topic without a zero byte in it, 2 the local status,
// 3 the dispatch answer); the topic (bits 2-4: one of the way's real topics below, 7 the input's
// own text up to its first line break; for the dispatch, bit 2: the server's first exchange
// closes without an answer); the form (bits 5-7: 0 the rest as the payload; an envelope with the
// rest sealed 1 under the host random key from the host, 2 under the device's own key from the
// device, 3 under "i" 1 and the default key, 4 under a wrong key; 5 {"pack": the rest sealed
// with the host random key}, as a room map comes; 6 the rest as the payload, with the clock not
// calibrated yet; 7 as 0). For the dispatch, forms 1-5 seal the rest as the answer's "pack"
// (4 under a wrong key), the others give the rest as the answer itself.
#include "cloud/zarn_cloud_mqtt.h"
#include "cloud/zarn_cloud_rx.h"
#include "cloud/zarn_cloud_status.h"
#include "cloud/zarn_dispatch_request.h"
#include "core/zarn_request.h"
#include "fuzz_common.h"
#include "fuzz_registry.h"

#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_product.h"

#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace {

constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "FuzzRandomKey.01";
constexpr char kUnit[] = "cc0000000001"; // a CAN unit
constexpr char kUnitKey[] = "FuzzUnitKey00001";
constexpr char kChannel[] = "cc000000000102"; // one of its channels, a device of its own
constexpr char kChannelKey[] = "FuzzChannelKey01";
constexpr char kLanDev[] = "a1b2c3d4e5f6"; // a LAN device over UDP: its status takes another way
constexpr char kLanKey[] = "FuzzDeviceKey001";

enum way_in { arrival, arrival_len0, local_status, dispatch };

int g_dis_listen = -1;
uint16_t g_dis_port = 0;

std::string topic_of(way_in way, unsigned pick)
{
    const std::string h = kHostId;
    static const char *const cloud[] = {"request/%h", "request/%h/%u", "request/%h/%h", "time", "airManageDevice/%h",
                                        "thirdRoomMap/%h/opple", "firmware/70501_880000000002/number"};
    static const char *const local[] = {"/jsonStatus/%h/%u", "/fakeStatus/%h/%u", "/jsonStatus/%h",
                                        "/jsonStatus/%h/%l", "/jsonStatus/%h/cc0000000009", "/jsonStatus/%h/%c",
                                        "/fakeStatus/%h/%c"};
    std::string form = way == local_status ? local[pick] : cloud[pick];
    std::string out;
    for (size_t i = 0; i < form.size(); ++i) {
        if (form[i] != '%') {
            out += form[i];
            continue;
        }
        const char c = form[++i];
        out += c == 'h' ? h : c == 'u' ? kUnit : c == 'c' ? kChannel : kLanDev;
    }
    return out;
}

std::string sealed(const char *key, const std::string &text) { return zarn_aes_encrypt_str(key, text).value_or(""); }

// A bus or cloud envelope around the rest, sealed as the form says.
std::string envelope(unsigned form, const std::string &rest, bool channel)
{
    const char *device = channel ? kChannel : kUnit;
    const char *device_key = channel ? kChannelKey : kUnitKey;
    const char *cid = form == 1 ? kHostId : form == 2 ? device : "app0001";
    const char *key = form == 1 ? kRandomKey : form == 2 ? device_key : form == 3 ? product_get_default_key()
                                                                                  : "WrongKeyWrongKey";
    zarn_json_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "cid", cid);
    cJSON_AddStringToObject(env.get(), "tcid", kHostId);
    cJSON_AddNumberToObject(env.get(), "uid", 0);
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", form == 3 ? 1 : 0);
    cJSON_AddStringToObject(env.get(), "pack", sealed(key, rest).c_str());
    return zarn_json_print(env.get());
}

// A copy in the client library's memory, which the arrival callback gives back to it.
char *library_copy(const std::string &text)
{
    char *p = static_cast<char *>(MQTTAsync_malloc(text.size() + 1));
    if (p == nullptr)
        abort();
    memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

void arrive(const std::string &topic, const std::string &payload, bool len0)
{
    auto *m = static_cast<MQTTAsync_message *>(MQTTAsync_malloc(sizeof(MQTTAsync_message)));
    if (m == nullptr)
        abort();
    const MQTTAsync_message blank = MQTTAsync_message_initializer;
    *m = blank;
    if (!payload.empty()) {
        m->payload = library_copy(payload);
        m->payloadlen = static_cast<int>(payload.size());
    }
    m->qos = 2;
    const int len = len0 ? 0 : static_cast<int>(topic.size());
    if (async_msgarrvd(nullptr, library_copy(topic), len, m) != 1)
        abort();
    mqtt_submessage_rx_drain();
    if (mqtt_sub_rx_list_count() != 0)
        abort();
}

// The request records the arrival queued: the payload as it came, a target named.
void check_requests(const std::string &payload)
{
    request_type_t rec;
    while (zarn_request_queue_recv_for(&rec, 0) == 0) {
        const std::string *target = std::get_if<std::string>(&rec.ctx);
        if (rec.data_type != DATA_TYPE_NEED_PARSE || rec.sockinfo.type != SOCKET_CONNECT_TYPE_MQTT ||
            target == nullptr || target->empty() || payload.compare(0, rec.data.size(), rec.data) != 0)
            abort();
    }
}

const char *text_of(const cJSON *obj, const char *name)
{
    return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

// How many members of obj bear the name, in the lookup's case rule (the parser keeps repeats).
int copies_of(const cJSON *obj, const char *name)
{
    int n = 0;
    for (const cJSON *it = obj != nullptr ? obj->child : nullptr; it != nullptr; it = it->next)
        n += it->string != nullptr && strcasecmp(it->string, name) == 0 ? 1 : 0;
    return n;
}

// What the status forwarding queued for the cloud.
void check_cloud_lists(void)
{
    const std::string own = std::string("jsonStatus/") + kHostId;
    std::set<std::string> topics;
    for (bool status : {false, true}) {
        for (const mqtt_pub_msg_t &m : cloud_mqtt_list_snapshot(status)) {
            if (status ? m.topic.rfind(own + "/", 0) != 0 || !topics.insert(m.topic).second : m.topic != own)
                abort();
            if (m.topic.size() > MQTT_TOPIC_MAX || m.qos != 2 || m.retain_flag != 1)
                abort();
            zarn_json_ptr env(cJSON_Parse(m.payload.c_str()));
            const char *cid = text_of(env.get(), "cid");
            const cJSON *i = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
            const char *pack = text_of(env.get(), "pack");
            if (cid == nullptr || strcmp(cid, kHostId) != 0 || !cJSON_IsNumber(i) || i->valuedouble != 0 ||
                pack == nullptr || copies_of(env.get(), "cid") != 1 || copies_of(env.get(), "i") != 1 ||
                copies_of(env.get(), "pack") != 1)
                abort();
            auto plain = zarn_aes_decrypt_str(kRandomKey, pack);
            zarn_json_ptr inner(plain ? cJSON_Parse(plain->c_str()) : nullptr);
            if (!inner || copies_of(inner.get(), "mid") != 0 || copies_of(inner.get(), "opt") != 0 ||
                copies_of(inner.get(), "p") != 0 || copies_of(inner.get(), "cols") > 1 ||
                copies_of(inner.get(), "dat") > 1)
                abort();
        }
    }
    cloud_mqtt_lists_clear();
}

// The dispatch server on loopback for one run: every exchange gets the answer (the first none
// when silent_first), after the request line has been checked. A connection closed before it
// sends anything is no exchange: the client runs on the fuzzing thread, and when the alarm cuts
// its connect it drops that socket, whose handshake the kernel had already made, and connects
// again.
void serve_dispatch(int stop, const std::string &answer, bool silent_first)
{
    static const std::string expected =
        std::string("{\"t\":\"dis\",\"mac\":\"") + kHostId + "\",\"needMqtt\":1,\"nlu\":1}\n";
    for (int exchange = 0;;) {
        // libFuzzer's unit-timeout alarm may land on this thread too (see fuzz_common.h).
        struct pollfd p[2] = {{g_dis_listen, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fuzz_common::stop("dispatch server: waiting for a client", errno);
        }
        if ((p[1].revents & POLLIN) != 0)
            return;
        const int fd = fuzz_common::accept_one(g_dis_listen);
        if (fd < 0)
            continue;
        std::string line;
        char c;
        while (line.size() < expected.size() && fuzz_common::recv_some(fd, &c, 1) == 1)
            line += c;
        if (line.empty()) {
            close(fd);
            continue;
        }
        if (line != expected)
            fuzz_common::stop("dispatch server: the request line is \"" + line + "\"", 0);
        if (!(silent_first && exchange == 0) && !answer.empty())
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(fd);
        ++exchange;
    }
}

void dispatch_run(const std::string &answer, bool silent_first)
{
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0)
        abort();
    std::thread server(serve_dispatch, stop[0], answer, silent_first);
    const int rc = MQTT_Init();
    if (write(stop[1], "x", 1) != 1)
        abort();
    server.join();
    close(stop[0]);
    close(stop[1]);
    MQTT_Info_t info;
    MQTT_Info_get(&info);
    if (rc == 0 && (strncmp(info.host, "tcp://", 6) != 0 || strnlen(info.host, sizeof info.host) == sizeof info.host ||
                    strnlen(info.port, sizeof info.port) == sizeof info.port ||
                    strnlen(info.username, sizeof info.username) == sizeof info.username ||
                    strnlen(info.password, sizeof info.password) == sizeof info.password))
        abort();
}

// This network's loopback, up, with the dispatch server's socket on it.
void dispatch_server_up(void)
{
    fuzz_common::loopback_up();
    g_dis_listen = fuzz_common::loopback_listener(32, &g_dis_port);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_common::quiet();
    fuzz_common::stand_ins();
    // The dispatch server is this network's own; a name an answer gives resolves nowhere else.
    fuzz_common::private_net();
    fuzz_common::box_root("fuzz_cloud_rx", "/data/taldero/data");
    dispatch_server_up();
    product_set_mac_str(kHostId);
    product_set_mid_str("70501");
    if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey) != 0 ||
        product_set_dis_server_info("127.0.0.1", g_dis_port) != 0 || zarn_request_queue_create() < 0)
        abort();
    fuzz_registry::add(kUnit, "30105", DEV_TYPE_CAN, kUnitKey);
    fuzz_registry::add(kChannel, "30105", DEV_TYPE_CAN, kChannelKey);
    fuzz_registry::add(kLanDev, "30001", DEV_TYPE_UDP, kLanKey);
    zarn_cloud_second_ms_set(0);
    cloud_outbox_inline_set(true);
    // The library's memory is its own: a client made once sets it up (it never connects).
    MQTTAsync probe = nullptr;
    if (MQTTAsync_create(&probe, "tcp://127.0.0.1:1", "fuzz-probe", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS)
        abort();
    MQTTAsync_destroy(&probe);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const auto way = static_cast<way_in>(data[0] & 3);
    const unsigned pick = (data[0] >> 2) & 7;
    const unsigned form = (data[0] >> 5) & 7;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);

    if (way == dispatch) {
        std::string answer = rest;
        if (form >= 1 && form <= 5) {
            zarn_json_ptr outer(cJSON_CreateObject());
            cJSON_AddStringToObject(outer.get(), "pack",
                                    sealed(form == 4 ? "WrongKeyWrongKey" : product_get_default_key(), rest).c_str());
            answer = zarn_json_print(outer.get());
        }
        dispatch_run(answer, (pick & 1) != 0);
        local_mqtt_stop();
        return 0;
    }

    std::string topic;
    if (pick == 7) {
        const size_t cut = rest.find('\n');
        topic = rest.substr(0, cut);
        rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    } else {
        topic = topic_of(way, pick);
    }
    std::string payload = rest;
    if (form >= 1 && form <= 4)
        payload = envelope(form, rest, pick >= 5);
    else if (form == 5)
        payload = std::string("{\"pack\":\"") + sealed(kRandomKey, rest) + "\"}";
    // Calibrated, a time changes nothing; not yet, it runs the stand-ins of the clock tools.
    product_set_time_calibration(form == 6 ? 0 : 2);

    if (way == local_status) {
        mqtt_event_callback(topic.data(), payload.data());
        check_cloud_lists();
    } else {
        arrive(topic, payload, way == arrival_len0);
        check_requests(payload);
    }
    local_mqtt_stop();
    return 0;
}
