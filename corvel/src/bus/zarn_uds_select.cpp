// How it works. The subscribers only fill uds_rx_msg_list (nothing reads it). The queries read
// what the socket event bus holds for a topic and hand each message to the handler that the
// live path uses for the same topic on the local MQTT bus (device records, rooms, stored
// events, installer settings, user timers), so a record rebuilt from a query is the same as
// one rebuilt from a retained message.
#include "zarn_uds_select.h"

#include "zarn_event_publish.h"
#include "zarn_uds.h"
#include "zarn_uds_appsvc.h"

#include "core/zarn_registry.h"
#include "core/zarn_send_handles.h"

#include "zarn_aes.h"
#include "zarn_event_client.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

// Every message a subscriber receives is appended here by env_receiver. The list is initialised
// lazily on the first message.
struct queue_msg_list uds_rx_msg_list;

namespace {

// With five attempts a query waits at most four times. At the default 500 ms that is 2000 ms of
// sleeping before zarn_event_select gives up.
constexpr int kSelectAttempts = 5;
// The wait between query attempts. It is atomic so zarn_uds_select_retry_ms_set can change it
// while another thread is querying.
std::atomic<unsigned> g_retry_ms{500};

std::once_flag g_rx_once;

void rx_list_init(void)
{
    // call_once makes the first of several subscriber threads initialise the list exactly once,
    // even when messages arrive on them at the same time.
    std::call_once(g_rx_once, [] { queueMsgListInit(&uds_rx_msg_list); });
}

// This host's id is its mac string. It forms the middle part of most query topics and filters.
std::string host_id(void) { return product_get_copy(product_get_mac_str); }

// One joinable thread running a subscriber; never joined.
struct subscriber_start {
    // Allocated on the heap by start_subscriber and released by the new thread, which copies it
    // first.
    int (*fn)(void *);
};

void *subscriber_trampoline(void *arg)
{
    // The thread copies the start block and frees it before calling fn, because a subscriber
    // normally blocks for ever and would never reach a later free.
    subscriber_start start = *static_cast<subscriber_start *>(arg);
    delete static_cast<subscriber_start *>(arg);
    start.fn(nullptr);
    return nullptr;
}

// Starts fn on a new thread and returns pthread_create's result: 0 on success, an error number
// otherwise. On failure no thread will free the start block, so it is deleted here.
int start_subscriber(int (*fn)(void *), const char *name)
{
    auto *start = new subscriber_start{fn};
    pthread_t tid;
    const int rc = pthread_create(&tid, nullptr, subscriber_trampoline, start);
    if (rc != 0) {
        delete start;
        ZARN_LOGW("%s thread create fail!!!", name);
    }
    return rc;
}

// event_subscribe delivers each matching message to env_receiver and is expected not to return.
// The log line after it only records the code if it does.
int subscribe_for_ever(const char *filter)
{
    const int rc = event_subscribe("status", filter, env_receiver, nullptr);
    ZARN_LOGI("will not running to here!!!!!!!return %d", rc);
    return rc;
}

// A query's messages, each parsed into its payload's parts, handed to fn(topic, sub, plaintext,
// payload). -1 when the query brought nothing.
template <class Fn> int for_each_message(const std::string &query, const char *topic_part, Fn fn)
{
    zarn_json_ptr messages(zarn_event_select(query.c_str()));
    if (!messages)
        return -1;
    if (cJSON_GetArraySize(messages.get()) == 0) {
        ZARN_LOGW("msg_arr_json data size is 0!");
        return -1;
    }
    for (const cJSON *msg = messages->child; msg != nullptr; msg = msg->next) {
        std::string mac, sub, mid;
        cJSON *plaintext = nullptr;
        if (zarn_event_Message_payload_parse(msg, topic_part, &mac, &sub, &mid, &plaintext) != 0)
            continue;
        zarn_json_ptr owned(plaintext);
        const char *topic = cJSON_GetStringValue(cJSON_GetObjectItem(msg, "topic"));
        fn(topic != nullptr ? topic : "", mac, sub, mid, owned.get());
    }
    return 0;
}

// The payload {"mac","sub","mid","plaintext"} again, for the handlers that take it whole.
zarn_json_ptr payload_of(const std::string &mac, const std::string &sub, const std::string &mid,
                         const cJSON *plaintext)
{
    zarn_json_ptr payload(cJSON_CreateObject());
    cJSON_AddStringToObject(payload.get(), "mac", mac.c_str());
    cJSON_AddStringToObject(payload.get(), "sub", sub.c_str());
    cJSON_AddStringToObject(payload.get(), "mid", mid.c_str());
    // The plaintext is deep-copied, so the caller's tree stays its own and is freed separately.
    cJSON_AddItemToObject(payload.get(), "plaintext", cJSON_Duplicate(plaintext, true));
    return payload;
}

// A device record of the query, stored as the retained one would be: the record's own topic
// below "devInfoHttp" (the older "devinfo" topic is read as that), without "pairMode" (a query
// rebuilds, it never registers). Central keys are skipped.
int store_record(const std::string &topic, const std::string &sub, const cJSON *plaintext)
{
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(plaintext, "t"));
    if (t == nullptr || strcmp(t, "devinfo") != 0)
        return -1;
    const char *mid = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(plaintext, "infolist"), 1));
    // A central key is recognised by an underscore in the second "infolist" entry.
    if (mid != nullptr && strchr(mid, '_') != nullptr) {
        ZARN_LOGI("this is a central key,ignore");
        return -1;
    }
    zarn_json_ptr record(cJSON_Duplicate(plaintext, true));
    cJSON_DeleteItemFromObject(record.get(), "pairMode");
    const size_t slash = topic.find('/');
    // Keeps everything from the first slash. For example, "devinfo/h/d" becomes "devInfoHttp/h/d",
    // and a topic with no slash becomes "devInfoHttp/".
    const std::string http_topic = "devInfoHttp" + (slash == std::string::npos ? std::string("/") : topic.substr(slash));
    return env_type_7_handle(record.get(), sub.c_str(), http_topic.c_str());
}

