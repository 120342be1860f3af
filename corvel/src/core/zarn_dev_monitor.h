// Local device monitor: status upload, line-bus monitor and multi-channel switches.
#pragma once

#include "zarn_registry.h"

#include <cjson/cJSON.h>

int local_device_monitor_thread(void);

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
