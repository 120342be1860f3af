// The configuration key: real input events written into a FIFO at the key's device path, the
// press machine stepped tick by tick (one step stands for 10 ms), the key events read back from
// the publisher's log lines and the LED engine's queue, and the factory reset against a box
// root whose files it erases, with the reboot recorded by the stub.
#include "bus/zarn_uds_room.h"
#include "services/zarn_key.h"
#include "services/zarn_leds.h"
#include "services/zarn_test_node.h"

#include "corvel_testkit.h"
#include "selmo_testkit.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <chrono>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <string>
#include <thread>
#include <vector>

using namespace selmo_test;
using zarn_test::LogCapture;

namespace {

// The values of the key events on topic ("/key" or "/host"), oldest first, opened with key.
std::vector<std::string> events_on(const LogCapture &log, const char *topic, const std::string &key = kRandomKey)
{
    std::vector<std::string> out;
    for (const corvel_test::Published &p : corvel_test::all_published_on(log.text(), topic, key)) {
        zarn_json_ptr inner(cJSON_Parse(p.inner.c_str()));
        const cJSON *plain = cJSON_GetObjectItem(inner.get(), "plaintext");
        const char *col = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "cols"), 0));
        const char *dat = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "dat"), 0));
        EXPECT_EQ(p.tcid, kHostId);
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(inner.get(), "sub")), "");
        out.push_back(std::string(col != nullptr ? col : "?") + "=" + (dat != nullptr ? dat : "?"));
    }
    return out;
}

class Key : public ::testing::Test {
protected:
    Key() : box_(kHostId) {}
    void SetUp() override
    {
        corvel_test::write_box_params(root(), kRandomKey, kMqttUser, kMqttPsw);
        ASSERT_EQ(box_.start(), 0);
        make_led_files(root());
        zarn_leds_reset();
        zarn_leds_manual_set(true);
        leds_init(nullptr);
        ticks(1);
        host_led_started_api();
        ticks(3);
        zarn_key_reset();
        zarn_key_second_ms_set(10);
        flag_test_node = TEST_IDLE;
        fifo_ = std::make_unique<KeyFifo>(root());
    }
    void TearDown() override
    {
        fifo_.reset();
        zarn_key_second_ms_set(1000);
        flag_test_node = TEST_IDLE;
        zarn_leds_reset();
    }
    zarn_test::TempRoot &root() { return box_.root; }
    key_class_t &key() { return *zarn_key_object(); }
    void press(int held) { fifo_->press(held); }
    void click() { press(10); }
    void clicks(int n)
    {
        for (int i = 0; i < n; ++i) {
            click();
            key_steps(20);
        }
    }

    zarn_test::ProductBox box_;
    std::unique_ptr<KeyFifo> fifo_;
};

TEST_F(Key, PressesShorterThanSevenTicksAreBounces)
{
    struct row {
        int held;
        int clicks;
    };
    const row rows[] = {{1, 0}, {3, 0}, {6, 0}, {7, 1}, {50, 1}};
    for (const row &r : rows) {
        zarn_key_reset();
        press(r.held);
        EXPECT_EQ(key().touch_continue_count, r.clicks) << r.held;
        EXPECT_EQ(key().state, KEY_IDLE) << r.held;
    }
    // A lone click changes nothing once its series ends.
    LogCapture log;
    key_steps(250);
    EXPECT_EQ(key().touch_continue_count, 0);
    EXPECT_TRUE(events_on(log, "/key").empty());
}

TEST_F(Key, TwoClicksPrepareABackupAndOneMoreConfirmsIt)
{
    LogCapture log;
    clicks(2);
    key_steps(199 - 20); // 199 idle ticks since the second release
    EXPECT_TRUE(events_on(log, "/key").empty());
    key_steps(1);
    EXPECT_EQ(events_on(log, "/key"), std::vector<std::string>{"key=readyBackup"});
    EXPECT_EQ(f_ready_backup.load(), 1);

    click();
    key_steps(199);
    EXPECT_EQ(events_on(log, "/key").size(), 1u);
    key_steps(1);
    EXPECT_EQ(events_on(log, "/key"), (std::vector<std::string>{"key=readyBackup", "key=backup"}));
    EXPECT_EQ(f_ready_backup.load(), 0);
}

