// Local event layer operations whose modules are not built yet (the end of a pairing that timed
// out, a room change). Placeholders: each logs its name. The publishers, the device status
// re-checks and a LAN device's room setting that used to stand here live in
// zarn_event_publish.h, zarn_dev_publish.h, zarn_uds_status.h and zarn_udpdev_cmd.h, included
// below for the callers that still reach them through this header.
#pragma once

#include "bus/zarn_dev_publish.h"
#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds_status.h"
#include "core/zarn_registry.h"
#include "core/zarn_udpdev_cmd.h"

#include <cjson/cJSON.h>

// The end of a pairing that timed out.
void matching_timeout_handler(void);
// A device's move to another room, given as {"subMac", "roomid"}: 0 done, -1 refused.
int env_device_room_set_handle(cJSON *payload, const char *topic);
