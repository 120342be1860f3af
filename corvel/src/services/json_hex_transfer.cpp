// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "json_hex_transfer.h"

#include "zarn_log.h"

int hex_to_json(const char *mid, const char *input, char *output)
{
    (void)mid;
    (void)input;
    (void)output;
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}

int json_to_hex(const char *mid, const char *input, char *output)
{
    (void)mid;
    (void)input;
    (void)output;
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}