TEST_F(Key, ThreeClicksPrepareARestoreAndAThreeSecondHoldConfirmsIt)
{
    LogCapture log;
    clicks(3);
    key_steps(200);
    EXPECT_EQ(events_on(log, "/key"), std::vector<std::string>{"key=readyRestore"});
    EXPECT_EQ(f_ready_restore.load(), 1);

    fifo_->level(1);
    key_steps(7 + 299); // accepted, then 299 ticks held
    EXPECT_EQ(events_on(log, "/key").size(), 1u);
    key_steps(1);
    EXPECT_EQ(events_on(log, "/key"), (std::vector<std::string>{"key=readyRestore", "key=sdRestore"}));
    EXPECT_EQ(f_ready_restore.load(), 0);
    EXPECT_NE(root().read("/data/taldero/data/system_oper.log").find("]restore"), std::string::npos);
    // The release that follows is no click.
    fifo_->level(0);
    key_steps(3);
    EXPECT_EQ(key().touch_continue_count, 0);
    key_steps(300);
    EXPECT_EQ(events_on(log, "/key").size(), 2u);
}

TEST_F(Key, ClickSeriesDecideByTheirLength)
{
    struct row {
        int clicks;
        bool test_config;
        std::vector<std::string> events;
    };
    const row rows[] = {
        {1, false, {}},
        {4, false, {}},
        {5, false, {"key=matching"}},
        {6, false, {"key=matching"}},
        {17, false, {"key=matching"}},
        {18, false, {}},
    };
    for (const row &r : rows) {
        zarn_key_reset();
        LogCapture log;
        clicks(r.clicks);
        key_steps(250);
        EXPECT_EQ(events_on(log, "/key"), r.events) << r.clicks;
        EXPECT_EQ(key().touch_continue_count, 0) << r.clicks;
    }
    // Four clicks, or one, cancel a waiting backup.
    f_ready_backup = 0;
    f_ready_restore = 1;
    clicks(4);
    key_steps(250);
    EXPECT_EQ(f_ready_restore.load(), 0);
}

TEST_F(Key, SeriesWithAGapOfMoreThanTwoSecondsAreSeparate)
{
    LogCapture log;
    click();
    key_steps(250); // the first series ends alone
    click();
    key_steps(250);
    EXPECT_TRUE(events_on(log, "/key").empty());
    // A hold of 5 s counts as one click at its release and confirms a waiting backup.
    f_ready_backup = 1;
    press(500);
    key_steps(200);
    EXPECT_EQ(events_on(log, "/key"), std::vector<std::string>{"key=backup"});
}

TEST_F(Key, TenSecondHoldResetsTheBoxAndRebootsOnce)
{
    const char *const erased[] = {"/data/taldero/host.db", "/data/taldero/data/database/fastcon_info.db",
                                  "/data/taldero/deviceStatus/a1.json", "/data/taldero/sqlite3.tmp"};
    const char *const kept[] = {"/data/taldero/keep.txt", "/data/taldero/data/database/other.db",
                                "/data/taldero/.hidden.db", "/data/taldero/data/MACFile.config"};
    for (const char *f : erased)
        root().write(f, "x");
    for (const char *f : kept)
        if (!root().exists(f))
            root().write(f, "x");
    root().write("/var/commands.log", "");
    const std::string old_key = box_.param_text("randomkey");
    ASSERT_EQ(old_key, kRandomKey);

    LogCapture log;
    fifo_->level(1);
    key_steps(7 + 999);
    EXPECT_TRUE(events_on(log, "/key").empty());
    // The next step resets: it waits for the release, which comes while it waits.
    std::thread releaser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fifo_->level(0);
    });
    key_steps(1);
    releaser.join();

    EXPECT_EQ(events_on(log, "/key"), std::vector<std::string>{"key=reset"});
    // The reset made a new host random key; the last event already goes out under it.
    const std::string new_key = product_get_copy(product_get_random_key);
    EXPECT_NE(new_key, kRandomKey);
    EXPECT_EQ(events_on(log, "/host", new_key), std::vector<std::string>{"reset=done"});
    for (const char *f : erased)
        EXPECT_FALSE(root().exists(f)) << f;
    for (const char *f : kept)
        EXPECT_TRUE(root().exists(f)) << f;
    EXPECT_FALSE(root().exists("/data/taldero/deviceStatus"));
    EXPECT_NE(box_.param_text("randomkey"), old_key); // the parameter files were cleared
    EXPECT_EQ(led_events_get(0, HOST_RESETING), 0);
    EXPECT_NE(root().read("/data/taldero/data/system_oper.log").find("]reset"), std::string::npos);
    const std::string cmds = box_.commands();
    EXPECT_EQ(corvel_test::count_of(cmds, "reboot\n"), 1u) << cmds;
    EXPECT_LT(cmds.find("systemctl stop mosquitto"), cmds.find("reboot"));
}

