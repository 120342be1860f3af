// State-machine threads: each machine is one worker thread with an event queue and a table of
// {state mask, event mask, handler, next state} rows. Any thread creates reference-counted
// events and sends them, optionally waiting until the machine is done with them. At most 32
// machines exist at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "g_err.h"
#include "tool.h"

typedef uint32_t fsm_sta_t;    // a state, used as a bit mask
typedef uint32_t fsm_ev_id_t;  // an event id, used as a bit mask
typedef uint8_t fsm_id_t;      // pool index 0..31
typedef uint32_t fsm_set_t;    // bit n stands for machine n

constexpr fsm_ev_id_t FSM_EV_EXIT = 1;
constexpr fsm_sta_t FSM_STA_INIT = 1;   // a row whose cur is exactly this is a start row
constexpr fsm_sta_t FSM_STA_EXIT = 4;
constexpr fsm_sta_t FSM_STA_KEEP = 8;   // as next: keep the current state
constexpr fsm_sta_t FSM_STA_ANY = 0xFFFFFFFF;
constexpr size_t FSM_MAX_NUM = 32;
constexpr size_t FSM_NAME_MAX = 20;

// ev_arg is the event's payload (null for start rows); fsm_arg the machine's own value.
typedef g_err_t (*fsm_ev_handle_t)(fsm_ev_id_t ev, arg_t *ev_arg, arg_t *fsm_arg);

typedef struct fsm_sta_ev_t {
    fsm_sta_t cur;
    fsm_ev_id_t event;
    fsm_ev_handle_t handle;
    fsm_sta_t next;
} fsm_sta_ev_t;

typedef struct fsm_t fsm_t;
typedef struct fsm_ev_t fsm_ev_t;
typedef fsm_ev_t *fsm_ev_p_t;

// Resets the pool (only while no machine exists; the pool also starts empty).
void fsm_list_init(void);
void fsm_ev_list_init(void);

// Takes the lowest free slot (none: G_ERR_FSM_OUT_OF_NUM), copies the rows, takes ownership
// of *arg (zeroed) and starts the thread.
g_err_t fsm_create(fsm_t **fsm, const char *name, const fsm_sta_ev_t *table, size_t table_size,
                   fsm_sta_t init_sta, arg_t *arg);
// Sends the exit event (handled before any queued event), waits for the thread, clears *fsm.
g_err_t fsm_destroy(fsm_t **fsm);
fsm_t *fsm_hold(fsm_t *fsm);
void fsm_rele(fsm_t *fsm);

// A new event with one reference; takes ownership of *arg when given.
g_err_t fsm_ev_create(fsm_ev_p_t *ev, fsm_ev_id_t id, arg_t *arg);
// Queues ev (the exit event at the head); G_OK.
g_err_t fsm_ev_send(fsm_ev_p_t ev, fsm_t *fsm);
// Queues ev and waits until the machine released it; the caller still holds its reference.
// Must not be called on the machine's own thread.
g_err_t fsm_ev_send_block(fsm_ev_p_t ev, fsm_t *fsm);
void fsm_ev_rele(fsm_ev_p_t ev);
void fsm_ev_destroy(fsm_ev_p_t *ev);
// The event's payload (read by a blocking sender after the send).
arg_t *fsm_ev_arg_get(fsm_ev_p_t ev);

void fsm_set_set(fsm_set_t *set, fsm_id_t id);
void fsm_set_clear(fsm_set_t *set, fsm_id_t id);
bool fsm_set_isSet(fsm_set_t set, fsm_id_t id);

fsm_id_t fsm_id_get(const fsm_t *fsm);
fsm_sta_t fsm_state_get(fsm_t *fsm);
// The occupancy set of the pool.
fsm_set_t fsm_all_set_get(void);
// Events not yet released (tests check that every event is released once).
size_t fsm_ev_live_count(void);
