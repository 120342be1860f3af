// The LED engine stepped tick by tick, its four LEDs plain files of a box root read back after
// each tick: the start-up states, priorities and their fall-back, the patterns and their
// lengths, the actions at the end of counted blinks, and the bus events that queue states.
#include "services/zarn_key.h"
#include "services/zarn_leds.h"
#include "services/zarn_test_node.h"

#include "corvel_testkit.h"
#include "selmo_testkit.h"

#include "zarn_product.h"

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace selmo_test;
using zarn_test::LogCapture;

namespace {

class Leds : public ::testing::Test {
protected:
    Leds() : box_(kHostId) {}
    void SetUp() override
    {
        corvel_test::write_box_params(root(), kRandomKey, kMqttUser, kMqttPsw);
        ASSERT_EQ(box_.start(), 0);
        make_led_files(root());
        zarn_key_reset();
        zarn_leds_reset();
        zarn_leds_manual_set(true);
        leds_init(nullptr);
    }
    void TearDown() override
    {
        factory_mode_exit();
        zarn_leds_reset();
    }
    zarn_test::TempRoot &root() { return box_.root; }
    void bus(const char *topic, const char *col, const char *value)
    {
        std::string env = host_event(kRandomKey, col, value);
        std::string t = topic;
        event_mqtt_callback(t.data(), env.data());
    }
    // Start-up ended: the normal state (LED 3) is shown.
    void started()
    {
        ticks(1);
        host_led_started_api();
        ticks(3);
        ASSERT_EQ(leds(root()), "0001");
    }
    zarn_test::ProductBox box_;
};

TEST_F(Leds, StartUpShowsBothSystemLedsThenTheNormalOne)
{
    ticks(1);
    EXPECT_EQ(leds(root()), "0011");
    host_led_started_api();
    ticks(1); // the starting state is removed
    EXPECT_EQ(leds(root()), "0011");
    ticks(1); // the normal state is shown
    EXPECT_EQ(leds(root()), "0001");
    // A steady LED is written for five ticks and then left alone.
    ticks(10);
    root().write(leds_path[LED_YELLOW_SYS], "x");
    ticks(20);
    EXPECT_EQ(root().read(leds_path[LED_YELLOW_SYS]), "x");
}

TEST_F(Leds, NetworkFaultBlinksAndItsEndBringsTheNormalStateBack)
{
    started();
    bus("/host", "net", "unconnect");
    const std::string t = trace(root(), LED_RED_SYS, 51 * 6);
    EXPECT_EQ(runs(t), std::vector<int>(6, 51)) << t;
    EXPECT_EQ(leds(root())[LED_YELLOW_SYS], '0');
    bus("/host", "net", "connected");
    ticks(3);
    EXPECT_EQ(leds(root()), "0001");
}

TEST_F(Leds, BackupWindowStandsAboveTheFaultAndItsEndBlinksRedThenTheFaultReturns)
{
    started();
    bus("/host", "net", "unconnect");
    ticks(10);
    f_ready_backup = 1; // the key announced it
    bus("/key", "key", "readyBackup");
    std::string yellow, red, red_sys;
    for (int i = 0; i < 1800; ++i) {
        leds_tick();
        const std::string now = leds(root());
        yellow += now[LED_YELLOW];
        red += now[LED_RED];
        red_sys += now[LED_RED_SYS];
    }
    // Five blinks of 101 ticks on and off, then the red cancel blink of three, then the fault.
    std::vector<int> y = runs(yellow);
    ASSERT_GE(y.size(), 10u) << yellow;
    EXPECT_EQ(std::vector<int>(y.begin(), y.begin() + 9), std::vector<int>(9, 101)); // the last off phase runs on
    const size_t window_end = 1010;
    EXPECT_EQ(red.find('1'), window_end) << red;
    // The cancel blink starts inside the tick that ended the window (one tick more on).
    std::vector<int> r = runs(red.substr(window_end));
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ(std::vector<int>(r.begin(), r.begin() + 5), (std::vector<int>{102, 101, 101, 101, 101}));
    EXPECT_EQ(f_ready_backup.load(), 0);
    // The fault pattern comes back once the exit and confirm states are gone (3 ticks later).
    const size_t fault_back = red_sys.find('1', window_end);
    EXPECT_EQ(fault_back, window_end + 607 + 3) << red_sys;
    EXPECT_EQ(led_events_get(0, HOST_BACKUP_COMFIRM), -1);
    EXPECT_EQ(led_events_get(0, HOST_BACKUP_EXIT), -1);
}

TEST_F(Leds, FailureShowsRedForAboutThirtySecondsAndAnyNewStateEndsIt)
{
    started();
    bus("/host", "backup", "fail");
    std::string red = trace(root(), LED_RED, 3010);
    EXPECT_EQ(runs(red)[0], 3001) << red.substr(0, 20);
    EXPECT_EQ(led_events_get(0, HOST_BACKUP_FAIL), -1);
    EXPECT_EQ(leds(root()), "0001");

    bus("/host", "restore", "fail");
    ticks(50);
    EXPECT_EQ(leds(root()), "1000");
    bus("/host", "net", "unconnect"); // a new state ends the indication at once
    EXPECT_EQ(led_events_get(0, HOST_RESTORE_FAIL), -1);
    ticks(3);
    EXPECT_EQ(leds(root()), "0010");
}

TEST_F(Leds, PairingIsNotShownInFactoryModeAndBlinksOtherwise)
{
    started();
    factory_mode_enter();
    bus("/key", "key", "matching");
    EXPECT_EQ(led_events_get(0, HOST_PAIRING), -1);
    factory_mode_exit();
    bus("/key", "key", "matching");
    EXPECT_EQ(led_events_get(0, HOST_PAIRING), 0);
    const std::string t = trace(root(), LED_YELLOW_SYS, 11 * 6);
    EXPECT_EQ(runs(t), std::vector<int>(6, 11)) << t;
    bus("/host", "matching", "matched");
    ticks(3);
    EXPECT_EQ(leds(root()), "0001");
}

TEST_F(Leds, FirstUnpairedStateStartsPairingAndLaterOnesBlink)
{
    started();
    LogCapture log;
    bus("/host", "matching", "unmatch");
    ticks(2);
    EXPECT_EQ(leds(root()), "0000");
    auto published = corvel_test::published_on(log.text(), "/key", kRandomKey);
    ASSERT_TRUE(published);
    EXPECT_NE(published->inner.find("\"dat\":[\"matching\"]"), std::string::npos) << published->inner;
    EXPECT_EQ(published->tcid, kHostId);

    log.clear();
    bus("/host", "matching", "unmatch");
    const std::string t = trace(root(), LED_YELLOW_SYS, 2 + 201 * 3);
    EXPECT_FALSE(corvel_test::published_on(log.text(), "/key", kRandomKey));
    EXPECT_EQ(runs(t.substr(0, 201 * 3)), std::vector<int>(3, 201)) << t.substr(0, 10);
}

// corvel's one word of the pairing state at start ("/host" "matching") and the LED service's own
// read of it once its subscription stands: whichever comes first, an unpaired host opens pairing
// once (one "/key" "matching") and shows it; a paired host, or one in factory mode, opens none.
TEST_F(Leds, AnUnpairedHostOpensPairingAtStartWhateverTheOrderOfItsServices)
{
    enum step { SYNC, WORD, CORVEL_PAIRS };
    struct scenario {
        const char *name;
        int status;   // the host's match status at start
        bool factory;
        std::vector<step> steps;
        size_t requests; // "/key" "matching" publications
    };
    const scenario cases[] = {
        {"the word went out before the subscription", 0, false, {SYNC}, 1},
        {"the word came first", 0, false, {WORD, SYNC}, 1},
        {"the word came after the read, the host pairing", 0, false, {SYNC, CORVEL_PAIRS, WORD}, 1},
        {"paired", 1, false, {SYNC}, 0},
        {"factory mode", 0, true, {SYNC}, 0},
    };
    for (const scenario &c : cases) {
        SCOPED_TRACE(c.name);
        zarn_leds_reset();
        make_led_files(root());
        leds_init(nullptr);
        started();
        product_set_match_status(static_cast<uint8_t>(c.status));
        if (c.factory)
            factory_mode_enter();
        LogCapture log;
        for (step s : c.steps) {
            if (s == SYNC) {
                leds_match_status_sync();
            } else if (s == WORD) {
                bus("/host", "matching", "unmatch");
            } else {
                // corvel took the pairing request, and the service hears it too.
                product_set_match_status(3);
                bus("/key", "key", "matching");
            }
            ticks(2);
        }
        EXPECT_EQ(corvel_test::all_published_on(log.text(), "/key", kRandomKey).size(), c.requests) << log.text();
        if (c.requests == 0) {
            EXPECT_EQ(led_events_get(0, HOST_UNPAIR), -1);
            EXPECT_EQ(led_events_get(0, HOST_PAIRING), -1);
        } else {
            // Once corvel has taken the request the pairing is shown alone: LED 3 blinks fast.
            if (product_get_match_status() == 0) {
                product_set_match_status(3);
                bus("/key", "key", "matching");
            }
            ticks(2);
            EXPECT_EQ(led_events_get(0, HOST_PAIRING), 0);
            EXPECT_EQ(led_events_get(0, HOST_UNPAIR), -1);
            const std::string t = trace(root(), LED_YELLOW_SYS, 11 * 6);
            const std::vector<int> r = runs(t);
            ASSERT_GE(r.size(), 5u) << t;
            EXPECT_EQ(std::vector<int>(r.begin() + 1, r.begin() + 5), std::vector<int>(4, 11)) << t;
        }
        factory_mode_exit();
    }
}

TEST_F(Leds, QueueKeepsOneEntryPerStateNewestInFront)
{
    ticks(1);
    // Priority 2: the newest state is in front; queuing one from below moves it forward.
    ASSERT_EQ(led_events_queue_add(0, HOST_BACKUPING), 0);
    ASSERT_EQ(led_events_queue_add(0, HOST_RESTORE_COMFIRM), 0);
    EXPECT_EQ(led_events_get(0, HOST_RESTORE_COMFIRM), 0);
    EXPECT_EQ(led_events_get(0, HOST_BACKUPING), 1);
    ticks(1);
    ASSERT_EQ(led_events_queue_add(0, HOST_BACKUPING), 0);
    EXPECT_EQ(led_events_get(0, HOST_BACKUPING), 0);
    EXPECT_EQ(led_events_get(0, HOST_RESTORE_COMFIRM), 1);
    ASSERT_EQ(led_events_queue_add(0, HOST_BACKUPING), 0); // already in front: unchanged
    EXPECT_EQ(led_events_get(0, HOST_BACKUPING), 0);
    // A group member replaces the others of its group.
    ASSERT_EQ(led_events_queue_add(0, HOST_RESTORING), 0);
    EXPECT_EQ(led_events_get(0, HOST_RESTORE_COMFIRM), -1);
    ASSERT_EQ(led_events_queue_add(0, HOST_BACKUP_SUCCESS), 0);
    EXPECT_EQ(led_events_get(0, HOST_BACKUPING), -1);
    // Priority 0 holds one state: a new one replaces it.
    ASSERT_EQ(led_events_queue_add(0, HOST_STARTED), 0);
    ASSERT_EQ(led_events_queue_add(0, HOST_STARTING), 0);
    EXPECT_EQ(led_events_get(0, HOST_STARTED), -1);
    EXPECT_EQ(led_events_get(0, HOST_STARTING), 0);
    // Illegal states and sets are refused; absent states only log.
    EXPECT_EQ(led_events_queue_add(0, HOST_MAX), -1);
    EXPECT_EQ(led_events_queue_add(0, HOST_EMPTY), -1);
    EXPECT_EQ(led_events_queue_resolve(0, HOST_MAX), -1);
    EXPECT_EQ(led_events_get(0, HOST_MAX), -1);
    EXPECT_EQ(led_events_queue_add(2, HOST_NORMAL), -1);
    EXPECT_EQ(led_events_queue_rm(0, HOST_ABNORMAL_CAN), 0);
    EXPECT_EQ(led_events_queue_resolve(0, HOST_ABNORMAL_CAN), 0);
}

TEST_F(Leds, HigherPriorityPreemptsAndThePreemptedStateComesBack)
{
    started();
    bus("/host", "cannet", "fault"); // priority 3 over the normal state
    ticks(2);
    EXPECT_EQ(leds(root())[LED_RED_SYS], '1');
    bus("/key", "key", "reset"); // priority 1: the reset alternation
    std::string sys2, sys3;
    for (int i = 0; i < 48; ++i) {
        leds_tick();
        sys2 += leds(root())[LED_RED_SYS];
        sys3 += leds(root())[LED_YELLOW_SYS];
    }
    // LEDs 2 and 3 take turns, one 5/5 blink each.
    EXPECT_EQ(sys2.substr(0, 24), std::string(6, '1') + std::string(18, '0')) << sys2;
    EXPECT_EQ(sys3.substr(0, 24), std::string(12, '0') + std::string(6, '1') + std::string(6, '0')) << sys3;
    led_events_queue_resolve(0, HOST_RESETING);
    ticks(3);
    // The CAN fault pattern (150/150) is shown again from its start.
    EXPECT_EQ(leds(root())[LED_RED_SYS], '1');
    const std::vector<int> r = runs(trace(root(), LED_RED_SYS, 151 * 3));
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[1], 151);
    EXPECT_EQ(r[2], 151);
}

