// Status LED engine.
#pragma once

void host_led_started_api(void);
void server_leds(void);
