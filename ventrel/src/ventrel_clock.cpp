/*
 * Keeps one process-wide, mutex-guarded pair of replaceable functions, one for the current time
 * and one for sleeping. ventrelNow and ventrelSleep copy the function that is set, then call the
 * copy; when it is empty they fall back to the steady clock and a real thread sleep.
 */
#include "ventrel_clock.h"

#include <mutex>
#include <thread>

namespace {

struct TimeSource {
    std::mutex lock;
    std::function<VentrelClock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

TimeSource &source()
{
    // A function-local static is built on first use, so any caller finds it ready whatever the
    // order of static start-up.
    static TimeSource s;
    return s;
}

} // namespace

VentrelClock::time_point ventrelNow()
{
    std::function<VentrelClock::time_point()> now;
    {
        std::lock_guard<std::mutex> lk(source().lock);
        // The function is copied and the lock released before the call, so a long sleep never
        // blocks setVentrelTime or another thread's ventrelNow.
        now = source().now;
    }
    return now ? now() : VentrelClock::now();
}

void ventrelSleep(std::chrono::milliseconds pause)
{
    std::function<void(std::chrono::milliseconds)> sleep;
    {
        std::lock_guard<std::mutex> lk(source().lock);
        sleep = source().sleep;
    }
    if (sleep)
        sleep(pause);
    else
        std::this_thread::sleep_for(pause);
}

void setVentrelTime(std::function<VentrelClock::time_point()> now, std::function<void(std::chrono::milliseconds)> sleep)
{
    std::lock_guard<std::mutex> lk(source().lock);
    source().now = std::move(now);
    source().sleep = std::move(sleep);
}
