// Host commands: control commands whose target is the host itself (group control of a room's
// lights or curtains, the restart schedule, the cloud backup switch and restore).
#pragma once

// 0 for a well-formed command addressed to this host, -1 otherwise.
int host_cloud_cmd_handle(const char *cmd);
