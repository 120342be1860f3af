// The app service's topics and the host's persisted state on the local bus: the room list
// ("roomInfoHttp/<host>"), the stored events of sub-sub-devices ("store4massage/event/<id>"),
// the user timers ("TimerInfo/<host>") and the installer settings ("/appInsInfo"), all
// retained and read back at every start; and the request topics of the app service.
#pragma once

#include "core/zarn_registry.h"

#include <cjson/cJSON.h>

// A stored event list {"mac": parent, "sub": child, "plaintext": [event texts]} goes back into
// the child's event queue (without publishing it again) unless the child already holds events:
// 0 done or ignored, -1 refused.
int env_store4massage_handle(cJSON *plaintext, const char *mac, const char *sub);
// The retained timer list {"t":"Timedat","list":[...]} fills a timer list that has no device
// entry yet; the result of the last addition (0 for none or when ignored), -1 refused.
int env_timeinfo_handle(cJSON *plaintext, const char *mac, const char *sub);

// Requests of the app service that the host service modules answer (device check, activation,
// cloud-backup restore; the persistent sync is in core/zarn_sync_pages.h): the message object
// and no device entry.
int zarn_dev_checking_handle(cJSON *jroot, const zarn_subdev_ref &dev_list);
int zarn_activation_handle(cJSON *jroot, const zarn_subdev_ref &dev_list);
int zarn_cloudbackup_handle(cJSON *jroot, const zarn_subdev_ref &dev_list);
