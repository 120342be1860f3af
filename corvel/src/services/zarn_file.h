// Backup and restore archives: the backup worker and the restore worker. The restore order they
// read is kept by the HTTPS services (zarn_http_service.h).
#pragma once

#include "zarn_http_service.h"

#include <ctime>

void backup_service_func(void);
int zarn_backup_nblocking(int type);
int zarn_sd_restore_nblocking(int type, int touch);

// Backup state: BACKUP_BUSY while a backup runs (the restart schedule waits for it to end).
typedef enum {
    BACKUP_IDLE = 0,
    BACKUP_FREE = 1,
    BACKUP_BUSY = 2,
} backup_state_t;
backup_state_t get_backup_status(void);
// The weekly backup slot (weekday from Sunday = 0, hour, minute).
void modify_timer_time(int weekday, int hour, int minute);
// Moves the next cloud backup time on from base (flags: a week ahead, remember it, take the base
// itself, publish the app information).
void refresh_cloud_backup_time(time_t base, int week_ahead, int remember, int take_base, int publish);
