// How it works. The card has no driver of ours: mount, umount and df are the platform's tools,
// run by bare name with an argument vector (the box root may put their stand-ins first), and
// the mount state is read from df's listing as the box has always done ("sdcard" in it means
// mounted). Copies and digests are done in-process. Write, read and check take the one SD lock;
// mount, unmount and the state query take none and run under it.
//
// The monitor looks only at the device node: present means "mounted" on the bus (whether or not
// it is mounted), absent "umounted"; each state is announced once per change, and a card that
// appears starts the firmware update from the card once.
#include "zarn_sd_service.h"

#include "zarn_ota.h"

#include "bus/zarn_event_publish.h"

#include "zarn_command.h"
#include "zarn_fileio.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_process.h"
#include "zarn_utils.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Declared ahead so the initializer of host_bk_SD below can name these functions before their
// bodies appear.
int sd_init(sd_class_t *sd);
int sd_write(const char *src, size_t len, void *priv);
int sd_read(const char *dst, size_t len, void *priv);

} // namespace

// Device node, mount point, status, oper, lock, then the init, write and read entries in field
// order. Status starts as SD_MOUNTED and is overwritten by every state check in sd_mount and
// sd_umount.
static sd_class_t host_bk_SD = {"/dev/mmcblk1p1", "/home/root/sdcard", {SD_MOUNTED}, {SD_IDLE}, {}, sd_init,
                                sd_write, sd_read};

namespace {

constexpr const char kBackupDir[] = "/home/root/backup";
constexpr const char kRestoreDir[] = "/home/root/restore";
// The write and the read build their paths in 128-byte buffers.
constexpr size_t kPathMax = 127;

// Atomics so the test hooks can change the timings while the monitor thread or a copy is reading
// them.
std::atomic<unsigned> g_pause_ms{1000};
std::atomic<unsigned> g_monitor_first_ms{5000};
std::atomic<unsigned> g_monitor_period_ms{2000};

void pause_once(void) { std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load())); }

// Takes a host path, already resolved by zarn_path. stat follows links, so a link to nothing
// counts as absent.
bool exists(const std::string &host_path)
{
    struct stat st {};
    return stat(host_path.c_str(), &st) == 0;
}

// The command's standard output; nullopt when it could not start.
std::optional<std::string> run(const std::vector<std::string> &argv)
{
    // Only a negative result from zarn_run_argv counts as failure. Otherwise the output is
    // returned, whatever the command printed.
    std::string out;
    if (zarn_run_argv(argv, &out) < 0)
        return std::nullopt;
    return out;
}

// A file name the card's users hand over: one path level, no "..", and a path that fits.
bool card_name_ok(const char *name, const std::string &dir)
{
    // A '/' would let the name leave the one folder level, and "." or ".." would name a folder
    // rather than a file.
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0) {
        ZARN_LOGW("%s is no file name for the sd card\n", name != nullptr ? name : "(null)");
        return false;
    }
    // The name is checked once against the folder and once against the mount point, so both joined
    // paths fit.
    if (dir.size() + 1 + strlen(name) > kPathMax) {
        ZARN_LOGW("path of %s is too long\n", name);
        return false;
    }
    return true;
}

// Unmount, then mount again: every copy starts from a freshly mounted card.
int remount(sd_class_t *sd)
{
    // A failed unmount stops here, so mount is never tried on top of a mount that is still in
    // place.
    if (sd_umount(sd) != 0) {
        ZARN_LOGW("sdcard umount fail!\n");
        return -1;
    }
    if (sd_mount(sd) != 0) {
        ZARN_LOGW("sdcard mount fail!\n");
        return -1;
    }
    return 0;
}

