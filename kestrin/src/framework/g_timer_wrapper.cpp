// Timer service: one thread keeps every armed timer in a set ordered by its deadline on the
// monotonic clock, sleeps on a condition variable until the earliest one is due (or the set
// changes) and runs that timer's callback outside the lock. Callbacks therefore run one after
// another on this thread and never in signal context, and may start, stop or delete any timer,
// their own included.
//
// Records are released only by the timer thread: a deleted record leaves the registry at once
// (so a second delete, from any thread, finds nothing and is harmless) and is freed on the
// thread's next turn, or right after its callback returns when it is the one running.
// A periodic timer is re-armed on its schedule before its callback runs; when the thread comes
// late, the expiries it missed are counted (like a POSIX overrun count) and warned about.
#include "g_timer_wrapper.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

#include "g_log.h"

static const char *TAG = "timer";

struct g_timer {
    g_timer_stat_t event_id = GTIMER_STA_STOP;
    g_timer_cb_t callback = nullptr;
    void *arg = nullptr;
    bool armed = false;
    uint64_t due_us = 0;     // monotonic deadline while armed
    uint64_t period_us = 0;  // 0 for a one-shot timer
};

namespace {

struct timer_service_t {
    std::mutex lk;
    std::condition_variable cv;        // the set, the registry or the graveyard changed
    std::condition_variable ready_cv;  // the thread recorded its id
    std::set<std::pair<uint64_t, g_timer *>> armed;
    std::unordered_set<g_timer *> live;
    std::vector<g_timer *> graveyard;
    g_timer *running = nullptr;
    bool started = false;
    pid_t s_timer_task_tid = 0;
};

// Never destroyed: the thread runs for the whole process, exit included.
timer_service_t &svc()
{
    static timer_service_t *s = new timer_service_t;
    return *s;
}

uint64_t now_us()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void disarm_locked(timer_service_t &s, g_timer *t)
{
    if (t->armed) {
        s.armed.erase({t->due_us, t});
        t->armed = false;
    }
}

void arm_locked(timer_service_t &s, g_timer *t, uint64_t due)
{
    disarm_locked(s, t);
    t->due_us = due;
    t->armed = true;
    s.armed.insert({due, t});
    s.cv.notify_one();
}

void timer_task()
{
    timer_service_t &s = svc();
    std::unique_lock<std::mutex> lock(s.lk);
    s.s_timer_task_tid = gettid();
    s.ready_cv.notify_all();
    for (;;) {
        for (g_timer *dead : s.graveyard)
            delete dead;
        s.graveyard.clear();
        if (s.armed.empty()) {
            s.cv.wait(lock);
            continue;
        }
        auto first = s.armed.begin();
        uint64_t now = now_us();
        if (first->first > now) {
            s.cv.wait_until(lock, std::chrono::steady_clock::time_point(
                                      std::chrono::microseconds(first->first)));
            continue;
        }
        g_timer *t = first->second;
        uint64_t due = first->first;
        s.armed.erase(first);
        t->armed = false;
        int overrun = 0;
        if (t->event_id == GTIMER_STA_PERIODIC && t->period_us > 0) {
            overrun = g_timer_overrun_count(due, now, t->period_us);
            arm_locked(s, t, due + ((uint64_t)overrun + 1) * t->period_us);
        }
        s.running = t;
        lock.unlock();
        if (overrun > 1)
            G_LOGW(TAG, "timer overrun %d times", overrun);
        t->callback(t->arg);
        lock.lock();
        s.running = nullptr;
        if (t->event_id == GTIMER_STA_DELETE)
            delete t;
    }
}

// A call on a record that is no longer (or never was) a timer.
g_err_t unknown_timer(const char *what)
{
    G_LOGE(TAG, "%s: no such timer", what);
    return G_ERR_INVALID_ARG;
}

g_err_t start(g_timer_t timer, uint64_t us, bool periodic)
{
    if (!timer)
        return G_ERR_INVALID_ARG;
    if (periodic && us == 0) {
        G_LOGE(TAG, "periodic timer needs a period");
        return G_ERR_INVALID_ARG;
    }
    timer_service_t &s = svc();
    std::lock_guard<std::mutex> guard(s.lk);
    if (!s.live.count(timer))
        return unknown_timer(periodic ? "start periodic" : "start once");
    timer->period_us = periodic ? us : 0;
    timer->event_id = periodic ? GTIMER_STA_PERIODIC : GTIMER_STA_ONCE;
    arm_locked(s, timer, now_us() + us);
    return G_OK;
}

} // namespace

