// zarn_box_cost: what the whole simulated box costs, program by program. A bench program, not a
// test: it boots the box of scripts/box (sim/box/run-inside, in namespaces of its own through
// sim/nsrun) on a fresh box root, waits until the box is up and then quiet, and reports for
// corvel, kestrin, pontel and ventrel, and separately for the box's services (local broker,
// Redis) and the simulated peers: CPU over a window at rest, resident, proportional and
// anonymous memory, threads, open descriptors and wake-ups (context switches). The long mode
// then puts a steady load on the box through the cloud broker, as the phone app would (a device
// command and a status query every period, round the CAN, RS-485 and Opple devices), samples the
// same every interval and ends with the growth of each program's anonymous memory.
//
//   zarn_box_cost [--rest S] [--settle S] [--settle-max S] [--threads]
//                 [--long MIN] [--every S] [--load-ms MS] [--root DIR] [--build DIR]
//
//   --rest S        the window at rest (60 s)
//   --settle S      the least time between "box: up" and the rest window (90 s): kestrin's search
//                   of the RS-485 lines and ventrel's first start-up end within it
//   --settle-max S  the longest wait for a quiet box after that (300 s)
//   --threads       also each program's threads: CPU and wake-ups per second
//   --long MIN      then the long mode for MIN minutes (0: none)
//   --every S       the long mode's sample interval (60 s)
//   --load-ms MS    the long mode's load period (2000 ms)
//   --root DIR      the box root (default var/box-cost in the checkout, emptied first)
//   --build DIR     the build whose programs the box runs (default this bench's own; a tree of
//                   links to it with a program swapped for a wrapper, e.g. one that runs it under
//                   a heap profiler, runs that program so)
//
// CPU is counted in CPU time of the box's own processes (utime + stime from /proc, and the
// children each program waited for), so other work on the machine does not enter the figures;
// it does slow them a little (caches, scheduling), so a disturbed figure is worth a second run.
// Exit status: 0 done; 1 the box did not come up, stopped by itself (its lines saying why are
// repeated) or failed under the load; 2 bad usage.
#include "zarn_proc_sample.h"
#include "zarn_sim_app_mqtt.h"
#include "zarn_sim_app_proto.h"

#include "zarn_aes.h"
#include "zarn_log.h"
#include "zarn_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using zarn_bench::ProcSample;

namespace {

const char *const kPrograms[] = {"corvel", "kestrin", "pontel", "ventrel"};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
    long rest_s = 60;
    long settle_s = 90;
    long settle_max_s = 300;
    bool threads = false;
    long long_min = 0;
    long every_s = 60;
    long load_ms = 2000;
    std::string root;
    std::string build;
};

[[noreturn]] void usage(const std::string &why)
{
    fprintf(stderr,
            "zarn_box_cost: %s\n"
            "usage: zarn_box_cost [--rest S] [--settle S] [--settle-max S] [--threads] [--long MIN]\n"
            "                     [--every S] [--load-ms MS] [--root DIR] [--build DIR]\n",
            why.c_str());
    exit(2);
}

long number(const std::string &name, const char *text, long lo, long hi)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi)
        usage(name + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int a = 1; a < argc; ++a) {
        const std::string name = argv[a];
        if (name == "--threads") {
            o.threads = true;
            continue;
        }
        if (a + 1 >= argc)
            usage("missing value of " + name);
        const char *v = argv[++a];
        if (name == "--rest")
            o.rest_s = number(name, v, 5, 3600);
        else if (name == "--settle")
            o.settle_s = number(name, v, 0, 3600);
        else if (name == "--settle-max")
            o.settle_max_s = number(name, v, 0, 7200);
        else if (name == "--long")
            o.long_min = number(name, v, 0, 24 * 60);
        else if (name == "--every")
            o.every_s = number(name, v, 5, 3600);
        else if (name == "--load-ms")
            o.load_ms = number(name, v, 50, 600000);
        else if (name == "--root")
            o.root = v;
        else if (name == "--build")
            o.build = v;
        else
            usage("unknown option " + name);
    }
    if (o.root.empty())
        o.root = std::string(ZARN_BOX_SOURCE_DIR) + "/var/box-cost";
    if (o.build.empty())
        o.build = ZARN_BOX_BUILD_DIR;
    return o;
}

