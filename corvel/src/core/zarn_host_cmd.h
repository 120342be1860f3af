// Host commands: control commands whose target is the host itself (group control of a room's
// lights or curtains, the restart schedule, the cloud backup switch and the restore of a cloud
// backup), and the broadcast of a default scene to the BLE-mesh lights and scene panels.
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>

// {"sub": host id, "opt": [...], "p": [...]}: 0 for a well-formed command addressed to this
// host (whatever its handlers did), -1 otherwise.
int host_cloud_cmd_handle(const char *cmd);
// Group control of a room's devices of one class; 0 or -1.
int cmd_group_ctrl_handle(const char *cmd, const cJSON *opt, const cJSON *p);
// Restart schedule: switch, date and interval; 0 or -1.
int cmd_restart_handle(const cJSON *opt, const cJSON *p);
// Cloud backup switch and the restore of a cloud backup; 0 or -1.
int cmd_web_backup_restore_handle(const cJSON *opt, const cJSON *p);
// The older form of group control (power only); 0 or -1.
int room_default_scene_cmd_handle(const char *cmd);

// The 24-bit id of a room's default scene: the room's short id, the device class and the
// action (curtains 100 on, 0 off; other classes 1 on, 2 off).
uint32_t zarn_default_scene_id(unsigned room_sid, unsigned dev_class, int pow);
// Records the scene as the mesh panels' last one, arms their flag list, publishes the scene to
// the panels (which also predicts the mesh devices' new state), and stores it as the host's
// default scene with the mesh scene frame queued.
void zarn_fastcon_scene_broadcast(uint32_t scene_id);
