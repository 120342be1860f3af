// Request engine start-up and the event-loop dispatcher: numbered events (4097 to 4124) turn
// into sends and actions; the host's own periodic timers (scan, heartbeat ageing).
#pragma once

#include "zarn_event_loop.h"

#define EVENT_SCAN_BROADCAST 4098

int device_handle_create(void);
int zarn_event_loop_cb(zarn_event_loop_t event, void *ctx);
int scan_period_timer_start(void);
