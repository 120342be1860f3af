// BLE-mesh lighting component: the operations the host core and bus layer call directly.
#pragma once

#include <cstdint>

extern unsigned int scene_vexa2_status;

int fastcon_thread_main_init(void);
void fastcon_all_refresh_list(void);
void fastcon_device_applet_delete_handle(const char *mac);
void fastcon_room_set_handle(const char *mac, const char *mid, int room_id);
void sapp_new_device_list(void);
void new_online_device_list(const char *mac);
const char *fastcon_get_fastcon_mac(void);
void at_scene_ctrl_msg_add_queue(unsigned int scene_id);
void vexa2_send_flag_list(void);
int fastcon_vexa2_sceneid_send(uint32_t scene_id);
void fastcon_device_all_ctrl(uint8_t room, uint8_t oper, uint8_t cls, uint8_t bright, uint16_t temp, uint8_t curtain);
