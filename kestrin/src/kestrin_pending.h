// Stand-ins for the parts of the bus bridge that the start-up already calls but that are not
// built yet: the CAN-side subscriber and the scan and status-push timers, and the RS-485 side.
// Each logs "[placeholder] <name>" and reports success.
#pragma once

#include "protocol.h"

// Body of the detached thread that subscribes the CAN-side topics.
void *env_can_dev_common_subscribe(void *arg);
// Starts the RS-485 side; 0.
int rs485_main_thread(void);

// The protocol record's change handler.
void can_dat_update_ev_hdl(proto_raw_update_ev_t ev, proto_raw_t *raw, const void *data);
// Timer callbacks: the 5 s unit scan, the one-shot status push, the one-shot online trigger.
void _60_can_dat_scan(void *arg);
void _60_zcloud_dat_cu_remote_sub_sta(void *arg);
void publish_connect_trigger_pack_once(void *arg);
