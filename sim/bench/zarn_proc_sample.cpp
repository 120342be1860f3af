/*
 * Samples the cost of one Linux process from its /proc entries: stat gives the parent and CPU
 * ticks, status the memory, thread and context-switch counts, and comm, exe and cmdline the name
 * and arguments. proc_sample reads these in turn and fails if stat, status or comm cannot be read.
 * It then walks the task directory to sum context switches and, on request, keeps one ThreadSample
 * per thread. The helpers are stateless text and directory parsers, so calls need no order.
 */
#include "zarn_proc_sample.h"
#include "zarn_sim_app_proto.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zarn_bench {

namespace {

using zarn_sim_app::read_whole;

// The value of "Key:" in a status-like text (the first number after it), or -1.
long field_kb(const std::string &text, const char *key)
{
    // A newline is put before the key so that "Pss:" does not match inside "SwapPss:".
    const std::string k = std::string("\n") + key + ":";
    size_t at = text.find(k);
    if (at == std::string::npos) {
        // A key at the very start of the text has no newline before it.
        if (text.rfind(std::string(key) + ":", 0) != 0)
            return -1;
        at = 0;
    } else {
        at += 1;
    }
    // strtol skips the blanks after the colon, so "VmRSS:\t  1234 kB" gives 1234; a value with no
    // digits gives 0.
    return strtol(text.c_str() + at + strlen(key) + 1, nullptr, 10);
}

// Fields of /proc/<pid>/stat after the command name, which may hold blanks and parentheses:
// [0] is field 3 (state).
std::vector<std::string> stat_fields(const std::string &stat)
{
    std::vector<std::string> f;
    // The last ')' is used because the command name may contain ')' itself; with no ')' the result
    // is empty.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return f;
    std::istringstream in(stat.substr(close + 1));
    std::string w;
    while (in >> w)
        f.push_back(w);
    return f;
}

// field is the 1-based number of proc(5), 3 or more: field 14 is f[11]; a missing field reads as
// 0.
uint64_t num(const std::vector<std::string> &f, size_t field)
{
    const size_t i = field - 3;
    return i < f.size() ? strtoull(f[i].c_str(), nullptr, 10) : 0;
}

std::string trim_nl(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0'))
        s.pop_back();
    return s;
}

// Only names made wholly of decimal digits count, so "." and ".." are skipped; an unopenable
// directory gives an empty list.
std::vector<int> numeric_entries(const std::string &dir)
{
    std::vector<int> ids;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return ids;
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        const long v = strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && v >= 0)
            ids.push_back(static_cast<int>(v));
    }
    closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace

std::vector<int> proc_pids() { return numeric_entries("/proc"); }

double proc_ticks_per_second() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

bool proc_sample(int pid, bool with_threads, ProcSample *out)
{
    const std::string base = "/proc/" + std::to_string(pid);
    std::string stat, status;
    if (!read_whole(base + "/stat", &stat) || !read_whole(base + "/status", &status))
        return false;
    const auto f = stat_fields(stat);
    // Twenty fields after the name guarantee that fields 4 to 17, read below, exist.
    if (f.size() < 20)
        return false;
    ProcSample s;
    s.pid = pid;
    s.ppid = static_cast<int>(num(f, 4));
    s.cpu_ticks = num(f, 14) + num(f, 15);
    s.child_ticks = num(f, 16) + num(f, 17);
    // A key the status lacks (-1) becomes 0.
    s.rss_kb = std::max(0L, field_kb(status, "VmRSS"));
    s.anon_kb = std::max(0L, field_kb(status, "RssAnon"));
    s.file_kb = std::max(0L, field_kb(status, "RssFile"));
    s.swap_kb = std::max(0L, field_kb(status, "VmSwap"));
    s.threads = std::max(0L, field_kb(status, "Threads"));

    // The name is the process's own (comm), except where the kernel cut it to 15 characters:
    // then the executable's file name. comm alone names a program that runs as another
    // executable's alias (redis-server is redis-check-rdb on Debian) or a script (not "bash").
    std::string comm;
    // A missing comm fails the whole sample, unlike exe and cmdline below.
    if (!read_whole(base + "/comm", &comm))
        return false;
    s.name = trim_nl(comm);
    char exe[4096];
    // readlink writes no terminating NUL, so n is used as the length; without the right to read
    // the link the name stays comm.
    const ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) {
        std::string path(exe, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        // A replaced or removed executable shows " (deleted)" after its path, which is cut off.
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        const std::string file = path.substr(path.rfind('/') + 1);
        // Example: comm "abcdefghijklmno" (15 characters) and file "abcdefghijklmnopq" give the
        // file name; a shorter comm stays.
        if (s.name.size() >= 15 && file.size() > s.name.size() && file.compare(0, s.name.size(), s.name) == 0)
            s.name = file;
    }
    std::string cmd;
    if (read_whole(base + "/cmdline", &cmd)) {
        // The arguments are NUL-separated with a NUL at the end, which becomes a trailing blank
        // and is trimmed.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        while (!cmd.empty() && cmd.back() == ' ')
            cmd.pop_back();
        s.cmdline = cmd;
    }

    std::string rollup;
    s.pss_kb = read_whole(base + "/smaps_rollup", &rollup) ? field_kb(rollup, "Pss") : -1;
    s.fds = static_cast<int>(numeric_entries(base + "/fd").size());

    // Threads that end between the listing and the reads are skipped; switches are summed even
    // when with_threads is false.
    for (int tid : numeric_entries(base + "/task")) {
        const std::string tb = base + "/task/" + std::to_string(tid);
        std::string tstat, tstatus, comm;
        if (!read_whole(tb + "/stat", &tstat) || !read_whole(tb + "/status", &tstatus))
            continue;
        const auto tf = stat_fields(tstat);
        ThreadSample t;
        t.tid = tid;
        t.cpu_ticks = num(tf, 14) + num(tf, 15);
        t.switches = static_cast<uint64_t>(std::max(0L, field_kb(tstatus, "voluntary_ctxt_switches"))) +
                     static_cast<uint64_t>(std::max(0L, field_kb(tstatus, "nonvoluntary_ctxt_switches")));
        s.switches += t.switches;
        if (with_threads) {
            if (read_whole(tb + "/comm", &comm))
                t.name = trim_nl(comm);
            s.tasks.push_back(std::move(t));
        }
    }
    *out = std::move(s);
    return true;
}

} // namespace zarn_bench
