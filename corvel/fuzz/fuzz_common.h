// What the fuzz targets do once before their first input: no log output; where they write
// files, a private box root of its own that goes when the process ends; where the code under
// test may run a command of the machine (reboot, sync, date), the recording stand-ins first on
// PATH; where it opens a fixed port or reaches a local service, a network of its own (with its
// loopback up where the target's own peers listen on it); for those peers, socket calls that an
// interrupt does not end.
#pragma once

#include "zarn_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzz_common {

inline void discard(const char *, size_t) {}

inline void quiet()
{
    zarn_log_set_sink(discard);
    zarn_log_level_set(ZARN_LOG_NONE);
}

// Makes a folder from tmpl (ends in XXXXXX), sets it as ZARN_ROOT and removes it at exit; with
// box_dir, that box folder is made inside it too.
inline void private_root(char *tmpl, const char *box_dir = nullptr)
{
    static char *root = nullptr;
    if (mkdtemp(tmpl) == nullptr || setenv("ZARN_ROOT", tmpl, 1) != 0)
        abort();
    root = tmpl;
    atexit([] { std::filesystem::remove_all(root); });
    if (box_dir != nullptr)
        std::filesystem::create_directories(std::string(tmpl) + box_dir);
}

// The same with a folder named after the target, in memory where the machine has /dev/shm (the
// box's files are written, synced and renamed at every change; on a disk that is most of an
// input's time); its path.
inline const std::string &box_root(const char *name, const char *box_dir = nullptr)
{
    static std::string path;
    std::error_code ec;
    path = std::string(std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp") + "/" + name + ".XXXXXX";
    private_root(path.data(), box_dir);
    return path;
}

// A file's whole content ("" when it cannot be read), and a file written whole (its folders made).
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

#ifdef ZARN_SIM_BIN
// The machine's commands resolve to the stand-ins, which only record (under the box root).
inline void stand_ins()
{
    const char *path = getenv("PATH");
    const std::string value = std::string(ZARN_SIM_BIN) + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    if (setenv("PATH", value.c_str(), 1) != 0)
        abort();
}
#endif

// Stand-ins that return at once (status 0, no output) for the commands named, in a folder under
// the box root put first on PATH (call it after stand_ins): for a target whose inputs often run
// one of the machine's commands (the factory clear stops and restarts the broker and Redis and
// sets the broker's password), where the recording stand-ins, a shell script each, would be most
// of an input's time. What the command would have done is nothing the target looks at.
inline void instant_stand_ins(const std::string &root, std::initializer_list<const char *> commands)
{
    const std::string dir = root + "/instant-bin";
    std::filesystem::create_directories(dir);
    for (const char *command : commands)
        std::filesystem::create_symlink("/bin/true", dir + "/" + command);
    const char *path = getenv("PATH");
    const std::string value = dir + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    if (setenv("PATH", value.c_str(), 1) != 0)
        abort();
}

// A network namespace of the process's own (loopback only, down): a fixed port the code binds
// meets no other run, and a local service it looks for is never one of the machine's. Needs
// root, as the namespaced tests do.
inline void private_net()
{
    if (unshare(CLONE_NEWNET) != 0) {
        perror("fuzz target: a network of its own needs root (unshare)");
        abort();
    }
}

// The loopback of that network, up: for peers of the target's own on 127.0.0.0/8, which only
// this process can reach.
inline void loopback_up()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
        abort();
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
        abort();
    close(s);
}

// A TCP socket listening on 127.0.0.1, on a port the kernel picks (*port).
inline int loopback_listener(int backlog, uint16_t *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len) != 0)
        abort();
    *port = ntohs(at.sin_port);
    return fd;
}

// ---- the target's own peers ----
//
// libFuzzer's unit timeout is an interval timer (SIGALRM every -timeout/2 + 1 seconds, 31 s with
// the -timeout=60 of the short runs) whose handler is installed without SA_RESTART, and the
// signal lands on the fuzzing thread, where a target's peer does its blocking socket calls. A
// call it meets ends with EINTR although nothing went wrong; these go on where the signal cut
// them, so a target stops only on what its peer really saw (the runtime's zarn_send_all sends
// the same way).

// Stops the target, saying on stderr which step of its peer failed and, where a call failed, its
// error (err 0: what says it all); libFuzzer then saves the input.
[[noreturn]] inline void stop(const std::string &what, int err)
{
    fprintf(stderr, "fuzz target: %s%s%s\n", what.c_str(), err != 0 ? ": " : "", err != 0 ? strerror(err) : "");
    abort();
}

// recv() that an interrupt does not end.
inline ssize_t recv_some(int fd, void *buf, size_t len, int flags = 0)
{
    for (;;) {
        const ssize_t n = recv(fd, buf, len, flags);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Waits until fd has one of events, as poll() answers: 1, or -1 on an error.
inline int wait_for(int fd, short events)
{
    for (;;) {
        struct pollfd p {fd, events, 0};
        const int r = poll(&p, 1, -1);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// connect() to the end of its handshake: an interrupted connect goes on in the kernel, so its
// outcome is waited for, not asked for again. 0, or -1 with errno.
inline int connect_done(int fd, const struct sockaddr *to, socklen_t len)
{
    if (connect(fd, to, len) == 0)
        return 0;
    if (errno != EINTR)
        return -1;
    if (wait_for(fd, POLLOUT) != 1)
        return -1;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0)
        return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// accept4() that an interrupt does not end.
inline int accept_one(int listener)
{
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

} // namespace fuzz_common
