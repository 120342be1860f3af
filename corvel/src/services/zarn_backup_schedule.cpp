// How it works. The slot is fixed from the start time (the next weekday, the hour taken modulo 6,
// the minute) and refined later by the run-time record once the clock is calibrated. Two loops
// look at the clock once a minute: the weekly one asks for the full backup (SD card and
// platform) in the slot minute of the slot weekday; the daily one, in the slot minute of the
// other days, serves a requested backup or retries a failed platform backup. Each loop wakes
// just after every minute boundary and remembers the last minute it served, so a slow or early
// wake-up never skips the slot minute or serves it twice. The "/host" listener keeps the flags
// that steer them from the backup outcomes, SD card events and requests of local peers.
//
// Three threads share the slot, the flags and the times: all of them sit under one lock, which
// is never held while the bus or another module is called.
#include "zarn_backup_schedule.h"

#include "bus/zarn_event_publish.h"
#include "core/device_handle.h"
#include "core/zarn_host_status.h"
#include "services/zarn_app_clock.h"
#include "services/zarn_file.h"
#include "services/zarn_timer_app_restart.h"

#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_settings.h"

#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

struct schedule_state {
    std::mutex lock;
    backup_data_time_t backup_time{1, 8, 12};
    time_t cloud_backup_time = 0;
    time_t currnet_backup_time = 0;
    int flag_backup_cmd = 0;
    int last_web_backup_status = 0;
    int last_sd_backup_status = 0;
    // The epoch minute each loop served last.
    long weekly_served = -1;
    long daily_served = -1;
};

schedule_state &ss()
{
    static schedule_state s;
    return s;
}

backup_data_time_t slot(void)
{
    std::lock_guard<std::mutex> lk(ss().lock);
    return ss().backup_time;
}

// The minute of now, once per loop: false when the loop has served it already.
bool first_look(long schedule_state::*served, time_t now)
{
    const long minute = static_cast<long>(now / 60);
    std::lock_guard<std::mutex> lk(ss().lock);
    if (ss().*served == minute)
        return false;
    ss().*served = minute;
    return true;
}

// Sleeps until just after the next minute boundary of the app clock.
void sleep_next_minute(void)
{
    const time_t now = zarn_app_now();
    zarn_app_sleep(static_cast<unsigned>(61 - now % 60));
}

void publish_key_backup(void) { event_type_1_publish("/key", "key", "backup", 0, nullptr); }

void *http_service_all(void *)
{
    modify_backup_time_start();
    for (;;) {
        backup_weekly_tick();
        sleep_next_minute();
    }
    return nullptr;
}

void *time_send_backup_event(void *)
{
    for (;;) {
        backup_daily_tick();
        sleep_next_minute();
    }
    return nullptr;
}

void subscribe_cmd_backup(void)
{
    static const char *const kTopics[] = {"/host"};
    local_sub_topic_3("backup_0", kTopics, 1, backup_cmd_handle);
}

} // namespace

void http_so_and_host_pthread(void)
{
    pthread_t tid;
    zarn_pthread_create_detach(&tid, nullptr, http_service_all, nullptr, "http_service_all");
}

void backup_service_func(void)
{
    try {
        std::thread t(subscribe_cmd_backup);
        ZARN_LOGI("subscribe_cmd_backup thread create successfully\n");
        t.join();
    } catch (const std::system_error &) {
        ZARN_LOGW("subscribe_cmd_backup thread create failure\n");
    }
    pthread_t tid;
    zarn_pthread_create_detach(&tid, nullptr, time_send_backup_event, nullptr, "time_send_backup_event");
}

void modify_timer_time(int weekday, int hour, int minute)
{
    std::lock_guard<std::mutex> lk(ss().lock);
    ss().backup_time = {weekday, hour, minute};
}

