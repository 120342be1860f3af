// Placeholder bodies: each logs its name and returns what its callers rely on until the
// module itself is built.
#include "zarn_dev_monitor.h"

#include "zarn_log.h"

int local_device_monitor_thread(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}