// Replaces `to` by a copy of `from`; 0 or -1.
int copy_over(const std::string &from, const std::string &to)
{
    std::error_code ec;
    // symlink_status does not follow links. A link sitting at `to` is removed itself, as is a
    // whole directory, before the copy starts.
    if (fs::exists(fs::symlink_status(to, ec)))
        fs::remove_all(to, ec);
    zarn_copy_options opt;
    opt.sync = true;
    if (zarn_file_copy(from, to, opt) != zarn_file_status::ok) {
        ZARN_LOGW("result = copy of %s failed: %s\n", from.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// Creates the mount point and the backup and restore folders, resets oper, then mounts. Its result
// is the result of sd_mount.
int sd_init(sd_class_t *sd)
{
    for (const char *dir : {static_cast<const char *>(sd->mnt_path), kBackupDir, kRestoreDir})
        create_directories(dir);
    sd->oper = SD_IDLE;
    int ret = sd_mount(sd);
    if (ret == 0)
        ZARN_LOGI("backup sd card mount success!\n");
    else
        ZARN_LOGW("backup sd card mount fail!\n");
    return ret;
}

// The two sides of a copy between the card and a folder, checked; nothing when refused.
struct copy_sides {
    // Box path of the source, kept for log lines. source and dest are its host form and the host
    // form of the other side.
    std::string source_box;
    std::string source; // host paths
    std::string dest;
};

// With onto_card the folder's file is copied to the card; without it the card's file is copied to
// the folder. For example, write("a.bin", "/home/root/backup") gives source_box
// "/home/root/backup/a.bin" and dest zarn_path("/home/root/sdcard/a.bin").
std::optional<copy_sides> copy_args(const char *name, void *priv, bool onto_card)
{
    sd_class_t *sd = &host_bk_SD;
    if (name == nullptr || priv == nullptr) {
        ZARN_LOGW("parameter illegal!\n");
        return std::nullopt;
    }
    const std::string dir = static_cast<const char *>(priv);
    if (!card_name_ok(name, dir) || !card_name_ok(name, sd->mnt_path))
        return std::nullopt;
    const std::string card = std::string(sd->mnt_path) + "/" + name;
    const std::string other = dir + "/" + name;
    copy_sides c{onto_card ? other : card, "", ""};
    c.source = zarn_path(c.source_box);
    c.dest = zarn_path(onto_card ? card : other);
    return c;
}

// Under the SD lock: a freshly mounted card and a source that exists.
bool copy_ready(sd_class_t *sd, const copy_sides &c)
{
    // The source is looked for only after the remount. When reading, the source lives on the card
    // and is visible only once mounted.
    if (remount(sd) != 0)
        return false;
    if (!exists(c.source)) {
        ZARN_LOGW("%s source file isn't exist!\n", c.source_box.c_str());
        return false;
    }
    return true;
}

// Arguments are checked before the lock is taken, so a bad name never waits for a copy in
// progress. len is not used.
int sd_write(const char *src, size_t len, void *priv)
{
    (void)len;
    sd_class_t *sd = &host_bk_SD;
    std::optional<copy_sides> sides = copy_args(src, priv, true);
    if (!sides)
        return -1;
    std::lock_guard<std::mutex> lk(sd->sem);
    if (!copy_ready(sd, *sides))
        return -1;
    const std::string &source = sides->source;
    const std::string &dest = sides->dest;
    int ret = copy_over(source, dest);
    // ret keeps copy_over's -1 even when the file exists and the digests then match.
    if (!exists(dest)) {
        ZARN_LOGW("%s file is unexisting\n", dest.c_str());
        ret = -1;
    } else {
        std::string src_md5, dst_md5;
        const bool ok = zarn_md5_file_hex(source, src_md5) && zarn_md5_file_hex(dest, dst_md5);
        ZARN_LOGI("src md5:%s   ; dst md5:%s \n", src_md5.c_str(), dst_md5.c_str());
        if (!ok) {
            ZARN_LOGW("md5  failed !!\n");
            ret = -1;
        } else if (src_md5 != dst_md5) {
            ZARN_LOGW("md5 verify failed !!\n");
            std::error_code ec;
            // A copy whose digest differs is removed, so no mismatching file stays on the card.
            fs::remove_all(dest, ec);
            ret = -1;
        } else {
            ZARN_LOGI("md5 verify success !!\n");
            zarn_executeCommand_nonret("sync");
        }
    }
    // Every write that got past copy_ready ends by unmounting. A failed unmount turns any result
    // into -1.
    if (sd_umount(sd) != 0) {
        ZARN_LOGW("sdcard umount fail!\n");
        return -1;
    }
    return ret;
}

// Unlike the write, this leaves the card mounted and does no digest check. Success is judged only
// by the destination existing after the copy.
int sd_read(const char *dst, size_t len, void *priv)
{
    (void)len;
    sd_class_t *sd = &host_bk_SD;
    std::optional<copy_sides> sides = copy_args(dst, priv, false);
    if (!sides)
        return -1;
    std::lock_guard<std::mutex> lk(sd->sem);
    if (!copy_ready(sd, *sides))
        return -1;
    copy_over(sides->source, sides->dest);
    if (!exists(sides->dest)) {
        ZARN_LOGW("%s read failed from sd card\n", dst);
        return -1;
    }
    return 0;
}

// ---- monitor ----

struct monitor_state {
    // running is true from the moment a start is claimed until the thread has ended. stop asks the
    // thread to end.
    std::mutex lock;
    std::condition_variable cv;
    bool running = false;
    bool stop = false;
};

monitor_state &monitor()
{
    // Built on first use, so the monitor's lock and condition exist before any thread touches
    // them.
    static monitor_state m;
    return m;
}

// Waits ms unless asked to stop; true when the thread should end.
bool monitor_wait(unsigned ms)
{
    monitor_state &m = monitor();
    std::unique_lock<std::mutex> lk(m.lock);
    // The predicate makes this return stop's value: true when stop was set before or during the
    // wait, with spurious wakeups ignored.
    return m.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m.stop; });
}

void *zarn_sd_monitor_thread(void *)
{
    // NONE makes the first pass always announce, whichever state the node is in.
    enum { NONE, REMOVED, INSERTED } announced = NONE;
    // A stop during the first wait ends the thread without any announcement.
    bool end = monitor_wait(g_monitor_first_ms.load());
    while (!end) {
        if (zarn_sd_hal_status_get() != 0) {
            if (announced != REMOVED) {
                event_host_publish("sdCard", "umounted", 0);
                announced = REMOVED;
            }
        } else if (announced != INSERTED) {
            event_host_publish("sdCard", "mounted", 0);
            announced = INSERTED;
            // Static, so the pointer handed to the update task stays valid after this pass moves
            // on.
            static const double kNewest = 0;
            ota_from_sd_task_independent(&kNewest);
        }
        end = monitor_wait(g_monitor_period_ms.load());
    }
    // Clearing running under the lock and notifying lets zarn_sd_monitor_stop return and a later
    // zarn_sd_monitor_service start a fresh thread.
    monitor_state &m = monitor();
    std::lock_guard<std::mutex> lk(m.lock);
    m.running = false;
    m.cv.notify_all();
    return nullptr;
}

} // namespace

