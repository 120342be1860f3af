// bench_rs485_wakeups: what one RS-485 exchange costs the bridge in wake-ups. A bench program,
// not a test: the simulated lines run in this process over pseudo-terminals with the wire time
// of their bytes (pieces of at most 8, each when its last byte is through, as on the box), and
// the bench's main thread asks for exchanges through send_and_receive_modbus as the maintenance
// thread does. For each kind of exchange it reports the voluntary context switches of every
// thread of the bridge's side (the simulated lines' own thread left out) per exchange, and how
// long an exchange took.
//
//   bench_rs485_wakeups [N]      N exchanges of each kind (20)
#include "airmonitor_property_update.h"
#include "devlist_property_update.h"
#include "modbus_frame_recvsend.h"
#include "modbus_protocol_tran.h"
#include "modbus_queue.h"
#include "zarn_sim_rs485.h"
#include "zarn_testkit.h"
#include "zarn_uart.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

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

} // namespace

int main(int argc, char **argv)
{
    const int n = argc > 1 ? atoi(argv[1]) : 20;
    zarn_test::TempRoot root;
    for (int line = 1; line <= 2; line++)
        for (const char *f : {"inv", "en"})
            root.write(std::string("/sys/class/leds/rs485_") + std::to_string(line) + "_" + f + "/brightness", "0");

    const std::set<int> before = task_ids();
    zarn_sim::RtuBus bus(root.path());
    bus.add(zarn_sim::rtu_parse_device("6400:5@9600", 1).value());
    bus.add(zarn_sim::rtu_parse_device("70901:9@38400", 2).value());
    bus.set_wire_time(true);
    bus.set_history_limit(64);
    std::string err;
    if (!bus.start(&err)) {
        fprintf(stderr, "bench_rs485_wakeups: %s\n", err.c_str());
        return 1;
    }
    std::set<int> sim;
    for (int tid : task_ids())
        if (before.count(tid) == 0)
            sim.insert(tid);

    get_sys_serial_port_fd(9600, 38400);
    if (fd_1.load() < 0 || fd_2.load() < 0) {
        fprintf(stderr, "bench_rs485_wakeups: the lines did not open\n");
        return 1;
    }
    modbus_line_timing_set(1, false);
    modbus_line_timing_set(2, true);
    modbus_init();

    const Kind kinds[] = {
        {"9600, silent address (echo only)", 1, MODBUS_READ_ONE, 7, row6400("Pow")},
        {"9600, read one register", 1, MODBUS_READ_ONE, 5, row6400("Pow")},
        {"9600, 97 registers (199-byte answer)", 1, MODBUS_READ_REGISTERS, 5, row6400("Pow")},
        {"9600, 128 coils", 1, MODBUS_READ_COILS, 5, row6400("HalfTemEn")},
        {"38400, silent address (echo only)", 2, MODBUS_READ_ONE, 7, &device_airmonitor_70901_properties[0]},
        {"38400, read one register", 2, MODBUS_READ_ONE, 9, &device_airmonitor_70901_properties[0]},
    };
    printf("%-40s %10s %10s %8s\n", "exchange", "wakeups", "ms each", "bytes");
    for (const Kind &k : kinds) {
        const int fd = k.line == 1 ? fd_1.load() : fd_2.load();
        uint8_t resp[MODBUS_RESPONSE_MAX];
        int len = 0;
        // One first, so a thread started by the first exchange is counted from its start.
        send_and_receive_modbus(fd, k.mode, k.address, k.row, nullptr, resp, &len, nullptr);
        const long w0 = wakeups(sim);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++)
            send_and_receive_modbus(fd, k.mode, k.address, k.row, nullptr, resp, &len, nullptr);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const long w = wakeups(sim) - w0;
        printf("%-40s %10.2f %10.1f %8d\n", k.what, static_cast<double>(w) / n, ms / n, len);
    }
    bus.stop();
    return 0;
}
