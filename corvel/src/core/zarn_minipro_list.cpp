// The mini program's device and room lists.
//
// Both pushes are paged: a page is taken only at the position the host expects (the registry's
// pushed count for devices, the rooms stored so far for rooms) and answered with a message whose
// type ends in "Res" while more is to come, and with the end message once the announced count is
// reached. A device page at the wrong position is still answered, with the counts as they stand,
// so the mini program learns where the host is. The state of a push lives in this module under
// one lock; the handlers run on the request engine's thread. From a factory clear until the
// restart neither push is taken: the records and the room list the host announces (retained on
// the local bus) would hand the old owner's home to the next one.
#include "zarn_minipro_list.h"

#include "zarn_bind.h"
#include "zarn_devsync.h"
#include "zarn_handlers.h"
#include "zarn_miniapp_file.h"
#include "zarn_send_handles.h"
#include "zarn_udpdev_cmd.h"
#include "device_handle.h"

#include "bus/zarn_event_publish.h"
#include "bus/zarn_publish_stub.h"
#include "mesh/fastcon_main.h"

#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_timer.h"
#include "zarn_utils.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct list_state {
    std::mutex lock;
    int devlist_size = 0;     // entries of the last accepted device page
    zarn_json_ptr jroomId_update; // room assignments collected over one device push
    int syncRoomListCount = 0; // rooms stored so far in the current room push
};

list_state &ls()
{
    static list_state s;
    return s;
}

bool number_of(const cJSON *j, int *out)
{
    if (!cJSON_IsNumber(j))
        return false;
    *out = j->valueint;
    return true;
}

// The flags of one device page.
struct page_flags {
    bool user_pair = false;
    bool room_set = false;
    bool changed = false;
    bool room_update = false;
};

// One element of a device page (steps 6.1 to 6.12).
void devlist_element(const cJSON *el, const page_flags &pf)
{
    static const char *const needed[] = {"mac", "name", "roomId", "mid", "hid", "key", "ver", "vender"};
    for (const char *name : needed) {
        if (cJSON_GetObjectItem(el, name) == nullptr) {
            ZARN_LOGW("jmac jname jname jroomId jmid jhid key jver jvender is NULL");
            return;
        }
    }
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItem(el, "mac"));
    const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(el, "name"));
    if (mac == nullptr || name == nullptr || mac[0] == '\0' || name[0] == '\0')
        return;
    const char *mid = cJSON_GetStringValue(cJSON_GetObjectItem(el, "mid"));
    const bool is_virtual = mid != nullptr && strchr(mid, '_') != nullptr;
    zarn_subdev_ref existing = is_virtual ? nullptr : product_get_subdev_form_host(mac);
    if (existing && strcmp(existing->mac, mac) != 0)
        existing.reset();

    zarn_subdev_list_t rec;
    if (existing)
        product_subdev_snapshot(existing, &rec);
    if (!devlist_item_read(el, DEVLIST_NEED_ROOMID | DEVLIST_NEED_KEY, rec)) {
        ZARN_LOGW("'%s' element does not fit, skipped", mac);
        return;
    }
    const unsigned int room = pf.user_pair ? roomId_to_sId(rec.roomId) : rec.roomId;
    if (existing) {
        unsigned int old_room = 0;
        zarn_subdev_access(existing, [&old_room](zarn_subdev_list_t &d) { old_room = d.roomId; });
        if (rec.dev_type == DEV_TYPE_UDP && old_room != room) {
            zarn_json_ptr change(cJSON_CreateObject());
            if (change && cJSON_AddStringToObject(change.get(), "subMac", mac) &&
                cJSON_AddNumberToObject(change.get(), "roomid", room))
                env_device_room_set_handle(change.get(), "devListPush");
            zarn_udpdev_set_roomId(existing, room);
        }
    }
    rec.roomId = room;
    if (const cJSON *ext = cJSON_GetObjectItem(el, "devExt")) {
        const char *text = cJSON_GetStringValue(ext);
        ZARN_LOGI("devExt is %s", text != nullptr ? text : "");
        rec.devExt = text != nullptr && text[0] != '\0' ? string_char_filter(text, '\\') : std::string();
    }
    const dev_type_t type = rec.dev_type;
    rec.online = type == DEV_TYPE_CAN || type == DEV_TYPE_485 || type == DEV_TYPE_PWRGATEWAY || type == DEV_TYPE_CENTCTRL
                     ? rec.online
                     : 1;
    rec.hb_ticks = type == DEV_TYPE_CENTCTRL ? ZARN_HB_TICKS_NEVER : static_cast<unsigned long>(zarn_get_ticks());
    if (is_virtual) {
        event_virtual_devinfo_publish(std::make_shared<zarn_subdev_list_t>(std::move(rec)));
        return;
    }
    if (type != DEV_TYPE_CAN && type != DEV_TYPE_485) {
        product_subdev_type_adapter(&rec);
        if (rec.dev_type == DEV_TYPE_NONE) {
            ZARN_LOGW("device type adapter failed,mac :%s ,type:%d", rec.mac, rec.dev_type);
            return;
        }
    }
    const dev_type_t now_type = rec.dev_type;
    if (pf.room_update) {
        list_state &s = ls();
        std::lock_guard<std::mutex> lk(s.lock);
        if (s.jroomId_update) {
            cJSON *o = cJSON_CreateObject();
            cJSON_AddStringToObject(o, "mac", rec.mac);
            cJSON_AddNumberToObject(o, "roomId", rec.roomId);
            cJSON_AddStringToObject(o, "name", rec.name);
            cJSON_AddItemToArray(s.jroomId_update.get(), o);
        }
    }
    zarn_subdev_ref stored = product_add_subdev_to_host(&rec);
    if (!stored)
        return;
    product_subdev_with(stored, [&rec](zarn_subdev_list_t &d) {
        d.f_register = SERVER_REGISTERED;
        d.dev_type = rec.dev_type;
        d.online = rec.online;
        d.hb_ticks = rec.hb_ticks;
    });
    if (now_type == DEV_TYPE_OPGATEWAY || now_type == DEV_TYPE_OPDEV)
        event_opDevices_info_publish(nullptr, stored, now_type, 1);
    zarn_event_post_dev(pf.changed && pf.room_update ? EVENT_DEVINFO_PUBLISH : EVENT_DEVINFO_NEWLY, stored);
    if (pf.user_pair && now_type == DEV_TYPE_FASTCON)
        new_online_device_list(rec.mac);
    if (pf.room_set && (now_type == DEV_TYPE_UDP || now_type == DEV_TYPE_FASTCON)) {
        event_room_set_delay_publish(rec.mac, 0);
        zarn_udpdev_set_roomId(stored, rec.roomId);
    }
}

