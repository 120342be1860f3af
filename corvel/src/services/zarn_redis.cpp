// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_redis.h"

#include "zarn_log.h"

int redis_checking(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int get_roomlist_from_reids(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}

int scene_touch_status_push_handle(cJSON *obj)
{
    (void)obj;
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}

void false_status_push_thread(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }
