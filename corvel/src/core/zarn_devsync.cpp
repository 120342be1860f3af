// Device list synchronisation.
//
// The mini program's push is a small state machine held in the registry's counters: its "UBind"
// announces how many entries it will push (miniproCnt) and resets the pushed count
// (miniprocurCnt); each page is taken only at the expected position and raises the count; while
// the count is short the host asks for the next page ("syncDev", repeated by the one-second
// prompt of the outbound builders until the mini program answers or the prompts run out), and
// once it is reached the host reports the end ("syncDone").
//
// Every item is read whole into a record before the registry changes, so a bad item is skipped
// without leaving half a device behind; texts that do not fit are refused, never cut. From a
// factory clear until the restart the mini program's pages and list changes are not taken: the
// records the host announces (retained on the local bus) would hand the old owner's devices to
// the next one.
#include "zarn_devsync.h"

#include "zarn_bind.h"
#include "zarn_handlers.h"
#include "zarn_miniapp_file.h"
#include "zarn_send_handles.h"
#include "zarn_subdev_udp.h"
#include "device_handle.h"

#include "bus/zarn_publish_stub.h"
#include "bus/zarn_uds_host.h"
#include "mesh/fastcon_main.h"

#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_timer.h"

#include <climits>
#include <cstring>
#include <string>

namespace {

uint32_t count_floor(uint32_t count, uint32_t minus) { return count > minus ? count - minus : 0; }

template <size_t N> bool item_text(char (&field)[N], const cJSON *item, const char *name, bool needed)
{
    const cJSON *v = cJSON_GetObjectItem(item, name);
    if (v == nullptr)
        return !needed;
    if (!cJSON_IsString(v))
        return false;
    return zarn_copy_bounded(field, v->valuestring, name) == 0;
}

dev_type_t type_of(const zarn_subdev_ref &dev)
{
    dev_type_t type = DEV_TYPE_NONE;
    zarn_subdev_access(dev, [&type](zarn_subdev_list_t &d) { type = d.dev_type; });
    return type;
}

// "i" of a page: a number from 0 on; -1 otherwise.
long page_index(const cJSON *i)
{
    long v = 0;
    return zarn_json_int_as(i, &v, 0, 1000000000) ? v : -1;
}

// ---- "upDevList" ----

// Operation 0 or 1 on one element: add or update the device.
void up_add_or_update(const cJSON *sub)
{
    zarn_subdev_list_t rec;
    if (!devlist_item_read(sub, DEVLIST_NEED_MID | DEVLIST_NEED_HID | DEVLIST_NEED_VER | DEVLIST_NEED_VENDER, rec)) {
        ZARN_LOGW("mac_json or other  is null!");
        return;
    }
    // New entries take their model's type, as every other way into the registry does.
    product_subdev_type_adapter(&rec);
    if (zarn_subdev_ref known = product_get_subdev_form_host(rec.mac); known && strcmp(known->mac, rec.mac) == 0) {
        unsigned int room = 0;
        dev_type_t type = DEV_TYPE_NONE;
        zarn_subdev_access(known, [&](zarn_subdev_list_t &d) {
            room = d.roomId;
            type = d.dev_type;
        });
        if (type == DEV_TYPE_UDP && room != rec.roomId) {
            zarn_json_ptr change(cJSON_CreateObject());
            if (change && cJSON_AddStringToObject(change.get(), "subMac", rec.mac) &&
                cJSON_AddNumberToObject(change.get(), "roomid", roomId_to_sId(rec.roomId)))
                env_device_room_set_handle(change.get(), "upDevList");
        }
    }
    zarn_subdev_ref stored = product_add_subdev_to_host(&rec);
    if (!stored)
        return;
    product_subdev_with(stored, [](zarn_subdev_list_t &d) { d.f_register = SERVER_REGISTERED; });
    zarn_event_post_dev(EVENT_DEVINFO_NEWLY, stored);
}

// Operation 2: a LAN device is released (it keeps its record until it binds again), any other
// device is removed.
void up_delete(const char *mac)
{
    zarn_subdev_ref dev = product_get_subdev_form_host(mac);
    if (!dev || strcmp(dev->mac, mac) != 0)
        return;
    std::string id;
    const dev_type_t type = product_subdev_release_or_delete(dev, &id);
    if (type == DEV_TYPE_UDP) {
        zarn_event_post_dev(EVENT_DEVINFO_PUBLISH, dev);
        subdev_udp_reset_command_send(dev);
        return;
    }
    if (type == DEV_TYPE_NONE)
        return;
    zarn_event_post_text(EVENT_DEVINFO_DELETE, id.c_str());
    if (type == DEV_TYPE_FASTCON)
        fastcon_device_applet_delete_handle(id.c_str());
}

} // namespace

