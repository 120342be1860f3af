// Test kit: a temporary box root, captured log lines, and (inside a test namespace) the
// box's own mosquitto and redis-server.
#pragma once

#include <string>
#include <vector>

namespace zarn_test {

// A fresh directory used as ZARN_ROOT for the life of the object; removed afterwards.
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

// Runs a command line through the shell and returns its standard output.
std::string sh(const std::string &command, int *status = nullptr);

// Puts sim/bin first on PATH (once per process).
void use_stub_bin();

} // namespace zarn_test
