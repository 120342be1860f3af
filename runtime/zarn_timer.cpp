// One table of 50 slots, one mutex, one tick thread.
//
// The tick thread sleeps to absolute 100 ms deadlines on CLOCK_MONOTONIC, so wall-clock
// changes never stretch or shrink a period and sleeping late does not add up over time. Each
// tick walks the slots in index order; for every slot it takes the lock, counts the slot down,
// copies the callback and context of an expiring timer, drops the lock and only then calls the
// callback. Nothing is held across a callback, so a callback may use every timer operation on
// any timer, its own included, and a timer created during a tick in a later slot is counted in
// that same tick. All callbacks run on the tick thread, one at a time, in slot order.
//
// A callback copied out of its slot still runs when another thread deletes that timer in the
// instant before the call: the owner of the context must not free it behind a timer that may
// be firing (the host's own timers free their contexts from their callbacks).
#include "zarn_timer.h"

#include "zarn_log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/times.h>
#include <time.h>

namespace {

constexpr unsigned long kTickMs = 100;
constexpr int kTickTockEvery = 50; // the line comes when the counter passes this: every 51st tick

typedef struct {
    unsigned char num;
    zarn_timer_info_t list[ZARN_TIMER_MAX];
} zarn_timer_list_t;

std::mutex g_lock;                 // guards timer_list and g_tick_count
zarn_timer_list_t timer_list;
int g_tick_count = 0;
std::atomic<bool> g_tick_tock{true};

std::mutex g_thread_lock;          // guards the tick thread's start and stop
pthread_t g_tick_thread;
bool g_tick_started = false;
std::atomic<bool> g_tick_run{false};

std::atomic<zarn_ticks_source_t> g_ticks_source{nullptr};

std::atomic<zarn_timer_t> second_timer{-1};

// Caller holds g_lock.
bool timer_exists(zarn_timer_t id)
{
    return id >= 0 && id < ZARN_TIMER_MAX && timer_list.list[id].state != TIMER_NULL;
}

// The slot of a live timer, or null after the "not exist" line in the caller's name. Caller
// holds g_lock.
zarn_timer_info_t *live_timer(zarn_timer_t id, const char *caller)
{
    if (timer_exists(id))
        return &timer_list.list[id];
    zarn_log_line(ZARN_LOG_WARN, caller, __LINE__, "id %d timer is not exist!", id);
    return nullptr;
}

// A period in ticks, or 0 after the "too small" line in the caller's name.
zarn_ticktype_t period_ticks(unsigned long period_ms, const char *caller)
{
    zarn_ticktype_t ticks = period_ms / kTickMs;
    if (ticks == 0)
        zarn_log_line(ZARN_LOG_WARN, caller, __LINE__, "%ld msperiod is too small!", static_cast<long>(period_ms));
    return ticks;
}

// Starts or stops a timer; either way its count begins a full period from now.
int set_state(zarn_timer_t id, zarn_timer_state_t state, const char *caller)
{
    std::lock_guard<std::mutex> lk(g_lock);
    zarn_timer_info_t *t = live_timer(id, caller);
    if (t == nullptr)
        return -1;
    t->state = state;
    t->fov = t->period;
    return 0;
}

void timespec_add_ms(struct timespec &t, unsigned long ms)
{
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    t.tv_sec += static_cast<time_t>(ms / 1000);
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec += 1;
    }
}

bool timespec_before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void *timer_tick_task(void *)
{
    struct timespec next {};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (g_tick_run.load()) {
        timespec_add_ms(next, kTickMs);
        int rc;
        do {
            rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        } while (rc == EINTR);
        if (!g_tick_run.load())
            break;
        timer_handle_bc();
        // A tick that ran more than a whole period late (slow callbacks) does not come back as
        // a burst of ticks: the missed ones are dropped, as an interval timer would drop them.
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        struct timespec limit = next;
        timespec_add_ms(limit, kTickMs);
        if (timespec_before(limit, now))
            next = now;
    }
    return nullptr;
}

void second_period_timer_cb(void *)
{
    zarn_time_refresh();
}

} // namespace

zarn_timer_t zarn_timer_create(const char *name, zarn_timer_cb_t cb, unsigned long period_ms, void *ctx,
                               unsigned char flag)
{
    if (name == nullptr) {
        ZARN_LOGE("<ZARN_ERR_INVALID_ARG> !(%s)\n", "name");
        return -1;
    }
    zarn_ticktype_t ticks = period_ticks(period_ms, __func__);
    if (ticks == 0)
        return -1;
    // A longer name would be cut to fit its slot and could then clash with another one.
    if (strlen(name) >= ZARN_TIMER_NAME_LEN) {
        ZARN_LOGW("timer name %s is too long!", name);
        return -1;
    }

    std::lock_guard<std::mutex> lk(g_lock);
    int free_slot = -1;
    for (int i = 0; i < ZARN_TIMER_MAX; ++i) {
        zarn_timer_info_t &t = timer_list.list[i];
        if (strcmp(t.name, name) == 0) {
            ZARN_LOGW("timer %s is already exist!", name);
            return -1;
        }
        if (free_slot < 0 && t.state == TIMER_NULL)
            free_slot = i;
    }
    if (free_slot < 0) {
        ZARN_LOGW("timer list is full!");
        return -1;
    }
    zarn_timer_info_t &t = timer_list.list[free_slot];
    memset(&t, 0, sizeof t);
    memcpy(t.name, name, strlen(name) + 1);
    t.fov = ticks;
    t.period = ticks;
    t.flag = flag;
    t.state = TIMER_START;
    t.cb = cb;
    t.ctx = ctx;
    timer_list.num++;
    return free_slot;
}

