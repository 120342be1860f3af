// The standby waits on the box's broker and the simulated socket event bus: the wait for the
// peers' first standby level (each move of its counter logged, the end of the process after
// 300 moves taken by a hook), and the timer sync that asks the peers on "/parameter" until
// they report level 3 and then fills the user timers from the timer list the event bus keeps.
// The test raises the counter itself; the levels come through the live "/parameter" handler.
#include "bus/zarn_uds.h"
#include "bus/zarn_uds_host.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_registry.h"
#include "services/zarn_timer_app.h"

#include "corvel_testkit.h"
#include "selmo_testkit.h"
#include "zarn_standby.h"

#include "zarn_event_client.h"
#include "zarn_json.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>

using namespace selmo_test;
using namespace std::chrono_literals;
using corvel_test::eventually;
using corvel_test::wait_log;
using zarn_test::LogCapture;

namespace {

std::atomic<int> g_exit_code{-1};

void record_exit(int code) { g_exit_code = code; }

// A "/parameter" list as a peer reports it, through the host-state handler.
void report_level(int level)
{
    zarn_json_ptr plaintext(cJSON_Parse(("{\"cols\":[\"standby\"],\"dat\":[" + std::to_string(level) + "]}").c_str()));
    ASSERT_EQ(env_type_1_handle(plaintext.get(), "", "/parameter"), 0);
}

// Raises the counter and waits until the waiter has seen the move (its log line or what it
// published), so no two moves fold into one.
template <class Seen> void move_and_wait(const Seen &seen)
{
    waiting_standby_counters();
    ASSERT_TRUE(eventually(seen, 10s));
}

// Declared after a wait's future, so that a failed test releases the wait (the level high
// enough for both) before the future's end joins it.
struct Release {
    ~Release() { zarn_set_standby_flag(3); }
};

// Every wait starts a "/parameter" subscriber of its own that lives on and subscribes again on
// each new event bus; the newest has subscribed once the bus has seen as many subscriptions as
// waits were started.
int g_subscribers = 0;

class Standby : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        services_test::suite_open(bus_suite());
        const zarn_event_client_timing_t fast = {20, 20, 100, 300, 50};
        zarn_event_client_timing_set(&fast);
        zarn_uds_standby_exit_set(record_exit);
    }
    static void TearDownTestSuite()
    {
        zarn_uds_standby_exit_set(nullptr);
        services_test::suite_close();
    }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_set_standby_flag(0);
        g_exit_code = -1;
        corvel_test::fresh_registry(kHostId);
        timer_app_reset_for_test();
        bus_ = std::make_unique<EventBus>(root());
        bus_->start();
    }
    void TearDown() override
    {
        zarn_set_standby_flag(0);
        timer_app_reset_for_test();
        bus_.reset();
    }
    zarn_test::TempRoot &root() { return services_test::suite().root(); }
    // Counts the wait just started and waits until its subscriber is on the bus and the wait
    // itself waits (it has taken its counter's start).
    bool subscribed()
    {
        const size_t want = static_cast<size_t>(++g_subscribers);
        return eventually([this, want] { return zarn_test::count_of(bus_->log(), "sub /parameter\n") >= want; }) &&
               waiting();
    }
    static bool waiting()
    {
        return eventually([] { return zarn_standby_waiters() == 1; });
    }
    std::unique_ptr<EventBus> bus_;
};

} // namespace

