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

// The request topics of the app service are answered by the host service modules: the device
// check (core/zarn_dev_check.h), the activation and the cloud-backup restore
// (core/zarn_host_service.h), the persistent sync (core/zarn_sync_pages.h) and the host run
// information (services/zarn_backend.h).
