// SD card service: the card as one object (mount, unmount, a verified write onto the card and a
// read from it, serialised by one lock) and a monitor thread that announces the card's
// insertion and removal on the local bus and starts the firmware update from the card.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

typedef enum {
    SD_INVALID = -1,
    SD_MOUNTED = 0,
    SD_UMOUNT = 1,
} sd_status_t;

typedef enum {
    SD_BUSY = -1,
    SD_IDLE = 0,
    SD_WRITE = 1,
    SD_READ = 2,
} sd_oper_t;

// The card. Paths are box paths (resolved under the box root when used). `oper` is kept by the
// card's users (backup and restore): they move it from SD_IDLE to SD_WRITE or SD_READ with
// compare_exchange and back when done.
typedef struct sd_class {
    char hal_path[65];
    char mnt_path[65];
    std::atomic<int> status;
    std::atomic<int> oper;
    std::mutex sem;
    int (*init)(struct sd_class *sd);
    // Copies "<private>/<src>" onto the card and verifies it by MD5; the card is unmounted
    // afterwards. src is a plain file name (no '/'), private the source folder (box path).
    int (*write)(const char *src, size_t len, void *priv);
    // Copies "<mount point>/<dst>" into the folder private (box path); the card stays mounted.
    int (*read)(const char *dst, size_t len, void *priv);
} sd_class_t;

// sd_init, then the monitor thread; the result of sd_init (0 or -1).
int zarn_sd_service_init(void);
// The card object host_bk_SD.
sd_class_t *zarn_sd_object(void);
// Makes sure the card is present and mounted: 0 or -1.
int zarn_sd_check(void);
// 0 when the card's device node exists, else -1.
int zarn_sd_hal_status_get(void);
void sd_lock(void);
void sd_unlock(void);
// Mount state from the df listing: SD_MOUNTED, SD_UMOUNT, or SD_INVALID (-1) when df cannot
// run or the object is unusable.
int sd_mount_status(sd_class_t *sd);
// 0 or -1. Called under the SD lock (or before other threads use the card).
int sd_mount(sd_class_t *sd);
int sd_umount(sd_class_t *sd);

// Starts the monitor thread (zarn_sd_service_init does).
int zarn_sd_monitor_service(void);

// ---- test hooks ----

// The one-second pauses between device checks and mount attempts (1000 ms on the box).
void zarn_sd_pause_ms_set(unsigned ms);
// The monitor's first wait (5000 ms) and period (2000 ms).
void zarn_sd_monitor_timing_set(unsigned first_ms, unsigned period_ms);
// Ends the monitor thread and waits for it; the next zarn_sd_monitor_service starts afresh
// with no state announced.
void zarn_sd_monitor_stop(void);
