// The handle thread of the mesh component: every 10 ms while it has work it rebuilds the mesh device table from
// the host registry when a refresh is due, walks the poll cycle and runs the send pump; the
// online-change report that follows; and the paced publisher of synthesised device status.
#pragma once

#include "zarn_msg_list.h"

bool fastcon_handle_thread_create(void);
void fastcon_handle_thread_stop(void);
// One pass of the thread (tests step it).
void fastcon_handle_pass(void);
// Whether the next pass has something to do: a refresh due, a ring head the pump may send or
// drop, or a poll walk step that may run. Between such passes the thread sleeps.
bool fastcon_handle_has_work(void);
// New work for the handle thread (a record queued, a pause or answer time over, a refresh due,
// the poll cycle filled, a reply handled): a sleeping thread passes at its next 10 ms point.
void fastcon_handle_kick(void);
// Whether the handle thread sleeps until new work (tests).
bool fastcon_handle_asleep(void);

// The refresh duties and the rebuilds they run.
void fastcon_device_table_refresh(void);
void fastcon_single_device_table_refresh(void);
void fastcon_refresh_sublist(void);
void fastcon_single_refresh_sublist(void);

// The online-change flag and its report (the online list of every device, when set).
void fastcon_device_online_change_set(void);
int fastcon_device_online_change_get(void);
void fastcon_online_change_check_send(void);

// Synthesised statuses wait here (pack envelopes whose "cid" is the device id); the tick
// publishes at most one per 100 ms on "/jsonStatus/<host>/<cid>".
struct queue_msg_list *status_send_get_msg_list(void);
void status_send_msg_list_init(void);
void status_send_msg(void);
