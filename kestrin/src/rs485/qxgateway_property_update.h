// Bus gateways of the qxgateway family on the RS-485 lines, models 70801 and 70802: their
// property tables, their probe (addresses 1 to 16 only) and their poll, one property at a time
// with the standard register functions.
#pragma once

#include "devlist_property_update.h"

constexpr size_t DEVICE_QXGATEWAY_70801_ROWS = 3;
constexpr size_t DEVICE_QXGATEWAY_70802_ROWS = 5;
extern const std::array<DeviceProperty, DEVICE_QXGATEWAY_70801_ROWS> device_qxgateway_70801_properties;
extern const std::array<DeviceProperty, DEVICE_QXGATEWAY_70802_ROWS> device_qxgateway_70802_properties;
// The model type register answers 16 for a 70801, 14 for a 70802.
constexpr uint16_t QXGATEWAY_TYPE_70801 = 16;
constexpr uint16_t QXGATEWAY_TYPE_70802 = 14;
// Gateways are only looked for at these addresses.
constexpr int QXGATEWAY_ADDRESS_LAST = 16;

// 1 added, 0 known already.
int add_qxgateway_dev_70801_to_my_devlist(int fd, uint16_t dev_address_temp);
int add_qxgateway_dev_70802_to_my_devlist(int fd, uint16_t dev_address_temp);
// Probes for gateways on line 1 / line 2; 1 when an address answered as a gateway.
int check_device_list3(int address_start, int address_len_once_check);
int check_device_list4(int address_start, int address_len_once_check);
// Polls one gateway: 1 when a value changed, 0 when none did, -1 when it was removed.
int check_qxgateway_device_status(Device *device);