int select_devinfo(const char *family)
{
    const std::string host = host_id();
    // Queries every record below family/<host>. A message whose payload names another host is
    // logged and skipped.
    const std::string query = std::string(family) + "/" + host + "/#";
    return for_each_message(query, family,
                            [&host](const std::string &topic, const std::string &mac, const std::string &sub,
                                    const std::string &, const cJSON *plaintext) {
                                if (mac != host) {
                                    ZARN_LOGW("the target isn't this machine!");
                                    return;
                                }
                                store_record(topic, sub, plaintext);
                            });
}

int select_rooms(const char *family)
{
    const std::string host = host_id();
    const std::string query = std::string(family) + "/" + host;
    // Every room message goes to env_type_0_handle under the live topic "roomInfoHttp/<host>",
    // whichever family was queried.
    const std::string live_topic = "roomInfoHttp/" + host;
    return for_each_message(query, family,
                            [&live_topic](const std::string &, const std::string &, const std::string &sub,
                                          const std::string &, cJSON *plaintext) {
                                env_type_0_handle(plaintext, sub.c_str(), live_topic.c_str());
                            });
}

// The sub-sub-devices of one sub-device from the records below family/<sub-device id>.
int select_children(const char *family, const char *subdev_id, bool republish)
{
    if (subdev_id == nullptr)
        return -1;
    const std::string query = std::string(family) + "/" + subdev_id + "/#";
    std::vector<std::string> children;
    const int rc = for_each_message(
        query, family, [&](const std::string &topic, const std::string &, const std::string &sub, const std::string &,
                           const cJSON *plaintext) {
            if (store_record(topic, sub, plaintext) != 0)
                return;
            const char *child = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(plaintext, "infolist"), 0));
            if (child != nullptr)
                children.emplace_back(child);
        });
    for (const std::string &child : children) {
        // Only the devinfo path republishes. It sends the sub-sub-device record and a type-7 event
        // under "deletedevinfo/<sub-device>/<child>", but only when both parent and child records
        // are found.
        if (republish) {
            zarn_subdev_ref parent = product_get_subdev_form_host(subdev_id);
            zarn_subdev_ref record = product_get_subsubdev_form_host(subdev_id, child.c_str());
            if (parent && record) {
                event_subsub_devinfo_publish(parent, record);
                const std::string notice = "deletedevinfo/" + std::string(subdev_id) + "/" + child;
                event_type_7_publish(parent, record, false, notice.c_str(), false);
            }
        }
        // Each child's stored events are replayed whether or not it was republished.
        env_select_subdev_event_get(child.c_str());
    }
    return rc;
}

