// Host commands: control commands whose target is the host itself (group control of a room's
// lights or curtains, the restart schedule, the cloud backup switch and restore).
#pragma once

#include <cstdint>

// 0 for a well-formed command addressed to this host, -1 otherwise.
int host_cloud_cmd_handle(const char *cmd);
// Records the scene as the mesh panels' last one, arms their flag list, publishes the scene to
// the panels (which also predicts the mesh devices' new state), and stores it as the host's
// default scene with the mesh scene frame queued.
void zarn_fastcon_scene_broadcast(uint32_t scene_id);
