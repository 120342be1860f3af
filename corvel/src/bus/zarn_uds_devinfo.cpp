// Device information records on the local bus: the lighting bridge's gateway and device records
// ("opGateway/info", "opDevices/update/..."), the retained per-device records that the app
// service and the host keep below "devInfoHttp" (rebuilding the registry at every start, since
// the broker hands them out again as soon as "master_control" subscribes) and the app service's
// deletions below "delDevInfoHttp". One handler, env_type_7_handle, turns them into registry
// entries; it runs on the event layer's receive thread.
//
// A record is a positional list ("infolist"). It is read whole into a fresh record before
// anything changes: a text that does not fit its field refuses the record with a log line (a
// cut id or key would name another device), so a bad record changes nothing.
#include "bus/zarn_publish_stub.h"
#include "bus/zarn_uds.h"

#include "core/device_handle.h"
#include "core/zarn_registry.h"
#include "core/zarn_subdev_udp.h"
#include "mesh/fastcon_main.h"
#include "services/zarn_so.h"

#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_timer.h"

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Which positions a topic family carries: the gateway record has no type (position 3), and
// only "devInfoHttp" records carry the registration flag (position 12).
enum class record_kind { gateway, devices, http };

// Copies a text item into a fixed field. An item that is not a text leaves the field empty; a
// text that does not fit refuses the record.
template <size_t N> bool read_text(char (&field)[N], const cJSON *item, const char *what)
{
    const char *text = cJSON_GetStringValue(item);
    if (text == nullptr)
        return true;
    return zarn_copy_bounded(field, text, what) == 0;
}

// A number of a position as an integer in [lo, hi]; 0, as for an item of another kind, when it is
// not one.
long long read_number(const cJSON *item, long long lo, long long hi)
{
    long long v = 0;
    return zarn_json_int(item, lo, hi, &v) ? v : 0;
}

// Fills rec from the positions of list. false when a text is too long for its field.
bool infolist_read(const cJSON *list, zarn_subdev_list_t &rec, record_kind kind)
{
    int pos = 0;
    for (const cJSON *item = list->child; item != nullptr && pos <= 12; item = item->next, ++pos) {
        bool ok = true;
        switch (pos) {
        case 0: ok = read_text(rec.mac, item, "mac"); break;
        case 1: ok = read_text(rec.mid, item, "mid"); break;
        case 2: rec.macId = static_cast<uint16_t>(read_number(item, LLONG_MIN, LLONG_MAX) & 0xffff); break;
        case 3:
            if (kind != record_kind::gateway)
                rec.dev_type = static_cast<dev_type_t>(read_number(item, DEV_TYPE_NONE, DEV_TYPE_ALL_MAX - 1));
            break;
        case 4: rec.roomId = static_cast<unsigned int>(read_number(item, 0, UINT_MAX)); break;
        case 5: ok = read_text(rec.hid, item, "hid"); break;
        case 6: ok = read_text(rec.ver, item, "ver"); break;
        case 7: ok = read_text(rec.vender, item, "vender"); break;
        case 8: ok = read_text(rec.key, item, "key"); break;
        case 9: ok = read_text(rec.name, item, "name"); break;
        case 10:
            if (kind != record_kind::http) {
                rec.devExt = zarn_json_print(item);
            } else if (const char *text = cJSON_GetStringValue(item); text != nullptr && text[0] != '\0') {
                rec.devExt = text;
            }
            break;
        case 11: ok = read_text(rec.noteName, item, "noteName"); break;
        case 12:
            if (kind == record_kind::http)
                rec.f_register = static_cast<register_flag_t>(read_number(item, SERVER_UNREGISTER, SERVER_RELEASE));
            break;
        }
        if (!ok) {
            ZARN_LOGW("infolist item %d does not fit, record refused", pos);
            return false;
        }
    }
    return true;
}

struct stored_view {
    dev_type_t type = DEV_TYPE_NONE;
    bool data_empty = true;
    unsigned int roomId = 0;
};

stored_view view_of(const zarn_subdev_ref &dev)
{
    stored_view v;
    product_subdev_with(dev, [&v](zarn_subdev_list_t &rec) {
        v.type = rec.dev_type;
        v.data_empty = rec.data.empty();
        v.roomId = rec.roomId;
    });
    return v;
}

