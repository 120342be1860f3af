// The simulated Opple gateway as a program, for the simulated box: runs until it is killed,
// logging what it receives on standard output.
//
//   zarn_sim_opple [--bind A] [--ip A] [--tcp-port N] [--mac M] [--project P] [--token T]
//                  [--rssi R] [--light id[:group,group...]]...
#include "zarn_sim_opple.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// Set only by on_signal and polled by main's wait loop; the sig_atomic_t type keeps the write from
// a signal handler well defined.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// Parses a --light value such as "L1:2,5" into id "L1" with groups "2" and "5"; without a colon
// the whole text is the id and the light is in no group.
zarn_sim::OppleLight light_of(const std::string &spec)
{
    zarn_sim::OppleLight l;
    const size_t colon = spec.find(':');
    l.id = spec.substr(0, colon);
    if (colon != std::string::npos) {
        std::string groups = spec.substr(colon + 1);
        size_t at = 0;
        // Running while at <= size takes the last piece; empty pieces are skipped. Trace "2,,5":
        // at 0 pushes "2", at 2 skips, at 3 takes the end as comma and pushes "5", at 5 stops.
        while (at <= groups.size()) {
            size_t comma = groups.find(',', at);
            if (comma == std::string::npos)
                comma = groups.size();
            if (comma > at)
                l.groups.push_back(groups.substr(at, comma - at));
            at = comma + 1;
        }
    }
    return l;
}

} // namespace

int main(int argc, char **argv)
{
    zarn_sim::OppleConfig cfg;
    // Options come in pairs, so i steps by two, and a last option without a value exits with
    // status 2.
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (v == nullptr) {
            std::cerr << "missing value after " << a << "\n";
            return 2;
        }
        if (a == "--bind")
            cfg.bind_addr = v;
        else if (a == "--ip")
            cfg.ip = v;
        else if (a == "--tcp-port")
            cfg.tcp_port = atoi(v);
        else if (a == "--mac")
            cfg.mac = v;
        else if (a == "--project")
            cfg.project_code = v;
        else if (a == "--token")
            cfg.token = v;
        else if (a == "--rssi")
            cfg.rssi = v;
        else if (a == "--light")
            cfg.lights.push_back(light_of(v));
        else {
            std::cerr << "unknown option " << a << "\n";
            return 2;
        }
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    zarn_sim::OppleGateway gw(cfg);
    std::string err;
    if (!gw.start(&err)) {
        std::cerr << "opple gateway: " << err << "\n";
        return 1;
    }
    // pause returns after any handled signal, and the loop goes on until SIGTERM or SIGINT has set
    // g_stop.
    while (!g_stop)
        pause();
    gw.stop();
    return 0;
}
