// Firmware update: the package download ordered by the cloud (resumable, checked by size and
// MD5, handed to the installer under a file lock), the update from a file on the SD card, the
// start-up check of a package left waiting, and the version query of the OTA server. One update
// runs at a time, whichever way it came.
#pragma once

#include <cstddef>

// The package folder, the package, its check file and the installer's lock (box paths).
#define ZARN_OTA_DIR "/data/taldero/compress"
#define ZARN_OTA_PACKAGE "880000000002+KVR40D.tar.gz"
#define ZARN_OTA_PACKAGE_PATH ZARN_OTA_DIR "/" ZARN_OTA_PACKAGE
#define ZARN_OTA_MD5_PATH ZARN_OTA_PACKAGE_PATH ".md5"
#define ZARN_OTA_LOCK "/run/ota.lock"
// The installer program, run as "<installer> ota".
#define ZARN_OTA_INSTALLER "/data/taldero/zarn_hc_ota"

// Start-up check: applies a waiting device-configuration package, then keeps a firmware package
// only when its check file matches it. 0: a package is ready for the installer; -1: none (or
// removed).
int ota_package_verify(void);

// Starts the download of the firmware at url (copied) on the detached thread "zarn_ota", unless
// an update is already running ("It is upgrade now!!!!!!") or the URL is unusable: it must be
// https, at most 255 characters, and end in the package size in decimal digits, at most the
// setting "ota_package_max_bytes" (512 MiB).
void zarn_ota_thread(const char *url);

// The latest firmware version (4 characters) from the OTA version server, in a buffer owned
// here and overwritten by the next call; null on failure. Blocks for the query (5 attempts).
const char *zarn_ota_version_check(void);

// Starts the update from the SD card on a thread of its own: *version names the wanted version
// (0: the newest one newer than the running firmware). 0 or the thread-start error.
int ota_from_sd_task_independent(const double *version);

// Appends one time-stamped record to the package folder's download_error file and to the
// operation record /data/taldero/data/system_oper.log. 0, or -1 when either cannot be written.
int download_error_record(const char *text, size_t len);

// Checks an md5sum check file (box path): 0 when it matches its file, else -1.
int md5_verify(const char *md5_path);

// What the answer headers of a firmware header request say, line by line as the download reads
// them (lines cut at 1023 characters): "Accept-Ranges:none" (written without a blank) refuses
// resuming, a "filename" line naming the package gives the package path, and an "Md5" line
// gives the digest (32 hex digits, else it is ignored).
typedef struct {
    bool resume_refused;
    bool names_package;
    char md5[33]; // empty when no usable "Md5" line came
} ota_header_t;
void ota_header_parse(const char *text, size_t len, ota_header_t *out);

// True while a firmware download or installation runs, from the cloud or from the SD card (the
// restart schedule waits for it to end).
bool zarn_ota_busy(void);
