/*
 * Builds each log piece, a stamped formatted line or a hex dump, as one string outside the lock,
 * then hands it whole to the installed sink or to standard output under one process-wide mutex.
 */
#include "g_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

std::atomic<int> g_log_level_min{GLOG_INFO};

namespace {

std::atomic<uint32_t> s_log_cnt{0};

// Serialises whole lines and hex dumps; also guards the sink.
std::mutex &log_lock()
{
    static std::mutex *lk = new std::mutex; // outlives every thread that may still log at exit
    return *lk;
}

g_log_sink_t s_sink = nullptr;
void *s_sink_ctx = nullptr;

// The caller holds log_lock(). With a sink set nothing reaches stdout; otherwise the flush makes
// each piece visible at once.
void emit_locked(const std::string &text)
{
    if (s_sink) {
        s_sink(text.data(), text.size(), s_sink_ctx);
        return;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void append_vfmt(std::string &out, const char *fmt, va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    // Formats into a copy because vsnprintf consumes the va_list, which leaves ap intact for a
    // second pass; a negative result appends nothing.
    int n = vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    if ((size_t)n < sizeof(small)) {
        out.append(small, (size_t)n);
        return;
    }
    // A 600-character message gives n = 600, too long for 512 bytes, so it is formatted again into
    // 601 bytes and 600 characters are appended.
    std::string big((size_t)n + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    out.append(big.data(), (size_t)n);
}

void append_fmt(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append_fmt(std::string &out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    append_vfmt(out, fmt, ap);
    va_end(ap);
}

} // namespace

uint32_t g_log_cnt(void)
{
    return s_log_cnt.fetch_add(1, std::memory_order_relaxed);
}

void g_log_beijing_time_str_at(time_t now, char *buf, size_t size)
{
    if (!buf || size == 0)
        return;
    // 28800 s is 8 hours, so reading the shifted second as UTC gives UTC+8 whatever the local
    // zone.
    time_t shifted = now + 28800;
    struct tm tm_val {};
    if (!gmtime_r(&shifted, &tm_val)) {
        buf[0] = '\0';
        return;
    }
    // strftime returns 0 when the 19 characters plus terminator do not fit, so a buffer under 20
    // bytes gets an empty string.
    if (strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm_val) == 0)
        buf[0] = '\0';
}

void get_beijing_time_str(char *buf, size_t size)
{
    g_log_beijing_time_str_at(time(nullptr), buf, size);
}

void g_log_print(g_log_t level, const char *tag, const char *fmt, ...)
{
    (void)level;
    (void)tag;
    char stamp[32];
    get_beijing_time_str(stamp, sizeof(stamp));
    std::string text;
    text.reserve(160);
    append_fmt(text, "\n[%s] ", stamp);
    va_list ap;
    va_start(ap, fmt);
    append_vfmt(text, fmt, ap);
    va_end(ap);
    // Only the write is serialised; stamp and message are already one string, so concurrent lines
    // never interleave.
    std::lock_guard<std::mutex> guard(log_lock());
    emit_locked(text);
}

void g_log_hex_print(g_log_t level, const char *tag, const void *data, size_t len)
{
    (void)level;
    (void)tag;
    if (len == 0 || !data)
        return;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    std::string text;
    text.reserve(64 + len * 4);
    text += "r\\c ";
    for (long col = 0; col < 16; col++)
        append_fmt(text, "%02ld ", col);
    text += "\r\n\r\n";
    for (size_t row = 0; row * 16 < len; row++) {
        // Row labels wrap at 256, so the 257th row of 16 bytes is labelled 00 again.
        append_fmt(text, "%02d  ", (int)(row % 256));
        for (size_t i = row * 16; i < len && i < row * 16 + 16; i++)
            append_fmt(text, "%02X ", bytes[i]);
        text += "\r\n";
    }
    std::lock_guard<std::mutex> guard(log_lock());
    emit_locked(text);
}

void g_log_set_sink(g_log_sink_t sink, void *ctx)
{
    std::lock_guard<std::mutex> guard(log_lock());
    s_sink = sink;
    s_sink_ctx = ctx;
}
