#include "zarn_event_loop.h"

#include "zarn_log.h"
#include "zarn_queue.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

struct Delivery {
    zarn_event_loop_t event;
    void *ctx;
    Clock::time_point at;
    std::thread::id thread;
};

// What the handlers saw, in order.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Delivery> got;
    int fail_first = 0; // handler results: this many failures first
    std::atomic<bool> hold{false};
    std::atomic<int> entered{0};

    int handle(zarn_event_loop_t event, void *ctx)
    {
        entered++;
        while (hold.load())
            std::this_thread::sleep_for(1ms);
        std::lock_guard<std::mutex> lk(lock);
        got.push_back({event, ctx, Clock::now(), std::this_thread::get_id()});
        changed.notify_all();
        return static_cast<int>(got.size()) <= fail_first ? -1 : 0;
    }
    bool wait_count(size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lk(lock);
        return changed.wait_for(lk, limit, [&] { return got.size() >= n; });
    }
    std::vector<Delivery> snapshot()
    {
        std::lock_guard<std::mutex> lk(lock);
        return got;
    }
};

Recorder *g_rec = nullptr;
Recorder *g_other = nullptr;
int record_cb(zarn_event_loop_t event, void *ctx) { return g_rec->handle(event, ctx); }
int other_cb(zarn_event_loop_t event, void *ctx) { return g_other->handle(event, ctx); }

long ms_between(Clock::time_point a, Clock::time_point b)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// Each test has its own box root, a fresh timer table with a running tick (delayed posts need
// it) and a recorder; the loop is stopped again at the end.
class EventLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        zarn_timer_reset_for_test();
        zarn_timer_set_tick_tock(false);
        ASSERT_EQ(zarn_timer_init(false), 0);
        g_rec = &rec_;
        g_other = &other_;
    }
    void TearDown() override
    {
        zarn_event_loop_deinit();
        zarn_timer_deinit();
        zarn_timer_reset_for_test();
        zarn_timer_set_tick_tock(true);
        g_rec = nullptr;
        g_other = nullptr;
    }
    TempRoot root_;
    LogCapture cap_; // lives as long as the threads that may log
    Recorder rec_;
    Recorder other_;
    zarn_test::LevelGuard level_;
};

int tag[16]; // distinct context addresses

} // namespace

TEST_F(EventLoop, RefusesEverythingBeforeInitAndASecondInit)
{
    EXPECT_EQ(zarn_event_loop_send(4097, &tag[0]), -1);
    EXPECT_TRUE(cap_.contains("<-1> The event loop isn't initialized"));
    EXPECT_EQ(zarn_event_loop_delay_send(4097, &tag[0], 0), -1);
    EXPECT_EQ(zarn_event_loop_delay_send(4097, &tag[0], 300), -1);
    EXPECT_EQ(zarn_event_loop(4097, &tag[0]), -1);
    EXPECT_EQ(zarn_event_loop_deinit(), -1);

    cap_.clear();
    EXPECT_EQ(zarn_event_loop_init(nullptr), -2);
    EXPECT_TRUE(cap_.contains("<ZARN_ERR_INVALID_ARG> !(cb)\n")) << cap_.text();

    ASSERT_EQ(zarn_event_loop_init(record_cb), 0);
    EXPECT_TRUE(root_.exists("/tmp/queue"));
    EXPECT_TRUE(cap_.contains("create zarn_event_loop_task thread success"));
    cap_.clear();
    EXPECT_EQ(zarn_event_loop_init(other_cb), -1);
    EXPECT_TRUE(cap_.contains("<-1> The event loop has been initialized"));
    EXPECT_EQ(zarn_event_loop_init(nullptr), -1);

    // The first loop and handler are untouched.
    ASSERT_EQ(zarn_event_loop_send(4098, &tag[1]), 0);
    ASSERT_TRUE(rec_.wait_count(1, 3s));
    EXPECT_EQ(rec_.snapshot()[0].event, 4098u);
    EXPECT_EQ(rec_.snapshot()[0].ctx, &tag[1]);
    EXPECT_TRUE(other_.snapshot().empty());
}

