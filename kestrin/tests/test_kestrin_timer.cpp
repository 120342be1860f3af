// Timer service: one-shot and periodic timers, stop and restart, deletion from the callback
// and from other threads, one callback thread, overrun warnings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "g_platform.h"
#include "g_timer_wrapper.h"
#include "kestrin_log_capture.h"
#include "zarn_testkit.h"

using kestrin_test::eventually;
using kestrin_test::GLogCapture;
using namespace std::chrono_literals;

namespace {

struct Counter {
    std::atomic<int> fired{0};
    std::atomic<std::thread::id> thread{};
};

void count_cb(void *arg)
{
    auto *c = static_cast<Counter *>(arg);
    c->thread = std::this_thread::get_id();
    c->fired++;
}

// A latch the test opens for a callback that waits in it.
struct Gate {
    std::mutex lk;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    void enter_and_wait()
    {
        std::unique_lock<std::mutex> g(lk);
        entered = true;
        cv.notify_all();
        cv.wait(g, [this] { return open; });
    }
    void wait_entered()
    {
        std::unique_lock<std::mutex> g(lk);
        cv.wait(g, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(lk);
        open = true;
        cv.notify_all();
    }
};

// Keeps the one timer thread inside a callback of its own while it lives: no other callback
// can start meanwhile, so a test may arm, restart or delete timers without racing their expiry
// however slowly it is scheduled. Once made, every callback that started before has returned.
class TimerThreadHeld {
public:
    TimerThreadHeld()
    {
        EXPECT_EQ(g_timer_create(&timer_, hold_cb, this), G_OK);
        EXPECT_EQ(g_timer_start_once(timer_, 0), G_OK);
        std::unique_lock<std::mutex> g(lk_);
        cv_.wait(g, [this] { return entered_; });
    }
    ~TimerThreadHeld()
    {
        g_timer_delete(timer_);
        std::unique_lock<std::mutex> g(lk_);
        open_ = true;
        cv_.notify_all();
        cv_.wait(g, [this] { return left_; }); // the callback touches nothing of this after
    }
    TimerThreadHeld(const TimerThreadHeld &) = delete;
    TimerThreadHeld &operator=(const TimerThreadHeld &) = delete;

private:
    static void hold_cb(void *arg)
    {
        auto *self = static_cast<TimerThreadHeld *>(arg);
        std::unique_lock<std::mutex> g(self->lk_);
        self->entered_ = true;
        self->cv_.notify_all();
        self->cv_.wait(g, [self] { return self->open_; });
        self->left_ = true;
        self->cv_.notify_all();
    }

    std::mutex lk_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
    bool left_ = false;
    g_timer_t timer_ = nullptr;
};

class KestrinTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_platform_init();
        base_ = g_timer_count();
    }
    void TearDown() override
    {
        EXPECT_TRUE(eventually([this] { return g_timer_count() == base_; }))
            << "timer records left: " << g_timer_count() - base_;
    }
    // After the test's timers are deleted: waits until each record is released, which happens
    // only once its callback (possibly still under way) has returned, so the data the callbacks
    // use may go out of scope.
    void wait_released() const
    {
        ASSERT_TRUE(eventually([this] { return g_timer_count() == base_; }))
            << "timer records left: " << g_timer_count() - base_;
    }
    size_t base_ = 0;
};

} // namespace

