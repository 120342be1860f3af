// App-service and persistence handlers of the local event layer. The host keeps its room list,
// its user timers, its installer settings and the stored events of sub-sub-devices as retained
// messages on the local broker; "master_control" receives them again at every start and these
// handlers rebuild the state from them. The host's own publications come back the same way
// while it runs, so the timer list and the stored events are only taken while the host holds
// none of its own (a retained copy never doubles what is there); the room list and the
// installer settings are replaced as a whole each time.
#include "bus/zarn_uds_appsvc.h"

#include "bus/zarn_dev_publish.h"
#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds.h"
#include "core/zarn_dev_check.h"
#include "core/zarn_host_service.h"
#include "core/zarn_installer_switch.h"
#include "core/zarn_sync_pages.h"
#include "services/zarn_backend.h"
#include "services/zarn_timer_app.h"

#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_msg_list.h"
#include "zarn_product.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool topic_begins(const char *topic, const char *prefix) { return strncmp(topic, prefix, strlen(prefix)) == 0; }

// "roomInfoHttp/<host>": a readable list replaces the table in one step, so a reader never finds
// it empty on the way (the host's own list comes back here after every reload of the rooms,
// while others read them); a "roomList" that is no list empties it.
int room_list(cJSON *plaintext)
{
    const cJSON *t = cJSON_GetObjectItem(plaintext, "t");
    if (t == nullptr) {
        ZARN_LOGW("jt is null!");
        return -1;
    }
    if (!cJSON_IsString(t) || strcmp(t->valuestring, "roomList") != 0) {
        ZARN_LOGW("t isn't roomList!");
        return -1;
    }
    const cJSON *list = cJSON_GetObjectItem(plaintext, "roomList");
    if (!cJSON_IsArray(list)) {
        product_set_rooms(nullptr, 0);
        ZARN_LOGW("jinfolist is null ");
        return -1;
    }
    std::vector<dev_roomlist_t> rooms;
    for (const cJSON *room = list->child; room != nullptr; room = room->next) {
        const cJSON *id = cJSON_GetObjectItem(room, "id");
        const cJSON *sid = cJSON_GetObjectItem(room, "sId");
        const cJSON *name = cJSON_GetObjectItem(room, "name");
        // An empty name would end the table: it counts as missing, as do values of other kinds
        // and numbers no room id can hold.
        unsigned int room_id = 0, room_sid = 0;
        if (!zarn_json_int_as(id, &room_id) || !zarn_json_int_as(sid, &room_sid) || !cJSON_IsString(name) ||
            name->valuestring[0] == '\0') {
            ZARN_LOGW("jid or jsId or jname is NULL ");
            continue;
        }
        if (rooms.size() >= PRODUCT_ROOM_MAX)
            break;
        rooms.push_back(product_room(room_id, room_sid, name->valuestring));
    }
    product_set_rooms(rooms.data(), static_cast<int>(rooms.size()));
    ZARN_LOGI("the roomlist is :\n \n");
    for (const dev_roomlist_t &r : rooms)
        ZARN_LOGI("id:%u,sId:%u,name:%s\n \n", r.id, r.sId, r.name);
    return 0;
}

int child_event_count(const zarn_subdev_ref &child)
{
    int n = 0;
    product_subdev_with(child, [&n](zarn_subdev_list_t &rec) {
        if (rec.event_list)
            n = getTheQueMsgNodeNumInList(rec.event_list.get());
    });
    return n;
}

bool timer_list_has_devices(void)
{
    std::lock_guard<std::mutex> lk(timer_app_list.oper_lock);
    return timer_app_list.dev_timer_count != 0;
}

// A persistence row: "plaintext", "mac" and "sub" must be present (-1 otherwise); the row's
// function gets them and the row accepts the message (0) whatever it answers.
int persist_row(cJSON *j_payload, int (*handle)(cJSON *plaintext, const char *mac, const char *sub))
{
    cJSON *plaintext = cJSON_GetObjectItem(j_payload, "plaintext");
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItem(j_payload, "mac"));
    const char *sub = cJSON_GetStringValue(cJSON_GetObjectItem(j_payload, "sub"));
    if (plaintext == nullptr || mac == nullptr || sub == nullptr) {
        ZARN_LOGW("plaintext_json or mac_json or sub_json is null");
        return -1;
    }
    handle(plaintext, mac, sub);
    return 0;
}

