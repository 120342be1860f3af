// The dispatch exchange runs on whichever cloud-link thread needs a broker (the service thread
// once at start, then the connection procedure and the monitor, never two at a time), so the
// only shared state is MQTT_Info, which the client reads from its own threads: it sits behind a
// mutex and is replaced whole. Answers are checked before anything is stored: a value that does
// not fit its field fails the run instead of being cut.
#include "zarn_dispatch_request.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_fileio.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_payload.h"
#include "zarn_product.h"
#include "zarn_utils.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

std::mutex &g_info_lock = *new std::mutex; // never destroyed: dispatch threads outlive main
// Zero-initialised, so a reader before the first successful dispatch gets empty strings; it is
// only written whole by MQTT_Init and only copied whole by MQTT_Info_get, both under g_info_lock.
MQTT_Info_t MQTT_Info{};

// Atomic because it can be set and read from different threads. Every pause in zarn_cloud_sleep_s
// scales by it: at 10, a 3-second pause lasts 30 ms.
std::atomic<unsigned> g_second_ms{1000};

// Real seconds, applied to each dispatch socket's send and receive; g_second_ms does not scale it.
constexpr int kDisIoTimeoutS = 5;
// After the first exchange, up to this many further exchanges may return an empty answer before
// MQTT_Init fails the run.
constexpr int kEmptyAnswerRetries = 20;
// Bounds how many times MQTT_Init rebuilds the domain announcement before going on without it.
constexpr int kDomainPublishTries = 100;

// The first IPv4 address of a host name (or dotted text) as dotted text.
bool resolve_ipv4(const std::string &name, std::string &ip)
{
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    // Only IPv4 stream results are asked for, so the first entry's address is a sockaddr_in and
    // the cast on the next line holds.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
        return false;
    ip = zarn_ipv4_text(*reinterpret_cast<const struct sockaddr_in *>(res->ai_addr));
    // The text has already been copied out of res, so the list can be freed here.
    freeaddrinfo(res);
    return true;
}

// Returns an empty string when any member cannot be added; Connet_disServes then skips the send
// but still reads.
std::string dis_request_line(const char *hostid, int needMqtt, int nlu)
{
    zarn_json_ptr req(cJSON_CreateObject());
    if (!req || !cJSON_AddStringToObject(req.get(), "t", "dis") ||
        !cJSON_AddStringToObject(req.get(), "mac", hostid) ||
        !cJSON_AddNumberToObject(req.get(), "needMqtt", needMqtt) ||
        !cJSON_AddNumberToObject(req.get(), "nlu", nlu))
        return std::string();
    // The trailing newline ends the request line.
    return zarn_json_print(req.get()) + "\n";
}

int open_dis_socket(void)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct timeval tv {};
    tv.tv_sec = kDisIoTimeoutS;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Both results are ignored. With the receive time-out set, a silent server makes recv return
    // -1 after 5 s, which Connet_disServes turns into an empty answer.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

const char *text_member(const cJSON *obj, const char *name)
{
    // Gives null when the member is missing or not a string, and also when obj itself is null. A
    // missing "mqttInfo" therefore makes every lookup null.
    return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

// A port number of the answer: an integer 1 to 65535, else -1.
long port_member(const cJSON *obj, const char *name)
{
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(obj, name);
    long v = 0;
    // Short-circuiting keeps a null n from being dereferenced. The second test rejects any number
    // whose double differs from the integer taken, so 1883.5 gives -1.
    if (!zarn_json_int_as(n, &v, 1, 65535) || static_cast<double>(v) != n->valuedouble)
        return -1;
    return v;
}

} // namespace

void zarn_cloud_second_ms_set(unsigned ms) { g_second_ms = ms; }
unsigned zarn_cloud_second_ms(void) { return g_second_ms.load(); }

void zarn_cloud_sleep_s(unsigned seconds)
{
    // Multiplying in 64 bits keeps a 60-second pause from overflowing unsigned, whatever the
    // scale.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<uint64_t>(seconds) * g_second_ms.load()));
}

void MQTT_Info_get(MQTT_Info_t *out)
{
    if (out == nullptr)
        return;
    // Copying under the lock means the caller never sees a record that MQTT_Init is halfway
    // through replacing.
    std::lock_guard<std::mutex> lk(g_info_lock);
    *out = MQTT_Info;
}

