// Host log: one line per message on standard output with a cached time stamp and a level
// tag, gated by the global level; a category mask gates the MQTT, LED, key and event-bus
// lines and can be changed at run time through "loglevel.config"; error records append to files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>

typedef enum {
    ZARN_LOG_NONE = 0,
    ZARN_LOG_ERROR = 1,
    ZARN_LOG_WARN = 2,
    ZARN_LOG_INFO = 3,
    ZARN_LOG_DEBUG = 4,
    ZARN_LOG_VERBOSE = 5,
} zarn_log_level_t;

typedef enum {
    LOGLEVEL_485_INIT = 1,
    LOGLEVEL_485_RUN = 2,
    LOGLEVEL_KEY = 4,
    LOGLEVEL_EVENT = 8,
    LOGLEVEL_LED = 16,
    LOGLEVEL_MQTT = 32,
} log_level_t;

// How a program stamps and tags its lines. The host shifts the clock to UTC+8 and prints
// "[I][func][line]: " after the stamp; the Opple bridge puts "\n\r " before the tag.
typedef enum {
    ZARN_LOG_STYLE_HOST = 0,
    ZARN_LOG_STYLE_BRIDGE = 1,
} zarn_log_style_t;

// Read by every logging thread and written by the level and mask pollers while they run.
extern std::atomic<int> zarn_set_log; // zarn_log_level_t
extern std::atomic<int> log_level;    // log_level_t mask
extern struct tm real_time;         // cached clock of the stamp

void zarn_log_style_set(zarn_log_style_t style);
void zarn_log_level_set(zarn_log_level_t level);
zarn_log_level_t zarn_log_level_get(void);
void set_LOGLEVEL(int mask);

// Refreshes `real_time` from the system clock (+8 h, whatever the machine's time zone).
void zarn_time_refresh(void);
// The same from a given epoch second (tests, and callers that already hold the time).
void zarn_time_refresh_at(time_t now);
// Prints the stamp "[%4d-%2d-%2d %2d:%2d:%2d]" without a newline.
void zarn_time_display(void);
// Formats the stamp into buf (at least 24 bytes); returns its length.
int zarn_time_format(char *buf, size_t size);

