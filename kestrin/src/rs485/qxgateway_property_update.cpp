/*
 * Describes the two gateway models as register tables and ties them to the device list. A probe
 * reads the model type register through the 70801 table's first row and hands the value to
 * found_gateway, which adds the address under the matching model. A poll reads every row of a
 * known gateway under the device's lock, updates each row whose answer differs from its current
 * value, then records whether the gateway answered.
 */
#include "qxgateway_property_update.h"

#include "modbus_queue.h"

#include <cstdio>

namespace {

// Every gateway row reads with function 0x03 and writes with 0x06 at its register address; only
// the name, the address and the value pairs differ between rows.
DeviceProperty gateway_row(const char *name, uint16_t address, std::initializer_list<std::pair<int, uint16_t>> pairs)
{
    return property_row(name, 0x03, 0x06, address, 2, 2, 0, pairs);
}

int found_gateway(int fd, uint16_t dev_address, uint16_t value)
{
    // The value picks the model: 14 adds a 70802 and 16 a 70801; any other value, such as 13, adds
    // nothing and gives -1.
    if (value == QXGATEWAY_TYPE_70802)
        return add_qxgateway_dev_70802_to_my_devlist(fd, dev_address);
    if (value == QXGATEWAY_TYPE_70801)
        return add_qxgateway_dev_70801_to_my_devlist(fd, dev_address);
    return -1;
}

} // namespace

// Row 0 must stay the MidType row at register 131, since both probes below read through it.
const std::array<DeviceProperty, DEVICE_QXGATEWAY_70801_ROWS> device_qxgateway_70801_properties = {{
    gateway_row("MidType", 131, {{13, 13}, {14, 14}, {16, 16}}),
    gateway_row("Pow", 262, {{0, 0}, {1, 1}, {2, 2}}),
    gateway_row("CnPow", 262, {{0, 0}, {1, 1}, {2, 2}}),
}};

const std::array<DeviceProperty, DEVICE_QXGATEWAY_70802_ROWS> device_qxgateway_70802_properties = {{
    gateway_row("MidType", 131, {{13, 13}, {14, 14}, {16, 16}}),
    gateway_row("Pow", 781, {{0, 0}, {1, 1}, {1, 2}, {1, 3}}),
    gateway_row("XfPow", 781, {{0, 0}, {1, 1}, {1, 2}, {1, 3}}),
    gateway_row("XfWdSpd", 781, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}),
    gateway_row("XfLoop", 783, {{0, 0}, {1, 1}, {2, 2}}),
}};

int add_qxgateway_dev_70801_to_my_devlist(int fd, uint16_t dev_address_temp)
{
    return add_dev_to_my_devlist(fd, dev_address_temp, RS485_MID_QXGATEWAY_70801,
                                 device_qxgateway_70801_properties.data(), device_qxgateway_70801_properties.size());
}

int add_qxgateway_dev_70802_to_my_devlist(int fd, uint16_t dev_address_temp)
{
    return add_dev_to_my_devlist(fd, dev_address_temp, RS485_MID_QXGATEWAY_70802,
                                 device_qxgateway_70802_properties.data(), device_qxgateway_70802_properties.size());
}

int check_device_list3(int address_start, int address_len_once_check)
{
    return devlist_probe(fd_1.load(), address_start, address_len_once_check, &device_qxgateway_70801_properties[0],
                         found_gateway);
}

int check_device_list4(int address_start, int address_len_once_check)
{
    return devlist_probe(fd_2.load(), address_start, address_len_once_check, &device_qxgateway_70801_properties[0],
                         found_gateway);
}

int check_qxgateway_device_status(Device *device)
{
    std::lock_guard<std::recursive_mutex> g(device->op);
    if (device->removed)
        return -1;
    bool changed = false;
    const bool answered = devlist_read_rows(device, [&](DeviceProperty &p, size_t i, const modbus_answer_t *a,
                                                        const uint8_t *, int) {
        if (a == nullptr)
            return;
        // An answer with a function other than 0x03 counts as the value 0, so it can still mark a
        // change.
        const int v = modbus_answer_function(a) == 0x03 ? modbus_answer_register(a, 0) : 0;
        if (v != p.allowed_values_in_modbus[p.current_i]) {
            changed = true;
            printf("\n\nchange = 1 now i = %ld\n", static_cast<long>(i));
            printf("%s read_value: %d\n\n", p.name, v);
            property_set_by_modbus(p, v);
        }
    });
    // The read's overall result picks 0 or 1 for the presence list; a negative result there is
    // passed on as -1.
    if (add_to_online_and_offline_list(device, answered ? 0 : 1) < 0)
        return -1;
    return changed ? 1 : 0;
}