// Rooms 0 to n-1 as an array of {"id", "sId", "name"}, printed.
std::string rooms_text(int n)
{
    zarn_json_ptr arr(cJSON_CreateArray());
    for (int k = 0; k < n && arr; ++k) {
        dev_roomlist_t room{};
        product_get_room(k, &room);
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "id", room.id);
        cJSON_AddNumberToObject(o, "sId", room.sId);
        cJSON_AddStringToObject(o, "name", room.name);
        cJSON_AddItemToArray(arr.get(), o);
    }
    return zarn_json_print(arr.get());
}

} // namespace

ZARN_HANDLER(request_handle_devListPush)
{
    if (jroot == nullptr || data == nullptr || !dev_list) {
        ZARN_LOGW("jroot or data or devlist is NULL!");
        return -1;
    }
    const dev_type_t sender = zarn_subdev_type(dev_list);
    if (sender != DEV_TYPE_MINIPRO) {
        ZARN_LOGW("dev_type is err, -> %d", sender);
        return -1;
    }
    if (miniapp_refused_while_cleared(data->origin.ip_addr.sin_addr.s_addr, "devListPush"))
        return -1;
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(jroot, "devList");
    const cJSON *ji = cJSON_GetObjectItemCaseSensitive(jroot, "i");
    if (list == nullptr || ji == nullptr) {
        ZARN_LOGW("jdevList or ji is NULL!");
        return -1;
    }
    int i = 0, pair_mod = 0, oper = 0, sum = 0;
    number_of(ji, &i);
    number_of(cJSON_GetObjectItemCaseSensitive(jroot, "pairMod"), &pair_mod);
    number_of(cJSON_GetObjectItemCaseSensitive(jroot, "operType"), &oper);
    number_of(cJSON_GetObjectItemCaseSensitive(jroot, "sum"), &sum);

    zarn_host_info_t counters = product_get_host_counters();
    page_flags pf;
    if (cJSON_IsNumber(ji) && i >= 0 && static_cast<uint32_t>(i) == counters.miniprocurCnt) {
        pf.user_pair = pair_mod == 1;
        pf.room_set = pf.user_pair;
        pf.changed = oper == 1;
        pf.room_update = pf.changed && sum > 1;
        {
            list_state &s = ls();
            std::lock_guard<std::mutex> lk(s.lock);
            if (pf.room_update && i == 0)
                s.jroomId_update.reset(cJSON_CreateArray());
            s.devlist_size = cJSON_GetArraySize(list);
        }
        product_host_set_miniprocurCnt(counters.miniprocurCnt + static_cast<uint32_t>(cJSON_GetArraySize(list)));
        const cJSON *el = nullptr;
        cJSON_ArrayForEach(el, list)
            devlist_element(el, pf);
        counters = product_get_host_counters();
    } else {
        ZARN_LOGW("i value[%d] is unequal to host_info->miniprocurCnt[%d] !", i, static_cast<int>(counters.miniprocurCnt));
    }

    zarn_json_ptr reply(cJSON_CreateObject());
    if (!reply)
        return -1;
    if (counters.miniprocurCnt < counters.miniproCnt) {
        int num;
        {
            list_state &s = ls();
            std::lock_guard<std::mutex> lk(s.lock);
            num = s.devlist_size;
        }
        cJSON_AddStringToObject(reply.get(), "t", "devListPushRes");
        cJSON_AddNumberToObject(reply.get(), "i", i);
        cJSON_AddNumberToObject(reply.get(), "num", num);
        cJSON_AddNumberToObject(reply.get(), "sum", counters.miniproCnt);
    } else {
        zarn_event_post_dev(EVENT_SYNC_DONE, dev_list);
        cJSON_AddStringToObject(reply.get(), "t", "syncDone");
        cJSON_AddStringToObject(reply.get(), "mac", product_get_copy(product_get_mac_str).c_str());
        cJSON_AddNumberToObject(reply.get(), "sum", counters.miniprocurCnt);
        zarn_json_ptr collected;
        {
            list_state &s = ls();
            std::lock_guard<std::mutex> lk(s.lock);
            if (pf.room_update)
                collected = std::move(s.jroomId_update);
        }
        if (collected)
            event_update_roomId_publish(collected.get());
    }
    return zarn_response_set(data, zarn_json_print(reply.get()), AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

ZARN_HANDLER(request_handle_roomListPush)
{
    if (jroot == nullptr || data == nullptr || !dev_list || zarn_subdev_type(dev_list) != DEV_TYPE_MINIPRO)
        return -1;
    if (miniapp_refused_while_cleared(data->origin.ip_addr.sin_addr.s_addr, "roomListPush"))
        return -1;
    const cJSON *t = cJSON_GetObjectItem(jroot, "t");
    const cJSON *ji = cJSON_GetObjectItem(jroot, "i");
    const cJSON *jsum = cJSON_GetObjectItem(jroot, "sum");
    const cJSON *rooms = cJSON_GetObjectItem(jroot, "roomList");
    if (t == nullptr || ji == nullptr || jsum == nullptr || rooms == nullptr) {
        ZARN_LOGW("data error!");
        return -1;
    }
    if (!cJSON_IsString(t) || strcmp(t->valuestring, "roomListPush") != 0) {
        ZARN_LOGW("this package isn't roomListPush!");
        return -1;
    }
    if (!cJSON_IsNumber(ji) || !cJSON_IsNumber(jsum) || !cJSON_IsArray(rooms)) {
        ZARN_LOGW("type illegal!");
        return -1;
    }
    const int i = ji->valueint;
    const int sum = jsum->valueint;
    // A page's position is counted from 0; the count of a repeated page is taken from it below.
    if (i < 0) {
        ZARN_LOGW("i:%d is not a position!", i);
        return -1;
    }
    if (i >= sum) {
        ZARN_LOGW("i:%d bigger than sum:%d!", i, sum);
        return -1;
    }
    // A room without a short number or a name that fits would end the list early: the page is
    // refused whole. A name that held a NUL does not fit either: it would be kept cut there.
    const std::vector<const cJSON *> cut = zarn_request_nul_items(jroot, data);
    const cJSON *room = nullptr;
    cJSON_ArrayForEach(room, rooms) {
        const char *name = zarn_input_json_whole_text(cJSON_GetObjectItem(room, "name"), cut);
        unsigned sId = 0;
        if (!zarn_json_int_as(cJSON_GetObjectItem(room, "sId"), &sId) || name == nullptr || name[0] == '\0' ||
            strlen(name) >= sizeof(dev_roomlist_t{}.name)) {
            ZARN_LOGW("type illegal!");
            return -1;
        }
    }

    list_state &s = ls();
    std::unique_lock<std::mutex> lk(s.lock);
    if (i == 0) {
        s.syncRoomListCount = 0;
        product_clear_rooms();
    }
    int count;
    if (i != s.syncRoomListCount) {
        count = std::max(0, s.syncRoomListCount - i);
    } else {
        count = std::min(cJSON_GetArraySize(rooms), PRODUCT_ROOM_MAX - s.syncRoomListCount);
        for (int j = 0; j < count; ++j) {
            const cJSON *r = cJSON_GetArrayItem(rooms, j);
            unsigned sId = 0;
            zarn_json_int_as(cJSON_GetObjectItem(r, "sId"), &sId); // checked with the page above
            product_set_room(s.syncRoomListCount + j, 0, sId, cJSON_GetStringValue(cJSON_GetObjectItem(r, "name")));
        }
        s.syncRoomListCount += count;
    }
    zarn_json_ptr reply(cJSON_CreateObject());
    if (!reply)
        return -1;
    if (sum <= s.syncRoomListCount) {
        cJSON_AddStringToObject(reply.get(), "t", "syncRoomListDone");
        cJSON_AddNumberToObject(reply.get(), "sum", sum);
        cJSON_AddStringToObject(reply.get(), "mac", product_get_copy(product_get_mac_str).c_str());
        const std::string text = rooms_text(s.syncRoomListCount);
        s.syncRoomListCount = 0;
        lk.unlock();
        zarn_event_post_text(EVENT_ROOMLIST_PUBLISH, text.c_str());
    } else {
        lk.unlock();
        cJSON_AddStringToObject(reply.get(), "t", "roomListPushRes");
        cJSON_AddNumberToObject(reply.get(), "i", i);
        cJSON_AddNumberToObject(reply.get(), "num", count);
        cJSON_AddNumberToObject(reply.get(), "sum", sum);
    }
    return zarn_response_set(data, zarn_json_print(reply.get()), AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

ZARN_HANDLER(request_handle_upRoomInfo)
{
    (void)dev_list;
    const cJSON *rooms = cJSON_GetObjectItem(jroot, "roomList");
    if (rooms == nullptr) {
        ZARN_LOGW("json_roomlist is null");
        return -1;
    }
    const int size = cJSON_GetArraySize(rooms);
    if (!cJSON_IsArray(rooms) || size <= 0) {
        ZARN_LOGW("roomlist_size less than 0");
        return -1;
    }
    const int n = std::min(size, PRODUCT_ROOM_MAX);
    // The new table replaces the old one in one step: no reader finds it empty on the way.
    std::vector<dev_roomlist_t> table(n);
    bool has_whole_house = false;
    const std::vector<const cJSON *> cut = zarn_request_nul_items(jroot, data);
    for (int k = 0; k < n; ++k) {
        const cJSON *r = cJSON_GetArrayItem(rooms, k);
        const cJSON *id = cJSON_GetObjectItem(r, "id");
        const cJSON *sId = cJSON_GetObjectItem(r, "sId");
        // A name that held a NUL leaves its place clear, as one that does not fit does.
        const char *name = zarn_input_json_whole_text(cJSON_GetObjectItem(r, "name"), cut);
        unsigned room_id = 0, short_id = 0;
        if (!zarn_json_int_as(id, &room_id) || !zarn_json_int_as(sId, &short_id) || name == nullptr ||
            strlen(name) >= sizeof(dev_roomlist_t{}.name)) {
            ZARN_LOGW("json_id or json_sid or json_name  is NULL");
            continue;
        }
        table[k] = product_room(room_id, short_id, name);
        if (room_id == 0 && short_id == 0)
            has_whole_house = true;
    }
    if (!has_whole_house && n < PRODUCT_ROOM_MAX)
        table.push_back(product_room(0, 0, ZARN_WHOLE_HOUSE_ROOM));
    product_set_rooms(table.data(), static_cast<int>(table.size()));
    const std::string text = zarn_json_print(rooms);
    ZARN_LOGI("upRoomInfo:%s", text.c_str());
    zarn_event_post_text(EVENT_HTTP_ROOMINFO, text.c_str());
    return 0;
}

void zarn_minipro_list_reset_for_test(void)
{
    list_state &s = ls();
    std::lock_guard<std::mutex> lk(s.lock);
    s.devlist_size = 0;
    s.jroomId_update.reset();
    s.syncRoomListCount = 0;
}
