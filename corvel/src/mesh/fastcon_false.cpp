// Placeholder bodies: each logs its name until the synthesised status is built.
#include "mesh/fastcon_false.h"

#include "zarn_log.h"

void fastcon_false_whole_device_query(uint8_t, uint8_t) { ZARN_LOGI("[placeholder] %s\n", __func__); }

void fastcon_false_kind_device_query(uint8_t, uint8_t, uint8_t) { ZARN_LOGI("[placeholder] %s\n", __func__); }

void fastcon_led_false_kind_device_query(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
}
