// Outbound messages: the builders of the messages the host sends by name (the send-by-name
// table the dispatcher scans), and the operations that belong to them: the "syncDev" repeat,
// the status publication, the scene-tag "extras" and the plug-in download report.
#pragma once

#include "zarn_dispatch.h"

#include <cjson/cJSON.h>
#include <ctime>
#include <functional>
#include <string>

// The send-by-name table: rows in a fixed order, ended by the first row without a function.
extern const request_send_handle_t s_send_handles_list[];

// The builders, called only through the dispatcher (handler contract of zarn_dispatch.h).
int zarn_send_scan(request_data_t *data, const zarn_subdev_ref &dev_list);
int zarn_send_binCmd(request_data_t *data, const zarn_subdev_ref &dev_list);
int zarn_send_jsonStatus(request_data_t *data, const zarn_subdev_ref &dev_list);
int zarn_send_syncDev(request_data_t *data, const zarn_subdev_ref &dev_list);
int zarn_send_miniAppRsp(request_data_t *data, const zarn_subdev_ref &dev_list);
int zarn_send_binStatus(request_data_t *data, const zarn_subdev_ref &dev_list);
int zarn_send_upDevList(request_data_t *data, const zarn_subdev_ref &dev_list);
int zarn_send_jsonStatus_mqtt(request_data_t *data, const zarn_subdev_ref &dev_list);
int zarn_send_multicast_test(request_data_t *data, const zarn_subdev_ref &dev_list);
int zarn_send_syncDone(request_data_t *data, const zarn_subdev_ref &dev_list);
int zarn_send_sceneSingleSetRes(request_data_t *data, const zarn_subdev_ref &dev_list);
int zarn_send_soLoadState(request_data_t *data, const zarn_subdev_ref &dev_list);

// Publishes a device's last status on the local bus; 0.
int zarn_jsonStatus_handle(const zarn_subdev_ref &dev_list);

// Posts a "syncDev" prompt to the mini-program entry (event 4099): 0, or -1 when the loop
// refuses it. The repeat knows the prompt is on its way until the builder sends it.
int syncDev_prompt_post(const zarn_subdev_ref &dev_list);
// (Re)starts the one-second "syncDev" repeat for the mini-program entry. Every prompt that
// leaves (the "syncDev" builder) starts the page time-out again, so a repeat comes a full
// period after the last prompt left, however long that prompt waited in the event loop.
void syncDev_send_ack_check(const zarn_subdev_ref &dev_list);
// The repeat timer's callback; context is the mini-program's entry (a zarn_subdev_ref *).
void t_devsync_timeout_cb(void *context);

// The "extras" object for an answer on the cloud link, or null; the caller owns it.
cJSON *zarn_sceneTag_extras_res(const char *src);

// Hands a received "upDevList" packet over to wait for the "upDevList" builder. False (the
// text not taken) when one is already waiting.
bool zarn_upDevList_package_set(const char *text);

// Starts the plug-in refresh on a detached thread: 0, or -1 when one is still running (one
// at a time, however many requests ask for it) or the thread cannot start.
int custom_dowload_so_service(void *context);
// The plug-in refreshes started since the process began, those already ended included (tests).
unsigned custom_dowload_so_service_starts(void);
// Reports a plug-in download to the mini-program (*status 2: success); *status becomes 0
// once the report is queued.
void custom_dowload_so_res(int *status);

// Writes a reply by the handler contract: the text (the buffer grown to fit), its length and
// its key kind. 0, or -1 when the buffer cannot hold it (nothing is then sent).
int zarn_response_set(request_data_t *data, const std::string &text, aes_key_t key);

// Runs fn on a request's device entry: under the registry's lock for a registered record,
// directly for an entry outside the registry (the engine's blank or host entry, or a record
// deleted meanwhile, which only its holders still see). Nothing for a null entry.
void zarn_subdev_access(const zarn_subdev_ref &dev, const std::function<void(zarn_subdev_list_t &)> &fn);
// The entry's device type, read as zarn_subdev_access reads it (DEV_TYPE_NONE for none).
dev_type_t zarn_subdev_type(const zarn_subdev_ref &dev);

// Wall clock (seconds since 1970) of the times the host puts into its messages ("resUtm", the
// plug-in report); tests inject a fixed one (null restores the real clock).
time_t zarn_msg_clock_now(void);
void zarn_msg_clock_set_for_test(time_t (*clock)(void));
// Back to the start state: allRange 1, test_count 0, no waiting package, repeat counters reset.
void zarn_send_handles_reset_for_test(void);
