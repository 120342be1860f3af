// Host state on the local bus: pairing ("matching") with its 30-minute time-out and its parking
// while a backup or restore runs, factory reset, backup and restore requests, the network state,
// standby levels (and the waits on them), the scene lock, the switch-bind result and the
// lighting gateway's tokens.
#pragma once

#include <cjson/cJSON.h>
#include <string>

// The pairing time-out, in milliseconds.
#define ZARN_MATCHING_TIMEOUT_MS 1800000UL

// The row handlers ("/key", "/parameter", "mqtt/connect", "/host", "/check", "opGateway/tokens";
// "/fastcon/pair") are declared with the topic table in bus/zarn_uds.h.

// Ends the pairing time-out, if one runs.
void matching_timeout_timer_delete(void);
// The time-out's callback: posts event 4117 and nothing else.
void matching_timeout_timer_cb(void *ctx);
// Event 4117: the pairing failed for lack of time.
void matching_timeout_handler(void);
// A backup or restore starts (1) or has ended (0): a pairing in progress is parked, and taken up
// again afterwards.
void match_change_by_backup_restore(int starting);

// ---- standby (nothing in the system calls these) ----
//
// A counter that a caller raises (one move per step of its own clock) paces two waits on the
// standby level that peers report on "/parameter".

// Raises the counter by one.
void waiting_standby_counters(void);
// Resets the counter, starts the socket event bus's "/parameter" subscriber and waits until the
// standby level has left 0, logging each move of the counter. After 300 moves the process ends
// with exit code 1 (through the exit hook, see below). 0 once the level has left 0, -1 when the
// hook returned.
int zarn_uds_standby_block(void);
// Publishes "standby" = 2 on "/parameter" at each move of the counter until the level is 3 or
// more or the counter has moved 300 times, then fills the user timers from the timer list the
// socket event bus retains. 0, or -1 when that fill failed.
int appTimer_sync_after_standby(void);
// "standby" = 2 on "/parameter"; the publication's result.
int env_zarn_is_standby(void);
// What ends the process after the standby wait's time-out (_exit by default); tests put in a
// function that returns.
void zarn_uds_standby_exit_set(void (*exit_fn)(int code));

// What the host status upload reports of this module.
int zarn_host_scene_lock_get(void);
int zarn_host_bind_result_get(void);
// The lighting gateway's tokens as JSON text ("" when none).
std::string zarn_host_opGateway_tokens_get(void);
int zarn_host_mqtt_state_get(void);
// The pairing time-out's timer id (-1 while none exists); for tests.
int matching_timeout_timer_id(void);

// Back to the start state: the time-out deleted, the values their defaults (tests).
void zarn_uds_host_reset_for_test(void);