// A device whose state the host has not heard yet is asked for it: a mesh device for its
// presence only, any other for its presence and then its status.
void ask_state_if_unknown(const zarn_subdev_ref &stored, dev_type_t type, const char *id)
{
    if (!view_of(stored).data_empty)
        return;
    ZARN_LOGI("data is empty");
    uds_subdev_status_check_publish(type, "online", id);
    if (type != DEV_TYPE_FASTCON)
        uds_subdev_status_check_publish(type, "status", id);
}

// The model's plug-in update topic: the CAN converter "60" serves every CAN unit.
void watch_plugin_updates(dev_type_t type, const char *mid)
{
    so_mqtt_sub_list_add(type == DEV_TYPE_CAN ? "60" : mid, nullptr);
}

// ---- "opGateway/info" ----

int gateway_record(cJSON *plaintext)
{
    const cJSON *list = cJSON_GetObjectItem(plaintext, "infolist");
    if (!cJSON_IsArray(list)) {
        ZARN_LOGW("haven't infolist");
        return -1;
    }
    ZARN_LOGI("infolist size is %d", cJSON_GetArraySize(list));
    auto rec = std::make_shared<zarn_subdev_list_t>();
    if (!infolist_read(list, *rec, record_kind::gateway))
        return -1;
    return event_syncAckHttp_devListPush_publish(rec, 0);
}

// ---- "opDevices/update/..." ----

int devices_update(cJSON *plaintext)
{
    const cJSON *list = cJSON_GetObjectItem(plaintext, "infolist");
    if (!cJSON_IsArray(list))
        return -1;
    zarn_subdev_list_t rec;
    if (!infolist_read(list, rec, record_kind::devices))
        return -1;
    macId_set(rec.macId);
    product_subdev_type_adapter(&rec);
    zarn_subdev_ref stored = product_add_subdev_to_host(&rec);
    if (!stored) {
        ZARN_LOGW("product_add_subdev_to_host failed ");
        return -1;
    }
    dev_type_t type = DEV_TYPE_NONE;
    product_subdev_with(stored, [&type](zarn_subdev_list_t &s) {
        s.f_register = SERVER_REGISTERED;
        type = s.dev_type;
        if (type == DEV_TYPE_OPGATEWAY || type == DEV_TYPE_OPDEV)
            s.online = 1;
    });
    zarn_event_post_dev(EVENT_HTTP_DEVINFO_NEWLY, stored);
    if (type == DEV_TYPE_OPGATEWAY || type == DEV_TYPE_OPDEV)
        event_opDevices_info_publish(nullptr, stored, type, 0);
    return 0;
}

// ---- "devInfoHttp/<central id>/<device id>" ----

// Records of sub-sub-devices whose parent is not registered yet. At start-up the broker hands
// out the retained records in an order of its own, so a child may come before its parent: it
// waits here (a bounded number of them) and joins its parent once the parent's record is stored.
constexpr size_t kWaitingChildrenMax = 64;

struct waiting_child {
    std::string central;
    std::shared_ptr<zarn_subdev_list_t> rec;
};

struct waiting_children {
    std::mutex lock;
    std::vector<waiting_child> list;
};

waiting_children &waiting()
{
    static waiting_children w;
    return w;
}

void child_wait(const std::string &central, const std::shared_ptr<zarn_subdev_list_t> &rec)
{
    waiting_children &w = waiting();
    std::lock_guard<std::mutex> lk(w.lock);
    for (const waiting_child &c : w.list) {
        if (c.central == central && strcmp(c.rec->mac, rec->mac) == 0)
            return;
    }
    if (w.list.size() >= kWaitingChildrenMax) {
        ZARN_LOGW("too many sub-sub devices wait for their parent, %s dropped", rec->mac);
        return;
    }
    w.list.push_back({central, rec});
}

} // namespace

