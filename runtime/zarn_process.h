// Process-level services: named detached threads, the fatal exit, the watchdog heartbeat,
// the error snapshot and the start-up check of a kernel image left by an update.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// The allocator's settings for a program that runs for months on a small box; called first in
// main, before any thread. The C library gives every thread that allocates an arena of its own
// (up to eight per core), and each keeps the pages it once used; the box's programs run tens of
// mostly idle threads, so their memory would grow by arenas and stay. At most two arenas, and
// fixed mmap and trim thresholds (large blocks go back to the system when freed, the top of the
// heap is trimmed past 128 KiB), keep it small and steady. Free pages below the top of the heap
// and inside the arenas stay resident whatever the thresholds say, so a quiet thread
// ("malloc_trim") hands them back once a minute (zarn_malloc_release). The library's per-thread
// caches of freed blocks are off: each of the tens of threads would keep up to seven freed
// blocks of every small size for good, a reserve that grows for hours as the load reaches new
// sizes (about 0.9 MB in corvel after an hour) and that no trim returns. They can only be
// switched off before the library starts (GLIBC_TUNABLES "glibc.malloc.tcache_count=0"), so a
// program started without that setting starts once more in place with it; a setting of the
// count given by whoever started the program is kept.
void zarn_malloc_setup(void);
// One such pass: the whole free pages of every arena go back to the kernel. True when some did.
bool zarn_malloc_release(void);

int zarn_pthread_create_detach(pthread_t *tid, const pthread_attr_t *attr, void *(*start)(void *),
                               void *arg, const char *name);
// A thread with explicit (not inherited) scheduling attributes: the default policy at priority
// 0; detached when asked. 0 or the thread library's error number.
int zarn_pthread_create_sched(pthread_t *tid, void *(*start)(void *), void *arg, bool detach);
[[noreturn]] void zarn_progress_exit(const char *last_words);

// Start-up check of "/data/taldero/uImage": an image equal to the boot partition's is deleted;
// a different one is moved onto the boot partition, synced, and after a 30-step countdown the
// box reboots. When the move fails the image stays and no reboot follows (it would only fail
// again at every start). Prints plain lines; returns without waiting for the reboot.
void uImage_Verify(void);
// Length of one countdown step in milliseconds (1000 on the box; tests shorten it).
void zarn_uImage_step_ms_set(unsigned ms);

// Creates the periodic 10 s timer "wdt_timer" that feeds the heartbeat; returns 1.
int wdt_timer_start(void);
// Writes "1\n" into the heartbeat file (timer callback; ctx unused) and logs "feed watchdog".
void zarn_soft_wdt_feed(void *ctx);
// The heartbeat file, a box path; the host's "/data/taldero/SoftWDT/zarn_hc_corvel.hb" unless a
// program sets its own.
void zarn_soft_wdt_set_file(const char *box_path);

// Error snapshot: copies /proc/<pid>/status, /proc/stat and /proc/meminfo to
// /home/root/{pid_status,cpu_stat,mem_stat}, replacing the previous snapshot.
void zarn_system_env_save(void);
// Logs total, free, shared and free high memory (KiB) and the uptime in seconds.
void zarn_display_sys_free(void);
// Runs "timedatectl set-timezone <zone>"; the tool's exit status, or -1.
int zarn_set_systime_zone(const char *zone);

// The host's reboot: "sync", a pause (8 s on the box), then "reboot", both by bare name so a
// test's stubs take them. Returns only when the reboot does not end the process.
void zarn_reboot(void);
// Shortens the pause between "sync" and "reboot" (tests).
void zarn_reboot_pause_ms_set(unsigned ms);

// The time base of a thread that steps on a fixed grid (steps at start + k x period) but sleeps
// through the steps it does not need. The thread names the next step it needs (or none) and
// sleeps until that step's point of the grid; another thread that gives it work kicks it, and
// it then takes its next step at the next point of the grid, as it would have had it stepped
// all along. A thread that wakes a whole period or more late (a stopped process, a starved
// machine) moves the grid on instead of running the missed steps back to back.
class zarn_step_grid {
public:
    static constexpr uint64_t kNone = UINT64_MAX;

    explicit zarn_step_grid(std::chrono::nanoseconds period) : period_(period) {}
    // The grid starts now: step 0 is now, step k is k periods later. Clears kicks and stop.
    void start();
    // The last step whose point has passed.
    uint64_t now_step();
    // Sleeps until the point of step target (kNone: no time limit), a kick or stop. True when
    // the target step is due; false when a kick or stop came first (the kick is consumed).
    bool sleep_until(uint64_t target);
    // Wakes a sleep_until that waits, now or next (a kick is kept until a sleep takes it).
    void kick();
    // Ends every sleep_until from now on, at once.
    void stop();
    bool stopped();

private:
    uint64_t step_of_locked(std::chrono::steady_clock::time_point t) const;

    const std::chrono::nanoseconds period_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::chrono::steady_clock::time_point anchor_{};
    bool kicked_ = false;
    bool stop_ = false;
    bool sleeping_ = false;
    uint64_t target_ = kNone;
};
