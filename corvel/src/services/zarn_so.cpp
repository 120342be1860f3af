// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_so.h"

#include "zarn_log.h"

int zarn_so_config_load(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int so_refresh_server(void *ctx)
{
    (void)ctx;
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

void so_mqtt_sub_list_add(const char *mid, void *numbers)
{
    (void)mid;
    (void)numbers;
    ZARN_LOGI("[placeholder] %s\n", __func__);
}

int zarn_so_refresh_server(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

cJSON *get_jsonValue_from_soConfg(const char *mid, const char *key)
{
    ZARN_LOGI("[placeholder] %s %s %s\n", __func__, mid ? mid : "", key ? key : "");
    return nullptr;
}
