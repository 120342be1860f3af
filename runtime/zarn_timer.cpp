// One table of 50 slots, one mutex, one tick thread.
//
// The ticks lie on a grid of absolute 100 ms deadlines on CLOCK_MONOTONIC, so wall-clock
// changes never stretch or shrink a period and sleeping late does not add up over time. The
// thread sleeps through the ticks on which no callback is due and no "tick tock" line comes
// (a timer whose owner has said it has nothing to do, see zarn_timer_idle, is not due): it
// counts them all at once when it wakes, and whoever changes the table first counts the ticks
// that have passed, so every count stays what a tick every 100 ms would have made it. Each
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/times.h>
#include <time.h>

namespace {

constexpr unsigned long kTickMs = 100;
constexpr int kTickTockEvery = 50; // the line comes when the counter passes this: every 51st tick
constexpr unsigned long kMaxSleepTicks = 600; // the thread looks at the table once a minute at least
constexpr unsigned long kIdleForever = ULONG_MAX;

using tick_clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTick{kTickMs};

typedef struct {
    unsigned char num;
    zarn_timer_info_t list[ZARN_TIMER_MAX];
} zarn_timer_list_t;

std::mutex g_lock;                 // guards everything down to g_grid
zarn_timer_list_t timer_list;
int g_tick_count = 0;
unsigned long g_ticks = 0;         // ticks counted since the process started
// Per slot: the tick before which its callback is not needed (0: needed; kIdleForever: until
// a kick), and whether it was kicked since its callback last began.
unsigned long g_idle_until[ZARN_TIMER_MAX];
bool g_kicked[ZARN_TIMER_MAX];
// The tick thread's sleep, signalled when the table changes. Never destroyed: the tick thread
// runs until the process ends and may still wait on it while the exit handlers run.
std::condition_variable &g_wake = *new std::condition_variable;
bool g_asleep = false;             // the tick thread runs and sleeps between ticks
tick_clock::time_point g_grid;     // when tick g_ticks fell due (while g_asleep)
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

// The ticks from now until the next one on which a callback is due or the "tick tock" line
// comes, at most kMaxSleepTicks. Caller holds g_lock.
unsigned long ticks_to_next_work(void)
{
    unsigned long need = kMaxSleepTicks;
    if (g_tick_tock.load())
        need = std::min<unsigned long>(need, static_cast<unsigned long>(kTickTockEvery + 1 - g_tick_count));
    for (int i = 0; i < ZARN_TIMER_MAX; ++i) {
        const zarn_timer_info_t &t = timer_list.list[i];
        if (t.state != TIMER_START)
            continue;
        unsigned long at = t.fov > 0 ? t.fov : 1; // the first expiry, in ticks from now
        const unsigned long idle = g_idle_until[i];
        if (idle == kIdleForever)
            continue;
        if (idle > g_ticks + at) {
            if (t.flag != ZARN_TIMER_PERIODIC || t.period == 0)
                continue; // expires unneeded
            const unsigned long gap = idle - g_ticks - at;
            at += (gap + t.period - 1) / t.period * t.period;
        }
        need = std::min(need, at);
    }
    return need > 0 ? need : 1;
}

// Counts `n` ticks on which no callback is due and no line comes, as the passes of those ticks
// would have. Caller holds g_lock.
void count_quiet_ticks(unsigned long n)
{
    if (n == 0)
        return;
    for (zarn_timer_info_t &t : timer_list.list) {
        if (t.state != TIMER_START)
            continue;
        const unsigned long fov = t.fov > 0 ? t.fov : 1;
        if (fov > n) {
            t.fov = fov - n;
        } else if (t.flag == ZARN_TIMER_PERIODIC && t.period > 0) {
            t.fov = t.period - (n - fov) % t.period;
        } else {
            t.fov = 0;
            t.state = TIMER_STOP;
        }
    }
    g_tick_count = static_cast<int>((static_cast<unsigned long>(g_tick_count) + n) % (kTickTockEvery + 1));
    g_ticks += n;
    g_grid += n * kTick;
}

// While the tick thread sleeps: the ticks that have passed since its last one and that no
// callback is due on (the tick on which one is due is the thread's own, even when it is late).
// 0 while the thread is awake. Caller holds g_lock.
unsigned long quiet_ticks_passed(void)
{
    if (!g_asleep)
        return 0;
    const auto passed = (tick_clock::now() - g_grid) / kTick;
    if (passed <= 0)
        return 0;
    return std::min(static_cast<unsigned long>(passed), ticks_to_next_work() - 1);
}

// Before the table changes while the tick thread sleeps: the ticks that have passed since its
// last one are counted now, so a new count starts from the tick now due as it always has.
// Caller holds g_lock.
void catch_up(void)
{
    count_quiet_ticks(quiet_ticks_passed());
}

// After the table changed: the tick thread works out its sleep again. Caller holds g_lock.
void replan(void)
{
    if (g_asleep)
        g_wake.notify_one();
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
    catch_up();
    t->state = state;
    t->fov = t->period;
    if (state == TIMER_START)
        g_idle_until[id] = 0;
    replan();
    return 0;
}

void *timer_tick_task(void *)
{
    std::unique_lock<std::mutex> lk(g_lock);
    g_grid = tick_clock::now();
    g_asleep = true;
    while (g_tick_run.load()) {
        const auto due = g_grid + ticks_to_next_work() * kTick;
        if (tick_clock::now() < due) {
            // Woken early when the table changed: the plan is made again.
            g_wake.wait_until(lk, due);
            continue;
        }
        count_quiet_ticks(static_cast<unsigned long>((due - g_grid) / kTick) - 1);
        g_grid = due;
        g_asleep = false;
        lk.unlock();
        timer_handle_bc();
        lk.lock();
        g_asleep = true;
        // A tick that ran more than a whole period late (slow callbacks) does not come back as
        // a burst of ticks: the missed ones are dropped, as an interval timer would drop them.
        const auto now = tick_clock::now();
        if (now > g_grid + kTick)
            g_grid = now;
    }
    g_asleep = false;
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
    catch_up();
    zarn_timer_info_t &t = timer_list.list[free_slot];
    memset(&t, 0, sizeof t);
    g_idle_until[free_slot] = 0;
    g_kicked[free_slot] = false;
    memcpy(t.name, name, strlen(name) + 1);
    t.fov = ticks;
    t.period = ticks;
    t.flag = flag;
    t.state = TIMER_START;
    t.cb = cb;
    t.ctx = ctx;
    timer_list.num++;
    replan();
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
    catch_up();
    t->period = ticks;
    t->fov = ticks;
    t->state = TIMER_START;
    g_idle_until[id] = 0;
    replan();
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
    catch_up();
    memset(t, 0, sizeof *t);
    g_idle_until[*id] = 0;
    g_kicked[*id] = false;
    timer_list.num--;
    *id = -1;
    replan();
    return 0;
}

int zarn_timer_idle(zarn_timer_t id, zarn_ticktype_t ticks)
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (live_timer(id, __func__) == nullptr)
        return -1;
    // Work given since the callback began (a kick) keeps the timer due.
    if (g_kicked[id])
        return 1;
    catch_up();
    g_idle_until[id] = ticks == 0 ? kIdleForever : g_ticks + ticks;
    return 0;
}

