// Placeholder bodies: each logs its name and returns what its callers rely on until the
// module itself is built.
#include "zarn_cloud_mqtt.h"

#include "zarn_log.h"

int service_mqtt(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}
