// Placeholder bodies: each logs its name and returns what its callers rely on until the
// module itself is built.
#include "zarn_bincmd.h"

#include "zarn_log.h"

int bincmd_retry_thread(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}