TEST_F(Leds, FactoryEnterBlinksThenHandsTheLedsToTheFactoryTest)
{
    started();
    host_led_factory_enter_api();
    const std::string red = trace(root(), LED_RED, 2 + 510);
    EXPECT_EQ(runs(red.substr(0, 510)), std::vector<int>(10, 51)) << red.substr(0, 10);
    EXPECT_EQ(led_events_get(0, HOST_FACTORY_MODE), 0);
    ticks(3);
    EXPECT_EQ(leds(root()), "0000");
    // The factory test drives the LEDs itself.
    event_led_callback(EVENT_RESET_LED_ON);
    ticks(1);
    EXPECT_EQ(leds(root()), "1111");
    event_led_callback(EVENT_RESET_LED_DOWN);
    ticks(1);
    EXPECT_EQ(leds(root()), "0000");
    host_led_factory_exit_api();
    ticks(4);
    EXPECT_EQ(leds(root()), "0001");
}

TEST_F(Leds, AnLedWithoutItsFileStaysDarkAndItsPatternStillEnds)
{
    zarn_leds_reset();
    std::remove(root().at(leds_path[LED_RED]).c_str());
    LogCapture log;
    leds_init(nullptr);
    EXPECT_TRUE(log.contains("leds driver file [/sys/class/leds/led_red0/brightness] open failed"));
    ticks(1);
    host_led_started_api();
    ticks(3);
    bus("/host", "restore", "fail");
    ticks(3010);
    EXPECT_EQ(led_events_get(0, HOST_RESTORE_FAIL), -1);
    EXPECT_EQ(leds(root()), "?001");
    EXPECT_EQ(corvel_test::count_of(log.text(), "led index 0, illegal"), 1u);
    // An LED index the box has not is refused.
    led_set_blink(4, 10, 10, 1, nullptr);
    EXPECT_TRUE(log.contains("[zarn_leds]led_set_blink:have no this led!index is 4"));
}

