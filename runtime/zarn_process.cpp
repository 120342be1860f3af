#include "zarn_process.h"

#include "zarn_command.h"
#include "zarn_fileio.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_timer.h"
#include "zarn_utils.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <mutex>
#include <system_error>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kArenaMax = 2;
constexpr int kMmapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 128 * 1024;
constexpr std::chrono::seconds kReleasePeriod{60};

constexpr const char kDataImage[] = "/data/taldero/uImage";
constexpr const char kBootDir[] = "/run/media/mmcblk1p1/";
constexpr const char kBootImage[] = "/run/media/mmcblk1p1/uImage";
constexpr int kCountdownSteps = 30;

std::atomic<unsigned> g_step_ms{1000};

std::mutex g_wdt_lock;
std::string g_wdt_file = "/data/taldero/SoftWDT/zarn_hc_corvel.hb";

// The move of "mv src dst": a rename, or across file systems a copy that replaces dst only
// once it is complete, then the removal of src.
bool move_file(const std::string &src, const std::string &dst)
{
    if (rename(src.c_str(), dst.c_str()) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    struct stat st;
    mode_t mode = stat(src.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    std::string tmp = dst + ".part";
    if (zarn_file_copy(src, tmp, {.mode = mode, .sync = true}) != zarn_file_status::ok ||
        rename(tmp.c_str(), dst.c_str()) != 0) {
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    return unlink(src.c_str()) == 0;
}

} // namespace

int zarn_pthread_create_sched(pthread_t *tid, void *(*start)(void *), void *arg, bool detach)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    struct sched_param sp {};
    sp.sched_priority = 0;
    pthread_attr_setschedparam(&attr, &sp);
    if (detach)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(tid, &attr, start, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

bool zarn_malloc_release(void) { return malloc_trim(0) == 1; }

namespace {

constexpr char kTunables[] = "GLIBC_TUNABLES";
constexpr char kTcacheTunable[] = "glibc.malloc.tcache_count";

// The per-thread caches of freed blocks can only be switched off before the C library starts,
// through its tunables: when ours is missing, the program starts again in place (same pid,
// same arguments) with it set. Called before any thread exists; when the new start fails, the
// program goes on as it is.
void restart_without_thread_caches(void)
{
    const char *tunables = getenv(kTunables);
    const std::string have = tunables != nullptr ? tunables : "";
    if (have.find(kTcacheTunable) != std::string::npos)
        return; // set already (by us, or chosen by whoever started the program)
    std::string args;
    {
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        args.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
    }
    if (args.empty())
        return;
    std::vector<char *> argv;
    for (size_t at = 0; at < args.size();) {
        argv.push_back(args.data() + at);
        const size_t end = args.find('\0', at);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    argv.push_back(nullptr);
    const std::string value = (have.empty() ? "" : have + ":") + kTcacheTunable + "=0";
    if (setenv(kTunables, value.c_str(), 1) != 0)
        return;
    // By the executable's own path, not /proc/self/exe: the process's name comes from it, and
    // the box finds its programs by name.
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return;
    exe[n] = '\0';
    fflush(nullptr);
    execv(exe, argv.data());
    // Could not start again: no harm done but the caches.
}

} // namespace

void zarn_malloc_setup(void)
{
    restart_without_thread_caches();
    mallopt(M_ARENA_MAX, kArenaMax);
    // Setting either threshold also ends the library's own raising of them after large frees.
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    static std::once_flag started;
    std::call_once(started, [] {
        try {
            std::thread([] {
                pthread_setname_np(pthread_self(), "malloc_trim");
                for (;;) {
                    std::this_thread::sleep_for(kReleasePeriod);
                    zarn_malloc_release();
                }
            }).detach();
        } catch (const std::system_error &) {
            // No thread: the memory is only handed back at the top of the heap.
        }
    });
}

void zarn_step_grid::start()
{
    std::lock_guard<std::mutex> lk(lock_);
    anchor_ = std::chrono::steady_clock::now();
    kicked_ = false;
    stop_ = false;
}

uint64_t zarn_step_grid::step_of_locked(std::chrono::steady_clock::time_point t) const
{
    if (t <= anchor_)
        return 0;
    return static_cast<uint64_t>((t - anchor_) / period_);
}

uint64_t zarn_step_grid::now_step()
{
    std::lock_guard<std::mutex> lk(lock_);
    return step_of_locked(std::chrono::steady_clock::now());
}

bool zarn_step_grid::sleep_until(uint64_t target)
{
    std::unique_lock<std::mutex> lk(lock_);
    auto woken = [this] { return kicked_ || stop_; };
    target_ = target;
    sleeping_ = true;
    const auto at = target == kNone ? std::chrono::steady_clock::time_point::max()
                                    : anchor_ + period_ * static_cast<int64_t>(target);
    if (target == kNone)
        wake_.wait(lk, woken);
    else
        wake_.wait_until(lk, at, woken);
    sleeping_ = false;
    if (stop_)
        return false;
    // A kick taken with a due step is answered by that step, which sees the new work.
    kicked_ = false;
    const auto now = std::chrono::steady_clock::now();
    if (now < at)
        return false;
    const uint64_t reached = step_of_locked(now);
    if (reached > target)
        anchor_ += period_ * static_cast<int64_t>(reached - target); // late: the grid moves on
    return true;
}

void zarn_step_grid::kick()
{
    std::lock_guard<std::mutex> lk(lock_);
    kicked_ = true;
    // A sleeper bound for the next point of the grid takes the new work there anyway.
    if (sleeping_ && (target_ == kNone || target_ > step_of_locked(std::chrono::steady_clock::now()) + 1))
        wake_.notify_all();
}

void zarn_step_grid::stop()
{
    std::lock_guard<std::mutex> lk(lock_);
    stop_ = true;
    wake_.notify_all();
}

bool zarn_step_grid::stopped()
{
    std::lock_guard<std::mutex> lk(lock_);
    return stop_;
}

int zarn_pthread_create_detach(pthread_t *tid, const pthread_attr_t *attr, void *(*start)(void *),
                               void *arg, const char *name)
{
    pthread_t local;
    if (tid == nullptr)
        tid = &local;
    int rc = pthread_create(tid, attr, start, arg);
    if (rc != 0) {
        ZARN_LOGW("create %s thread failed!!!\n\n", name ? name : "");
        return rc;
    }
    pthread_detach(*tid);
    ZARN_LOGI("create %s thread success,pid is [%ld]", name ? name : "", static_cast<long>(*tid));
    return 0;
}

void zarn_progress_exit(const char *last_words)
{
    ZARN_LOGW(">>>>>>>>>%s<<<<<<<<<<<<", last_words ? last_words : "");
    // _exit: detached threads are still running, so no static destructors may run under them.
    _exit(1);
}

void zarn_uImage_step_ms_set(unsigned ms) { g_step_ms.store(ms); }

void uImage_Verify(void)
{
    std::string image = zarn_path(kDataImage);
    if (access(image.c_str(), F_OK) != 0)
        return;
    zarn_log_raw("Have uImage in /data/taldero,need to update it!!!!!!!!!!!!!!\n");

    std::string boot_image = zarn_path(kBootImage);
    std::string new_md5, boot_md5;
    if (!zarn_md5_file_hex(image, new_md5) || !zarn_md5_file_hex(boot_image, boot_md5))
        return;
    // The lines md5sum itself printed: "<digest>  <file>".
    zarn_log_raw("%s md5sum is %s  %s\n", kDataImage, new_md5.c_str(), kDataImage);
    zarn_log_raw("%s md5sum is %s  %s\n", kBootDir, boot_md5.c_str(), kBootImage);

    if (new_md5.compare(0, 32, boot_md5, 0, 32) == 0) {
        zarn_log_raw("uImage is same ,delete it!\n");
        unlink(image.c_str()); // a failed deletion leaves it for the next start
        return;
    }

    zarn_log_raw("different uImage update it \n");
    if (!move_file(image, boot_image)) {
        // Rebooting would boot the old kernel and come back here for ever.
        ZARN_LOGW("mv %s %s failed: %s, no reboot\n", kDataImage, kBootDir, strerror(errno));
        return;
    }
    zarn_executeCommand_nonret("sync");
    for (int left = kCountdownSteps - 1; left >= 0; --left) {
        zarn_log_raw(" %d seconds  left on the sync done !\n", left);
        std::this_thread::sleep_for(std::chrono::milliseconds(g_step_ms.load()));
    }
    zarn_executeCommand_nonret("reboot");
}

int wdt_timer_start(void)
{
    zarn_timer_create("wdt_timer", zarn_soft_wdt_feed, 10000, nullptr, ZARN_TIMER_PERIODIC);
    return 1;
}

void zarn_soft_wdt_set_file(const char *box_path)
{
    if (box_path == nullptr || box_path[0] == '\0')
        return;
    std::lock_guard<std::mutex> lk(g_wdt_lock);
    g_wdt_file = box_path;
}

void zarn_soft_wdt_feed(void *)
{
    std::string box;
    {
        std::lock_guard<std::mutex> lk(g_wdt_lock);
        box = g_wdt_file;
    }
    size_t slash = box.rfind('/');
    if (slash != std::string::npos && slash > 0)
        create_directories(box.substr(0, slash).c_str());
    std::string host = zarn_path(box);
    zarn_fd fd(open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() >= 0)
        zarn_write_all(fd.get(), "1\n", 2); // the result is not acted on: the watchdog decides
    ZARN_LOGI("feed watchdog");
}

void zarn_system_env_save(void)
{
    int pid = static_cast<int>(getpid());
    char cmd[96];
    snprintf(cmd, sizeof cmd, "cp /proc/%d/status /home/root/pid_status", pid);
    ZARN_LOGI("cmd: %s", cmd);
    create_directories("/home/root");
    std::string status = "/proc/" + std::to_string(pid) + "/status";
    zarn_file_copy(status, zarn_path("/home/root/pid_status"), {.mode = 0644});
    zarn_file_copy("/proc/stat", zarn_path("/home/root/cpu_stat"), {.mode = 0644});
    zarn_file_copy("/proc/meminfo", zarn_path("/home/root/mem_stat"), {.mode = 0644});
}

void zarn_display_sys_free(void)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return;
    ZARN_LOGW("total:%ld; .free:%ld; .share: %ld; .high:%ld; .uptime:%ld", static_cast<long>(si.totalram >> 10),
              static_cast<long>(si.freeram >> 10), static_cast<long>(si.sharedram >> 10),
              static_cast<long>(si.freehigh >> 10), static_cast<long>(si.uptime));
}

int zarn_set_systime_zone(const char *zone)
{
    if (zone == nullptr)
        return -1;
    return zarn_run_argv({"timedatectl", "set-timezone", zone});
}

namespace {
std::atomic<unsigned> g_reboot_pause_ms{8000};
} // namespace

void zarn_reboot_pause_ms_set(unsigned ms) { g_reboot_pause_ms = ms; }

void zarn_reboot(void)
{
    zarn_executeCommand_nonret("sync");
    std::this_thread::sleep_for(std::chrono::milliseconds(g_reboot_pause_ms.load()));
    zarn_executeCommand_nonret("reboot");
}
