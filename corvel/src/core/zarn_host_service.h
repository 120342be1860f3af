// Requests that ask the host itself to do something, besides the device check: confirm the
// cloud activation and restore a cloud backup (from the app service on the local bus); the
// mini program's activation, RS-485 line configuration, login information and up/down settings
// are inbound handlers declared with the others in zarn_handlers.h.
#pragma once

#include "zarn_registry.h"

#include <cjson/cJSON.h>

// {"t":"activation"} from the app service: answers on "activationResHttp". 0, or -1 for a
// refused message or when the host needs no activation.
int zarn_activation_handle(const cJSON *data, const zarn_subdev_ref &dev);
// {"fileId", "hostMac", "env"}: records the backup file to restore and starts the restore
// ("webRestore" on "/key"). 0 or -1.
int zarn_cloudbackup_handle(const cJSON *data, const zarn_subdev_ref &dev);

// The file the RS-485 line configuration is written to (a box path).
#define ZARN_485_CONFIG_FILE "/data/taldero/data/485Com.config"

// Back to the start state: no up/down request id accepted yet (tests).
void zarn_host_service_reset_for_test(void);
