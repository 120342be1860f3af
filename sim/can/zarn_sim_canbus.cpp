// zarn_sim_canbus: the simulated CAN bus of the box with its air-conditioning units. Runs until
// SIGINT or SIGTERM and prints what it receives.
//
//   zarn_sim_canbus [--dir DIR] [--unit CAN2:CAN1:MAC]... [--period MS]
//                   [--bitrate 20000|50000] [--polarity 0|1] [--model HEX]
//
// DIR defaults to /run/zarn/can under ZARN_ROOT; without --unit one unit 0:12:a0b1c2d3e4f5
// stands on the bus. --bitrate and --polarity make every unit hear the bus only at that rate
// and with that first character in the polarity file.
#include "zarn_sim_can.h"
#include "zarn_box_clock.h"
#include "zarn_box_listen.h"

#include "zarn_path.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Set only by on_signal and polled by the pause loop in main; volatile sig_atomic_t keeps the
// handler's write visible there.
volatile sig_atomic_t s_stop = 0;

void on_signal(int)
{
    s_stop = 1;
}

void usage(const char *prog)
{
    fprintf(stderr,
            "usage: %s [--dir DIR] [--unit CAN2:CAN1:MAC]... [--period MS] "
            "[--bitrate 20000|50000] [--polarity 0|1] [--model HEX]\n",
            prog);
}

// Base 0 lets "0x10" give 16 and a leading 0 mean octal; an empty text, trailing characters,
// overflow or a value outside lo..hi gives false and leaves *out untouched.
bool parse_long(const char *text, long lo, long hi, long *out)
{
    char *end = nullptr;
    // strtol signals overflow only through errno, so it is cleared first to see this call's ERANGE
    // alone.
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = zarn_path("/run/zarn/can");
    std::vector<zarn_sim::CanUnitConfig> units;
    // bitrate 0 and polarity -1 keep the units' "hear everything" defaults unless an option sets
    // them.
    long period = 1000, bitrate = 0, polarity = -1, model = zarn_sim::CAN_SIM_MODEL;

    static const option opts[] = {
        {"dir", required_argument, nullptr, 'd'},     {"unit", required_argument, nullptr, 'u'},
        {"period", required_argument, nullptr, 'p'},  {"bitrate", required_argument, nullptr, 'b'},
        {"polarity", required_argument, nullptr, 'o'}, {"model", required_argument, nullptr, 'm'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "d:u:p:b:o:m:h", opts, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        case 'd':
            dir = optarg;
            break;
        case 'u': {
            auto cfg = zarn_sim::can_sim_parse_unit(optarg);
            ok = cfg.has_value();
            if (ok)
                units.push_back(*cfg);
            break;
        }
        case 'p':
            ok = parse_long(optarg, 0, 3600000, &period);
            break;
        case 'b':
            // The range check lets 30000 through, so the rate must also be one of the three
            // accepted values.
            ok = parse_long(optarg, 0, 50000, &bitrate) &&
                 (bitrate == 0 || bitrate == 20000 || bitrate == 50000);
            break;
        case 'o':
            ok = parse_long(optarg, 0, 1, &polarity);
            break;
        case 'm': {
            char *end = nullptr;
            // Base 16 without a prefix, so "0101" gives 0x0101.
            model = strtol(optarg, &end, 16);
            ok = end != optarg && *end == '\0' && model >= 0 && model <= 0xFFFF;
            break;
        }
        case 'h':
            usage(argv[0]);
            return 0;
        default:
            ok = false;
        }
        if (!ok) {
            // getopt_long returns '?' for unknown options or missing arguments after printing its
            // own message, so "bad value" appears only for a value that was read and then
            // rejected.
            if (c != '?' && optarg != nullptr)
                fprintf(stderr, "bad value: %s\n", optarg);
            usage(argv[0]);
            return 2;
        }
    }
    // Positional arguments are not accepted.
    if (optind != argc) {
        usage(argv[0]);
        return 2;
    }
    if (units.empty())
        units.push_back(*zarn_sim::can_sim_parse_unit("0:12:a0b1c2d3e4f5"));

    // Line buffering makes each printed line reach a pipe at once, so a watching test sees it
    // without waiting for exit.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    zarn_sim::CanHub hub(dir, std::chrono::milliseconds(period));
    hub.set_log(zarn_box::log_line);
    // Each config is a copy, and the same rate, polarity and model overwrite every unit's;
    // polarity 1 becomes the character '1' that the polarity file's first character is compared
    // to.
    for (auto cfg : units) {
        cfg.bitrate = static_cast<int>(bitrate);
        cfg.polarity = polarity < 0 ? -1 : static_cast<int>('0' + polarity);
        cfg.model = static_cast<uint16_t>(model);
        hub.add_unit(cfg);
    }
    if (!hub.start()) {
        fprintf(stderr, "zarn_sim_canbus: %s\n", zarn_box::cannot_listen(hub.bus_path(), errno).c_str());
        return 1;
    }
    zarn_box::log_line("can bus on " + hub.bus_path() + ", " + std::to_string(units.size()) + " unit(s), period " +
                       std::to_string(period) + " ms");

    // Zero flags give no SA_RESTART, so pause returns after each handled signal and the loop
    // rechecks s_stop.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    while (!s_stop)
        pause();
    hub.stop();
    return 0;
}
