// Software timers: one table of 50 named slots driven by a single 100 ms tick. Callbacks run
// one at a time on the tick thread, in slot order, and may create, change and delete timers,
// their own included. The thread sleeps through the ticks on which no callback is due. Also
// the process tick clock used for ageing.
#pragma once

#include <ctime>

typedef int zarn_timer_t;                 // slot index 0..49, -1 for none
typedef unsigned long zarn_ticktype_t;    // count of 100 ms ticks
typedef void (*zarn_timer_cb_t)(void *ctx);

typedef enum {
    TIMER_NULL = 0,
    TIMER_START = 1,
    TIMER_STOP = 2,
} zarn_timer_state_t;

#define ZARN_TIMER_MAX 50
#define ZARN_TIMER_NAME_LEN 32
#define ZARN_TIMER_PERIODIC 1
#define ZARN_TIMER_ONESHOT 0

typedef struct {
    char name[ZARN_TIMER_NAME_LEN];
    zarn_ticktype_t fov;
    zarn_ticktype_t period;
    unsigned char flag;
    unsigned int state;
    zarn_timer_cb_t cb;
    void *ctx;
} zarn_timer_info_t;

zarn_timer_t zarn_timer_create(const char *name, zarn_timer_cb_t cb, unsigned long period_ms, void *ctx,
                               unsigned char flag);
int zarn_timer_start(zarn_timer_t id);
int zarn_timer_stop(zarn_timer_t id);
int zarn_timer_change(zarn_timer_t id, unsigned long period_ms);
int zarn_timer_get_state(zarn_timer_t id);
long zarn_timer_get_period(zarn_timer_t id);
// Frees the slot and writes -1 into *id. *id is read and written under the table lock, so the
// same variable may be deleted through from its timer's callback and from another thread at
// once (one succeeds, the other is refused); storing create's result into it is the caller's
// to order before the timer can fire.
int zarn_timer_delete(zarn_timer_t *id);

// For a timer whose callback often has nothing to do (a periodic step over an empty list): its
// owner says so from the callback, and the expiries before `ticks` ticks from now (0: before
// the next zarn_timer_kick) are counted but not called, so the tick need not wake for them.
// Ignored (1) when the timer was kicked since its callback began, as the kick brought work.
// 0, or -1 for an id that names no timer.
int zarn_timer_idle(zarn_timer_t id, zarn_ticktype_t ticks);
// Work for the timer's callback: its next expiry is called again. 0, or -1 for no timer.
int zarn_timer_kick(zarn_timer_t id);
// The ticks the table has counted up to now, read from any thread: while the tick thread
// sleeps this includes the quiet ticks it will count when it wakes, so a count read on one
// thread and one seen later in a callback differ by the ticks that really passed between them.
// An idle callback learns from it how many passed since its last call; work given to it while
// it slept kicked it, came after those ticks, and counts from the call the kick brings.
unsigned long zarn_timer_ticks(void);

// Starts the tick thread (first tick 100 ms after the call), refreshes the cached clock and,
// when with_second_timer is set (the host), creates the 1 s "second_timer" that keeps the log
// stamp current. Returns 0, or -1 when the tick is already running or cannot start.
int zarn_timer_init(bool with_second_timer = true);
// Stops the tick and waits for its thread (tests; the host never stops it). 0, or -1 when no
// tick runs or when called from a timer callback.
int zarn_timer_deinit(void);
// Whether the tick writes its "tick tock" line every 51st tick (the host does, pontel not).
void zarn_timer_set_tick_tock(bool on);
// Creates "second_timer"; returns 1.
int second_period_timer_start(void);

// One tick of the table: what the tick thread runs every 100 ms. Tests without a running tick
// call it by hand to step time deterministically.
void timer_handle_bc(void);
// Empties the table (tests only; not while a tick thread runs).
void zarn_timer_reset_for_test(void);

// The process tick clock in clock ticks (times(), 100 per second on the box). Tests may install
// their own source so ageing can be driven without waiting; null restores the real clock.
clock_t zarn_get_ticks(void);
typedef clock_t (*zarn_ticks_source_t)(void);
void zarn_ticks_set_source(zarn_ticks_source_t source);
