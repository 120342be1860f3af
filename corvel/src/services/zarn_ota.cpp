// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_ota.h"

#include "zarn_log.h"

#include "core/zarn_mid_config.h"

int ota_package_verify(void)
{
    // The waiting device-configuration package is applied first, as the firmware check expects.
    zarn_subdev_config_upgrade_from_package();
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}

void zarn_ota_thread(const char *url)
{
    (void)url;
    ZARN_LOGI("[placeholder] %s\n", __func__);
}

const char *zarn_ota_version_check(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return nullptr;
}

bool zarn_ota_busy(void) { return false; }
