// Clock and sleep calls of the bus bridge, and the start of its platform layer (the timer
// thread).
#pragma once

#include <cstdint>

#include "g_err.h"

// Starts the timer service; a failure ends the process (abort check "g_timer_init()").
void g_platform_init(void);

void g_platform_sleep(uint32_t seconds);
void g_platform_msleep(uint32_t ms);

// Wall-clock seconds (32 bits), also stored through t when given.
uint32_t g_platform_time(uint32_t *t);
// Wall-clock microseconds.
uint64_t g_platform_utime(void);
// Monotonic clock in microseconds, and in whole seconds.
uint64_t g_platform_monotonic_utime(void);
uint32_t g_platform_monotonic_time(void);
