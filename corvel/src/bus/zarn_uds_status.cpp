// How it works. The bridges (CAN and RS-485 bus bridge, lighting bridge, mesh component) report
// device state on the local bus; these handlers run on the event layer's receive thread. Most
// of them only keep the registry's linking lists and online flags current and hand the message
// to the request engine as a parse request, so the inbound dispatcher treats it like a packet
// from the device itself.
//
// A line-bus unit seen for the first time starts the re-sync: 5 s later an online check of its
// bus goes out, and 5 s after that a status check. Both halves run on one-shot software
// timers that are created once and restarted on every new request; each timer callback only
// posts its event, and the event-loop thread publishes the check. The waiting type is written
// by the receive and event-loop threads and read by the timer thread, so it sits with the
// timer ids behind one lock; a burst of requests leads to one check, for the last type asked.
#include "bus/zarn_uds_status.h"

#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds.h"
#include "core/device_handle.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_miniapp.h"
#include "core/zarn_registry.h"
#include "core/zarn_request.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_timer.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

// The forwarded length travels as a 16-bit count; a longer text is refused, never cut.
constexpr size_t kForwardMax = 65535;
constexpr int kResyncDelayMs = 5000;

struct resync_kind {
    zarn_timer_t timer = -1;
    dev_type_t type = DEV_TYPE_NONE;
};

struct resync_state {
    std::mutex lock;
    resync_kind online;
    resync_kind status;
};

resync_state &resync()
{
    // Never destroyed: the timer thread may still run a re-check callback while the process
    // ends.
    static resync_state &s = *new resync_state;
    return s;
}

// Stores the type and arms the kind's timer: restarted when it exists, else created. A timer
// id whose slot has gone (the table was emptied) is created anew rather than left dead.
int resync_arm(resync_kind &kind, dev_type_t type, int delay_ms, const char *name, const char *label,
               zarn_timer_cb_t cb)
{
    resync_state &s = resync();
    std::lock_guard<std::mutex> lk(s.lock);
    kind.type = type;
    if (kind.timer >= 0) {
        const int ret = zarn_timer_start(kind.timer);
        ZARN_LOGI("start the timer :%s ret = %d", label, ret);
        if (ret == 0)
            return ret;
        kind.timer = -1;
    }
    kind.timer = zarn_timer_create(name, cb, static_cast<unsigned long>(delay_ms > 0 ? delay_ms : 0), nullptr,
                                   ZARN_TIMER_ONESHOT);
    ZARN_LOGI("create the timer :%s ret = %d", label, kind.timer);
    return kind.timer;
}

dev_type_t resync_type(resync_kind resync_state::*kind)
{
    resync_state &s = resync();
    std::lock_guard<std::mutex> lk(s.lock);
    return (s.*kind).type;
}

// The text of a JSON string member, or null when it is missing or not a text.
const char *text_of(const cJSON *obj, const char *name)
{
    return cJSON_GetStringValue(cJSON_GetObjectItem(obj, name));
}

// Sends one parse request carrying text, with the record of id (if any) as its context.
int forward_text(const std::string &text, const char *id, connect_type_t link)
{
    if (text.size() > kForwardMax) {
        ZARN_LOGW("forwarded text is too long (%zu > %zu), dropped", text.size(), kForwardMax);
        return -1;
    }
    request_type_t req;
    req.key_type = AES_KEY_TYPE_RANDOM;
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.data = text;
    req.sockinfo.fd = ZARN_SOCKET_INVALID_FD;
    req.sockinfo.type = link;
    if (id != nullptr && id[0] != '\0') {
        if (zarn_subdev_ref dev = product_get_subdev_form_host(id))
            req.ctx = dev;
    }
    const int rc = zarn_request_queue_send(&req);
    if (rc == -1)
        ZARN_LOGW("zarn_request_queue_send is fail!");
    return rc;
}

dev_type_t type_of(const zarn_subdev_ref &dev)
{
    dev_type_t type = DEV_TYPE_NONE;
    if (dev)
        product_subdev_with(dev, [&type](zarn_subdev_list_t &rec) { type = rec.dev_type; });
    return type;
}

// A CAN unit not yet in the CAN linking list joins it, and its bus gets the online re-sync.
void link_can_unit(const char *mac, const char *mid)
{
    if (product_linkinglist_dev_get(mac, DEV_TYPE_CAN, false))
        return;
    ZARN_LOGI("the can device [%s] is not exit in linkinglist", mac);
    if (product_linkinglist_candev_add(mac, mid) < 0)
        return;
    zarn_subdev_info_ref entry = product_linkinglist_dev_get(mac, DEV_TYPE_CAN, false);
    zarn_miniApp_syncDev_persistent(DEV_TYPE_CAN);
    if (entry)
        sub_dev_online_sync_delay(kResyncDelayMs, entry->dev_type);
}

