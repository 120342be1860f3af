// How it works. Each subscriber client delivers its messages one at a time on its own delivery
// thread, so events of different clients may run at once; everything they change (flags,
// gateway records, devices, room map) sits behind its own module's lock. Every tree built here
// is owned by a holder and freed on every path.
#include "opple_event.h"

#include "opple_device.h"
#include "opple_gateway.h"
#include "opple_publish.h"
#include "opple_room_map.h"
#include "opple_server.h"
#include "opple_status.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"

#include <cstring>
#include <string>

namespace {

// Every handler gets the opened packet together with its "mac", "mid", "sub" and "plaintext"
// items, each exactly as found. The table stores this plain function pointer type, so a lambda in
// a row must not capture anything.
typedef int (*event_handler_fn)(const char *topic, cJSON *payload, cJSON *mac, cJSON *mid, cJSON *sub,
                                cJSON *plaintext);

struct event_handle_map_t {
    char topic[32];
    event_handler_fn handler;
};

// Dispatch takes the first row whose topic begins the message's topic. The "opGateway/ctrl" row
// adapts the items to plain strings for the control handler and passes plaintext as the command.
// The "opDevices/subInfo" row also catches "opDevices/subInfo/<id>" from the "#" subscription.
const event_handle_map_t event_handle_map[] = {
    {"opGateway/check", event_opGateway_check_handler},
    {"opGateway/subInfo", event_opGateway_subInfo_handler},
    {"opDevices/subInfo", event_opDevices_subInfo_handler},
    {"opGateway/ctrl",
     [](const char *topic, cJSON *payload, cJSON *mac, cJSON *mid, cJSON *sub, cJSON *plaintext) {
         // cJSON_GetStringValue yields null for a missing or non-string item, so the control
         // handler must accept null mac, mid and sub.
         return event_opDevices_ctrl_handler(topic, payload, cJSON_GetStringValue(mac), cJSON_GetStringValue(mid),
                                             cJSON_GetStringValue(sub), plaintext);
     }},
    {"opDevices/check", event_op_devCheck_handler},
    {"roomMap/opple", event_parse_room_map_message_handler},
};

// The token upload countdown is restarted at this value. zarn_opGateway_tokens_upload decrements
// it before testing, so the tokens are published on the tenth following call, and the scan at 10
// is skipped.
constexpr int kUploadSoon = 10;
// Upper bound on the topic text copied for a scene broadcast.
constexpr size_t kTopicCopyMax = 255;
constexpr const char kRequestTopic[] = "/jsonRequest/";
constexpr const char kSceneTopic[] = "/vexa2/scenebroadcast";

// "/jsonRequest/<host id>/..." names this host; a request topic without a host level is let
// through, as it names no other host.
bool request_topic_for_us(const char *topic)
{
    // Only topics under "/jsonRequest/" carry a host level. Any other topic is let through here.
    if (strncmp(topic, kRequestTopic, strlen(kRequestTopic)) != 0)
        return true;
    const char *host = topic + strlen(kRequestTopic);
    const char *end = strchr(host, '/');
    const size_t n = end != nullptr ? static_cast<size_t>(end - host) : strlen(host);
    // Example: for "/jsonRequest/abc/set", host is "abc/set" and n is 3, so the topic passes only
    // when hostMac is exactly "abc". Comparing lengths first stops a shorter level such as "ab"
    // from matching as a prefix.
    return n == 0 || (n == strlen(hostMac) && strncmp(host, hostMac, n) == 0);
}

int zarn_force_publish_online_status(const char *id) { return opple_online_publish_current(id); }

// Item 10 of an information list as a JSON text: a text as it is, anything else printed.
std::string item_10_text(const cJSON *list)
{
    // cJSON_GetArrayItem gives null past the end of the list, so a short list yields "", which the
    // device handler rejects.
    const cJSON *item = cJSON_GetArrayItem(list, 10);
    if (item == nullptr)
        return "";
    // A string item is returned raw, without JSON quotes, so information sent as JSON inside a
    // string reaches the loader as JSON text.
    if (cJSON_IsString(item))
        return item->valuestring;
    return zarn_json_print(item);
}

} // namespace

// The client id picks the connection. mqtt_1111 carries the packed gateway and device events,
// mqtt_3333 the control requests and mqtt_4444 the scene broadcasts. The result of each
// subscription is not inspected, so this returns 0.
int zarn_opple_event_service(void)
{
    struct sub_row {
        const char *clientid;
        const char *topic;
        subscribe_mqtt_cb cb;
    };
    const sub_row rows[] = {
        {"mqtt_1111", "opGateway/subInfo", env_opple_receiver_mqtt},
        {"mqtt_1111", "opDevices/subInfo/#", env_opple_receiver_mqtt},
        {"mqtt_1111", "opGateway/check", env_opple_receiver_mqtt},
        {"mqtt_3333", "/jsonRequest/#", env_opple_device_ctrl_mqtt},
        {"mqtt_1111", "opGateway/ctrl", env_opple_receiver_mqtt},
        {"mqtt_1111", "opDevices/check", env_opple_receiver_mqtt},
        {"mqtt_1111", "roomMap/opple", env_opple_receiver_mqtt},
        {"mqtt_4444", kSceneTopic, env_dev_scenario_handle},
    };
    for (const sub_row &r : rows) {
        const char *topics[] = {r.topic};
        local_sub_topic_3(r.clientid, topics, 1, r.cb);
    }
    return 0;
}

