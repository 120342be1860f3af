// A line hands over what it receives in pieces (a UART's FIFO, a few bytes at a time), and a
// receiver that waits for each piece wakes some thirty times for a long answer at 9600 baud. The
// bridge is the master and knows its own request, so it knows when the answer should be through:
// the echo of the request, 3.5 characters of silence, the answer the request calls for. The
// receiver sleeps once until then plus the line's silent interval, the same end the old frame
// found at its first silence, and reads everything; only an answer that is late, cut short or of
// a layout its header does not tell is followed piece by piece under the silence rule. The
// answer's own header (address, function, byte count or exception) says when the frame is whole.
//
// What arrived is then judged against the request, as a Modbus RTU master judges an answer: the
// request's echo must be there, and after it (and any zero bytes the line makes when the
// direction turns) an answer from the address asked, with the function asked or its exception,
// a good CRC, and the count or fields the request calls for. Anything else is no answer: a late
// answer of an earlier exchange, another device's, noise.
#include "modbus_frame_recvsend.h"

#include "modbus_protocol_tran.h"

#include "g_log.h"
#include "zarn_uart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>

std::atomic<int> fd_1{-1};
std::atomic<int> fd_2{-1};

namespace {

const char *TAG = "485";

// Waits until fd is readable, at most us microseconds: >0 readable, 0 silent, <0 error. A
// descriptor that is not open waits the time out like a silent line, so a missing port never
// turns the callers' scans into a busy loop.
int wait_readable(int fd, int us)
{
    if (us < 0)
        us = 0;
    struct timespec t = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        return 0;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = ppoll(&p, 1, &t, nullptr);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Everything the line holds now, without waiting, behind what was received: the new count.
int read_available(int fd, uint8_t *buf, int received)
{
    while (received < MODBUS_RESPONSE_MAX) {
        const ssize_t n = read(fd, buf + received, static_cast<size_t>(MODBUS_RESPONSE_MAX - received));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        received += static_cast<int>(n);
    }
    return received;
}

// The time one character takes on the line (8N1: 10 bits), or zero when its speed is unknown.
std::chrono::nanoseconds char_time(int fd)
{
    const int baud = uart_speed_get(fd);
    return std::chrono::nanoseconds(baud > 0 ? 10'000'000'000LL / baud : 0);
}

void lower_enables(void)
{
    set_enable_high(1, 0);
    set_enable_high(2, 0);
}

bool is_read_function(uint8_t fn) { return fn >= 0x01 && fn <= 0x04; }
bool is_write_function(uint8_t fn) { return fn == 0x05 || fn == 0x06 || fn == 0x0F || fn == 0x10; }

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The data bytes a read request calls for: a bit a coil, two bytes a register.
int read_data_bytes(const uint8_t *request)
{
    const int q = be16(request + 4);
    return request[1] <= 0x02 ? (q + 7) / 8 : 2 * q;
}

// Where the request's echo starts: the first place it stands whole; when it stands nowhere
// whole, the first place from which the rest of the bytes begins it (it may still be coming), or
// count. *whole says which.
int echo_position(const uint8_t *request, int request_len, const uint8_t *b, int count, bool *whole)
{
    for (int p = 0; p < count; p++) {
        int k = 0;
        while (k < request_len && p + k < count && b[p + k] == request[k])
            k++;
        if (k == request_len || p + k == count) {
            *whole = k == request_len;
            return p;
        }
    }
    *whole = false;
    return count;
}

// The silence rule alone: chunks until the first silence of timeout µs, or 256 bytes. With a
// request, also the end of a whole frame.
int receive(int fd, const uint8_t *request, int request_len, uint8_t *buf, int received, int timeout)
{
    while (received < MODBUS_RESPONSE_MAX) {
        lower_enables();
        if (wait_readable(fd, timeout) <= 0) {
            if (received > 0)
                break;
            G_LOGW(TAG, "read fail");
            return -1;
        }
        const int before = received;
        received = read_available(fd, buf, received);
        if (received == before) {
            if (received > 0)
                break;
            G_LOGW(TAG, "read wrong");
            return -1;
        }
        if (request != nullptr) {
            const modbus_reply_t r = modbus_reply_scan(request, request_len, buf, received);
            if (modbus_reply_complete(&r, received))
                break;
        }
    }
    return received;
}

int deliver(const uint8_t *buf, int received, uint8_t *frame, int *frame_length)
{
    if (received <= 0) {
        G_LOGW(TAG, "read frame incomplete");
        return -1;
    }
    memcpy(frame, buf, static_cast<size_t>(received));
    *frame_length = received;
    return 0;
}

} // namespace

void get_sys_serial_port_fd(int baud_rate_fd_1, int baud_rate_fd_2)
{
    const struct {
        int baud;
        std::atomic<int> &fd;
        const char *tty, *name;
    } lines[] = {{baud_rate_fd_1, fd_1, RS485_LINE1_TTY, "fd_1"}, {baud_rate_fd_2, fd_2, RS485_LINE2_TTY, "fd_2"}};
    for (const auto &l : lines) {
        if (l.baud == -1)
            continue;
        l.fd = uart_open(l.tty, l.baud, 8, 1, 'N');
        if (l.fd >= 0)
            G_LOGI(TAG, "Open the %s success. %s is : %d", l.tty, l.name, l.fd.load());
        else
            G_LOGW(TAG, "Open the %s fail.", l.tty);
    }
}

int read_modbus_frame(int fd, uint8_t *frame, int *frame_length, int timeout)
{
    uint8_t buf[MODBUS_RESPONSE_MAX];
    const int received = receive(fd, nullptr, 0, buf, 0, timeout);
    return received < 0 ? -1 : deliver(buf, received, frame, frame_length);
}

int read_modbus_answer(int fd, const uint8_t *request, int request_len, std::chrono::steady_clock::time_point written_at,
                       uint8_t *frame, int *frame_length, int timeout)
{
    uint8_t buf[MODBUS_RESPONSE_MAX];
    int received = 0;
    const std::chrono::nanoseconds ch = char_time(fd);
    if (ch.count() > 0) {
        // The echo, 3.5 characters, the answer asked for, then the silent interval that ends it.
        const int chars = request_len + modbus_answer_expected_length(request, request_len);
        const auto look = written_at + ch * chars + ch * 7 / 2 + std::chrono::microseconds(timeout > 0 ? timeout : 0);
        lower_enables();
        std::this_thread::sleep_until(look);
        received = read_available(fd, buf, 0);
        const modbus_reply_t r = modbus_reply_scan(request, request_len, buf, received);
        if (received == 0) {
            G_LOGW(TAG, "read fail");
            return -1;
        }
        // Whole, or an echo that no answer followed within the interval.
        if (modbus_reply_complete(&r, received) || (r.echo_at >= 0 && r.answer_at < 0) ||
            received == MODBUS_RESPONSE_MAX)
            return deliver(buf, received, frame, frame_length);
    }
    received = receive(fd, request, request_len, buf, received, timeout);
    return received < 0 ? -1 : deliver(buf, received, frame, frame_length);
}

int modbus_answer_expected_length(const uint8_t *request, int request_len)
{
    if (request == nullptr || request_len < 6)
        return MODBUS_ANSWER_MIN;
    if (is_read_function(request[1]))
        return MODBUS_ANSWER_MIN + read_data_bytes(request);
    return 8;
}

modbus_reply_t modbus_reply_scan(const uint8_t *request, int request_len, const uint8_t *bytes, int count)
{
    modbus_reply_t r = {-1, -1, 0};
    if (request == nullptr || request_len <= 0)
        return r;
    bool whole = false;
    const int p = echo_position(request, request_len, bytes, count, &whole);
    if (!whole)
        return r;
    r.echo_at = p;
    int a = p + request_len;
    while (a < count && bytes[a] == 0)
        a++;
    if (a >= count)
        return r;
    r.answer_at = a;
    if (count < a + 2)
        return r;
    const uint8_t fn = bytes[a + 1];
    if (fn & 0x80)
        r.end = a + MODBUS_ANSWER_MIN;
    else if (is_write_function(fn))
        r.end = a + 8;
    else if (!is_read_function(fn))
        r.end = -1;
    else if (count >= a + 3)
        r.end = a + MODBUS_ANSWER_MIN + bytes[a + 2];
    return r;
}

bool modbus_reply_complete(const modbus_reply_t *r, int count) { return r->end > 0 && count >= r->end; }

modbus_reply_verdict_t modbus_reply_check(const uint8_t *request, int request_len, uint8_t *bytes, int *count,
                                          std::string *why)
{
    const int n = *count;
    const modbus_reply_t r = modbus_reply_scan(request, request_len, bytes, n);
    if (r.echo_at < 0) {
        *count = 0;
        if (n == 0 || request == nullptr)
            return MODBUS_REPLY_NONE;
        *why = "no echo of the request";
        return MODBUS_REPLY_REFUSED;
    }
    // From here on the bytes start with the echo.
    memmove(bytes, bytes + r.echo_at, static_cast<size_t>(n - r.echo_at));
    const int a = r.answer_at < 0 ? -1 : r.answer_at - r.echo_at;
    const int have = n - r.echo_at;
    if (a < 0) {
        *count = have;
        return MODBUS_REPLY_NONE;
    }
    // Until the answer is known good, the readers see the echo and zero bytes alone.
    *count = a;
    const int end = r.end > 0 ? r.end - r.echo_at : have;
    const uint8_t *ans = bytes + a;
    const int len = end - a;
    char text[80];
    if (have < end || len < 4) {
        snprintf(text, sizeof text, "cut short, %d of %d bytes", have - a, len < 4 ? 4 : len);
        *why = text;
        return MODBUS_REPLY_REFUSED;
    }
    if (ans[0] != request[0]) {
        snprintf(text, sizeof text, "from address %u", ans[0]);
        *why = text;
        return MODBUS_REPLY_REFUSED;
    }
    const bool exception = ans[1] == (request[1] | 0x80);
    if (ans[1] != request[1] && !exception) {
        snprintf(text, sizeof text, "function 0x%02X", ans[1]);
        *why = text;
        return MODBUS_REPLY_REFUSED;
    }
    const uint16_t crc = crc16(ans, static_cast<size_t>(len - 2));
    if (ans[len - 2] != (crc & 0xFF) || ans[len - 1] != (crc >> 8)) {
        *why = "bad CRC";
        return MODBUS_REPLY_REFUSED;
    }
    if (!exception && is_read_function(request[1]) && request_len >= 6 && ans[2] != read_data_bytes(request)) {
        snprintf(text, sizeof text, "%u data bytes, %d asked", ans[2], read_data_bytes(request));
        *why = text;
        return MODBUS_REPLY_REFUSED;
    }
    if (!exception && is_write_function(request[1]) && request_len >= 6 && memcmp(ans + 2, request + 2, 4) != 0) {
        *why = "not the fields written";
        return MODBUS_REPLY_REFUSED;
    }
    *count = end;
    return exception ? MODBUS_REPLY_EXCEPTION : MODBUS_REPLY_DATA;
}