int Connet_disServes(const char *server_ip, int port, const char *hostid, int needMqtt, int nlu,
                     char *answer)
{
    // Bad arguments fail before any socket is opened.
    if (server_ip == nullptr || hostid == nullptr || answer == nullptr || port <= 0 || port > 65535)
        return -1;
    zarn_fd sock(open_dis_socket());
    if (sock.get() < 0) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:Socket create error");
        return -1;
    }
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Only dotted IPv4 text is accepted here, with no name lookup; the log reuses the socket-error
    // text.
    if (inet_pton(AF_INET, server_ip, &addr.sin_addr) != 1) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:Socket create error");
        return -1;
    }
    ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:Saddress:%d", static_cast<int>(addr.sin_addr.s_addr));
    ZARN_LOGC(LOGLEVEL_MQTT, "port:%d", port);

    int rc = connect(sock.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    // One first attempt plus at most two retries, each on a fresh socket. The 1-second pause
    // follows every retry, even one that connected.
    for (int retry = 0; rc != 0 && retry < 2; ++retry) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:Connect error , attempting to reconnect:%d", retry);
        // A socket whose connect failed is not reused: its state is unspecified.
        sock.reset(open_dis_socket());
        if (sock.get() < 0) {
            ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:Socket create error");
            return -1;
        }
        rc = connect(sock.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        zarn_cloud_sleep_s(1);
    }
    // After three refused connects the exchange fails. This is the only way besides bad input or
    // socket exhaustion that it returns -1.
    if (rc != 0) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:close socket and reinitiate the connection");
        return -1;
    }

    std::string line = dis_request_line(hostid, needMqtt, nlu);
    if (!line.empty())
        (void)send(sock.get(), line.data(), line.size(), MSG_NOSIGNAL);
    memset(answer, 0, DIS_ANSWER_SIZE);
    // One read only, leaving the last byte of the zeroed buffer as terminator. A closed peer (n ==
    // 0) also leaves the answer empty.
    ssize_t n = recv(sock.get(), answer, DIS_ANSWER_SIZE - 1, 0);
    if (n < 0)
        answer[0] = '\0';
    return 0;
}

int send_mqtt_domain(const char *hostid, const char *host)
{
    if (hostid == nullptr || host == nullptr)
        return -1;
    zarn_json_ptr cols(cJSON_CreateArray());
    zarn_json_ptr dat(cJSON_CreateArray());
    if (!cols || !dat || !cJSON_AddItemToArray(cols.get(), cJSON_CreateString("domain-mqtt")) ||
        !cJSON_AddItemToArray(dat.get(), cJSON_CreateString(host)))
        return -1;
    cJSON *plain = event_msg_plaintext_aseemble(cols.get(), dat.get());
    if (plain == nullptr)
        return -1;
    // The holders let go only after assembly succeeded; on every earlier failure they still free
    // the arrays.
    cols.release();
    dat.release();
    zarn_json_ptr plaintext(plain);
    const std::string mid = product_get_copy(product_get_mid_str);
    zarn_json_ptr payload(event_msg_payload_aseemble(hostid, "", mid.c_str(), plaintext.get()));
    if (!payload)
        return -1;
    plaintext.release();
    const std::string inner = zarn_json_print(payload.get());
    zarn_json_ptr env(event_msg_package_aseemble(hostid, AES_KEY_TYPE_RANDOM, "", 0, inner.c_str()));
    if (!env)
        return -1;
    const std::string text = zarn_json_print(env.get());
    if (text.empty())
        return -1;
    // A refused publish is only logged, so MQTT_Init's retry loop stops here.
    if (mqtt_event_publish("/parameter", text.c_str(), static_cast<int>(text.size()), 0) != 0)
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:mqtt domain publish failure");
    return 0;
}

