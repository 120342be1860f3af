// Local device monitor: the upload of every online device's status when the cloud link comes
// up, the line-bus monitor (all CAN or all RS-485 units offline at once is a bus fault), the
// status of multi-channel mesh switches and the firmware identity taken from a status.
#pragma once

#include "zarn_registry.h"

#include <cjson/cJSON.h>

// Starts the line-bus monitor thread "local_device_monitor". 0, or -1 when it cannot start.
int local_device_monitor_thread(void);
// One check of the line-bus monitor: "cannet"/"485net" "fault" on "/host" on the second check
// in a row that finds every unit of the bus offline, "normal" once on the first that does not.
void local_device_monitor_check(void);
// The offline CAN and RS-485 records of a registry view (from product_get_host_list); both 0
// when the host has neither kind.
void zarn_linebus_offline_count(const zarn_host_info_t &registry, uint32_t *off_can, uint32_t *off_485);

// Brings the other channels of a multi-channel mesh switch up to date from one channel's
// status. 0, or -1 for a null record or an unusable status.
int fastcon_switch_status_sync(const zarn_subdev_ref &dev);
// Takes a changed firmware identity ("hid") from the device's last status.
void update_hid_from_dat(const zarn_subdev_ref &dev);
// The names and values of one channel of a multi-channel switch: 0 with two new one-element
// arrays in *cols_target and *dat_target (the caller's), or -1 with both left null.
int multi_switch_status_filter(const zarn_subdev_ref &dev, const cJSON *cols_src, const cJSON *dat_src,
                               cJSON **cols_target, cJSON **dat_target);
// Starts one upload of every online device's status to the cloud unless one is running.
void mqtt_upload_all_devices_status_thread(void);
// True while an upload runs.
bool mqtt_upload_all_devices_running(void);

// Pauses: after each registry slot of the upload (100 ms) and between monitor checks (10 s).
// Tests shorten them.
void local_device_monitor_pace_ms_set(unsigned upload_slot_ms, unsigned monitor_ms);
// Back to the start state: loss counts and fault flags cleared (tests).
void local_device_monitor_reset_for_test(void);
