#include "zarn_timer.h"

#include "zarn_log.h"
#include "zarn_testkit.h"

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zarn_test::LogCapture;

namespace {

// Most tests drive the table by hand: no tick thread, one timer_handle_bc() per 100 ms.
class TimerTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        zarn_timer_reset_for_test();
        zarn_timer_set_tick_tock(false);
    }
    void TearDown() override
    {
        zarn_timer_reset_for_test();
        zarn_timer_set_tick_tock(true);
    }
    static void step(int ticks)
    {
        for (int i = 0; i < ticks; ++i)
            timer_handle_bc();
    }
    zarn_test::LevelGuard level_;
};

void count_cb(void *ctx) { ++*static_cast<int *>(ctx); }

// The tick on which a new timer first fires, or 0 when it has not fired within `limit` ticks.
int first_fire_tick(unsigned long period_ms, int limit)
{
    int fired = 0;
    zarn_timer_t id = zarn_timer_create("probe", count_cb, period_ms, &fired, ZARN_TIMER_ONESHOT);
    if (id < 0)
        return -1;
    int tick = 0;
    for (int i = 1; i <= limit && tick == 0; ++i) {
        timer_handle_bc();
        if (fired)
            tick = i;
    }
    zarn_timer_delete(&id);
    return tick;
}

struct Trace {
    std::mutex lock;
    std::vector<std::string> order;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> lk(lock);
        order.push_back(s);
    }
};
Trace *g_trace = nullptr;
void trace_a(void *) { g_trace->add("a"); }
void trace_b(void *) { g_trace->add("b"); }
void trace_c(void *) { g_trace->add("c"); }

} // namespace

TEST_F(TimerTable, PeriodsAreCutDownToWholeTicks)
{
    struct Case {
        unsigned long ms;
        int fires_on_tick; // -1: refused
        long period_ms;
    } cases[] = {
        {0, -1, -1}, {99, -1, -1}, {100, 1, 100}, {199, 1, 100}, {200, 2, 200}, {1999, 19, 1900},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        if (c.fires_on_tick < 0) {
            EXPECT_EQ(zarn_timer_create("probe", count_cb, c.ms, nullptr, ZARN_TIMER_PERIODIC), -1);
            EXPECT_TRUE(cap.contains(std::to_string(c.ms) + " msperiod is too small!")) << c.ms;
            continue;
        }
        zarn_timer_t id = zarn_timer_create("p", count_cb, c.ms, nullptr, ZARN_TIMER_PERIODIC);
        EXPECT_EQ(zarn_timer_get_period(id), c.period_ms) << c.ms;
        zarn_timer_delete(&id);
        EXPECT_EQ(first_fire_tick(c.ms, 40), c.fires_on_tick) << c.ms;
    }
}

TEST_F(TimerTable, ChangeSetsANewPeriodAndStartsAStoppedTimer)
{
    int fired = 0;
    zarn_timer_t id = zarn_timer_create("t", count_cb, 500, &fired, ZARN_TIMER_PERIODIC);
    ASSERT_EQ(zarn_timer_stop(id), 0);
    {
        LogCapture cap;
        EXPECT_EQ(zarn_timer_change(id, 99), -1);
        EXPECT_TRUE(cap.contains("99 msperiod is too small!"));
    }
    EXPECT_EQ(zarn_timer_get_state(id), TIMER_STOP);
    EXPECT_EQ(zarn_timer_get_period(id), 500);

    ASSERT_EQ(zarn_timer_change(id, 300), 0);
    EXPECT_EQ(zarn_timer_get_state(id), TIMER_START);
    EXPECT_EQ(zarn_timer_get_period(id), 300);
    step(2);
    EXPECT_EQ(fired, 0);
    step(1);
    EXPECT_EQ(fired, 1);
    step(3);
    EXPECT_EQ(fired, 2);
}

