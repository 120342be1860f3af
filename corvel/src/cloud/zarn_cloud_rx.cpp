// The arrival callback runs on the client library's thread, which every client of the process
// shares, so it only copies the message into the receive list (or hands a plug-in notice to the
// link's notice thread, which republishes it); the one receive thread handles the list in
// arrival order and owns everything slower: parsing, the cipher, the request queue and the
// clock.
#include "zarn_cloud_rx.h"

#include "core/zarn_request.h"
#include "zarn_cloud_mqtt.h"
#include "zarn_aes.h"
#include "zarn_credentials.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_payload.h"
#include "zarn_product.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// Longest topic async_msgarrvd accepts. A longer topic is dropped whole rather than cut.
constexpr size_t kTopicMax = 63;

// Hands messages from the arrival callback, which runs on the client library's thread, to the one
// receive thread. Each entry holds its own copies of the topic and payload, so the library's
// message is freed before the entry is queued. Entries are appended at the back and taken from the
// front, which keeps arrival order.
struct rx_list {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::pair<std::string, std::string>> items; // topic, payload
};

rx_list &mqtt_sub_rx_list()
{
    // Never destroyed: the receive thread waits on it for the life of the process.
    static rx_list *list = new rx_list;
    return *list;
}

std::string host_id() { return product_get_copy(product_get_mac_str); }

// Publishes on the local bus with the text's own length. Every caller ignores the result.
int local_publish(const char *topic, const std::string &text)
{
    return mqtt_event_publish(topic, text.c_str(), static_cast<int>(text.size()), 0);
}

// The raw payload, not the copy with "cid" replaced, is queued as DATA_TYPE_NEED_PARSE, so the
// request queue parses it again. Nothing is queued without a string "pack".
void handle_request(const std::string &topic, const std::string &payload)
{
    const std::string hid = host_id();
    zarn_json_ptr msg(cJSON_Parse(payload.c_str()));
    if (!msg) {
        ZARN_LOGC(LOGLEVEL_MQTT, "cjson_msg is NULL");
        return;
    }
    // A request for the host itself is also shown to the local peers, as sent by the host.
    if (topic == "request/" + hid || topic == "request/" + hid + "/" + hid) {
        cJSON *fresh = cJSON_CreateString(hid.c_str());
        // A failed replace means msg did not take fresh, so fresh is deleted here. Handling still
        // goes on to "pack".
        if (fresh == nullptr || !cJSON_ReplaceItemInObject(msg.get(), "cid", fresh)) {
            cJSON_Delete(fresh);
            ZARN_LOGC(LOGLEVEL_MQTT, "cjson replace failed");
        } else {
            const std::string text = zarn_json_print(msg.get());
            local_publish(("/jsonRequest/" + hid).c_str(), text);
        }
    }
    // This check comes after the local republish, so a host request without "pack" still reaches
    // "/jsonRequest/<host id>".
    const cJSON *pack = cJSON_GetObjectItem(msg.get(), "pack");
    if (pack == nullptr) {
        ZARN_LOGC(LOGLEVEL_MQTT, "pack is null");
        return;
    }
    if (!cJSON_IsString(pack))
        return;

    // The target is what follows the topic's second "/".
    std::string target;
    // Example: "request/AB12/CD34" gives "CD34", and "request/AB12/x/y" gives "x/y". Both
    // "request/AB12" and "request/AB12/" leave target empty, so the host id is used.
    size_t first = topic.find('/');
    size_t second = first == std::string::npos ? std::string::npos : topic.find('/', first + 1);
    if (second != std::string::npos)
        target = topic.substr(second + 1);
    if (target.empty()) {
        ZARN_LOGC(LOGLEVEL_MQTT, "the target isn't sub machine,sub mac is empty");
        target = hid;
    }

    // The record has no socket: an invalid fd with the MQTT connection type, and ctx carries the
    // target. A failed send is not logged.
    request_type_t rec;
    rec.data_type = DATA_TYPE_NEED_PARSE;
    rec.data = payload;
    rec.sockinfo.fd = ZARN_SOCKET_INVALID_FD;
    rec.sockinfo.type = SOCKET_CONNECT_TYPE_MQTT;
    rec.ctx = target;
    if (zarn_request_queue_send(&rec) == 0)
        ZARN_LOGC(LOGLEVEL_MQTT, "mqtt ctrl: %s --> %s,topic is %s", payload.c_str(), target.c_str(),
                  topic.c_str());
}

