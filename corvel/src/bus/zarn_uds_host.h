// Host state on the local bus: pairing ("matching") with its 30-minute time-out and its parking
// while a backup or restore runs, factory reset, backup and restore requests, the network state,
// standby levels, the scene lock, the switch-bind result and the lighting gateway's tokens.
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
