/*
 * Gates the mesh component's log lines on a one-byte switch and keeps that switch in step with a
 * small config file. Each line is checked against the switch bits, stamped with the time and sent
 * to the host log. A thread runs a pass every 10 s that reads a number from the file, under one
 * mutex that also guards the file descriptor. Each pass stores the low byte of that number as the
 * new switch.
 */
#include "mesh/fastcon_log.h"

#include "mesh/fastcon_thread.h"

#include "zarn_log.h"
#include "zarn_path.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

constexpr const char *kSwitchFile = "/home/root/moduletest/fastconlog.config";

std::atomic<uint8_t> g_debug{0x0F};

struct poller_state {
    std::mutex lock;
    int held = 0; // the last number read; a text without one stores it again
    int fd = -1;
    fastcon_periodic thread;
};

poller_state &poller()
{
    static poller_state s;
    return s;
}

} // namespace

uint8_t fastcon_debug_get(void) { return g_debug.load(std::memory_order_relaxed); }

void fastcon_debug_set(uint8_t value) { g_debug.store(value, std::memory_order_relaxed); }

void fastcon_log_line(uint8_t bit, const char *fmt, ...)
{
    if ((fastcon_debug_get() & bit) == 0)
        return;
    char stamp[64];
    zarn_time_format(stamp, sizeof stamp);
    char text[1536];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the whole text needs, not what fitted; a negative value means
    // formatting failed and nothing is printed.
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // A 2000-character envelope gives n = 2000, which is not below 1536, so it takes the longer
    // path.
    if (static_cast<size_t>(n) < sizeof text) {
        zarn_log_raw("%s%s", stamp, text);
        return;
    }
    // A line longer than the stack buffer (a long envelope): format it again into its own size.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first va_list was ended, so the arguments are started again before the second pass.
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    // Drops the extra slot held for the terminator.
    big.resize(static_cast<size_t>(n));
    zarn_log_raw("%s%s", stamp, big.c_str());
}

void fastcon_log_hex(const char *prefix, const uint8_t *data, size_t len)
{
    if ((fastcon_debug_get() & FASTCON_DEBUG_HEX) == 0 || data == nullptr)
        return;
    std::string text(prefix != nullptr ? prefix : "");
    char byte[4];
    for (size_t i = 0; i < len; ++i) {
        // Each byte needs three characters plus the terminator, so byte[4] fits; 0xA5 gives "a5 ".
        snprintf(byte, sizeof byte, "%02x ", data[i]);
        text += byte;
    }
    fastcon_log_line(FASTCON_DEBUG_HEX, "%s\n\r", text.c_str());
}

void fastcon_log_poll_once(int fd)
{
    poller_state &p = poller();
    int held;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        held = p.held;
    }
    // The file is read without the lock held; on false the switch and held stay as they were.
    if (!zarn_number_file_poll(fd, "[FASCTON_LOG]get char done read_ret:%s\n", "[FASCTON_LOG]level :%d\n", &held))
        return;
    // Only the low byte is kept: 0x10F becomes 0x0F.
    fastcon_debug_set(static_cast<uint8_t>(held & 0xFF));
    std::lock_guard<std::mutex> lk(p.lock);
    p.held = held;
}

bool fastcon_log_thread_create(void)
{
    poller_state &p = poller();
    std::lock_guard<std::mutex> lk(p.lock);
    if (p.fd < 0) {
        const std::string path = zarn_path(kSwitchFile);
        p.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (p.fd < 0) {
            zarn_log_raw("%s open failed!", path.c_str());
            return true; // the poller ends as it would on the box: no thread, no error
        }
    }
    const int fd = p.fd;
    if (p.thread.start([fd] { fastcon_log_poll_once(fd); }, std::chrono::seconds(10)))
        return true;
    zarn_log_raw("[FASCTON_LOG][%s]create failed", __func__);
    return false;
}

void fastcon_log_thread_stop(void)
{
    poller_state &p = poller();
    // The thread stops before the descriptor closes, so no pass can read a closed fd.
    p.thread.stop();
    std::lock_guard<std::mutex> lk(p.lock);
    if (p.fd >= 0)
        close(p.fd);
    p.fd = -1;
}

void fastcon_log_reset_for_test(void)
{
    std::lock_guard<std::mutex> lk(poller().lock);
    poller().held = 0;
}