// The line writers behind the macros. Each line is formatted whole and written with one call;
// in the host style a message without a line end of its own gets one.
void zarn_log_line(int level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void zarn_log_category(int category, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Printed whatever the level, without a stamp (out-of-memory lines and plain prints).
void zarn_log_raw(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Where lines go; standard output unless a test installs its own sink.
typedef void (*zarn_log_sink_t)(const char *text, size_t len);
void zarn_log_set_sink(zarn_log_sink_t sink);

void zarn_log_buffer_hex(const char *tag, const uint8_t *buf, uint8_t len);

// Appends "[<ctime text>]<text>\n" to path; 0, or -1 when the file cannot be opened.
int zarn_record_log(const char *path, const char *text, size_t len);

// Starts the "log_level_update" thread that applies numbers written into loglevel.config.
int server_log_module(void);
// One pass of that poller over an open descriptor (exposed for tests).
void zarn_log_level_poll_once(int fd);
// One pass of a poller of a number file (the host's category mask and the mesh component's log
// switch): reads up to 31 bytes; when anything was read prints read_fmt with the text, parses
// a leading decimal number into *held (which keeps its value when the text has none), prints
// value_fmt with it, empties the file and rewinds it, and returns true.
bool zarn_number_file_poll(int fd, const char *read_fmt, const char *value_fmt, int *held);

// The gate of the thread's current outside peer (zarn_log_limit.h), or null: while one is set,
// every line but errors asks it before it prints.
struct zarn_log_gate;
extern thread_local constinit zarn_log_gate *zarn_log_gate_current;
bool zarn_log_gate_pass(zarn_log_gate *gate);

// The level (and the peer's gate) is tested before the arguments are evaluated, so a line that
// does not print costs nothing (its arguments may format texts).
#define ZARN_LOG_AT(level, fmt, ...)                                                               \
    do {                                                                                           \
        if (zarn_set_log >= (level) &&                                                             \
            ((level) <= ZARN_LOG_ERROR || zarn_log_gate_current == nullptr ||                      \
             zarn_log_gate_pass(zarn_log_gate_current)))                                           \
            zarn_log_line(level, __func__, __LINE__, fmt, ##__VA_ARGS__);                          \
    } while (0)
#define ZARN_LOGE(fmt, ...) ZARN_LOG_AT(ZARN_LOG_ERROR, fmt, ##__VA_ARGS__)
#define ZARN_LOGW(fmt, ...) ZARN_LOG_AT(ZARN_LOG_WARN, fmt, ##__VA_ARGS__)
#define ZARN_LOGI(fmt, ...) ZARN_LOG_AT(ZARN_LOG_INFO, fmt, ##__VA_ARGS__)
#define ZARN_LOGD(fmt, ...) ZARN_LOG_AT(ZARN_LOG_DEBUG, fmt, ##__VA_ARGS__)
#define ZARN_LOGV(fmt, ...) ZARN_LOG_AT(ZARN_LOG_VERBOSE, fmt, ##__VA_ARGS__)
#define ZARN_LOGC(cat, fmt, ...) zarn_log_category(cat, __func__, __LINE__, fmt, ##__VA_ARGS__)

// Lines that say what the host did about an outside peer (a bind refused, a record's link moved,
// a link refused or closed, a record dropped). They never count against the peer's own
// allowance, so no peer can hide them; each call site prints at most one line per peer and
// interval, and all of them together share a rate of their own (zarn_log_limit.h). The lines
// about the mini program have a rate of their own that these never spend (ZARN_LOGW_OWNER).
// peer: the IPv4 address (network order) the line is about.
bool zarn_log_action_pass(in_addr_t peer, const char *func, int line);
#define ZARN_LOG_ACTION_AT(level, peer, fmt, ...)                                                  \
    do {                                                                                           \
        if (zarn_set_log >= (level) && zarn_log_action_pass((peer), __func__, __LINE__))           \
            zarn_log_line(level, __func__, __LINE__, fmt, ##__VA_ARGS__);                          \
    } while (0)
#define ZARN_LOGW_ACTION(peer, fmt, ...) ZARN_LOG_ACTION_AT(ZARN_LOG_WARN, peer, fmt, ##__VA_ARGS__)
#define ZARN_LOGI_ACTION(peer, fmt, ...) ZARN_LOG_ACTION_AT(ZARN_LOG_INFO, peer, fmt, ##__VA_ARGS__)

// A failed argument check: "<ZARN_ERR_INVALID_ARG> !(cond)" at ERROR, the function returns -2.
#define ZARN_CHECK_ARG(cond)                                                   \
    do {                                                                       \
        if (!(cond)) {                                                         \
            ZARN_LOGE("<ZARN_ERR_INVALID_ARG> !(%s)\n", #cond);                \
            return -2;                                                         \
        }                                                                      \
    } while (0)

// Secrets never reach a log line whole: the line keeps its text and the value is replaced.
// zarn_log_mask gives the stand-in for one secret value; zarn_log_mask_json returns a copy of
// a JSON text with the values of the secret members ("key", "devkey", "randomkey", "Gnetkey", "GnetKey",
// "mqttPsw", "redisPsw", "opToken", "password", "psw", "AccessToken") masked, whatever their case.
const char *zarn_log_mask(const char *secret);
#ifdef __cplusplus
#include <string>
std::string zarn_log_mask_json(const char *json_text);
// What an outside peer sent, as a log line shows it: by its length alone ("<N bytes>").
std::string zarn_log_length_text(size_t len);
#endif

// A failed allocation: the out-of-memory line (whatever the level) and the end of the process.
[[noreturn]] void zarn_nomem(const char *func, int line, const char *kind, long size);
#define ZARN_NOMEM(size) zarn_nomem(__func__, __LINE__, "Malloc", (long)(size))
#define ZARN_NOMEM_CALLOC(size) zarn_nomem(__func__, __LINE__, "Calloc", (long)(size))
