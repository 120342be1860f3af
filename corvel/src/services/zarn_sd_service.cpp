// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_sd_service.h"

#include "zarn_log.h"
#include "zarn_path.h"

#include <unistd.h>

int zarn_sd_service_init(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int zarn_sd_hal_status_get(void)
{
    return access(zarn_path("/dev/mmcblk1p1").c_str(), F_OK) == 0 ? 0 : -1;
}
