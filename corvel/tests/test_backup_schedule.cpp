// The backup schedule on a clock the test sets: the weekly slot and its text, the weekly and
// daily looks, the "/host" messages that steer them, and the two loops running as threads
// against the box's broker in a test namespace.
#include "services/zarn_backup_schedule.h"

#include "bus/zarn_event_publish.h"
#include "corvel_testkit.h"
#include "services/zarn_app_clock.h"
#include "services/zarn_file.h"
#include "services_testkit.h"

#include "zarn_json.h"
#include "zarn_product.h"
#include "zarn_testkit.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using corvel_test::all_published_on;
using corvel_test::box_time;
using corvel_test::eventually;
using zarn_test::LogCapture;
using namespace std::chrono_literals;

namespace {

using namespace services_test;

// A clock that moves only when the test sets it; a sleeper wakes once it has reached its time.
struct ManualClock {
    std::mutex lock;
    std::condition_variable cv;
    time_t now = 0;

    void set(time_t t)
    {
        std::lock_guard<std::mutex> lk(lock);
        now = t;
        cv.notify_all();
    }
};

// Never destroyed: the schedule threads sleep on it until the process ends.
ManualClock &manual()
{
    static ManualClock *c = new ManualClock();
    return *c;
}

time_t manual_now(void)
{
    std::lock_guard<std::mutex> lk(manual().lock);
    return manual().now;
}

void manual_sleep(unsigned seconds)
{
    std::unique_lock<std::mutex> lk(manual().lock);
    const time_t until = manual().now + seconds;
    manual().cv.wait(lk, [&] { return manual().now >= until; });
}

const zarn_app_clock_t kManual = {manual_now, manual_sleep};

// A "/host" message as a local peer sends it: a one-entry list in a pack envelope, "i" 0 under
// the host random key or "i" 1 under the default key.
std::string host_message(const std::string &name, const std::string &value, int i = 0)
{
    const std::string inner = std::string("{\"mac\":\"") + kHostId + "\",\"sub\":\"\",\"mid\":\"70501\"," +
                              "\"plaintext\":{\"cols\":[\"" + name + "\"],\"dat\":[\"" + value + "\"]}}";
    const std::string key = i == 0 ? kRandomKey : product_get_copy(product_get_default_key);
    return corvel_test::envelope(kHostId, "", i, corvel_test::seal(key, inner));
}

void handle(const std::string &message)
{
    std::string copy = message;
    char topic[] = "/host";
    backup_cmd_handle(topic, copy.data());
}

// How many times the key event "backup" went out, read from the publishers' log lines.
size_t key_backups(const LogCapture &log)
{
    size_t n = 0;
    for (const auto &p : all_published_on(log.text(), "/key", kRandomKey))
        n += p.inner.find("\"cols\":[\"key\"],\"dat\":[\"backup\"]") != std::string::npos ? 1 : 0;
    return n;
}

class Schedule : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SuiteOptions o;
        o.files = false;
        suite_open(o);
        zarn_app_clock_set_for_test(&kManual);
        zarn_file_pause_unit_ms_set(1);
    }
    static void TearDownTestSuite() { suite_close(); }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        backup_schedule_reset_for_test();
        product_set_active_status(0); // a retried platform backup ends at once
    }
    void TearDown() override
    {
        if (zarn_test::in_test_namespace()) {
            EXPECT_TRUE(zarn_file_wait_idle(30000));
        }
    }
};