// ---- the box's processes ------------------------------------------------------------------

bool is_program(const std::string &name)
{
    return std::find(std::begin(kPrograms), std::end(kPrograms), name) != std::end(kPrograms);
}

// What a process of the box is, for the report: a program, a command a program started and
// is still running, a box service or a simulated peer (NONE: this bench and the box script's
// own helpers).
struct Role {
    enum Kind { NONE, PROGRAM, COMMAND, SERVICE, PEER } kind = NONE;
    std::string label;
};
const char *const kKindHeads[] = {"", "programs", "commands the programs run", "box services",
                                  "simulated peers"};

Role role_of(const ProcSample &p, const std::map<int, ProcSample> &all)
{
    if (p.pid == getpid())
        return {};
    if (is_program(p.name))
        return {Role::PROGRAM, p.name};
    // Anything a program started (a command, a scene script) is counted beside that program.
    for (auto it = all.find(p.ppid); it != all.end(); it = all.find(it->second.ppid)) {
        if (is_program(it->second.name))
            return {Role::COMMAND, it->second.name + ": " + p.name};
        if (it->second.pid <= 1)
            break;
    }
    if (p.name == "mosquitto")
        return p.cmdline.find("/var/cloud/") != std::string::npos ? Role{Role::PEER, "cloud broker"}
                                                                   : Role{Role::SERVICE, "local broker"};
    if (p.name == "redis-server")
        return {Role::SERVICE, "redis"};
    if (p.name.rfind("zarn_sim_", 0) == 0)
        return {Role::PEER, p.name.substr(9)};
    return {};
}

using Snapshot = std::map<int, ProcSample>;

Snapshot snapshot(bool threads)
{
    Snapshot s;
    for (int pid : zarn_bench::proc_pids()) {
        ProcSample p;
        if (zarn_bench::proc_sample(pid, threads, &p))
            s.emplace(pid, std::move(p));
    }
    return s;
}

// One row of a report: a process over a window.
struct Row {
    Role role;
    int pid = 0;
    double cpu_s = 0;       // own CPU seconds in the window
    double child_s = 0;     // CPU seconds of children it waited for in the window
    double switches = 0;    // context switches in the window
    const ProcSample *now = nullptr;
    const ProcSample *before = nullptr;
};

std::vector<Row> rows(const Snapshot &before, const Snapshot &now)
{
    const double tps = zarn_bench::proc_ticks_per_second();
    std::vector<Row> out;
    for (const auto &[pid, p] : now) {
        Row r;
        r.role = role_of(p, now);
        if (r.role.kind == Role::NONE)
            continue;
        r.pid = pid;
        r.now = &p;
        auto b = before.find(pid);
        // A process that started within the window is counted from nothing.
        const bool same = b != before.end() && b->second.name == p.name;
        r.before = same ? &b->second : nullptr;
        r.cpu_s = static_cast<double>(p.cpu_ticks - (same ? b->second.cpu_ticks : 0)) / tps;
        r.child_s = static_cast<double>(p.child_ticks - (same ? b->second.child_ticks : 0)) / tps;
        r.switches = static_cast<double>(p.switches - (same ? std::min(b->second.switches, p.switches) : 0));
        out.push_back(r);
    }
    std::stable_sort(out.begin(), out.end(), [](const Row &a, const Row &b) {
        if (a.role.kind != b.role.kind)
            return a.role.kind < b.role.kind;
        if (a.role.kind == Role::PROGRAM) {
            auto idx = [](const std::string &n) {
                return std::find(std::begin(kPrograms), std::end(kPrograms), n) - std::begin(kPrograms);
            };
            return idx(a.role.label) < idx(b.role.label);
        }
        return a.role.label < b.role.label;
    });
    return out;
}

// CPU seconds of the rows of one kind, the children they waited for included.
double cpu_of(const std::vector<Row> &rs, Role::Kind kind)
{
    double s = 0;
    for (const auto &r : rs)
        if (r.role.kind == kind)
            s += r.cpu_s + r.child_s;
    return s;
}

