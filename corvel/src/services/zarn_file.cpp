// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_file.h"

#include "zarn_log.h"

void backup_service_func(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }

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