// Walks every gateway through the index that product_get_dev_by_type advances. The mac is copied
// under the record's access so the call needs no lock. After a failed gateway the walk goes on,
// and the result is -1 if any failed. With no gateways the result is 0.
int select_all_gateways(int (*per_gateway)(const char *))
{
    int index = 0;
    int rc = 0;
    while (zarn_subdev_ref dev = product_get_dev_by_type(&index, DEV_TYPE_GATEWAY)) {
        std::string id;
        zarn_subdev_access(dev, [&id](zarn_subdev_list_t &d) { id = d.mac; });
        if (per_gateway(id.c_str()) != 0) {
            ZARN_LOGW("%s devices get subdevices failed!", id.c_str());
            rc = -1;
        }
    }
    return rc;
}

} // namespace

// A null message is ignored. The length comes from strlen, so a message is stored up to its first
// zero byte.
void env_receiver(const char *msg)
{
    if (msg == nullptr)
        return;
    rx_list_init();
    insertQueMsgLengToList(&uds_rx_msg_list, msg, static_cast<int>(strlen(msg)));
}

// ---- subscribers ----

#define ZARN_UDS_DEFINE_SUBSCRIBER(name, filter)                                                   \
    int name(void *) { return subscribe_for_ever(filter); }
// Expands the subscriber list into one function per entry, each subscribing for ever to its fixed
// filter. The delete-device subscriber is written out below because its filter contains the host
// id, known only at run time.
ZARN_UDS_SUBSCRIBERS(ZARN_UDS_DEFINE_SUBSCRIBER)
#undef ZARN_UDS_DEFINE_SUBSCRIBER

int env_del_dev_subscribe(void *)
{
    const std::string filter = "deletedev8app/" + host_id() + "/#";
    ZARN_LOGI("event subscribe  %s", filter.c_str());
    return subscribe_for_ever(filter.c_str());
}

// ---- thread starters ----

