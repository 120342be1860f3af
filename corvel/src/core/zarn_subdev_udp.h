// Commands the host itself sends to LAN UDP sub-devices ("reset", "scan"), their announcement
// on the local bus, and what the host does when such a command is answered.
#pragma once

#include "zarn_registry.h"

// Queues the "reset" command for the device (its earlier commands dropped); 0, or -1 when
// the command cannot be built.
int subdev_udp_reset_command_send(const zarn_subdev_ref &dev);
// Queues {"t":"scan","allRange":1} for the device; 0 or -1.
int subdev_udp_scan_command_send(const zarn_subdev_ref &dev);