// A program makes the queue first and starts the loop later: what was posted in between
// waits and reaches the handler first, in order; only a missing queue refuses a post.
TEST_F(EventLoop, EventsPostedBeforeTheLoopStartsWaitForIt)
{
    const int qid = zarn_event_loop_queue_create();
    ASSERT_NE(qid, -1);
    EXPECT_TRUE(root_.exists("/tmp/queue"));
    EXPECT_EQ(zarn_event_loop_queue_create(), qid);
    cap_.clear();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(zarn_event_loop_send(4097 + i, &tag[i]), 0) << i;
    ASSERT_EQ(zarn_event_loop_delay_send(4100, &tag[3], 0), 0);
    EXPECT_FALSE(cap_.contains("isn't initialized")) << cap_.text();
    // Nothing takes them yet: a direct call finds no handler.
    EXPECT_EQ(zarn_event_loop(4110, nullptr), -1);
    EXPECT_TRUE(rec_.snapshot().empty());

    // The queue made early is the loop's own, not a second initialisation.
    ASSERT_EQ(zarn_event_loop_init(record_cb), 0);
    ASSERT_EQ(zarn_event_loop_send(4101, &tag[4]), 0);
    ASSERT_TRUE(rec_.wait_count(5, 5s));
    auto got = rec_.snapshot();
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].event, static_cast<zarn_event_loop_t>(4097 + i)) << i;
        EXPECT_EQ(got[i].ctx, &tag[i]) << i;
    }
    EXPECT_EQ(zarn_event_loop_init(other_cb), -1);
    EXPECT_TRUE(cap_.contains("<-1> The event loop has been initialized"));

    // Stopped, the queue is gone with it; a new one accepts posts again before the next loop.
    EXPECT_EQ(zarn_event_loop_deinit(), 0);
    EXPECT_EQ(zarn_event_loop_send(4102, nullptr), -1);
    ASSERT_NE(zarn_event_loop_queue_create(), -1);
    ASSERT_EQ(zarn_event_loop_send(4103, &tag[5]), 0);
    ASSERT_EQ(zarn_event_loop_init(other_cb), 0);
    ASSERT_TRUE(other_.wait_count(1, 5s));
    EXPECT_EQ(other_.snapshot()[0].event, 4103u);
    EXPECT_EQ(rec_.snapshot().size(), 5u);
}

TEST_F(EventLoop, TenEventsArriveInOrderAboutFiftyMillisecondsApart)
{
    ASSERT_EQ(zarn_event_loop_init(record_cb), 0);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(zarn_event_loop_send(4097 + i, &tag[i]), 0);
    ASSERT_TRUE(rec_.wait_count(10, 10s));
    auto got = rec_.snapshot();
    ASSERT_EQ(got.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i].event, static_cast<zarn_event_loop_t>(4097 + i));
        EXPECT_EQ(got[i].ctx, &tag[i]);
        EXPECT_NE(got[i].thread, std::this_thread::get_id());
        // The pause is a lower bound; a busy machine only makes the gaps longer.
        if (i > 0) {
            EXPECT_GE(ms_between(got[i - 1].at, got[i].at), 45) << i;
        }
    }
}