TEST_F(TimerTable, NamesAreUniqueWhileTheSlotIsUsed)
{
    int fired = 0;
    zarn_timer_t a = zarn_timer_create("a", count_cb, 100, &fired, ZARN_TIMER_PERIODIC);
    zarn_timer_t b = zarn_timer_create("b", count_cb, 100, &fired, ZARN_TIMER_ONESHOT);
    zarn_timer_t c = zarn_timer_create("c", count_cb, 100, &fired, ZARN_TIMER_PERIODIC);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    ASSERT_EQ(zarn_timer_stop(a), 0);
    step(1); // b, a one-shot timer, expires and keeps its slot
    ASSERT_EQ(zarn_timer_get_state(b), TIMER_STOP);

    for (const char *name : {"a", "b", "c"}) {
        LogCapture cap;
        EXPECT_EQ(zarn_timer_create(name, count_cb, 100, nullptr, ZARN_TIMER_PERIODIC), -1);
        EXPECT_TRUE(cap.contains(std::string("timer ") + name + " is already exist!")) << name;
    }

    // Freed names come back, each time in the lowest free slot.
    ASSERT_EQ(zarn_timer_delete(&b), 0);
    ASSERT_EQ(zarn_timer_delete(&a), 0);
    EXPECT_EQ(zarn_timer_create("b", count_cb, 100, nullptr, ZARN_TIMER_PERIODIC), 0);
    EXPECT_EQ(zarn_timer_create("a", count_cb, 100, nullptr, ZARN_TIMER_PERIODIC), 1);
    EXPECT_EQ(zarn_timer_create("d", count_cb, 100, nullptr, ZARN_TIMER_PERIODIC), 3);
}

TEST_F(TimerTable, NamesLongerThanTheirSlotAreRefused)
{
    std::string longest(ZARN_TIMER_NAME_LEN - 1, 'n');
    EXPECT_EQ(zarn_timer_create(longest.c_str(), count_cb, 100, nullptr, ZARN_TIMER_PERIODIC), 0);
    LogCapture cap;
    // Cut to 31 characters it would be the same name as the first.
    std::string too_long = longest + "x";
    EXPECT_EQ(zarn_timer_create(too_long.c_str(), count_cb, 100, nullptr, ZARN_TIMER_PERIODIC), -1);
    EXPECT_TRUE(cap.contains("is too long!"));
    EXPECT_EQ(zarn_timer_create(nullptr, count_cb, 100, nullptr, ZARN_TIMER_PERIODIC), -1);
}

TEST_F(TimerTable, TheFiftyFirstTimerIsRefused)
{
    for (int i = 0; i < ZARN_TIMER_MAX; ++i)
        ASSERT_EQ(zarn_timer_create(("t" + std::to_string(i)).c_str(), count_cb, 1000, nullptr,
                                    ZARN_TIMER_PERIODIC),
                  i);
    LogCapture cap;
    EXPECT_EQ(zarn_timer_create("t50", count_cb, 1000, nullptr, ZARN_TIMER_PERIODIC), -1);
    EXPECT_TRUE(cap.contains("timer list is full!"));
    // A used name is reported before a full table.
    cap.clear();
    EXPECT_EQ(zarn_timer_create("t7", count_cb, 1000, nullptr, ZARN_TIMER_PERIODIC), -1);
    EXPECT_TRUE(cap.contains("timer t7 is already exist!"));
}

