// Modbus RTU requests on the two RS-485 lines: the property row a request is built from, the
// CRC, the five request frames, the polarity and driver-enable outputs written around every
// frame, and each line's polarity flag and timing (set by discovery, read by the worker).
#pragma once

#include <atomic>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>

// Values per property row: pairs of (value on the local bus, value on the wire).
constexpr int MODBUS_PROPERTY_VALUES = 128;

// One row of a device kind's property table: how one named property is read and written over
// Modbus and how its values translate. Unlisted pairs are (0, 0).
typedef struct DeviceProperty {
    const char *name;
    uint16_t read_function;
    uint16_t write_function;
    uint16_t address;
    uint16_t data_num;
    uint16_t byte_count;
    int current_i;
    int allowed_values[MODBUS_PROPERTY_VALUES];
    uint16_t allowed_values_in_modbus[MODBUS_PROPERTY_VALUES];
} DeviceProperty;

// Request modes.
constexpr int MODBUS_READ_ONE = 1;        // read one property
constexpr int MODBUS_WRITE_MULTIPLE = 2;  // write multiple (coils or registers)
constexpr int MODBUS_READ_REGISTERS = 3;  // holding registers 0..96
constexpr int MODBUS_READ_COILS = 4;      // coils 0..127
constexpr int MODBUS_WRITE_SINGLE = 5;    // write single register
// The longest request (mode 2 with a 2-byte value).
constexpr int MODBUS_FRAME_MAX = 11;

// Box paths of the lines' outputs.
constexpr const char *RS485_LINE1_INV_FILE = "/sys/class/leds/rs485_1_inv/brightness";
constexpr const char *RS485_LINE1_EN_FILE = "/sys/class/leds/rs485_1_en/brightness";
constexpr const char *RS485_LINE2_INV_FILE = "/sys/class/leds/rs485_2_inv/brightness";
constexpr const char *RS485_LINE2_EN_FILE = "/sys/class/leds/rs485_2_en/brightness";

// Polarity flags of the lines (0 or 1), written to the polarity outputs before every frame.
extern std::atomic<int> fd1_inv;
extern std::atomic<int> fd2_inv;
// Per-line timing in microseconds (0 until discovery sets a profile): how long the driver
// stays enabled after a mode-1 request (_1) or any other request (_2), and the receiver's
// silent interval.
extern std::atomic<int> modbus_send_timeout_fd1_1;
extern std::atomic<int> modbus_send_timeout_fd2_1;
extern std::atomic<int> modbus_send_timeout_fd1_2;
extern std::atomic<int> modbus_send_timeout_fd2_2;
extern std::atomic<int> modbus_read_timeout_fd1;
extern std::atomic<int> modbus_read_timeout_fd2;

// A timing profile and the line speed that goes with it.
typedef struct modbus_timing_t {
    int baud;
    int send_wait_read;  // after a mode-1 request
    int send_wait_other; // after any other request
    int read_timeout;
} modbus_timing_t;
// Slow: 9600 baud, 9000/11000 µs, 100 ms; fast: 38400 baud, 1700/1700 µs, 4 ms.
modbus_timing_t modbus_timing_profile(bool fast);
// Gives line 1 or 2 the profile's timing (not its speed).
void modbus_line_timing_set(int line, bool fast);

// The standard Modbus CRC-16 (reflected 0xA001, initial 0xFFFF, no final inversion); it goes on
// the wire low byte first.
uint16_t crc16(const uint8_t *buffer, size_t buffer_length);

// The Modbus value of a bus value: the pair of the first allowed value equal to it. False when
// the row lists no such value (a 0 always matches an unlisted (0, 0) pair).
bool modbus_value_of(const DeviceProperty *property, int value, uint16_t *modbus_value);
// The request frame of a mode, CRC included, into out (MODBUS_FRAME_MAX bytes); its length, or
// -1 for a missing row, an unknown mode, or a write whose item is not a number the row lists.
int modbus_frame_build(int r_or_w, uint16_t dev_address, const DeviceProperty *property, const cJSON *item,
                       uint8_t *out);

// Writes a built request (of mode r_or_w, for its send wait) on a line's descriptor with both
// lines' outputs prepared and enabled around it; len or -1. The line's unread input is discarded
// right before the write, and *written_at is when the write returned.
int modbus_frame_write(int fd, const uint8_t *frame, int len, int r_or_w,
                       std::chrono::steady_clock::time_point *written_at);

// Writes 0 or 1 to the polarity output of line i (1 or 2), then pauses 10 ms.
void io_set_invert(int i, int high_or_low);
// Writes the value to the driver-enable output of line 1 (which_en 1) or line 2 (any other).
void set_enable_high(int which_en, int high_or_low);

// ---- test knobs ----

// The pause after a polarity write (10 ms).
void modbus_polarity_pause_us_set(unsigned us);
// Replaces the profiles' times (null restores the built-in ones); the speeds stay.
void modbus_timing_profiles_set(const modbus_timing_t *slow, const modbus_timing_t *fast);