TEST_F(EventLoop, AFailingHandlerDoesNotStopTheLoop)
{
    rec_.fail_first = 2;
    ASSERT_EQ(zarn_event_loop_init(record_cb), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(zarn_event_loop_send(4100 + i, nullptr), 0);
    ASSERT_TRUE(rec_.wait_count(3, 5s));
    EXPECT_EQ(rec_.snapshot()[2].event, 4102u);
    std::this_thread::sleep_for(100ms); // the log line follows the handler's return
    const std::string text = cap_.text();
    size_t n = 0;
    for (size_t at = text.find("Event handling failed"); at != std::string::npos;
         at = text.find("Event handling failed", at + 1))
        ++n;
    EXPECT_EQ(n, 2u);
}

TEST_F(EventLoop, DelayedPostsFollowTheTimerTicks)
{
    ASSERT_EQ(zarn_event_loop_init(record_cb), 0);

    // 0 posts at once, without a timer.
    EXPECT_EQ(zarn_event_loop_delay_send(4101, &tag[0], 0), 0);
    ASSERT_TRUE(rec_.wait_count(1, 3s));
    EXPECT_FALSE(cap_.contains("event_loop_delay timer is success"));

    // Under one tick is refused by the timer.
    cap_.clear();
    EXPECT_EQ(zarn_event_loop_delay_send(4102, &tag[1], 50), -1);
    EXPECT_TRUE(cap_.contains("50 msperiod is too small!"));
    EXPECT_TRUE(cap_.contains("event_loop_delay timer is fail!"));

    // 250 ms is two ticks: posted 100 to 200 ms after the call (wide bounds for a busy host).
    cap_.clear();
    auto t0 = Clock::now();
    EXPECT_EQ(zarn_event_loop_delay_send(4103, &tag[2], 250), 0);
    EXPECT_TRUE(cap_.contains("event_loop_delay timer is success, id : "));
    ASSERT_TRUE(rec_.wait_count(2, 3s));
    auto got = rec_.snapshot();
    EXPECT_EQ(got[1].event, 4103u); // the refused one never comes
    EXPECT_EQ(got[1].ctx, &tag[2]);
    long waited = ms_between(t0, got[1].at);
    EXPECT_GE(waited, 80);
    EXPECT_LE(waited, 1500);

    // The timer went with its post: the name is free for the next delayed post.
    EXPECT_EQ(zarn_event_loop_delay_send(4104, &tag[3], 100), 0);
    ASSERT_TRUE(rec_.wait_count(3, 3s));
}

TEST_F(EventLoop, OnlyOneDelayedPostAtATime)
{
    ASSERT_EQ(zarn_event_loop_init(record_cb), 0);
    ASSERT_EQ(zarn_event_loop_delay_send(4098, &tag[0], 300), 0);
    cap_.clear();
    EXPECT_EQ(zarn_event_loop_delay_send(4099, &tag[1], 300), -1);
    EXPECT_TRUE(cap_.contains("timer event_loop_delay is already exist!"));
    EXPECT_TRUE(cap_.contains("event_loop_delay timer is fail!"));

    ASSERT_TRUE(rec_.wait_count(1, 3s));
    std::this_thread::sleep_for(600ms); // room for a wrong second delivery
    auto got = rec_.snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, 4098u);
    EXPECT_EQ(got[0].ctx, &tag[0]);
}

TEST_F(EventLoop, AFullQueueRefusesAtOnce)
{
    zarn_log_level_set(ZARN_LOG_WARN);
    ASSERT_EQ(zarn_event_loop_init(record_cb), 0);
    rec_.hold = true;
    ASSERT_EQ(zarn_event_loop_send(1, nullptr), 0);
    // Once the loop sits in the handler with that one, the queue itself is empty.
    for (int i = 0; i < 300 && rec_.entered.load() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rec_.entered.load(), 1);
    for (int i = 0; i < ZARN_QUEUE_CAPACITY; ++i)
        ASSERT_EQ(zarn_event_loop_send(2, nullptr), 0) << i;
    auto t0 = Clock::now();
    EXPECT_EQ(zarn_event_loop_send(3, nullptr), -1);
    EXPECT_LT(ms_between(t0, Clock::now()), 1000);
    EXPECT_TRUE(cap_.contains("<-1> g_event_queue_handle send is failed!"));
    EXPECT_TRUE(cap_.contains("queue send is fail! The possible cause is that the queue is full"));
    rec_.hold = false;
    // Deinit drops what still waits and does not hang on it.
    EXPECT_EQ(zarn_event_loop_deinit(), 0);
}