TEST_F(KestrinTimer, OnceFiresOnceOnTheTimerThreadAndKeepsItsState)
{
    Counter c;
    g_timer_t t = nullptr;
    ASSERT_EQ(g_timer_create(&t, count_cb, &c), G_OK);
    EXPECT_EQ(g_timer_state_get(t), GTIMER_STA_STOP);
    ASSERT_EQ(g_timer_start_once(t, 10000), G_OK);
    EXPECT_EQ(g_timer_state_get(t), GTIMER_STA_ONCE);
    ASSERT_TRUE(eventually([&] { return c.fired.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.fired.load(), 1);
    EXPECT_EQ(g_timer_state_get(t), GTIMER_STA_ONCE);
    EXPECT_NE(c.thread.load(), std::this_thread::get_id());
    EXPECT_EQ(g_timer_delete(t), G_OK);
}

TEST_F(KestrinTimer, PeriodicRepeatsUntilStopped)
{
    Counter c;
    g_timer_t t = nullptr;
    ASSERT_EQ(g_timer_create(&t, count_cb, &c), G_OK);
    ASSERT_EQ(g_timer_start_periodic(t, 5000), G_OK);
    EXPECT_EQ(g_timer_state_get(t), GTIMER_STA_PERIODIC);
    ASSERT_TRUE(eventually([&] { return c.fired.load() >= 3; }));
    ASSERT_EQ(g_timer_stop(t), G_OK);
    EXPECT_EQ(g_timer_state_get(t), GTIMER_STA_STOP);
    { TimerThreadHeld flush; } // a callback already under way has finished
    int after = c.fired.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.fired.load(), after);
    EXPECT_EQ(g_timer_delete(t), G_OK);
}

TEST_F(KestrinTimer, StartingAgainRestartsTheDelayFromNow)
{
    Counter c;
    g_timer_t t = nullptr;
    ASSERT_EQ(g_timer_create(&t, count_cb, &c), G_OK);
    ASSERT_EQ(g_timer_start_once(t, 600 * 1000000ull), G_OK);
    ASSERT_EQ(g_timer_start_once(t, 1000), G_OK);
    EXPECT_TRUE(eventually([&] { return c.fired.load() == 1; }));
    // And a long delay after a short one pushes the expiry away, even when the short one has
    // passed in between.
    {
        TimerThreadHeld held;
        ASSERT_EQ(g_timer_start_once(t, 1000), G_OK);
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(g_timer_start_once(t, 600 * 1000000ull), G_OK);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.fired.load(), 1);
    EXPECT_EQ(g_timer_delete(t), G_OK);
}

TEST_F(KestrinTimer, RefusesBadArgumentsAndDeletedTimers)
{
    GLogCapture cap;
    Counter c;
    g_timer_t t = nullptr;
    EXPECT_EQ(g_timer_create(nullptr, count_cb, &c), G_ERR_INVALID_ARG);
    EXPECT_EQ(g_timer_create(&t, nullptr, &c), G_ERR_INVALID_ARG);
    EXPECT_EQ(g_timer_start_once(nullptr, 1), G_ERR_INVALID_ARG);
    EXPECT_EQ(g_timer_stop(nullptr), G_ERR_INVALID_ARG);
    EXPECT_EQ(g_timer_delete(nullptr), G_ERR_INVALID_ARG);

    ASSERT_EQ(g_timer_create(&t, count_cb, &c), G_OK);
    EXPECT_EQ(g_timer_start_periodic(t, 0), G_ERR_INVALID_ARG);
    ASSERT_EQ(g_timer_delete(t), G_OK);
    EXPECT_EQ(g_timer_state_get(t), GTIMER_STA_DELETE);
    // Deleting again is harmless; using a deleted timer is refused, never a use after free.
    EXPECT_EQ(g_timer_delete(t), G_OK);
    EXPECT_EQ(g_timer_start_once(t, 1000), G_ERR_INVALID_ARG);
    EXPECT_EQ(g_timer_stop(t), G_ERR_INVALID_ARG);
    EXPECT_EQ(c.fired.load(), 0);
}

TEST_F(KestrinTimer, DeletedWhileArmedNeverFires)
{
    Counter c;
    g_timer_t t = nullptr;
    ASSERT_EQ(g_timer_create(&t, count_cb, &c), G_OK);
    {
        TimerThreadHeld held; // the expiry passes before the delete
        ASSERT_EQ(g_timer_start_once(t, 1000), G_OK);
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(g_timer_delete(t), G_OK);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.fired.load(), 0);
}

namespace {

struct SelfDelete {
    g_timer_t timer = nullptr;
    Gate gate;
    std::atomic<int> calls{0};
    std::atomic<g_err_t> rc{-100};
};

void self_delete_cb(void *arg)
{
    auto *s = static_cast<SelfDelete *>(arg);
    s->calls++;
    s->rc = g_timer_delete(s->timer);
    s->gate.enter_and_wait();
    // The record stays valid until this callback returns.
    EXPECT_EQ(g_timer_state_get(s->timer), GTIMER_STA_DELETE);
}

} // namespace

TEST_F(KestrinTimer, SelfDeleteAndOutsideDeleteAtOnceFreeTheRecordOnce)
{
    for (int round = 0; round < 20; round++) {
        SelfDelete s;
        ASSERT_EQ(g_timer_create(&s.timer, self_delete_cb, &s), G_OK);
        ASSERT_EQ(g_timer_start_periodic(s.timer, 1000), G_OK);
        s.gate.wait_entered();
        std::thread other([&] { EXPECT_EQ(g_timer_delete(s.timer), G_OK); });
        other.join();
        s.gate.release();
        ASSERT_TRUE(eventually([&] { return g_timer_count() == base_; }));
        EXPECT_EQ(s.rc.load(), G_OK);
        EXPECT_EQ(s.calls.load(), 1);
    }
}

TEST_F(KestrinTimer, RacingDeletesFromManyThreadsAreSafe)
{
    for (int round = 0; round < 50; round++) {
        Counter c;
        g_timer_t t = nullptr;
        ASSERT_EQ(g_timer_create(&t, count_cb, &c), G_OK);
        ASSERT_EQ(g_timer_start_periodic(t, 100), G_OK);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; i++)
            threads.emplace_back([t] { EXPECT_EQ(g_timer_delete(t), G_OK); });
        for (auto &th : threads)
            th.join();
        wait_released(); // a callback under way still counts into c
    }
}

