// The local event layer's publishers, device status re-checks, a LAN device's room setting, the
// host state and the room change, for the callers that reach them through this one header; they
// live in zarn_event_publish.h, zarn_dev_publish.h, zarn_uds_status.h, zarn_udpdev_cmd.h,
// zarn_uds_host.h and zarn_uds_room.h.
#pragma once

#include "bus/zarn_dev_publish.h"
#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds_host.h"
#include "bus/zarn_uds_room.h"
#include "bus/zarn_uds_status.h"
#include "core/zarn_registry.h"
#include "core/zarn_udpdev_cmd.h"

#include <cjson/cJSON.h>
