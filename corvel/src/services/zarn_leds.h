// Status LED engine.
#pragma once

void host_led_started_api(void);
void server_leds(void);
// The mesh-activity hook of the radio's frame senders and receivers: no light of its own.
void ble_led_blink(void);
