// Backup and restore archives: the backup worker and the restore worker. The restore order they
// read is kept by the HTTPS services (zarn_http_service.h).
#pragma once

#include "zarn_http_service.h"

void backup_service_func(void);
int zarn_backup_nblocking(int type);
int zarn_sd_restore_nblocking(int type, int touch);