TEST_F(Key, EighteenClicksWithTheTestFileBroadcastAndReset)
{
    root().write("/data/taldero/data/test.config", "");
    root().write("/data/taldero/host.db", "x");
    root().write("/var/commands.log", "");
    scene_id_default_set(-1);
    LogCapture log;
    clicks(18);
    key_steps(200);
    EXPECT_EQ(scene_id_default_get(), 253); // the reset scene went to the mesh first
    EXPECT_EQ(events_on(log, "/key"), std::vector<std::string>{"key=reset"});
    EXPECT_FALSE(root().exists("/data/taldero/host.db"));
    EXPECT_NE(root().read("/data/taldero/data/system_oper.log").find("]reset Broadcast"), std::string::npos);
    EXPECT_EQ(corvel_test::count_of(box_.commands(), "reboot\n"), 1u);
}

TEST_F(Key, AClickEndsAFailureIndicationAndNothingElse)
{
    LogCapture log;
    led_events_queue_add(0, HOST_BACKUP_FAIL);
    click();
    ticks(2);
    EXPECT_EQ(led_events_get(0, HOST_BACKUP_FAIL), -1);
    key_steps(250);
    EXPECT_TRUE(events_on(log, "/key").empty());
}

TEST_F(Key, DuringAFactoryTestPressesLightTheLedsAndDecideNothing)
{
    LogCapture log;
    flag_test_node = TEST_START;
    fifo_->level(1);
    key_steps(8);
    ticks(1);
    EXPECT_EQ(leds(root()), "1111");
    fifo_->level(0);
    key_steps(2);
    ticks(1);
    EXPECT_EQ(leds(root()), "0000");
    clicks(2);
    key_steps(250);
    EXPECT_TRUE(events_on(log, "/key").empty());
    // A restore waiting from before the test can still be confirmed.
    f_ready_restore = 1;
    fifo_->level(1);
    key_steps(7 + 300);
    fifo_->level(0);
    EXPECT_EQ(events_on(log, "/key"), std::vector<std::string>{"key=sdRestore"});
}

TEST_F(Key, CaptureReadsOnlyTheKeysOwnEventsAndEndsAtTheEndOfTheDevice)
{
    set_LOGLEVEL(48 | LOGLEVEL_KEY);
    LogCapture log;
    fifo_->raw(EV_KEY, 30, 1); // another key
    fifo_->raw(EV_REL, 0, 1);  // another type
    fifo_->level(2);           // auto-repeat counts as pressed
    EXPECT_EQ(key_get_value(&key()), 0);
    EXPECT_TRUE(corvel_test::wait_log(log, "other event:2"));
    fifo_->level(0);
    EXPECT_EQ(key_get_value(&key()), 1);
    fifo_->close_device();
    EXPECT_TRUE(log.contains("Failed to read"));
    // Without its device the capture ends at once.
    std::remove(root().at("/dev/input/event0").c_str());
    key_event_capture_task(nullptr);
    EXPECT_TRUE(log.contains("!!!!!!!!!! Failed to open key event file !!!!!!!!"));
    set_LOGLEVEL(48);
}

} // namespace
