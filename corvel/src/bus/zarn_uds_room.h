// Rooms, scenes and notices on the local bus: a device moving to another room (a LAN device's
// two default room scenes swapped, a mesh device handed to the mesh component), a scene set on
// a LAN device, the app service's notices (room list changed, device moved, device deleted),
// scene broadcasts and the answers to switch bindings.
#pragma once

#include <cjson/cJSON.h>

// The default scenes of room r: (r << 16) + 1 switches the room on, (r << 16) + 2 off.
#define ZARN_ROOM_SCENE_ON 1
#define ZARN_ROOM_SCENE_OFF 2
// A room number names a scene only in the upper 16 bits of its id.
#define ZARN_ROOM_NUMBER_MAX 0xFFFF
#define ZARN_ROOM_SCENE_ON_CMD "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}"
#define ZARN_ROOM_SCENE_OFF_CMD "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[0]}"

// Moves the device {"subMac", "roomid"} to that room: 0 done, -1 refused (missing members, an
// unknown device, a 12-character id that found a multi-channel record, a room number above
// ZARN_ROOM_NUMBER_MAX). A topic beginning "room/set" or "/notice" also republishes the
// device's record (event 4121).
int env_device_room_set_handle(cJSON *payload, const char *topic);
// Sets a scene on a LAN device {"mac": host, "subMac", "type", "cmd", "subSceneID", "reqId"?}:
// the scene setting's result; 0 for a device of another kind; -1 refused. A failed setting
// with a "reqId" is answered on "scene/resp" with "r" 500.
int env_scene_set_handle(cJSON *payload);
// Stores the default scene last broadcast and queues its mesh scene control frame. 0.
int host_default_scene_ctrl(unsigned int sceneId);
// The default scene last broadcast: group control and the device check's steps store theirs
// here (-1 until the first).
int scene_id_default_get(void);
void scene_id_default_set(int sceneId);