void env_opple_receiver_mqtt(char *topic, char *payload)
{
    // A null result means the payload could not be opened. The holder frees the opened tree when
    // this returns.
    zarn_json_ptr inner(opple_pack_open(payload));
    if (!inner) {
        ZARN_LOGW("Error getting packet");
        return;
    }
    env_opple_handler(topic, inner.get());
}

// The "mac", "sub" and "mid" items must all be present, of any type, and mac must be a string
// equal to hostMac. A packet that passes these checks but has no "plaintext" is accepted as a
// no-op and returns 0.
int env_opple_handler(const char *topic, cJSON *inner)
{
    cJSON *mac = cJSON_GetObjectItem(inner, "mac");
    cJSON *sub = cJSON_GetObjectItem(inner, "sub");
    cJSON *mid = cJSON_GetObjectItem(inner, "mid");
    if (mac == nullptr || sub == nullptr || mid == nullptr) {
        ZARN_LOGW("mac_json or sub_json  or mid is null!");
        return -1;
    }
    const char *m = cJSON_GetStringValue(mac);
    if (m == nullptr || strcmp(m, hostMac) != 0) {
        ZARN_LOGW("the target isn't this machine!");
        return -1;
    }
    cJSON *plaintext = cJSON_GetObjectItem(inner, "plaintext");
    if (plaintext == nullptr)
        return 0;
    return event_dispatch_handle(topic, inner, mac, mid, sub, plaintext);
}

// The rows are scanned in table order. strncmp over the row topic's length makes each row a prefix
// match. A null topic goes straight to the warning.
int event_dispatch_handle(const char *topic, cJSON *payload, cJSON *mac, cJSON *mid, cJSON *sub, cJSON *plaintext)
{
    zarn_log_raw("Starting enter event_dispatch_handle function\n");
    if (topic != nullptr) {
        for (const event_handle_map_t &row : event_handle_map)
            if (strncmp(topic, row.topic, strlen(row.topic)) == 0)
                return row.handler(topic, payload, mac, mid, sub, plaintext);
    }
    ZARN_LOGW("topic can't paired");
    ZARN_LOGW("the topic %s is unpaired", topic != nullptr ? topic : "NULL");
    return -1;
}

int event_opGateway_check_handler(const char *, cJSON *, cJSON *, cJSON *, cJSON *, cJSON *)
{
    // exchange returns the previous flag value. So the first check only raises f_opple_run, and
    // discovery plus the scan flag follow only on later checks.
    if (f_opple_run.exchange(true)) {
        zarn_opGateway_discoverMsg_send();
        f_scan = true;
    }
    opGateway_tokens_upload_times_set(kUploadSoon);
    return 0;
}

int event_opGateway_subInfo_handler(const char *, cJSON *, cJSON *, cJSON *, cJSON *, cJSON *plaintext)
{
    const cJSON *list = cJSON_GetObjectItem(plaintext, "infolist");
    // At least ten items are required, but item 10 is the eleventh. With exactly ten items the
    // answer is "", and subscribed_gateway_assign then copies only the mac (item 0) and mid (item
    // 1).
    if (cJSON_IsArray(list) && cJSON_GetArraySize(list) >= 10) {
        const std::string answer = item_10_text(list);
        subscribed_gateway_assign(cJSON_GetStringValue(cJSON_GetArrayItem(list, 0)),
                                  cJSON_GetStringValue(cJSON_GetArrayItem(list, 1)), answer.c_str());
    } else {
        ZARN_LOGW("have not item in  josn array,which index is 10");
    }
    // The run flag and the upload countdown are set even when the list was unusable.
    f_opple_run = true;
    opGateway_tokens_upload_times_set(kUploadSoon);
    return 0;
}

int event_opDevices_subInfo_handler(const char *, cJSON *, cJSON *mac, cJSON *mid, cJSON *sub, cJSON *plaintext)
{
    const char *id = cJSON_GetStringValue(sub);
    const int len = id != nullptr ? static_cast<int>(strlen(id)) : 0;
    // The id becomes a topic level elsewhere, so it must be exactly 16 characters and pass
    // zarn_input_id_ok.
    if (len != 16) {
        ZARN_LOGW("mac length is illegal %d", len);
        return -1;
    }
    if (!zarn_input_id_ok(id, 16)) {
        ZARN_LOGW("mac %s can't be a topic level", id);
        return -1;
    }
    const cJSON *list = cJSON_GetObjectItem(plaintext, "infolist");
    if (list == nullptr) {
        ZARN_LOGW("Haven't infolist Object");
        return -1;
    }
    if (!cJSON_IsArray(list)) {
        ZARN_LOGW("j_infoList type is not array");
        return -1;
    }
    const std::string info = item_10_text(list);
    if (info.empty()) {
        ZARN_LOGW("j_devExt is NULL");
        return -1;
    }
    // For a known device the stored information is not reloaded. Its shadow status is dropped, so
    // the next status counts as unknown, and it is marked online.
    if (dev_op_with(id, [](op_device_t &d) {
            d.jshadow_status.reset();
            d.online = 1;
        })) {
        ZARN_LOGI(" %s device is existed", id);
        return 0;
    }
    const char *model = cJSON_GetStringValue(mid);
    const char *gw = cJSON_GetStringValue(mac);
    if (dev_opple_item_add(id, model, gw, info.c_str()) != 0) {
        ZARN_LOGW("dev_opple_item_create failed");
        return -1;
    }
    // Only a newly added device gets the delayed status check.
    op_dev_status_check_delay(id);
    ZARN_LOGI("%s device  inserted successfully", id);
    return 0;
}

