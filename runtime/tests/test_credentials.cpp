/*
 * Checks the product's credential and clock routines against Box, a ProductBox with a fixed host
 * id whose stub commands are recorded in /var/commands.log. The credential tests start the box and
 * check four things: the random key, MQTT user, MQTT password and Redis password are created once
 * and in order, stored in the parameter file, written into the servers' configuration files before
 * their restarts, and kept out of the log. They also check that a factory reset makes new ones.
 * The clock tests cover generate_random_string, the time text, product_set_systime with its
 * timedatectl sequence and read-back, and the calibration state 0, 1 or 2 under manual, automatic
 * and concurrent calls. The last test runs the one-time calibration hook in a death-test child.
 */
#include "zarn_credentials.h"
#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_test_end.h"
#include "zarn_testkit.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

// The parameter file below the box root that the credentials are stored in.
constexpr const char kParams[] = "/data/taldero/data/zarn_params.json";
// The host id the box starts with; the MQTT user is expected to equal it.
constexpr const char kHostId[] = "02fc000000015678";
// The 62 characters the random key is expected to be drawn from.
constexpr const char kKeyTable[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Where the stub commands record each command line they were asked to run.
constexpr const char kCommands[] = "/var/commands.log";

// The box of these tests: their host id, and the servers' configurations unless told otherwise.
struct Box : zarn_test::ProductBox {
    // With server_files false the box has no servers' configurations in /etc to copy.
    explicit Box(bool server_files = true) : ProductBox(kHostId, server_files) {}
};

bool all_of_table(const std::string &s, const char *table)
{
    for (char c : s) {
        // The NUL check is needed because strchr finds the table's own terminator for '\0'.
        if (c == '\0' || strchr(table, c) == nullptr)
            return false;
    }
    return true;
}

// Accepts exactly 32 characters of digits and upper-case A to F; lower case fails.
bool upper_hex(const std::string &s)
{
    if (s.size() != 32)
        return false;
    for (char c : s) {
        if (!isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F'))
            return false;
    }
    return true;
}

mode_t mode_of(const std::string &path)
{
    // The zeroed struct makes a failed stat give mode 0, which fails any mode check.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    // Searching again from at + 1 also counts overlapping matches.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

void expect_no_secrets(const std::string &log, const std::vector<std::string> &secrets)
{
    for (const std::string &s : secrets) {
        // An empty secret would match at position 0 of any log, so it stops the check outright.
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(log.find(s), std::string::npos) << "secret in the log: " << s;
    }
}

} // namespace

TEST(CredentialsStart, FirstStartCreatesAllSecondStartNothing)
{
    Box box;
    LogCapture cap;
    ASSERT_EQ(box.start(), 0);

    const std::string key = product_get_random_key();
    const std::string user = product_get_mqttuser();
    const std::string psw = product_get_mqttpsw();
    EXPECT_EQ(key.size(), 16u);
    EXPECT_TRUE(all_of_table(key, kKeyTable)) << key;
    EXPECT_EQ(user, kHostId);
    // The password is 32 upper-case hex characters and the Redis password is the same string.
    EXPECT_TRUE(upper_hex(psw)) << psw;
    EXPECT_STREQ(product_get_redispsw(), psw.c_str());
    EXPECT_EQ(box.param_text("randomkey"), key);
    EXPECT_EQ(box.param_text("mqttUser"), user);
    EXPECT_EQ(box.param_text("mqttPsw"), psw);
    EXPECT_EQ(box.param_text("redisPsw"), psw);

    // Created in order: each new member is added at the end of the parameter object.
    std::string text = box.root.read(kParams);
    // The positions of the four keys in the file text show the order in which they were added.
    size_t k = text.find("\"randomkey\""), u = text.find("\"mqttUser\""), m = text.find("\"mqttPsw\""),
           r = text.find("\"redisPsw\"");
    ASSERT_NE(r, std::string::npos) << text;
    EXPECT_LT(k, u);
    EXPECT_LT(u, m);
    EXPECT_LT(m, r);

    // The servers' files, written before their restarts.
    EXPECT_EQ(box.root.read("/data/taldero/configs/mosquitto.conf"), "listener 1883\nallow_anonymous false\n");
    std::string passwd = box.root.read("/data/taldero/configs/mqtt_passwd");
    // The password file line starts with the user and a $7$ hash, and the plain password never
    // appears in it.
    EXPECT_EQ(passwd.rfind(user + ":$7$", 0), 0u) << passwd;
    EXPECT_EQ(passwd.find(psw), std::string::npos);
    EXPECT_EQ(mode_of(box.root.at("/data/taldero/configs/mqtt_passwd")), 0600u);
    EXPECT_EQ(box.root.read("/data/taldero/configs/redis.conf"),
              "port 6379\nappendonly yes\nrequirepass " + psw + "\n");
    EXPECT_EQ(mode_of(box.root.at("/data/taldero/configs/redis.conf")), 0600u);
    std::string cmds = box.commands();
    size_t mq = cmds.find("systemctl restart mosquitto\n"), rd = cmds.find("systemctl restart redis\n");
    ASSERT_NE(mq, std::string::npos) << cmds;
    ASSERT_NE(rd, std::string::npos) << cmds;
    // mosquitto is restarted before redis.
    EXPECT_LT(mq, rd);
    // Secrets are logged as asterisks only.
    EXPECT_TRUE(cap.contains("mqttPsw is ********")) << cap.text();
    EXPECT_TRUE(cap.contains("cmd is systemctl restart mosquitto")) << cap.text();
    EXPECT_TRUE(cap.contains("cmd is systemctl restart redis")) << cap.text();

    // Second start: everything is loaded, nothing is created or restarted.
    unlink(box.root.at(kCommands).c_str());
    std::string passwd_before = passwd;
    ASSERT_EQ(box.start(), 0);
    EXPECT_EQ(box.commands(), "");
    EXPECT_STREQ(product_get_random_key(), key.c_str());
    EXPECT_STREQ(product_get_mqttuser(), user.c_str());
    EXPECT_STREQ(product_get_mqttpsw(), psw.c_str());
    EXPECT_STREQ(product_get_redispsw(), psw.c_str());
    EXPECT_EQ(box.root.read("/data/taldero/configs/mqtt_passwd"), passwd_before);
    // The second start logs the load path for each key, with the secrets masked.
    EXPECT_TRUE(cap.contains("randomkey is already exists! -> ********")) << cap.text();
    EXPECT_TRUE(cap.contains(std::string("mqttUser is already exists! -> ") + kHostId)) << cap.text();
    EXPECT_TRUE(cap.contains("mqttPsw is already exists! -> ********")) << cap.text();
    EXPECT_TRUE(cap.contains("redisPsw is already exists! -> ********")) << cap.text();

    expect_no_secrets(cap.text(), {key, psw});
}

TEST(CredentialsStart, ServerConfigurationFixtures)
{
    // redis_src, if set, is written to /etc/redis.conf; the copy must start with
    // redis_expected_head and then the requirepass line.
    struct Case {
        const char *name;
        bool files;
        const char *redis_src;
        const char *redis_expected_head;
    } cases[] = {
        {"no line end at the end", true, "port 6379", "port 6379\n"},
        {"no configurations in /etc", false, nullptr, ""},
    };
    for (const Case &c : cases) {
        Box box(c.files);
        if (c.redis_src)
            box.root.write("/etc/redis.conf", c.redis_src);
        LogCapture cap;
        ASSERT_EQ(box.start(), 0) << c.name;
        std::string psw = product_get_mqttpsw();
        EXPECT_EQ(box.param_text("redisPsw"), psw) << c.name;
        EXPECT_EQ(box.root.read("/data/taldero/configs/redis.conf"),
                  std::string(c.redis_expected_head) + "requirepass " + psw + "\n")
            << c.name;
        EXPECT_EQ(box.root.exists("/data/taldero/configs/mosquitto.conf"), c.files) << c.name;
        if (!c.files) {
            EXPECT_TRUE(cap.contains("cp /etc/mosquitto.conf /data/taldero/configs/mosquitto.conf failed")) << cap.text();
        }
        EXPECT_EQ(box.root.read("/data/taldero/configs/mqtt_passwd").rfind(std::string(kHostId) + ":$7$", 0), 0u);
        expect_no_secrets(cap.text(), {psw, product_get_random_key()});
    }
}

TEST(CredentialsStart, FactoryResetMakesNewSecrets)
{
    Box box;
    ASSERT_EQ(box.start(), 0);
    const std::string key = product_get_random_key();
    const std::string psw = product_get_mqttpsw();
    std::string passwd = box.root.read("/data/taldero/configs/mqtt_passwd");

    // The factory reset removes the parameter file and its copies first.
    unlink(box.root.at(kParams).c_str());
    // The parameter file has ten numbered backup copies, all removed along with the extra backup
    // below.
    for (int i = 0; i < 10; ++i)
        unlink(box.root.at("/data/taldero/data/params_file_bk_" + std::to_string(i)).c_str());
    unlink(box.root.at("/usr/local/etc/zarn_params_bk.json").c_str());
    unlink(box.root.at(kCommands).c_str());
    LogCapture cap;
    EXPECT_EQ(reset_host_randomkey_psw(), 0);
    EXPECT_NE(product_get_random_key(), key);
    EXPECT_NE(product_get_mqttpsw(), psw);
    EXPECT_STREQ(product_get_redispsw(), product_get_mqttpsw());
    EXPECT_EQ(box.param_text("randomkey"), product_get_random_key());
    std::string passwd_after = box.root.read("/data/taldero/configs/mqtt_passwd");
    EXPECT_NE(passwd_after, passwd);
    // Exactly one line for the host id shows that the reset replaced the user's entry rather than
    // adding another.
    EXPECT_EQ(count_of(passwd_after, std::string(kHostId) + ":"), 1) << passwd_after;
    EXPECT_EQ(box.commands(), "systemctl restart mosquitto\nsystemctl restart redis\n");
    expect_no_secrets(cap.text(), {product_get_random_key(), product_get_mqttpsw()});
}

TEST(CredentialsRandom, StringsComeFromTheirTable)
{
    const char table[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char buf[2001];
    // Filling with X shows whether the function writes the terminator itself.
    memset(buf, 'X', sizeof buf);
    generate_random_string(buf, 2000);
    std::string s(buf);
    // Length 2000 means the NUL was written at buf[2000], just past the drawn characters.
    EXPECT_EQ(s.size(), 2000u);
    EXPECT_TRUE(all_of_table(s, table));
    // 2000 draws over 62 characters leave none of them out in practice (p < 1e-12).
    for (const char *c = table; *c; ++c)
        EXPECT_NE(s.find(*c), std::string::npos) << *c;

    char a[7], b[7];
    generate_random_string(a, 6);
    generate_random_string(b, 6);
    EXPECT_EQ(strlen(a), 6u);
    // Two 6-character draws from 62 characters have 62^6, about 5.7e10, outcomes, so equal strings
    // would point to a repeated seed.
    EXPECT_STRNE(a, b);
    char empty[1] = {'X'};
    // A length of 0 writes only the terminator.
    generate_random_string(empty, 0);
    EXPECT_EQ(empty[0], '\0');
}

TEST(Clock, SystemTimeText)
{
    std::string now = product_get_systime();
    // 19 characters is the length of YYYY-MM-DD HH:MM:SS.
    ASSERT_EQ(now.size(), 19u) << now;
    int y, mo, d, h, mi, s;
    EXPECT_EQ(sscanf(now.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s), 6) << now;
    EXPECT_EQ(product_get_systime(), product_get_systime()); // the record's own field

    // The system's own zone, as date prints it: no shift of its own.
    const time_t second = 1700000000; // 2023-11-14 22:13:20 UTC
    const struct {
        const char *tz, *text;
    } zones[] = {{"UTC", "2023-11-14 22:13:20"}, {"Asia/Shanghai", "2023-11-15 06:13:20"}};
    for (const auto &z : zones) {
        zarn_test::TimeZoneGuard zone(z.tz);
        EXPECT_EQ(product_get_systime_at(second), z.text) << z.tz;
        // date run in the same zone must print the same text, which shows the function applies no
        // shift of its own.
        const std::string date = zarn_test::sh("date -d @1700000000 '+%Y-%m-%d %H:%M:%S'");
        EXPECT_EQ(date, std::string(z.text) + "\n") << "date itself, in " << z.tz;
    }
}

TEST(Clock, SetSystemTime)
{
    struct Case {
        const char *name;
        const char *text;
        int hours;
        // Set by writing /var/timedatectl_now, which the stub timedatectl status reads.
        const char *clock_reads; // what timedatectl status reports; null: the time it was set to
        int rc;
        const char *commands;
    } cases[] = {
        {"set and read back", "2024-01-05 03:04:05", 0, nullptr, 0,
         "timedatectl set-ntp false\ntimedatectl set-time 2024-01-05 03:04:05\ntimedatectl status\n"
         "timedatectl set-ntp true\n"},
        {"seconds differ", "2024-01-05 03:04:05", 0, "2024-01-05 03:04:59", 0, nullptr},
        {"minutes differ", "2024-01-05 03:04:05", 0, "2024-01-05 03:05:05", -1, nullptr},
        {"hours added", "2024-01-05 23:30:00", 1, nullptr, 0,
         "timedatectl set-ntp false\ntimedatectl set-time 2024-01-06 00:30:00\ntimedatectl status\n"
         "timedatectl set-ntp true\n"},
        {"five fields", "2024-01-05 03:04", 0, nullptr, -1, ""},
        {"not a time", "now; reboot", 0, nullptr, -1, ""},
        {"empty", "", 0, nullptr, -1, ""},
    };
    for (const Case &c : cases) {
        Box box;
        if (c.clock_reads)
            box.root.write("/var/timedatectl_now", std::string(c.clock_reads) + "\n");
        LogCapture cap;
        EXPECT_EQ(product_set_systime(c.text, c.hours), c.rc) << c.name;
        if (c.commands) {
            EXPECT_EQ(box.commands(), c.commands) << c.name;
        } else {
            // Even when the read-back fails, NTP is turned back on exactly once.
            EXPECT_EQ(count_of(box.commands(), "timedatectl set-ntp true\n"), 1) << c.name;
        }
        if (c.clock_reads && c.rc != 0) {
            EXPECT_TRUE(cap.contains(std::string("RTC time set fail! time:") + c.clock_reads)) << cap.text();
        }
        if (c.rc == 0) {
            EXPECT_TRUE(cap.contains("RTC time set success!")) << cap.text();
        }
    }
    EXPECT_EQ(product_set_systime(nullptr, 0), -1);
}

TEST(Clock, CallersTextIsNeverWritten)
{
    Box box;
    // Read-only storage: any write into it would end the test.
    static const char text[] = "2024-01-05 03:04:05+extra_tail";
    // 19 time characters, a tail of 11 and the NUL make 31 bytes, and only the first 19 are used.
    static_assert(sizeof text == 31);
    EXPECT_EQ(product_set_systime(text, 8), 0);
    EXPECT_STREQ(text, "2024-01-05 03:04:05+extra_tail");
    // 03:04:05 plus 8 hours is set as 11:04:05.
    EXPECT_NE(box.commands().find("timedatectl set-time 2024-01-05 11:04:05\n"), std::string::npos)
        << box.commands();
}

TEST(Clock, ManualCalibration)
{
    Box box;
    product_set_time_calibration(0);
    LogCapture cap;

    // A failed manual calibration leaves the state at 0, so the next time message tries again.
    box.root.write("/var/timedatectl_now", "2001-01-01 00:00:00\n");
    EXPECT_EQ(product_systime_calibrate(0, "2024-01-05 03:04:05"), -1);
    EXPECT_EQ(product_get_time_calibration(), 0);
    EXPECT_EQ(product_systime_calibrate(0, nullptr), -1);
    // Mode 7 is neither manual nor automatic and is refused without changing the state.
    EXPECT_EQ(product_systime_calibrate(7, "2024-01-05 03:04:05"), -1);
    EXPECT_EQ(product_get_time_calibration(), 0);

    // Without the file the stub reads back the time it was set to, so the set succeeds and the
    // state becomes 2.
    unlink(box.root.at("/var/timedatectl_now").c_str());
    EXPECT_EQ(product_systime_calibrate(0, "2024-01-05 03:04:05"), 0);
    EXPECT_EQ(product_get_time_calibration(), 2);
    EXPECT_TRUE(cap.contains("calibrate the system time by manual,time:2024-01-05 03:04:05")) << cap.text();

    // The second time message finds the clock calibrated and leaves it alone.
    unlink(box.root.at(kCommands).c_str());
    // State 2 returns 0 without running any command, whatever the text.
    EXPECT_EQ(product_systime_calibrate(0, "2030-01-01 00:00:00"), 0);
    EXPECT_EQ(box.commands(), "");
    EXPECT_TRUE(cap.contains("the system time is calibrated!")) << cap.text();

    product_set_time_calibration(1);
    // State 1 means a calibration is running, so the call returns -1 and runs no command.
    EXPECT_EQ(product_systime_calibrate(0, "2030-01-01 00:00:00"), -1);
    EXPECT_TRUE(cap.contains("the system time is calibrating!")) << cap.text();
    EXPECT_EQ(box.commands(), "");
    product_set_time_calibration(0);
}

TEST(Clock, AutomaticCalibration)
{
    struct Case {
        const char *name;
        bool answers;
        const char *settings;
        int rc;
        const char *command;
        const char *log;
    } cases[] = {
        {"no server answers", false, nullptr, -1, "ntpdate ntp.aliyun.com\n", "read failed!"},
        {"offset line", true, nullptr, 0, "ntpdate ntp.aliyun.com\n", "the ntpdate success!"},
        {"server from settings", true, R"({"ntp_server": "ntp.example.org"})", 0, "ntpdate ntp.example.org\n",
         "read content is "},
    };
    for (const Case &c : cases) {
        Box box;
        if (c.settings)
            box.root.write("/etc/zarn/settings.json", c.settings);
        if (c.answers)
            box.root.write("/var/ntpdate_ok", "");
        product_set_time_calibration(0);
        LogCapture cap;
        EXPECT_EQ(product_systime_calibrate(1, nullptr), c.rc) << c.name;
        // Success leaves the state at 2 and failure resets it to 0 so the next attempt can run.
        EXPECT_EQ(product_get_time_calibration(), c.rc == 0 ? 2 : 0) << c.name;
        EXPECT_EQ(box.commands(), c.command) << c.name;
        EXPECT_TRUE(cap.contains("calibrate the system time by automatic")) << cap.text();
        EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        if (c.rc != 0) {
            EXPECT_TRUE(cap.contains("the ntpdate failed!")) << cap.text();
        }
    }
    product_set_time_calibration(0);
}

TEST(Clock, ConcurrentCalibrationsSetTheClockOnce)
{
    Box box;
    for (int round = 0; round < 5; ++round) {
        product_set_time_calibration(0);
        unlink(box.root.at(kCommands).c_str());
        // Both threads spin on go so that their calls start as close together as possible, over
        // five rounds.
        std::atomic<bool> go{false};
        int rc[2] = {99, 99};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                while (!go) {
                }
                rc[t] = product_systime_calibrate(0, "2024-01-05 03:04:05");
            });
        }
        go = true;
        for (std::thread &t : threads)
            t.join();
        // Exactly one set-time per round shows that the state lets only one caller set the clock.
        EXPECT_EQ(count_of(box.commands(), "timedatectl set-time "), 1) << box.commands();
        // The loser saw the calibration running (-1) or already done (0).
        EXPECT_TRUE((rc[0] == 0 && (rc[1] == 0 || rc[1] == -1)) || (rc[1] == 0 && rc[0] == -1))
            << rc[0] << " " << rc[1];
        EXPECT_EQ(product_get_time_calibration(), 2);
    }
    product_set_time_calibration(0);
}

namespace {
// Atomic because the hook's calls are counted without a lock.
std::atomic<int> g_hook_calls{0};
void count_hook(void) { ++g_hook_calls; }
} // namespace

TEST(Clock, FirstSuccessCallsTheHookOnce)
{
    // Needs a process without an earlier calibration.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each step folds into ok, and the child's exit code 0 is the only thing the parent checks.
    EXPECT_EXIT(
        {
            Box box;
            product_set_calibration_hook(count_hook);
            box.root.write("/var/timedatectl_now", "2001-01-01 00:00:00\n");
            bool ok = product_systime_calibrate(0, "2024-01-05 03:04:05") == -1 && g_hook_calls == 0;
            unlink(box.root.at("/var/timedatectl_now").c_str());
            ok = ok && product_systime_calibrate(0, "2024-01-05 03:04:05") == 0 && g_hook_calls == 1;
            // The daily re-sync clears the state; the next success does not call it again.
            product_set_time_calibration(0);
            ok = ok && product_systime_calibrate(0, "2024-01-05 03:04:05") == 0 && g_hook_calls == 1;
            // Ends as every test program does, which also removes the box root it leaves.
            zarn_test_end(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
