// The simulated box as scripts/box runs it: sim/box/run-inside in namespaces of its own
// (sim/nsrun, here nested in the test's), on one box root, booted twice in a row. The first boot
// is stopped as a Ctrl-C on a terminal stops it (SIGINT to its whole process group), the second
// by a TERM to the pid that the box writes in its pid file, as a service manager would.
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarn_test::Child;
using zarn_test::TempRoot;
using zarn_test::count_of;
using zarn_test::file_text;
using zarn_test::sh;

namespace {


// Waits until the file holds the text; false once the time is up or the file holds `unless`.
bool wait_text(const std::string &path, const std::string &text, const std::string &unless,
               std::chrono::seconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const std::string now = file_text(path);
        if (now.find(text) != std::string::npos)
            return true;
        if (now.find(unless) != std::string::npos)
            return false;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

std::string member(const std::string &json, const std::string &key)
{
    std::smatch m;
    return std::regex_search(json, m, std::regex("\"" + key + "\":\\s*\"([^\"]*)\"")) ? m[1].str() : std::string();
}

// Command lines of every process this test can see that holds the text.
std::vector<std::string> command_lines_holding(const std::string &text)
{
    std::vector<std::string> out;
    DIR *d = opendir("/proc");
    while (d != nullptr) {
        const dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string cmd = file_text(std::string("/proc/") + e->d_name + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(text) != std::string::npos)
            out.push_back(cmd);
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

} // namespace

TEST(Box, TwoBootsKeepTheirLogsAskForRedisPasswordsAndStopCleanly)
{
    ZARN_REQUIRE_NS();
    TempRoot root;
    const std::string log = root.at("/var/log");
    for (int boot = 1; boot <= 2; ++boot) {
        SCOPED_TRACE("boot " + std::to_string(boot));
        const std::string out = root.at("/box-" + std::to_string(boot) + ".out");
        const std::string pidfile = root.at("/run/box.pid");
        fs::create_directories(root.at("/run"));
        fs::remove(pidfile);
        setenv("ZARN_NS_PIDFILE", pidfile.c_str(), 1);
        Child box({ZARN_SIM_DIR "/nsrun", ZARN_SIM_DIR "/box/run-inside", ZARN_BUILD_DIR}, out, true);
        unsetenv("ZARN_NS_PIDFILE");
        // Up, or given up on: "box: stopped", or "box: started, but ..." (not up).
        ASSERT_TRUE(wait_text(out, "box: up", "box: st", 240s)) << file_text(out) << file_text(log + "/corvel.log");
        const std::string in_box = "nsenter -t " + std::to_string(box.pid()) + " -n ";

        // Redis asks for the password corvel keeps, from the first boot on.
        const std::string redis_psw = member(root.read("/data/taldero/data/zarn_params.json"), "redisPsw");
        ASSERT_EQ(redis_psw.size(), 32u);
        EXPECT_NE(sh(in_box + "redis-cli -p 6379 ping 2>&1").find("NOAUTH"), std::string::npos);
        EXPECT_EQ(sh("REDISCLI_AUTH=" + redis_psw + " " + in_box + "redis-cli -p 6379 ping 2>&1"), "PONG\n");

        // A scene script's call through the library the box installs reaches the box's broker.
        if (boot == 1) {
            const std::string said = sh(in_box + ZARN_BUILD_DIR "/sim/ventora/zarn_sim_scene_probe --linger 2000 pub "
                                                 "/ventora/scene/probe '{\"t\":\"probe\"}' '' host 2>&1");
            EXPECT_NE(said.find("probe: sent"), std::string::npos) << said;
            EXPECT_TRUE(wait_text(log + "/mosquitto.log", "'/ventora/scene/probe'", "\x01", 20s));
            EXPECT_TRUE(std::regex_search(file_text(log + "/mosquitto.log"),
                                          std::regex("Received PUBLISH from ventora-scene-[A-Za-z0-9]{4} .*'/ventora/scene/probe'")))
                << said;
        }

        // The cloud broker's password is in files only, on no command line.
        const std::string cloud_psw = root.read("/var/cloud/password");
        ASSERT_FALSE(cloud_psw.empty());
        EXPECT_TRUE(command_lines_holding(cloud_psw).empty());

        // The pid file names the box's first process as this test sees it: in the box's network
        // namespace, with the box's root, the variable gone from what it passes on.
        const pid_t inside = static_cast<pid_t>(std::atol(file_text(pidfile).c_str()));
        ASSERT_GT(inside, 0) << file_text(pidfile);
        const std::string environ_text = file_text("/proc/" + std::to_string(inside) + "/environ");
        EXPECT_NE(environ_text.find("ZARN_ROOT=" + root.path()), std::string::npos);
        EXPECT_EQ(environ_text.find("ZARN_NS_PIDFILE="), std::string::npos);
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(inside) + "/ns/net"),
                  fs::read_symlink("/proc/" + std::to_string(box.pid()) + "/ns/net"));

        if (boot == 1)
            box.signal_group(SIGINT);
        else
            ASSERT_EQ(kill(inside, SIGTERM), 0);
        const int status = box.wait_exit(60s);
        ASSERT_NE(status, -1) << "the box did not stop: " << file_text(out);
        EXPECT_NE(file_text(out).find("box: stopped"), std::string::npos) << file_text(out);

        // Redis and both brokers were told to stop and had the time to, once per boot; no
        // socket of the box is left behind.
        EXPECT_EQ(count_of(file_text(log + "/redis.log"), "Redis is now ready to exit"), static_cast<size_t>(boot));
        EXPECT_EQ(count_of(file_text(log + "/mosquitto.log"), "terminating"), static_cast<size_t>(boot));
        EXPECT_EQ(count_of(file_text(log + "/cloud-broker.log"), "terminating"), static_cast<size_t>(boot));
        EXPECT_EQ(sh("find " + root.path() + " -type s"), "");
        EXPECT_FALSE(fs::exists(pidfile));
    }
    // Every program's log holds both boots: the first boot's lines stay above the second's.
    for (const char *name : {"corvel.log", "kestrin.log", "canbus.log", "lansub.log"}) {
        const std::string text = file_text(log + "/" + name);
        EXPECT_EQ(count_of(text, "==== box boot "), 2u) << name;
    }
    const std::string corvel = file_text(log + "/corvel.log");
    const size_t second = corvel.rfind("==== box boot ");
    EXPECT_NE(corvel.find("create mac file successfully"), std::string::npos) << "the first boot's lines";
    EXPECT_LT(corvel.find("create mac file successfully"), second);
}