void modify_backup_time_start(void)
{
    const time_t now = zarn_app_now();
    set_host_run_time(now, true);
    const struct tm t = zarn_app_local(now);
    ZARN_LOGI("host start time is week: %d,hour: %d,min:%d\n", t.tm_wday, t.tm_hour, t.tm_min);
    modify_timer_time((t.tm_wday + 1) % 7, t.tm_hour % 6, t.tm_min);
    refresh_cloud_backup_time(now + ZARN_APP_ZONE_OFFSET, 0, 1, 0, 0);
    const backup_data_time_t s = slot();
    ZARN_LOGI("host upload time is week: %d,hour: %d,min:%d\n", s.weekday, s.hourdate, s.mindate);
}

void refresh_cloud_backup_time(time_t base, int week_ahead, int remember, int take_base, int publish)
{
    const backup_data_time_t s = slot();
    struct tm t {};
    gmtime_r(&base, &t);
    time_t result = base;
    if (!take_base) {
        t.tm_mday += week_ahead ? 7 : 1;
        t.tm_hour = s.hourdate;
        t.tm_min = s.mindate;
        t.tm_sec = 30;
        result = timegm(&t); // rolls month and year over
        gmtime_r(&result, &t);
    }
    char text[128];
    snprintf(text, sizeof text, "%d年%d月%d日%d时-%d时", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, s.hourdate,
             s.hourdate + 1);
    {
        std::lock_guard<std::mutex> lk(ss().lock);
        ss().currnet_backup_time = result;
        if (remember)
            ss().cloud_backup_time = result;
    }
    product_set_cloud_backup_timer(text);
    if (publish)
        publish_cbackup_restart_event();
    update_host_mqtt_status(product_get_restore_download(), 0);
    ZARN_LOGI("current cloud time is %ld\n", static_cast<long>(result));
}

int create_timer_service(int weekday, int hour, int minute)
{
    const struct tm t = zarn_app_local(zarn_app_now());
    return t.tm_wday == weekday && t.tm_hour == hour && t.tm_min == minute ? 0 : -1;
}

int is_reach_backup_time(int weekday, int hour, int minute)
{
    const struct tm t = zarn_app_local(zarn_app_now());
    return t.tm_wday != weekday && t.tm_hour == hour && t.tm_min == minute ? 1 : 0;
}

int backup_weekly_tick(void)
{
    const time_t now = zarn_app_now();
    if (!first_look(&schedule_state::weekly_served, now))
        return 0;
    const backup_data_time_t s = slot();
    const struct tm t = zarn_app_local(now);
    if (create_timer_service(s.weekday, s.hourdate, s.mindate) != 0) {
        ZARN_LOGI("current time of timer is not reach:[week=%d,hour=%d,min=%d]\n", t.tm_wday, t.tm_hour, t.tm_min);
        return 0;
    }
    ZARN_LOGI("current time is %d and hour is %d and minute is %d\n", t.tm_wday, t.tm_hour, t.tm_min);
    publish_key_backup();
    return 1;
}

int backup_daily_tick(void)
{
    const time_t now = zarn_app_now();
    if (!first_look(&schedule_state::daily_served, now))
        return 0;
    const backup_data_time_t s = slot();
    if (is_reach_backup_time(s.weekday, s.hourdate, s.mindate) != 1)
        return 0;
    const struct tm t = zarn_app_local(now);
    ZARN_LOGI("current time: %d-%d\n", t.tm_hour, t.tm_min);
    bool requested = false;
    bool retry = false;
    {
        std::lock_guard<std::mutex> lk(ss().lock);
        requested = ss().flag_backup_cmd != 0;
        if (requested)
            ss().flag_backup_cmd = 0;
        else
            retry = ss().last_web_backup_status == 1;
    }
    if (requested) {
        publish_key_backup();
        return 1;
    }
    if (retry) {
        zarn_backup_nblocking(2);
        return 2;
    }
    return 0;
}

