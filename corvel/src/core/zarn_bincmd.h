// binCmd retry list: commands to LAN devices are queued per device and sent one at a time, up
// to three times 2 s apart, until the device reports a result; the outcome (success, failure,
// time-out) then goes to the result handler and the device's next command follows.
#pragma once

#include "zarn_registry.h"

#include <string>
#include <vector>

// The state of one queued command.
typedef enum {
    FLAG_RES_IDLE = 0,    // no result yet
    FLAG_RES_SUCCESS = 1,
    FLAG_RES_FAILURE = 2,
    FLAG_RES_TIMEOUT = 3,
    FLAG_RES_IGNORE = 4,  // dropped without a report
} bincmd_res_t;

// Milliseconds between two services of a device, and sends per command.
#define BINCMD_RETRY_PERIOD_MS 2000
#define BINCMD_RETRY_SENDS 3
// More commands than this waiting for one device: the oldest is dropped at each service.
#define BINCMD_QUEUE_MAX 10

// Empties the list, creates the 100 ms timer "bincmd_retry_timer_reflesh" that ages it and
// starts the thread "bincmd_retry_handler" that serves it. 0, or the thread-start result; a
// second call while the thread runs changes nothing (0).
int bincmd_retry_thread(void);

// Queues a copy of the command for the device (sent after the commands already queued for
// it). 0, or -1 for a null device or text (or a device without an id).
int subdev_udp_bincmd_ctrl(const zarn_subdev_ref &dev, const char *cmd);
// Marks every command queued for the device as dropped without a report. 0 (also when nothing
// is queued), -1 for a null device.
int subdev_udp_bincmd_clean(const zarn_subdev_ref &dev);
// Records the result a device reported for its current command (success non-zero: succeeded,
// else failed), acted on at the device's next service; nothing when it has none, or when that
// command was dropped meanwhile. 0, or -1 for a null id.
int bincmd_res_handle(const char *mac, int success);

// The timer's callback: every device not yet due comes 100 ms closer to its service.
void bincmd_retry_timer_reflesh(void *ctx);
// One walk of the handler thread: serves every due device once. Tests without the thread
// drive the list with it and the timer callback.
void bincmd_retry_handler_once(void);

// ---- tests ----

// A device's node as it stands.
struct bincmd_retry_view_t {
    std::string mac;
    int timer = 0;
    int retry_count = 0;
    std::vector<std::string> cmds;   // in order, the current one first
    std::vector<bincmd_res_t> flags; // the same order
};
std::vector<bincmd_retry_view_t> bincmd_retry_list_snapshot(void);
// Stops the thread and deletes the timer (when running) and empties the list.
void bincmd_retry_reset_for_test(void);
