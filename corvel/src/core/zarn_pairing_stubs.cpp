// Placeholder bodies: each logs its name and returns what its callers rely on until the module
// itself is built.
#include "zarn_pairing_stubs.h"

#include "zarn_log.h"

int zarn_host_status_upload_mqtt(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}
