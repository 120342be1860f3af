// The map is a vector kept in insertion order behind one lock; "the front" of the list is its
// back, so a look-up walks it from the back and the latest entry for a room wins, as it would
// at the head of a list that grows at the front. A map message is parsed whole and the new map
// built aside; it replaces the old one in a single step under the lock, so a broken message
// never leaves the bridge without a map and a group command that meets a new message finds
// either the old map or the new one, never one half built.
#include "opple_room_map.h"

#include "opple_message.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_lock;
std::vector<RoomMapping> g_map; // insertion order

bool fits(const char *text, const char *what)
{
    if (text != nullptr && strlen(text) > OPPLE_ROOM_TEXT_MAX) {
        ZARN_LOGW("%s is too long (%d > %d)", what, static_cast<int>(strlen(text)),
                  static_cast<int>(OPPLE_ROOM_TEXT_MAX));
        return false;
    }
    return true;
}

// Puts an entry at the front of a map (live or being built); a text over 49 characters refuses it.
void put_front(std::vector<RoomMapping> &map, const char *mac, int homeId, const char *roomName, int zarnRoomId,
               const char *oppleRoomId)
{
    if (!fits(mac, "mac") || !fits(roomName, "roomName") || !fits(oppleRoomId, "oppleRoomId"))
        return;
    RoomMapping m;
    m.mac = mac != nullptr ? mac : "";
    m.homeId = homeId;
    m.roomName = roomName != nullptr ? roomName : "";
    m.zarnRoomId = zarnRoomId;
    m.oppleRoomId = oppleRoomId != nullptr ? oppleRoomId : "";
    ZARN_LOGI("insert room info : roomName : %s ; oppleRoomId:%s ; zarnRoomId:%d", m.roomName.c_str(),
              m.oppleRoomId.c_str(), zarnRoomId);
    map.push_back(std::move(m));
}

} // namespace

int event_parse_room_map_message_handler(const char *, cJSON *, cJSON *, cJSON *, cJSON *, cJSON *plaintext)
{
    const cJSON *mac = cJSON_GetObjectItem(plaintext, "mac");
    // The home id is an int; a number past int names no home and counts as missing.
    int homeId = 0;
    if (!cJSON_IsString(mac) || !zarn_json_int_as<int>(cJSON_GetObjectItem(plaintext, "homeId"), &homeId)) {
        ZARN_LOGW("Invalid j_mac || j_homeId JSON");
        return -1;
    }
    const cJSON *rooms = cJSON_GetObjectItem(plaintext, "rooms");
    if (!cJSON_IsArray(rooms)) {
        ZARN_LOGW("Invalid j_rooms JSON");
        return -1;
    }
    const std::string text = zarn_json_print(rooms);
    if (text.empty()) {
        ZARN_LOGW("Failed to convert rooms to string");
        return -1;
    }
    return handle_room_map(mac->valuestring, homeId, text.c_str());
}

int handle_room_map(const char *mac, int homeId, const char *roomsText)
{
    zarn_json_ptr rooms(roomsText != nullptr ? cJSON_Parse(roomsText) : nullptr);
    if (!rooms) {
        ZARN_LOGW("Failed to parse room data JSON");
        return -1;
    }
    std::vector<RoomMapping> next;
    put_front(next, mac, homeId, "全屋", 0, OPPLE_WHOLE_HOUSE_ROOM);
    const cJSON *room = nullptr;
    cJSON_ArrayForEach(room, rooms.get())
    {
        const cJSON *name = cJSON_GetObjectItem(room, "roomName");
        const cJSON *oid = cJSON_GetObjectItem(room, "oppleRoomId");
        // Any room id the field's int holds; one past it is no id, never wrapped onto another.
        int zid = 0;
        if (!cJSON_IsString(name) || !zarn_json_int_as<int>(cJSON_GetObjectItem(room, "zarnRoomId"), &zid) ||
            !cJSON_IsString(oid)) {
            ZARN_LOGW("Invalid room data JSON");
            continue;
        }
        put_front(next, mac, homeId, name->valuestring, zid, oid->valuestring);
    }
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_map.swap(next);
    }
    return 0; // the old map goes with next, outside the lock
}

void save_room_mapping_to_memory(const char *mac, int homeId, const char *roomName, int zarnRoomId,
                                 const char *oppleRoomId)
{
    std::vector<RoomMapping> one;
    put_front(one, mac, homeId, roomName, zarnRoomId, oppleRoomId);
    std::lock_guard<std::mutex> lk(g_lock);
    for (RoomMapping &m : one)
        g_map.push_back(std::move(m));
}

void destory_room_mapping(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_map.clear();
}

std::string zarn_to_opple_group_id(const char *zarnRoomId)
{
    // One past int is no room, never wrapped onto one.
    const long long id = opple_text_number(zarnRoomId);
    if (zarnRoomId != nullptr && id >= INT_MIN && id <= INT_MAX) {
        std::lock_guard<std::mutex> lk(g_lock);
        for (auto it = g_map.rbegin(); it != g_map.rend(); ++it)
            if (it->zarnRoomId == id)
                return it->oppleRoomId;
    }
    ZARN_LOGW("No mapping found for mac:zarnRoomId=%s", zarnRoomId != nullptr ? zarnRoomId : "NULL");
    return "";
}

std::vector<RoomMapping> opple_room_map_entries(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return std::vector<RoomMapping>(g_map.rbegin(), g_map.rend());
}