// The programs' cost: their own, the commands they ran and those still running.
double programs_cpu(const std::vector<Row> &rs) { return cpu_of(rs, Role::PROGRAM) + cpu_of(rs, Role::COMMAND); }

void print_table(const std::vector<Row> &rs, double window_s)
{
    printf("  %-22s %7s %9s %9s %8s %8s %8s %8s %5s %5s\n", "process", "pid", "cpu%core", "wakeup/s",
           "rss_kB", "pss_kB", "anon_kB", "file_kB", "thr", "fds");
    Role::Kind last = Role::NONE;
    for (const auto &r : rs) {
        if (r.role.kind != last) {
            printf("  -- %s\n", kKindHeads[r.role.kind]);
            last = r.role.kind;
        }
        const double cpu = 100.0 * (r.cpu_s + r.child_s) / window_s;
        printf("  %-22s %7d %9.3f %9.1f %8ld %8ld %8ld %8ld %5ld %5d\n", r.role.label.c_str(), r.pid, cpu,
               r.switches / window_s, r.now->rss_kb, r.now->pss_kb, r.now->anon_kb, r.now->file_kb,
               r.now->threads, r.now->fds);
    }
    printf("  programs together: %.3f %% of one core (commands they ran included); box services %.3f %%; "
           "simulated peers %.3f %%\n",
           100.0 * programs_cpu(rs) / window_s, 100.0 * cpu_of(rs, Role::SERVICE) / window_s,
           100.0 * cpu_of(rs, Role::PEER) / window_s);
}

void print_threads(const std::vector<Row> &rs, double window_s)
{
    const double tps = zarn_bench::proc_ticks_per_second();
    for (const auto &r : rs) {
        if (r.role.kind != Role::PROGRAM)
            continue;
        printf("  %s threads (cpu%%core, wake-ups/s):", r.role.label.c_str());
        std::map<int, const zarn_bench::ThreadSample *> old;
        if (r.before != nullptr)
            for (const auto &t : r.before->tasks)
                old[t.tid] = &t;
        for (const auto &t : r.now->tasks) {
            auto o = old.find(t.tid);
            const uint64_t c0 = o != old.end() ? o->second->cpu_ticks : 0;
            const uint64_t w0 = o != old.end() ? o->second->switches : 0;
            printf(" %s[%d] %.3f/%.1f", t.name.c_str(), t.tid, 100.0 * static_cast<double>(t.cpu_ticks - c0) / tps / window_s,
                   static_cast<double>(t.switches - std::min(w0, t.switches)) / window_s);
        }
        printf("\n");
    }
}

// ---- the box ------------------------------------------------------------------------------

pid_t g_box = -1;       // sim/box/run-inside
int g_box_status = -1;  // its wait status once it ended
std::string g_box_out;  // what it prints

// This is PID 1 of the namespaces: every orphan of the box ends up here and is waited for.
void reap()
{
    int st = 0;
    pid_t p;
    while ((p = waitpid(-1, &st, WNOHANG)) > 0)
        if (p == g_box)
            g_box_status = st;
}

bool box_running() { return g_box > 0 && g_box_status < 0; }

// A box that ended by itself says why in its own lines ("box: kestrin (process 71) ended with
// status 1; see ..."): they are repeated here, so the bench's output names the cause.
void report_box_end()
{
    static bool reported = false;
    if (reported || box_running() || g_box_status < 0)
        return;
    reported = true;
    fprintf(stderr, "zarn_box_cost: the box stopped by itself (status %d); its lines:\n",
            WIFEXITED(g_box_status) ? WEXITSTATUS(g_box_status) : 128 + WTERMSIG(g_box_status));
    std::ifstream in(g_box_out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("box: ", 0) == 0)
            fprintf(stderr, "  %s\n", line.c_str());
}

// Sleeps up to d, waiting for children meanwhile; false when told to stop or the box ended.
bool pause_for(duration<double> d)
{
    const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(d);
    while (steady_clock::now() < end) {
        reap();
        report_box_end();
        if (g_stop || !box_running())
            return false;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(milliseconds(250), end - steady_clock::now()));
    }
    return true;
}

bool file_has(const std::string &path, const std::string &needle)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}

