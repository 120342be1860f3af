// The host's own status record (identity, activation, pairing, network, plug-in version, SD
// card, line buses, backup and restart settings, restore progress), published on the local bus
// as the host's device status, from where the status forwarding takes it to the cloud; when it
// is pushed, and the one-call request for a push.
#pragma once

#include <cjson/cJSON.h>
#include <string>

// The record {"opt": [names], "p": [values]} as a new tree (the caller's), or null. With
// with_restore_id the id of the backup being restored closes it.
cJSON *host_status_record_build(int restore_download, int with_restore_id);
// Builds and publishes the record; the publish result, or -1 when it cannot be built.
int update_host_mqtt_status(int restore_download, int with_restore_id);
// Asks the event loop for a push (event 4105 with the link state 1). 0 or -1.
int zarn_host_status_upload_mqtt(void);
// Starts the periodic push thread: once the first push after a cloud link event has gone out,
// every 30 s it pushes when the run information changed.
void update_host_jsonstatus_timer_pthread(void);
// One look of the periodic push: -1 while the first push after a cloud link event has not gone
// out, 1 when it pushed, 0 when the run information was unchanged.
int update_host_jsonstatus_step(void);
// Pauses of the periodic thread: while waiting for the first push (10 s) and between looks
// (30 s). Tests shorten them.
void update_host_jsonstatus_pace_ms_set(unsigned wait_ms, unsigned period_ms);