void handle_time(const std::string &payload)
{
    zarn_json_ptr msg(cJSON_Parse(payload.c_str()));
    if (!msg) {
        ZARN_LOGC(LOGLEVEL_MQTT, "cjson_time is NULL");
        return;
    }
    const char *text = cJSON_GetStringValue(cJSON_GetObjectItem(msg.get(), "time"));
    if (text == nullptr)
        return;
    // Manual calibration: it sets the clock only while the clock has not been calibrated yet.
    product_systime_calibrate(0, text);
}

// The payload goes out unparsed: it is sealed into an envelope under the random key type, as the
// host, with an empty device id, and then published on "/AirEvent".
void handle_air_event(const std::string &payload)
{
    ZARN_LOGC(LOGLEVEL_MQTT, "airManageDevice msg_payload :%s", payload.c_str());
    const std::string hid = host_id();
    zarn_json_ptr env(event_msg_package_aseemble(hid.c_str(), AES_KEY_TYPE_RANDOM, "", 0, payload.c_str()));
    if (!env)
        return;
    local_publish("/AirEvent", zarn_json_print(env.get()));
}

// Opens "pack" with the host random key, wraps the plain JSON in an event payload for the host
// (empty device id, the host's model id), seals that as an envelope and publishes it on
// "roomMap/opple".
void handle_room_map(const std::string &payload)
{
    ZARN_LOGC(LOGLEVEL_MQTT, "thirdRoomMap msg_payload :%s", payload.c_str());
    zarn_json_ptr msg(cJSON_Parse(payload.c_str()));
    if (!msg) {
        ZARN_LOGC(LOGLEVEL_MQTT, "json_pack is NULL");
        return;
    }
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(msg.get(), "pack"));
    if (pack == nullptr)
        return;
    const std::string key = product_get_copy(product_get_random_key);
    auto plain_text = zarn_aes_decrypt_str(key.c_str(), pack);
    zarn_json_ptr plain(plain_text ? cJSON_Parse(plain_text->c_str()) : nullptr);
    if (!plain) {
        ZARN_LOGC(LOGLEVEL_MQTT, "json_plain is NULL");
        return;
    }
    const std::string hid = host_id();
    const std::string mid = product_get_copy(product_get_mid_str);
    zarn_json_ptr event(event_msg_payload_aseemble(hid.c_str(), "", mid.c_str(), plain.get()));
    if (!event)
        return;
    // Released only after the event was built, because the event holds the plain tree from then
    // on. Deleting it here as well would free it twice.
    plain.release();
    const std::string inner = zarn_json_print(event.get());
    zarn_json_ptr env(event_msg_package_aseemble(hid.c_str(), AES_KEY_TYPE_RANDOM, "", 0, inner.c_str()));
    if (!env)
        return;
    local_publish("roomMap/opple", zarn_json_print(env.get()));
}

} // namespace

