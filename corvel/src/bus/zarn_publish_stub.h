// Local event layer operations whose modules are not built yet (device status re-checks and
// the end of a pairing that timed out). Placeholders: each logs its name. The publishers that
// used to stand here live in zarn_event_publish.h and zarn_dev_publish.h, included below for
// the callers that still reach them through this header.
#pragma once

#include "bus/zarn_dev_publish.h"
#include "bus/zarn_event_publish.h"
#include "core/zarn_registry.h"

// The delayed re-check of a line bus's device status or presence (events 4118 and 4119 run the
// "again" halves), and the end of a pairing that timed out.
int sub_dev_status_sync_delay(int delay_ms, dev_type_t type);
void sub_dev_status_sync_again(dev_type_t type);
void sub_dev_online_sync_again(dev_type_t type);
void matching_timeout_handler(void);
