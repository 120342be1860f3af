// Levelled, colour-coded logger of the bus bridge with a hex dump. Every line is stamped
// "\n[%Y-%m-%d %H:%M:%S] " in UTC+8, whatever the machine's time zone. Its level scale is its
// own (VERBOSE 0 .. ERROR 4, MAX 5 silences) and is independent of the host runtime's log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "g_platform.h"

typedef enum {
    GLOG_VERBOSE = 0,
    GLOG_DEBUG = 1,
    GLOG_INFO = 2,
    GLOG_WARN = 3,
    GLOG_ERROR = 4,
    GLOG_MAX = 5,
} g_log_t;

// Lowest level printed (starts at GLOG_INFO). A message of level L prints when this is <= L.
extern std::atomic<int> g_log_level_min;

// Returns the running message count, then increments it.
uint32_t g_log_cnt(void);

// Prints "\n[<UTC+8 stamp>] " then the formatted message, as one write under the log lock.
// level and tag are not consulted: the call site tests the level.
void g_log_print(g_log_t level, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Hex dump: nothing for len 0; otherwise a column header and one row per 16 bytes, under the
// log lock.
void g_log_hex_print(g_log_t level, const char *tag, const void *data, size_t len);

// The current UTC time + 8 h as "%Y-%m-%d %H:%M:%S" (buf of at least 20 bytes).
void get_beijing_time_str(char *buf, size_t size);
// The same for a given epoch second.
void g_log_beijing_time_str_at(time_t now, char *buf, size_t size);

// Where the log text goes: standard output unless a sink is set (tests capture with it).
// The sink receives whole pieces (one line, or one hex dump) under the log lock.
typedef void (*g_log_sink_t)(const char *text, size_t len, void *ctx);
void g_log_set_sink(g_log_sink_t sink, void *ctx);

#define G_LOG_COLOR_V "\033[0m"
#define G_LOG_COLOR_D "\033[0;34m"
#define G_LOG_COLOR_I "\033[0;32m"
#define G_LOG_COLOR_W "\033[0;33m"
#define G_LOG_COLOR_E "\033[0;31m"
#define G_LOG_RESET_COLOR "\033[0m"

#define G_LOG_FORMAT(color, letter, fmt) \
    "\r\n" color letter " {%s}[%u:%llu|%u](%s:%d): " fmt "\n" G_LOG_RESET_COLOR

#define G_LOG_LEVEL(level, color, letter, tag, fmt, ...)                                          \
    do {                                                                                          \
        if (g_log_level_min.load(std::memory_order_relaxed) <= (int)(level))                      \
            g_log_print((level), (tag), G_LOG_FORMAT(color, letter, fmt), (tag), g_log_cnt(),     \
                        (unsigned long long)(g_platform_monotonic_utime() / 1000),                \
                        (unsigned)g_platform_time(nullptr), __func__,                             \
                        __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                     \
    } while (0)

#define G_LOGV(tag, fmt, ...) G_LOG_LEVEL(GLOG_VERBOSE, G_LOG_COLOR_V, "V", tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define G_LOGD(tag, fmt, ...) G_LOG_LEVEL(GLOG_DEBUG, G_LOG_COLOR_D, "D", tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define G_LOGI(tag, fmt, ...) G_LOG_LEVEL(GLOG_INFO, G_LOG_COLOR_I, "I", tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define G_LOGW(tag, fmt, ...) G_LOG_LEVEL(GLOG_WARN, G_LOG_COLOR_W, "W", tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define G_LOGE(tag, fmt, ...) G_LOG_LEVEL(GLOG_ERROR, G_LOG_COLOR_E, "E", tag, fmt __VA_OPT__(, ) __VA_ARGS__)

// A verbose "hexdump<%d>\r\n" line with the length, then the dump when level passes.
#define G_LOG_HEXDUMP(level, tag, data, len)                                   \
    do {                                                                       \
        G_LOGV(tag, "hexdump<%d>\r\n", (int)(len));                            \
        if (g_log_level_min.load(std::memory_order_relaxed) <= (int)(level))   \
            g_log_hex_print((level), (tag), (data), (len));                    \
    } while (0)