// Returns 1 on every path, so the client library counts each message as handled. The topic and the
// message are freed on every path as well.
int async_msgarrvd(void *context, char *topicName, int topicLen, MQTTAsync_message *message)
{
    (void)context;
    if (topicName == nullptr || topicName[0] == '\0' || message == nullptr) {
        if (message != nullptr)
            MQTTAsync_freeMessage(&message);
        if (topicName != nullptr)
            MQTTAsync_free(topicName);
        return 1;
    }
    // A topicLen of 0 means the topic ends at its zero byte. A positive length is taken exactly.
    const std::string topic = topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen))
                                           : std::string(topicName);
    MQTTAsync_free(topicName);
    const int plen = message->payload != nullptr ? message->payloadlen : 0;
    ZARN_LOGC(LOGLEVEL_MQTT, "cloud recv message payload: %.*s --> %s", plen,
              plen > 0 ? static_cast<const char *>(message->payload) : "", topic.c_str());
    if (plen <= 0) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:message->payload or topicName or payloadlen is NULL");
        MQTTAsync_freeMessage(&message);
        return 1;
    }
    // The payload is a text: it ends at its first zero byte.
    const char *raw = static_cast<const char *>(message->payload);
    // The payload need not be zero-terminated, so the scan stops at plen. Example: plen 7 with
    // "abc\0def" gives "abc".
    std::string payload(raw, strnlen(raw, static_cast<size_t>(plen)));
    MQTTAsync_freeMessage(&message);

    // Firmware notices are handled before the size checks and skip the receive list. They are
    // republished locally, on the same topic, by the link's notice thread.
    if (topic.find("firmware") != std::string::npos) {
        cloud_outbox_post([topic, text = std::move(payload)] { local_publish(topic.c_str(), text); });
        return 1;
    }
    if (payload.size() > MQTT_SUB_PAYLOAD_MAX) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:message->payloadlen > sizeof(rx_msg.payload):%d",
                  static_cast<int>(payload.size()));
        ZARN_LOGW("payload is too long --> %s", topic.c_str());
        return 1;
    }
    // Reached when the payload's first byte is zero. plen was positive, but nothing is left after
    // the cut.
    if (payload.empty()) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:message palyload length is zero");
        return 1;
    }
    if (topic.size() > kTopicMax) {
        // Cutting it would name another target; a topic that does not fit is refused instead.
        ZARN_LOGW("topic of %zu characters is too long, dropped!", topic.size());
        return 1;
    }
    rx_list &list = mqtt_sub_rx_list();
    {
        std::lock_guard<std::mutex> lk(list.lock);
        list.items.emplace_back(topic, std::move(payload));
    }
    // The notify comes after the lock is released, so the woken thread does not block on it at
    // once.
    list.cv.notify_one();
    return 1;
}

// Matches substrings in this order, and the first match wins. Example: "request/AB12/time" goes to
// handle_request, not handle_time.
void mqtt_submessage_handle(const std::string &topic, const std::string &payload)
{
    if (topic.find("request") != std::string::npos)
        handle_request(topic, payload);
    else if (topic.find("time") != std::string::npos)
        handle_time(payload);
    else if (topic.find("airManageDevice") != std::string::npos)
        handle_air_event(payload);
    else if (topic.find("thirdRoomMap") != std::string::npos)
        handle_room_map(payload);
    else
        ZARN_LOGC(LOGLEVEL_MQTT, "no subscript topic is %s", topic.c_str());
}

int mqtt_sub_rx_list_count(void)
{
    rx_list &list = mqtt_sub_rx_list();
    std::lock_guard<std::mutex> lk(list.lock);
    // A snapshot only: the callback may append right after the lock is released.
    return static_cast<int>(list.items.size());
}

// Handles each message outside the lock, so arrivals during the drain are appended and handled in
// the same call. Unlike the receive thread, it does not pause between messages.
int mqtt_submessage_rx_drain(void)
{
    rx_list &list = mqtt_sub_rx_list();
    int handled = 0;
    for (;;) {
        std::pair<std::string, std::string> item;
        {
            std::lock_guard<std::mutex> lk(list.lock);
            if (list.items.empty())
                return handled;
            item = std::move(list.items.front());
            list.items.pop_front();
        }
        mqtt_submessage_handle(item.first, item.second);
        ++handled;
    }
}

void *mqtt_submessage_rx_handler(void *arg)
{
    (void)arg;
    rx_list &list = mqtt_sub_rx_list();
    for (;;) {
        std::pair<std::string, std::string> item;
        {
            std::unique_lock<std::mutex> lk(list.lock);
            // The predicate guards against spurious wakeups and against a notify that came before
            // the wait.
            list.cv.wait(lk, [&] { return !list.items.empty(); });
            item = std::move(list.items.front());
            list.items.pop_front();
        }
        mqtt_submessage_handle(item.first, item.second);
        // The 10 ms pause limits handling to roughly 100 messages a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}