int zarn_sd_service_init(void)
{
    sd_class_t *sd = zarn_sd_object();
    if (sd == nullptr || sd->init == nullptr) {
        ZARN_LOGW("sd is NULL!\n");
        return -1;
    }
    int ret = sd->init(sd);
    ZARN_LOGI("sd card service: card %s\n", ret == 0 ? "mounted" : "not mounted");
    // The monitor is started even when the mount failed.
    zarn_sd_monitor_service();
    return ret;
}

sd_class_t *zarn_sd_object(void) { return &host_bk_SD; }

int zarn_sd_hal_status_get(void) { return exists(zarn_path(host_bk_SD.hal_path)) ? 0 : -1; }

// This is the same std::mutex that write, read and zarn_sd_check take. It is not recursive, so a
// holder of sd_lock must not call them.
void sd_lock(void) { host_bk_SD.sem.lock(); }

void sd_unlock(void) { host_bk_SD.sem.unlock(); }

int sd_mount_status(sd_class_t *sd)
{
    if (sd == nullptr) {
        ZARN_LOGW("sd is NULL!\n");
        return -1;
    }
    if (sd->mnt_path[0] == '\0') {
        ZARN_LOGW("sd monut target file path is NULL!\n");
        return -1;
    }
    // Runs "df" by name with no shell, so any listing line containing "sdcard" counts as mounted.
    std::optional<std::string> out = run({"df"});
    if (!out) {
        ZARN_LOGW("execute command [%s] failed\n", "cd /home/root/ && df");
        return SD_INVALID;
    }
    return out->find("sdcard") != std::string::npos ? SD_MOUNTED : SD_UMOUNT;
}

