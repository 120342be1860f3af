// Converter plug-in table (so_config.json), plug-in packs and their update listener.
#pragma once

#include <cjson/cJSON.h>

int zarn_so_config_load(void);
int so_refresh_server(void *ctx);
void so_mqtt_sub_list_add(const char *mid, void *numbers);
int zarn_so_refresh_server(void);
// A copy (the caller's) of the value of key in the plug-in table entry of mid, or null.
cJSON *get_jsonValue_from_soConfg(const char *mid, const char *key);
