// zarn_sim_rs485bus: the simulated RS-485 lines of the box with their Modbus devices. Runs until
// SIGINT or SIGTERM and prints every request it receives (and every answer) in hex. The lines take
// the wire time of their bytes at the speed the bridge set, as the box's lines do (--no-wire-time:
// they answer at once).
//
//   zarn_sim_rs485bus [--root DIR] [--dev LINE:KIND:ADDR[@BAUD][/POLARITY]]... [--no-echo] [--no-wire-time]
//
// DIR defaults to ZARN_ROOT (the box root whose /dev/ttyS4 and /dev/ttyS3 are linked to the
// lines); KIND is 6400, 70801, 70802 or 70901. Without --dev: a 6400 unit at address 5 and a
// 70801 gateway at address 3 on line 1, an air monitor at address 9 (38400 baud) on line 2.
#include "zarn_sim_rs485.h"
#include "zarn_box_clock.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t s_stop = 0;

void on_signal(int) { s_stop = 1; }

void usage(const char *prog)
{
    fprintf(stderr, "usage: %s [--root DIR] [--dev LINE:KIND:ADDR[@BAUD][/POLARITY]]... [--no-echo] [--no-wire-time]\n",
            prog);
}

} // namespace

int main(int argc, char **argv)
{
    const char *env_root = getenv("ZARN_ROOT");
    std::string root = env_root != nullptr ? env_root : "";
    std::vector<zarn_sim::RtuDeviceConfig> devices;
    bool echo = true;
    bool wire_time = true;

    static const option opts[] = {
        {"root", required_argument, nullptr, 'r'},
        {"dev", required_argument, nullptr, 'd'},
        {"no-echo", no_argument, nullptr, 'n'},
        {"no-wire-time", no_argument, nullptr, 'w'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "r:d:nwh", opts, nullptr)) != -1) {
        switch (c) {
        case 'r':
            root = optarg;
            break;
        case 'd': {
            const std::string text = optarg;
            std::optional<zarn_sim::RtuDeviceConfig> cfg;
            if (text.size() > 2 && (text[0] == '1' || text[0] == '2') && text[1] == ':')
                cfg = zarn_sim::rtu_parse_device(text.substr(2), text[0] - '0');
            if (!cfg) {
                fprintf(stderr, "bad device: %s\n", optarg);
                usage(argv[0]);
                return 2;
            }
            devices.push_back(*cfg);
            break;
        }
        case 'n':
            echo = false;
            break;
        case 'w':
            wire_time = false;
            break;
        case 'h':
            usage(argv[0]);
            return 0;
        default:
            usage(argv[0]);
            return 2;
        }
    }
    if (optind != argc) {
        usage(argv[0]);
        return 2;
    }
    if (devices.empty()) {
        for (const char *d : {"6400:5@9600", "70801:3@9600"})
            devices.push_back(*zarn_sim::rtu_parse_device(d, 1));
        devices.push_back(*zarn_sim::rtu_parse_device("70901:9@38400", 2));
    }

    setvbuf(stdout, nullptr, _IOLBF, 0);
    zarn_sim::RtuBus bus(root);
    bus.set_echo(echo);
    bus.set_wire_time(wire_time);
    // The program only prints what it sees; a long-running box keeps little of it.
    bus.set_history_limit(1000);
    bus.set_log(zarn_box::log_line);
    for (const auto &d : devices)
        bus.add(d);
    std::string err;
    if (!bus.start(&err)) {
        fprintf(stderr, "rs485 bus: %s\n", err.c_str());
        return 1;
    }
    zarn_box::log_line("rs485 bus: line 1 on " + bus.tty_path(1) + ", line 2 on " + bus.tty_path(2) + ", " +
                       std::to_string(devices.size()) + " device(s)");

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    while (!s_stop)
        pause();
    bus.stop();
    return 0;
}
