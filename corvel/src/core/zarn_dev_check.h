// The installer's device check: every BLE-mesh light is switched off with the default all-off
// scene, then on with the all-on scene, and the devices still offline at the end are reported
// ("failDev" on "checkDevAckHttp"). Started and stopped by a "DevCheck" of the app service on
// the local bus; its timed steps run on a thread of their own.
#pragma once

#include "zarn_registry.h"

#include <cjson/cJSON.h>

// Stages of a check: idle, all-off (scene 2 sent), all-on (scene 1 sent).
#define DEV_CHECK_IDLE (-1)
#define DEV_CHECK_ALL_OFF 2
#define DEV_CHECK_ALL_ON 1

// {"t":"DevCheck","oper":0|1,"requestId":...} from the local bus (dev: none). 0, or -1 for a
// malformed message or when the step thread could not start.
int zarn_dev_checking_handle(const cJSON *data, const zarn_subdev_ref &dev);
// One step of the check (the context is not read): the host status push, then from all-off to
// all-on with the timer re-armed, or from all-on to the report and idle. 0.
int dev_checking_handle(void *ctx);
// The step timer's callback: marks the step as due, nothing else (it runs on the timer tick).
void t_dev_checking_cb(void *ctx);
// The stage of the check now.
int dev_checking_stage_get(void);
// The step time for a registry of dev_count devices: half of dev_count × 600 ms held within
// 20 000 ... 60 000 ms.
unsigned long dev_checking_step_ms(unsigned long dev_count);

// Adds to list the ids of registered devices (not the mini program, central controllers, the
// host or entries without type) whose stored power value is 1 or unreadable (kind 2), or 0 or
// unreadable (kind 1). 0, or -1 for another kind or no list.
int dev_checking_status(int kind, cJSON *list);
// The last number stored under "Pow" or a name beginning with "SW" in a status text ("cols"/
// "dat", else "opt"/"p"), or -1.
int get_dev_pow_status(const char *status);

// Pauses of the step thread: between looks at the step flag (1 s) and after a step (5 s).
// Tests shorten them.
void dev_checking_pace_ms_set(unsigned poll_ms, unsigned after_step_ms);
// Back to idle: timer deleted, flag and request id cleared (tests; the thread stays).
void zarn_dev_check_reset_for_test(void);
