// Placeholder bodies: each logs its name and returns what its callers rely on until the
// component itself is built.
#include "fastcon_main.h"

#include "zarn_log.h"

unsigned int scene_vexa2_status = 0;

int fastcon_thread_main_init(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

void fastcon_all_refresh_list(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }

void fastcon_device_applet_delete_handle(const char *) { ZARN_LOGI("[placeholder] %s\n", __func__); }

void fastcon_room_set_handle(const char *, const char *, int) { ZARN_LOGI("[placeholder] %s\n", __func__); }

void sapp_new_device_list(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }

void new_online_device_list(const char *) { ZARN_LOGI("[placeholder] %s\n", __func__); }

const char *fastcon_get_fastcon_mac(void) { return ""; }

void at_scene_ctrl_msg_add_queue(unsigned int) { ZARN_LOGI("[placeholder] %s\n", __func__); }

void vexa2_send_flag_list(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }

int fastcon_vexa2_sceneid_send(uint32_t)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}

void fastcon_device_all_ctrl(uint8_t, uint8_t, uint8_t, uint8_t, uint16_t, uint8_t)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
}
