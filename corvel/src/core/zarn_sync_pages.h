// Paged lists the host pushes to the mini program and the app service: the persistent sync of a
// kind of device, the acknowledgements of its pages and of the online and check result pages,
// and the request that makes the bridges report their devices' state again ("checksub"). The
// inbound handlers are declared with the others in zarn_handlers.h.
#pragma once

#include "zarn_registry.h"

#include <cjson/cJSON.h>

// Sync kinds besides device types: every line-bus device, CAN units, RS-485 units; 14 the RS-485
// units from the start of their list (the local bus only).
#define ZARN_SYNC_KIND_LINE 0
#define ZARN_SYNC_KIND_CAN 1
#define ZARN_SYNC_KIND_485 2
#define ZARN_SYNC_KIND_485_FROM_START 14

// A persistent sync asked for on the local bus ({"oper", "type"}); dev the mini program's entry,
// or null when the app service asked (pages then go to the app service). 0 or -1.
int zarn_syncPersistent_handle(const cJSON *data, const zarn_subdev_ref &dev);