TEST_F(Standby, WaitEndsWhenThePeersLeaveLevelZero)
{
    LogCapture log;
    auto block = std::async(std::launch::async, zarn_uds_standby_block);
    Release release;
    ASSERT_TRUE(subscribed()) << "the wait starts the event bus's /parameter subscriber";
    for (int n = 1; n <= 3; ++n)
        move_and_wait([&log, n] { return log.contains("waiting CMD EXE standby .....[" + std::to_string(n) + "]"); });
    // Levels other than 1 do not take the level out of 0.
    report_level(3);
    report_level(2);
    EXPECT_EQ(block.wait_for(100ms), std::future_status::timeout);
    report_level(1);
    ASSERT_EQ(block.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(block.get(), 0);
    EXPECT_EQ(g_exit_code.load(), -1);
    EXPECT_FALSE(log.contains("Timeout,exit!!!"));

    // The level has left 0 already: the next wait returns at once.
    report_level(3);
    EXPECT_EQ(zarn_get_standby_flag(), 3);
    ++g_subscribers;
    EXPECT_EQ(zarn_uds_standby_block(), 0);
}

TEST_F(Standby, WaitEndsTheProcessAfterThreeHundredMoves)
{
    LogCapture log;
    auto block = std::async(std::launch::async, zarn_uds_standby_block);
    Release release;
    ASSERT_TRUE(subscribed());
    for (int n = 1; n < 299; ++n)
        waiting_standby_counters();
    move_and_wait([&log] { return log.contains("waiting CMD EXE standby .....[299]"); });
    EXPECT_EQ(block.wait_for(100ms), std::future_status::timeout) << "299 moves are not the end";
    EXPECT_EQ(g_exit_code.load(), -1);
    waiting_standby_counters();
    ASSERT_EQ(block.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(block.get(), -1) << "the hook returned";
    EXPECT_EQ(g_exit_code.load(), 1);
    EXPECT_TRUE(log.contains("waiting CMD EXE standby .....[300]"));
    EXPECT_TRUE(log.contains("waiting CMD EXE standby Timeout,exit!!!"));
}

TEST_F(Standby, TimerSyncAsksUntilLevelThreeThenFillsTheTimers)
{
    root().write("/data/taldero/data/mid_config.json", R"({"1001":{"timers_max":4}})");
    ASSERT_EQ(zarn_mid_config_refresh(), 0);
    zarn_subdev_list_t lamp;
    snprintf(lamp.mac, sizeof lamp.mac, "%s", "a1b2c3d4e5f6");
    snprintf(lamp.mid, sizeof lamp.mid, "%s", "1001");
    lamp.dev_type = DEV_TYPE_UDP;
    ASSERT_TRUE(product_add_subdev_to_host(&lamp));
    bus_->publish(std::string("TimerInfo/") + kHostId,
                  std::string(R"({"mac":")") + kHostId +
                      R"(","sub":"","mid":"70501","plaintext":{"t":"Timedat","list":[{"mac":"a1b2c3d4e5f6","timeid":4,)"
                      R"("action":{"t":"cmd","opt":["Pow"],"p":[0]},"mday":31,"hour":22,"min":0,"enable":1}]}})",
                  true);
    auto peer = corvel_test::mqtt_peer(*services_test::suite().broker, "standby_peer", kMqttUser, kMqttPsw,
                                       {"/parameter"});
    report_level(1);

    auto sync = std::async(std::launch::async, appTimer_sync_after_standby);
    Release release;
    ASSERT_TRUE(waiting());
    for (int n = 0; n < 2; ++n) {
        waiting_standby_counters();
        auto m = peer->wait_topic("/parameter", 10s);
        ASSERT_TRUE(m) << "move " << n + 1;
        const std::string inner = zarn_test::open_pack(m->payload, kRandomKey);
        EXPECT_NE(inner.find(R"("plaintext":{"cols":["standby"],"dat":[2]})"), std::string::npos) << inner;
    }
    EXPECT_EQ(sync.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(timer_app_list_get_Timedat(&timer_app_list)) << "the timers are filled only afterwards";
    report_level(3);
    ASSERT_EQ(sync.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sync.get(), 0);
    const std::string held = timer_app_list_get_Timedat(&timer_app_list).value_or("");
    EXPECT_NE(held.find(R"("mac":"a1b2c3d4e5f6","timeid":4)"), std::string::npos) << held;
    EXPECT_FALSE(peer->wait_topic("/parameter", 300ms)) << "nothing more is asked";
}

TEST_F(Standby, TimerSyncGivesUpAfterThreeHundredMovesAndSaysWhenNoListCame)
{
    auto peer = corvel_test::mqtt_peer(*services_test::suite().broker, "standby_peer2", kMqttUser, kMqttPsw,
                                       {"/parameter"});
    LogCapture log;
    auto sync = std::async(std::launch::async, appTimer_sync_after_standby);
    Release release;
    ASSERT_TRUE(waiting());
    waiting_standby_counters();
    ASSERT_TRUE(peer->wait_topic("/parameter", 10s)) << log.text();
    for (int n = 1; n < 300; ++n)
        waiting_standby_counters();
    ASSERT_EQ(sync.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(sync.get(), -1);
    EXPECT_TRUE(log.contains("timer list sync failed,maybe haven't any timer setted!!!!!!!"));
    EXPECT_EQ(zarn_get_standby_flag(), 0);
}
