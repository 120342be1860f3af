// What the mesh component publishes on the local bus (online lists, device status, panel scene
// ids, pairing results, scene locks, answers to scene requests), the bookkeeping of newly added
// mesh devices, the timers other subsystems start through the component, and room-wide control.
#pragma once

#include "mesh/fastcon_db.h"

#include <cstdint>
#include <string>
#include <vector>

// Every publisher returns 1 (or the publish result) as listed; callers do not use it.

// {"t":"connect","onlineSub","offlineSub"} on "/online": every registry mesh sub-device whose id
// begins with a row's MAC, by the row's online state. Nothing for no rows (0).
int fastcon_online_event_send(const std::vector<host_fastcon_devcie_info_t> &rows);
// A status report of the device: converted by its model's plug-in and published on
// "/jsonStatus/<host>/<mac>" (one message per key for panels); the registry's status text is
// replaced and the device-status event posted.
int fastcon_host_status_event_send(const host_fastcon_devcie_info_t *row, const uint8_t *report, uint16_t len,
                                   int flag);
// {"linksceneid": id} on "/vexa/scenebroadcast".
int fastcon_vexa_sceneid_send(uint32_t scene_id);
// {"opt":["pair"],"p":["success"]} for 1, "fail" for 0, empty lists otherwise, on "/fastcon/pair".
int fastcon_pair_send(int value);
// {"cols":["scenelock"],"dat":[0]} on "/parameter".
int fastcon_scene_unlock_publish(void);
// {"cols":["scenelock3"],"dat":[1]} on "/scene/lock3" while the third lock is set, which it
// then clears; "[FASTCON]SCENE_LOCK is lock!" otherwise.
int fastcon_scene_lock3_send(int value);
void fastcon_scene_lock_three_set(int value);
// {"reqId", "r"} on "scene/resp", "scene/bind/resp" ({"r":300} alone for 300) and
// "scene/unbind/resp", with the device's MAC and model as "sub" and "mid".
int fastcon_scene_set_status_event_send(const host_fastcon_devcie_info_t *row, const char *reqId, int code);
int fastcon_scene_bind_status_event_send(const host_fastcon_devcie_info_t *row, const char *reqId, int code);
int fastcon_scene_unbind_status_event_send(const host_fastcon_devcie_info_t *row, const char *reqId, int code);

// The new-device window (sapp_new_device_add): 1 while the app adds a device.
int sapp_new_device_add_get(void);
void sapp_new_device_add_set(int value);
// The room setting of a device just added (up to 14 characters of its id).
void new_online_device_room_set_list(const char *mac);
// Queries the devices recorded by new_online_device_list and forgets them.
void new_online_device_status_list(void);
// The recorded new devices (12-character MACs), for tests.
std::vector<std::string> fastcon_new_device_macs(void);

// Queues a ready text on the local bus (not retained), where every publisher here sends.
int fastcon_publish_text(const std::string &topic, const std::string &text);

// Where the publishers' messages go: mqtt_event_publish, or a test's recorder.
typedef int (*fastcon_publish_fn)(const char *topic, const char *text, int len, int isretain);
void fastcon_publish_set_hook(fastcon_publish_fn fn);
// Forgets the new devices and clears the flags and panel scene state (tests).
void fastcon_publish_reset(void);
