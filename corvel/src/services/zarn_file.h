// Backup and restore archives: the backup worker, the restore worker and the restore record.
#pragma once

typedef struct {
    int id;
    char hostMac[20];
    char download_env[10];
} cloud_restore_data_t;

void backup_service_func(void);
void set_restore_file_id(int id);
void set_restore_file_mac(const char *mac);
void set_restore_file_download_flag(const char *env);
void set_restore_touch_flag(int origin);
int get_restore_touch_flag(void);
int get_restore_file_id(void);
int zarn_backup_nblocking(int type);
int zarn_sd_restore_nblocking(int type, int touch);