int MQTT_Init(void)
{
    std::string dis_host;
    // Waits without limit, checking every 5 cloud-seconds; the same holds for the port and host id
    // below.
    while ((dis_host = product_get_copy(product_get_dis_host)).empty()) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:Getting dis region");
        zarn_cloud_sleep_s(5);
    }
    uint16_t dis_port;
    while ((dis_port = product_get_dis_port()) == 0) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:Getting dis port");
        zarn_cloud_sleep_s(5);
    }

    // res_init rereads the resolver configuration, so a configuration changed since start-up is
    // used for this lookup.
    if (res_init() != 0) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:res_init failed");
        return -1;
    }
    std::string dis_ip;
    if (!resolve_ipv4(dis_host, dis_ip)) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:dd_h gethostbyname is NULL");
        return -1;
    }
    ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:dd_h is not null");

    std::string hostid;
    while ((hostid = product_get_copy(product_get_mac_str)).empty()) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:Getting host  mac");
        zarn_cloud_sleep_s(5);
    }

    char answer[DIS_ANSWER_SIZE] = {0};
    if (Connet_disServes(dis_ip.c_str(), dis_port, hostid.c_str(), 1, 1, answer) == -1)
        return -1;
    // Each empty answer triggers another exchange. After the n-th empty retry the pause is 3n s,
    // and the 20th empty retry fails the run, after 3 × (1 + … + 19) = 570 s of pauses.
    for (int attempt = 1; answer[0] == '\0'; ++attempt) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:Data receivied from DisServes");
        if (Connet_disServes(dis_ip.c_str(), dis_port, hostid.c_str(), 1, 1, answer) == -1)
            return -1;
        if (answer[0] != '\0')
            break;
        if (attempt >= kEmptyAnswerRetries)
            return -1;
        zarn_cloud_sleep_s(3 * static_cast<unsigned>(attempt));
    }

    // The answer's "pack" carries the broker login under the default key.
    zarn_json_ptr outer(cJSON_Parse(answer));
    // A reply that is not JSON parses to null, which makes pack null, which leads to the failure
    // below.
    const char *pack = text_member(outer.get(), "pack");
    zarn_json_ptr info;
    if (pack != nullptr) {
        const std::string dk = product_get_copy(product_get_default_key);
        auto plain = zarn_aes_decrypt_str(dk.c_str(), pack);
        if (plain)
            info.reset(cJSON_Parse(plain->c_str()));
    }
    // A missing pack, a failed decryption and non-object plaintext all end here.
    if (!info || !cJSON_IsObject(info.get())) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:MQTT_Info is NULL");
        return -1;
    }

    const cJSON *mqtt = cJSON_GetObjectItemCaseSensitive(info.get(), "mqttInfo");
    const char *host = text_member(mqtt, "host");
    const char *user = text_member(mqtt, "username");
    const char *psw = text_member(mqtt, "password");
    long port = port_member(mqtt, "port");
    // An empty host is refused; an empty username or password is accepted.
    if (host == nullptr || user == nullptr || psw == nullptr || port < 0 || host[0] == '\0') {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:MQTT_Info is NULL");
        return -1;
    }
    MQTT_Info_t fresh{};
    // 1 to 65535: at most five digits.
    snprintf(fresh.port, sizeof fresh.port, "%u", static_cast<unsigned>(port) & 0xffffu);
    // Checked before the announcement and lookup, so an oversize login fails the run before
    // anything is published. Each field holds at most 29 characters.
    if (strlen(user) >= sizeof fresh.username || strlen(psw) >= sizeof fresh.password) {
        ZARN_LOGW("the broker login of the dispatch answer is too long, dropped!");
        return -1;
    }

    int tries = 0;
    // The broker is announced before its name is resolved, so a run that fails at the lookup has
    // still published. Each later run of get_paras_from_dis publishes again.
    while (send_mqtt_domain(hostid.c_str(), host) != 0) {
        // Only a message that cannot be built fails; retrying for ever would hang the link on
        // an announcement nothing depends on.
        if (++tries >= kDomainPublishTries) {
            ZARN_LOGW("the mqtt domain announcement could not be built");
            break;
        }
        // Real microseconds, not scaled by g_second_ms.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    const cJSON *nlu = cJSON_GetObjectItemCaseSensitive(info.get(), "nluInfo");
    const char *nlu_host = text_member(nlu, "nluHost");
    long nlu_port = port_member(nlu, "nluPort");
    // The NLU part is optional: a missing host passes null, and a missing or invalid port passes
    // 0.
    product_set_nlu_server_info(nlu_host, static_cast<uint16_t>(nlu_port < 0 ? 0 : nlu_port));

    if (res_init() != 0) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]: res_init failed");
        return -1;
    }
    std::string broker_ip;
    // A broker host given as dotted text resolves to itself without a DNS query.
    if (!resolve_ipv4(host, broker_ip)) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Parameters]:h gethostbyname is NULL");
        return -1;
    }
    int n = snprintf(fresh.host, sizeof fresh.host, "tcp://%s:%s", broker_ip.c_str(), fresh.port);
    if (n < 0 || static_cast<size_t>(n) >= sizeof fresh.host) {
        ZARN_LOGW("the broker address of the dispatch answer is too long, dropped!");
        return -1;
    }
    snprintf(fresh.username, sizeof fresh.username, "%s", user);
    snprintf(fresh.password, sizeof fresh.password, "%s", psw);
    {
        std::lock_guard<std::mutex> lk(g_info_lock);
        // The record is replaced whole under the lock, and only after every check above passed.
        MQTT_Info = fresh;
    }
    ZARN_LOGC(LOGLEVEL_MQTT, "MQTT_Info.host:%s\nMQTT_Info.port:%s\nMQTT_Info.username:%s\nMQTT_Info.password:%s",
              fresh.host, fresh.port, fresh.username, zarn_log_mask(fresh.password));
    // Wipes the local copy of the login once it has been stored.
    memset(&fresh, 0, sizeof fresh);
    return 0;
}

void get_paras_from_dis(void)
{
    // There is no limit on runs; the call returns only after a successful dispatch.
    for (unsigned failures = 1; MQTT_Init() != 0; ++failures)
        zarn_cloud_sleep_s(failures < 20 ? 3 * failures : 60);
}
