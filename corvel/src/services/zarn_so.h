// Converter plug-in table (so_config.json) and plug-in updates: which plug-in version of each
// model is installed, the update announcements of the cloud (subscribed per model, received on
// the local bus), and the download, check and install of plug-in packs into the plug-in folder.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>

// The plug-in table file and the host's own model id and part number.
#define ZARN_SO_CONFIG_PATH "/data/taldero/data/so_config.json"
#define ZARN_SO_HOST_MID "70501"
#define ZARN_SO_PART_NUMBER "880000000002"

// ---- the table ----

// Reads the table; a missing, unreadable or empty file gives an empty table saved at once;
// text that does not parse leaves no table (and no update can write one). 0.
int zarn_so_config_load(void);
// Writes the whole table (tab-formatted) in place of the file, atomically.
void zarn_so_config_save(void);
// A copy of the model's member key (the caller deletes it), or null.
cJSON *get_jsonValue_from_soConfg(const char *mid, const char *key);
// The model's "ver" / "specialVer" text into out (size bytes); 0 or -1.
int get_soVersion_by_mid(const char *mid, char *out, size_t size);
int get_soSpecialVer_by_mid(const char *mid, char *out, size_t size);
// Sets the model's "ver" / "specialVer" (creating the model's entry), saves the table and syncs.
// 0 or -1.
int update_so_version(const char *mid, const char *version);
int update_so_special_version(const char *mid, const char *number);
// Compares two "major.minor.patch" versions (one leading "V"/"v" allowed): 1 when the first is
// newer, 0 equal, -1 older, -2 when either does not read as three numbers.
int so_version_compare(const char *first, const char *second);

// ---- announcements ----

// Adds the model to the subscription list (once), with the update numbers of numbers (a JSON
// array, or null); a model id that is not 1 to 15 decimal digits is refused. The list's topics
// (a model's "number" topic and each of its numbers) stop at the setting
// "so_subscriptions_max" (256): past it the newest are dropped, with one line per call. An
// announced list of more than "so_announce_numbers_max" (32) numbers is refused whole.
void so_mqtt_sub_list_add(const char *mid, const cJSON *numbers);
// Starts the service: the receive queue, "zarn_so_refresh_task" (which adds the host's own model
// and starts the dispatcher) and the subscriber "so_mqtt_sub_handler". 0.
int zarn_so_refresh_server(void);
// The mini-app's plug-in download request: after 3 s reports a successful load. 0.
int so_refresh_server(void *ctx);

// The targeted-build check of an announcement's "extention" text for this host id and firmware
// version: 0 allowed, -1 refused.
int soFile_update_extension_verify(const char *extension, const char *host_id, const char *firmware_version);
// Handles one message of the plug-in update topics as the dispatcher does (topic and the raw
// payload as the cloud sent it). 0, or -1 when it was refused.
int so_update_message_handle(const char *topic, const char *payload);

// ---- test hooks ----

// Installs a pack an update has downloaded (box path) and whose MD5 matched, for model mid (the
// host's own model: a bundle of parts), as the update does next: staged with the member checks,
// then moved into place; special is a targeted build's number, or empty. 0, or -1 when it was
// refused or could not be installed. The table's version entries are the caller's.
int so_pack_install(const char *pack, const char *mid, const char *special);

// The subscriber's period (5000 ms) and the mini-app report's wait (3000 ms).
void zarn_so_timing_set(unsigned subscribe_period_ms, unsigned report_wait_ms);
// Topics subscribed so far, in order.
int zarn_so_subscribed_count(void);
// Topics on the subscription list, subscribed or waiting (what "so_subscriptions_max" bounds).
int zarn_so_topic_count(void);
// Forgets the table (tests).
void zarn_so_reset(void);
