// Local-bus publishers the device registry calls. Placeholders until the publishers are
// built: each logs its name and reports the message as queued (0).
#pragma once

#include "core/zarn_registry.h"

// A state check for a bridge on the check topic of its device type ("status" or "online").
int uds_subdev_status_check_publish(int dev_type, const char *kind, const char *dev_id);
// The device information of a sub-sub-device, retained.
int event_subsub_devinfo_publish(const zarn_subdev_ref &subdev, const zarn_subdev_ref &subsubdev);
// The stored events of a sub-sub-device, retained.
int event_event_persistent_publish(const zarn_subdev_ref &subdev, const zarn_subdev_ref &subsubdev);
