// Test kit: a temporary box root, captured log lines, the log level and the product record's
// box for a test, and (inside a test namespace) the box's own mosquitto and redis-server.
#pragma once

#include "zarn_json.h"
#include "zarn_log.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarn_test {

// A fresh directory used as ZARN_ROOT for the life of the object; removed afterwards, together
// with every process still running from it (one started under it, which has it as ZARN_ROOT, or
// one whose command line names it): a scene or command the code under test left running in the
// background would otherwise write into the root after it went, and make it again.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
    const std::string &path() const { return path_; }
    // Absolute host path of a box path under this root.
    std::string at(const std::string &box_path) const { return path_ + box_path; }
    void write(const std::string &box_path, const std::string &content, int mode = 0644) const;
    std::string read(const std::string &box_path) const;
    bool exists(const std::string &box_path) const;

private:
    std::string path_;
    std::string old_root_;
    bool had_old_root_ = false;
};

// Captures every log line written while it lives (the log sink is process-wide).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;
    void clear();
    bool contains(const std::string &needle) const;
};

// Sets the log level (info unless told) for its life and restores the previous one.
class LevelGuard {
public:
    explicit LevelGuard(int level = ZARN_LOG_INFO) : old_(zarn_set_log) { zarn_set_log = level; }
    ~LevelGuard() { zarn_set_log = old_; }
    LevelGuard(const LevelGuard &) = delete;
    LevelGuard &operator=(const LevelGuard &) = delete;

private:
    int old_;
};

// Sets the process's time zone (TZ, e.g. "Asia/Shanghai") for its life and restores the
// previous one; the zone files come from tzdata.
class TimeZoneGuard {
public:
    explicit TimeZoneGuard(const char *tz);
    ~TimeZoneGuard();
    TimeZoneGuard(const TimeZoneGuard &) = delete;
    TimeZoneGuard &operator=(const TimeZoneGuard &) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// A box for the product record and the credentials made at its start: the host-id file, the
// servers' configurations in /etc ("listener 1883\nallow_anonymous false\n" and
// "port 6379\nappendonly yes\n", unless server_files is false), the stub commands first on
// PATH, loopback as the host's interface, no pause before the host-id retry or a reboot, and
// info-level logging. The interface and the pauses are put back afterwards.
class ProductBox {
public:
    explicit ProductBox(const std::string &host_id, bool server_files = true);
    ~ProductBox();
    ProductBox(const ProductBox &) = delete;
    ProductBox &operator=(const ProductBox &) = delete;

    // What a program's start does with its built-in values: product_set_info.
    int start();
    // The parameter file's member: its text or "<absent>", its number or INT_MIN.
    std::string param_text(const char *key) const;
    int param_number(const char *key) const;
    // What the stub commands recorded ("" when none ran).
    std::string commands() const;

    TempRoot root;

private:
    zarn_json_ptr params() const;
    LevelGuard level_;
};

// Lower-case hex of bytes (keys for the openssl command line).
std::string hex_of(const std::string &bytes);
// Lower-case hex of bytes, one blank between bytes ("41 54 2b"): frames in test messages.
std::string hex_spaced(const std::vector<uint8_t> &bytes);

// n pseudo-random bytes, the same for the same seed (binary file contents).
std::string random_bytes(size_t n, unsigned seed);

// The openssl command line as an independent AES-128-ECB + Base64 peer: what it encrypts we
// must open, what we encrypt it must decrypt. Works in a private temporary folder.
class OpensslCli {
public:
    OpensslCli();
    ~OpensslCli();
    OpensslCli(const OpensslCli &) = delete;
    OpensslCli &operator=(const OpensslCli &) = delete;
    // Base64 (one line, no line end) of the cipher text of plain under the 16-byte key.
    std::string encrypt(const char *key, const std::string &plain);
    // Plain text of a Base64 cipher text; status receives openssl's exit status.
    std::string decrypt(const char *key, const std::string &b64, int *status);

private:
    std::string dir_;
};

// Runs a command line through the shell and returns its standard output.
std::string sh(const std::string &command, int *status = nullptr);

// The emulator that has to start program (a path to an executable), "" when the kernel starts
// it itself. The cross build's tests run under user-mode emulation (ZARN_TEST_EMULATOR names the
// emulator), and with no kernel hook for foreign programs a program built like the test itself
// (a peer, a helper) can only be started through the emulator too.
std::string emulator_for(const std::string &program);

// The whole content of a file (a host path), "" when it cannot be read.
std::string file_text(const std::string &host_path);
// How often needle occurs in text (occurrences may overlap).
size_t count_of(const std::string &text, const std::string &needle);

// Puts sim/bin first on PATH (once per process).
void use_stub_bin();

// The inner text of a pack envelope opened with key (the sender's "\n" kept), whatever its
// other members; "" when it does not open.
std::string open_pack(const std::string &payload, const std::string &key);

// A log sink for a simulated peer: each line appended to the file at host path and flushed,
// one line at a time whichever thread writes.
std::function<void(const std::string &)> line_log(const std::string &path);

// Regular expressions (ECMAScript, as std::regex), compiled once here: the library's regex
// templates cost seconds of compile time in every file that instantiates them.
// re_match: the whole text matches; re_search: some part does. groups, when given, receives the
// match and its groups (groups[0] the whole match). re_all: every match in turn, each with its
// groups.
bool re_match(const std::string &text, const std::string &pattern, std::vector<std::string> *groups = nullptr);
bool re_search(const std::string &text, const std::string &pattern, std::vector<std::string> *groups = nullptr);
std::vector<std::vector<std::string>> re_all(const std::string &text, const std::string &pattern);

} // namespace zarn_test
