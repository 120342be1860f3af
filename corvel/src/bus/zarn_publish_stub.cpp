/*
 * Both functions only log a "[placeholder]" line naming themselves and return 0, whatever they are
 * given.
 */
#include "bus/zarn_publish_stub.h"

#include "zarn_log.h"

int env_device_room_set_handle(cJSON *payload, const char *topic)
{
    (void)payload;
    // A null topic is logged as an empty text.
    ZARN_LOGI("[placeholder] %s topic %s\n", __func__, topic ? topic : "");
    return 0;
}

int host_default_scene_ctrl(uint32_t scene_id)
{
    ZARN_LOGI("[placeholder] %s 0x%x\n", __func__, scene_id);
    return 0;
}
