// Local event layer operations whose modules are not built yet (a room change, the host's
// default scene). Placeholders: each logs its name. The publishers, the device status
// re-checks, a LAN device's room setting and the host state that used to stand here live in
// zarn_event_publish.h, zarn_dev_publish.h, zarn_uds_status.h, zarn_udpdev_cmd.h and
// zarn_uds_host.h, included below for the callers that still reach them through this header.
#pragma once

#include "bus/zarn_dev_publish.h"
#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds_host.h"
#include "bus/zarn_uds_status.h"
#include "core/zarn_registry.h"
#include "core/zarn_udpdev_cmd.h"

#include <cjson/cJSON.h>
#include <cstdint>

// A device's move to another room, given as {"subMac", "roomid"}: 0 done, -1 refused.
int env_device_room_set_handle(cJSON *payload, const char *topic);
// Stores a scene id as the host's default scene and queues the mesh scene frame for it; 0.
int host_default_scene_ctrl(uint32_t scene_id);
