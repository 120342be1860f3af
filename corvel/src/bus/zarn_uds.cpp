// Placeholder bodies: each logs its name and returns what its callers rely on until the
// module itself is built.
#include "zarn_uds.h"

#include "zarn_log.h"

int zarn_uds_init(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int zarn_local_mqtt_sub(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int evn_host_match_status_sync(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}
