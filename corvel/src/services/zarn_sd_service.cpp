// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_sd_service.h"

#include "zarn_log.h"

int zarn_sd_service_init(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}
