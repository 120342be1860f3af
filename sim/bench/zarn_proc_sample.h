// Reads what a process costs from /proc: CPU time (its own and its reaped children's), resident,
// proportional and anonymous memory, threads, open descriptors, and per thread its CPU time and
// context switches (a blocking thread switches out once per wake-up, so the count over a window
// is its wake-up rate). Linux only; the reader needs the right to read the process's smaps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn_bench {

struct ThreadSample {
    int tid = 0;
    std::string name;        // comm: the name the thread gave itself, else the program's
    uint64_t cpu_ticks = 0;  // utime + stime, clock ticks
    uint64_t switches = 0;   // voluntary + involuntary context switches
};

struct ProcSample {
    int pid = 0;
    int ppid = 0;
    std::string name;        // base name of the executable (comm when it cannot be read)
    std::string cmdline;     // arguments joined by blanks
    uint64_t cpu_ticks = 0;  // utime + stime of every thread, the ended ones included
    uint64_t child_ticks = 0; // cutime + cstime: children that ended and were waited for
    long rss_kb = 0;         // VmRSS
    long anon_kb = 0;        // RssAnon
    long file_kb = 0;        // RssFile
    long pss_kb = 0;         // Pss of smaps_rollup (-1: not readable)
    long swap_kb = 0;        // VmSwap
    long threads = 0;
    int fds = 0;
    uint64_t switches = 0;   // sum over the live threads
    std::vector<ThreadSample> tasks; // filled when asked for
};

// The ids of every process this /proc shows, ascending.
std::vector<int> proc_pids();

// One process; false when it has gone (or is a kernel thread with nothing to read).
bool proc_sample(int pid, bool with_threads, ProcSample *out);

// Clock ticks per second of the CPU times above.
double proc_ticks_per_second();

} // namespace zarn_bench
