// Where the CAN link's frames travel: the kernel's SocketCAN interface on the box, or a
// user-space bus of UNIX datagrams (a hub with simulated units) where the kernel has no CAN.
// Both give a descriptor that select() watches and that carries one 16-byte struct can_frame
// per datagram, so the link's read and write code is the same for both.
#pragma once

#include <memory>
#include <string>

class CanTransport {
public:
    virtual ~CanTransport() = default;
    // "socketcan", "user" or "fd".
    virtual const char *name() const = 0;
    // Opens the link on the interface and returns its non-blocking descriptor, or a negative
    // value after printing why. The descriptor stays owned by the transport.
    virtual int open(const char *ifname) = 0;
    // Tells the bus about a link command that was just run (the user-space bus learns the bit
    // rate from it); the kernel's interface needs nothing.
    virtual void announce_link_command(const std::string &command) { (void)command; }
    // Throws away every frame received so far; called once the link's bit rate or line polarity
    // has changed, since what was heard at the old setting is no evidence for the new one. The
    // user-space bus first waits (boundedly) until the hub has taken in everything sent before
    // and the polarity in force, so no frame sent at the old setting is still on its way.
    virtual void discard_received() {}
};

// The real PF_CAN raw socket, bound to the interface with loopback off.
std::unique_ptr<CanTransport> can_transport_socketcan(void);
// A datagram socket bound to <dir>/kestrin.sock and connected to the hub at <dir>/bus.sock.
std::unique_ptr<CanTransport> can_transport_user(const std::string &dir);
// A descriptor made elsewhere (a socketpair end in tests); the transport takes ownership.
std::unique_ptr<CanTransport> can_transport_fd(int fd);

// The process-wide transport, made at first use from the settings `can_transport`
// ("socketcan", the default, or "user") and `can_sim_dir` (a box path, "/run/zarn/can").
CanTransport &can_transport_get(void);
// Replaces it (tests); null forgets it, so the next use reads the settings again.
void can_transport_set(std::unique_ptr<CanTransport> transport);

// Names of the user-space bus's sockets inside its directory.
constexpr const char *CAN_SIM_BUS_SOCK = "bus.sock";
constexpr const char *CAN_SIM_KESTRIN_SOCK = "kestrin.sock";
// A text to the hub that begins with this is sent back to its sender alone, after everything
// the hub received before it has been handled.
constexpr const char *CAN_SIM_SYNC_PREFIX = "sync ";
