/*
 * Lists the 70901 air monitor's eight sensor registers as property rows and connects them to the
 * shared device-list code. Probing either line registers any address whose first register reads
 * nonzero. Polling reads each row, keeps plausible readings, updates the device's online state and
 * reports whether the periodic publication is due.
 */
#include "airmonitor_property_update.h"

#include "modbus_queue.h"

#include "g_log.h"

#include <cstdio>

namespace {

const char *TAG = "airmonitor";

// A reading the sensor reports when it has none (or a broken one).
constexpr uint16_t kNoReading = 305;
constexpr uint16_t kReadingMax = 9999;

DeviceProperty sensor_row(const char *name, uint16_t address)
{
    return property_row(name, 0x03, 0x10, address, 1, 1, 0, {});
}

// Probe callback: a zero value rejects the address (-1); otherwise the address is registered,
// returning 1 when added and 0 when already known.
int found_air_monitor(int fd, uint16_t dev_address, uint16_t value)
{
    if (value == 0)
        return -1;
    return add_airmonitor_dev_70901_to_my_devlist(fd, dev_address);
}

} // namespace

const std::array<DeviceProperty, DEVICE_AIRMONITOR_70901_ROWS> device_airmonitor_70901_properties = {{
    sensor_row("temp", 10),
    sensor_row("humid", 11),
    sensor_row("PM1", 12),
    sensor_row("PM25", 13),
    sensor_row("PM10", 14),
    sensor_row("CO2", 15),
    sensor_row("Methanal", 26),
    sensor_row("VOC", 27),
}};

int add_airmonitor_dev_70901_to_my_devlist(int fd, uint16_t dev_address_temp)
{
    return add_dev_to_my_devlist(fd, dev_address_temp, RS485_MID_AIRMONITOR_70901,
                                 device_airmonitor_70901_properties.data(), device_airmonitor_70901_properties.size());
}

int check_device_list5(int address_start, int address_len_once_check)
{
    return devlist_probe(fd_1.load(), address_start, address_len_once_check, &device_airmonitor_70901_properties[0],
                         found_air_monitor);
}

int check_device_list6(int address_start, int address_len_once_check)
{
    return devlist_probe(fd_2.load(), address_start, address_len_once_check, &device_airmonitor_70901_properties[0],
                         found_air_monitor);
}

int check_airmonitor_device_status(Device *device)
{
    // The device's recursive lock is held for the whole poll; a removed device is skipped and
    // returns -1.
    std::lock_guard<std::recursive_mutex> g(device->op);
    if (device->removed)
        return -1;
    const bool answered = devlist_read_rows(device, [](DeviceProperty &p, size_t, const modbus_answer_t *a,
                                                       const uint8_t *resp, int received) {
        G_LOGI(TAG, "fd_1_inv: %d", fd1_inv.load());
        G_LOGI(TAG, "check_airmonitor_device_status read_modbus_frame: ");
        devlist_print_bytes(resp, received);
        if (a == nullptr)
            return;
        const uint16_t reading = modbus_answer_register(a, 0);
        // A rejected reading keeps the previous value. Example: 305 or 10000 is ignored, while 412
        // is stored if it differs from the stored value.
        if (reading == kNoReading || reading == 0 || reading > kReadingMax)
            return;
        if (reading != p.allowed_values_in_modbus[p.current_i]) {
            p.allowed_values_in_modbus[p.current_i] = reading;
            p.allowed_values[p.current_i] = reading;
        }
    });
    int result = 0;
    const uint32_t now = get_current_time();
    // The difference is unsigned. Example: last 1000 and now 1300 gives 300 > 299, so publication
    // is due and last becomes 1300, while now 1299 gives 0. If the clock goes backwards, the
    // difference wraps and publication is due at once.
    if (now - device->last_publish_time.load() > AIRMONITOR_PUBLISH_S) {
        device->last_publish_time = now;
        result = 1;
    }
    // Passes 0 when any row answered and 1 otherwise; a failure here returns -1 even when
    // publication was due.
    if (add_to_online_and_offline_list(device, answered ? 0 : 1) < 0)
        return -1;
    return result;
}
