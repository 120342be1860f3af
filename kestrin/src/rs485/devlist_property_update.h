// The RS-485 devices the bridge knows: one list of devices, each with a private copy of its
// kind's property table; the table of the mid 6400 air-conditioning units with their probe and
// poll, the online/offline rule every kind shares, the status object, and the control executor
// every request path uses.
#pragma once

#include "modbus_protocol_tran.h"

#include <array>
#include <atomic>
#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Device model ids of the RS-485 side.
constexpr uint32_t RS485_MID_6400 = 6400;
constexpr uint32_t RS485_MID_QXGATEWAY_70801 = 70801;
constexpr uint32_t RS485_MID_QXGATEWAY_70802 = 70802;
constexpr uint32_t RS485_MID_AIRMONITOR_70901 = 70901;
// A device is dropped after this many seconds without an answer (and listed offline past it).
constexpr uint32_t RS485_OFFLINE_S = 120;
// An answer after at least this many seconds of silence republishes the online list.
constexpr uint32_t RS485_BACK_ONLINE_S = 60;

// Rows of the mid 6400 table, and the two it is probed and polled with.
constexpr size_t DEVICE_MID6400_ROWS = 43;
constexpr size_t MID6400_ROW_HALFTEMEN = 12;
constexpr size_t MID6400_ROW_POW = 28;
extern const std::array<DeviceProperty, DEVICE_MID6400_ROWS> device_mid6400_properties;

// Table rows: value:Modbus value pairs, or values that map to themselves; unlisted pairs (0, 0).
DeviceProperty property_row(const char *name, uint16_t read_function, uint16_t write_function, uint16_t address,
                            uint16_t data_num, uint16_t byte_count, int initial,
                            std::initializer_list<std::pair<int, uint16_t>> pairs);
DeviceProperty property_row_same(const char *name, uint16_t read_function, uint16_t write_function, uint16_t address,
                                 uint16_t data_num, uint16_t byte_count, int initial, std::initializer_list<int> values);
// A row's value: the allowed value at current_i.
int property_value(const DeviceProperty &p);
// current_i becomes the first index whose allowed (Modbus) value equals v; unchanged when none.
void property_set_by_value(DeviceProperty &p, int v);
void property_set_by_modbus(DeviceProperty &p, int v);

// One RS-485 device. Identified by its address together with its line.
//
// Locking: `op` is held for a whole poll, control or status read of the device, so the
// exchanges of one device never interleave with another thread's on the same device (those of
// other devices do, at exchange boundaries). `properties` and `current_i` change only under it.
// A device that the online/offline rule removed is marked `removed` and left alone by every
// holder that still has a pointer to it.
typedef struct Device {
    std::vector<DeviceProperty> properties;
    uint16_t dev_address = 0;
    uint32_t mid = 0;
    size_t property_count = 0;
    char sub_mac_485[15] = {};
    std::atomic<uint32_t> last_check_time{0};
    std::atomic<uint32_t> last_publish_time{0};
    int fd_to_use = -1;
    std::recursive_mutex op;
    std::atomic<bool> removed{false};
} Device;

typedef std::shared_ptr<Device> device_ref;

// The devices in the order they were added. `lk` guards the vector and the count and is never
// held while exchanging or publishing.
typedef struct DeviceList {
    std::mutex lk;
    std::vector<device_ref> devices;
    size_t count = 0;
} DeviceList;

// Never destroyed: the RS-485 threads use it for the life of the process.
extern DeviceList &my_devlist;
// The last HalfTemEn read from any mid 6400 unit (one value for the whole bridge).
extern std::atomic<int> HalfTemEn_read_value;
// Set to 1 by every probe that finds a device; the RS-485 start waits for it.
extern std::atomic<uint16_t> temp_lock;

// ---- the list ----

void addDevice(DeviceList *list, device_ref device);
// Unlinks the first device with the same address and line and marks it removed.
void deleteDevice(DeviceList *list, const Device *device);
bool findDevice(DeviceList *list, uint16_t dev_address, int fd);
bool find_device_fd_in_list(DeviceList *list, int fd);
// The devices as they stand now, in order.
std::vector<device_ref> devlist_snapshot(DeviceList *list);
// The device at a position (null past the end).
device_ref devlist_at(DeviceList *list, size_t i);
// Forgets every device (tests).
void devlist_clear(DeviceList *list);

