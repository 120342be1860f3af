// Calls into the CAN converter plug-in (lib60.so): unit status to JSON text, JSON commands to
// unit frames, and the unit table's filter. Each call opens the library, calls one export and
// closes it again, so a plug-in replaced on disk takes effect at the next call.
#pragma once

#include "can_zarn_plugin_abi.h"

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <vector>

// Folder of the plug-ins (a box path).
constexpr const char *ZARN_SO_LIB_DIR = "/data/taldero/data/lib/";
// The text buffer of hex_to_json: the plug-in's 1024 bytes and one more that stays 0, so the
// text is terminated whatever the plug-in wrote.
constexpr size_t CAN_ZARN_JSON_BUF_LEN = CAN_ZARN_PLUGIN_BUF_LEN + 1;

// Builds the built-in plug-in table {"60": {"ver": "1.0", "mapping": "60", "name": "lib60.so"}}
// once; 0, or -1 when it could not be built.
int zarn_so_config_init(void);
// The built-in table (null before zarn_so_config_init).
const cJSON *zarn_so_config_get(void);

// Each returns the export's result, or -1 when the call could not be made (no entry "60" in
// the table, library or export missing).
//
// out: CAN_ZARN_JSON_BUF_LEN bytes; zeroed here, filled by the plug-in (at most 1024 bytes),
// its last byte kept 0. The table lock is held while the plug-in reads the table.
int hex_to_json(can_device_info_t info, const can_zarn_raw_t *raw, char *out, const cJSON *table);
// frames: CAN_ZARN_PLUGIN_BUF_LEN bytes, zeroed here; the plug-in writes 17-byte frames.
int json_to_hex(can_device_info_t info, cJSON *cmd, uint8_t *frames, const cJSON *table);
// Fills the filter (under the table lock).
int can_filter_get(can_zarn_raw_filter_t *filter, const cJSON *table);

// The frames of a json_to_hex buffer: slot i at 17 x i, taken while a slot starts with 0xAA, at
// most 60. A frame claiming more than 8 data bytes is logged and left out. Returns the count.
size_t json_to_hex_frames_read(const uint8_t *buf, std::vector<uart_can_zarn_frm_t> &frames);
