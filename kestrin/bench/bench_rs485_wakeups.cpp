// bench_rs485_wakeups: what one RS-485 exchange costs the bridge in wake-ups. A bench program,
// not a test: the simulated lines run in this process over pseudo-terminals with the wire time
// of their bytes (pieces of at most 8, each when its last byte is through, as on the box), and
// the bench's main thread asks for exchanges through send_and_receive_modbus as the maintenance
// thread does. For each kind of exchange it reports the voluntary context switches of every
// thread of the bridge's side (the simulated lines' own thread left out) per exchange, and how
// long an exchange took.
//
// It runs on a box root of its own (a temporary folder, whatever ZARN_ROOT says), whose
// /dev/ttyS4 and /dev/ttyS3 are its own pseudo-terminals, and checks that the lines it opened are
// those before it exchanges anything: it never opens this machine's serial ports. It needs no
// test build, no broker and no root.
//
//   bench_rs485_wakeups [N]      N exchanges of each kind (20; 1 to 100000)
#include "airmonitor_property_update.h"
#include "devlist_property_update.h"
#include "modbus_frame_recvsend.h"
#include "modbus_protocol_tran.h"
#include "modbus_queue.h"
#include "zarn_settings.h"
#include "zarn_sim_rs485.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *kProg = "bench_rs485_wakeups";

std::set<int> task_ids()
{
    std::set<int> out;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.insert(atoi(e->d_name));
    closedir(d);
    return out;
}

long voluntary_switches(int tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return atol(line.c_str() + strlen("voluntary_ctxt_switches:"));
    return 0;
}

// Wake-ups of every thread but the excluded ones (threads that ended meanwhile are not counted).
long wakeups(const std::set<int> &excluded)
{
    long n = 0;
    for (int tid : task_ids())
        if (excluded.count(tid) == 0)
            n += voluntary_switches(tid);
    return n;
}

const DeviceProperty *row6400(const char *name)
{
    for (const DeviceProperty &p : device_mid6400_properties)
        if (strcmp(p.name, name) == 0)
            return &p;
    return nullptr;
}

struct Kind {
    const char *what;
    int line;
    int mode;
    uint16_t address;
    const DeviceProperty *row;
};

// The bench's own box root: made at start, the process's ZARN_ROOT while it runs, gone at exit.
class OwnRoot {
public:
    bool make(std::string *err)
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench-rs485-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            *err = "cannot make a box root under " + tmpl + ": " + strerror(errno);
            return false;
        }
        path_ = buf.data();
        setenv("ZARN_ROOT", path_.c_str(), 1);
        zarn_settings_reload();
        for (int line = 1; line <= 2; line++) {
            for (const char *f : {"inv", "en"}) {
                const std::filesystem::path file =
                    path_ + "/sys/class/leds/rs485_" + std::to_string(line) + "_" + f + "/brightness";
                std::error_code ec;
                std::filesystem::create_directories(file.parent_path(), ec);
                std::ofstream(file) << "0";
                if (ec || !std::filesystem::exists(file)) {
                    *err = "cannot write " + file.string();
                    return false;
                }
            }
        }
        return true;
    }
    ~OwnRoot()
    {
        if (path_.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The line the bridge opened is the simulated line's pseudo-terminal, reached through the
// bench's own root.
bool is_simulated_line(int fd, const std::string &link, const std::string &root)
{
    struct stat opened {}, simulated {};
    return fd >= 0 && link.rfind(root + "/", 0) == 0 && fstat(fd, &opened) == 0 &&
           stat(link.c_str(), &simulated) == 0 && S_ISCHR(opened.st_mode) && S_ISCHR(simulated.st_mode) &&
           opened.st_rdev == simulated.st_rdev;
}

int usage()
{
    fprintf(stderr, "usage: %s [N]   N exchanges of each kind, 1 to 100000 (20)\n", kProg);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int n = 20;
    if (argc > 2)
        return usage();
    if (argc == 2) {
        char *end = nullptr;
        const long v = strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || v < 1 || v > 100000)
            return usage();
        n = static_cast<int>(v);
    }
    OwnRoot root;
    std::string err;
    if (!root.make(&err)) {
        fprintf(stderr, "%s: %s\n", kProg, err.c_str());
        return 1;
    }

    const std::set<int> before = task_ids();
    zarn_sim::RtuBus bus(root.path());
    bus.add(zarn_sim::rtu_parse_device("6400:5@9600", 1).value());
    bus.add(zarn_sim::rtu_parse_device("70901:9@38400", 2).value());
    bus.set_wire_time(true);
    bus.set_history_limit(64);
    if (!bus.start(&err)) {
        fprintf(stderr, "%s: cannot make the simulated lines (pseudo-terminals): %s\n", kProg, err.c_str());
        return 1;
    }
    std::set<int> sim;
    for (int tid : task_ids())
        if (before.count(tid) == 0)
            sim.insert(tid);

    get_sys_serial_port_fd(9600, 38400);
    for (int line = 1; line <= 2; line++) {
        const int fd = line == 1 ? fd_1.load() : fd_2.load();
        if (!is_simulated_line(fd, bus.tty_path(line), root.path())) {
            fprintf(stderr, "%s: line %d did not open on the simulated line's pseudo-terminal; nothing measured\n",
                    kProg, line);
            bus.stop();
            return 1;
        }
    }
    modbus_line_timing_set(1, false);
    modbus_line_timing_set(2, true);
    modbus_init();

    const Kind kinds[] = {
        {"9600, silent address (echo only)", 1, MODBUS_READ_ONE, 7, row6400("Pow")},
        {"9600, read one register", 1, MODBUS_READ_ONE, 5, row6400("Pow")},
        {"9600, 97 registers (199-byte answer)", 1, MODBUS_READ_REGISTERS, 5, row6400("Pow")},
        {"9600, 128 coils", 1, MODBUS_READ_COILS, 5, row6400("HalfTemEn")},
        {"9600, write one register", 1, MODBUS_WRITE_MULTIPLE, 5, row6400("WdSpd")},
        {"38400, silent address (echo only)", 2, MODBUS_READ_ONE, 7, &device_airmonitor_70901_properties[0]},
        {"38400, read one register", 2, MODBUS_READ_ONE, 9, &device_airmonitor_70901_properties[0]},
    };
    cJSON *value = cJSON_CreateNumber(2);
    printf("%-40s %10s %10s %8s\n", "exchange", "wakeups", "ms each", "bytes");
    for (const Kind &k : kinds) {
        const int fd = k.line == 1 ? fd_1.load() : fd_2.load();
        const cJSON *item = k.mode == MODBUS_WRITE_MULTIPLE ? value : nullptr;
        uint8_t resp[MODBUS_RESPONSE_MAX];
        int len = 0;
        // One first, so a thread started by the first exchange is counted from its start.
        send_and_receive_modbus(fd, k.mode, k.address, k.row, item, resp, &len, nullptr);
        const long w0 = wakeups(sim);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++)
            send_and_receive_modbus(fd, k.mode, k.address, k.row, item, resp, &len, nullptr);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const long w = wakeups(sim) - w0;
        printf("%-40s %10.2f %10.1f %8d\n", k.what, static_cast<double>(w) / n, ms / n, len);
    }
    cJSON_Delete(value);
    bus.stop();
    close(fd_1.exchange(-1));
    close(fd_2.exchange(-1));
    return 0;
}
