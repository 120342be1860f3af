// Every line is formatted into one buffer and handed to the sink in one write, so lines from
// different threads never interleave (the stamp and its text are not two calls here). The
// cached stamp is guarded by a small mutex: the 1 s clock timer writes it while any thread
// prints.
#include "zarn_log.h"

#include "zarn_fileio.h"
#include "zarn_path.h"
#include "zarn_process.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

std::atomic<int> zarn_set_log{ZARN_LOG_WARN};
std::atomic<int> log_level{LOGLEVEL_LED | LOGLEVEL_MQTT};
struct tm real_time;

namespace {

std::mutex g_time_lock;
std::atomic<bool> g_time_set{false};
zarn_log_style_t g_style = ZARN_LOG_STYLE_HOST;
std::atomic<zarn_log_sink_t> g_sink{nullptr};

constexpr time_t kUtc8Shift = 28800;

void write_out(const char *text, size_t len)
{
    if (zarn_log_sink_t sink = g_sink.load()) {
        sink(text, len);
        return;
    }
    // One write per line; a short write on a pipe is finished rather than dropped.
    zarn_write_all(STDOUT_FILENO, text, len);
}

struct tm stamp_time()
{
    if (g_style == ZARN_LOG_STYLE_BRIDGE) {
        // The bridges take the clock at every line.
        struct tm t {};
        time_t now = time(nullptr) + kUtc8Shift;
        gmtime_r(&now, &t);
        return t;
    }
    // Lines printed before the clock timer first runs still carry the real time.
    if (!g_time_set.load(std::memory_order_acquire))
        zarn_time_refresh();
    std::lock_guard<std::mutex> lk(g_time_lock);
    return real_time;
}

// Appends a vprintf result to out.
void append_v(std::string &out, const char *fmt, va_list ap)
{
    char small[512];
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else {
        size_t old = out.size();
        out.resize(old + static_cast<size_t>(n) + 1);
        vsnprintf(&out[old], static_cast<size_t>(n) + 1, fmt, ap2);
        out.resize(old + static_cast<size_t>(n));
    }
    va_end(ap2);
}

void append_stamp(std::string &out)
{
    char buf[64];
    int n = zarn_time_format(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(n));
}

const char kTags[] = {'?', 'E', 'W', 'I', 'D', 'V'};

// Every message is one line: texts that carry their own line end (or an empty line after it)
// keep it, the others get one. The bridges start each line with its own "\n\r" instead.
void end_line(std::string &out)
{
    if (g_style == ZARN_LOG_STYLE_HOST && (out.empty() || out.back() != '\n'))
        out += '\n';
}

// Past the JSON string that opens at p (on its '"'), escapes included; a string the text ends
// in runs to the end.
const char *skip_json_string(const char *p)
{
    ++p;
    while (*p && *p != '"') {
        if (*p == '\\' && p[1])
            ++p;
        ++p;
    }
    return *p == '"' ? p + 1 : p;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends the message to the line begun in out, ends the line and writes it.
void emit_line(std::string &out, const char *fmt, va_list ap)
{
    append_v(out, fmt, ap);
    end_line(out);
    write_out(out.data(), out.size());
}

} // namespace

void zarn_log_style_set(zarn_log_style_t style) { g_style = style; }
void zarn_log_level_set(zarn_log_level_t level) { zarn_set_log = level; }
zarn_log_level_t zarn_log_level_get(void) { return static_cast<zarn_log_level_t>(zarn_set_log.load()); }

void set_LOGLEVEL(int mask)
{
    log_level = mask;
    zarn_log_raw("log_level is %d\n", mask);
}

void zarn_log_set_sink(zarn_log_sink_t sink) { g_sink = sink; }

void zarn_time_refresh_at(time_t now)
{
    struct tm t {};
    time_t shifted = now + kUtc8Shift;
    gmtime_r(&shifted, &t);
    std::lock_guard<std::mutex> lk(g_time_lock);
    real_time = t;
    g_time_set.store(true, std::memory_order_release);
}

void zarn_time_refresh(void) { zarn_time_refresh_at(time(nullptr)); }

int zarn_time_format(char *buf, size_t size)
{
    struct tm t = stamp_time();
    int n = snprintf(buf, size, "[%4d-%2d-%2d %2d:%2d:%2d]", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

void zarn_time_display(void)
{
    char buf[64];
    int n = zarn_time_format(buf, sizeof buf);
    write_out(buf, static_cast<size_t>(n));
}

void zarn_log_line(int level, const char *func, int line, const char *fmt, ...)
{
    if (level < ZARN_LOG_ERROR || level > ZARN_LOG_VERBOSE || zarn_set_log < level)
        return;
    std::string out;
    out.reserve(256);
    char head[128];
    if (level == ZARN_LOG_VERBOSE) {
        snprintf(head, sizeof head, "\n\r [V][%s][%d]: ", func, line);
    } else {
        append_stamp(out);
        if (g_style == ZARN_LOG_STYLE_BRIDGE)
            snprintf(head, sizeof head, "\n\r [%c][%s][%d]: ", kTags[level], func, line);
        else
            snprintf(head, sizeof head, "[%c][%s][%d]: ", kTags[level], func, line);
    }
    out += head;
    va_list ap;
    va_start(ap, fmt);
    emit_line(out, fmt, ap);
    va_end(ap);
}

void zarn_log_category(int category, const char *func, int line, const char *fmt, ...)
{
    if ((log_level & category) == 0)
        return;
    std::string out;
    out.reserve(256);
    append_stamp(out);
    char head[160];
    snprintf(head, sizeof head, "[%s %d]__func__[%s]:\n", func, line, func);
    out += head;
    va_list ap;
    va_start(ap, fmt);
    emit_line(out, fmt, ap);
    va_end(ap);
}

void zarn_log_raw(const char *fmt, ...)
{
    std::string out;
    va_list ap;
    va_start(ap, fmt);
    append_v(out, fmt, ap);
    va_end(ap);
    write_out(out.data(), out.size());
}

void zarn_log_buffer_hex(const char *tag, const uint8_t *buf, uint8_t len)
{
    if (zarn_set_log < ZARN_LOG_INFO || buf == nullptr)
        return;
    std::string out;
    if (tag) {
        out += tag;
        out += " -> ";
    }
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        out += hex[buf[i] >> 4];
        out += hex[buf[i] & 15];
        out += ' ';
    }
    out += "\r\n";
    write_out(out.data(), out.size());
}

const char *zarn_log_mask(const char *secret)
{
    if (secret == nullptr || secret[0] == '\0')
        return "";
    return "********";
}

std::string zarn_log_length_text(size_t len) { return "<" + std::to_string(len) + " bytes>"; }

std::string zarn_log_mask_json(const char *json_text)
{
    // A plain scan over the text: it needs to mask well-formed and broken JSON alike and must
    // not allocate a tree for every logged packet.
    static const char *const kSecretKeys[] = {"key", "devkey", "randomkey", "gnetkey", "mqttpsw", "redispsw",
                                              "optoken", "password", "psw", "accesstoken"};
    if (json_text == nullptr)
        return std::string();
    std::string out;
    const char *p = json_text;
    out.reserve(strlen(p));
    while (*p) {
        if (*p != '"') {
            out += *p++;
            continue;
        }
        // A quoted string: copy it, then see whether it names a secret member.
        const char *start = p;
        p = skip_json_string(p);
        out.append(start, static_cast<size_t>(p - start));
        std::string name(start + 1, p > start + 1 ? static_cast<size_t>(p - start - 2) : 0);
        bool secret = false;
        for (const char *k : kSecretKeys)
            if (strcasecmp(name.c_str(), k) == 0)
                secret = true;
        const char *q = p;
        while (json_space(*q))
            ++q;
        if (!secret || *q != ':')
            continue;
        out.append(p, static_cast<size_t>(q - p) + 1);
        p = q + 1;
        while (json_space(*p))
            out += *p++;
        if (*p == '"') {
            p = skip_json_string(p);
            out += "\"********\"";
        } else {
            while (*p && *p != ',' && *p != '}' && *p != ']')
                ++p;
            out += "\"********\"";
        }
    }
    return out;
}

void zarn_nomem(const char *func, int line, const char *kind, long size)
{
    char buf[192];
    int n = snprintf(buf, sizeof buf, "\n\r [W][%s][%d]:<ZARN_ERR_NO_MEM> %s size: %ld, ptr: %p",
                     func, line, kind, size, static_cast<void *>(nullptr));
    write_out(buf, static_cast<size_t>(n > 0 ? n : 0));
    zarn_progress_exit("malloc failed!!!");
}

int zarn_record_log(const char *path, const char *text, size_t len)
{
    if (path == nullptr || text == nullptr)
        return -1;
    time_t now = time(nullptr);
    char ct[64] = {0};
    ctime_r(&now, ct); // local time, ends in "\n"
    std::string rec;
    rec.reserve(strlen(ct) + len + 4);
    rec += '[';
    rec += ct;
    rec += ']';
    rec.append(text, strnlen(text, len));
    rec += '\n';

    std::string full = zarn_path(path);
    FILE *f = fopen(full.c_str(), access(full.c_str(), F_OK) == 0 ? "at+" : "wt+");
    if (f == nullptr) {
        ZARN_LOGW("%s open fail!", path);
        return -1;
    }
    fwrite(rec.data(), 1, rec.size(), f);
    fflush(f);
    fclose(f);
    return 0;
}

bool zarn_number_file_poll(int fd, const char *read_fmt, const char *value_fmt, int *held)
{
    // One byte short of the buffer so the text read always ends in a NUL.
    char buf[32];
    memset(buf, 0, sizeof buf);
    ssize_t n = read(fd, buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    zarn_log_raw(read_fmt, buf);
    sscanf(buf, "%d", held);
    zarn_log_raw(value_fmt, *held);
    if (ftruncate(fd, 0) == 0)
        lseek(fd, 0, SEEK_SET);
    return true;
}

void zarn_log_level_poll_once(int fd)
{
    int held = 0;
    if (!zarn_number_file_poll(fd, "get char done read_ret:%s\n", "level :%d\n", &held) || held < 0)
        return;
    log_level = held;
    zarn_log_raw("log level: %d\n", held);
}

static void *log_level_update(void *)
{
    std::string path = zarn_path("/data/taldero/loglevel.config");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        zarn_log_raw("%s open failed!", path.c_str());
        return nullptr;
    }
    for (;;) {
        zarn_log_level_poll_once(fd);
        sleep(10);
    }
    return nullptr;
}

int server_log_module(void)
{
    pthread_t tid;
    return zarn_pthread_create_detach(&tid, nullptr, log_level_update, nullptr, "log_level_update");
}
