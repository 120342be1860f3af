// The app service: the scheduled restart of the box (on the installer's date, then every
// interval of days after it), the start of the periodic host status push, and the record of
// when the host really started, which gives its run time and the weekly cloud backup slot.
#pragma once

#include <ctime>

// Starts the app service thread; logs whether it started.
void app_info_server(void);
// Starts the restart scheduler's thread.
void server_timer_app_restart(void);

// 0 when now (UTC+8) is exactly that month (counted from 0), day, hour and minute; the stored
// date has then been moved on by the interval and announced. -1 otherwise.
int is_host_restart_time(int month, int day, int hour, int minutes);
// One look of the scheduler: 0 when the restart is due now (the date already moved on), else
// the seconds to wait before the next look (5 while the schedule is off, 60 while it is on).
int restart_timer_app_check(void);
// Waits while a backup or a firmware update is busy (looking every 30 s), then reboots the box.
// Returns only when the reboot did not end the process.
void restart_timer_app_reboot(void);

// Runs the run-time recorder on the caller's thread: counts minutes until the clock is
// calibrated, then records the real start and derives the weekly cloud backup slot from it.
void record_host_run_time_pthread(void);
// Minutes counted before the clock was calibrated.
int get_host_run_minutes(void);
// Writes start_time (isStartTime) or current_time.
void set_host_run_time(time_t time, bool isStartTime);
time_t get_host_run_time(bool isStartTime);

// What keeps a due restart waiting; the backup and update states unless a test puts its own.
void restart_busy_probe_set_for_test(bool (*probe)(void));
// Back to the start state: no minutes counted, no start recorded (tests).
void zarn_timer_app_restart_reset_for_test(void);
