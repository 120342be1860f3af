// Air monitors (model 70901) on the RS-485 lines: sensors whose register readings become their
// property values directly, probed at any address, polled one register at a time and
// published on a fixed 300-second clock rather than on change.
#pragma once

#include "devlist_property_update.h"

constexpr size_t DEVICE_AIRMONITOR_70901_ROWS = 8;
extern const std::array<DeviceProperty, DEVICE_AIRMONITOR_70901_ROWS> device_airmonitor_70901_properties;
// Seconds between periodic publications: due once more than this many have passed.
constexpr uint32_t AIRMONITOR_PUBLISH_S = 299;

// 1 added, 0 known already.
int add_airmonitor_dev_70901_to_my_devlist(int fd, uint16_t dev_address_temp);
// Probes for air monitors on line 1 / line 2; 1 when an address answered as one.
int check_device_list5(int address_start, int address_len_once_check);
int check_device_list6(int address_start, int address_len_once_check);
// Polls one air monitor: 1 when its periodic publication is due, 0 otherwise, -1 when it was
// removed. A reading is kept only when it is not 0, not 305 and at most 9999.
int check_airmonitor_device_status(Device *device);
