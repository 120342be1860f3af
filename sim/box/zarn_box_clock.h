// The box's clock in the simulated peers' log lines: corvel's own stamp (the system time
// shifted to UTC+8, whatever the machine's time zone) with the milliseconds added, so that a
// frame in canbus.log, rs485bus.log or radio.log lines up with the host's log.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace zarn_box {

// "[2024- 5- 1  9: 3: 7.042]": the fields as corvel prints them, then the milliseconds.
inline std::string clock_stamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const time_t secs = system_clock::to_time_t(now) + 28800;
    const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    struct tm t {};
    gmtime_r(&secs, &t);
    char buf[48];
    snprintf(buf, sizeof buf, "[%4d-%2d-%2d %2d:%2d:%2d.%03d]", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, ms);
    return buf;
}

// One log line of a peer: the stamp, a blank, the text and a line end, written at once.
inline void log_line(const std::string &text)
{
    const std::string line = clock_stamp() + " " + text + "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

} // namespace zarn_box
