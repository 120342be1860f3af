/*
 * Keeps one standby flag and a count of waiters behind one mutex, and one condition variable that
 * wakes the waiters. Setting the flag and calling zarn_standby_notify both wake every waiter, and
 * each waiter asks its own condition again under the lock.
 */
#include "zarn_standby.h"

#include <condition_variable>
#include <mutex>

namespace {

struct standby_state {
    std::mutex lock;
    std::condition_variable changed;
    int zarn_cmd_standby = 0; // under lock
    int waiters = 0;          // under lock
};

// A function-local static is built on first use, so the state exists before any caller touches it,
// whatever the order of static initialisation.
standby_state &sb()
{
    static standby_state s;
    return s;
}

} // namespace

void zarn_set_standby_flag(int value)
{
    standby_state &s = sb();
    {
        std::lock_guard<std::mutex> lk(s.lock);
        s.zarn_cmd_standby = value;
    }
    s.changed.notify_all();
}

int zarn_get_standby_flag(void)
{
    standby_state &s = sb();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.zarn_cmd_standby;
}

void zarn_standby_wait(const std::function<bool(int level)> &done)
{
    standby_state &s = sb();
    std::unique_lock<std::mutex> lk(s.lock);
    ++s.waiters;
    // done is asked once before blocking, so a level that already holds returns at once without a
    // wakeup.
    s.changed.wait(lk, [&] { return done(s.zarn_cmd_standby); });
    --s.waiters;
}

int zarn_standby_waiters(void)
{
    standby_state &s = sb();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.waiters;
}

void zarn_standby_notify(void)
{
    standby_state &s = sb();
    {
        // Taking and dropping the lock before notifying means no waiter can be between its check
        // and its block, so the wakeup is not lost.
        std::lock_guard<std::mutex> lk(s.lock);
    }
    s.changed.notify_all();
}
