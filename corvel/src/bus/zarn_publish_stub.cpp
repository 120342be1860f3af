#include "bus/zarn_publish_stub.h"

#include "zarn_log.h"

void matching_timeout_handler(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
}
