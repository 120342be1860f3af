// The user-space bus mirrors the kernel's raw CAN socket closely enough that the link cannot
// tell them apart: each datagram is one struct can_frame, reads never block, and writes go to
// one place (the hub), which forwards them to every other peer. The hub learns our address from
// the first datagram we send, so opening announces itself with an empty datagram; link command
// texts are datagrams too, and their length (never 16) tells the hub they are not frames.
// After a change of setting the link empties its socket; on the user-space bus it first sends
// the hub a numbered "sync" text and discards everything up to the hub's echo of it: the hub
// handles datagrams and sends the units' frames on one thread, in order, so every frame sent
// before it learnt the new setting arrives before the echo.
#include "can_transport.h"

#include "zarn_path.h"
#include "zarn_settings.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <mutex>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// perror() with the error number given, on standard error as perror prints it.
void print_error(const char *what, int err)
{
    fprintf(stderr, "%s: %s\n", what, strerror(err));
}

bool set_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Far more than a socket's receive queue holds: a bus that keeps talking cannot hold the
// link here.
constexpr int kDiscardMax = 4096;
// How long the user-space bus waits for the hub's echo.
constexpr auto kSyncWait = std::chrono::seconds(2);

// Reads and drops whatever datagrams stand in the socket now.
void discard_queued(int fd)
{
    uint8_t buf[128];
    for (int i = 0; fd >= 0 && i < kDiscardMax; i++)
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0)
            break;
}

class SocketCanTransport : public CanTransport {
public:
    ~SocketCanTransport() override
    {
        if (fd_ >= 0)
            close(fd_);
    }
    const char *name() const override { return "socketcan"; }

    int open(const char *ifname) override
    {
        if (fd_ >= 0)
            return fd_;
        int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
        if (fd < 0) {
            print_error("socket", errno);
            return fd;
        }
        // Later failures are printed but keep the socket, as the link always has: an unknown
        // interface index of 0 binds to every CAN interface, which still carries the bus.
        struct ifreq ifr {};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
        if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0)
            print_error("ioctl SIOCGIFINDEX", errno);
        if (!set_nonblock(fd))
            print_error("fcntl O_NONBLOCK", errno);
        struct sockaddr_can addr {};
        addr.can_family = AF_CAN;
        addr.can_ifindex = ifr.ifr_ifindex;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0)
            print_error("bind", errno);
        int loopback = 0;
        if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &loopback, sizeof loopback) < 0)
            print_error("setsockopt CAN_RAW_LOOPBACK", errno);
        fd_ = fd;
        return fd_;
    }

    void discard_received() override { discard_queued(fd_); }

private:
    int fd_ = -1;
};

bool unix_address(const std::string &path, struct sockaddr_un *addr)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path)
        return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

class UserBusTransport : public CanTransport {
public:
    explicit UserBusTransport(std::string dir) : dir_(std::move(dir)) {}
    ~UserBusTransport() override
    {
        if (fd_ >= 0) {
            close(fd_);
            unlink(own_path().c_str());
        }
    }
    const char *name() const override { return "user"; }

    int open(const char *ifname) override
    {
        (void)ifname;
        if (!ensure_socket())
            return -1;
        // The hub only forwards to peers it has heard from.
        if (send(fd_, "", 0, 0) < 0)
            print_error("send to can bus", errno);
        return fd_;
    }

    void announce_link_command(const std::string &command) override
    {
        if (!ensure_socket())
            return;
        if (send(fd_, command.data(), command.size(), 0) < 0)
            print_error("send to can bus", errno);
    }

    void discard_received() override
    {
        if (fd_ < 0)
            return;
        const std::string token = CAN_SIM_SYNC_PREFIX + std::to_string(++syncs_);
        if (send(fd_, token.data(), token.size(), 0) < 0) {
            discard_queued(fd_); // no hub to wait for
            return;
        }
        const auto end = std::chrono::steady_clock::now() + kSyncWait;
        char buf[128];
        for (int i = 0; i < kDiscardMax; i++) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(token.size()) && token.compare(0, token.size(), buf, n) == 0)
                return;
            if (n >= 0)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            struct pollfd p = {fd_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
        fprintf(stderr, "can bus: no answer to %s\n", token.c_str());
    }

private:
    std::string own_path() const { return dir_ + "/" + CAN_SIM_KESTRIN_SOCK; }

    bool ensure_socket()
    {
        if (fd_ >= 0)
            return true;
        struct sockaddr_un own, bus;
        if (!unix_address(own_path(), &own) ||
            !unix_address(dir_ + "/" + CAN_SIM_BUS_SOCK, &bus)) {
            print_error("can bus path", ENAMETOOLONG);
            return false;
        }
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            print_error("socket", errno);
            return false;
        }
        unlink(own.sun_path); // left by an earlier run
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&own), sizeof own) < 0) {
            print_error("bind can bus socket", errno);
            close(fd);
            return false;
        }
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&bus), sizeof bus) < 0) {
            print_error("connect can bus", errno);
            close(fd);
            unlink(own.sun_path);
            return false;
        }
        fd_ = fd;
        return true;
    }

    std::string dir_;
    int fd_ = -1;
    unsigned syncs_ = 0;
};

class FdTransport : public CanTransport {
public:
    explicit FdTransport(int fd) : fd_(fd) {}
    ~FdTransport() override
    {
        if (fd_ >= 0)
            close(fd_);
    }
    const char *name() const override { return "fd"; }
    int open(const char *ifname) override
    {
        (void)ifname;
        return fd_;
    }
    void discard_received() override { discard_queued(fd_); }

private:
    int fd_;
};

std::mutex s_transport_lk;
std::unique_ptr<CanTransport> s_transport;

} // namespace

std::unique_ptr<CanTransport> can_transport_socketcan(void)
{
    return std::make_unique<SocketCanTransport>();
}

std::unique_ptr<CanTransport> can_transport_user(const std::string &dir)
{
    return std::make_unique<UserBusTransport>(dir);
}

std::unique_ptr<CanTransport> can_transport_fd(int fd)
{
    return std::make_unique<FdTransport>(fd);
}

CanTransport &can_transport_get(void)
{
    std::lock_guard<std::mutex> lock(s_transport_lk);
    if (!s_transport) {
        std::string kind = zarn_setting_str("can_transport", "socketcan");
        if (kind == "user") {
            s_transport = can_transport_user(
                zarn_path(zarn_setting_str("can_sim_dir", "/run/zarn/can")));
        } else {
            if (kind != "socketcan")
                fprintf(stderr, "can_transport \"%s\" unknown, using socketcan\n", kind.c_str());
            s_transport = can_transport_socketcan();
        }
    }
    return *s_transport;
}

void can_transport_set(std::unique_ptr<CanTransport> transport)
{
    std::lock_guard<std::mutex> lock(s_transport_lk);
    s_transport = std::move(transport);
}
