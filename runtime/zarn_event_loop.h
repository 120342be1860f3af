// Internal event loop: any thread posts a numbered event with a context pointer, and one loop
// thread hands the events, in the order they were posted and 50 ms apart, to one installed
// handler. One delayed post at a time can wait on the one-shot timer "event_loop_delay".
#pragma once

#include <cstdint>

typedef uint32_t zarn_event_loop_t;
// 0 means handled; anything else is a failure the loop only logs.
typedef int (*zarn_event_loop_cb_t)(zarn_event_loop_t event, void *ctx);

typedef struct {
    zarn_event_loop_t event;
    void *ctx;
} zarn_event_loop_data_t;

// Creates the event queue (project id 11 on the queue key directory) when it does not exist yet:
// posts are accepted from then on and wait, in order, for the loop's thread. A program whose
// threads may post before its loop starts makes the queue first, before any of them runs. The
// queue's identifier, or -1 when it cannot be made (or while a stopped loop's thread is still
// finishing from inside its own handler).
int zarn_event_loop_queue_create(void);
// Creates the event queue unless it exists, starts the thread "zarn_event_loop_task" and
// installs cb; events already waiting are handed to cb first. 0; -1 when the loop already runs
// or when the queue or thread cannot be made; -2 without a handler.
int zarn_event_loop_init(zarn_event_loop_cb_t cb);
// Posts without blocking: 0, or -1 when there is no event queue or it is full (the caller then
// keeps the context). Any thread, timer callbacks included.
int zarn_event_loop_send(zarn_event_loop_t event, void *ctx);
// Posts after delay_ms (0: at once). The delay is cut down to whole 100 ms ticks and must be at
// least 100 ms; only one delayed post may be pending. 0 or -1.
int zarn_event_loop_delay_send(zarn_event_loop_t event, void *ctx, uint32_t delay_ms);
// Calls the installed handler on the caller's thread and returns its result; -1 without a loop
// or handler.
int zarn_event_loop(zarn_event_loop_t event, void *ctx);
// Installs another handler; returns the previous one.
zarn_event_loop_cb_t zarn_event_loop_set(zarn_event_loop_cb_t cb);
// Removes the queue (events still waiting are dropped, their contexts untouched), waits for the
// loop thread to end and clears the handler. 0, or -1 when there is no event queue.
int zarn_event_loop_deinit(void);

// The callback of the "event_loop_delay" timer: posts the held event, frees the holder and
// deletes the timer.
void event_send_timer_cb(void *arg);
