// Placeholder bodies: each logs its name and returns what its callers rely on until the
// module itself is built.
#include "zarn_net_monitor.h"

#include "zarn_log.h"

int net_monitor_server(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}
