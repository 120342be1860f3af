// Logging of the mesh component: its one-byte log switch (error, log, hex and JSON bits), the
// lines it gates (time stamp, no level tag) and the poller that reloads the switch from
// "/home/root/moduletest/fastconlog.config" every 10 s.
#pragma once

#include <cstddef>
#include <cstdint>

// Bits of the switch; all four are on at start (0x0F).
enum : uint8_t {
    FASTCON_DEBUG_ERROR = 0x01,
    FASTCON_DEBUG_LOG = 0x02,
    FASTCON_DEBUG_HEX = 0x04,
    FASTCON_DEBUG_JSON = 0x08,
};

uint8_t fastcon_debug_get(void);
void fastcon_debug_set(uint8_t value);

// Prints the time stamp and the message (which carries its own "\n\r") when bit is set.
void fastcon_log_line(uint8_t bit, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// With the hex bit: the stamp, prefix, every byte as "%02x " and "\n\r".
void fastcon_log_hex(const char *prefix, const uint8_t *data, size_t len);

// The arguments are evaluated only when the line prints.
#define FA_LOG_BIT(bit, fmt, ...)                                                                  \
    do {                                                                                           \
        if (fastcon_debug_get() & (bit))                                                           \
            fastcon_log_line(bit, fmt, ##__VA_ARGS__);                                             \
    } while (0)
// Failure lines "[<function>]...", progress lines "[FASTCON]..." and JSON lines "[FA_CJSON]...".
#define FA_LOG_ERR(fmt, ...) FA_LOG_BIT(FASTCON_DEBUG_ERROR, "[%s]" fmt, __func__, ##__VA_ARGS__)
#define FA_LOG(fmt, ...) FA_LOG_BIT(FASTCON_DEBUG_LOG, "[FASTCON]" fmt, ##__VA_ARGS__)
#define FA_LOG_JSON(fmt, ...) FA_LOG_BIT(FASTCON_DEBUG_JSON, "[FA_CJSON]" fmt, ##__VA_ARGS__)

// The log poller: starts its thread; false after "[FASCTON_LOG][%s]create failed".
bool fastcon_log_thread_create(void);
// Stops the poller and waits for it (tests).
void fastcon_log_thread_stop(void);
// One pass of the poller over an open switch file.
void fastcon_log_poll_once(int fd);
// Forgets the last number read (tests).
void fastcon_log_reset_for_test(void);
