// Backup schedule and commands: the weekly backup slot drawn from the host's start time, the
// next cloud backup time that the app shows, the weekly and the daily schedule threads, and the
// "/host" listener whose requests and outcomes steer them. Times are the box's wall clock
// (UTC+8) of the app clock (zarn_app_clock.h), which tests replace.
#pragma once

#include <ctime>

// The weekly slot: weekday (Sunday 0), hour, minute.
typedef struct {
    int weekday;
    int hourdate;
    int mindate;
} backup_data_time_t;

// Starts the weekly loop "http_service_all" (its first act fixes the slot from now).
void http_so_and_host_pthread(void);
// Subscribes the "/host" listener (client "backup_0") and waits until the broker took it, then
// starts the daily loop "time_send_backup_event".
void backup_service_func(void);

// Sets the weekly slot.
void modify_timer_time(int weekday, int hour, int minute);
// The next backup time: base (a UTC+8 time value) moved on by a week (week_ahead) or a day to the
// slot's hour and minute, or base itself (take_base); stored as the product record's text
// "<year>年<month>月<day>日<hour>时-<hour+1>时", kept as the last computed time and, with
// remember, as the next cloud backup time; with publish the app information goes out. The host
// status is pushed in every case.
void refresh_cloud_backup_time(time_t base, int week_ahead, int remember, int take_base, int publish);
// 0 when now has the weekday, hour and minute, else -1.
int create_timer_service(int weekday, int hour, int minute);
// 1 when now has the hour and minute on another weekday, else 0.
int is_reach_backup_time(int weekday, int hour, int minute);
// The handler of "/host" messages (pack envelopes).
void backup_cmd_handle(char *topic, char *message);

// ---- inspection and test hooks ----

backup_data_time_t backup_time_get(void);
// The next cloud backup time as remembered, and the last one computed (UTC+8 time values).
time_t cloud_backup_time_get(void);
time_t currnet_backup_time_get(void);
// Fixes the slot from now, as the weekly loop does first.
void modify_backup_time_start(void);
// One look of the weekly loop: 1 when it asked for the full backup. A minute is served once.
int backup_weekly_tick(void);
// One look of the daily loop: 1 when it asked for the full backup, 2 when it started a
// platform backup, 0 otherwise. A minute is served once.
int backup_daily_tick(void);
// The flags as "/host" set them: a requested backup, the last platform and SD outcomes.
int backup_flag_cmd_get(void);
int backup_last_web_status_get(void);
int backup_last_sd_status_get(void);
// The start state: slot weekday 1, 08:12, flags and times 0, no minute served.
void backup_schedule_reset_for_test(void);
