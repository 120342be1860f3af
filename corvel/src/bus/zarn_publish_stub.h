// Local event layer operations whose modules are not built yet (the end of a pairing that timed
// out). Placeholders: each logs its name. The publishers, the device status re-checks, a LAN
// device's room setting and the room change that used to stand here live in
// zarn_event_publish.h, zarn_dev_publish.h, zarn_uds_status.h, zarn_udpdev_cmd.h and
// zarn_uds_room.h, included below for the callers that still reach them through this header.
#pragma once

#include "bus/zarn_dev_publish.h"
#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds_room.h"
#include "bus/zarn_uds_status.h"
#include "core/zarn_registry.h"
#include "core/zarn_udpdev_cmd.h"

#include <cjson/cJSON.h>

// The end of a pairing that timed out.
void matching_timeout_handler(void);
