// The four send rings of the mesh radio and their pump: builders append command records, and
// the pump, run every 10 ms by the handle thread while a ring may send, writes the head of the highest-priority ring
// that may send as one AT frame on the radio port, paced by the countdown words.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// One radio command waiting to be sent. The ring keeps a copy; nothing points into it.
typedef struct {
    uint16_t addr;          // target mesh address; 0 for commands without a device
    char atcmd[20];         // command text, selects the frame writer
    uint8_t atdata[50];     // payload bytes
    uint8_t atlen;          // valid payload bytes
    uint8_t repeat_times;   // sends still to make
    uint8_t scene_set_flag; // 1 once the device confirmed the scene operation
    char scene_reqId[128];  // request id of a scene operation ("" otherwise)
    uint8_t scene_bind;     // 1 bind, 0 unbind (failure report of the scene rings)
} fastcon_msg_t;

#define FASTCON_RING_SIZE 1024
// The longest payload an AT+CTRL or AT+IHG frame carries (30-byte frame buffers).
#define FASTCON_FRAME_PAYLOAD_MAX 23

// The rings in the order the pump serves them.
typedef enum {
    FA_QUEUE = 0,        // module commands, control, queries, scene activation: 2 ticks pause
    FA_SCENE_BIND_QUEUE, // panel keys to scenes: 10 ticks
    FA_SCENE_QUEUE,      // scene membership, colour modes, group control: 10 ticks
    FA_RETRY_QUEUE,      // resets, room assignment, scene-lock frame: 2 ticks
    FA_RING_COUNT,
} fastcon_ring_t;

const char *fastcon_ring_name(fastcon_ring_t ring);

// Appends a copy of the record ("[FASTCON]<ring>.save_count num is %d\n" first); a ring that
// already holds 1024 records drops it with "[%s]<ring> is full\n\r".
void fastcon_msg_queue_add(const fastcon_msg_t *msg);
void fastcon_scene_msg_queue_add(const fastcon_msg_t *msg);
void fastcon_scene_bind_msg_queue_add(const fastcon_msg_t *msg);
void fastcon_retry_msg_queue_add(const fastcon_msg_t *msg);
void fastcon_ring_add(fastcon_ring_t ring, const fastcon_msg_t *msg);

// One pass of the send pump: writes at most one frame.
void fastcon_msg_queue_check(void);
// Whether the next pass of the pump has a head to send or drop (no pause in the way).
bool fastcon_msg_queue_ready(void);

// Records a ring holds.
int fastcon_ring_count(fastcon_ring_t ring);
// Runs fn on the ring's head under the ring lock, when the ring holds a record; false otherwise,
// else what fn returned. fn must not call into the rings.
bool fastcon_ring_head_with(fastcon_ring_t ring, const std::function<bool(fastcon_msg_t &head)> &fn);
// Copies of the records a ring holds, head first.
std::vector<fastcon_msg_t> fastcon_ring_snapshot(fastcon_ring_t ring);
// Empties the four rings (tests).
void fastcon_rings_reset(void);

// The frame writers of the command texts, each writing one whole frame on the radio port.
void at_type_msg_send(const fastcon_msg_t *msg);
void at_setinfo_msg_send(const fastcon_msg_t *msg);
void at_pairstart_msg_send(const fastcon_msg_t *msg);
void at_pairsave_msg_send(const fastcon_msg_t *msg);
void at_pairstop_msg_send(const fastcon_msg_t *msg);
void at_ctrl_msg_send(const fastcon_msg_t *msg);
void at_monitor_msg_send(const fastcon_msg_t *msg);
void at_bypass_msg_send(const fastcon_msg_t *msg);
void at_ihg_msg_send(const fastcon_msg_t *msg);