void devinfo_waiting_children_adopt(const zarn_subdev_ref &parent)
{
    if (!parent)
        return;
    zarn_subdev_list_t parent_rec;
    product_subdev_snapshot(parent, &parent_rec);
    const char *parent_id = parent_rec.mac;
    std::vector<waiting_child> due;
    {
        waiting_children &w = waiting();
        std::lock_guard<std::mutex> lk(w.lock);
        for (auto it = w.list.begin(); it != w.list.end();) {
            if (it->central == parent_id) {
                due.push_back(std::move(*it));
                it = w.list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const waiting_child &c : due) {
        if (product_add_subsubdev_to_host(&parent_rec, c.rec.get()))
            ZARN_LOGI("add subdev[%s] in sub[%s] list success", c.rec->mac, parent_id);
        else
            ZARN_LOGW("add subdev[%s] in sub[%s] list fail", c.rec->mac, parent_id);
    }
}

namespace {

// A stored record (no "pairMode"), mostly a retained message delivered again at start-up.
int http_stored_record(const std::shared_ptr<zarn_subdev_list_t> &recp, const std::string &central, bool direct)
{
    const zarn_subdev_list_t &rec = *recp;
    if (!direct) {
        zarn_subdev_ref parent = product_get_subdev_form_host(central.c_str());
        if (!parent) {
            ZARN_LOGW("%s device isn't exist !", central.c_str());
            child_wait(central, recp);
            return -1;
        }
        // The parent's id never changes once it is stored.
        if (product_add_subsubdev_to_host(parent.get(), &rec)) {
            ZARN_LOGI("add subdev[%s] in sub[%s] list success", rec.mac, parent->mac);
            return 0;
        }
        ZARN_LOGW("add subdev[%s] in sub[%s] list fail", rec.mac, parent->mac);
        return -1;
    }

    macId_set(rec.macId);
    zarn_subdev_ref stored = product_add_subdev_to_host(&rec);
    if (!stored)
        return -1;
    devinfo_waiting_children_adopt(stored);
    dev_type_t type = DEV_TYPE_NONE;
    product_subdev_with(stored, [&type](zarn_subdev_list_t &s) {
        type = s.dev_type;
        if (type == DEV_TYPE_OPGATEWAY || type == DEV_TYPE_OPDEV || type == DEV_TYPE_FASTCON)
            s.online = 1;
        else if (type == DEV_TYPE_CENTCTRL)
            s.hb_ticks = ZARN_HB_TICKS_NEVER;
    });
    if (type == DEV_TYPE_OPGATEWAY || type == DEV_TYPE_OPDEV)
        event_opDevices_info_publish(nullptr, stored, type, 0);
    else if (type == DEV_TYPE_FASTCON)
        ZARN_LOGI("%s dev online", rec.mac);
    ask_state_if_unknown(stored, type, rec.mac);
    watch_plugin_updates(type, rec.mid);
    return 0;
}

// A registration ("pairMode" present); user_pairing when the mini-program made it.
int http_registration(const std::shared_ptr<zarn_subdev_list_t> &recp, bool user_pairing, const char *topic)
{
    zarn_subdev_list_t &rec = *recp;
    if (strchr(rec.mid, '_') != nullptr) {
        ZARN_LOGI("this is central key");
        return -1;
    }
    const dev_type_t given = rec.dev_type;
    rec.online = (given == DEV_TYPE_CAN || given == DEV_TYPE_485 || given == DEV_TYPE_PWRGATEWAY ||
                  given == DEV_TYPE_CENTCTRL)
                     ? 0
                     : 1;
    rec.hb_ticks = given == DEV_TYPE_CENTCTRL ? ZARN_HB_TICKS_NEVER : static_cast<unsigned long>(zarn_get_ticks());
    if (user_pairing) {
        rec.roomId = roomId_to_sId(rec.roomId);
        if (given == DEV_TYPE_FASTCON)
            new_online_device_list(rec.mac);
    }
    if (given == DEV_TYPE_FASTCON)
        fastcon_all_refresh_list();
    // The device's room command is queued once the record is in the registry: the retry list
    // drops a command whose device it cannot find, and a known device that moved gets it once.
    bool room_to_send = false;
    if (user_pairing && (given == DEV_TYPE_UDP || given == DEV_TYPE_FASTCON)) {
        event_room_set_publish(rec.mid, rec.mac, rec.roomId);
        room_to_send = true;
    }
    if (zarn_subdev_ref known = product_get_subdev_form_host(rec.mac)) {
        const stored_view v = view_of(known);
        if (v.type == DEV_TYPE_UDP && v.roomId != rec.roomId) {
            zarn_json_ptr change(cJSON_CreateObject());
            if (change && cJSON_AddStringToObject(change.get(), "subMac", rec.mac) &&
                cJSON_AddNumberToObject(change.get(), "roomid", rec.roomId)) {
                env_device_room_set_handle(change.get(), topic);
                zarn_udpdev_set_roomId(known, rec.roomId);
                room_to_send = false;
            }
        }
    }

    zarn_subdev_ref stored = product_add_subdev_to_host(&rec);
    if (!stored) {
        ZARN_LOGW("product_add_subdev_to_host failed ");
        return -1;
    }
    dev_type_t stored_type = DEV_TYPE_NONE;
    product_subdev_with(stored, [&stored_type](zarn_subdev_list_t &s) {
        if (s.f_register != SERVER_REGISTERED)
            s.f_register = SERVER_REGISTERED;
        stored_type = s.dev_type;
    });
    if (room_to_send)
        zarn_udpdev_set_roomId(stored, rec.roomId);
    zarn_event_post_dev(EVENT_HTTP_DEVINFO, stored);
    if (stored_type == DEV_TYPE_OPGATEWAY || stored_type == DEV_TYPE_OPDEV)
        event_opDevices_info_publish(nullptr, stored, stored_type, 0);

    // The line-bus units keep the type the record gives; the others take their model's.
    if (given != DEV_TYPE_CAN && given != DEV_TYPE_485) {
        product_subdev_type_adapter(&rec);
        if (rec.dev_type == DEV_TYPE_NONE) {
            ZARN_LOGW("device type adapter failed,mac :%s ,type:%d", rec.mac, static_cast<int>(rec.dev_type));
            return -1;
        }
    }
    const dev_type_t type = rec.dev_type;
    product_subdev_with(stored, [type](zarn_subdev_list_t &s) { s.dev_type = type; });
    watch_plugin_updates(type, rec.mid);
    ask_state_if_unknown(stored, type, rec.mac);
    return 0;
}

// The central id of a record topic: the level between the first and the second "/" (at most
// 63 characters); false for a topic without a second level.
bool central_of(const char *topic, std::string *central)
{
    const char *first = strchr(topic, '/');
    const char *second = first != nullptr ? strchr(first + 1, '/') : nullptr;
    if (second == nullptr)
        return false;
    central->assign(first + 1, static_cast<size_t>(second - first - 1));
    return central->size() <= 63;
}

int http_record(cJSON *plaintext, const char *topic)
{
    // Levels: "devInfoHttp", the central id, the device id.
    std::string central;
    if (!central_of(topic, &central))
        return -1;

    const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(plaintext, "t"));
    if (t == nullptr || strcmp(t, "devinfo") != 0)
        return -1;
    const cJSON *list = cJSON_GetObjectItem(plaintext, "infolist");
    if (!cJSON_IsArray(list)) {
        ZARN_LOGW("jinfo_arry is null or jinfo_arry type is error");
        return -1;
    }

    const cJSON *pair_mode = cJSON_GetObjectItem(plaintext, "pairMode");
    const bool user_pairing = cJSON_IsNumber(pair_mode) && pair_mode->valuedouble == 1;
    bool direct = true;
    if (pair_mode != nullptr) {
        if (user_pairing)
            ZARN_LOGI("devinfohttp miniapp register");
    } else {
        const char *id = cJSON_GetStringValue(cJSON_GetArrayItem(list, 0));
        if (id == nullptr)
            return -1;
        direct = central == product_get_copy(product_get_mac_str);
        if (!direct && product_get_subsubdev_form_host(central.c_str(), id)) {
            ZARN_LOGI("ignore had been existing subsub device");
            return -1;
        }
    }

    auto rec = std::make_shared<zarn_subdev_list_t>();
    if (!infolist_read(list, *rec, record_kind::http))
        return -1;
    if (pair_mode == nullptr)
        return http_stored_record(rec, central, direct);
    return http_registration(rec, user_pairing, topic);
}

// ---- "delDevInfoHttp/<host id>/<device id>" ----

int http_delete(cJSON *plaintext, const char *topic)
{
    if (cJSON_IsObject(plaintext)) {
        ZARN_LOGI("host send delete data,ignore");
        return -1;
    }
    const char *first = strchr(topic, '/');
    const char *second = first != nullptr ? strchr(first + 1, '/') : nullptr;
    if (second == nullptr)
        return -1;
    const char *id = second + 1;
    // A cut id could name another device: an over-long one is refused.
    if (strlen(id) > 16) {
        ZARN_LOGW("device id is too long (%zu > 16), refused", strlen(id));
        return -1;
    }
    zarn_subdev_ref dev = product_get_subdev_form_host(id);
    if (!dev) {
        ZARN_LOGW("dev delete fail,find not dev --> %s", id);
        return -1;
    }
    std::string mac;
    const dev_type_t type = product_subdev_release_or_delete(dev, &mac);
    if (type == DEV_TYPE_UDP) {
        // A LAN device keeps its record but is released, and told to reset.
        zarn_event_post_dev(EVENT_HTTP_DEVINFO, dev);
        subdev_udp_reset_command_send(dev);
        return 0;
    }
    if (type == DEV_TYPE_FASTCON)
        fastcon_device_applet_delete_handle(mac.c_str());
    return 0;
}

} // namespace

int env_type_7_handle(cJSON *plaintext, const char *sub, const char *topic)
{
    (void)sub;
    if (plaintext == nullptr || topic == nullptr) {
        ZARN_LOGW("plaintext or topic is NULL");
        return -1;
    }
    ZARN_LOGI("event 7 handing........");
    if (strcmp(topic, "opGateway/info") == 0)
        return gateway_record(plaintext);
    if (strncmp(topic, "opDevices/update", 16) == 0)
        return devices_update(plaintext);
    if (strncmp(topic, "devInfoHttp", 11) == 0)
        return http_record(plaintext, topic);
    if (strncmp(topic, "delDevInfoHttp", 14) == 0)
        return http_delete(plaintext, topic);
    return -1;
}

int env_devinfo_handle(cJSON *plaintext, const char *sub, const char *topic)
{
    (void)sub;
    if (plaintext == nullptr || topic == nullptr) {
        ZARN_LOGW("plaintext or topic is NULL");
        return -1;
    }
    // Levels: "devinfo", the central id, the device id.
    std::string central;
    if (!central_of(topic, &central))
        return -1;
    const cJSON *list = cJSON_GetObjectItem(plaintext, "infolist");
    if (!cJSON_IsArray(list)) {
        ZARN_LOGW("jinfo_arry is null or jinfo_arry type is error");
        return -1;
    }
    const char *id = cJSON_GetStringValue(cJSON_GetArrayItem(list, 0));
    if (id == nullptr)
        return -1;
    const bool direct = central == product_get_copy(product_get_mac_str);
    if (direct && product_get_subdev_form_host(id)) {
        ZARN_LOGI("sub dev exist, ignore devinfo --> %s", id);
        return 0;
    }
    if (!direct && product_get_subsubdev_form_host(central.c_str(), id)) {
        ZARN_LOGI("subsub dev exist, ignore devinfo --> %s", id);
        return 0;
    }
    auto rec = std::make_shared<zarn_subdev_list_t>();
    if (!infolist_read(list, *rec, record_kind::http))
        return -1;
    return http_stored_record(rec, central, direct);
}

int env_del_dev_handle(const cJSON *payload)
{
    const cJSON *mac = cJSON_GetObjectItem(payload, "mac");
    if (mac == nullptr) {
        ZARN_LOGW("json_mac is NULL");
        return -1;
    }
    if (!cJSON_IsString(mac) || mac->valuestring == nullptr) {
        ZARN_LOGW("json_mac type error");
        return -1;
    }
    if (product_delete_subdev_form_host(mac->valuestring) != 0) {
        ZARN_LOGW("%s delete failed", mac->valuestring);
        return -1;
    }
    return 0;
}
