/*
 * Keeps the current now and sleep functions in atomics, so a test can swap them while schedule
 * threads call them. zarn_app_local adds the fixed offset and breaks the result down as UTC, so
 * the machine's TZ setting never changes the result.
 */
#include "zarn_app_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

time_t system_now(void) { return time(nullptr); }

void system_sleep(unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

std::atomic<time_t (*)(void)> g_now{system_now};
std::atomic<void (*)(unsigned)> g_sleep{system_sleep};

} // namespace

time_t zarn_app_now(void) { return g_now.load()(); }

void zarn_app_sleep(unsigned seconds) { g_sleep.load()(seconds); }

struct tm zarn_app_local(time_t t)
{
    struct tm out {};
    const time_t shifted = t + ZARN_APP_ZONE_OFFSET;
    gmtime_r(&shifted, &out);
    return out;
}

void zarn_app_clock_set_for_test(const zarn_app_clock_t *clock)
{
    // Each member falls back on its own; for example, a clock with only now set keeps the system
    // sleep.
    g_now.store(clock != nullptr && clock->now != nullptr ? clock->now : system_now);
    g_sleep.store(clock != nullptr && clock->sleep != nullptr ? clock->sleep : system_sleep);
}
