// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_timer_app.h"

#include "zarn_log.h"

timer_app_list_t timer_app_list;

void server_timer_app(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }

int zarn_timer_max_quantity_get(const char *mid)
{
    (void)mid;
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}

zarn_timer_node_t *timer_node_create(int, int, int, int, int, const char *)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return nullptr;
}

int timer_node_Add(timer_app_list_t *, zarn_timer_node_t *, const char *, int, int)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}

int timer_node_Modify(timer_app_list_t *, const char *, int, int, int, int, int, const char *, int)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}

int timer_app_delete(timer_app_list_t *, const char *, int, int)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}

char *timer_app_list_get_Timedat(timer_app_list_t *)
{
    ZARN_LOGW("list is empty");
    return nullptr;
}

int zarn_timer_app_empty(const char *mac)
{
    return mac ? 1 : -1;
}

int timer_execute_time_refresh_all(timer_app_list_t *)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}

int env_select_timerList_handle(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}
