// Converter plug-in table (so_config.json), plug-in packs and their update listener.
#pragma once

int zarn_so_config_load(void);
int so_refresh_server(void *ctx);
void so_mqtt_sub_list_add(const char *mid, void *numbers);
int zarn_so_refresh_server(void);
