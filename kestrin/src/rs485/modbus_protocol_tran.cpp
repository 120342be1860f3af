// Both lines share their driver enables' timing: every frame, whichever line carries it,
// rewrites both polarity outputs and raises both enables, and the receiver lowers both again.
// That is only safe because one worker runs the exchanges strictly one at a time (modbus_queue).
// The polarity flags and timing values are atomics: discovery and the address sweep change them
// on their threads while the worker reads them for its next frame.
#include "modbus_protocol_tran.h"

#include "bridge_request.h"
#include "modbus_frame_recvsend.h"

#include "g_log.h"
#include "zarn_fileio.h"
#include "zarn_json_number.h"
#include "zarn_path.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <termios.h>
#include <thread>
#include <unistd.h>

std::atomic<int> fd1_inv{0};
std::atomic<int> fd2_inv{0};
std::atomic<int> modbus_send_timeout_fd1_1{0};
std::atomic<int> modbus_send_timeout_fd2_1{0};
std::atomic<int> modbus_send_timeout_fd1_2{0};
std::atomic<int> modbus_send_timeout_fd2_2{0};
std::atomic<int> modbus_read_timeout_fd1{0};
std::atomic<int> modbus_read_timeout_fd2{0};

namespace {

const char *TAG = "485";

constexpr modbus_timing_t kSlow = {9600, 9000, 11000, 100000};
constexpr modbus_timing_t kFast = {38400, 1700, 1700, 4000};
constexpr unsigned kPolarityPauseUs = 10000;
constexpr unsigned kBeforeWriteUs = 100;

struct knobs_t {
    std::mutex lk;
    modbus_timing_t slow = kSlow;
    modbus_timing_t fast = kFast;
    std::atomic<unsigned> polarity_pause_us{kPolarityPauseUs};
};

knobs_t &knobs()
{
    static knobs_t k;
    return k;
}

void sleep_us(long us)
{
    if (us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

// Function code, then two big-endian fields; the bytes written.
int put_request(uint8_t *out, uint16_t fn, uint16_t first, uint16_t second)
{
    out[0] = static_cast<uint8_t>(fn);
    put_be16(out + 1, first);
    put_be16(out + 3, second);
    return 5;
}

// The write value of modes 2 and 5; false (logged) when the item is no number the row lists.
bool write_value(const DeviceProperty *property, const cJSON *item, uint16_t *mb)
{
    if (!cJSON_IsNumber(item)) {
        G_LOGW(TAG, "%s: the value to write is not a number", property->name);
        return false;
    }
    // A number beyond int is no value of any row (a cast would wrap it onto one).
    int value = 0;
    if (!bridge_int_of(item, &value)) {
        G_LOGW(TAG, "%s: %s is not a value of this property, nothing written", property->name,
               zarn_json_value_text(item).c_str());
        return false;
    }
    if (!modbus_value_of(property, value, mb)) {
        G_LOGW(TAG, "%s: %d is not a value of this property, nothing written", property->name, value);
        return false;
    }
    return true;
}

// The value as decimal text; a failed write goes unnoticed, as the stream's would.
void put_number(int fd, int value)
{
    char text[16];
    const int n = snprintf(text, sizeof text, "%d", value);
    if (n > 0)
        zarn_write_all(fd, text, static_cast<size_t>(n));
}

// The line outputs are written for every frame (six times an exchange), so on descriptors: no
// stream buffer to set up and take down each time. Created as fopen's "w" would, but not
// truncated: a sysfs attribute takes its value from the write at offset 0 whatever its length,
// and where a plain file stands in for one (the simulated box), truncating it makes every write
// wait for the file system's journal, a few sleeps per frame for nothing.
int open_output(const char *box_path)
{
    return open(zarn_path(box_path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
}

// The polarity output of line i without the pause that follows it.
bool write_polarity(int i, int high_or_low)
{
    zarn_fd fd(open_output(i == 1 ? RS485_LINE1_INV_FILE : RS485_LINE2_INV_FILE));
    if (fd.get() < 0) {
        printf("Failed to open rs485_1/2_inv/brightness for writing!\n");
        return false;
    }
    put_number(fd.get(), high_or_low);
    return true;
}

} // namespace

modbus_timing_t modbus_timing_profile(bool fast)
{
    knobs_t &k = knobs();
    std::lock_guard<std::mutex> g(k.lk);
    return fast ? k.fast : k.slow;
}

void modbus_line_timing_set(int line, bool fast)
{
    const modbus_timing_t t = modbus_timing_profile(fast);
    if (line == 1) {
        modbus_send_timeout_fd1_1 = t.send_wait_read;
        modbus_send_timeout_fd1_2 = t.send_wait_other;
        modbus_read_timeout_fd1 = t.read_timeout;
    } else {
        modbus_send_timeout_fd2_1 = t.send_wait_read;
        modbus_send_timeout_fd2_2 = t.send_wait_other;
        modbus_read_timeout_fd2 = t.read_timeout;
    }
}

uint16_t crc16(const uint8_t *buffer, size_t buffer_length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < buffer_length; i++) {
        crc ^= buffer[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

bool modbus_value_of(const DeviceProperty *property, int value, uint16_t *modbus_value)
{
    for (int i = 0; i < MODBUS_PROPERTY_VALUES; i++) {
        if (property->allowed_values[i] == value) {
            *modbus_value = property->allowed_values_in_modbus[i];
            return true;
        }
    }
    return false;
}

int modbus_frame_build(int r_or_w, uint16_t dev_address, const DeviceProperty *property, const cJSON *item,
                       uint8_t *out)
{
    if (property == nullptr)
        return -1;
    int n = 0;
    out[n++] = static_cast<uint8_t>(dev_address & 0xFF);
    uint16_t mb = 0;
    switch (r_or_w) {
    case MODBUS_READ_ONE:
        n += put_request(out + n, property->read_function, property->address, property->data_num);
        break;
    case MODBUS_WRITE_MULTIPLE:
        if (!write_value(property, item, &mb))
            return -1;
        n += put_request(out + n, property->write_function, property->address, property->data_num);
        out[n++] = static_cast<uint8_t>(property->byte_count & 0xFF);
        if (property->byte_count == 2) {
            put_be16(out + n, mb);
            n += 2;
        } else {
            out[n++] = static_cast<uint8_t>(mb & 0xFF);
        }
        break;
    case MODBUS_READ_REGISTERS:
    case MODBUS_READ_COILS:
        // Always from item 0: 97 registers or 128 coils.
        n += put_request(out + n, property->read_function, 0, r_or_w == MODBUS_READ_REGISTERS ? 0x61 : 0x80);
        break;
    case MODBUS_WRITE_SINGLE:
        if (!write_value(property, item, &mb))
            return -1;
        n += put_request(out + n, property->write_function, property->address, mb);
        break;
    default:
        G_LOGW(TAG, "unknown request mode %d", r_or_w);
        return -1;
    }
    const uint16_t crc = crc16(out, static_cast<size_t>(n));
    out[n++] = static_cast<uint8_t>(crc & 0xFF);
    out[n++] = static_cast<uint8_t>(crc >> 8);
    return n;
}

int modbus_frame_write(int fd, const uint8_t *frame, int len, int r_or_w,
                       std::chrono::steady_clock::time_point *written_at)
{
    // The pauses after the two polarity writes and the one before the frame are taken as one
    // sleep before the frame: the outputs hold their values all the same, the frame leaves as
    // late as it always did, and the thread wakes once instead of three times.
    unsigned pause = kBeforeWriteUs;
    const unsigned polarity_pause = knobs().polarity_pause_us.load();
    if (write_polarity(1, fd1_inv.load()))
        pause += polarity_pause;
    set_enable_high(1, 1);
    if (write_polarity(2, fd2_inv.load()))
        pause += polarity_pause;
    set_enable_high(2, 1);
    sleep_us(pause);
    // Whatever the line brought since the last frame (a late answer among it) goes now, just
    // before the request, so that nothing of it can come before the request's echo.
    tcflush(fd, TCIFLUSH);
    ssize_t written = fd >= 0 ? write(fd, frame, static_cast<size_t>(len)) : -1;
    *written_at = std::chrono::steady_clock::now();
    if (written != len) {
        // The enables stay raised: the receiver lowers them.
        G_LOGW(TAG, "Failed to send frame");
        return -1;
    }
    int wait = 0;
    const bool read_one = r_or_w == MODBUS_READ_ONE;
    if (fd == fd_1.load())
        wait = read_one ? modbus_send_timeout_fd1_1.load() : modbus_send_timeout_fd1_2.load();
    else if (fd == fd_2.load())
        wait = read_one ? modbus_send_timeout_fd2_1.load() : modbus_send_timeout_fd2_2.load();
    sleep_us(wait);
    set_enable_high(1, 0);
    set_enable_high(2, 0);
    return len;
}

void io_set_invert(int i, int high_or_low)
{
    if (write_polarity(i, high_or_low))
        sleep_us(knobs().polarity_pause_us.load());
}

void set_enable_high(int which_en, int high_or_low)
{
    const bool line1 = which_en == 1;
    zarn_fd fd(open_output(line1 ? RS485_LINE1_EN_FILE : RS485_LINE2_EN_FILE));
    if (fd.get() < 0) {
        if (line1) {
            G_LOGW(TAG, "Failed to open rs485_1_en/brightness for writing!");
            return;
        }
        const int err = errno;
        fprintf(stderr, "Error opening file: %s\n", strerror(err));
        switch (err) {
        case ENOENT:
            printf("File does not exist.\n");
            break;
        case ENOMEM:
            printf("Not enough memory.\n");
            break;
        case EACCES:
            printf("Permission denied.\n");
            break;
        default:
            printf("Unknown error.\n");
            break;
        }
        G_LOGW(TAG, "Failed to open rs485_2_en/brightness for writing!");
        return;
    }
    put_number(fd.get(), high_or_low);
}

void modbus_polarity_pause_us_set(unsigned us) { knobs().polarity_pause_us = us; }

void modbus_timing_profiles_set(const modbus_timing_t *slow, const modbus_timing_t *fast)
{
    knobs_t &k = knobs();
    std::lock_guard<std::mutex> g(k.lk);
    k.slow = slow != nullptr ? *slow : kSlow;
    k.fast = fast != nullptr ? *fast : kFast;
    k.slow.baud = kSlow.baud;
    k.fast.baud = kFast.baud;
}