TEST_F(Schedule, TheSlotAndItsTextFollowTheStartTime)
{
    struct Case {
        const char *what;
        time_t start;
        backup_data_time_t slot;
        const char *text;
        time_t next;
    } cases[] = {
        {"Friday 13:47", box_time(2024, 3, 15, 13, 47, 10), {6, 1, 47}, "2024年3月16日1时-2时",
         box_time(2024, 3, 16, 1, 47, 30)},
        {"leap day, late", box_time(2024, 2, 29, 23, 10), {5, 5, 10}, "2024年3月1日5时-6时",
         box_time(2024, 3, 1, 5, 10, 30)},
        {"new year's eve, Sunday", box_time(2023, 12, 31, 2, 5), {1, 2, 5}, "2024年1月1日2时-3时",
         box_time(2024, 1, 1, 2, 5, 30)},
        {"Saturday noon", box_time(2024, 6, 8, 12, 0), {0, 0, 0}, "2024年6月9日0时-1时",
         box_time(2024, 6, 9, 0, 0, 30)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        manual().set(c.start);
        modify_backup_time_start();
        const backup_data_time_t s = backup_time_get();
        EXPECT_EQ(s.weekday, c.slot.weekday);
        EXPECT_EQ(s.hourdate, c.slot.hourdate);
        EXPECT_EQ(s.mindate, c.slot.mindate);
        EXPECT_EQ(product_get_copy(product_get_cloud_backup_time), c.text);
        // Remembered as the next cloud backup time, a UTC+8 time value.
        EXPECT_EQ(cloud_backup_time_get(), c.next + ZARN_APP_ZONE_OFFSET);
        EXPECT_EQ(currnet_backup_time_get(), c.next + ZARN_APP_ZONE_OFFSET);
        EXPECT_TRUE(log.contains("host upload time is week: " + std::to_string(c.slot.weekday) +
                                 ",hour: " + std::to_string(c.slot.hourdate) + ",min:" +
                                 std::to_string(c.slot.mindate)));
        EXPECT_TRUE(all_published_on(log.text(), "/appInsInfo", kRandomKey).empty()) << "not published at start";
    }

    // A week ahead, without remembering, and published; the base itself.
    LogCapture log;
    const time_t base = box_time(2024, 12, 28, 9, 0) + ZARN_APP_ZONE_OFFSET;
    const time_t remembered = cloud_backup_time_get();
    refresh_cloud_backup_time(base, 1, 0, 0, 1);
    EXPECT_EQ(product_get_copy(product_get_cloud_backup_time), "2025年1月4日0时-1时");
    EXPECT_EQ(currnet_backup_time_get(), box_time(2025, 1, 4, 0, 0, 30) + ZARN_APP_ZONE_OFFSET);
    EXPECT_EQ(cloud_backup_time_get(), remembered);
    const auto app = all_published_on(log.text(), "/appInsInfo", kRandomKey);
    ASSERT_EQ(app.size(), 1u) << log.text();
    EXPECT_NE(app[0].inner.find("\"cloud_backup_time\":\"2025年1月4日0时-1时\""), std::string::npos) << app[0].inner;
    refresh_cloud_backup_time(base, 0, 1, 1, 0);
    EXPECT_EQ(product_get_copy(product_get_cloud_backup_time), "2024年12月28日0时-1时");
    EXPECT_EQ(cloud_backup_time_get(), base);
}

TEST_F(Schedule, WeeklyBackupAndDailyRetriesAtTheSlotMinute)
{
    LogCapture log;
    modify_timer_time(6, 1, 47); // Saturday 01:47
    // Saturday 2024-03-16 01:47: the weekly full backup, once in its minute; the daily look
    // leaves the slot weekday to it.
    manual().set(box_time(2024, 3, 16, 1, 47, 1));
    EXPECT_EQ(create_timer_service(6, 1, 47), 0);
    EXPECT_EQ(is_reach_backup_time(6, 1, 47), 0);
    EXPECT_EQ(backup_weekly_tick(), 1);
    EXPECT_EQ(backup_daily_tick(), 0);
    manual().set(box_time(2024, 3, 16, 1, 47, 40));
    EXPECT_EQ(backup_weekly_tick(), 0) << "a minute is served once";
    EXPECT_EQ(key_backups(log), 1u);
    EXPECT_TRUE(log.contains("current time is 6 and hour is 1 and minute is 47"));

    // Sunday 01:47: nothing without a request or a failed platform backup.
    manual().set(box_time(2024, 3, 17, 1, 47));
    EXPECT_EQ(create_timer_service(6, 1, 47), -1);
    EXPECT_EQ(is_reach_backup_time(6, 1, 47), 1);
    EXPECT_EQ(backup_weekly_tick(), 0);
    EXPECT_EQ(backup_daily_tick(), 0);
    EXPECT_TRUE(log.contains("current time of timer is not reach:[week=0,hour=1,min=47]"));

    // A failed platform backup: retried at 01:47 every day but Saturday until one succeeds.
    handle(host_message("webBackup", "fail"));
    EXPECT_EQ(backup_last_web_status_get(), 1);
    int retries = 0;
    for (int day = 18; day <= 24; ++day) {
        manual().set(box_time(2024, 3, day, 1, 46, 59));
        EXPECT_EQ(backup_daily_tick(), 0);
        manual().set(box_time(2024, 3, day, 1, 47, 2));
        const int r = backup_daily_tick();
        EXPECT_EQ(r, day == 23 ? 0 : 2) << "day " << day;
        retries += r == 2;
        ASSERT_TRUE(zarn_file_wait_idle(30000));
    }
    EXPECT_EQ(retries, 6);
    EXPECT_EQ(corvel_test::count_of(log.text(), "create host_backup_oper_thread thread success"), 6u);
    handle(host_message("webBackup", "success"));
    manual().set(box_time(2024, 3, 25, 1, 47));
    EXPECT_EQ(backup_daily_tick(), 0);

    // A requested backup waits for the next slot minute and goes out as the key event.
    handle(host_message("needBackup", "need"));
    EXPECT_EQ(backup_flag_cmd_get(), 1);
    manual().set(box_time(2024, 3, 26, 1, 47));
    EXPECT_EQ(backup_daily_tick(), 1);
    EXPECT_EQ(backup_flag_cmd_get(), 0);
    EXPECT_EQ(key_backups(log), 2u);
}

TEST_F(Schedule, HostMessagesSteerTheFlags)
{
    LogCapture log;
    struct Step {
        std::string message;
        int flag, web, sd;
    } steps[] = {
        {host_message("needBackup", "need"), 1, 0, 0},
        {host_message("needBackup", "ok"), 0, 0, 0},
        {host_message("webBackup", "fail"), 0, 1, 0},
        {host_message("webBackup", "success", 1), 0, 0, 0}, // "i" 1: the default key
        {host_message("sdBackup", "fail"), 0, 0, 2},
        {host_message("sdBackup", "success"), 0, 0, 0},
        {host_message("sdBackup", "need"), 1, 0, 2},
        {host_message("sdBackup", "ok"), 0, 0, 2},
        // Malformed messages are ignored.
        {"not json", 0, 0, 2},
        {R"({"t":"pack","pack":"x"})", 0, 0, 2},
        {R"({"t":"pack","i":"0","pack":"x"})", 0, 0, 2},
        {corvel_test::envelope(kHostId, "", 0, corvel_test::seal("0123456789abcdef", "{}")), 0, 0, 2},
        {corvel_test::envelope(kHostId, "", 0,
                               corvel_test::seal(kRandomKey, "{\"plaintext\":{\"cols\":[\"webBackup\"]}}")),
         0, 0, 2},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.message);
        handle(s.message);
        EXPECT_EQ(backup_flag_cmd_get(), s.flag);
        EXPECT_EQ(backup_last_web_status_get(), s.web);
        EXPECT_EQ(backup_last_sd_status_get(), s.sd);
    }
    for (const char *line : {"json_pack is null", "json_i is null", "json_i type  is error",
                             "plaintext_json of backup_cmd is NULL",
                             "cols_json or dat_json of backup_cmd_handle is NULL"})
        EXPECT_TRUE(log.contains(line)) << line;

    // "sdBackup" "need" moves the next backup time to the next day's slot and publishes it.
    const auto app = all_published_on(log.text(), "/appInsInfo", kRandomKey);
    ASSERT_EQ(app.size(), 1u);

    // With the last card backup failed, a card that comes in gets a card backup at once.
    handle(host_message("sdCard", "mounted"));
    EXPECT_TRUE(log.contains("The SD card is inserted"));
    EXPECT_TRUE(corvel_test::wait_log(log, "create host_backup_oper_thread thread success"));
    ASSERT_TRUE(zarn_file_wait_idle(30000));
    handle(host_message("sdBackup", "success"));
    handle(host_message("sdCard", "mounted"));
    EXPECT_EQ(corvel_test::count_of(log.text(), "create host_backup_oper_thread thread success"), 1u);
}

