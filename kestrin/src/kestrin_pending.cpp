#include "kestrin_pending.h"

#include "g_log.h"

namespace {
const char *TAG = "can_and_485";
}

void *env_can_dev_common_subscribe(void *)
{
    G_LOGI(TAG, "[placeholder] env_can_dev_common_subscribe");
    return nullptr;
}

int rs485_main_thread(void)
{
    G_LOGI(TAG, "[placeholder] rs485_main_thread");
    return 0;
}

void can_dat_update_ev_hdl(proto_raw_update_ev_t, proto_raw_t *, const void *)
{
    G_LOGI(TAG, "[placeholder] can_dat_update_ev_hdl");
}

void _60_can_dat_scan(void *) { G_LOGI(TAG, "[placeholder] _60_can_dat_scan"); }

void _60_zcloud_dat_cu_remote_sub_sta(void *)
{
    G_LOGI(TAG, "[placeholder] _60_zcloud_dat_cu_remote_sub_sta");
}

void publish_connect_trigger_pack_once(void *)
{
    G_LOGI(TAG, "[placeholder] publish_connect_trigger_pack_once");
}