TEST_F(EventLoop, DirectCallsAndChangingTheHandler)
{
    ASSERT_EQ(zarn_event_loop_init(record_cb), 0);
    // zarn_event_loop runs the handler on the caller's thread.
    rec_.fail_first = 1;
    EXPECT_EQ(zarn_event_loop(4110, &tag[4]), -1);
    EXPECT_EQ(zarn_event_loop(4110, &tag[4]), 0);
    ASSERT_EQ(rec_.snapshot().size(), 2u);
    EXPECT_EQ(rec_.snapshot()[0].thread, std::this_thread::get_id());

    EXPECT_EQ(zarn_event_loop_set(other_cb), record_cb);
    ASSERT_EQ(zarn_event_loop_send(4111, &tag[5]), 0);
    ASSERT_TRUE(other_.wait_count(1, 3s));
    EXPECT_EQ(other_.snapshot()[0].event, 4111u);

    // Without a handler events are lost, with a warning.
    EXPECT_EQ(zarn_event_loop_set(nullptr), other_cb);
    cap_.clear();
    EXPECT_EQ(zarn_event_loop(4112, nullptr), -1);
    EXPECT_TRUE(cap_.contains("<-1> Event handler is empty"));
    ASSERT_EQ(zarn_event_loop_send(4112, nullptr), 0);
    for (int i = 0; i < 300 && !cap_.contains("]: Event handler is empty"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(cap_.contains("]: Event handler is empty"));
    EXPECT_EQ(rec_.snapshot().size(), 2u);
    EXPECT_EQ(other_.snapshot().size(), 1u);
}

TEST_F(EventLoop, DeinitStopsTheLoopAndAllowsAFreshOne)
{
    ASSERT_EQ(zarn_event_loop_init(record_cb), 0);
    ASSERT_EQ(zarn_event_loop_send(4097, nullptr), 0);
    ASSERT_TRUE(rec_.wait_count(1, 3s));
    EXPECT_EQ(zarn_event_loop_deinit(), 0);
    cap_.clear();
    EXPECT_EQ(zarn_event_loop_send(4098, nullptr), -1);
    EXPECT_TRUE(cap_.contains("<-1> The event loop isn't initialized"));
    EXPECT_EQ(zarn_event_loop_deinit(), -1);

    ASSERT_EQ(zarn_event_loop_init(other_cb), 0);
    ASSERT_EQ(zarn_event_loop_send(4099, &tag[6]), 0);
    ASSERT_TRUE(other_.wait_count(1, 3s));
    EXPECT_EQ(other_.snapshot()[0].event, 4099u);
    EXPECT_EQ(rec_.snapshot().size(), 1u);
}

namespace {

std::atomic<int> g_reentry_result{1};
std::atomic<int> g_requeue_result{0};
int deinit_from_handler_cb(zarn_event_loop_t, void *)
{
    // A new queue cannot come while this thread, which would take from it, is still running.
    const int deinit = zarn_event_loop_deinit();
    g_requeue_result = zarn_event_loop_queue_create();
    g_reentry_result = deinit;
    return 0;
}

} // namespace

TEST_F(EventLoop, AHandlerMayStopItsOwnLoop)
{
    g_reentry_result = 1;
    ASSERT_EQ(zarn_event_loop_init(deinit_from_handler_cb), 0);
    ASSERT_EQ(zarn_event_loop_send(4097, nullptr), 0);
    for (int i = 0; i < 300 && g_reentry_result.load() == 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(g_reentry_result.load(), 0);
    EXPECT_EQ(g_requeue_result.load(), -1);
    // A new loop waits for the old thread to finish, then runs.
    ASSERT_EQ(zarn_event_loop_init(record_cb), 0);
    ASSERT_EQ(zarn_event_loop_send(4100, nullptr), 0);
    ASSERT_TRUE(rec_.wait_count(1, 3s));
}