int zarn_timer_kick(zarn_timer_t id)
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (live_timer(id, __func__) == nullptr)
        return -1;
    g_kicked[id] = true;
    if (g_idle_until[id] == 0)
        return 0;
    catch_up();
    g_idle_until[id] = 0;
    replan();
    return 0;
}

unsigned long zarn_timer_ticks(void)
{
    // A sleeping table has not counted the quiet ticks yet; the count is what it would be now.
    std::lock_guard<std::mutex> lk(g_lock);
    return g_ticks + quiet_ticks_passed();
}

void timer_handle_bc(void)
{
    bool tock = false;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        ++g_ticks;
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
            if (g_idle_until[i] > g_ticks)
                continue; // its owner has nothing for it to do yet
            g_idle_until[i] = 0;
            g_kicked[i] = false;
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
    {
        std::lock_guard<std::mutex> table(g_lock);
        g_tick_run.store(false);
        g_wake.notify_one();
    }
    pthread_join(g_tick_thread, nullptr);
    g_tick_started = false;
    return 0;
}

void zarn_timer_set_tick_tock(bool on)
{
    std::lock_guard<std::mutex> lk(g_lock);
    catch_up();
    g_tick_tock.store(on);
    replan();
}

void zarn_timer_reset_for_test(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    memset(&timer_list, 0, sizeof timer_list);
    memset(g_idle_until, 0, sizeof g_idle_until);
    memset(g_kicked, 0, sizeof g_kicked);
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