bool devlist_item_read(const cJSON *item, unsigned need, zarn_subdev_list_t &rec)
{
    if (!cJSON_IsObject(item))
        return false;
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItem(item, "mac"));
    if (mac == nullptr || !zarn_input_id_ok(mac, sizeof rec.mac - 1)) {
        ZARN_LOGW("device-list item has no valid mac, skipped");
        return false;
    }
    zarn_copy_bounded(rec.mac, mac, "mac");
    // The short id keeps its low 16 bits; a number past the 64-bit range counts as absent.
    long long macId = 0;
    if (zarn_json_int(cJSON_GetObjectItem(item, "macId"), LLONG_MIN, LLONG_MAX, &macId))
        rec.macId = static_cast<uint16_t>(macId & 0xffff);
    if (!zarn_json_int_as(cJSON_GetObjectItem(item, "roomId"), &rec.roomId) && (need & DEVLIST_NEED_ROOMID) != 0)
        return false;
    if (!item_text(rec.name, item, "name", (need & DEVLIST_NEED_NAME) != 0) ||
        !item_text(rec.mid, item, "mid", (need & DEVLIST_NEED_MID) != 0) ||
        !item_text(rec.hid, item, "hid", (need & DEVLIST_NEED_HID) != 0) ||
        !item_text(rec.key, item, "key", (need & DEVLIST_NEED_KEY) != 0) ||
        !item_text(rec.ver, item, "ver", (need & DEVLIST_NEED_VER) != 0) ||
        !item_text(rec.vender, item, "vender", (need & DEVLIST_NEED_VENDER) != 0) ||
        !item_text(rec.noteName, item, "devNoteName", false))
        return false;
    if (rec.mid[0] != '\0' && !zarn_input_mid_ok(rec.mid) && strchr(rec.mid, '_') == nullptr) {
        ZARN_LOGW("'%s' mid is not valid, skipped", rec.mac);
        return false;
    }
    if (cJSON_GetObjectItem(item, "key") != nullptr && strlen(rec.key) != ZARN_BIND_KEY_LEN) {
        ZARN_LOGW("'%s' key is not a %d-character key, skipped", rec.mac, ZARN_BIND_KEY_LEN);
        return false;
    }
    return true;
}

