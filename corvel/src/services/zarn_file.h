// Backup and restore of the host's data directory /data/taldero: the encrypted archive (made and
// opened in-process), the backup to the SD card and to the platform, the restore from either,
// and the busy states that keep them apart and hold the restart schedule. Outcomes go out on
// "/host". The restore order is kept by the HTTPS services (zarn_http_service.h); the schedule
// that asks for backups is zarn_backup_schedule.h.
#pragma once

#include "zarn_backup_schedule.h"
#include "zarn_http_service.h"

#include <cstddef>

// The backup state: BACKUP_IDLE until the first backup, BACKUP_BUSY while one runs,
// BACKUP_FREE after it.
typedef enum {
    BACKUP_IDLE = 0,
    BACKUP_FREE = 1,
    BACKUP_BUSY = 2,
} backup_state_t;

// What the host is doing: one backup or one restore at a time.
typedef enum {
    HOST_BK_IDLE = 0,
    HOST_BK_BACKUP = 1,
    HOST_BK_RESTORE = 2,
} back_status_t;

// The parameters of the running restore: restore_touch as the order came (1 the cloud backup
// command, 2 the host command, 0 otherwise), restore_type 1 the SD card, 2 the platform.
typedef struct {
    int restore_touch;
    int restore_type;
} restore_params_t;

// Starts a backup on a detached thread: type 0 the SD card then the platform (the key event
// "backup"), 1 the SD card only ("sdBackup"), 2 the platform only ("webBackup"). Returns the
// thread-start result; the thread itself ignores the request while a backup or a restore runs.
int zarn_backup_nblocking(int type);
// Starts a restore on a detached thread: type 1 from the SD card's newest archive, 2 from the
// platform (the archive of the restore order; touch as get_restore_touch_flag gives it). -1
// without starting while a backup or restore runs ("restore busy") or a restore is flagged
// ("it's restoring now!!"). A restore that succeeds ends in a reboot.
int zarn_sd_restore_nblocking(int type, int touch);
// BACKUP_BUSY while a backup or a restore runs (the restart schedule waits for it), else the
// backup state.
backup_state_t get_backup_status(void);
// True while a backup or a restore runs.
bool zarn_backup_busy(void);
// The current activity (HOST_BK_*).
int zarn_backup_host_status(void);

// Makes the archive "/home/root/backup/<name>" of the data directory (the folder emptied first);
// 0 or -1, and nothing but the archive is left in the folder.
int host_file_compress(const char *name);
// The platform backup: with make_archive a new archive, else the newest one already in
// /home/root/backup, is uploaded; publishes "webBackup". The upload's result, or -1 without any
// event when an upload runs, the host is not activated or the cloud backup switch is off.
int host_data_file_upload_block(int make_archive);
// The SD-card backup: rotation of the old archives, a new archive written onto the card;
// publishes "sdBackup". 0 or -1.
int zarn_sd_backup_handle(void);
// Checks and unpacks the archive <name> (from the card into /home/root/restore first when
// from_card), then replaces the data directory with its content. 0, or -1 with the data
// directory as it was.
int host_restore_oper(const char *name, int from_card);
// Writes into out the name of the newest (newest 1) or oldest (0) file in folder (a box path)
// whose name holds filter and begins with decimal digits and "_" (the number orders them; on
// equal numbers the first in name order wins). Its length, or 0 when there is none or it does
// not fit size.
int file_filter_newest(const char *folder, const char *filter, char *out, size_t size, int newest);
// Writes the name of a new archive, "<seconds>_backup.tar"; the buffer must hold more than 32
// bytes. Its length, or 0.
int filename_backup_create(char *buf, size_t size);
// True for a name the archives are given: decimal digits, then "_backup.tar".
bool zarn_backup_archive_name_ok(const char *name);

// ---- test hooks ----

// The pauses of a backup and a restore, in units of this many milliseconds (1000 on the box).
void zarn_file_pause_unit_ms_set(unsigned ms);
// Waits until no backup or restore thread runs; false after timeout_ms.
bool zarn_file_wait_idle(unsigned timeout_ms);
