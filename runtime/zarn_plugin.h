// Converter plug-in loader shared by corvel and pontel: each entry loads the model's plug-in
// lib<mid>.so for one call of the export of the same name and unloads it again (the ABI is in
// zarn_plugin_abi.h).
#pragma once

#include "zarn_plugin_abi.h"

// Each returns what the export returned, or -1 when the model id is not 1 to 15 decimal
// digits, an argument is missing, the plug-in cannot be loaded or lacks the export. The output
// buffer is the caller's and its size is not passed on: it must be as large as the call site's
// buffer in zarn_plugin_abi.h. Internal to the program, so they never stand in for a
// plug-in's own symbols.
#define ZARN_PLUGIN_CALL_INTERNAL __attribute__((visibility("hidden")))

ZARN_PLUGIN_CALL_INTERNAL int hex_to_json(const char *mid, const char *input_buf, char *ecb_buf);
ZARN_PLUGIN_CALL_INTERNAL int json_to_hex(const char *mid, const char *input_buf, unsigned char *cmd_buf);
ZARN_PLUGIN_CALL_INTERNAL int json_to_rawjson(const char *mid, const char *input_buf, char *ecb_buf);
ZARN_PLUGIN_CALL_INTERNAL int rawjson_to_json(const char *mid, const char *input_buf, unsigned char *cmd_buf);
