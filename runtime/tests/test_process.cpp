/*
 * Exercises the process helpers: detached thread creation with its log line, the exit helper, the
 * boot-image check in uImage_Verify, the software watchdog heartbeat file and its timer, the error
 * snapshot of proc files, the free/uptime and time-zone commands, and the step grid that sleeping
 * threads use. Most tests run inside a TempRoot, so absolute paths such as the image and heartbeat
 * files land in a private tree, and a LogCapture collects log output for exact comparison.
 * use_stub_bin makes external commands record themselves in /var/commands.log instead of running,
 * which is how sync, reboot and timedatectl are checked. Tests that change process-wide settings,
 * such as the countdown step or the watchdog file, set them back before returning.
 */
#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"
#include "zarn_utils.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using zarn_test::LevelGuard;
using zarn_test::LogCapture;
using zarn_test::TempRoot;
namespace fs = std::filesystem;

namespace {

// The countdown runs without pauses in tests; restored for the next test.
struct FastCountdown {
    // A step of zero lets the thirty-line countdown in uImage_Verify finish at once. The
    // destructor puts back 1000, so a test that fails midway still leaves the next test with its
    // usual step.
    FastCountdown() { zarn_uImage_step_ms_set(0); }
    ~FastCountdown() { zarn_uImage_step_ms_set(1000); }
};

constexpr const char kImage[] = "/data/taldero/uImage";
constexpr const char kBootImage[] = "/run/media/mmcblk1p1/uImage";

// Computes the digest that the code under test is expected to print. A failed hash records a test
// failure and returns an empty string, so the later text comparison fails instead of crashing.
std::string md5_of(const std::string &host_path)
{
    std::string hex;
    EXPECT_TRUE(zarn_md5_file_hex(host_path, hex));
    return hex;
}

// Builds the exact countdown text expected after a differing image is moved: thirty lines, from 29
// down to 0, each with a leading space. The whole log can then be compared in one expectation.
std::string countdown_lines()
{
    std::string s;
    for (int left = 29; left >= 0; --left)
        s += " " + std::to_string(left) + " seconds  left on the sync done !\n";
    return s;
}

} // namespace

TEST(ProcessThreads, DetachedThreadRunsAndIsLogged)
{
    LevelGuard g;
    // Static because the lambda must convert to a plain thread function pointer, so it cannot
    // capture locals, yet it still has to set the flag.
    static std::atomic<bool> ran{false};
    LogCapture cap;
    pthread_t tid;
    ASSERT_EQ(zarn_pthread_create_detach(&tid, nullptr, [](void *) -> void * { ran = true; return nullptr; },
                                         nullptr, "probe"),
              0);
    // Polls up to 5000 times at 1 ms, about five seconds in all, because a detached thread cannot
    // be joined.
    for (int i = 0; i < 5000 && !ran; ++i)
        usleep(1000);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(cap.contains("create probe thread success,pid is [")) << cap.text();
}

TEST(ProcessThreads, ProgressExitEndsWithCodeOne)
{
    // The empty pattern accepts any stderr, so only exit code 1 is checked.
    EXPECT_EXIT(zarn_progress_exit("malloc failed!!!"), testing::ExitedWithCode(1), "");
}

TEST(ProcessImage, NoImageNothingHappens)
{
    TempRoot root;
    zarn_test::use_stub_bin();
    LogCapture cap;
    // With no new image under /data/taldero, the check must stay silent and run no command.
    uImage_Verify();
    EXPECT_EQ(cap.text(), "");
    EXPECT_FALSE(root.exists("/var/commands.log"));
}

TEST(ProcessImage, BootImageUnreadableLeavesTheNewOneInPlace)
{
    TempRoot root;
    zarn_test::use_stub_bin();
    root.write(kImage, "new kernel");
    LogCapture cap;
    // Without a boot image the comparison cannot be made, so the test expects only the announce
    // line and the new image left where it is.
    uImage_Verify();
    EXPECT_EQ(cap.text(), "Have uImage in /data/taldero,need to update it!!!!!!!!!!!!!!\n");
    EXPECT_TRUE(root.exists(kImage));
    EXPECT_FALSE(root.exists("/var/commands.log"));
}

TEST(ProcessImage, EqualImageIsDeletedWithoutReboot)
{
    TempRoot root;
    zarn_test::use_stub_bin();
    root.write(kImage, "same kernel");
    root.write(kBootImage, "same kernel");
    // The hash is taken before the call because the call deletes an equal image.
    std::string hex = md5_of(root.at(kImage));
    LogCapture cap;
    uImage_Verify();
    EXPECT_EQ(cap.text(), "Have uImage in /data/taldero,need to update it!!!!!!!!!!!!!!\n"
                          "/data/taldero/uImage md5sum is " + hex + "  /data/taldero/uImage\n"
                          "/run/media/mmcblk1p1/ md5sum is " + hex + "  /run/media/mmcblk1p1/uImage\n"
                          "uImage is same ,delete it!\n");
    EXPECT_FALSE(root.exists(kImage));
    // Only the staging copy is removed; the boot copy keeps its content.
    EXPECT_EQ(root.read(kBootImage), "same kernel");
    EXPECT_FALSE(root.exists("/var/commands.log"));
}