// A number member within [lo, hi] (its fraction dropped); false, *out untouched, when it is
// missing, of another kind or outside: such a member counts as missing.
bool number_member(const cJSON *obj, const char *key, int *out, int lo = INT_MIN, int hi = INT_MAX)
{
    return zarn_json_int_as(cJSON_GetObjectItem(obj, key), out, lo, hi);
}

// An installer switch that the message holds as a number: stored with set when it is one; the
// stored one stays otherwise.
void switch_member(const cJSON *obj, const char *key, int (*set)(int))
{
    const cJSON *item = cJSON_GetObjectItem(obj, key);
    int value = 0;
    if (cJSON_IsNumber(item) && zarn_switch_value(item, key, &value) == zarn_switch_read::value)
        set(value);
}

} // namespace

// ---- type 0: room list and the app service's requests ----

int env_type_0_handle(cJSON *plaintext, const char *sub, const char *topic)
{
    (void)sub;
    if (plaintext == nullptr || topic == nullptr) {
        ZARN_LOGW("parameters illegal!");
        return -1;
    }
    ZARN_LOGI("topic : %s", topic);
    if (topic_begins(topic, "roomInfoHttp"))
        return room_list(plaintext);
    if (topic_begins(topic, "checkDevHttp"))
        zarn_dev_checking_handle(plaintext, nullptr);
    else if (topic_begins(topic, "syncPersistentHttp"))
        zarn_syncPersistent_handle(plaintext, nullptr);
    else if (topic_begins(topic, "activationHttp"))
        zarn_activation_handle(plaintext, nullptr);
    return 0;
}

// ---- stored events of sub-sub-devices ----

int env_store4massage_handle(cJSON *plaintext, const char *mac, const char *sub)
{
    zarn_subdev_ref parent = product_get_subdev_form_host(mac);
    if (!parent) {
        ZARN_LOGW("the parent device [%s] isn't exist", mac);
        return -1;
    }
    if (!cJSON_IsArray(plaintext)) {
        ZARN_LOGW("the event json package type is not cjson_array!");
        return -1;
    }
    zarn_subdev_ref child = product_get_subsubdev_form_host(mac, sub);
    if (!child) {
        ZARN_LOGW("Under %s, %s is not exist", mac, sub);
        return -1;
    }
    // The host republishes the list at every new event and hears it back: a child that
    // already holds events has them all.
    if (child_event_count(child) > 0) {
        ZARN_LOGI("ignore [store4massage] duplicate subscriptions");
        return 0;
    }
    for (const cJSON *item = plaintext->child; item != nullptr; item = item->next) {
        const std::string text = cJSON_IsString(item) ? std::string(item->valuestring) : zarn_json_print(item);
        product_subsubdev_event_insert(parent, child, text.c_str(), false);
    }
    return 0;
}

int evnt_handler_cb_envPersist(const char *topic, cJSON *j_payload)
{
    (void)topic;
    return persist_row(j_payload, env_store4massage_handle);
}

// ---- user timers ----

int env_timeinfo_handle(cJSON *plaintext, const char *mac, const char *sub)
{
    (void)mac;
    (void)sub;
    if (timer_list_has_devices()) {
        ZARN_LOGI("timer_app_list node size is not equal to 0,ignore");
        return 0;
    }
    const cJSON *t = cJSON_GetObjectItem(plaintext, "t");
    if (t == nullptr) {
        ZARN_LOGW("jt is null!");
        return -1;
    }
    if (!cJSON_IsString(t) || strcmp(t->valuestring, "Timedat") != 0) {
        ZARN_LOGW("t isn't Timedat!");
        return -1;
    }
    const cJSON *list = cJSON_GetObjectItem(plaintext, "list");
    if (!cJSON_IsArray(list)) {
        ZARN_LOGW("jinfolist is null ");
        return -1;
    }
    int result = 0;
    for (const cJSON *item = list->child; item != nullptr; item = item->next) {
        const char *dev_id = cJSON_GetStringValue(cJSON_GetObjectItem(item, "mac"));
        const cJSON *action = cJSON_GetObjectItem(item, "action");
        int tid = 0, mday = 0, hour = 0, min = 0, enable = 0;
        if (dev_id == nullptr || action == nullptr || !number_member(item, "timeid", &tid) ||
            !number_member(item, "mday", &mday) || !number_member(item, "hour", &hour, 0, 23) ||
            !number_member(item, "min", &min, 0, 59) || !number_member(item, "enable", &enable, 0, 1)) {
            ZARN_LOGW("mac or timeid or action or mday or hour or min or enable is NULL ");
            continue;
        }
        zarn_subdev_ref dev = product_get_subdev_form_host(dev_id);
        if (!dev) {
            ZARN_LOGW("the target devicer isn't exist,can not add the timer");
            continue;
        }
        const zarn_subdev_fields_t f = product_subdev_fields(dev);
        const std::string action_text = zarn_json_print(action);
        result = timer_node_Add(&timer_app_list, timer_node_create(tid, mday, hour, min, enable, action_text.c_str()),
                                dev_id, f.dev_type == DEV_TYPE_CENTCTRL ? 1 : 0,
                                zarn_timer_max_quantity_get(f.mid.c_str()));
        if (result != 0)
            ZARN_LOGW("%s add %d timer failed ", dev_id, tid);
    }
    return result;
}