bool start_box(const Options &o, std::string *out_path)
{
    std::error_code ec;
    std::filesystem::remove_all(o.root, ec);
    std::filesystem::create_directories(o.root + "/var/log", ec);
    if (ec) {
        fprintf(stderr, "zarn_box_cost: cannot make %s: %s\n", o.root.c_str(), ec.message().c_str());
        return false;
    }
    const std::string out = o.root + "/var/log/box.out";
    *out_path = out;
    g_box_out = out;
    setenv("ZARN_ROOT", o.root.c_str(), 1);
    g_box = fork();
    if (g_box == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        const std::string script = std::string(ZARN_BOX_SOURCE_DIR) + "/sim/box/run-inside";
        execl(script.c_str(), script.c_str(), o.build.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return g_box > 0;
}

void stop_box()
{
    if (!box_running())
        return;
    kill(g_box, SIGTERM);
    const auto end = steady_clock::now() + seconds(90);
    while (box_running() && steady_clock::now() < end) {
        reap();
        std::this_thread::sleep_for(milliseconds(100));
    }
    if (box_running())
        kill(g_box, SIGKILL);
}

// ---- the load -----------------------------------------------------------------------------

struct LoadCounts {
    std::atomic<long> commands{0}, queries{0}, answers{0}, statuses{0}, failures{0};
};

// The phone app's side: a device command and a status query every period, round the devices.
void run_load(const Options &o, std::atomic<bool> *stop, LoadCounts *n)
{
    zarn_sim_app::BoxIdentity id;
    std::string err;
    if (!zarn_sim_app::read_box_identity(o.root, &id, &err)) {
        fprintf(stderr, "zarn_box_cost: load: %s\n", err.c_str());
        ++n->failures;
        return;
    }
    zarn_sim_app::AppKeys keys;
    keys.random_key = id.random_key;
    keys.default_key = zarn_default_aes_key();
    zarn_sim_app::AppMqtt mqtt("tcp://127.0.0.1:1884", "zarn_box_cost");
    const std::string host = id.host_id;
    if (!mqtt.connect("cloudU", id.cloud_password, seconds(5), &err) ||
        !mqtt.subscribe("response/" + host, 1, seconds(5), &err) ||
        !mqtt.subscribe("response/" + host + "/#", 1, seconds(5), &err) ||
        !mqtt.subscribe("connect/" + host, 1, seconds(5), &err) ||
        !mqtt.subscribe("jsonStatus/" + host + "/#", 1, seconds(5), &err)) {
        fprintf(stderr, "zarn_box_cost: load: cloud broker: %s\n", err.c_str());
        ++n->failures;
        return;
    }
    // The two CAN units, the RS-485 unit (host id characters 5 to 16, line 1, address 5) and the
    // Opple light of the simulated box.
    const std::vector<std::string> devices = {"a4c1380a0b0100", "a4c1380a0b0200", host.substr(4, 12) + "05",
                                              "5c0272fffe0a0101"};
    int64_t msg_id = 0;
    long round = 0;
    auto next = steady_clock::now();
    while (!stop->load()) {
        const std::string &dev = devices[static_cast<size_t>(round) % devices.size()];
        const int pow = static_cast<int>((round / static_cast<long>(devices.size())) % 2 == 0);
        const std::string cmd = "{\"t\":\"cmd\",\"sub\":\"" + dev + "\",\"opt\":[\"Pow\"],\"p\":[" + std::to_string(pow) + "]}";
        const std::string query = "{\"t\":\"status\",\"list\":[{\"mac\":\"" + dev + "\"}]}";
        for (const auto &[target, inner, counter] :
             {std::tuple{dev, cmd, &n->commands}, std::tuple{host, query, &n->queries}}) {
            const std::string env =
                zarn_sim_app::build_request(inner, 0, keys.random_key, keys, "phoneApp", host, ++msg_id, &err);
            if (env.empty() || !mqtt.publish(zarn_sim_app::request_topic(host, target), env, 1, false, seconds(5), &err))
                ++n->failures;
            else
                ++*counter;
        }
        ++round;
        next += milliseconds(o.load_ms);
        while (!stop->load()) {
            const auto left = next - steady_clock::now();
            if (left <= steady_clock::duration::zero())
                break;
            auto m = mqtt.wait(std::min(duration_cast<milliseconds>(left) + milliseconds(1), milliseconds(200)));
            if (!m)
                continue;
            if (m->retained)
                continue;
            if (m->topic.rfind("jsonStatus/", 0) == 0)
                ++n->statuses;
            else
                ++n->answers;
        }
    }
    mqtt.disconnect();
}

// ---- the report ---------------------------------------------------------------------------

struct Mem {
    long anon = 0, rss = 0;
};

int run(const Options &o)
{
    std::string out;
    printf("zarn_box_cost: box root %s, build %s\n", o.root.c_str(), o.build.c_str());
    if (!start_box(o, &out)) {
        fprintf(stderr, "zarn_box_cost: cannot start the box\n");
        return 1;
    }
    const auto t0 = steady_clock::now();
    while (!file_has(out, "box: up") && !file_has(out, "box: started, but")) {
        if (!pause_for(milliseconds(250)) || steady_clock::now() - t0 > seconds(420)) {
            fprintf(stderr, "zarn_box_cost: the box did not come up; see %s\n", out.c_str());
            stop_box();
            return 1;
        }
    }
    printf("box up after %.1f s%s\n", duration<double>(steady_clock::now() - t0).count(),
           file_has(out, "box: up") ? "" : " (started, but not all of it listens: see the box's line)");
    fflush(stdout);

    // Quiet: after the least settle time, 10 s windows until the programs' CPU stops falling
    // (within a tenth, or below 1 % of a core), or the longest wait is over.
    if (!pause_for(seconds(o.settle_s))) {
        stop_box();
        return 1;
    }
    const auto settle_end = steady_clock::now() + seconds(o.settle_max_s);
    Snapshot a = snapshot(false);
    double last = -1;
    while (steady_clock::now() < settle_end) {
        if (!pause_for(seconds(10))) {
            stop_box();
            return 1;
        }
        Snapshot b = snapshot(false);
        const double pct = 100.0 * programs_cpu(rows(a, b)) / 10.0;
        a = std::move(b);
        printf("settling: programs %.3f %% of one core over 10 s\n", pct);
        fflush(stdout);
        if (pct < 1.0 || (last >= 0 && pct >= last * 0.9))
            break;
        last = pct;
    }
    printf("quiet after %.0f s\n\n", duration<double>(steady_clock::now() - t0).count());

    const Snapshot rest0 = snapshot(o.threads);
    const auto r0 = steady_clock::now();
    if (!pause_for(seconds(o.rest_s))) {
        stop_box();
        return 1;
    }
    const Snapshot rest1 = snapshot(o.threads);
    const double window = duration<double>(steady_clock::now() - r0).count();
    const auto rest_rows = rows(rest0, rest1);
    printf("at rest, over %.1f s:\n", window);
    print_table(rest_rows, window);
    if (o.threads)
        print_threads(rest_rows, window);
    fflush(stdout);

    int rc = 0;
    if (o.long_min > 0) {
        printf("\nlong mode: %ld min under a load of one device command and one status query every %ld ms, "
               "samples every %ld s\n",
               o.long_min, o.load_ms, o.every_s);
        std::map<std::string, std::vector<Mem>> mem; // program -> samples
        std::map<std::string, Mem> rest_mem;
        for (const auto &r : rest_rows)
            if (r.role.kind == Role::PROGRAM)
                rest_mem[r.role.label] = {r.now->anon_kb, r.now->rss_kb};
        LoadCounts counts;
        std::atomic<bool> stop_load{false};
        std::thread load(run_load, std::cref(o), &stop_load, &counts);
        Snapshot prev = snapshot(o.threads);
        auto prev_t = steady_clock::now();
        const long samples = o.long_min * 60 / o.every_s;
        printf("  %5s %-8s %9s %9s %8s %8s %5s %5s   %s\n", "min", "program", "cpu%core", "wakeup/s", "rss_kB",
               "anon_kB", "thr", "fds", "load (commands queries answers statuses failures)");
        for (long k = 1; k <= samples; ++k) {
            if (!pause_for(seconds(o.every_s)))
                break;
            Snapshot cur = snapshot(o.threads);
            const double w = duration<double>(steady_clock::now() - prev_t).count();
            const auto rs = rows(prev, cur);
            const double minute = static_cast<double>(k * o.every_s) / 60.0;
            for (const auto &r : rs) {
                if (r.role.kind != Role::PROGRAM)
                    continue;
                printf("  %5.1f %-8s %9.3f %9.1f %8ld %8ld %5ld %5d", minute, r.role.label.c_str(),
                       100.0 * (r.cpu_s + r.child_s) / w, r.switches / w, r.now->rss_kb, r.now->anon_kb,
                       r.now->threads, r.now->fds);
                if (r.role.label == kPrograms[0])
                    printf("   %ld %ld %ld %ld %ld", counts.commands.load(), counts.queries.load(),
                           counts.answers.load(), counts.statuses.load(), counts.failures.load());
                printf("\n");
                mem[r.role.label].push_back({r.now->anon_kb, r.now->rss_kb});
            }
            printf("  %5.1f %-8s %9.3f   (box services %.3f, simulated peers %.3f)\n", minute, "all",
                   100.0 * programs_cpu(rs) / w, 100.0 * cpu_of(rs, Role::SERVICE) / w, 100.0 * cpu_of(rs, Role::PEER) / w);
            if (o.threads)
                print_threads(rs, w);
            fflush(stdout);
            prev = std::move(cur);
            prev_t = steady_clock::now();
        }
        stop_load = true;
        load.join();
        const Snapshot end = snapshot(false);
        printf("\nanonymous memory, kB: at rest, first sample, at 10 min, last, highest; growth over the run, "
               "and after 10 min\n");
        const size_t ten = static_cast<size_t>(std::max(1L, 600 / o.every_s)) - 1;
        for (const char *p : kPrograms) {
            const auto &v = mem[p];
            if (v.empty())
                continue;
            long hi = 0;
            for (const auto &m : v)
                hi = std::max(hi, m.anon);
            const long first = v.front().anon, last_anon = v.back().anon;
            const long at10 = v.size() > ten ? v[ten].anon : -1;
            long hi10 = 0;
            for (size_t i = ten; i < v.size(); ++i)
                hi10 = std::max(hi10, v[i].anon);
            printf("  %-8s %8ld %8ld %8ld %8ld %8ld   %+.2f %% (from the rest figure %+.2f %%)", p, rest_mem[p].anon, first,
                   at10, last_anon, hi, 100.0 * static_cast<double>(last_anon - first) / static_cast<double>(std::max(1L, first)),
                   100.0 * static_cast<double>(last_anon - rest_mem[p].anon) / static_cast<double>(std::max(1L, rest_mem[p].anon)));
            if (at10 >= 0)
                printf("   after 10 min %+ld kB (highest %+ld kB)", last_anon - at10, hi10 - at10);
            printf("\n");
        }
        printf("  load: %ld commands, %ld status queries, %ld answers, %ld statuses at the cloud, %ld failures\n",
               counts.commands.load(), counts.queries.load(), counts.answers.load(), counts.statuses.load(),
               counts.failures.load());
        if (counts.commands.load() == 0 || counts.failures.load() > 0)
            rc = 1;
    }
    stop_box();
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options o = parse(argc, argv);
    // The box runs as in scripts/box: inside namespaces of its own, with this program as their
    // PID 1, so its fixed ports meet nothing else on the machine and nothing of it outlives this.
    if (getpid() != 1) {
        if (getenv("ZARN_BOX_COST_NS") != nullptr)
            usage("not PID 1 inside the namespaces");
        setenv("ZARN_BOX_COST_NS", "1", 1);
        std::vector<char *> args;
        const std::string nsrun = std::string(ZARN_BOX_SOURCE_DIR) + "/sim/nsrun";
        args.push_back(const_cast<char *>(nsrun.c_str()));
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            usage("cannot find this program");
        self[n] = '\0';
        args.push_back(self);
        for (int a = 1; a < argc; ++a)
            args.push_back(argv[a]);
        args.push_back(nullptr);
        execv(nsrun.c_str(), args.data());
        perror("zarn_box_cost: sim/nsrun");
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
    zarn_log_level_set(ZARN_LOG_NONE);
    zarn_aes_set_variant(ZARN_AES_BRIDGE);
    const int rc = run(o);
    reap();
    return rc;
}
