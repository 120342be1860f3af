// The restart schedule and the run-time record on a clock of the test's own (the box's time,
// UTC+8): sleeping moves it on, so days pass at once. The reboot is the stub's: it only records
// "sync" and "reboot" in the box's command log. The last test starts the real scheduler thread,
// which stays for the life of the program, so it runs last.
#include "core/zarn_host_cmd.h"
#include "services/zarn_app_clock.h"
#include "services/zarn_backup_schedule.h"
#include "services/zarn_timer_app_restart.h"

#include "corvel_testkit.h"
#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_testkit.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::box_time;
using corvel_test::count_of;
using zarn_test::LogCapture;

namespace {

constexpr char kHostId[] = "02005e1020304321";

struct FakeClock {
    std::mutex lock;
    time_t now = 0;
    std::vector<unsigned> sleeps;
    bool frozen = false;      // time stands and sleeping takes real time
    bool real_pause = false;  // a short real pause per sleep, so other threads get on
    bool (*may_advance)(void) = nullptr; // while it says no, time stands
};
FakeClock g_clock;

time_t fake_now(void)
{
    std::lock_guard<std::mutex> lk(g_clock.lock);
    return g_clock.now;
}

void fake_sleep(unsigned seconds)
{
    bool pause;
    bool stands;
    {
        std::lock_guard<std::mutex> lk(g_clock.lock);
        stands = g_clock.frozen || (g_clock.may_advance != nullptr && !g_clock.may_advance());
        pause = g_clock.real_pause || stands;
        if (!stands) {
            g_clock.now += seconds;
            g_clock.sleeps.push_back(seconds);
        }
    }
    if (pause)
        std::this_thread::sleep_for(stands ? 20ms : 1ms);
}

void set_now(time_t t)
{
    std::lock_guard<std::mutex> lk(g_clock.lock);
    g_clock.now = t;
    g_clock.sleeps.clear();
}

std::vector<unsigned> sleeps()
{
    std::lock_guard<std::mutex> lk(g_clock.lock);
    return g_clock.sleeps;
}

void set_restart(int sw, int interval, int month, int day, int hour, int minute)
{
    product_set_restart_sw(sw);
    product_set_restart_interval(interval);
    product_set_restart_time("month", month);
    product_set_restart_time("day", day);
    product_set_restart_time("hour", hour);
    product_set_restart_time("minutes", minute);
}

std::string stored_date()
{
    return std::to_string(product_get_restart_time_info("month")) + "/" +
           std::to_string(product_get_restart_time_info("day")) + " " +
           std::to_string(product_get_restart_time_info("hour")) + ":" +
           std::to_string(product_get_restart_time_info("minutes"));
}

// The last installer settings published on "/appInsInfo", opened with the host random key.
std::optional<corvel_test::Published> app_settings(const LogCapture &log)
{
    return corvel_test::published_on(log.text(), "/appInsInfo", product_get_copy(product_get_random_key));
}

class Restart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(box_.start(), 0);
        static const zarn_app_clock_t clock{fake_now, fake_sleep};
        zarn_app_clock_set_for_test(&clock);
        zarn_timer_app_restart_reset_for_test();
        product_set_time_calibration(0);
        restart_busy_probe_set_for_test(nullptr);
    }
    void TearDown() override { restart_busy_probe_set_for_test(nullptr); }

    zarn_test::ProductBox box_{kHostId};
};

TEST_F(Restart, SwitchedOffNothingHappensWhateverTheDate)
{
    set_now(box_time(2025, 1, 1, 0, 0));
    set_restart(0, 90, 1, 1, 0, 0);
    LogCapture log;
    EXPECT_EQ(restart_timer_app_check(), 5);
    EXPECT_EQ(stored_date(), "1/1 0:0");
    EXPECT_FALSE(log.contains("host ready to restart"));
}