TEST_F(Schedule, TheLoopsRunOnTheClockAndListenOnTheBus)
{
    LogCapture log;
    auto peer = corvel_test::mqtt_peer(*suite().broker, "key-watch", kMqttUser, kMqttPsw, {"/key"});
    manual().set(box_time(2024, 3, 15, 13, 47, 10)); // Friday
    http_so_and_host_pthread();
    backup_service_func();
    ASSERT_TRUE(corvel_test::wait_log(log, "host upload time is week: 6,hour: 1,min:47"));
    ASSERT_TRUE(corvel_test::wait_log(log, "current time of timer is not reach:[week=5,hour=13,min=47]"));
    ASSERT_TRUE(corvel_test::wait_log(log, "create time_send_backup_event thread success"));

    // Whatever went out on "/key" before is through once this marker arrives.
    event_type_1_publish("/key", "key", "marker", 0, nullptr);
    for (;;) {
        auto m = peer->wait(5s);
        ASSERT_TRUE(m);
        if (zarn_test::open_pack(m->payload, kRandomKey).find("\"dat\":[\"marker\"]") != std::string::npos)
            break;
    }
    auto key_events = [&](std::chrono::milliseconds limit) {
        int n = 0;
        while (auto m = peer->wait(limit)) {
            n += zarn_test::open_pack(m->payload, kRandomKey).find("\"dat\":[\"backup\"]") != std::string::npos;
            limit = 300ms;
        }
        return n;
    };
    // Saturday 01:47, hours later in one step: the weekly loop asks for the backup once.
    manual().set(box_time(2024, 3, 16, 1, 47, 5));
    EXPECT_EQ(key_events(5s), 1);
    manual().set(box_time(2024, 3, 16, 1, 48, 1));
    EXPECT_EQ(key_events(500ms), 0);

    // A request on "/host" reaches the listener; the daily loop serves it on Sunday's slot.
    event_host_publish("needBackup", "need", 0);
    ASSERT_TRUE(eventually([] { return backup_flag_cmd_get() == 1; }));
    manual().set(box_time(2024, 3, 17, 1, 47, 3));
    EXPECT_EQ(key_events(5s), 1);
    EXPECT_EQ(backup_flag_cmd_get(), 0);
}

} // namespace
