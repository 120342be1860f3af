// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_file.h"

#include "zarn_log.h"

#include <cstring>
#include <mutex>

namespace {
std::mutex g_lock;
cloud_restore_data_t g_restore{};
int g_touch = 0;
} // namespace

void backup_service_func(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }

void set_restore_file_id(int id)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_restore.id = id;
}

void set_restore_file_mac(const char *mac)
{
    std::lock_guard<std::mutex> lk(g_lock);
    memset(g_restore.hostMac, 0, sizeof g_restore.hostMac);
    if (mac)
        strncpy(g_restore.hostMac, mac, 16);
}

void set_restore_file_download_flag(const char *env)
{
    std::lock_guard<std::mutex> lk(g_lock);
    memset(g_restore.download_env, 0, sizeof g_restore.download_env);
    if (env)
        strncpy(g_restore.download_env, env, sizeof g_restore.download_env - 1);
}

void set_restore_touch_flag(int origin)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_touch = origin;
}

int get_restore_touch_flag(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return g_touch;
}

int get_restore_file_id(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return g_restore.id;
}

int zarn_backup_nblocking(int type)
{
    ZARN_LOGI("[placeholder] %s %d\n", __func__, type);
    return -1;
}

int zarn_sd_restore_nblocking(int type, int touch)
{
    ZARN_LOGI("[placeholder] %s %d %d\n", __func__, type, touch);
    return -1;
}

backup_state_t get_backup_status(void) { return BACKUP_IDLE; }

void modify_timer_time(int weekday, int hour, int minute)
{
    ZARN_LOGI("[placeholder] %s %d %d %d\n", __func__, weekday, hour, minute);
}

void refresh_cloud_backup_time(time_t base, int week_ahead, int remember, int take_base, int publish)
{
    ZARN_LOGI("[placeholder] %s %ld %d %d %d %d\n", __func__, static_cast<long>(base), week_ahead, remember,
              take_base, publish);
}
