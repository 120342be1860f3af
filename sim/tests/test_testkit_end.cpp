// What the test kit leaves behind: a box root goes with the processes still running from it, and
// the end every test program has removes the roots a suite never destroyed.
#include "zarn_test_end.h"
#include "zarn_testkit.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool gone_within(pid_t pid, std::chrono::milliseconds t)
{
    const auto end = std::chrono::steady_clock::now() + t;
    while (kill(pid, 0) == 0) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A TMPDIR of the test's own, so what a root leaves is seen there alone.
class KitEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zarn-kit-end-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        if (const char *old = getenv("TMPDIR"))
            old_ = old;
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        if (old_.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", old_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_, old_;
};

// Detached writers the test does not own (no zarn_test::Child ends them), as a background scene or
// command of the code under test is: one started under the root (its ZARN_ROOT), one whose
// command line names it. Each writes into the root until it is killed.
TEST_F(KitEnd, ARootGoesWithTheProcessesStillRunningFromIt)
{
    pid_t under = -1, naming = -1;
    std::string path;
    {
        zarn_test::TempRoot root;
        path = root.path();
        const std::string loop = "while :; do mkdir -p \"$0/again\"; sleep 0.05; done";
        under = std::atoi(zarn_test::sh("setsid sh -c '" + loop + "' \"$ZARN_ROOT\" </dev/null >/dev/null 2>&1 & echo $!").c_str());
        naming = std::atoi(zarn_test::sh("env -u ZARN_ROOT setsid sh -c '" + loop + "' " + path +
                                         " </dev/null >/dev/null 2>&1 & echo $!").c_str());
        ASSERT_GT(under, 0);
        ASSERT_GT(naming, 0);
        while (!root.exists("/again"))
            std::this_thread::sleep_for(10ms);
    }
    for (const pid_t pid : {under, naming}) {
        EXPECT_TRUE(gone_within(pid, 5s)) << pid;
        if (kill(pid, 0) == 0)
            kill(pid, SIGKILL); // still the writer: end it before the check below
    }
    EXPECT_FALSE(fs::exists(path));
}

// A suite's box that lives for the whole process: its root is never destroyed, and the end
// removes it (in a child process of its own, which the end ends).
TEST_F(KitEnd, TheEndRemovesARootNeverDestroyed)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static zarn_test::TempRoot *kept = new zarn_test::TempRoot;
        kept->write("/var/log/kept.log", "kept\n");
        zarn_test_end(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::is_empty(dir_));
}

} // namespace
