#include "bus/zarn_publish_stub.h"

#include "zarn_log.h"

int uds_subdev_status_check_publish(int dev_type, const char *kind, const char *dev_id)
{
    ZARN_LOGI("[placeholder] %s %d %s %s\n", __func__, dev_type, kind ? kind : "", dev_id ? dev_id : "");
    return 0;
}

int event_subsub_devinfo_publish(const zarn_subdev_ref &subdev, const zarn_subdev_ref &subsubdev)
{
    ZARN_LOGI("[placeholder] %s %s %s\n", __func__, subdev ? subdev->mac : "", subsubdev ? subsubdev->mac : "");
    return 0;
}

int event_event_persistent_publish(const zarn_subdev_ref &subdev, const zarn_subdev_ref &subsubdev)
{
    ZARN_LOGI("[placeholder] %s %s %s\n", __func__, subdev ? subdev->mac : "", subsubdev ? subsubdev->mac : "");
    return 0;
}