ZARN_HANDLER(request_handle_syncDev)
{
    if (jroot == nullptr || data == nullptr || !dev_list) {
        ZARN_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    zarn_subdev_list_t requester;
    const bool registered = product_subdev_snapshot(dev_list, &requester);
    const cJSON *cid = cJSON_GetObjectItem(jroot, "cid");
    if (cid == nullptr) {
        ZARN_LOGW("syncDev packet have not 'cid' key");
        return -1;
    }
    if (!cJSON_IsString(cid) || strcmp(cid->valuestring, requester.mac) != 0) {
        ZARN_LOGW("syncDev packet cid is err!");
        return -1;
    }
    const cJSON *ji = cJSON_GetObjectItem(jroot, "i");
    if (ji == nullptr) {
        ZARN_LOGW("syncDev packet have not 'i' key");
        return -1;
    }
    const long start = page_index(ji);
    if (start < 0) {
        ZARN_LOGW("syncDev packet 'i' is not a position, refused");
        return -1;
    }
    // The pages carry every device's own key: only the mini program and devices the app or the
    // cloud registered may read them.
    const bool minipro = requester.dev_type == DEV_TYPE_MINIPRO;
    if (!registered || (!minipro && requester.f_register != SERVER_REGISTERED)) {
        ZARN_LOGW("'%s' is not registered by the app, syncDev refused", requester.mac);
        return -1;
    }
    if (requester.dev_type == DEV_TYPE_CENTCTRL && cJSON_GetObjectItem(jroot, "roomId") == nullptr)
        ZARN_LOGW("CENTCTRL syncDev packet have not 'roomId' key");

    const zarn_host_info_t registry = product_get_host_list();
    zarn_json_ptr list(cJSON_CreateArray());
    if (!list)
        return -1;
    int taken = 0;
    for (size_t slot = static_cast<size_t>(start);
         slot < registry.devCnt && slot < registry.subList.size() && taken < ZARN_SYNCDEV_PAGE; ++slot) {
        const zarn_subdev_ref &rec = registry.subList[slot];
        if (!rec) {
            ZARN_LOGW("subdev_info exceeded maximum!");
            break;
        }
        if (rec == dev_list || type_of(rec) == DEV_TYPE_MINIPRO) {
            ZARN_LOGW("Devices type does not match, skip!");
            continue;
        }
        if (cJSON *o = product_subdev_page_object(rec, true)) {
            cJSON_AddItemToArray(list.get(), o);
            ++taken;
        }
    }
    uint32_t sum;
    if (minipro) {
        sum = count_floor(registry.devCnt, 1);
        matching_timeout_timer_delete();
    } else {
        sum = count_floor(registry.devCnt, registry.minipro + 1u);
    }
    zarn_json_ptr reply(cJSON_CreateObject());
    if (!reply)
        return -1;
    cJSON_AddStringToObject(reply.get(), "t", "syncDevList");
    cJSON_AddNumberToObject(reply.get(), "i", static_cast<double>(start));
    cJSON_AddNumberToObject(reply.get(), "sum", sum);
    cJSON_AddItemToObject(reply.get(), "devList", list.release());
    return zarn_response_set(data, zarn_json_print(reply.get()), AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

ZARN_HANDLER(request_handle_syncDevList)
{
    if (jroot == nullptr || data == nullptr || !dev_list) {
        ZARN_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    const dev_type_t sender_type = type_of(dev_list);
    if (sender_type != DEV_TYPE_MINIPRO) {
        ZARN_LOGW("dev_type is err, -> %d", sender_type);
        return -1;
    }
    if (miniapp_refused_while_cleared(data->origin.ip_addr.sin_addr.s_addr, "syncDevList"))
        return -1;
    const cJSON *list = cJSON_GetObjectItem(jroot, "devList");
    const cJSON *ji = cJSON_GetObjectItem(jroot, "i");
    if (list == nullptr || ji == nullptr) {
        ZARN_LOGW("jdevList or ji is NULL!");
        return -1;
    }
    const zarn_host_info_t counters = product_get_host_counters();
    const long i = page_index(ji);
    if (i != static_cast<long>(counters.miniprocurCnt)) {
        ZARN_LOGW("i value[%d] is unequal to host_info->miniprocurCnt[%d] !", ji->valueint,
                  static_cast<int>(counters.miniprocurCnt));
        return -1;
    }
    const uint32_t pushed = counters.miniprocurCnt + static_cast<uint32_t>(cJSON_GetArraySize(list));
    product_host_set_miniprocurCnt(pushed);

    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list) {
        const char *mac = cJSON_GetStringValue(cJSON_GetObjectItem(item, "mac"));
        const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(item, "name"));
        if (mac == nullptr || name == nullptr || mac[0] == '\0' || name[0] == '\0')
            continue;
        zarn_subdev_list_t rec;
        if (zarn_subdev_ref known = product_get_subdev_form_host(mac); known && strcmp(known->mac, mac) == 0)
            product_subdev_snapshot(known, &rec);
        if (!devlist_item_read(item,
                               DEVLIST_NEED_ROOMID | DEVLIST_NEED_MID | DEVLIST_NEED_HID | DEVLIST_NEED_KEY |
                                   DEVLIST_NEED_VER | DEVLIST_NEED_VENDER,
                               rec)) {
            ZARN_LOGW("'%s' item of the device list is incomplete, skipped", mac);
            continue;
        }
        if (rec.dev_type != DEV_TYPE_CAN && rec.dev_type != DEV_TYPE_485 && rec.dev_type != DEV_TYPE_PWRGATEWAY)
            rec.online = 1;
        if (rec.dev_type != DEV_TYPE_CAN && rec.dev_type != DEV_TYPE_485)
            product_subdev_type_adapter(&rec);
        if (rec.dev_type == DEV_TYPE_CENTCTRL)
            rec.hb_ticks = ZARN_HB_TICKS_NEVER;
        zarn_subdev_ref stored = product_add_subdev_to_host(&rec);
        if (!stored)
            continue;
        // A known record keeps its type and state through the store: they are set here.
        product_subdev_with(stored, [&rec](zarn_subdev_list_t &d) {
            d.online = rec.online;
            d.dev_type = rec.dev_type;
            if (rec.dev_type == DEV_TYPE_CENTCTRL)
                d.hb_ticks = ZARN_HB_TICKS_NEVER;
        });
        zarn_event_post_dev(EVENT_DEVINFO_NEWLY, stored);
    }

    if (pushed < counters.miniproCnt) {
        zarn_subdev_ref minipro = product_get_subdev_form_host(ZARN_MINIAPP_ID);
        if (minipro) {
            syncDev_prompt_post(minipro);
            syncDev_send_ack_check(minipro);
        }
    } else {
        zarn_event_post_dev(EVENT_SYNC_DONE, dev_list);
    }
    return 0;
}

ZARN_HANDLER(request_handle_upDevList)
{
    if (jroot == nullptr || data == nullptr || !dev_list) {
        ZARN_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    // Deletions reset devices and mesh lights: only the cloud (the host's own entry) and the
    // mini program may ask for them.
    const dev_type_t sender_type = type_of(dev_list);
    if (sender_type != DEV_TYPE_HOST && sender_type != DEV_TYPE_MINIPRO) {
        ZARN_LOGW("upDevList from a device of type %d, refused", sender_type);
        return -1;
    }
    if (sender_type == DEV_TYPE_MINIPRO &&
        miniapp_refused_while_cleared(data->origin.ip_addr.sin_addr.s_addr, "upDevList"))
        return -1;
    const cJSON *t = cJSON_GetObjectItem(jroot, "t");
    const cJSON *oper = cJSON_GetObjectItem(jroot, "operType");
    const cJSON *up_list = cJSON_GetObjectItem(jroot, "upList");
    if (t == nullptr || oper == nullptr || up_list == nullptr) {
        ZARN_LOGW("t_json or operType_json or upList_json is null!");
        return -1;
    }
    const int op = cJSON_IsNumber(oper) ? oper->valueint : -1;
    const std::string host = product_get_copy(product_get_mac_str);
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, up_list) {
        const cJSON *mac = cJSON_GetObjectItem(entry, "mac");
        const cJSON *devs = cJSON_GetObjectItem(entry, "devList");
        if (mac == nullptr || cJSON_GetObjectItem(entry, "roomId") == nullptr || devs == nullptr) {
            ZARN_LOGW("mac_json or operType_json or upList_json is null!");
            continue;
        }
        if (!cJSON_IsString(mac) || host != mac->valuestring) {
            ZARN_LOGW("the target isn't this device!");
            return -1;
        }
        const cJSON *sub = nullptr;
        cJSON_ArrayForEach(sub, devs) {
            const char *id = cJSON_GetStringValue(cJSON_GetObjectItem(sub, "mac"));
            if (id == nullptr) {
                ZARN_LOGW("subdev_json is null!");
                continue;
            }
            if (op == 0 || op == 1)
                up_add_or_update(sub);
            else if (op == 2)
                up_delete(id);
        }
    }
    zarn_upDevList_package_set(zarn_json_print(jroot).c_str());
    return zarn_response_set(data, "{\"t\":\"upDevListAck\",\"r\":200}", AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}