int evnt_handler_cb_timeInfo(const char *topic, cJSON *j_payload)
{
    (void)topic;
    return persist_row(j_payload, env_timeinfo_handle);
}

// ---- installer settings ----

int evnt_handler_cb_appInfo(const char *topic, cJSON *j_payload)
{
    (void)topic;
    const cJSON *plaintext = cJSON_GetObjectItem(j_payload, "plaintext");
    if (plaintext == nullptr) {
        ZARN_LOGW("plaintext_json is null!");
        return -1;
    }
    const cJSON *t = cJSON_GetObjectItem(plaintext, "t");
    if (t == nullptr) {
        ZARN_LOGW("jt is null!");
        return -1;
    }
    if (!cJSON_IsString(t) || strcmp(t->valuestring, "appInfo") != 0) {
        ZARN_LOGW("t isn't appInfo!");
        return -1;
    }
    const cJSON *backup = cJSON_GetObjectItem(plaintext, "cloudBackup");
    if (backup == nullptr) {
        ZARN_LOGW("jcloudBackup is null ");
        return -1;
    }
    switch_member(backup, "cloud_backup_sw", product_set_cloud_backup_sw);
    const cJSON *restart = cJSON_GetObjectItem(plaintext, "restart");
    if (restart == nullptr) {
        ZARN_LOGW("jrestart is null ");
        return -1;
    }
    switch_member(restart, "restart_timer_sw", product_set_restart_sw);
    const cJSON *info = cJSON_GetObjectItem(restart, "restart_timer_info");
    if (info == nullptr) {
        ZARN_LOGW("json_restart_timer_info is null");
        return -1;
    }
    // The ranges the host command takes a schedule in (the interval in days, whose seconds an
    // int holds); a value outside counts as missing and the stored schedule stays whole.
    int month = 0, day = 0, hour = 0, minutes = 0, interval = 0;
    if (!number_member(info, "restart_month", &month, 1, 12) || !number_member(info, "restart_day", &day, 1, 31) ||
        !number_member(info, "restart_hour", &hour, 0, 23) || !number_member(info, "restart_min", &minutes, 0, 59) ||
        !number_member(info, "restart_interval", &interval, 1, INT_MAX / 86400)) {
        ZARN_LOGW("json_restart_month or json_restart_day or json_restart_hour or json_restart_min or "
                  "json_restart_interval is null");
        return -1;
    }
    product_set_restart_time("month", month);
    product_set_restart_time("day", day);
    product_set_restart_time("hour", hour);
    product_set_restart_time("minutes", minutes);
    product_set_restart_interval(interval);
    ZARN_LOGI("installer settings: cloud backup %d, restart %d at %02d-%02d %02d:%02d every %d days",
              product_get_cloud_backup_sw(), product_get_restart_sw(), month, day, hour, minutes, interval);
    return 0;
}

// ---- the other rows ----

int evnt_handler_cb_mAppResore(const char *topic, cJSON *j_payload)
{
    (void)topic;
    cJSON *plaintext = cJSON_GetObjectItem(j_payload, "plaintext");
    if (plaintext == nullptr) {
        ZARN_LOGW("plaintext_json is null!");
        return -1;
    }
    return zarn_cloudbackup_handle(plaintext, nullptr);
}

int evnt_handler_cb_mAppRequest(const char *topic, cJSON *j_payload)
{
    (void)topic;
    (void)j_payload;
    hostInfo_response_publish();
    return 0;
}

int evnt_handler_cb_soUpdate(const char *topic, cJSON *j_payload)
{
    (void)topic;
    (void)j_payload;
    event_soUpdateRes_publish(200);
    return 1;
}

int evnt_handler_cb_hb(const char *topic, cJSON *j_payload)
{
    (void)topic;
    event_hb_handle(j_payload);
    return 1;
}
