// The map from the host's room ids to the Opple gateway's room ids, sent by the host on
// "roomMap/opple" and rebuilt whole by every map message; a whole-house entry is always there.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <vector>

// The whole house, as the gateway numbers it.
constexpr const char *OPPLE_WHOLE_HOUSE_ROOM = "4294955007";
// Text fields hold at most this many characters.
constexpr size_t OPPLE_ROOM_TEXT_MAX = 49;

struct RoomMapping {
    std::string mac;
    int homeId = 0;
    std::string roomName;
    int zarnRoomId = 0;
    std::string oppleRoomId;
};

// The row "roomMap/opple" of the topic table: the plaintext {"mac", "homeId", "rooms"}. The
// result of handle_room_map, or -1 (the map unchanged), also for a "homeId" past int. A room
// whose "zarnRoomId" is no number from 0 to the top of int is skipped.
int event_parse_room_map_message_handler(const char *topic, cJSON *payload, cJSON *mac, cJSON *mid, cJSON *sub,
                                         cJSON *plaintext);
// Replaces the map by the rooms text (a JSON array); 0, or -1 when it is no JSON (the map
// unchanged).
int handle_room_map(const char *mac, int homeId, const char *roomsText);
// Puts an entry in front of the others (a text over 49 characters refuses it with a warning).
void save_room_mapping_to_memory(const char *mac, int homeId, const char *roomName, int zarnRoomId,
                                 const char *oppleRoomId);
void destory_room_mapping(void);
// The Opple room id of the host room (its id as text: the number it begins with, 0 for none;
// one past int names no room), the latest entry winning; "" with a warning when there is none.
std::string zarn_to_opple_group_id(const char *zarnRoomId);
// The entries from the first to the last as a look-up walks them (tests).
std::vector<RoomMapping> opple_room_map_entries(void);
