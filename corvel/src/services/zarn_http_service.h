// HTTPS services of the maker's installation and maintenance platform: the endpoint choice that
// every maker service shares, the signed header set, the archive upload of a backup and the
// download of an archive to restore, and the record of a pending restore order.
#pragma once

#include <cstddef>
#include <string>

// The three endpoints of each maker service.
typedef enum {
    ZARN_SERVICE_ENV_DEV = 0,
    ZARN_SERVICE_ENV_TEST = 1,
    ZARN_SERVICE_ENV_PROD = 2,
} zarn_service_env_t;

// By the configured dispatch host name: one containing "kf" selects development, else one
// containing "ts" test, else production.
zarn_service_env_t zarn_service_env_by_dishost(const char *dishost);
// The same for the product record's dispatch host.
zarn_service_env_t zarn_service_env(void);

// The restore order: the archive id, the host whose archive it is, the environment of a cloud
// order, and how it was ordered (touch 1: the cloud backup command with all three; 2: the host
// command with the id only).
typedef struct {
    int id;
    char hostMac[20];
    char download_env[10];
} cloud_restore_data_t;

void set_restore_file_id(int id);
// Keeps at most 16 characters of the host id.
void set_restore_file_mac(const char *mac);
// Keeps at most 9 characters.
void set_restore_file_download_flag(const char *env);
void set_restore_touch_flag(int origin);
int get_restore_touch_flag(void);
int get_restore_file_id(void);
// A copy of the whole order record.
cloud_restore_data_t get_restore_order(void);

// The "vc: " header line: "vc: " and the lower-case MD5 of prefix, action, t, r and data joined
// without separators, written into out (out_size bytes). 0, or -1 when an argument is missing
// or the line does not fit.
int create_vc_value(const char *prefix, const char *action, const char *t, const char *r, const char *data,
                    char *out, size_t out_size);
long long get_current_time_milliseconds(void);

// Uploads the archive (box path) to the platform: three attempts. 0 when the platform took it.
int https_upload_host_gzfile(const char *path);
// Downloads the archive of the pending restore order into /home/root/restore as
// "<seconds>_backup.tar": one attempt. 0 on status 200; the file's box path in *saved. An
// archive larger than the setting "restore_download_max_bytes" (256 MiB) fails the download.
int http_post_download_restore_file(std::string *saved = nullptr);

// ---- test hooks ----

// The pauses before the second and third upload attempts (1000 and 2000 ms on the box).
void zarn_http_service_retry_ms_set(unsigned first_ms);
