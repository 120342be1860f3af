/*
 * Logs a placeholder line and returns 0 for the RS-485 start-up.
 */
#include "kestrin_pending.h"

#include "g_log.h"

namespace {
const char *TAG = "can_and_485";
}

int rs485_main_thread(void)
{
    G_LOGI(TAG, "[placeholder] rs485_main_thread");
    return 0;
}
