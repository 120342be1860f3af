// Placeholder bodies: each logs its name and returns what its callers rely on until the
// module itself is built.
#include "zarn_subdev_udp.h"

#include "zarn_log.h"

int subdev_udp_reset_command_send(const zarn_subdev_ref &dev)
{
    ZARN_LOGI("[placeholder] %s %s\n", __func__, dev ? dev->mac : "");
    return dev ? 0 : -1;
}

int subdev_udp_scan_command_send(const zarn_subdev_ref &dev)
{
    ZARN_LOGI("[placeholder] %s %s\n", __func__, dev ? dev->mac : "");
    return dev ? 0 : -1;
}
