// Synthesised mesh status: the status a panel scene or a room-wide command is predicted to give
// the affected devices, published at once as if they had reported it, because devices switched
// together do not report reliably and asking each would take long.
#pragma once

#include <cstdint>

// All on (1) or all off (0) for every device of the mesh device table; any other value does
// nothing. Two models are asked for their real state instead.
void fastcon_false_whole_device_query(uint8_t new_device_mac);
// A panel scene for one kind (3 switch panels, 7 curtains) in one room (0: the whole house);
// on_off 1 on, 2 off.
void fastcon_false_kind_device_query(uint8_t on_off, uint8_t room, uint8_t kind);
// A room-wide control of lights (kind 8: power state 0 off, 1 on, 2 brightness, 3 colour
// temperature) or curtains (kind 7: the position).
void fastcon_led_false_kind_device_query(uint8_t curpercent, uint8_t room, uint8_t kind, uint8_t pow, uint8_t lum,
                                         uint8_t colortemp);