// The same for an RS-485 unit (or gateway) in the shared list; a persistence sync of its kind
// in progress is told about it at once.
void link_485_unit(const char *mac, const char *mid, int type)
{
    if (product_linkinglist_dev_get(mac, type, true))
        return;
    ZARN_LOGI("the 485 device [%s] is not exit in linkinglist", mac);
    if (product_linkinglist_485dev_add(mac, mid) < 0)
        return;
    zarn_subdev_info_ref entry = product_linkinglist_dev_get(mac, type, true);
    if (!entry)
        return;
    const dev_type_t syncing = product_get_host_counters().t_syncPersistent;
    if (syncing == type || (type == DEV_TYPE_485 && (syncing == DEV_TYPE_NONE || syncing == DEV_TYPE_485)))
        event_syncAckHttp_subdev_info_publish(entry.get(), 0);
    sub_dev_online_sync_delay(kResyncDelayMs, entry->dev_type);
}

} // namespace

// ---- forwarding ----

int dev_status_handle(cJSON *jcandata, const char *id, const char *topic)
{
    (void)topic;
    if (jcandata == nullptr) {
        ZARN_LOGW("jcandata is NULL!");
        return -1;
    }
    return forward_text(zarn_json_print(jcandata), id, SOCKET_CONNECT_TYPE_NONE);
}

// ---- row handlers ----

int evnt_handler_cb_jsonStatus(const char *topic, cJSON *j_payload)
{
    // A member that is not a text names no device and no model: refused like a missing one.
    const char *mac = text_of(j_payload, "mac");
    const char *mid = text_of(j_payload, "mid");
    if (mac == nullptr || mid == nullptr) {
        ZARN_LOGW("mac_json or mid_json is NULL");
        return -1;
    }
    const int type = product_get_subdev_type_by_config(mid);
    if (type == DEV_TYPE_CAN)
        link_can_unit(mac, mid);
    else if (type == DEV_TYPE_485 || type == DEV_TYPE_QXGATEWAY)
        link_485_unit(mac, mid, type);
    if (type != DEV_TYPE_UDP)
        dev_status_handle(j_payload, mac, topic);
    return 0;
}

int evnt_handler_cb_frames(const char *topic, cJSON *j_payload)
{
    (void)topic;
    const cJSON *plaintext = cJSON_GetObjectItem(j_payload, "plaintext");
    const cJSON *sub = cJSON_GetObjectItem(j_payload, "sub");
    if (plaintext == nullptr || sub == nullptr) {
        ZARN_LOGW("plaintext_json or sub_json is null");
        return -1;
    }
    return forward_text(zarn_json_print(plaintext), cJSON_GetStringValue(sub), SOCKET_CONNECT_TYPE_UDS);
}

int evnt_handler_cb_jsonReq(const char *topic, cJSON *j_payload)
{
    const cJSON *mac = cJSON_GetObjectItem(j_payload, "mac");
    const cJSON *sub = cJSON_GetObjectItem(j_payload, "sub");
    if (mac == nullptr && sub == nullptr) {
        ZARN_LOGW("sub_json or mac_json is null");
        return -1;
    }
    const char *id = cJSON_GetStringValue(sub != nullptr ? sub : mac);
    zarn_subdev_ref dev = id != nullptr ? product_get_subdev_form_host(id) : nullptr;
    if (!dev) {
        ZARN_LOGW("dev is NULL");
        return -1;
    }
    // Requests for the other links are served by the bridges subscribed to the same topic.
    const dev_type_t type = type_of(dev);
    if (type == DEV_TYPE_UDP || type == DEV_TYPE_WIFI) {
        ZARN_LOGI("jsonrequest switch to binrequest");
        dev_status_handle(j_payload, id, topic);
    }
    return 0;
}

int evnt_handler_cb_binStatus(const char *topic, cJSON *j_payload)
{
    const char *mac = text_of(j_payload, "mac");
    if (mac == nullptr)
        return 0;
    zarn_subdev_ref dev = product_get_subdev_form_host(mac);
    if (dev && type_of(dev) == DEV_TYPE_UDP) {
        ZARN_LOGI("binstatus switch to jsonstatus");
        dev_status_handle(j_payload, mac, topic);
    }
    return 0;
}

int evnt_handler_cb_jsonResp(const char *topic, cJSON *j_payload)
{
    (void)j_payload;
    const char *slash = topic != nullptr ? strrchr(topic, '/') : nullptr;
    if (slash == nullptr) {
        ZARN_LOGW("mac extra fail,%s", topic ? topic : "");
        return -1;
    }
    const char *id = slash + 1;
    const size_t len = strlen(id);
    if (len < 12 || len > 16) {
        ZARN_LOGW("mac extra fail , length isn't between 12 and 16 , %s", topic);
        return -1;
    }
    zarn_subdev_ref dev = product_get_subdev_form_host(id);
    if (dev && type_of(dev) == DEV_TYPE_UDP)
        bincmd_res_handle(id, 1);
    return 0;
}

