/*
 * Thin wrappers over the POSIX clocks and nanosleep, plus the startup call that brings up the
 * timer service.
 */
#include "g_platform.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "g_timer_wrapper.h"

void g_platform_init(void)
{
    G_ERROR_CHECK(g_timer_init());
}

void g_platform_sleep(uint32_t seconds)
{
    struct timespec ts;
    ts.tv_sec = seconds;
    ts.tv_nsec = 0;
    // After a signal, nanosleep stores the time left in ts, so the loop sleeps only the remainder;
    // any other error ends the wait.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void g_platform_msleep(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    // 1500 ms becomes 1 s and 500 000 000 ns.
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t g_platform_time(uint32_t *t)
{
    uint32_t now = (uint32_t)time(nullptr);
    if (t)
        *t = now;
    return now;
}

uint64_t g_platform_utime(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 2 s and 345 678 901 ns give 2 345 678 µs; the part below a microsecond is dropped.
    return (uint64_t)ts.tv_sec * 1000000ull + (uint64_t)ts.tv_nsec / 1000ull;
}

uint64_t g_platform_monotonic_utime(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000ull + (uint64_t)ts.tv_nsec / 1000ull;
}

uint32_t g_platform_monotonic_time(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)ts.tv_sec;
}