TEST_F(TimerTable, OneShotFiresOnceAndStartFiresItAgainAFullPeriodLater)
{
    int fired = 0;
    zarn_timer_t id = zarn_timer_create("once", count_cb, 300, &fired, ZARN_TIMER_ONESHOT);
    step(2);
    EXPECT_EQ(fired, 0);
    step(1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(zarn_timer_get_state(id), TIMER_STOP);
    step(20);
    EXPECT_EQ(fired, 1);

    LogCapture cap;
    ASSERT_EQ(zarn_timer_start(id), 0);
    EXPECT_NE(cap.text().find("[I][zarn_timer_start]"), std::string::npos) << cap.text();
    EXPECT_EQ(zarn_timer_get_state(id), TIMER_START);
    step(2);
    EXPECT_EQ(fired, 1);
    step(1);
    EXPECT_EQ(fired, 2);
}

TEST_F(TimerTable, StopHoldsAndStartCountsAFullPeriodFromNow)
{
    int fired = 0;
    zarn_timer_t id = zarn_timer_create("per", count_cb, 300, &fired, ZARN_TIMER_PERIODIC);
    step(6);
    EXPECT_EQ(fired, 2);
    step(2);
    ASSERT_EQ(zarn_timer_stop(id), 0);
    EXPECT_EQ(zarn_timer_get_state(id), TIMER_STOP);
    step(10);
    EXPECT_EQ(fired, 2);
    ASSERT_EQ(zarn_timer_start(id), 0);
    step(2);
    // Restarting a running timer also pushes its next expiry a full period away.
    ASSERT_EQ(zarn_timer_start(id), 0);
    step(2);
    EXPECT_EQ(fired, 2);
    step(1);
    EXPECT_EQ(fired, 3);
}

TEST_F(TimerTable, DeleteWritesMinusOneAndASecondDeleteIsRefused)
{
    int fired = 0;
    zarn_timer_t id = zarn_timer_create("gone", count_cb, 100, &fired, ZARN_TIMER_PERIODIC);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(zarn_timer_delete(&id), 0);
    EXPECT_EQ(id, -1);
    step(3);
    EXPECT_EQ(fired, 0);
    LogCapture cap;
    EXPECT_EQ(zarn_timer_delete(&id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_TRUE(cap.contains("id -1 timer is not exist!"));
}

TEST_F(TimerTable, IdsThatNameNoTimerAreRefusedEverywhere)
{
    zarn_timer_create("used", count_cb, 100, nullptr, ZARN_TIMER_PERIODIC); // slot 0
    for (zarn_timer_t bad : {-1, 50, 7}) {
        const std::string warning = "id " + std::to_string(bad) + " timer is not exist!";
        LogCapture cap;
        EXPECT_EQ(zarn_timer_start(bad), -1);
        EXPECT_EQ(zarn_timer_stop(bad), -1);
        EXPECT_EQ(zarn_timer_change(bad, 1000), -1);
        EXPECT_EQ(zarn_timer_get_state(bad), -1);
        EXPECT_EQ(zarn_timer_get_period(bad), -1);
        zarn_timer_t copy = bad;
        EXPECT_EQ(zarn_timer_delete(&copy), -1);
        EXPECT_EQ(copy, bad);
        const std::string text = cap.text();
        size_t n = 0;
        for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1))
            ++n;
        EXPECT_EQ(n, 6u) << bad;
    }
    EXPECT_EQ(zarn_timer_get_state(0), TIMER_START);
}

TEST_F(TimerTable, TimersExpiringOnTheSameTickFireInSlotOrder)
{
    Trace trace;
    g_trace = &trace;
    zarn_timer_t x = zarn_timer_create("x", trace_a, 200, nullptr, ZARN_TIMER_PERIODIC); // slot 0
    zarn_timer_create("b", trace_b, 200, nullptr, ZARN_TIMER_PERIODIC);                  // slot 1
    zarn_timer_create("c", trace_c, 200, nullptr, ZARN_TIMER_PERIODIC);                  // slot 2
    zarn_timer_delete(&x);
    step(1);
    // Created last, but it takes slot 0 and so fires first.
    ASSERT_EQ(zarn_timer_create("a", trace_a, 100, nullptr, ZARN_TIMER_PERIODIC), 0);
    step(1);
    EXPECT_EQ(trace.order, (std::vector<std::string>{"a", "b", "c"}));
    g_trace = nullptr;
}

namespace {

struct SelfDeleting {
    zarn_timer_t self = -1;
    zarn_timer_t child = -1;
    int runs = 0;
    int child_runs = 0;
};

void child_cb(void *ctx) { static_cast<SelfDeleting *>(ctx)->child_runs++; }

void self_deleting_cb(void *ctx)
{
    auto *s = static_cast<SelfDeleting *>(ctx);
    s->runs++;
    zarn_timer_delete(&s->self);
    // The slot just freed is the lowest free one; the new timer takes it. Another in a later
    // slot would still be counted in this tick.
    s->child = zarn_timer_create("child", child_cb, 100, s, ZARN_TIMER_ONESHOT);
    zarn_timer_change(s->child, 200);
    zarn_timer_stop(s->child);
    zarn_timer_start(s->child);
}

void make_later_slot_cb(void *ctx)
{
    auto *s = static_cast<SelfDeleting *>(ctx);
    if (s->child < 0)
        s->child = zarn_timer_create("later", child_cb, 100, s, ZARN_TIMER_ONESHOT);
}

} // namespace

TEST_F(TimerTable, ACallbackMayDeleteItsOwnTimerAndCreateAnother)
{
    SelfDeleting s;
    s.self = zarn_timer_create("self", self_deleting_cb, 100, &s, ZARN_TIMER_PERIODIC);
    ASSERT_EQ(s.self, 0);
    step(1);
    EXPECT_EQ(s.runs, 1);
    EXPECT_EQ(s.self, -1);
    EXPECT_EQ(s.child, 0);
    EXPECT_EQ(zarn_timer_get_period(s.child), 200);
    step(1);
    EXPECT_EQ(s.child_runs, 0);
    step(1);
    EXPECT_EQ(s.child_runs, 1);
    EXPECT_EQ(s.runs, 1);
    // The name is free again.
    EXPECT_GE(zarn_timer_create("self", count_cb, 100, &s.runs, ZARN_TIMER_PERIODIC), 0);
}

TEST_F(TimerTable, ATimerCreatedDuringATickInALaterSlotCountsInThatTick)
{
    SelfDeleting s;
    zarn_timer_create("maker", make_later_slot_cb, 100, &s, ZARN_TIMER_PERIODIC); // slot 0
    step(1);
    EXPECT_EQ(s.child, 1);
    EXPECT_EQ(s.child_runs, 1);
}

TEST_F(TimerTable, TickTockEveryFiftyFirstTickWhenSwitchedOn)
{
    LogCapture cap;
    zarn_timer_set_tick_tock(true);
    step(50);
    EXPECT_FALSE(cap.contains("this's tick tock at 5 seconds"));
    step(1);
    EXPECT_TRUE(cap.contains("this's tick tock at 5 seconds"));
    cap.clear();
    step(50);
    EXPECT_FALSE(cap.contains("tick tock"));
    zarn_timer_set_tick_tock(false);
    step(60);
    EXPECT_FALSE(cap.contains("tick tock"));
}

namespace {

// A periodic 100 ms step whose owner idles it: every call records the table's tick count.
struct Idler {
    zarn_timer_t id = -1;
    std::mutex lock;
    std::vector<unsigned long> calls;
    zarn_ticktype_t idle_ticks = 0; // what each call asks for; 0 with idle_off: nothing
    bool idle_off = false;
    std::vector<unsigned long> get()
    {
        std::lock_guard<std::mutex> lk(lock);
        return calls;
    }
};
void idler_cb(void *ctx)
{
    auto *i = static_cast<Idler *>(ctx);
    {
        std::lock_guard<std::mutex> lk(i->lock);
        i->calls.push_back(zarn_timer_ticks());
    }
    if (!i->idle_off)
        zarn_timer_idle(i->id, i->idle_ticks);
}

} // namespace

TEST_F(TimerTable, AnIdleTimerIsCountedButNotCalledUntilItsTickOrAKick)
{
    Idler i;
    i.idle_ticks = 4;
    i.id = zarn_timer_create("idler", idler_cb, 100, &i, ZARN_TIMER_PERIODIC);
    ASSERT_GE(i.id, 0);
    const unsigned long t0 = zarn_timer_ticks();
    step(9);
    // Called on the first tick, then every fourth: the ticks in between were not its.
    ASSERT_EQ(i.calls, (std::vector<unsigned long>{t0 + 1, t0 + 5, t0 + 9}));

    // Until a kick: called on the tick after the kick, whenever it comes.
    i.idle_ticks = 0;
    step(4);
    ASSERT_EQ(i.calls.back(), t0 + 13);
    step(7);
    EXPECT_EQ(i.calls.size(), 4u);
    EXPECT_EQ(zarn_timer_kick(i.id), 0);
    step(1);
    EXPECT_EQ(i.calls.back(), t0 + 21);

    // A kick that comes while the callback runs (work given after it looked) keeps it due.
    i.idle_off = true;
    EXPECT_EQ(zarn_timer_kick(i.id), 0);
    EXPECT_EQ(zarn_timer_idle(i.id, 0), 1);
    step(1);
    EXPECT_EQ(i.calls.back(), t0 + 22);

    // A start or a change ends an idle time; ids that name no timer are refused.
    EXPECT_EQ(zarn_timer_idle(i.id, 0), 0);
    step(3);
    EXPECT_EQ(i.calls.back(), t0 + 22);
    EXPECT_EQ(zarn_timer_change(i.id, 100), 0);
    step(1);
    EXPECT_EQ(i.calls.back(), t0 + 26);
    EXPECT_EQ(zarn_timer_idle(ZARN_TIMER_MAX, 1), -1);
    EXPECT_EQ(zarn_timer_kick(-1), -1);
}

TEST(TimerTicks, AnInstalledSourceReplacesTheProcessClock)
{
    clock_t real = zarn_get_ticks();
    EXPECT_GT(real, 0);
    zarn_ticks_set_source([]() -> clock_t { return 12345; });
    EXPECT_EQ(zarn_get_ticks(), 12345);
    zarn_ticks_set_source(nullptr);
    EXPECT_GE(zarn_get_ticks(), real);
}

// The real tick thread. Tolerances are wide: only that timers fire, and roughly when.
namespace {

struct Stamps {
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> at;
    void add()
    {
        std::lock_guard<std::mutex> lk(lock);
        at.push_back(std::chrono::steady_clock::now());
    }
    std::vector<std::chrono::steady_clock::time_point> get()
    {
        std::lock_guard<std::mutex> lk(lock);
        return at;
    }
};
void stamp_cb(void *ctx) { static_cast<Stamps *>(ctx)->add(); }

class TimerTick : public ::testing::Test {
protected:
    void SetUp() override
    {
        zarn_timer_reset_for_test();
        zarn_timer_set_tick_tock(false);
    }
    void TearDown() override
    {
        zarn_timer_deinit();
        zarn_timer_reset_for_test();
        zarn_timer_set_tick_tock(true);
    }
    zarn_test::LevelGuard level_{ZARN_LOG_WARN};
};

} // namespace

TEST_F(TimerTick, OneShotAndPeriodicTimersFireRoughlyOnTime)
{
    ASSERT_EQ(zarn_timer_init(true), 0);
    EXPECT_EQ(zarn_timer_init(true), -1);
    // The host's clock timer is there.
    EXPECT_EQ(zarn_timer_create("second_timer", count_cb, 1000, nullptr, ZARN_TIMER_PERIODIC), -1);

    Stamps once, every;
    auto t0 = std::chrono::steady_clock::now();
    zarn_timer_t a = zarn_timer_create("once", stamp_cb, 500, &once, ZARN_TIMER_ONESHOT);
    zarn_timer_t b = zarn_timer_create("every", stamp_cb, 300, &every, ZARN_TIMER_PERIODIC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::this_thread::sleep_for(1600ms);
    zarn_timer_stop(b);
    auto ms = [&](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count();
    };

    auto o = once.get();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_GT(ms(o[0]), 500 - 300);
    EXPECT_LT(ms(o[0]), 500 + 300);
    auto e = every.get();
    ASSERT_GE(e.size(), 3u);
    ASSERT_LE(e.size(), 6u);
    EXPECT_GT(ms(e[0]), 300 - 250);
    EXPECT_LT(ms(e[0]), 300 + 300);
    EXPECT_EQ(zarn_timer_get_state(a), TIMER_STOP);

    EXPECT_EQ(zarn_timer_deinit(), 0);
    EXPECT_EQ(zarn_timer_deinit(), -1);
    // Once stopped, nothing more fires.
    size_t settled = every.get().size();
    zarn_timer_start(b);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(every.get().size(), settled);
}

namespace {

std::atomic<int> g_churn_fired{0};
void churn_cb(void *) { g_churn_fired++; }

// A timer whose id variable is deleted through from its own callback and from another thread.
struct Contested {
    zarn_timer_t id = -1;
    bool other_first = false;
    std::atomic<int> phase{0}; // 1: callback entered, 2: the other thread has deleted
    std::atomic<int> deleted_by_cb{0};
    std::atomic<bool> done{false};
};

bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void contested_cb(void *ctx)
{
    auto *c = static_cast<Contested *>(ctx);
    c->phase = 1;
    if (c->other_first)
        wait_for([c] { return c->phase.load() == 2; }, 2s);
    if (zarn_timer_delete(&c->id) == 0)
        c->deleted_by_cb++;
    c->done = true;
}

} // namespace

// Other threads change the table while the tick walks it (run under the sanitizer builds).
TEST_F(TimerTick, CreatingAndDeletingFromOtherThreadsWhileTheTickRuns)
{
    ASSERT_EQ(zarn_timer_init(false), 0);
    std::atomic<bool> stop{false};
    auto churn = [&stop](int worker) {
        std::vector<zarn_timer_t> ids;
        for (int round = 0; !stop; ++round) {
            for (int i = 0; i < 5; ++i) {
                std::string name = "w" + std::to_string(worker) + "_" + std::to_string(i);
                zarn_timer_t id = zarn_timer_create(name.c_str(), churn_cb, 100 + 100 * (i % 2), nullptr,
                                                    i % 2 ? ZARN_TIMER_ONESHOT : ZARN_TIMER_PERIODIC);
                if (id >= 0)
                    ids.push_back(id);
            }
            for (zarn_timer_t id : ids) {
                zarn_timer_change(id, 100);
                zarn_timer_get_state(id);
                if (round % 3 == 0)
                    zarn_timer_stop(id);
                else
                    zarn_timer_start(id);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 7 == 0 ? 150 : 1));
            for (zarn_timer_t &id : ids)
                zarn_timer_delete(&id);
            ids.clear();
        }
    };
    std::thread w1(churn, 1), w2(churn, 2);

    // Exactly one of the two deletes frees the slot, whichever comes first.
    for (bool other_first : {true, false, true, false}) {
        Contested c;
        c.other_first = other_first;
        // Created idle-long and then shortened, so the id is stored before the timer can fire.
        c.id = zarn_timer_create("contested", contested_cb, 100000, &c, ZARN_TIMER_ONESHOT);
        ASSERT_GE(c.id, 0);
        ASSERT_EQ(zarn_timer_change(c.id, 100), 0);
        ASSERT_TRUE(wait_for([&c] { return c.phase.load() >= 1; }, 3s));
        int deleted_here = 0;
        if (other_first) {
            deleted_here = zarn_timer_delete(&c.id) == 0;
            c.phase = 2;
        } else {
            ASSERT_TRUE(wait_for([&c] { return c.done.load(); }, 3s));
            deleted_here = zarn_timer_delete(&c.id) == 0;
        }
        ASSERT_TRUE(wait_for([&c] { return c.done.load(); }, 3s));
        EXPECT_EQ(deleted_here + c.deleted_by_cb.load(), 1) << other_first;
        EXPECT_EQ(deleted_here, other_first ? 1 : 0);
    }

    std::this_thread::sleep_for(300ms);
    stop = true;
    w1.join();
    w2.join();
    EXPECT_GT(g_churn_fired.load(), 0);
    EXPECT_EQ(zarn_timer_deinit(), 0);

    // Every slot the workers used was freed again: the whole table is available.
    for (int i = 0; i < ZARN_TIMER_MAX; ++i)
        ASSERT_EQ(zarn_timer_create(("f" + std::to_string(i)).c_str(), count_cb, 100, nullptr,
                                    ZARN_TIMER_PERIODIC),
                  i);
}

namespace {

// Voluntary context switches of this process's thread of that name (each a wake-up from a
// sleep), or -1.
long thread_wakeups(const std::string &name)
{
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    long found = -1;
    while (dirent *e = readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::ifstream(task + "/comm") >> comm;
        if (comm != name)
            continue;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                found = std::stol(line.substr(line.find(':') + 1));
    }
    closedir(dir);
    return found;
}

} // namespace

// The thread wakes for the ticks that have work only, and counts the others as if it had
// woken for each: a timer made while it sleeps counts its period from the tick now due.
TEST_F(TimerTick, TheThreadSleepsThroughQuietTicksAndCountsThem)
{
    ASSERT_EQ(zarn_timer_init(false), 0);
    Stamps slow, made_late;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_GE(zarn_timer_create("slow", stamp_cb, 1000, &slow, ZARN_TIMER_PERIODIC), 0);
    const long before = thread_wakeups("timer_tick");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(750ms);
    auto made = std::chrono::steady_clock::now();
    ASSERT_GE(zarn_timer_create("made_late", stamp_cb, 300, &made_late, ZARN_TIMER_ONESHOT), 0);
    ASSERT_TRUE(wait_for([&slow] { return slow.get().size() >= 3; }, 5s));
    const long woken = thread_wakeups("timer_tick") - before;

    auto ms = [](auto from, auto to) { return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count(); };
    auto s = slow.get();
    EXPECT_GT(ms(t0, s[0]), 900);
    EXPECT_LT(ms(t0, s[0]), 1300);
    EXPECT_GT(ms(s[0], s[1]), 900);
    EXPECT_LT(ms(s[0], s[1]), 1100);
    auto late = made_late.get();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_GT(ms(made, late[0]), 200);
    EXPECT_LT(ms(made, late[0]), 500);
    // Three periods of 1 s and one timer made in between: a handful of wake-ups, where a tick
    // every 100 ms makes thirty.
    EXPECT_LE(woken, 12);

    // An idle timer kicked while the thread sleeps is called on the next tick of the grid.
    Idler i;
    i.idle_ticks = 0;
    i.id = zarn_timer_create("idler", idler_cb, 100, &i, ZARN_TIMER_PERIODIC);
    ASSERT_TRUE(wait_for([&i] { return !i.get().empty(); }, 2s));
    std::this_thread::sleep_for(350ms);
    const unsigned long ticks_before = zarn_timer_ticks();
    ASSERT_EQ(zarn_timer_kick(i.id), 0);
    ASSERT_TRUE(wait_for([&i] { return i.get().size() >= 2; }, 2s));
    const auto calls = i.get();
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_GE(calls[1], ticks_before + 1);
    EXPECT_EQ(zarn_timer_deinit(), 0);
}

namespace {

// A one-shot timer's expiries: the table's tick count and the time of each call. With
// restart_in_cb set, its callback starts it again once, as a repeat that re-arms itself does.
struct Expiries {
    using time_point = std::chrono::steady_clock::time_point;
    zarn_timer_t id = -1;
    std::atomic<bool> restart_in_cb{false};
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::pair<unsigned long, time_point>> got;

    size_t count()
    {
        std::lock_guard<std::mutex> lk(lock);
        return got.size();
    }
    // Waits until there are n expiries: the n-th, or {0, {}} after the time-out.
    std::pair<unsigned long, time_point> wait(size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lk(lock);
        if (!cv.wait_for(lk, limit, [&] { return got.size() >= n; }))
            return {0, {}};
        return got[n - 1];
    }
};

void expiry_cb(void *ctx)
{
    auto *e = static_cast<Expiries *>(ctx);
    // Whether to restart is taken before the expiry is told: a waiter woken by it may set the
    // flag for the next expiry at once, and this call must not take that flag as its own.
    const bool restart = e->restart_in_cb.exchange(false);
    {
        std::lock_guard<std::mutex> lk(e->lock);
        e->got.emplace_back(zarn_timer_ticks(), std::chrono::steady_clock::now());
    }
    e->cv.notify_all();
    if (restart)
        zarn_timer_start(e->id);
}

// Waits until the table's count reaches `ticks` (read from this thread while the tick thread
// sleeps through them); false after the time-out.
bool wait_ticks(unsigned long ticks, std::chrono::milliseconds limit)
{
    return wait_for([ticks] { return zarn_timer_ticks() >= ticks; }, limit);
}

} // namespace

// A one-shot time-out restarted, or re-armed with a period, from another thread while the table
// sleeps fires on the tenth tick the table counts after the restart, never sooner, wherever in
// a tick the restart comes and however many quiet ticks the table has not counted yet; one
// restarted from its own callback the same. The count read on this thread while the table
// sleeps is the one its callbacks then see. Counted ticks decide; the only wall-clock figure
// is the lower bound the tick grid guarantees (a loaded machine only makes it later).
TEST_F(TimerTick, AOneShotRestartedWhileTheTableSleepsFiresAFullPeriodAfterTheRestart)
{
    using namespace std::chrono;
    ASSERT_EQ(zarn_timer_init(false), 0);
    // Something far off, so the table sleeps long between the restarts.
    ASSERT_GE(zarn_timer_create("far_off", count_cb, 60000, nullptr, ZARN_TIMER_PERIODIC), 0);
    Expiries e;
    // Whatever way the test ends, the tick thread ends before e, which its callback uses, goes.
    struct TickThreadEnds {
        ~TickThreadEnds() { zarn_timer_deinit(); }
    } tick_thread_ends;
    e.id = zarn_timer_create("page_timeout", expiry_cb, 1000, &e, ZARN_TIMER_ONESHOT);
    ASSERT_GE(e.id, 0);
    ASSERT_EQ(zarn_timer_stop(e.id), 0);

    struct Case {
        const char *how;
        int quiet_ticks;     // ticks the table sleeps through before the restart
        milliseconds phase;  // where in the tick the restart comes
        bool change;         // zarn_timer_change instead of zarn_timer_start
    };
    const Case cases[] = {
        {"start at a tick", 3, 0ms, false},   {"start a third into a tick", 3, 30ms, false},
        {"start mid-tick", 5, 55ms, false},   {"start just before a tick", 4, 90ms, false},
        {"change mid-tick", 3, 45ms, true},   {"start after one quiet tick", 1, 70ms, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        const unsigned long base = zarn_timer_ticks();
        ASSERT_TRUE(wait_ticks(base + c.quiet_ticks, 5s));
        std::this_thread::sleep_for(c.phase); // places the restart in the tick, waits for nothing
        const size_t before_count = e.count();
        const unsigned long before = zarn_timer_ticks();
        const auto at = steady_clock::now();
        ASSERT_EQ(c.change ? zarn_timer_change(e.id, 1000) : zarn_timer_start(e.id), 0);
        const unsigned long after = zarn_timer_ticks();
        const auto fired = e.wait(before_count + 1, 10s);
        ASSERT_NE(fired.first, 0u) << "never fired";
        EXPECT_GE(fired.first, before + 10) << "fired early";
        EXPECT_LE(fired.first, after + 10) << "fired late by the count";
        EXPECT_GE(fired.second - at, 900ms);
        EXPECT_EQ(zarn_timer_get_state(e.id), TIMER_STOP);
    }

    // Restarted from its own callback: the next expiry is ten counted ticks after that one.
    const size_t n = e.count();
    e.restart_in_cb = true;
    ASSERT_EQ(zarn_timer_start(e.id), 0);
    const auto first = e.wait(n + 1, 10s);
    const auto second = e.wait(n + 2, 10s);
    ASSERT_NE(first.first, 0u);
    ASSERT_NE(second.first, 0u);
    EXPECT_EQ(second.first - first.first, 10u);
    EXPECT_GE(second.second - first.second, 900ms);
    EXPECT_EQ(zarn_timer_deinit(), 0);
}
