// The app service. Three threads meet here: the app service itself (which runs the run-time
// recorder and then ends), the restart scheduler, and the periodic host status push it starts.
// The restart settings are the product record's; the scheduler moves the date on and announces
// it before it reboots, so a box that comes back in the same minute does not restart again.
// A due restart waits, looking every 30 s, while a backup or a firmware update is busy: cutting
// either short could leave the box without its data or without a working firmware.
//
// Time comes from the app clock (zarn_app_clock.h): tests step it instead of waiting.
#include "zarn_timer_app_restart.h"

#include "bus/zarn_event_publish.h"
#include "core/zarn_host_status.h"
#include "services/zarn_app_clock.h"
#include "services/zarn_file.h"
#include "services/zarn_ota.h"

#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_product.h"

#include <atomic>
#include <pthread.h>

namespace {

std::atomic<int> start_run_time_minutes{0};
std::atomic<time_t> host_start_time{0};
std::atomic<time_t> host_current_time{0};

bool default_busy(void)
{
    return get_backup_status() == BACKUP_BUSY || zarn_ota_busy();
}

std::atomic<bool (*)(void)> g_busy{default_busy};

void *restart_timer_app_server_thread(void *)
{
    for (;;) {
        int wait = restart_timer_app_check();
        if (wait == 0) {
            restart_timer_app_reboot();
            continue; // still here: the date has moved on, the next look waits its minute
        }
        zarn_app_sleep(static_cast<unsigned>(wait));
    }
    return nullptr;
}

void *app_service(void *)
{
    server_timer_app_restart();
    update_host_jsonstatus_timer_pthread();
    record_host_run_time_pthread();
    return nullptr;
}

} // namespace

void app_info_server(void)
{
    pthread_t tid;
    if (zarn_pthread_create_detach(&tid, nullptr, app_service, nullptr, "app_service") != 0)
        ZARN_LOGW("app_info_server thread is fail!");
    else
        ZARN_LOGI("app_info_server thread is success!");
}

void server_timer_app_restart(void)
{
    pthread_t tid;
    if (zarn_pthread_create_detach(&tid, nullptr, restart_timer_app_server_thread, nullptr,
                                   "restart_timer_app_server_thread") != 0)
        ZARN_LOGW("restart_timer_app thread is fail!");
    else
        ZARN_LOGI("restart_timer_app thread is success!");
}

int is_host_restart_time(int month, int day, int hour, int minutes)
{
    const time_t now = zarn_app_now();
    const struct tm t = zarn_app_local(now);
    if (t.tm_mon != month || t.tm_mday != day || t.tm_hour != hour || t.tm_min != minutes)
        return -1;
    ZARN_LOGI("host ready to restart and refresh next restart time .......");
    const time_t next_time = now + static_cast<time_t>(product_get_restart_interval()) * 86400;
    const struct tm next = zarn_app_local(next_time);
    product_set_restart_time("month", next.tm_mon + 1);
    product_set_restart_time("day", next.tm_mday);
    product_set_restart_time("hour", next.tm_hour);
    product_set_restart_time("minutes", next.tm_min);
    publish_cbackup_restart_event();
    return 0;
}

int restart_timer_app_check(void)
{
    if (product_get_restart_sw() == 0)
        return 5;
    const int month = product_get_restart_time_info("month");
    const int day = product_get_restart_time_info("day");
    const int hour = product_get_restart_time_info("hour");
    const int minutes = product_get_restart_time_info("minutes");
    return is_host_restart_time(month - 1, day, hour, minutes) == 0 ? 0 : 60;
}

void restart_timer_app_reboot(void)
{
    while (g_busy.load()())
        zarn_app_sleep(30);
    zarn_reboot();
}

void record_host_run_time_pthread(void)
{
    while (product_get_time_calibration() != 2) {
        ++start_run_time_minutes;
        zarn_app_sleep(60);
    }
    const time_t start = zarn_app_now() - static_cast<time_t>(start_run_time_minutes.load()) * 60;
    set_host_run_time(start, true);
    const struct tm t = zarn_app_local(start);
    ZARN_LOGI("host real start time is week%d- hour%d-minutes%d", t.tm_wday, t.tm_hour, t.tm_min);

    const int weekday = (t.tm_wday + 1) % 7;
    const int hour = t.tm_hour % 6;
    const int minute = t.tm_min;
    modify_timer_time(weekday, hour, minute);
    refresh_cloud_backup_time(start + ZARN_APP_ZONE_OFFSET, 0, 1, 0, 1);
    ZARN_LOGI("host real upload time is week: %d,hour: %d,min:%d", weekday, hour, minute);
}

int get_host_run_minutes(void) { return start_run_time_minutes.load(); }

void set_host_run_time(time_t time, bool isStartTime)
{
    (isStartTime ? host_start_time : host_current_time).store(time);
}

time_t get_host_run_time(bool isStartTime) { return (isStartTime ? host_start_time : host_current_time).load(); }

void restart_busy_probe_set_for_test(bool (*probe)(void)) { g_busy.store(probe != nullptr ? probe : default_busy); }

void zarn_timer_app_restart_reset_for_test(void)
{
    start_run_time_minutes.store(0);
    host_start_time.store(0);
    host_current_time.store(0);
}