TEST(ProcessImage, DifferentImageIsMovedSyncedAndRebooted)
{
    TempRoot root;
    FastCountdown fast;
    zarn_test::use_stub_bin();
    root.write(kImage, "new kernel");
    root.write(kBootImage, "old kernel");
    // Both hashes are taken first, because after the call the staging file is gone and the boot
    // file holds the new content.
    std::string new_hex = md5_of(root.at(kImage));
    std::string old_hex = md5_of(root.at(kBootImage));
    LogCapture cap;
    uImage_Verify();
    EXPECT_EQ(cap.text(), "Have uImage in /data/taldero,need to update it!!!!!!!!!!!!!!\n"
                          "/data/taldero/uImage md5sum is " + new_hex + "  /data/taldero/uImage\n"
                          "/run/media/mmcblk1p1/ md5sum is " + old_hex + "  /run/media/mmcblk1p1/uImage\n"
                          "different uImage update it \n" + countdown_lines());
    EXPECT_FALSE(root.exists(kImage));
    EXPECT_EQ(root.read(kBootImage), "new kernel");
    // Both commands follow the move, with sync recorded before reboot.
    EXPECT_EQ(root.read("/var/commands.log"), "sync\nreboot\n");
}

// The move is refused by the file system (an unprivileged process and a read-only boot
// directory): the image stays, nothing is synced and, unlike a reboot into the old kernel that
// would land here again at every start, no reboot follows.
TEST(ProcessImage, FailedMoveDoesNotReboot)
{
    TempRoot root;
    zarn_test::use_stub_bin();
    root.write(kImage, "new kernel");
    root.write(kBootImage, "old kernel");
    // Created ahead of time so its permissions can be opened to the child before the fork.
    fs::create_directories(root.at("/var"));
    // The child may drop to an unprivileged user: let it reach the root and record commands.
    chmod(root.path().c_str(), 0755);
    chmod(root.at("/var").c_str(), 0777);
    // 0555 makes the boot directory read-only to the unprivileged child, so the move into it is
    // refused.
    chmod(root.at("/run/media/mmcblk1p1").c_str(), 0555);

    // The child's log text comes back through this pipe, because its LogCapture and its memory end
    // when it exits.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        // Privileges are dropped only when running as root, and 3 marks a failed drop. The group
        // is changed first, because after setuid a non-root process can no longer change its
        // group.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        std::string text;
        {
            LogCapture cap;
            // Set inside the child so that, if a countdown did run, it could not stall the test
            // for thirty seconds. A FastCountdown would not help here, because its destructor
            // never runs after _exit.
            zarn_uImage_step_ms_set(0);
            uImage_Verify();
            text = cap.text();
        }
        ssize_t n = write(pipefd[1], text.data(), text.size());
        // _exit skips the atexit handlers and test-framework teardown inherited through the fork.
        // Exit code 4 marks a short write.
        _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Reads until end of file, which arrives only once every write end is closed. That is why the
    // parent closed its own write end above.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Write permission is restored before the assertions, which can return early, so the TempRoot
    // can still remove the directory.
    chmod(root.at("/run/media/mmcblk1p1").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_NE(text.find("different uImage update it \n"), std::string::npos) << text;
    // The test expects a warning from uImage_Verify that reports the refused move.
    EXPECT_NE(text.find("[W][uImage_Verify]"), std::string::npos) << text;
    EXPECT_EQ(text.find("seconds  left on the sync done"), std::string::npos) << text;
    EXPECT_TRUE(root.exists(kImage));
    EXPECT_EQ(root.read(kBootImage), "old kernel");
    EXPECT_FALSE(root.exists("/var/commands.log"));
}

TEST(ProcessWatchdog, HeartbeatFileHoldsOneAndANewline)
{
    LevelGuard g;
    TempRoot root;
    LogCapture cap;
    zarn_soft_wdt_feed(nullptr); // the directory is created on the way
    EXPECT_EQ(root.read("/data/taldero/SoftWDT/zarn_hc_corvel.hb"), "1\n");
    EXPECT_TRUE(cap.contains("[I][zarn_soft_wdt_feed]"));
    EXPECT_TRUE(cap.contains("feed watchdog"));

    // A longer stale content checks that the feed replaces the whole file. A write in place would
    // leave the tail of the old text.
    root.write("/data/taldero/SoftWDT/zarn_hc_corvel.hb", "stale and longer\n");
    zarn_soft_wdt_feed(nullptr);
    EXPECT_EQ(root.read("/data/taldero/SoftWDT/zarn_hc_corvel.hb"), "1\n");

    // Other programs feed their own file in the same directory.
    zarn_soft_wdt_set_file("/data/taldero/SoftWDT/zarn_hc_kestrin.hb");
    zarn_soft_wdt_feed(nullptr);
    // Switching back keeps later tests on the default heartbeat file.
    zarn_soft_wdt_set_file("/data/taldero/SoftWDT/zarn_hc_corvel.hb");
    EXPECT_EQ(root.read("/data/taldero/SoftWDT/zarn_hc_kestrin.hb"), "1\n");
}

TEST(ProcessWatchdog, TimerFeedsEveryHundredTicks)
{
    TempRoot root;
    // Reset before and after, so ticks counted by other tests cannot shift the hundred-tick
    // boundary.
    zarn_timer_reset_for_test();
    ASSERT_EQ(wdt_timer_start(), 1);
    const std::string hb = "/data/taldero/SoftWDT/zarn_hc_corvel.hb";
    // Ninety-nine ticks leave no file; the hundredth tick writes it.
    for (int i = 0; i < 99; ++i)
        timer_handle_bc();
    EXPECT_FALSE(root.exists(hb));
    timer_handle_bc();
    EXPECT_EQ(root.read(hb), "1\n");
    // Removing the file shows that the next write comes from a later batch of a hundred ticks, not
    // from a leftover.
    fs::remove(root.at(hb));
    for (int i = 0; i < 100; ++i)
        timer_handle_bc();
    EXPECT_EQ(root.read(hb), "1\n"); // periodic
    zarn_timer_reset_for_test();
}

TEST(ProcessSnapshot, ErrorSnapshotCopiesTheThreeProcFiles)
{
    LevelGuard g;
    TempRoot root;
    LogCapture cap;
    // The logged cp command names this process's own status file. The other checks look for text
    // that the real cpu and memory statistics always begin with or contain.
    zarn_system_env_save();
    std::string pid = std::to_string(getpid());
    EXPECT_TRUE(cap.contains("cmd: cp /proc/" + pid + "/status /home/root/pid_status")) << cap.text();
    EXPECT_NE(root.read("/home/root/pid_status").find("Pid:\t" + pid + "\n"), std::string::npos);
    EXPECT_EQ(root.read("/home/root/cpu_stat").rfind("cpu ", 0), 0u);
    EXPECT_NE(root.read("/home/root/mem_stat").find("MemTotal:"), std::string::npos);

    // A later snapshot replaces the earlier one.
    root.write("/home/root/mem_stat", std::string(1 << 20, 'x'));
    zarn_system_env_save();
    EXPECT_EQ(root.read("/home/root/mem_stat").find('x'), std::string::npos);
}

TEST(ProcessMisc, SystemFreeAndTimeZone)
{
    TempRoot root;
    zarn_test::use_stub_bin();
    {
        LogCapture cap;
        zarn_display_sys_free();
        // The test expects one warning-level line with labelled free and uptime parts.
        EXPECT_TRUE(cap.contains("[W][zarn_display_sys_free]"));
        EXPECT_TRUE(cap.contains("; .free:")) << cap.text();
        EXPECT_TRUE(cap.contains("; .uptime:"));
    }
    EXPECT_EQ(zarn_set_systime_zone("Asia/Shanghai"), 0);
    EXPECT_EQ(zarn_set_systime_zone("Etc/GMT-8\"; reboot"), 0); // one argument, never a shell
    // A null zone is refused with -1 and records no command, so the log holds only the two lines
    // above.
    EXPECT_EQ(zarn_set_systime_zone(nullptr), -1);
    EXPECT_EQ(root.read("/var/commands.log"),
              "timedatectl set-timezone Asia/Shanghai\ntimedatectl set-timezone Etc/GMT-8\"; reboot\n");
}

// The step grid of a thread that sleeps through the steps it does not need.
TEST(ProcessStepGrid, SleepsToItsStepsAndWakesForKicksAndStop)
{
    // Steps of 10 ms keep the wait for a due step short.
    zarn_step_grid grid{std::chrono::milliseconds(10)};
    grid.start();
    // A due step: the sleep ends at its point of the grid, not before.
    const uint64_t target = grid.now_step() + 3;
    // true means the sleep reached its step by time, not because a kick or a stop ended it.
    EXPECT_TRUE(grid.sleep_until(target));
    EXPECT_GE(grid.now_step(), target);

    // A kick left while nobody sleeps ends the next sleep at once; it is taken by it.
    grid.kick();
    // kNone gives no step to wake for, so only a kick or a stop can end the sleep. The result is
    // false because no step was reached.
    EXPECT_FALSE(grid.sleep_until(zarn_step_grid::kNone));
    // A kick from another thread ends a sleep without a time limit (before it or during it).
    std::thread sleeper([&] { EXPECT_FALSE(grid.sleep_until(zarn_step_grid::kNone)); });
    grid.kick();
    sleeper.join();

    // Stop ends every sleep, now and later.
    std::thread stopped([&] { EXPECT_FALSE(grid.sleep_until(zarn_step_grid::kNone)); });
    grid.stop();
    stopped.join();
    EXPECT_TRUE(grid.stopped());
    // After stop, even a step far in the future returns false at once, so a stopped grid never
    // blocks.
    EXPECT_FALSE(grid.sleep_until(grid.now_step() + 1000));
}
