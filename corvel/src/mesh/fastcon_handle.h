// The handle thread of the mesh component: every 10 ms it rebuilds the mesh device table from
// the host registry when a refresh is due, walks the poll cycle and runs the send pump; the
// online-change report that follows; and the paced publisher of synthesised device status.
#pragma once

#include "zarn_msg_list.h"

bool fastcon_handle_thread_create(void);
void fastcon_handle_thread_stop(void);
// One pass of the thread (tests step it).
void fastcon_handle_pass(void);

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
