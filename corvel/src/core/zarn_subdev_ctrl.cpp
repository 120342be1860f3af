// Placeholder bodies: each logs its name and returns what its callers rely on until the
// module itself is built.
#include "zarn_subdev_ctrl.h"

#include "zarn_log.h"

int product_subdev_ctrl_handle(const zarn_subdev_ref &dev, const char *cmd, size_t len)
{
    if (!dev || cmd == nullptr)
        return -1;
    ZARN_LOGI("[placeholder] %s %s %.*s\n", __func__, dev->mac, static_cast<int>(len), cmd);
    return 0;
}

int subdev_ctrl_batch_by_type(int type, const char *cmd)
{
    ZARN_LOGI("[placeholder] %s %d %s\n", __func__, type, cmd ? cmd : "");
    return cmd ? 0 : -1;
}

int subdev_ctrl_batch_by_roomid_devType(unsigned int roomId, int type, const char *cmd)
{
    ZARN_LOGI("[placeholder] %s %u %d %s\n", __func__, roomId, type, cmd ? cmd : "");
    return roomId != 0 && cmd ? 0 : -1;
}