int zarn_timer_start(zarn_timer_t id)
{
    ZARN_LOGI("%s", "");
    return set_state(id, TIMER_START, __func__);
}

int zarn_timer_stop(zarn_timer_t id) { return set_state(id, TIMER_STOP, __func__); }

int zarn_timer_change(zarn_timer_t id, unsigned long period_ms)
{
    std::lock_guard<std::mutex> lk(g_lock);
    zarn_timer_info_t *t = live_timer(id, __func__);
    if (t == nullptr)
        return -1;
    zarn_ticktype_t ticks = period_ticks(period_ms, __func__);
    if (ticks == 0)
        return -1;
    t->period = ticks;
    t->fov = ticks;
    t->state = TIMER_START;
    return 0;
}

int zarn_timer_get_state(zarn_timer_t id)
{
    std::lock_guard<std::mutex> lk(g_lock);
    const zarn_timer_info_t *t = live_timer(id, __func__);
    return t != nullptr ? static_cast<int>(t->state) : -1;
}

long zarn_timer_get_period(zarn_timer_t id)
{
    std::lock_guard<std::mutex> lk(g_lock);
    const zarn_timer_info_t *t = live_timer(id, __func__);
    return t != nullptr ? static_cast<long>(t->period * kTickMs) : -1;
}

int zarn_timer_delete(zarn_timer_t *id)
{
    if (id == nullptr) {
        ZARN_LOGE("<ZARN_ERR_INVALID_ARG> !(%s)\n", "id");
        return -1;
    }
    // The caller's variable is read and written under the table lock, so the same variable
    // may be deleted through from a callback and from another thread at once: one of them
    // frees the slot, the other finds -1.
    std::lock_guard<std::mutex> lk(g_lock);
    zarn_timer_info_t *t = live_timer(*id, __func__);
    if (t == nullptr)
        return -1;
    memset(t, 0, sizeof *t);
    timer_list.num--;
    *id = -1;
    return 0;
}

void timer_handle_bc(void)
{
    bool tock = false;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        if (++g_tick_count > kTickTockEvery) {
            g_tick_count = 0;
            tock = true;
        }
    }
    if (tock && g_tick_tock.load())
        ZARN_LOGI("this's tick tock at 5 seconds");

    for (int i = 0; i < ZARN_TIMER_MAX; ++i) {
        zarn_timer_cb_t cb = nullptr;
        void *ctx = nullptr;
        {
            std::lock_guard<std::mutex> lk(g_lock);
            zarn_timer_info_t &t = timer_list.list[i];
            if (t.state != TIMER_START)
                continue;
            if (t.fov > 0)
                t.fov--;
            if (t.fov != 0)
                continue;
            if (t.flag == ZARN_TIMER_PERIODIC)
                t.fov = t.period;
            else
                t.state = TIMER_STOP;
            cb = t.cb;
            ctx = t.ctx;
        }
        if (cb)
            cb(ctx);
    }
}

int second_period_timer_start(void)
{
    second_timer = zarn_timer_create("second_timer", second_period_timer_cb, 1000, nullptr,
                                     ZARN_TIMER_PERIODIC);
    return 1;
}

int zarn_timer_init(bool with_second_timer)
{
    {
        std::lock_guard<std::mutex> lk(g_thread_lock);
        if (g_tick_started)
            return -1;
        g_tick_run.store(true);
        if (pthread_create(&g_tick_thread, nullptr, timer_tick_task, nullptr) != 0) {
            g_tick_run.store(false);
            ZARN_LOGW("create %s thread failed!!!\n\n", "timer_tick");
            return -1;
        }
        pthread_setname_np(g_tick_thread, "timer_tick");
        g_tick_started = true;
    }
    zarn_time_refresh();
    if (with_second_timer)
        second_period_timer_start();
    return 0;
}

int zarn_timer_deinit(void)
{
    std::lock_guard<std::mutex> lk(g_thread_lock);
    if (!g_tick_started)
        return -1;
    // A callback cannot wait for the thread it runs on.
    if (pthread_equal(pthread_self(), g_tick_thread))
        return -1;
    g_tick_run.store(false);
    pthread_join(g_tick_thread, nullptr);
    g_tick_started = false;
    return 0;
}

void zarn_timer_set_tick_tock(bool on) { g_tick_tock.store(on); }

void zarn_timer_reset_for_test(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    memset(&timer_list, 0, sizeof timer_list);
    g_tick_count = 0;
    second_timer = -1;
}

clock_t zarn_get_ticks(void)
{
    zarn_ticks_source_t source = g_ticks_source.load();
    if (source)
        return source();
    // The same clock as times() (elapsed real time in clock ticks) read through the vDSO:
    // callers age heartbeats on every packet.
    static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<clock_t>(ts.tv_sec * hz + ts.tv_nsec / (1000000000L / hz));
}

void zarn_ticks_set_source(zarn_ticks_source_t source) { g_ticks_source.store(source); }
