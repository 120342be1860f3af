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
