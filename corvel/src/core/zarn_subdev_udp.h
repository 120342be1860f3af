// Commands the host itself sends to LAN UDP sub-devices ("reset", "scan"), their announcement
// on the local bus ("/binRequest", under the device's own key), and what the host does when
// such a command has been answered or has timed out.
#pragma once

#include "zarn_registry.h"

#include <cstddef>

// Queues the "reset" command for the device (its earlier commands dropped) and announces it;
// 0, or -1 when the command cannot be built.
int subdev_udp_reset_command_send(const zarn_subdev_ref &dev);
// Queues {"t":"scan","allRange":1} for the device; 0 or -1.
int subdev_udp_scan_command_send(const zarn_subdev_ref &dev);
// Publishes the command (len bytes at most) on "/binRequest/<host>/<device>" in a pack
// envelope encrypted with the device's own key, not retained. Nothing is published for a null
// device or text, or a device without a key or with an id that cannot be a topic level.
void pub_binReques_event(const zarn_subdev_ref &dev, const char *cmd, size_t len);
// Settles a command the retry list is done with (kind: 1 success, 2 failure, 3 time-out): a
// scene command (with "reqId") gets its answer on "scene/resp" and that result; an
// acknowledged "reset" removes the device from the registry and clears its retained record
// (1); anything else 0. -1 for a null device or text, or a text that is not JSON.
int zarn_udp_respone_handle(const zarn_subdev_ref &dev, const char *cmd, int kind);
