// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_leds.h"

#include "zarn_log.h"

void host_led_started_api(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }

void server_leds(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }

void ble_led_blink(void) {}
