/*
 * Opens a serial device under the box root and puts it into raw mode. uart_open calls
 * uart_open_device, then uart_speed_set, then uart_parity_set, and closes the descriptor and
 * pauses when either setter refuses. Each setter reads the port's current termios, changes only
 * the fields it owns and writes the result back with TCSANOW. kSpeeds maps rates to termios
 * constants in both directions. The pause length is one process-wide atomic that tests shorten.
 */
#include "zarn_uart.h"

#include "zarn_log.h"
#include "zarn_path.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Read afresh on every failure, so a value stored by uart_open_fail_pause_ms_set applies to the
// next failed open; the atomic lets it be set and read from different threads without a lock.
std::atomic<unsigned> g_fail_pause_ms{1000};

// Pairs a termios speed constant with its rate in bits per second: uart_speed_set searches the
// table by rate, uart_speed_get by constant.
struct speed_row {
    speed_t constant;
    int rate;
};

// The rates the ports are driven at. The table lists them twice; the first match wins, so the
// second half is never reached, and a rate not listed is refused.
constexpr speed_row kSpeeds[] = {
    {B38400, 38400}, {B19200, 19200}, {B9600, 9600}, {B4800, 4800}, {B2400, 2400},
    {B1200, 1200},   {B300, 300},     {B38400, 38400}, {B19200, 19200}, {B9600, 9600},
    {B4800, 4800},   {B2400, 2400},   {B1200, 1200},   {B300, 300},
};

// Blocks only the calling thread, 1000 ms unless changed; a pause of 0 returns at once.
void fail_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(g_fail_pause_ms.load())); }

} // namespace

void uart_open_fail_pause_ms_set(unsigned ms) { g_fail_pause_ms = ms; }

int uart_open_device(const char *path)
{
    if (path == nullptr)
        return -1;
    // O_NONBLOCK keeps open from waiting on the modem lines, and the descriptor stays non-blocking
    // for every later read and write.
    return open(zarn_path(path).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

int uart_speed_set(int fd, int speed)
{
    struct termios opt {};
    // A descriptor that is not a terminal fails here, before anything is flushed or changed.
    if (tcgetattr(fd, &opt) != 0) {
        zarn_log_raw("tcgetattr fd error \n");
        return 0;
    }
    for (const speed_row &row : kSpeeds) {
        if (row.rate != speed)
            continue;
        // The flush before the change drops bytes queued at the old rate; the flush after it drops
        // whatever arrived while the rate switched.
        tcflush(fd, TCIOFLUSH);
        cfsetispeed(&opt, row.constant);
        cfsetospeed(&opt, row.constant);
        if (tcsetattr(fd, TCSANOW, &opt) != 0) {
            zarn_log_raw("tcsetattr fd error \n");
            return 0;
        }
        tcflush(fd, TCIOFLUSH);
        return 1;
    }
    // Reached only for a rate missing from the table, e.g. 115200, with nothing flushed or
    // changed.
    return 0;
}

int uart_speed_get(int fd)
{
    struct termios opt {};
    if (fd < 0 || tcgetattr(fd, &opt) != 0)
        return 0;
    // Only the input speed is read; uart_speed_set always gives both directions the same constant.
    const speed_t speed = cfgetispeed(&opt);
    for (const speed_row &row : kSpeeds) {
        if (row.constant == speed)
            return row.rate;
    }
    return 0;
}

int uart_parity_set(int fd, int data_bits, int stop_bits, int parity)
{
    struct termios opt {};
    if (tcgetattr(fd, &opt) != 0) {
        zarn_log_raw("tcgetattr fd \n");
        return 0;
    }
    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    opt.c_cflag |= CLOCAL | CREAD;

    // CSIZE is cleared first so that CS7 or CS8 is not ORed over the previous size bits.
    opt.c_cflag &= ~CSIZE;
    switch (data_bits) {
    case 7:
        opt.c_cflag |= CS7;
        break;
    case 8:
        opt.c_cflag |= CS8;
        break;
    default:
        zarn_log_raw("Unsupported data size.\n");
        return 0;
    }

    switch (parity) {
    case 'n':
    case 'N':
        opt.c_cflag &= ~PARENB;
        opt.c_iflag &= ~INPCK;
        break;
    case 'o':
    case 'O':
        opt.c_cflag |= PARODD | PARENB;
        opt.c_iflag |= INPCK;
        break;
    case 'e':
    case 'E':
        opt.c_cflag |= PARENB;
        opt.c_cflag &= ~PARODD;
        opt.c_iflag |= INPCK;
        break;
    case 's':
    case 'S':
        // No parity bit, yet input checking stays on; the stop bits are decided below.
        opt.c_cflag &= ~PARENB;
        opt.c_cflag &= ~CSTOPB;
        opt.c_iflag |= INPCK;
        break;
    default:
        zarn_log_raw("Unsupported parity.\n");
        return 0;
    }

    switch (stop_bits) {
    case 1:
        opt.c_cflag &= ~CSTOPB;
        break;
    case 2:
        opt.c_cflag |= CSTOPB;
        break;
    default:
        zarn_log_raw("Unsupported stopbits.\n");
        return 0;
    }

    opt.c_cflag |= CLOCAL | CREAD;
    // Non-canonical input with no echo and no signal characters, and bytes passed through both
    // ways with no CR/LF translation and no XON/XOFF flow control.
    opt.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    opt.c_oflag &= ~(OPOST | ONLCR | OCRNL);
    opt.c_iflag &= ~(ICRNL | INLCR | IGNCR);
    opt.c_iflag &= ~(IXON | IXOFF | IXANY);

    tcflush(fd, TCIFLUSH);
    // VMIN 0 with VTIME 0 makes read return at once with whatever is queued, or 0 bytes when
    // nothing is.
    opt.c_cc[VTIME] = 0;
    opt.c_cc[VMIN] = 0;
    if (tcsetattr(fd, TCSANOW, &opt) != 0) {
        zarn_log_raw("tcsetattr fd \n");
        return 0;
    }
    return 1;
}

int uart_open(const char *path, int speed, int data_bits, int stop_bits, int parity)
{
    int fd = uart_open_device(path);
    if (fd < 0)
        return -1;
    // Nobody retries on a descriptor that refused its settings: close it rather than leak it.
    if (uart_speed_set(fd, speed) == 0) {
        zarn_log_raw("set uart_speed_set faield \n");
        close(fd);
        fail_pause();
        return -1;
    }
    if (uart_parity_set(fd, data_bits, stop_bits, parity) == 0) {
        zarn_log_raw("set uart_parity_set faield \n");
        close(fd);
        fail_pause();
        return -1;
    }
    return fd;
}
