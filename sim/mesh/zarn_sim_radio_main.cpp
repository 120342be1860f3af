// The simulated mesh radio as a program of the box: links the radio port's box path to its pty
// and answers the host until it is ended.
//
//   zarn_sim_radio --link <path> [--mac <12 hex>] [--device addr:mid[:room][:silent|:delay=<ms>]]...
#include "zarn_sim_radio.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

} // namespace

int main(int argc, char **argv)
{
    std::string link, mac = "a0b1c2d3e4f5";
    zarn_sim::MeshRadio radio;
    radio.set_log([](const std::string &line) { printf("%s\n", line.c_str()); fflush(stdout); });
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--link" && i + 1 < argc) {
            link = argv[++i];
        } else if (arg == "--mac" && i + 1 < argc) {
            mac = argv[++i];
        } else if (arg == "--device" && i + 1 < argc) {
            std::optional<zarn_sim::MeshDevice> d = zarn_sim::mesh_parse_device(argv[++i]);
            if (!d) {
                fprintf(stderr, "bad device %s\n", argv[i]);
                return 2;
            }
            radio.add_device(*d);
        } else {
            fprintf(stderr, "usage: %s --link <path> [--mac <12 hex>] [--device addr:mid[:room][:silent|:delay=ms]]...\n",
                    argv[0]);
            return 2;
        }
    }
    // The stop signals stay blocked outside sigsuspend, so one that comes before the wait is not
    // lost.
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    if (!radio.start(link, mac)) {
        fprintf(stderr, "cannot open the radio's pty\n");
        return 1;
    }
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    while (!g_stop)
        sigsuspend(&waiting);
    radio.stop();
    return 0;
}
