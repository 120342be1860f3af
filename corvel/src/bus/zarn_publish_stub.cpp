#include "bus/zarn_publish_stub.h"

#include "zarn_log.h"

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