TEST_F(Restart, AtTheSlotTheDateMovesOnThenTheBoxRebootsOnceNoBackupRuns)
{
    set_restart(1, 90, 1, 1, 0, 0);
    set_now(box_time(2025, 12, 31, 23, 59));
    LogCapture log;
    EXPECT_EQ(restart_timer_app_check(), 60);
    EXPECT_EQ(stored_date(), "1/1 0:0");
    set_now(box_time(2026, 1, 1, 0, 0));
    EXPECT_EQ(restart_timer_app_check(), 0);
    EXPECT_TRUE(log.contains("host ready to restart and refresh next restart time ......."));
    EXPECT_EQ(stored_date(), "4/1 0:0"); // 90 days on
    // The new date is announced in the installer settings before the reboot.
    auto settings = app_settings(log);
    ASSERT_TRUE(settings) << log.text();
    EXPECT_NE(settings->inner.find(
                  R"("restart_month":4,"restart_day":1,"restart_hour":0,"restart_min":0,"restart_interval":90)"),
              std::string::npos)
        << settings->inner;

    // A backup (or an update) that runs is awaited in 30 s steps.
    static std::atomic<int> busy_looks{0};
    static zarn_test::ProductBox *box = &box_;
    busy_looks = 0;
    restart_busy_probe_set_for_test([] {
        // Nothing has rebooted while the backup runs.
        EXPECT_EQ(box->commands().find("reboot"), std::string::npos);
        return ++busy_looks <= 2;
    });
    set_now(box_time(2026, 1, 1, 0, 0));
    restart_timer_app_reboot();
    EXPECT_EQ(busy_looks.load(), 3);
    EXPECT_EQ(sleeps(), (std::vector<unsigned>{30, 30}));
    const std::string cmds = box_.commands();
    EXPECT_EQ(count_of(cmds, "reboot\n"), 1u) << cmds;
    EXPECT_LT(cmds.find("sync\n"), cmds.find("reboot\n"));
    // Still here (the stub did not end the process): the next look finds no slot.
    EXPECT_EQ(restart_timer_app_check(), 60);
}

TEST_F(Restart, TheSlotMinuteOnlyAndAPassedDateWaitsForNextYear)
{
    set_restart(1, 30, 1, 1, 0, 0);
    const struct {
        time_t now;
        int wait;
    } cases[] = {
        {box_time(2025, 1, 1, 0, 1), 60},   // a minute late
        {box_time(2025, 1, 1, 1, 0), 60},   // the hour after
        {box_time(2025, 2, 1, 0, 0), 60},   // another month
        {box_time(2025, 12, 31, 23, 59), 60},
        {box_time(2026, 1, 1, 0, 0), 0},    // next year's slot
    };
    for (const auto &c : cases) {
        set_now(c.now);
        EXPECT_EQ(restart_timer_app_check(), c.wait) << c.now;
    }
    EXPECT_EQ(stored_date(), "1/31 0:0");
    // A date that never comes (31 April) never triggers.
    set_restart(1, 30, 4, 31, 0, 0);
    for (int day = 29; day <= 31; ++day) {
        set_now(box_time(2025, 4, 1, 0, 0) + (day - 1) * 86400);
        EXPECT_EQ(restart_timer_app_check(), 60);
    }
}