int event_op_devCheck_handler(const char *, cJSON *, cJSON *, cJSON *, cJSON *sub, cJSON *plaintext)
{
    const char *id = cJSON_GetStringValue(sub);
    if (id == nullptr || plaintext == nullptr)
        return -1;
    // The id "0" asks for a status check of every device, and plaintext's content is then ignored.
    if (strcmp(id, "0") == 0) {
        ZARN_LOGI("Full check requested for all devices");
        ZARN_LOGI("Performing full check for all devices");
        zarn_opDevices_status_check_all();
        return 0;
    }
    if (!dev_op_exists(id)) {
        ZARN_LOGW("No matching device found for MAC:%s", id);
        return -1;
    }
    // Each cJSON getter returns null on a null input, so a missing "cols", an empty array or a
    // non-string first item all end as a null kind.
    const char *kind = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(plaintext, "cols"), 0));
    if (kind == nullptr)
        return -1;
    if (strcmp(kind, "status") == 0)
        return op_dev_status_check_quick(id);
    if (strcmp(kind, "online") == 0)
        return zarn_force_publish_online_status(id);
    return -1;
}

void env_opple_device_ctrl_mqtt(char *topic, char *payload)
{
    // The host level of the topic is checked before the payload is opened.
    if (topic == nullptr || !request_topic_for_us(topic)) {
        ZARN_LOGW("the target isn't this machine!");
        return;
    }
    zarn_json_ptr inner(opple_pack_open(payload));
    if (!inner) {
        ZARN_LOGW("Error getting packet");
        return;
    }
    if (!cJSON_IsObject(inner.get())) {
        ZARN_LOGW("Error getting pload_str");
        return;
    }
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItem(inner.get(), "mac"));
    const char *sub = cJSON_GetStringValue(cJSON_GetObjectItem(inner.get(), "sub"));
    std::string mid;
    // An explicit "mid" wins. Otherwise the model id is looked up by sub in the device list, and
    // an unknown device leaves it empty.
    if (const char *m = cJSON_GetStringValue(cJSON_GetObjectItem(inner.get(), "mid")); m != nullptr) {
        mid = m;
    } else if (sub != nullptr) {
        mid = dev_op_mid_of(sub);
        if (!mid.empty())
            ZARN_LOGI("Found mid: %s for sub: %s", mid.c_str(), sub);
        else
            ZARN_LOGW("Device with sub: %s not found in the list", sub);
    }
    // The whole opened packet is the command and the payload is null. The handler's result is not
    // used.
    event_opDevices_ctrl_handler(topic, nullptr, mac, mid.c_str(), sub, inner.get());
}

void env_dev_scenario_handle(char *topic, char *payload)
{
    // Only an exact match of the topic is accepted, not a prefix.
    if (topic == nullptr || strcmp(topic, kSceneTopic) != 0) {
        ZARN_LOGW("topic isn't /vexa2/scenebroadcast");
        return;
    }
    zarn_json_ptr inner(opple_pack_open(payload));
    if (!inner) {
        ZARN_LOGW("payload_json is null");
        return;
    }
    const cJSON *mac = cJSON_GetObjectItem(inner.get(), "mac");
    const cJSON *plaintext = cJSON_GetObjectItem(inner.get(), "plaintext");
    if (mac == nullptr || plaintext == nullptr) {
        ZARN_LOGW("mac_json or plaintext_json is null");
        return;
    }
    // Only a numeric "linksceneid" is accepted, so a device command carried in a scene broadcast
    // is ignored.
    if (!cJSON_IsNumber(cJSON_GetObjectItem(plaintext, "linksceneid"))) {
        ZARN_LOGW("linksceneid is missing or not a number");
        return;
    }
    const std::string topic_copy(topic, strnlen(topic, kTopicCopyMax));
    // The command is a deep copy of plaintext, owned by this holder and freed on return, while the
    // handler only borrows it. Mid and sub go in empty.
    zarn_json_ptr command(cJSON_Duplicate(plaintext, true));
    const char *m = cJSON_GetStringValue(mac);
    event_opDevices_ctrl_handler(topic_copy.c_str(), inner.get(), m != nullptr ? m : "", "", "", command.get());
}
