// The parameter file "/data/taldero/data/zarn_params.json" (a flat JSON object with eleven
// identical copies) and the host-id file "MACFile.config". Only this module writes them.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    TYPE_STRING = 0,
    TYPE_NUMBER = 1,
    TYPE_ARRAY = 2,
} param_type_t;

// Stores one setting. value is a NUL-terminated text (TYPE_STRING) or an int (other types).
int zarn_info_save(const char *key, const void *value, int length, param_type_t type);
// Reads one setting into the caller's field (a text of at most length - 1 characters, or an
// integer of the field's width: length 2 or 4). 0, or -1 with nothing written.
int zarn_info_load(const char *key, void *value, int length, param_type_t type);
int zarn_info_backup(void);
int zarn_params_config_file_comfirm(void);
int get_backup_right_file_name(char *out, size_t size);
int configure_file_json_type_verify(const char *path);
int zarn_mac_file_verify(void);
int zarn_flash_init(void);
int save_file(const char *path, const char *text);
char *read_file(const char *path);
// The factory clear: the parameter file and its copies, the address the mini program last paired
// from, what the app kept here (its configuration status, its configuration buffer, the package
// it uploaded), backups and the stores of the broker and Redis go, and fresh credentials are
// made. From then on, until the process ends, zarn_info_save refuses every other save (logged):
// the reset reboots with what the clear left.
int zarn_info_clear(void);
// True from a factory clear on: the host's keys and settings in memory are the reset's leftovers
// and prove nothing more. zarn_info_cleared_end: the product record is filled anew from the
// files (a start, or a test's box), which ends that state.
bool zarn_info_cleared(void);
void zarn_info_cleared_end(void);
// The state a factory clear leaves in memory, without the clear's removals, service commands and
// new credentials: for fuzz targets that put an input in the reset window, where running the
// clear (a process for each of its commands) would cost most of the input's time.
void zarn_info_cleared_set_for_test(void);
int zarn_info_erase(const char *key);
long get_timesStamp_from_file(const char *path);

// True when a file of that name (no folder) is one this module keeps: the parameter file, its
// copies and the host-id file. Whatever else writes into the data folder must leave them be.
bool zarn_params_owns_name(const char *name);

// Start-up knobs, for tests and bring-up: the interface whose MAC begins the host id ("eth0"),
// the source of its four random digits (zarn_random_32; null restores it), and the pause
// between host-id attempts in zarn_flash_init (3000 ms).
void zarn_mac_ifname_set(const char *ifname);
void zarn_mac_random_set(uint32_t (*source)(void));
void zarn_flash_retry_ms_set(unsigned ms);
