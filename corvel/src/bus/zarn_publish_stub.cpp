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

int even_dev_ctrl_publish(const zarn_subdev_ref &dev, uds_type_t kind)
{
    ZARN_LOGI("[placeholder] %s %s %d\n", __func__, dev ? dev->mac : "", static_cast<int>(kind));
    return 0;
}

int event_host_onlinesub_publish(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int event_sub_devinfo_publish(const zarn_subdev_ref &dev, int newly)
{
    ZARN_LOGI("[placeholder] %s %s %d\n", __func__, dev ? dev->mac : "", newly);
    return 0;
}

int event_pub_http_devinfo_publish(const zarn_subdev_ref &dev, int newly)
{
    ZARN_LOGI("[placeholder] %s %s %d\n", __func__, dev ? dev->mac : "", newly);
    return 0;
}

int event_room_set_delay_publish(const char *mac, int send_now)
{
    ZARN_LOGI("[placeholder] %s %s %d\n", __func__, mac ? mac : "", send_now);
    return 0;
}

int event_subDevList_publish(const char *name, const char *text_value, int value)
{
    ZARN_LOGI("[placeholder] %s %s %s %d\n", __func__, name ? name : "", text_value ? text_value : "", value);
    return 0;
}

int event_roomListInfo_publish(const char *roomlist)
{
    ZARN_LOGI("[placeholder] %s %s\n", __func__, roomlist ? roomlist : "");
    return 0;
}

int event_roomInfoHttp_publish(const char *roomlist)
{
    ZARN_LOGI("[placeholder] %s %s\n", __func__, roomlist ? roomlist : "");
    return 0;
}

int event_syncAckHttp_subdev_info_publish(const zarn_subdev_info_t *entry, int newly)
{
    ZARN_LOGI("[placeholder] %s %s %d\n", __func__, entry ? entry->mac : "", newly);
    return entry ? 0 : -1;
}

int even_dev_ctrl_publish(const char *text, uds_type_t kind)
{
    ZARN_LOGI("[placeholder] %s %d %s\n", __func__, static_cast<int>(kind), text ? text : "");
    return 0;
}

int delete_mqtt_retain(const char *topic)
{
    ZARN_LOGI("[placeholder] %s %s\n", __func__, topic ? topic : "");
    return 0;
}

int sub_dev_status_sync_delay(int delay_ms, dev_type_t type)
{
    ZARN_LOGI("[placeholder] %s %d %d\n", __func__, delay_ms, static_cast<int>(type));
    return 0;
}

void sub_dev_status_sync_again(dev_type_t type)
{
    ZARN_LOGI("[placeholder] %s %d\n", __func__, static_cast<int>(type));
}

void sub_dev_online_sync_again(dev_type_t type)
{
    ZARN_LOGI("[placeholder] %s %d\n", __func__, static_cast<int>(type));
}

void matching_timeout_handler(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
}