// The 14-character id of the device at an address on a line: host id characters 5 to 16 and
// "%02x" of (line 2 ? 0x80 : 0) | (address & 0x7F). out holds at least 15 bytes.
void get_sub_mac(int fd, uint16_t dev_address, char *out);

// Wall-clock seconds; an injected clock in tests (null restores the system's).
uint32_t get_current_time(void);
typedef uint32_t (*rs485_clock_t)(void);
void rs485_set_clock(rs485_clock_t clock);

// Adds a device of a kind with a fresh copy of its table unless one with that address exists
// on the line: 1 added, 0 known already.
int add_dev_to_my_devlist(int fd, uint16_t dev_address, uint32_t mid, const DeviceProperty *table, size_t rows);
int add_6400_dev_to_my_devlist(int fd, uint16_t dev_address_temp);

// ---- answers ----

// Where the device's answer sits in what the line returned after a read request (8 bytes,
// echoed first): after j zero bytes from offset 8. A byte beyond the received ones reads as 0.
typedef struct modbus_answer_t {
    const uint8_t *buf;
    int received;
    int sent;
    int j;
} modbus_answer_t;
modbus_answer_t modbus_answer_locate(const uint8_t *resp, int received, int sent);
uint8_t modbus_answer_byte(const modbus_answer_t *a, long offset);
// Received bytes minus the bytes written minus j.
int modbus_answer_length(const modbus_answer_t *a);
uint8_t modbus_answer_function(const modbus_answer_t *a);
// Register r of a register answer (big-endian at 11 + j + 2r); coil c of a coil answer.
uint16_t modbus_answer_register(const modbus_answer_t *a, int r);
int modbus_answer_coil(const modbus_answer_t *a, int c);

// The probe shared by every kind: a read of `row` at each address from start on the line; an
// answer longer than 5 bytes hands its first register to found, which returns -1 (not this
// kind), 0 (found, known already) or 1 (found and added). A find sets temp_lock; added devices
// publish the online list once at the end. 1 when any address answered as the kind, else 0.
typedef int (*devlist_found_fn_t)(int fd, uint16_t dev_address, uint16_t value);
int devlist_probe(int fd, int address_start, int address_len_once_check, const DeviceProperty *row,
                  devlist_found_fn_t found);

// Reads every row of a device in table order, one request each, and hands each to on_row with
// the answer when it is longer than 5 bytes (null otherwise; an exception answer is 5) and the
// bytes the line returned. True when any row was answered.
typedef std::function<void(DeviceProperty &row, size_t index, const modbus_answer_t *answer, const uint8_t *resp,
                           int received)>
    devlist_row_fn_t;
bool devlist_read_rows(Device *device, const devlist_row_fn_t &on_row);

// Prints bytes as "%02X " each and a line end to standard output, in one write: standard output
// is unbuffered in the bridge, and the maintenance walk prints every exchange it makes.
void devlist_print_bytes(const uint8_t *b, int n);

// ---- mid 6400 ----

// Probes for mid 6400 units on line 1 / line 2.
int check_device_list(int address_start, int address_len_once_check);
int check_device_list2(int address_start, int address_len_once_check);
// Polls one unit (registers, then coils): 1 when a value changed, 0 when none did, -1 when the
// unit was removed.
int check_6400_device_status_multiple_at_once(Device *device);

// ---- every kind ----

// The online/offline rule after a poll (pow_response_received 0: it answered). -1 when the
// device was removed, else 0.
int add_to_online_and_offline_list(Device *device, int pow_response_received);
// Runs a control command list ({name: integer, ...}) on the device and publishes its status
// with option (1 status, 3/4 factory line 1/2, 5 air status). 0; 1 when the queue refused a
// frame (later items not written, nothing published); -1 when the list cannot be copied.
int update_device_status(Device *device, const cJSON *cmd_list_in, int option);
// The status object {"cols", "dat", "t": "dat"} of the device. The caller owns it.
cJSON *dev_status_object(Device *device);
// Builds the status, prints it and hands it to the publisher of the option.
void dev_status_query(Device *device, int option);
// Publishes the online and offline ids of the list.
void all_dev_online_and_offline_query(DeviceList *list);
