/*
 * Fixtures and helpers shared by the integration tests. TempRoot makes a private temporary box
 * root and points ZARN_ROOT at it. On destruction it kills every process still running from that
 * root, restores the variable and deletes the folder. TimeZoneGuard, LogCapture and ProductBox
 * each set process-wide state that their destructors put back. The rest are small helpers: byte
 * and hex formatting, an openssl round trip for AES-128-ECB, shell output capture, an emulator
 * choice for cross-built programs, and a shared line logger.
 */
#include "zarn_testkit.h"

#include "zarn_envelope.h"
#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_test_end.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zarn_test {

TempRoot::TempRoot()
{
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset and falls back to /tmp.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarn-root-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    zarn_test_end_remove(path_);
    // The previous ZARN_ROOT is kept so the destructor can restore it, or unset the variable when
    // there was none.
    const char *old = getenv("ZARN_ROOT");
    if (old) {
        had_old_root_ = true;
        old_root_ = old;
    }
    setenv("ZARN_ROOT", path_.c_str(), 1);
    zarn_settings_reload();
}

namespace {

// What a /proc file of a process holds (NULs and all), "" when it cannot be read (gone, or a
// zombie's).
std::string proc_text(const std::string &pid, const char *what)
{
    std::string text;
    const int fd = ::open(("/proc/" + pid + "/" + what).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[8192];
    ssize_t n;
    // Reads until end of file because /proc files report no usable size.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// Kills every other process that runs from the root, until none is left (one may start another
// while it is being looked at; a killed one can no longer, and a zombie shows neither text).
void end_processes_of(const std::string &root)
{
    // The trailing NUL, and the NUL put before the environ text below, make only a whole entry
    // match: a root /tmp/zarn-root-ab must not match ZARN_ROOT=/tmp/zarn-root-abc or a variable
    // such as XZARN_ROOT.
    const std::string env = std::string("ZARN_ROOT=") + root + '\0';
    const std::string self = std::to_string(getpid());
    for (int round = 0; round < 500; ++round) {
        bool any = false;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator("/proc", ec)) {
            const std::string pid = e.path().filename().string();
            // Skips /proc entries that are not processes, and skips this test process, whose own
            // environment names the root.
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
                continue;
            const std::string environ_text = '\0' + proc_text(pid, "environ");
            const std::string cmdline = proc_text(pid, "cmdline");
            // Arguments match only as the root itself or a path under it (root plus '/' or NUL),
            // for the same reason a longer root name must not count.
            if (environ_text.find('\0' + env) == std::string::npos &&
                cmdline.find(root + '/') == std::string::npos && cmdline.find(root + '\0') == std::string::npos)
                continue;
            any = true;
            kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        }
        if (!any)
            return;
        // Scans again after a pause because a process may have started a child before its kill; it
        // gives up after 500 rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

TempRoot::~TempRoot()
{
    // Processes are killed first so none is still writing into the folder when it is removed.
    end_processes_of(path_);
    if (had_old_root_)
        setenv("ZARN_ROOT", old_root_.c_str(), 1);
    else
        unsetenv("ZARN_ROOT");
    zarn_settings_reload();
    std::error_code ec;
    // Errors go into ec so the destructor never throws.
    fs::remove_all(path_, ec);
    zarn_test_end_forget(path_);
}

TimeZoneGuard::TimeZoneGuard(const char *tz)
{
    if (const char *old = getenv("TZ")) {
        had_ = true;
        old_ = old;
    }
    setenv("TZ", tz, 1);
    // tzset makes the C library's local-time conversions see the new TZ at once.
    tzset();
}

TimeZoneGuard::~TimeZoneGuard()
{
    if (had_)
        setenv("TZ", old_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

void TempRoot::write(const std::string &box_path, const std::string &content, int mode) const
{
    fs::path p = at(box_path);
    // Missing parent folders are made, so any box path can be written in one call.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // The mode is set after the file is closed, so the result does not depend on the umask.
    chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string TempRoot::read(const std::string &box_path) const
{
    // A missing file reads as an empty string.
    std::ifstream in(at(box_path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempRoot::exists(const std::string &box_path) const { return fs::exists(at(box_path)); }

namespace {
// One process-wide buffer receives all captured log text; the mutex serializes the sink's appends
// against text and clear.
std::mutex g_cap_lock;
std::string g_cap;

void cap_sink(const char *text, size_t len)
{
    std::lock_guard<std::mutex> lk(g_cap_lock);
    g_cap.append(text, len);
}
} // namespace

LogCapture::LogCapture()
{
    // Cleared first so text holds only what was logged while this capture lives.
    clear();
    zarn_log_set_sink(cap_sink);
}

LogCapture::~LogCapture() { zarn_log_set_sink(nullptr); }

std::string LogCapture::text() const
{
    std::lock_guard<std::mutex> lk(g_cap_lock);
    return g_cap;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lk(g_cap_lock);
    g_cap.clear();
}

bool LogCapture::contains(const std::string &needle) const
{
    return text().find(needle) != std::string::npos;
}

ProductBox::ProductBox(const std::string &host_id, bool server_files)
{
    // Points the product code at loopback and zeroes its MAC retry and reboot pauses so tests do
    // not wait; the destructor restores eth0, 2000 and 8000.
    use_stub_bin();
    product_set_netif("lo");
    product_host_mac_retry_ms_set(0);
    zarn_reboot_pause_ms_set(0);
    if (server_files) {
        root.write("/etc/mosquitto.conf", "listener 1883\nallow_anonymous false\n");
        root.write("/etc/redis.conf", "port 6379\nappendonly yes\n");
    }
    // The host id is written on every construction, whether or not server_files is set.
    root.write("/data/taldero/data/MACFile.config", host_id);
}

ProductBox::~ProductBox()
{
    product_set_netif("eth0");
    product_host_mac_retry_ms_set(2000);
    zarn_reboot_pause_ms_set(8000);
}

int ProductBox::start()
{
    zarn_dev_info_t rec;
    product_builtin_values(&rec);
    // The record is filled with the built-in values and applied; product_set_info's return code is
    // the result.
    return product_set_info(&rec);
}

zarn_json_ptr ProductBox::params() const
{
    // The params file is parsed on each call; a missing or unparsable file gives a null document.
    return zarn_json_ptr(cJSON_Parse(root.read("/data/taldero/data/zarn_params.json").c_str()));
}

std::string ProductBox::param_text(const char *key) const
{
    zarn_json_ptr doc = params();
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(doc.get(), key);
    // A null document, missing key or non-string value all read as "<absent>".
    return cJSON_IsString(item) ? item->valuestring : "<absent>";
}

int ProductBox::param_number(const char *key) const
{
    zarn_json_ptr doc = params();
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(doc.get(), key);
    // INT_MIN marks a missing or non-numeric value; valueint drops a fraction.
    return cJSON_IsNumber(item) ? item->valueint : INT_MIN;
}

std::string ProductBox::commands() const { return root.read("/var/commands.log"); }

std::string random_bytes(size_t n, unsigned seed)
{
    // A fixed seed yields the same bytes on every run, so a failure repeats.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        // The high nibble comes first: byte 0x3a gives "3a".
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

std::string hex_spaced(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        // A space goes only between bytes: {0x01, 0xff} gives "01 ff".
        snprintf(b, sizeof b, out.empty() ? "%02x" : " %02x", v);
        out += b;
    }
    return out;
}

OpensslCli::OpensslCli()
{
    char tmpl[] = "/tmp/zarn-openssl-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
}

OpensslCli::~OpensslCli()
{
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string OpensslCli::encrypt(const char *key, const std::string &plain)
{
    {
        // The inner block destroys the stream, flushing the file before openssl reads it.
        std::ofstream(dir_ + "/in.bin", std::ios::binary | std::ios::trunc) << plain;
    }
    // Exactly 16 key bytes are read and passed to -K as 32 hex digits. -A keeps the base64 on one
    // line, whose trailing newline is stripped below.
    std::string out = sh("openssl enc -aes-128-ecb -base64 -A -K " + hex_of(std::string(key, 16)) + " -in " + dir_ +
                         "/in.bin");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string OpensslCli::decrypt(const char *key, const std::string &b64, int *status)
{
    {
        std::ofstream(dir_ + "/in.b64", std::ios::binary | std::ios::trunc) << b64 << "\n";
    }
    // stderr is dropped so only the plaintext is returned; *status carries openssl's exit code so
    // a test can tell a failed decrypt.
    return sh("openssl enc -d -aes-128-ecb -base64 -A -K " + hex_of(std::string(key, 16)) + " -in " + dir_ +
                  "/in.b64 2>/dev/null",
              status);
}

std::string sh(const std::string &command, int *status)
{
    // The command runs through the shell and only its standard output is gathered.
    FILE *fp = popen(command.c_str(), "r");
    if (fp == nullptr)
        throw std::runtime_error("popen failed");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    int st = pclose(fp);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string emulator_for(const std::string &program)
{
    // An unset or empty ZARN_TEST_EMULATOR means every program runs directly.
    const char *emulator = getenv("ZARN_TEST_EMULATOR");
    if (emulator == nullptr || *emulator == '\0')
        return "";
    // An ELF file for the machine this test program was built for (e_machine, bytes 18-19).
    auto machine = [](const std::string &path) {
        std::string head(20, '\0');
        std::ifstream in(path, std::ios::binary);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        // A short or non-ELF file gives an empty machine.
        return in && head.compare(0, 4, "\x7f" "ELF") == 0 ? head.substr(18, 2) : std::string();
    };
    const std::string want = machine("/proc/self/exe");
    // want must be non-empty so two unreadable files never match. A program built like this test
    // runs under the emulator; scripts and host tools start directly.
    return !want.empty() && machine(program) == want ? emulator : "";
}

std::string file_text(const std::string &host_path)
{
    std::ifstream in(host_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // Searching again from pos + 1 counts overlapping matches: "aa" occurs twice in "aaa". An
    // empty needle counts text.size() + 1.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

void use_stub_bin()
{
    static std::once_flag once;
    // Run once per process so repeated calls do not keep prepending the folder. The stub folder
    // goes first, so its commands shadow same-named ones on PATH.
    std::call_once(once, [] {
        std::string bin = std::string(ZARN_SIM_DIR) + "/bin";
        const char *path = getenv("PATH");
        std::string np = bin + ":" + (path ? path : "/usr/bin:/bin");
        setenv("PATH", np.c_str(), 1);
    });
}

std::string open_pack(const std::string &payload, const std::string &key)
{
    zarn_envelope_t env;
    zarn_envelope_open_opts_t opts;
    opts.strict = false;
    opts.log = false;
    // Any result other than ZARN_ENV_OK yields an empty string.
    if (zarn_envelope_open(payload.c_str(), key.c_str(), &env, opts) != ZARN_ENV_OK)
        return "";
    return env.inner;
}

std::function<void(const std::string &)> line_log(const std::string &path)
{
    // The stream and mutex sit behind shared pointers so every copy of the returned function
    // appends to one file under one lock. Flushing each line lets a test read the file while
    // logging goes on.
    auto file = std::make_shared<std::ofstream>(path, std::ios::app);
    auto lock = std::make_shared<std::mutex>();
    return [file, lock](const std::string &line) {
        std::lock_guard<std::mutex> lk(*lock);
        *file << line << "\n";
        file->flush();
    };
}

} // namespace zarn_test