TEST_F(Leds, QueuesAndLedsTakeChangesFromManyThreadsWhileTheyTick)
{
    started();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // The bus thread's states, the key's direct LED events and the factory test's calls.
    threads.emplace_back([this, &stop] {
        const char *values[] = {"unconnect", "connected"};
        for (int i = 0; !stop; ++i)
            bus("/host", "net", values[i % 2]);
    });
    threads.emplace_back([&stop] {
        for (int i = 0; !stop; ++i)
            event_led_callback(i % 2 ? EVENT_RESET_LED_ON : EVENT_RESET_LED_DOWN);
    });
    threads.emplace_back([&stop] {
        while (!stop) {
            host_led_factory_enter_api();
            host_led_factory_exit_api();
            led_events_get(0, HOST_FACTORY_MODE);
        }
    });
    ticks(400);
    stop = true;
    for (std::thread &t : threads)
        t.join();
    // Whatever the order, each state is queued once at most and the engine comes back to rest.
    host_led_factory_exit_api();
    led_events_queue_rm(0, HOST_ABNORMAL_NET);
    ticks(20);
    EXPECT_EQ(led_events_get(0, HOST_FACTORY_ENTER), -1);
    EXPECT_EQ(led_events_get(0, HOST_NORMAL), 0);
}

// What the LED thread does when it sleeps through quiet ticks (counting them at once) gives,
// tick for tick, the same four LEDs as stepping every tick: for the start-up, blinking faults,
// a confirmation window with its cancel blink and actions, a failure's long blink, the reset's
// alternation and LED events from outside in the middle of a blink. Inputs come at fixed ticks;
// a sleep never runs past the next one, as a change from outside wakes the thread.
TEST_F(Leds, SleepingThroughQuietTicksShowsTheSameLedsOnTheSameTicks)
{
    struct input {
        int at;
        std::function<void()> act;
    };
    struct scenario {
        const char *name;
        int ticks;
        bool mostly_quiet; // most of its ticks change nothing
        std::vector<input> inputs;
    };
    auto host = [this](const char *col, const char *value) { return [this, col, value] { bus("/host", col, value); }; };
    auto started_at = [](int at) { return input{at, [] { host_led_started_api(); }}; };
    const std::vector<scenario> scenarios = {
        {"start-up", 400, true, {started_at(3)}},
        {"network fault, then CAN fault above it, both ended",
         900,
         true,
         {started_at(4),
          {20, host("net", "unconnect")},
          {333, host("cannet", "fault")},
          {610, host("cannet", "ok")},
          {777, host("net", "connected")}}},
        {"backup window over a fault, its cancel blink and the fault back",
         2000,
         true,
         {started_at(4), {10, host("net", "unconnect")}, {30, [this] { bus("/key", "key", "readyBackup"); }}}},
        {"backup failure for thirty seconds", 3200, true, {started_at(4), {9, host("backup", "fail")}}},
        {"reset alternation", 300, false, {started_at(4), {7, [] { host_led_reset_api(); }}}},
        {"factory-test LED events in the middle of a blink",
         400,
         true,
         {started_at(4),
          {8, host("net", "unconnect")},
          {97, [] { event_led_callback(EVENT_RESET_LED_ON); }},
          {150, [] { event_led_callback(EVENT_RESET_LED_DOWN); }},
          {151, host("net", "connected")},
          {200, host("matching", "unmatch")},
          {260, host("matching", "unmatch")}}},
    };
    for (const scenario &sc : scenarios) {
        SCOPED_TRACE(sc.name);
        std::string want, got;
        int stepped = 0;
        for (bool sleepy : {false, true}) {
            zarn_leds_reset();
            make_led_files(root());
            leds_init(nullptr);
            std::string &out = sleepy ? got : want;
            size_t next_input = 0;
            for (int tick = 0; tick < sc.ticks;) {
                while (next_input < sc.inputs.size() && sc.inputs[next_input].at == tick)
                    sc.inputs[next_input++].act();
                const int until = next_input < sc.inputs.size() ? sc.inputs[next_input].at : sc.ticks;
                const uint64_t quiet = sleepy ? zarn_leds_quiet_ticks() : 0;
                if (quiet > 0) {
                    const int n = static_cast<int>(std::min<uint64_t>(quiet, static_cast<uint64_t>(until - tick)));
                    zarn_leds_skip_ticks(static_cast<uint64_t>(n));
                    for (int i = 0; i < n; ++i)
                        out += leds(root()) + " ";
                    tick += n;
                } else {
                    leds_tick();
                    if (sleepy)
                        ++stepped;
                    out += leds(root()) + " ";
                    ++tick;
                }
            }
        }
        EXPECT_EQ(got, want);
        if (sc.mostly_quiet)
            EXPECT_LT(stepped, sc.ticks / 2); // and it does sleep
        else
            EXPECT_LT(stepped, sc.ticks);
    }
}

} // namespace