int g_timer_overrun_count(uint64_t due_us, uint64_t now_us_val, uint64_t period_us)
{
    if (period_us == 0 || now_us_val <= due_us)
        return 0;
    uint64_t missed = (now_us_val - due_us) / period_us;
    return missed > (uint64_t)INT32_MAX ? INT32_MAX : (int)missed;
}

g_err_t g_timer_init(void)
{
    timer_service_t &s = svc();
    std::unique_lock<std::mutex> lock(s.lk);
    if (s.started)
        return G_OK;
    try {
        std::thread(timer_task).detach();
    } catch (const std::system_error &e) {
        int err = e.code().value();
        G_LOGE(TAG, "[%d]:%s", err, strerror(err));
        abort();
    }
    s.started = true;
    s.ready_cv.wait(lock, [&s] { return s.s_timer_task_tid != 0; });
    return G_OK;
}

g_err_t g_timer_create(g_timer_t *timer, g_timer_cb_t callback, void *arg)
{
    if (!timer || !callback)
        return G_ERR_INVALID_ARG;
    g_timer_init();
    g_timer *t = new (std::nothrow) g_timer;
    if (!t)
        return G_ERR_NO_MEM;
    t->callback = callback;
    t->arg = arg;
    timer_service_t &s = svc();
    {
        std::lock_guard<std::mutex> guard(s.lk);
        s.live.insert(t);
    }
    *timer = t;
    return G_OK;
}

g_err_t g_timer_start_once(g_timer_t timer, uint64_t us)
{
    return start(timer, us, false);
}

g_err_t g_timer_start_periodic(g_timer_t timer, uint64_t us)
{
    return start(timer, us, true);
}

g_err_t g_timer_stop(g_timer_t timer)
{
    if (!timer)
        return G_ERR_INVALID_ARG;
    timer_service_t &s = svc();
    std::lock_guard<std::mutex> guard(s.lk);
    if (!s.live.count(timer))
        return unknown_timer("stop");
    disarm_locked(s, timer);
    timer->event_id = GTIMER_STA_STOP;
    return G_OK;
}

g_err_t g_timer_delete(g_timer_t timer)
{
    if (!timer)
        return G_ERR_INVALID_ARG;
    timer_service_t &s = svc();
    std::lock_guard<std::mutex> guard(s.lk);
    if (!s.live.erase(timer)) {
        G_LOGD(TAG, "timer %p already deleted", (void *)timer);
        return G_OK;
    }
    disarm_locked(s, timer);
    timer->event_id = GTIMER_STA_DELETE;
    if (s.running != timer) {
        s.graveyard.push_back(timer);
        s.cv.notify_one();
    }
    return G_OK;
}

g_timer_stat_t g_timer_state_get(g_timer_t timer)
{
    timer_service_t &s = svc();
    std::lock_guard<std::mutex> guard(s.lk);
    if (!timer || !s.live.count(timer))
        return GTIMER_STA_DELETE;
    return timer->event_id;
}

size_t g_timer_count(void)
{
    timer_service_t &s = svc();
    std::lock_guard<std::mutex> guard(s.lk);
    size_t n = s.live.size() + s.graveyard.size();
    if (s.running && !s.live.count(s.running))
        n++;
    return n;
}
