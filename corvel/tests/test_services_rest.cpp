// The configuration key's monitor and the LED thread as the host runs them, on their own
// threads: at rest both sleep, and a key event or an LED change wakes them to do what their
// 10 ms steps always did. Key events are real input events written into the key's FIFO
// device; the LEDs are the box root's brightness files.
#include "services/zarn_key.h"
#include "services/zarn_leds.h"
#include "services/zarn_test_node.h"

#include "corvel_testkit.h"
#include "selmo_testkit.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace selmo_test;
using namespace std::chrono_literals;
using corvel_test::eventually;
using zarn_test::LogCapture;

namespace {

// The key event values published on "/key" so far.
std::vector<std::string> key_events(const LogCapture &log)
{
    std::vector<std::string> out;
    for (const corvel_test::Published &p : corvel_test::all_published_on(log.text(), "/key", kRandomKey)) {
        zarn_json_ptr inner(cJSON_Parse(p.inner.c_str()));
        const cJSON *plain = cJSON_GetObjectItem(inner.get(), "plaintext");
        const char *dat = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "dat"), 0));
        out.push_back(dat != nullptr ? dat : "?");
    }
    return out;
}

// One box for the whole binary: the two threads, once started, run until the process ends.
class ServicesAtRest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        box_ = new zarn_test::ProductBox(kHostId);
        corvel_test::write_box_params(box_->root, kRandomKey, kMqttUser, kMqttPsw);
        ASSERT_EQ(box_->start(), 0);
        make_led_files(box_->root);
        zarn_leds_reset();
        zarn_leds_manual_set(false);
        zarn_key_reset();
        zarn_key_manual_set(false);
        flag_test_node = TEST_IDLE;
        fifo_ = new KeyFifo(box_->root, false);
        leds_init(nullptr);
        key_init(nullptr);
        host_led_started_api();
    }
    static void TearDownTestSuite()
    {
        // The threads stay (they never end); the device and the box stay with them.
    }
    zarn_test::TempRoot &root() { return box_->root; }
    // Waits until the LED thread has nothing to do before an outside change.
    static bool leds_asleep() { return zarn_leds_next_tick_in() == UINT64_MAX; }

    static zarn_test::ProductBox *box_;
    static KeyFifo *fifo_;
};

zarn_test::ProductBox *ServicesAtRest::box_ = nullptr;
KeyFifo *ServicesAtRest::fifo_ = nullptr;

TEST_F(ServicesAtRest, TheLedThreadSleepsWhileNothingChangesAndWakesForEveryChange)
{
    ASSERT_TRUE(eventually([&] { return leds(root()) == "0001" && leds_asleep(); }, 10s)) << leds(root());

    // A blinking fault: the thread sleeps from edge to edge (50 ticks), and the LED still turns
    // on and off.
    led_events_queue_add(0, HOST_ABNORMAL_NET);
    ASSERT_TRUE(eventually([&] { return leds(root()) == "0010"; }, 5s)) << leds(root());
    EXPECT_TRUE(eventually([] {
        const uint64_t in = zarn_leds_next_tick_in();
        return in > 1 && in <= 51;
    }, 5s));
    ASSERT_TRUE(eventually([&] { return leds(root()) == "0000"; }, 5s)) << leds(root());
    ASSERT_TRUE(eventually([&] { return leds(root()) == "0010"; }, 5s)) << leds(root());
    led_events_queue_resolve(0, HOST_ABNORMAL_NET);
    EXPECT_TRUE(eventually([&] { return leds(root()) == "0001" && leds_asleep(); }, 5s)) << leds(root());

    // An LED event from outside is shown at once, and the thread goes back to sleep.
    event_led_callback(EVENT_RESET_LED_ON);
    EXPECT_TRUE(eventually([&] { return leds(root()) == "1111" && leds_asleep(); }, 5s)) << leds(root());
    event_led_callback(EVENT_RESET_LED_DOWN);
    EXPECT_TRUE(eventually([&] { return leds(root()) == "0000" && leds_asleep(); }, 5s)) << leds(root());
    // The normal state comes back when a state above it ends.
    led_events_queue_add(0, HOST_ABNORMAL_SYSTEM);
    EXPECT_TRUE(eventually([&] { return leds(root()) == "1000"; }, 5s)) << leds(root());
    led_events_queue_resolve(0, HOST_ABNORMAL_SYSTEM);
    EXPECT_TRUE(eventually([&] { return leds(root()) == "0001" && leds_asleep(); }, 5s)) << leds(root());
}

TEST_F(ServicesAtRest, TheKeyMonitorSleepsUntilAKeyEventAndDecidesAsItAlwaysDid)
{
    ASSERT_TRUE(eventually([] { return zarn_key_monitor_asleep(); }, 10s));
    LogCapture log;
    // Two clicks. Each press is held until the machine has accepted it (seven steps down).
    std::chrono::steady_clock::time_point released;
    for (int i = 0; i < 2; ++i) {
        fifo_->level(1);
        ASSERT_TRUE(eventually([] { return zarn_key_state_seen() == KEY_PRESS; }, 5s));
        EXPECT_FALSE(zarn_key_monitor_asleep());
        fifo_->level(0);
        released = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([] { return zarn_key_state_seen() == KEY_IDLE; }, 5s));
    }
    // Two seconds of idle steps after the second release decide the series.
    ASSERT_TRUE(eventually([&] { return !key_events(log).empty(); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - released, 1990ms);
    EXPECT_EQ(key_events(log), std::vector<std::string>{"readyBackup"});
    EXPECT_EQ(f_ready_backup.load(), 1);
    // The series is closed: the monitor sleeps again, and nothing more is decided.
    EXPECT_TRUE(eventually([] { return zarn_key_monitor_asleep(); }, 5s));
    exit_ready_backup_state();
    EXPECT_EQ(key_events(log).size(), 1u);
}

} // namespace
