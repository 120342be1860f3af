// Sub-device control fan-out: one command text reaches any device over its own link (local
// bus request, binCmd retry list, or the host's own command handler), chosen by device type.
#pragma once

#include "zarn_registry.h"

#include <cstddef>

// A UDP command is prepared in a working buffer of this size (terminator included).
#define SUBDEV_CTRL_UDP_BUFFER_SIZE 5120

// 0 when the device's type was handled (whatever the downstream result), -1 for a missing
// argument, a LAN UDP device without binary parameter description, or a device that cannot
// be controlled.
int product_subdev_ctrl_handle(const zarn_subdev_ref &dev, const char *cmd, size_t len);
// One command to every device of a type (1 to 14; type 12: only the first). The last
// device's result, 0 when none, -1 for a bad type or no command.
int subdev_ctrl_batch_by_type(int type, const char *cmd);
// One command to every device of a type in a room (room id non-zero, type 1 to 14). 0 or -1.
int subdev_ctrl_batch_by_roomid_devType(unsigned int roomId, int type, const char *cmd);
// One command to every device of a room, or to every device of a room except mesh, central
// control and LAN UDP devices. 0, or -1 for room id 0 or no command.
int subdev_ctrl_batch_by_roomid(unsigned int roomId, const char *cmd);
int subdev_nonFast_ctrl_batch_by_roomid(unsigned int roomId, const char *cmd);
