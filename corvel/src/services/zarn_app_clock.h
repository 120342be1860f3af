// The wall clock and the pauses of the host services' schedule threads (user timers, restart
// schedule, run-time record, run information). Schedules read the box's time as UTC+8 whatever the
// machine's own zone. Tests put a clock of their own in, whose sleep moves its time on, so a
// schedule runs through days and minutes without waiting.
#pragma once

#include <ctime>

// The eight hours the schedules add to the system time.
#define ZARN_APP_ZONE_OFFSET 28800

// Seconds since 1970, plain system time.
time_t zarn_app_now(void);
// Sleeps the schedule thread for that many seconds.
void zarn_app_sleep(unsigned seconds);
// t + 8 h broken down (gmtime of the shifted time, whatever TZ says).
struct tm zarn_app_local(time_t t);

typedef struct {
    time_t (*now)(void);
    void (*sleep)(unsigned seconds);
} zarn_app_clock_t;
// Installs a clock (copied); null restores the system's.
void zarn_app_clock_set_for_test(const zarn_app_clock_t *clock);