// ---- online lists ----

int env_type_4_handle(cJSON *plaintext, const char *sub, const char *topic)
{
    (void)sub;
    ZARN_LOGI("topic : %s", topic ? topic : "");
    const cJSON *offline = cJSON_GetObjectItemCaseSensitive(plaintext, "offlineSub");
    const cJSON *online = cJSON_GetObjectItemCaseSensitive(plaintext, "onlineSub");
    if (online == nullptr || offline == nullptr) {
        ZARN_LOGW("online_json or offline_json  is NULL");
        return -1;
    }
    // Offline first: an id in both lists ends online.
    const cJSON *item = nullptr;
    if (cJSON_IsArray(offline)) {
        cJSON_ArrayForEach(item, offline) {
            const char *id = cJSON_GetStringValue(item);
            if (id == nullptr)
                continue;
            ZARN_LOGI("'%s' is offline!", id);
            if (zarn_subdev_ref dev = product_get_subdev_form_host(id))
                product_subdev_with(dev, [](zarn_subdev_list_t &rec) { rec.online = 0; });
            zarn_subdev_info_ref linked = product_linkinglist_dev_get(id, DEV_TYPE_NONE, true);
            if (!linked)
                continue;
            product_linkinglist_linedev_offline(id, linked->dev_type);
            if (product_linkinglist_dev_get(id, linked->dev_type, true))
                ZARN_LOGW("delete failure");
            else
                ZARN_LOGI("delete success");
        }
    }
    if (cJSON_IsArray(online)) {
        cJSON_ArrayForEach(item, online) {
            const char *id = cJSON_GetStringValue(item);
            if (id == nullptr)
                continue;
            ZARN_LOGI("'%s' is online!", id);
            zarn_subdev_ref dev = product_get_subdev_form_host(id);
            if (!dev)
                continue;
            dev_type_t type = DEV_TYPE_NONE;
            product_subdev_with(dev, [&type](zarn_subdev_list_t &rec) {
                rec.online = 1;
                type = rec.dev_type;
            });
            product_linkinglist_linedev_online(id, type);
        }
    }
    zarn_connect_upload_delay();
    return 0;
}

// ---- re-sync ----

int sub_dev_online_sync_delay(int delay_ms, dev_type_t type)
{
    ZARN_LOGI("will check the device online after %d ms!!!", delay_ms);
    return resync_arm(resync().online, type, delay_ms, "t_dev_online_check", "dev_online_check_timer",
                      subdev_status_online_timer_cb);
}

int sub_dev_status_sync_delay(int delay_ms, dev_type_t type)
{
    ZARN_LOGI("will check the device status after %d ms!!!", delay_ms);
    return resync_arm(resync().status, type, delay_ms, "t_dev_status_check", "t_dev_status_check",
                      subdev_status_sync_timer_cb);
}

void subdev_status_online_timer_cb(void *ctx)
{
    (void)ctx;
    zarn_event_post_num(EVENT_DEV_ONLINE_SYNC, static_cast<uint32_t>(resync_type(&resync_state::online)));
}

void subdev_status_sync_timer_cb(void *ctx)
{
    (void)ctx;
    zarn_event_post_num(EVENT_DEV_STATUS_SYNC, static_cast<uint32_t>(resync_type(&resync_state::status)));
}

void sub_dev_online_sync_again(dev_type_t type)
{
    ZARN_LOGI("start to send the device online check message!!");
    uds_subdev_status_check_publish(type, "online", "0");
    sub_dev_status_sync_delay(kResyncDelayMs, type);
}

void sub_dev_status_sync_again(dev_type_t type)
{
    ZARN_LOGI("start to send the device status check message!!");
    if (type < DEV_TYPE_MAX) {
        uds_subdev_status_check_publish(type, "status", "0");
    } else if (type == DEV_TYPE_GROUP_CAN_485) {
        uds_subdev_status_check_publish(DEV_TYPE_CAN, "status", "0");
        uds_subdev_status_check_publish(DEV_TYPE_485, "status", "0");
    }
}

// ---- tests ----

dev_type_t sub_dev_online_sync_type(void) { return resync_type(&resync_state::online); }

dev_type_t sub_dev_status_sync_type(void) { return resync_type(&resync_state::status); }

void zarn_uds_status_reset_for_test(void)
{
    resync_state &s = resync();
    std::lock_guard<std::mutex> lk(s.lock);
    for (resync_kind *kind : {&s.online, &s.status}) {
        if (kind->timer >= 0)
            zarn_timer_delete(&kind->timer);
        kind->timer = -1;
        kind->type = DEV_TYPE_NONE;
    }
}
