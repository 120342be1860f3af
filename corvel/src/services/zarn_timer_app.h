// User timers (schedules) of the devices: the timer list, its operations and its thread.
#pragma once

#include <mutex>

typedef struct zarn_timer_node zarn_timer_node_t;

typedef struct {
    int dev_timer_count;
    void *dev_timer_list;
    std::mutex oper_lock;
} timer_app_list_t;

extern timer_app_list_t timer_app_list;

void server_timer_app(void);
int zarn_timer_max_quantity_get(const char *mid);
zarn_timer_node_t *timer_node_create(int id, int pday, int hour, int minute, int enable, const char *action);
int timer_node_Add(timer_app_list_t *list, zarn_timer_node_t *node, const char *mac, int per_switch, int timers_max);
int timer_node_Modify(timer_app_list_t *list, const char *mac, int id, int pday, int hour, int minute, int enable,
                      const char *action, int per_switch);
int timer_app_delete(timer_app_list_t *list, const char *mac, int id, int per_switch);
char *timer_app_list_get_Timedat(timer_app_list_t *list);
int zarn_timer_app_empty(const char *mac);
int timer_execute_time_refresh_all(timer_app_list_t *list);
int env_select_timerList_handle(void);
