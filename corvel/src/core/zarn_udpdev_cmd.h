// Converter plug-in commands for LAN UDP sub-devices: a JSON command turned into the device's
// own command text by the plug-in of its model, the settings the host pushes to such devices
// on its own (scene, room, report period), and the name/value pairing of a device status.
#pragma once

#include "zarn_registry.h"

#include <cjson/cJSON.h>

// The buffer every setting of this module is converted into.
#define ZARN_UDPDEV_CMD_BUF_SIZE 1024
// Output area a plug-in writes a command into before it is taken (the plug-in is given no
// size); only an output shorter than the caller's buffer is copied there.
#define ZARN_UDPDEV_CONVERT_SCRATCH 65536

// The fixed commands, printed without blanks: the report period and the default scene's
// power-on command.
#define ZARN_UDPDEV_REPORTFREQ_CMD "{\"t\":\"cmd\",\"opt\":[\"ReportFreq\"],\"p\":[60]}"
#define ZARN_UDPDEV_SCENEON_CMD "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}"

// Size of the zeroed buffer the Base64 text of a command of cmd_size bytes is written into:
// 65 bytes per whole 48, 4 per whole 3 of a remainder plus 4, and the terminator.
size_t zarn_udpdev_b64_bufsize(size_t cmd_size);

// Converts json_cmd for the device into buffer (bufsize bytes) through the plug-in of its
// model: 0 when buffer holds the converted command as a zero-terminated text, -1 otherwise
// (buffer then unchanged).
int zarn_json_to_hex_to_buffer(const char *json_cmd, const zarn_subdev_ref &dev, char *buffer, int bufsize);
// The same conversion into the device's own binCmd (at most 4 × the size of its binParam).
// 0 or -1.
int zarn_json_to_hex_handle(const char *json_cmd, const zarn_subdev_ref &dev_list);

// Sends the device its report period: the result of the send, or -1.
int zarn_udpdev_set_reportFreq(const zarn_subdev_ref &dev_list);
// Puts a LAN UDP device or a central controller into a scene (operType 1, with its command)
// or takes it out (operType 2). if_default: the default scene of a LAN device that owes it
// (its `scene` is 1): the power-on command, then the report period. 0 when a setting was
// sent, -1 when refused.
int zarn_udpdev_set_scene(const zarn_subdev_ref &dev_list, bool if_default, int sceneId, int operType, const char *cmd,
                          const char *reqId);
// Sends a LAN UDP device its room id (queued for the device and announced on the local bus):
// 0 when handled, -1 for a missing record or a device of another type.
int zarn_udpdev_set_roomId(const zarn_subdev_ref &dev_list, unsigned int roomId);

// Adds to output each name of input's "opt" with the value at the same place in its "p": a
// number as its integer value, a text, array or object as a copy; other kinds are passed over,
// and so is a number past an int (no value a device has), with a warning.
// 0, or -1 when input has no such pair of non-empty arrays.
int zarn_cjson_array_to_keypair(const cJSON *input, cJSON *output);
// A device's number value as a new number holding its integer value (the fraction dropped);
// null, with the warning "<name>: <value> is no integer, left out", when it is past an int.
cJSON *zarn_device_int_value(const char *name, const cJSON *number);
// Replaces, in the device's status text, the "p" values whose "opt" names appear in names
// with the values at the same place in values, and stores the text again. 0 or -1.
int zarn_update_shadow_data(const cJSON *names, const cJSON *values, const zarn_subdev_ref &dev_list);