namespace {

struct Serial {
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::atomic<int> calls{0};
    std::mutex lk;
    std::vector<std::thread::id> threads;
};

void serial_cb(void *arg)
{
    auto *s = static_cast<Serial *>(arg);
    if (s->inside.fetch_add(1) != 0)
        s->overlap++;
    {
        std::lock_guard<std::mutex> g(s->lk);
        s->threads.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(1ms);
    s->inside--;
    s->calls++;
}

} // namespace

TEST_F(KestrinTimer, AllCallbacksRunOneAfterAnotherOnOneThread)
{
    Serial s;
    g_timer_t a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(g_timer_create(&a, serial_cb, &s), G_OK);
    ASSERT_EQ(g_timer_create(&b, serial_cb, &s), G_OK);
    ASSERT_EQ(g_timer_create(&c, serial_cb, &s), G_OK);
    ASSERT_EQ(g_timer_start_periodic(a, 2000), G_OK);
    ASSERT_EQ(g_timer_start_periodic(b, 3000), G_OK);
    ASSERT_EQ(g_timer_start_once(c, 1000), G_OK);
    ASSERT_TRUE(eventually([&] { return s.calls.load() >= 20; }));
    g_timer_delete(a);
    g_timer_delete(b);
    g_timer_delete(c);
    wait_released();
    EXPECT_EQ(s.overlap.load(), 0);
    std::lock_guard<std::mutex> g(s.lk);
    for (auto id : s.threads)
        EXPECT_EQ(id, s.threads.front());
}

namespace {

struct Chain {
    Counter second;
    g_timer_t made = nullptr;
    std::atomic<bool> done{false};
};

void chain_cb(void *arg)
{
    auto *ch = static_cast<Chain *>(arg);
    // Creating and starting timers from a callback must not deadlock.
    EXPECT_EQ(g_timer_create(&ch->made, count_cb, &ch->second), G_OK);
    EXPECT_EQ(g_timer_start_once(ch->made, 1000), G_OK);
    ch->done = true;
}

} // namespace

TEST_F(KestrinTimer, CallbacksMayCreateAndStartTimers)
{
    Chain ch;
    g_timer_t t = nullptr;
    ASSERT_EQ(g_timer_create(&t, chain_cb, &ch), G_OK);
    ASSERT_EQ(g_timer_start_once(t, 1000), G_OK);
    ASSERT_TRUE(eventually([&] { return ch.second.fired.load() == 1; }));
    g_timer_delete(ch.made);
    g_timer_delete(t);
    wait_released();
}

TEST(KestrinTimerOverrun, CountsMissedExpiries)
{
    struct Case {
        uint64_t due, now, period;
        int want;
    };
    const Case cases[] = {
        {1000, 1000, 10, 0}, {1000, 1009, 10, 0}, {1000, 1015, 10, 1},
        {1000, 1025, 10, 2}, {1000, 900, 10, 0},  {1000, 5000, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(g_timer_overrun_count(c.due, c.now, c.period), c.want)
            << c.due << " " << c.now << " " << c.period;
}

namespace {

struct Slow {
    std::atomic<int> calls{0};
    GLogCapture *cap = nullptr;
    std::atomic<bool> warned_before_second{false};
    std::atomic<bool> second_looked{false}; // set once warned_before_second holds its answer
};

void slow_cb(void *arg)
{
    auto *s = static_cast<Slow *>(arg);
    int n = ++s->calls;
    if (n == 1) {
        std::this_thread::sleep_for(200ms);  // 20 periods late
    } else if (n == 2) {
        s->warned_before_second = s->cap->contains("timer overrun ");
        s->second_looked = true;
    }
}

} // namespace

TEST_F(KestrinTimer, LateTimerThreadWarnsOfOverrunBeforeTheCallback)
{
    GLogCapture cap(GLOG_WARN);
    Slow s;
    s.cap = &cap;
    g_timer_t t = nullptr;
    ASSERT_EQ(g_timer_create(&t, slow_cb, &s), G_OK);
    ASSERT_EQ(g_timer_start_periodic(t, 10000), G_OK);
    ASSERT_TRUE(eventually([&] { return s.second_looked.load(); }));
    g_timer_delete(t);
    wait_released(); // s and cap outlive every callback
    EXPECT_TRUE(s.warned_before_second.load()) << cap.text();
    EXPECT_TRUE(zarn_test::re_search(cap.text(), R"(W \{timer\}.*timer overrun \d+ times)"))
        << cap.text();
}
