// Builders of the radio commands: each composes one command record (its payload built by the
// mesh payload library or byte by byte) and adds it to its send ring the listed number of
// times. Every call into the payload library is made here, under one lock.
#pragma once

#include <cstdint>

// Hands the mesh network key (4 bytes) to the payload library.
void fastcon_parser_variable_init(const uint8_t key[4]);

void at_type_msg_add_queue(void);
void at_pairstart_msg_add_queue(void);
void at_pairsave_msg_add_queue(void);
void at_pairstop_msg_add_queue(void);
void at_monitor_msg_add_queue(void);
void at_ctrl_msg_add_queue(uint16_t addr, const uint8_t *data, uint8_t data_len);
void at_backlight_ctrl_msg_add_queue(uint16_t addr, uint8_t brightness);
void at_fastcon_all_ctrl_msg_add_queue(uint8_t roomid, const uint8_t *data, uint8_t data_len);
void at_ctrl_reset_msg_add_queue(uint16_t addr);
void at_led_color_ctrl_msg_add_queue(uint16_t addr, uint8_t color, uint8_t jiffies);
void at_led_temp_ctrl_msg_add_queue(uint16_t addr, uint8_t color, uint8_t jiffies);
void at_roomset_msg_add_queue(uint32_t roomid, uint32_t keyid, uint16_t addr);
void at_other_roomset_msg_add_queue(uint32_t roomid, uint16_t addr);
// The status query of one device; arms Query_Wait_Time for 3 s.
void at_bypass_msg_add_queue(uint16_t addr);
// The status query of a list: one address makes a single query; two or more one list query per
// run of addresses within 360 of its lowest, each arming Query_Wait_Time for its answer time.
void at_bypass_list_msg_add_queue(const uint16_t *addr_list, uint8_t addr_num);
// Scene operations carrying a request id: an id of more than 127 characters is refused.
void at_scene_msg_add_queue(uint32_t scene_id, uint16_t addr, const uint8_t *data, uint8_t data_len,
                            const char *reqId);
void at_bigscene_msg_add_queue(uint32_t scene_id);
void at_scene_msg_delete_queue(uint32_t scene_id, uint16_t addr);
void at_scene_msg_bind_queue(uint32_t scene_id, uint8_t keyid, uint16_t addr, const char *reqId);
void at_blswitch_scene_msg_bind_queue(uint32_t scene_id, uint8_t keyid, uint16_t addr, const char *reqId);
void at_scene_msg_unbind_queue(uint32_t scene_id, uint8_t keyid, uint16_t addr, const char *reqId);
void at_cube_reset_msg_queue(uint32_t scene_id, uint8_t keyid, uint16_t addr);
void at_scene_switch_reset_msg_queue(uint32_t scene_id, uint8_t keyid, uint16_t addr);
void at_device_msg_bind_queue(uint8_t keyid, uint16_t addr, uint8_t deviceaddr, uint8_t kind);
void at_device_msg_unbind_queue(uint8_t keyid, uint16_t addr, uint8_t deviceaddr, uint8_t kind);
// Declared with the component's direct entry points (fastcon_main.h):
// void at_scene_ctrl_msg_add_queue(unsigned int scene_id);
void at_scene_test_ctrl_msg_add_queue(uint32_t scene_id);
