// Host commands: control commands whose target is the host itself (group control of a room's
// lights or curtains, the restart schedule, the cloud backup switch and restore).
#pragma once

#include <cjson/cJSON.h>

// 0 for a well-formed command addressed to this host ("sub" the host id, "opt" names and "p"
// values of the same, non-zero size), -1 otherwise; the handlers' own results are not passed on.
int host_cloud_cmd_handle(const char *cmd);
// The restart schedule's names of a command: the switch, and with the switch on the time
// ("%d月%d日%d时%d分") and the interval. 0, or -1 when opt or p is not an array.
int cmd_restart_handle(const cJSON *opt, const cJSON *p);
// The cloud backup switch and the restore of a platform archive ("restore_id"), which the key
// event "webRestore" starts. 0, or -1 when opt or p is not an array.
int cmd_web_backup_restore_handle(const cJSON *opt, const cJSON *p);
