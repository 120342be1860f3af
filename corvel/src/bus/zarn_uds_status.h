// Device status and presence on the local bus: status reports, command requests and answers,
// timer and switch-binding frames and online lists keep the registry's linking lists and online
// flags current and reach the request engine as parse requests; two one-shot timers ask the
// bridges again, a few seconds after a line-bus device is first seen, for its bus's state.
#pragma once

#include "core/zarn_dev_types.h"

#include <cjson/cJSON.h>

// The row handlers themselves (evnt_handler_cb_jsonStatus, _frames, _jsonReq, _binStatus,
// _jsonResp and env_type_4_handle) are declared with the topic table in bus/zarn_uds.h.

// Hands the unformatted text of jcandata to the request queue as a parse request without a
// link, with the registry record of id (when id is not empty and registered) as its context.
// The result of the send (0 or -1); -1 also for a missing object or a text of 65536 characters
// or more (the forwarded length is a 16-bit count).
int dev_status_handle(cJSON *jcandata, const char *id, const char *topic);

// Asks for an online check (status check) of the type's bus after delay_ms: the one-shot timer
// "t_dev_online_check" ("t_dev_status_check") is created on first use and restarted after, so a
// burst of requests leads to one check, a full period after the last, for the last type asked.
// The timer's id when it was created, else the start result.
int sub_dev_online_sync_delay(int delay_ms, dev_type_t type);
int sub_dev_status_sync_delay(int delay_ms, dev_type_t type);
// Run by the event-loop dispatcher on events 4119 and 4118. The online check is followed by a
// status check 5 s later; type 51 (CAN and RS-485) checks both buses' status.
void sub_dev_online_sync_again(dev_type_t type);
void sub_dev_status_sync_again(dev_type_t type);
// The timers' callbacks: each posts its event with the waiting type and does nothing else.
void subdev_status_sync_timer_cb(void *ctx);
void subdev_status_online_timer_cb(void *ctx);

// ---- tests ----

// The type the next online (status) check is for; DEV_TYPE_NONE before any request.
dev_type_t sub_dev_online_sync_type(void);
dev_type_t sub_dev_status_sync_type(void);
// Deletes both timers and forgets the waiting types.
void zarn_uds_status_reset_for_test(void);
