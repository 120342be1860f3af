// Placeholder bodies: each logs its name and returns what its callers rely on until the
// module itself is built.
#include "zarn_dev_monitor.h"

#include "zarn_log.h"

int local_device_monitor_thread(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int fastcon_switch_status_sync(const zarn_subdev_ref &dev)
{
    ZARN_LOGI("[placeholder] %s %s\n", __func__, dev ? dev->mac : "");
    return dev ? 0 : -1;
}

void update_hid_from_dat(const zarn_subdev_ref &dev)
{
    ZARN_LOGI("[placeholder] %s %s\n", __func__, dev ? dev->mac : "");
}

int multi_switch_status_filter(const zarn_subdev_ref &dev, const cJSON *cols_src, const cJSON *dat_src,
                               cJSON **cols_target, cJSON **dat_target)
{
    (void)cols_src;
    (void)dat_src;
    ZARN_LOGI("[placeholder] %s %s\n", __func__, dev ? dev->mac : "");
    if (cols_target)
        *cols_target = nullptr;
    if (dat_target)
        *dat_target = nullptr;
    return -1;
}

void mqtt_upload_all_devices_status_thread(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
}
