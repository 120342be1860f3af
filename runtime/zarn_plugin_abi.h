// The binary interface of the converter plug-ins lib<mid>.so: where they live, the four exports
// each may carry and the output buffers their callers hand them. Shared by the programs' loader
// (corvel, pontel) and the plug-ins built for tests and the simulated box; plain C so either side
// may use it.
//
// A plug-in is never told the size of its output buffer: it writes a zero-terminated text and
// must stay within the smallest buffer any caller of that export hands it, terminator included.
#ifndef ZARN_PLUGIN_ABI_H
#define ZARN_PLUGIN_ABI_H

#ifdef __cplusplus
extern "C" {
#endif

// Plug-in folder (a box path) and the file name format: folder, model id.
#define ZARN_PLUGIN_DIR "/data/taldero/data/lib/"
#define ZARN_PLUGIN_NAME_FMT "%slib%s.so"
// The name buffer; every name from a valid model id fits it.
#define ZARN_PLUGIN_NAME_SIZE 64
// A model id is 1 to this many decimal digits.
#define ZARN_PLUGIN_MID_MAX 15

// Export names.
#define ZARN_PLUGIN_HEX_TO_JSON "hex_to_json"
#define ZARN_PLUGIN_JSON_TO_HEX "json_to_hex"
#define ZARN_PLUGIN_JSON_TO_RAWJSON "json_to_rawjson"
#define ZARN_PLUGIN_RAWJSON_TO_JSON "rawjson_to_json"

// Entry types. hex_to_json and json_to_rawjson have the first, json_to_hex and rawjson_to_json
// the second. The result is a byte count or 0 on success as the call site reads it; negative
// is always a failure.
typedef int (*zarn_hex_to_json)(const char *in, char *out);
typedef int (*zarn_json_to_hex)(const char *in, unsigned char *out);

// Output buffers by call site (bytes, terminator included).
// hex_to_json: binary status of a LAN sub-device, {"base64Param":"%s","originLength":%d}.
#define ZARN_PLUGIN_LAN_STATUS_BUF 5120
// hex_to_json: status packet of a device behind a sub-device.
#define ZARN_PLUGIN_SUB_STATUS_BUF 5120
// hex_to_json: event of a device behind a sub-device.
#define ZARN_PLUGIN_SUB_EVENT_BUF 2048
// json_to_hex: command to a LAN sub-device, {"requestParam":"%s","binParam":"%s", "ver":"%s"}:
// report-period, scene and power commands get the smaller buffer, control commands the larger.
#define ZARN_PLUGIN_LAN_CMD_BUF 1024
#define ZARN_PLUGIN_LAN_CTRL_BUF 5120
// json_to_hex and hex_to_json of the BLE-mesh component.
#define ZARN_PLUGIN_MESH_BUF 1024
// json_to_rawjson and rawjson_to_json of the lighting bridge.
#define ZARN_PLUGIN_RAWJSON_BUF 1024

#ifdef __cplusplus
}
#endif

#endif
