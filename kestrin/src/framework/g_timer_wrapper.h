// Timer service of the bus bridge: one-shot and periodic timers whose callbacks all run, one
// after another, on a single timer thread (never in signal context). Start, stop and delete
// may be called from any thread, a callback's own timer included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "g_err.h"

typedef enum {
    GTIMER_STA_STOP = 0,
    GTIMER_STA_ONCE = 1,
    GTIMER_STA_PERIODIC = 2,
    GTIMER_STA_DELETE = 3,
} g_timer_stat_t;

typedef void (*g_timer_cb_t)(void *arg);

struct g_timer;
typedef struct g_timer *g_timer_t;

// Starts the timer thread (idempotent; g_timer_create starts it too when needed). G_OK.
g_err_t g_timer_init(void);

// A stopped timer: G_ERR_INVALID_ARG without a result pointer or callback.
g_err_t g_timer_create(g_timer_t *timer, g_timer_cb_t callback, void *arg);
// Arm relative to now (restarting an armed timer restarts its delay). Microseconds.
g_err_t g_timer_start_once(g_timer_t timer, uint64_t us);
g_err_t g_timer_start_periodic(g_timer_t timer, uint64_t us);
g_err_t g_timer_stop(g_timer_t timer);
// Disarms and releases the timer (after its callback returns when it is running). Deleting a
// timer that is already deleted is harmless and returns G_OK.
g_err_t g_timer_delete(g_timer_t timer);

// The timer's state; GTIMER_STA_DELETE for a deleted (or unknown) timer.
g_timer_stat_t g_timer_state_get(g_timer_t timer);
// Timer records not yet released (tests check that deletion frees each record once).
size_t g_timer_count(void);
// Missed expiries of a periodic timer whose expiry was due at `due_us` and is served at
// `now_us`: the count the overrun warning reports (above 1 only is warned).
int g_timer_overrun_count(uint64_t due_us, uint64_t now_us, uint64_t period_us);
