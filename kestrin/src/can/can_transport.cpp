// The user-space bus mirrors the kernel's raw CAN socket closely enough that the link cannot
// tell them apart: each datagram is one struct can_frame, reads never block, and writes go to
// one place (the hub), which forwards them to every other peer. The hub learns our address from
// the first datagram we send, so opening announces itself with an empty datagram; link command
// texts are datagrams too, and their length (never 16) tells the hub they are not frames.
#include "can_transport.h"

#include "zarn_path.h"
#include "zarn_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <mutex>
#include <net/if.h>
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
