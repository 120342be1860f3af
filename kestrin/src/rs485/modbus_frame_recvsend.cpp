#include "modbus_frame_recvsend.h"

#include "modbus_protocol_tran.h"

#include "g_log.h"
#include "zarn_uart.h"

#include <cerrno>
#include <chrono>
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
    int received = 0;
    for (;;) {
        set_enable_high(1, 0);
        set_enable_high(2, 0);
        if (wait_readable(fd, timeout) <= 0) {
            if (received > 0)
                break;
            G_LOGW(TAG, "read fail");
            return -1;
        }
        ssize_t n = read(fd, buf + received, static_cast<size_t>(MODBUS_RESPONSE_MAX - received));
        if (n <= 0) {
            if (received > 0)
                break;
            G_LOGW(TAG, "read wrong");
            return -1;
        }
        received += static_cast<int>(n);
    }
    if (received == 0) {
        G_LOGW(TAG, "read frame incomplete");
        return -1;
    }
    memcpy(frame, buf, static_cast<size_t>(received));
    *frame_length = received;
    return 0;
}
