// How it works. The local bus delivers every message of the "master_control" filters on the
// MQTT library's thread; local_env_receiver only copies it onto the receive list and wakes the
// handler thread. That one thread takes the messages off in arrival order, cuts each payload
// into its JSON objects (a peer may send envelopes back to back), opens each envelope with the
// key its fields select and runs the handler of the first table row whose topic text begins
// the message topic. So every local-bus handler runs on this thread, one message at a time,
// and a slow handler delays only the messages behind it, never the library's thread.
//
// Retained state (device records, rooms, stored events, timers, installer settings) needs no
// path of its own: the broker delivers it as ordinary messages once the subscription stands.
//
// Nothing decrypted reaches a log line unmasked: key members are masked, and so is the device
// key that device information records carry as the ninth "infolist" value.
#include "bus/zarn_uds.h"

#include "bus/zarn_event_publish.h"
#include "core/zarn_registry.h"
#include "core/zarn_send_handles.h"

#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_utils.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <thread>

namespace {

// The receive list: filled on the library's thread, drained by the handler thread, no limit.
// It keeps at most 64 characters of a topic, so a longer topic dispatches on those.
local_mqtt_rx_list local_mqtt_msg_list;

struct uds_start_state {
    std::mutex lock;
    bool started = false;
};

uds_start_state &start_state()
{
    static uds_start_state s;
    return s;
}

std::string host_id() { return product_get_copy(product_get_mac_str); }

void *envt_rx_data_handler(void *)
{
    for (;;) {
        local_mqtt_rx_msg msg{};
        if (waitTheMqttMsgInList(&local_mqtt_msg_list, &msg, -1) != 0) {
            // Only a list that cannot be waited on gets here; look again later, never spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        zarn_cstr_ptr payload(msg.payload);
        zarn_json_each_object(payload.get(), [&msg](const char *object) { envt_subscribe_data_handle(msg.topic, object); });
        ZARN_LOGI("json package analytic done!");
    }
    return nullptr;
}

void *master_control_sub_thread(void *arg)
{
    master_control_sub_service(arg);
    return nullptr;
}

// The key of a registered device, or nothing when the id names none. The host's own id is
// never looked up: the registry never holds it.
std::optional<std::string> registered_key(const char *id, const std::string &host)
{
    if (id == nullptr || id[0] == '\0' || host == id)
        return std::nullopt;
    zarn_subdev_ref dev = product_get_subdev_form_host(id);
    if (!dev)
        return std::nullopt;
    std::string key;
    zarn_subdev_access(dev, [&key](zarn_subdev_list_t &rec) { key = rec.key; });
    return key;
}

// Which key opens an envelope. Device commands the host sends on "/jsonRequest" travel under
// the target device's key with "i" 0, so there the target decides whatever "i" says; elsewhere
// "i" 0 means the sender's own key (a registered sub-device's, or the host random key for
// the host and everything unregistered), any other "i" the default key.
std::string receive_key(const char *topic, const char *cid, const char *tcid, int i)
{
    const std::string host = host_id();
    if (strncmp(topic, "/jsonRequest", 12) == 0) {
        if (std::optional<std::string> key = registered_key(tcid, host))
            return *key;
    } else if (i == 0) {
        if (std::optional<std::string> key = registered_key(cid, host))
            return *key;
    }
    return product_get_copy(i == 0 ? product_get_random_key : product_get_default_key);
}

// Masks the device key of every device information record ("infolist" value 8) in a tree.
void mask_infolist_keys(cJSON *node)
{
    for (cJSON *child = node != nullptr ? node->child : nullptr; child != nullptr; child = child->next) {
        if (child->string != nullptr && strcasecmp(child->string, "infolist") == 0 && cJSON_IsArray(child) &&
            cJSON_GetArrayItem(child, 8) != nullptr)
            cJSON_ReplaceItemInArray(child, 8, cJSON_CreateString("********"));
        if (cJSON_IsObject(child) || cJSON_IsArray(child))
            mask_infolist_keys(child);
    }
}

// A decrypted text as it may be logged.
std::string loggable_inner(const std::string &text)
{
    zarn_json_ptr tree(cJSON_Parse(text.c_str()));
    if (!tree)
        return zarn_log_mask_json(text.c_str());
    mask_infolist_keys(tree.get());
    return zarn_log_mask_json(zarn_json_print(tree.get()).c_str());
}

// The plain per-type wrapper shared by the envType rows.
int envtype_wrap(const char *topic, cJSON *j_payload, int (*type_handle)(cJSON *, const char *, const char *),
                 int when_missing)
{
    cJSON *plaintext = cJSON_GetObjectItem(j_payload, "plaintext");
    const cJSON *sub = cJSON_GetObjectItem(j_payload, "sub");
    if (plaintext == nullptr || sub == nullptr) {
        ZARN_LOGW("plaintext_json or sub_json is null");
        return when_missing;
    }
    type_handle(plaintext, cJSON_IsString(sub) ? sub->valuestring : "", topic);
    return 0;
}

} // namespace

// ---- start-up ----

int zarn_uds_init(void)
{
    uds_start_state &s = start_state();
    std::lock_guard<std::mutex> lk(s.lock);
    if (s.started)
        return 0;
    // The receive list exists before any subscription can fill it.
    if (mqttQueueMsgListInit(&local_mqtt_msg_list) != 0)
        return -1;
    const int rc = envt_data_handler_run();
    if (rc == 0)
        s.started = true;
    ZARN_LOGI("local event layer: receive list and handler thread %s\n", rc == 0 ? "ready" : "failed");
    return rc;
}

int envt_data_handler_run(void)
{
    pthread_t tid;
    return zarn_pthread_create_detach(&tid, nullptr, envt_rx_data_handler, nullptr, "envt_rx_data_handler");
}

int zarn_local_mqtt_sub(void)
{
    pthread_t tid;
    const int rc = pthread_create(&tid, nullptr, master_control_sub_thread, nullptr);
    if (rc != 0) {
        ZARN_LOGW("zarn_local_mqtt_sub thread failed");
        return rc;
    }
    pthread_join(tid, nullptr);
    ZARN_LOGI("master_control subscribed\n");
    return rc;
}

int master_control_sub_service(void *)
{
    const std::string host = host_id();
    const std::string timer_info = "TimerInfo/" + host;
    const std::string hb = "/hb/" + host + "/#";
    const std::string fake_status = "/fakeStatus/" + host + "/#";
    const char *const filters[] = {
        "devInfoHttp/#",
        "roomInfoHttp/#",
        "store4massage/event/#",
        "/jsonStatus/#",
        "/online",
        "/key",
        "mqtt/connect",
        "/parameter",
        "/jsonRequest/#",
        "/notice/#",
        "room/set/#",
        "Timer/set/#",
        "scene/set/#",
        "/host",
        "/fastcon/pair",
        "opGateway/info",
        "opGateway/tokens",
        "opDevices/update/#",
        "/binStatus/#",
        "/jsonResponse/#",
        "scene/broadcast",
        "/vexa2/scenebroadcast",
        "soUpdate",
        "delDevInfoHttp/#",
        "checkDevHttp",
        "syncPersistentHttp",
        "activationHttp",
        "switchBindPush",
        "/notice",
        "/jsonResponse/#",
        "scene/bind/resp",
        "scene/unbind/resp",
        "/appInsInfo",
        "restore/cloud/touch",
        "host/info/request",
        timer_info.c_str(),
        hb.c_str(),
        fake_status.c_str(),
    };
    static_assert(sizeof filters / sizeof filters[0] == 38, "master_control subscribes 38 filters");
    local_sub_topic_3("master_control", filters, 38, local_env_receiver);
    return 0;
}

int evn_host_match_status_sync(void)
{
    const uint8_t status = product_get_match_status();
    ZARN_LOGI("match status %d\n", status);
    event_host_publish("matching", status != 0 ? "matched" : "unmatch", 0);
    return 1;
}

// ---- receiving ----

void local_env_receiver(char *topic, char *evt_data)
{
    if (topic == nullptr || evt_data == nullptr)
        return;
    const size_t len = strlen(evt_data);
    char *copy = static_cast<char *>(calloc(len + 1, 1));
    if (copy == nullptr)
        return; // dropped: the library's thread must go on
    memcpy(copy, evt_data, len);
    if (insertMqttMsgNodeToList(&local_mqtt_msg_list, topic, copy, 0) != 0)
        free(copy);
}

void envt_subscribe_data_handle(const char *topic, const char *evt_data)
{
    if (evt_data == nullptr) {
        ZARN_LOGW("evt_data  is null!");
        return;
    }
    ZARN_LOGI("evt_data is %s  -->topic: [%s]", evt_data, topic ? topic : "");
    zarn_json_ptr env(cJSON_Parse(evt_data));
    if (!env) {
        ZARN_LOGW("message sub push json is null!");
        return;
    }
    const cJSON *cid = cJSON_GetObjectItem(env.get(), "cid");
    const cJSON *tcid = cJSON_GetObjectItem(env.get(), "tcid");
    const cJSON *pack = cJSON_GetObjectItem(env.get(), "pack");
    const cJSON *i = cJSON_GetObjectItem(env.get(), "i");
    if (cid == nullptr || tcid == nullptr || pack == nullptr || i == nullptr) {
        ZARN_LOGW("cid_json or tcid_json or pack_json or i_json is null!");
        return;
    }
    if (!cJSON_IsNumber(i)) {
        ZARN_LOGW(" i type is error!");
        return;
    }
    const std::string key = receive_key(topic ? topic : "", cJSON_IsString(cid) ? cid->valuestring : nullptr,
                                        cJSON_IsString(tcid) ? tcid->valuestring : nullptr, i->valueint);
    const char *aes_buf = cJSON_IsString(pack) ? pack->valuestring : "";
    ZARN_LOGI("topic :[ %s ] ,aes_buf is %s, key is %s", topic ? topic : "", aes_buf, zarn_log_mask(key.c_str()));

    std::optional<std::string> inner;
    if (!key.empty()) {
        char key16[17] = {0};
        memcpy(key16, key.data(), std::min<size_t>(key.size(), 16));
        inner = zarn_aes_decrypt_str(zarn_aes_get_variant(), key16, aes_buf);
        memset(key16, 0, sizeof key16);
    }
    if (!inner) {
        ZARN_LOGW(" aes decrypt error!");
        return;
    }
    ZARN_LOGI("pack: %s", loggable_inner(*inner).c_str());
    zarn_json_ptr payload(cJSON_Parse(inner->c_str()));
    if (!payload) {
        ZARN_LOGW("payload_json is null!");
        return;
    }
    if (event_dispatch_handle(topic, payload.get()) == -1)
        ZARN_LOGW("topic :%s ,handle result is failed", topic ? topic : "");
}

int event_dispatch_handle(const char *topic, cJSON *j_payload)
{
    if (topic == nullptr) {
        ZARN_LOGW("topic  is null!");
        return -1;
    }
    for (const event_handle_map_t &row : event_handle_map) {
        if (strncmp(topic, row.topic, strlen(row.topic)) == 0)
            return row.handler(topic, j_payload);
    }
    ZARN_LOGW("topic can't paired");
    return -1;
}

// ---- the topic table ----

const event_handle_map_t event_handle_map[EVENT_HANDLE_MAP_ROWS] = {
    {"/online", evnt_handler_cb_envType4},
    {"/key", evnt_handler_cb_envType1},
    {"/parameter", evnt_handler_cb_envType1},
    {"mqtt/connect", evnt_handler_cb_envType1},
    {"/jsonStatus", evnt_handler_cb_jsonStatus},
    {"/fakeStatus", evnt_handler_cb_jsonStatus},
    {"Timer/set", evnt_handler_cb_frames},
    {"/jsonRequest", evnt_handler_cb_jsonReq},
    {"/host", evnt_handler_cb_envType1},
    {"/fastcon/pair", evnt_handler_cb_envType5},
    {"/check", evnt_handler_cb_envType1},
    {"opGateway/info", evnt_handler_cb_envType7},
    {"opGateway/tokens", evnt_handler_cb_envType1},
    {"opDevices/update", evnt_handler_cb_envType7},
    {"/binStatus", evnt_handler_cb_binStatus},
    {"/jsonResponse", evnt_handler_cb_jsonResp},
    {"/vexa2/scenebroadcast", evnt_handler_cb_linkBroc},
    {"store4massage/event/", evnt_handler_cb_envPersist},
    {"TimerInfo", evnt_handler_cb_timeInfo},
    {"devInfoHttp", evnt_handler_cb_envType7},
    {"roomInfoHttp", evnt_handler_cb_envType0},
    {"delDevInfoHttp", evnt_handler_cb_envType7},
    {"checkDevHttp", evnt_handler_cb_envType0},
    {"syncPersistentHttp", evnt_handler_cb_envType0},
    {"activationHttp", evnt_handler_cb_envType0},
    {"switchBindPush", evnt_handler_cb_frames},
    {"room/set", evnt_handler_cb_roomSet},
    {"scene/set/", evnt_handler_cb_sceneSet},
    {"soUpdate", evnt_handler_cb_soUpdate},
    {"/hb", evnt_handler_cb_hb},
    {"scene/broadcast", evnt_handler_cb_sceneBroc},
    {"/notice", evnt_handler_cb_notive},
    {"scene/bind/resp", evnt_handler_cb_BindRsp},
    {"scene/unbind/resp", evnt_handler_cb_BindRsp},
    {"/appInsInfo", evnt_handler_cb_appInfo},
    {"restore/cloud/touch", evnt_handler_cb_mAppResore},
    {"host/info/request", evnt_handler_cb_mAppRequest},
};

int evnt_handler_cb_envType0(const char *topic, cJSON *j_payload)
{
    return envtype_wrap(topic, j_payload, env_type_0_handle, -1);
}

int evnt_handler_cb_envType1(const char *topic, cJSON *j_payload)
{
    return envtype_wrap(topic, j_payload, env_type_1_handle, -1);
}

int evnt_handler_cb_envType4(const char *topic, cJSON *j_payload)
{
    return envtype_wrap(topic, j_payload, env_type_4_handle, -1);
}

int evnt_handler_cb_envType5(const char *topic, cJSON *j_payload)
{
    return envtype_wrap(topic, j_payload, env_type_5_handle, -1);
}

int evnt_handler_cb_envType7(const char *topic, cJSON *j_payload)
{
    return envtype_wrap(topic, j_payload, env_type_7_handle, -1);
}

int evnt_handler_cb_online(const char *topic, cJSON *j_payload)
{
    return envtype_wrap(topic, j_payload, env_type_4_handle, 0);
}