#define ZARN_UDS_STARTER(starter, subscriber)                                                      \
    int starter(void) { return start_subscriber(subscriber, #subscriber); }

// The CAN bus needs two subscribers. Only the second start's result is returned.
int sub_can_dev_data_thread(void)
{
    start_subscriber(env_can_dev_status_subscribe, "env_can_dev_status_subscribe");
    return start_subscriber(env_can_online_subscribe, "env_can_online_subscribe");
}
// Each generated starter runs one subscriber on its own thread and returns pthread_create's
// result.
ZARN_UDS_STARTER(sub_485_status_thread, env_485_status_subscribe)
ZARN_UDS_STARTER(sub_mqtt_ctrl_thread, env_mqtt_ctrl_subscribe)
ZARN_UDS_STARTER(sub_key_thread, env_dev_key_subscribe)
ZARN_UDS_STARTER(sub_parameter_thread, env_host_parameter_subscribe)
ZARN_UDS_STARTER(sub_mqtt_connect_thread, env_mqtt_connect_subscribe)
ZARN_UDS_STARTER(sub_udpdev_ctrl_thread, env_udp_ctrl_subscribe)
ZARN_UDS_STARTER(sub_update_roomInfo_thread, env_update_roomInfo_subscribe)
ZARN_UDS_STARTER(sub_room_set_thread, env_roomset_subscribe)
ZARN_UDS_STARTER(sub_timer_set_thread, env_timerset_subscribe)
ZARN_UDS_STARTER(sub_centrl_status_thread, env_centrlStatus_subscribe)
ZARN_UDS_STARTER(sub_wifidev_status_thread, env_wifidevStatus_subscribe)
ZARN_UDS_STARTER(sub_wifidev_ctrl_thread, env_wifidev_ctrl_subscribe)
ZARN_UDS_STARTER(sub_scene_set_thread, env_scene_set_subscribe)
ZARN_UDS_STARTER(sub_del_dev_thread, env_del_dev_subscribe)
ZARN_UDS_STARTER(sub_host_thread, env_host_subscribe)
ZARN_UDS_STARTER(sub_fastcon_pair_thread, env_fastcon_pair_subscribe)
ZARN_UDS_STARTER(sub_fastcon_status_thread, env_fastcon_status_subscribe)
ZARN_UDS_STARTER(sub_web_check_thread, env_web_check_subscribe)
ZARN_UDS_STARTER(sub_opGateway_info_thread, env_opGateway_info_subscribe)
ZARN_UDS_STARTER(sub_opDevices_status_thread, env_opDevices_status_subscribe)
ZARN_UDS_STARTER(sub_opGateway_tokens_thread, env_opGateway_tokens_subscribe)
ZARN_UDS_STARTER(sub_opDevices_update_thread, env_opDevices_update_subscribe)
ZARN_UDS_STARTER(sub_so_update_thread, env_so_update_subscribe)
ZARN_UDS_STARTER(sub_devInfoHttp_thread, env_devInfoHttp_subscribe)
ZARN_UDS_STARTER(sub_delDevInfoHttp_thread, env_delDevInfoHttp_subscribe)
ZARN_UDS_STARTER(sub_roomInfoHttp_thread, env_roomInfoHttp_subscribe)
ZARN_UDS_STARTER(sub_checkDevHttp_thread, env_checkDevHttp_subscribe)
ZARN_UDS_STARTER(sub_syncPersistentHttp_thread, env_syncPersistentHttp_subscribe)
ZARN_UDS_STARTER(sub_activation_thread, env_activation_subscribe)
ZARN_UDS_STARTER(sub_switchBindPush_thread, env_switchbindpush_subscribe)
ZARN_UDS_STARTER(sub_restore_cloud_thread, env_restorecloud_subscribe)
ZARN_UDS_STARTER(sub_hostInfo_request_thread, env_hostInfo_request_subscribe)
#undef ZARN_UDS_STARTER

int zarn_uds_server_sub(void)
{
    // The CAN and 485 subscribers start before the record rebuild. Each rebuild tries the
    // devInfoHttp or roomInfoHttp family first and falls back to the older family when that query
    // or walk returns nonzero.
    sub_can_dev_data_thread();
    sub_485_status_thread();
    if (env_select_devinfohttp_handle() != 0)
        env_select_devinfo_handle();
    if (env_select_roomListhttp_handle() != 0)
        env_select_roomList_handle();
    if (env_select_all_subdev_devinfohttp_get() != 0)
        env_select_all_subdev_devinfo_get();
    // These subscribers start only after the records and rooms have been rebuilt from the queries.
    // App info is read after all of them, then the restore and host-info subscribers follow.
    static int (*const kMiddle[])(void) = {
        sub_mqtt_ctrl_thread,         sub_key_thread,              sub_mqtt_connect_thread,
        sub_udpdev_ctrl_thread,       sub_update_roomInfo_thread,  sub_room_set_thread,
        sub_timer_set_thread,         sub_centrl_status_thread,    sub_wifidev_ctrl_thread,
        sub_wifidev_status_thread,    sub_scene_set_thread,        sub_del_dev_thread,
        sub_host_thread,              sub_fastcon_pair_thread,     sub_fastcon_status_thread,
        sub_web_check_thread,         sub_opGateway_info_thread,   sub_opDevices_status_thread,
        sub_opGateway_tokens_thread,  sub_opDevices_update_thread, sub_so_update_thread,
        sub_devInfoHttp_thread,       sub_delDevInfoHttp_thread,   sub_roomInfoHttp_thread,
        sub_checkDevHttp_thread,      sub_syncPersistentHttp_thread, sub_activation_thread,
        sub_switchBindPush_thread,
    };
    for (int (*starter)(void) : kMiddle)
        starter();
    env_select_appinfo_handle();
    sub_restore_cloud_thread();
    // The result reflects only the last thread start.
    return sub_hostInfo_request_thread();
}

// ---- queries ----

cJSON *zarn_event_select(const char *topic)
{
    // An unparsable or missing reply, or one with "r" equal to 2, is retried after the set wait. A
    // reply without "data", without "len", or whose inner "data" is not an array returns null at
    // once. On success the caller owns a deep copy of the array.
    if (topic == nullptr) {
        ZARN_LOGW("topic is NULL");
        return nullptr;
    }
    for (int attempt = 1; attempt <= kSelectAttempts; ++attempt) {
        if (attempt > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_ms.load()));
        int len = 0;
        zarn_cstr_ptr text(event_select("status", topic, &len));
        zarn_json_ptr reply(text ? cJSON_Parse(text.get()) : nullptr);
        if (!reply) {
            ZARN_LOGW("event select data parse to json failed");
            continue;
        }
        const cJSON *r = cJSON_GetObjectItem(reply.get(), "r");
        if (cJSON_IsNumber(r) && r->valuedouble == 2) {
            ZARN_LOGW("subscript fail!");
            continue;
        }
        ZARN_LOGI("subscript success!");
        const cJSON *data = cJSON_GetObjectItem(reply.get(), "data");
        if (data == nullptr) {
            ZARN_LOGW("data json is null!");
            return nullptr;
        }
        if (cJSON_GetObjectItem(data, "len") == nullptr) {
            ZARN_LOGW("len json is null!");
            return nullptr;
        }
        const cJSON *list = cJSON_GetObjectItem(data, "data");
        if (!cJSON_IsArray(list)) {
            ZARN_LOGW("msg_arr_json json is null!");
            return nullptr;
        }
        return cJSON_Duplicate(list, true);
    }
    return nullptr;
}

// Returns 0 and fills all four outputs, or -1 and leaves them untouched. topic_part is matched as
// a substring anywhere in the topic, so "TimerInfo" matches "TimerInfo/h".
int zarn_event_Message_payload_parse(const cJSON *message, const char *topic_part, std::string *mac,
                                     std::string *sub, std::string *mid, cJSON **plaintext)
{
    if (message == nullptr || topic_part == nullptr || mac == nullptr || sub == nullptr || mid == nullptr ||
        plaintext == nullptr)
        return -1;
    const char *topic = cJSON_GetStringValue(cJSON_GetObjectItem(message, "topic"));
    if (topic == nullptr || strstr(topic, topic_part) == nullptr) {
        ZARN_LOGW("topic unmatched !!! the message topic is %s , which is't target toppic:%s", topic ? topic : "",
                  topic_part);
        return -1;
    }
    const char *b64 = cJSON_GetStringValue(cJSON_GetObjectItem(message, "payload"));
    if (b64 == nullptr)
        return -1;
    const size_t n = strlen(b64);
    // The base64 text decodes to fewer bytes than its length, so n + 1 bytes are enough. A failed
    // decode leaves an empty string, which does not parse, and that leads to -1.
    std::string decoded(n + 1, '\0');
    const int got = Base64Decode(b64, decoded.data(), static_cast<int>(n));
    decoded.resize(got > 0 ? static_cast<size_t>(got) : 0);
    zarn_json_ptr payload(cJSON_Parse(decoded.c_str()));
    const cJSON *mac_j = cJSON_GetObjectItem(payload.get(), "mac");
    const cJSON *sub_j = cJSON_GetObjectItem(payload.get(), "sub");
    const cJSON *mid_j = cJSON_GetObjectItem(payload.get(), "mid");
    cJSON *plain_j = cJSON_GetObjectItem(payload.get(), "plaintext");
    if (!cJSON_IsString(mac_j) || !cJSON_IsString(sub_j) || !cJSON_IsString(mid_j) || plain_j == nullptr) {
        ZARN_LOGW("mac_json or sub_json or plaintext_json or mid is null!");
        return -1;
    }
    *mac = mac_j->valuestring;
    *sub = sub_j->valuestring;
    *mid = mid_j->valuestring;
    *plaintext = cJSON_DetachItemViaPointer(payload.get(), plain_j);
    return 0;
}

// The devInfoHttp and roomInfoHttp queries come first. The devinfo and roominfo ones read the
// older topics and are used only as fallbacks.
int env_select_devinfohttp_handle(void) { return select_devinfo("devInfoHttp"); }

int env_select_devinfo_handle(void) { return select_devinfo("devinfo"); }

int env_select_roomListhttp_handle(void) { return select_rooms("roomInfoHttp"); }

int env_select_roomList_handle(void) { return select_rooms("roominfo"); }

// Events stored under "store4massage/event/<id>" are rebuilt into full payloads and replayed
// through the live stored-event handler.
int env_select_subdev_event_get(const char *subsub_id)
{
    if (subsub_id == nullptr)
        return -1;
    const std::string query = std::string("store4massage/event/") + subsub_id;
    return for_each_message(query, "store4massage/event/",
                            [](const std::string &topic, const std::string &mac, const std::string &sub,
                               const std::string &mid, const cJSON *plaintext) {
                                zarn_json_ptr payload = payload_of(mac, sub, mid, plaintext);
                                evnt_handler_cb_envPersist(topic.c_str(), payload.get());
                            });
}

// The devInfoHttp path rebuilds child records without republishing them. The devinfo path
// republishes each one.
int env_select_subdev_devinfohttp_handle(const char *subdev_id)
{
    return select_children("devInfoHttp", subdev_id, false);
}

int env_select_subdev_devinfo_handle(const char *subdev_id) { return select_children("devinfo", subdev_id, true); }

int env_select_all_subdev_devinfohttp_get(void) { return select_all_gateways(env_select_subdev_devinfohttp_handle); }

int env_select_all_subdev_devinfo_get(void) { return select_all_gateways(env_select_subdev_devinfo_handle); }

int env_select_appinfo_handle(void)
{
    // Only the first "/appInsInfo" message is used. Without one, or when its payload fails to
    // parse, the result is -1.
    zarn_json_ptr messages(zarn_event_select("/appInsInfo"));
    const cJSON *first = messages ? cJSON_GetArrayItem(messages.get(), 0) : nullptr;
    if (first == nullptr)
        return -1;
    std::string mac, sub, mid;
    cJSON *plaintext = nullptr;
    if (zarn_event_Message_payload_parse(first, "/appInsInfo", &mac, &sub, &mid, &plaintext) != 0)
        return -1;
    zarn_json_ptr owned(plaintext);
    zarn_json_ptr payload = payload_of(mac, sub, mid, plaintext);
    evnt_handler_cb_appInfo("/appInsInfo", payload.get());
    return 0;
}

int env_select_timerList_handle(void)
{
    // Stays -1 when no message reaches the handler. With several messages only the last handler
    // result counts, and 0 needs both the query and that result to be 0.
    int result = -1;
    const int rc = for_each_message("TimerInfo/" + host_id(), "TimerInfo",
                                    [&result](const std::string &, const std::string &mac, const std::string &sub,
                                              const std::string &, cJSON *plaintext) {
                                        result = env_timeinfo_handle(plaintext, mac.c_str(), sub.c_str());
                                    });
    return rc == 0 && result == 0 ? 0 : -1;
}

// Takes effect at the next wait between attempts. A wait already under way is not shortened.
void zarn_uds_select_retry_ms_set(unsigned ms) { g_retry_ms = ms; }
