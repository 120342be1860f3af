// The simulated mesh radio as a program of the box: links the radio port's box path to its pty
// and answers the host until it is ended. With --control, lines written into that FIFO drive it
// from outside: "press <scene id>" presses a panel key, "report <addr>" makes a device report,
// "silent <addr> 0|1" silences a device or lets it answer again.
//
//   zarn_sim_radio --link <path> [--mac <12 hex>] [--control <fifo>]
//                  [--device addr:mid[:room][:silent|:delay=<ms>|:payload=<hex>]]...
#include "zarn_sim_radio.h"

#include "zarn_box_clock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// Takes the whole lines read so far from the control FIFO.
void control_lines(zarn_sim::MeshRadio &radio, std::string &pending)
{
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.empty())
            continue;
        std::string why;
        if (radio.control(line, &why))
            zarn_box::log_line("control: " + line);
        else
            zarn_box::log_line("control refused: " + line + ": " + why);
    }
    if (pending.size() > 256)
        pending.clear(); // no line is that long
}

} // namespace

int main(int argc, char **argv)
{
    std::string link, mac = "a0b1c2d3e4f5", control;
    zarn_sim::MeshRadio radio;
    radio.set_log(zarn_box::log_line);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--link" && i + 1 < argc) {
            link = argv[++i];
        } else if (arg == "--control" && i + 1 < argc) {
            control = argv[++i];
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
            fprintf(stderr,
                    "usage: %s --link <path> [--mac <12 hex>] [--control <fifo>] "
                    "[--device addr:mid[:room][:silent|:delay=ms|:payload=hex]]...\n",
                    argv[0]);
            return 2;
        }
    }
    // The control FIFO is held open for writing too, so it never reads as ended between writers.
    int ctl = -1;
    if (!control.empty()) {
        if (mkfifo(control.c_str(), 0600) != 0 && errno != EEXIST) {
            fprintf(stderr, "cannot make the control FIFO %s\n", control.c_str());
            return 1;
        }
        ctl = open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (ctl < 0) {
            fprintf(stderr, "cannot open the control FIFO %s\n", control.c_str());
            return 1;
        }
    }
    // The stop signals stay blocked outside the waits, so one that comes before a wait is not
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
    std::string pending;
    while (!g_stop) {
        struct pollfd fd = {ctl, POLLIN, 0};
        if (ppoll(&fd, ctl >= 0 ? 1 : 0, nullptr, &waiting) > 0 && (fd.revents & POLLIN)) {
            char buf[256];
            ssize_t n;
            while ((n = read(ctl, buf, sizeof buf)) > 0)
                pending.append(buf, static_cast<size_t>(n));
            control_lines(radio, pending);
        }
    }
    radio.stop();
    if (ctl >= 0)
        close(ctl);
    return 0;
}
