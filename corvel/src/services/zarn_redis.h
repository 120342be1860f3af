// Redis store: start-up check of the append-only file, room list from the store, and the
// synthesised mesh status push.
#pragma once

#include "cjson/cJSON.h"

int redis_checking(void);
int get_roomlist_from_reids(void);
int scene_touch_status_push_handle(cJSON *obj);
void false_status_push_thread(void);