int sd_mount(sd_class_t *sd)
{
    if (sd == nullptr) {
        ZARN_LOGW("sd is NULL!\n");
        return -1;
    }
    if (sd->hal_path[0] == '\0' || sd->mnt_path[0] == '\0') {
        ZARN_LOGW("sd monut source or target file path is NULL!\n");
        return -1;
    }
    const std::string dev = zarn_path(sd->hal_path);
    const std::string mnt = zarn_path(sd->mnt_path);
    // At most five checks with four pauses between them: about four seconds at the default 1000
    // ms.
    for (int checks = 1; !exists(dev); ++checks) {
        ZARN_LOGW("%s isn't exist,maybe the sdcard isn't inserting,check %d times!\n", sd->hal_path, checks);
        if (checks >= 5)
            return -1;
        pause_once();
    }
    // An already mounted card returns 0 without running mount. Mount runs at most six times, and
    // after the sixth run the function returns -1 with no further df check.
    for (int attempts = 0;;) {
        const int status = sd_mount_status(sd);
        sd->status = status;
        if (status == SD_INVALID)
            return -1;
        if (status == SD_MOUNTED)
            return 0;
        // An argument vector, not a shell line, so the paths are never split or expanded.
        std::optional<std::string> out = run({"mount", dev, mnt, "-o", "sync"});
        ZARN_LOGI("commad [mount %s %s -o sync] ,result[%s]\n", sd->hal_path, sd->mnt_path,
                  out ? out->c_str() : "");
        if (++attempts >= 6) {
            ZARN_LOGW("mount sd card ,retry 5 times failed\n");
            return -1;
        }
        pause_once();
    }
}

int sd_umount(sd_class_t *sd)
{
    if (sd == nullptr) {
        ZARN_LOGW("sd is NULL!\n");
        return -1;
    }
    if (sd->hal_path[0] == '\0' || sd->mnt_path[0] == '\0') {
        ZARN_LOGW("sd monut source or target file path is NULL!\n");
        return -1;
    }
    // umount runs at most twice with one pause between, and success is judged by df, not by
    // umount's output. It runs even when the card is not mounted.
    for (int attempts = 1;; ++attempts) {
        std::optional<std::string> out = run({"umount", zarn_path(sd->mnt_path)});
        ZARN_LOGI("umount %s: %s\n", sd->mnt_path, out ? out->c_str() : "");
        const int status = sd_mount_status(sd);
        sd->status = status;
        if (status == SD_INVALID) {
            ZARN_LOGW("sd_status is invalid\n");
            return -1;
        }
        if (status == SD_UMOUNT) {
            ZARN_LOGI("umount success!\n");
            return 0;
        }
        if (attempts >= 2)
            return -1;
        pause_once();
    }
}

// Unlike sd_mount, this takes the lock itself. It mounts once, without "-o sync" or retries, and
// leaves sd->status untouched.
int zarn_sd_check(void)
{
    sd_class_t *sd = &host_bk_SD;
    if (sd->hal_path[0] == '\0' || sd->mnt_path[0] == '\0') {
        ZARN_LOGW("sd monut source or target file path is NULL!\n");
        return -1;
    }
    std::lock_guard<std::mutex> lk(sd->sem);
    if (zarn_sd_hal_status_get() != 0) {
        ZARN_LOGW("%s isn't exist\n", sd->hal_path);
        return -1;
    }
    if (sd_mount_status(sd) == SD_MOUNTED)
        return 0;
    run({"mount", zarn_path(sd->hal_path), zarn_path(sd->mnt_path)});
    return sd_mount_status(sd) == SD_MOUNTED ? 0 : -1;
}

int zarn_sd_monitor_service(void)
{
    monitor_state &m = monitor();
    {
        std::lock_guard<std::mutex> lk(m.lock);
        // Claiming running under the lock before the thread exists means two concurrent calls
        // cannot both start a monitor.
        if (m.running)
            return 0;
        m.running = true;
        m.stop = false;
    }
    pthread_t tid;
    if (zarn_pthread_create_detach(&tid, nullptr, zarn_sd_monitor_thread, nullptr, "zarn_sd_monitor_thread") != 0) {
        // A failed start releases the claim, so a later call can try again.
        std::lock_guard<std::mutex> lk(m.lock);
        m.running = false;
        return -1;
    }
    return 0;
}

void zarn_sd_pause_ms_set(unsigned ms) { g_pause_ms.store(ms); }

// Each wait reads these values when it begins, so a wait already in progress keeps its old length.
void zarn_sd_monitor_timing_set(unsigned first_ms, unsigned period_ms)
{
    g_monitor_first_ms.store(first_ms);
    g_monitor_period_ms.store(period_ms);
}

void zarn_sd_monitor_stop(void)
{
    monitor_state &m = monitor();
    std::unique_lock<std::mutex> lk(m.lock);
    m.stop = true;
    m.cv.notify_all();
    // When no thread runs, this returns at once. stop stays set until the next
    // zarn_sd_monitor_service clears it.
    m.cv.wait(lk, [&] { return !m.running; });
}