void backup_cmd_handle(char *topic, char *message)
{
    (void)topic;
    zarn_json_ptr pack(message != nullptr ? cJSON_Parse(message) : nullptr);
    if (!pack) {
        ZARN_LOGW("json_pack is null\n");
        return;
    }
    const cJSON *i = cJSON_GetObjectItem(pack.get(), "i");
    if (i == nullptr) {
        ZARN_LOGW("json_i is null\n");
        return;
    }
    if (!cJSON_IsNumber(i)) {
        ZARN_LOGW("json_i type  is error\n");
        return;
    }
    std::string key = local_mqtt_host_randomkey();
    if (i->valueint != 0) {
        key = product_get_copy(product_get_default_key);
        if (key.empty())
            key = zarn_default_aes_key();
    }
    zarn_json_ptr plain(local_mqtt_get_pack_str(message, key.c_str(), true));
    if (!plain) {
        ZARN_LOGW("plaintext_json of backup_cmd is NULL\n");
        return;
    }
    const cJSON *cols = cJSON_GetArrayItem(cJSON_GetObjectItem(plain.get(), "cols"), 0);
    const cJSON *dat = cJSON_GetArrayItem(cJSON_GetObjectItem(plain.get(), "dat"), 0);
    if (!cJSON_IsString(cols) || !cJSON_IsString(dat)) {
        ZARN_LOGW("cols_json or dat_json of backup_cmd_handle is NULL\n");
        return;
    }
    const char *name = cols->valuestring;
    const char *value = dat->valuestring;
    schedule_state &s = ss();
    if (strcmp(name, "needBackup") == 0) {
        std::lock_guard<std::mutex> lk(s.lock);
        if (strcmp(value, "need") == 0) {
            ZARN_LOGI("backup cmd event starting\n");
            s.flag_backup_cmd = 1;
        } else if (strcmp(value, "ok") == 0) {
            ZARN_LOGI("backup cmd finished\n");
            s.flag_backup_cmd = 0;
        }
    } else if (strcmp(name, "sdCard") == 0) {
        if (strcmp(value, "mounted") != 0)
            return;
        ZARN_LOGI("The SD card is inserted\n");
        bool repeat = false;
        {
            std::lock_guard<std::mutex> lk(s.lock);
            repeat = s.last_sd_backup_status == 2;
        }
        if (repeat)
            zarn_backup_nblocking(1);
    } else if (strcmp(name, "webBackup") == 0) {
        std::lock_guard<std::mutex> lk(s.lock);
        s.last_web_backup_status = strcmp(value, "success") == 0 ? 0 : 1;
    } else if (strcmp(name, "sdBackup") == 0) {
        {
            std::lock_guard<std::mutex> lk(s.lock);
            s.last_sd_backup_status = strcmp(value, "success") == 0 ? 0 : 2;
        }
        if (strcmp(value, "need") == 0) {
            ZARN_LOGI("backup cmd event starting\n");
            refresh_cloud_backup_time(zarn_app_now() + ZARN_APP_ZONE_OFFSET, 0, 0, 0, 1);
            std::lock_guard<std::mutex> lk(s.lock);
            s.flag_backup_cmd = 1;
        } else if (strcmp(value, "ok") == 0) {
            ZARN_LOGI("backup cmd finished\n");
            std::lock_guard<std::mutex> lk(s.lock);
            s.flag_backup_cmd = 0;
        }
    }
}

backup_data_time_t backup_time_get(void) { return slot(); }

time_t cloud_backup_time_get(void)
{
    std::lock_guard<std::mutex> lk(ss().lock);
    return ss().cloud_backup_time;
}

time_t currnet_backup_time_get(void)
{
    std::lock_guard<std::mutex> lk(ss().lock);
    return ss().currnet_backup_time;
}

int backup_flag_cmd_get(void)
{
    std::lock_guard<std::mutex> lk(ss().lock);
    return ss().flag_backup_cmd;
}

int backup_last_web_status_get(void)
{
    std::lock_guard<std::mutex> lk(ss().lock);
    return ss().last_web_backup_status;
}

int backup_last_sd_status_get(void)
{
    std::lock_guard<std::mutex> lk(ss().lock);
    return ss().last_sd_backup_status;
}

void backup_schedule_reset_for_test(void)
{
    std::lock_guard<std::mutex> lk(ss().lock);
    ss().backup_time = {1, 8, 12};
    ss().cloud_backup_time = 0;
    ss().currnet_backup_time = 0;
    ss().flag_backup_cmd = 0;
    ss().last_web_backup_status = 0;
    ss().last_sd_backup_status = 0;
    ss().weekly_served = -1;
    ss().daily_served = -1;
}
