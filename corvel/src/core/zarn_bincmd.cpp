// Placeholder bodies: each logs its name and returns what its callers rely on until the
// module itself is built.
#include "zarn_bincmd.h"

#include "zarn_log.h"

int bincmd_retry_thread(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int bincmd_res_handle(const char *mac, int success)
{
    ZARN_LOGI("[placeholder] %s %s %d\n", __func__, mac ? mac : "", success);
    return mac ? 0 : -1;
}
