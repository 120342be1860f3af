#include "bus/zarn_publish_stub.h"

#include "zarn_log.h"

void matching_timeout_handler(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
}

int env_device_room_set_handle(cJSON *payload, const char *topic)
{
    (void)payload;
    ZARN_LOGI("[placeholder] %s topic %s\n", __func__, topic ? topic : "");
    return 0;
}