TEST_F(Restart, RecorderCountsMinutesThenRecordsTheRealStartAndTheBackupSlot)
{
    // Five minutes counted before the clock is calibrated at 13:52 on a Friday.
    static int looks = 0;
    looks = 0;
    set_now(box_time(2025, 3, 14, 13, 47));
    static const zarn_app_clock_t clock{fake_now, [](unsigned s) {
                                            fake_sleep(s);
                                            if (++looks == 5)
                                                product_set_time_calibration(2);
                                        }};
    zarn_app_clock_set_for_test(&clock);
    LogCapture log;
    record_host_run_time_pthread();
    EXPECT_EQ(get_host_run_minutes(), 5);
    EXPECT_EQ(fake_now(), box_time(2025, 3, 14, 13, 52));
    EXPECT_EQ(get_host_run_time(true), box_time(2025, 3, 14, 13, 47));
    EXPECT_TRUE(log.contains("host real start time is week5- hour13-minutes47")) << log.text();
    // The weekly cloud backup: the next day, the start hour within 0-5, the start minute.
    EXPECT_TRUE(log.contains("host real upload time is week: 6,hour: 1,min:47"));
    const backup_data_time_t slot = backup_time_get();
    EXPECT_EQ(slot.weekday, 6);
    EXPECT_EQ(slot.hourdate, 1);
    EXPECT_EQ(slot.mindate, 47);
    // The next cloud backup: that Saturday in the slot's hour, remembered.
    EXPECT_STREQ(product_get_cloud_backup_time(), "2025年3月15日1时-2时");
    EXPECT_EQ(cloud_backup_time_get(), currnet_backup_time_get());
    EXPECT_EQ(cloud_backup_time_get(), box_time(2025, 3, 15, 1, 47) + 30 + ZARN_APP_ZONE_OFFSET);
}

// Last: the scheduler thread lives on after it.
TEST_F(Restart, ACommandStoredLeadsToOneRebootAtTheSlotWithTheRunTimeRecordedFirst)
{
    set_restart(0, 90, 1, 1, 0, 0);
    const std::string cmd = std::string(R"({"t":"cmd","sub":")") + kHostId +
                            R"(","opt":["restart_timer_sw","restart_timer_time","restart_interval"],)"
                            R"("p":[1,"3月14日2时30分","90"]})";
    ASSERT_EQ(host_cloud_cmd_handle(cmd.c_str()), 0);
    EXPECT_EQ(stored_date(), "3/14 2:30");
    EXPECT_EQ(product_get_restart_interval(), 90);

    // The box starts five minutes before the slot with its clock already set; time runs once the
    // run-time recorder has taken the start (on the box it does so within the first minute).
    const time_t start = box_time(2025, 3, 14, 2, 25);
    set_now(start);
    {
        std::lock_guard<std::mutex> lk(g_clock.lock);
        g_clock.real_pause = true;
        g_clock.may_advance = [] { return get_host_run_time(true) != 0; };
    }
    // What stands when the reboot is due: the date already moved on and announced.
    static LogCapture *log_at = nullptr;
    static std::mutex at_reboot_lock;
    static std::string date_at_reboot;
    static bool announced_at_reboot = false;
    static time_t time_at_reboot = 0;
    restart_busy_probe_set_for_test([] {
        std::lock_guard<std::mutex> lk(at_reboot_lock);
        time_at_reboot = fake_now();
        date_at_reboot = stored_date();
        announced_at_reboot = app_settings(*log_at).has_value();
        return false;
    });
    product_set_time_calibration(2);
    LogCapture log;
    log_at = &log;
    app_info_server();
    ASSERT_TRUE(corvel_test::eventually([&] { return box_.commands().find("reboot") != std::string::npos; }, 30s))
        << log.text();
    {
        std::lock_guard<std::mutex> lk(g_clock.lock);
        g_clock.frozen = true;
    }
    std::lock_guard<std::mutex> lk(at_reboot_lock);
    EXPECT_EQ(get_host_run_time(true), start);
    EXPECT_TRUE(log.contains("host real start time is week5- hour2-minutes25"));
    EXPECT_EQ(date_at_reboot, "6/12 2:30");
    EXPECT_TRUE(announced_at_reboot);
    EXPECT_EQ(time_at_reboot, box_time(2025, 3, 14, 2, 30)); // at the slot, not before
    auto settings = app_settings(log);
    ASSERT_TRUE(settings);
    EXPECT_NE(settings->inner.find(R"("restart_month":6,"restart_day":12,"restart_hour":2,"restart_min":30)"),
              std::string::npos);
    // Time stands now: no second reboot comes.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_of(box_.commands(), "reboot\n"), 1u) << box_.commands();
    product_set_restart_sw(0);
}

} // namespace
