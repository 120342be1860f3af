// zarn_sim_key: presses the simulated box's configuration key. It writes the kernel's 24-byte
// input events (a key event of code 240, then a sync event) into the key's device, which on the
// simulated box is a FIFO, with the timing of a hand on the key.
//
//   zarn_sim_key DEVICE click [N]     N clicks (1 if not given), 150 ms down, 300 ms apart
//   zarn_sim_key DEVICE hold SECONDS  one press held that long (3 confirms a restore, 10 resets)
//
// With no box running (nobody holds the FIFO open for reading) it says so and exits with 1.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kKeyCode = 240;

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "zarn_sim_key: %s\nusage: zarn_sim_key DEVICE click [N] | zarn_sim_key DEVICE hold SECONDS\n", why);
    exit(2);
}

void event(int fd, int type, int code, int value)
{
    struct input_event ev {};
    gettimeofday(&ev.time, nullptr);
    ev.type = static_cast<__u16>(type);
    ev.code = static_cast<__u16>(code);
    ev.value = value;
    if (write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) {
        // The box's end of the FIFO went away under the press.
        if (errno == EPIPE)
            fprintf(stderr, "zarn_sim_key: the box stopped during the press: the key service did not get it\n");
        else
            perror("zarn_sim_key");
        exit(1);
    }
}

void level(int fd, int value)
{
    event(fd, EV_KEY, kKeyCode, value);
    event(fd, EV_SYN, SYN_REPORT, 0);
}

void pause_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

long number(const char *text, long max)
{
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > max)
        usage("the count must be a number from 1 on");
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        usage("a device and an action are needed");
    // The arguments first: a wrong one is said before the box is looked for.
    const std::string action = argv[2];
    long count = 0;
    if (action == "click") {
        count = argc > 3 ? number(argv[3], 100) : 1;
    } else if (action == "hold") {
        if (argc < 4)
            usage("hold needs its seconds");
        count = number(argv[3], 600);
    } else {
        usage("the action is click or hold");
    }
    // Write-only and without waiting: with nobody holding the FIFO's reading end (no box runs)
    // the open fails at once with ENXIO instead of blocking, and a press is never written into
    // a FIFO that nobody reads. The running box holds that end from its start to its stop.
    signal(SIGPIPE, SIG_IGN);
    const int fd = open(argv[1], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENXIO)
            fprintf(stderr, "zarn_sim_key: nobody reads %s: the box is not running (start scripts/box)\n", argv[1]);
        else if (errno == ENOENT)
            fprintf(stderr, "zarn_sim_key: %s does not exist: the box makes it at its start (scripts/box)\n", argv[1]);
        else
            perror(argv[1]);
        return 1;
    }
    // Each event is written whole, as the key's driver hands it over.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (action == "click") {
        for (long i = 0; i < count; ++i) {
            level(fd, 1);
            pause_ms(150);
            level(fd, 0);
            pause_ms(300);
        }
    } else {
        level(fd, 1);
        pause_ms(count * 1000);
        level(fd, 0);
    }
    // The key service reads the events before this side's descriptor goes.
    pause_ms(100);
    close(fd);
    return 0;
}
