// Placeholder bodies: each logs its name and returns what its callers rely on until the module
// itself is built.
#include "zarn_pairing_stubs.h"

#include "zarn_log.h"

pthread_t miniApp_file_tcp_thread_create(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int get_order_ID(char *out, int size)
{
    (void)out;
    (void)size;
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}

int miniApp_activation_res_push(int result)
{
    ZARN_LOGI("[placeholder] %s %d\n", __func__, result);
    return 0;
}
