// The bridge's two sockets on the LAN: UDP port 26666 for discovery and the TCP link to the
// gateway in use; the reader thread that turns what arrives into request records, and the
// writer the request worker sends every response with.
#pragma once

#include "opple_request.h"

#include <cstdint>
#include <memory>

constexpr int OPPLE_UDP_PORT = 26666;
// The reader's record buffer.
constexpr size_t OPPLE_READ_BUF = 5120;
// One receive from the link takes at most this much.
constexpr size_t OPPLE_TCP_READ = 1024;

// An IPv4 datagram socket with SO_REUSEADDR and SO_BROADCAST, bound to any address on the
// port; -1 after a warning.
int zarn_socket_udp_server_create(int port);
// A stream socket connected to the address and port (network order); -1 after a warning. The
// connect gives up after OPPLE_CONNECT_TIMEOUT_S.
constexpr int OPPLE_CONNECT_TIMEOUT_S = 5;
int zarn_socket_tcp_client_create_by_ip(uint32_t addr, uint16_t port);

// The UDP socket (-1 while there is none). The server thread sets it once.
int opple_udp_fd(void);
void opple_udp_fd_set(int fd);

// The link socket. It is shared by the reader (which waits on it), the worker (which writes to
// it) and the link task (which opens and closes it): each user holds the link while it uses the
// descriptor, and the descriptor is closed when the last holder lets go, so no thread ever
// reads or writes a descriptor number that was closed and given to another socket.
struct opple_link_t {
    explicit opple_link_t(int fd_, uint64_t gen_) : fd(fd_), gen(gen_) {}
    ~opple_link_t();
    opple_link_t(const opple_link_t &) = delete;
    opple_link_t &operator=(const opple_link_t &) = delete;
    const int fd;
    const uint64_t gen; // which link this is; a new connect makes a new one
};
using opple_link_ptr = std::shared_ptr<const opple_link_t>;

// Makes fd the link (the previous one, if any, is shut down and let go).
void opple_link_open(int fd);
// Shuts the link down (a reader waiting on it wakes) and lets it go; nothing when there is none.
void opple_link_close(void);
// The current link, or null.
opple_link_ptr opple_link_get(void);

// Starts the reader thread; 0, or -1 after a warning.
int zarn_socket_handle(void);
// One read pass into rec (its data is replaced): 0 with rec.size the bytes delivered (0 when
// none), -1 when nothing could be read (the link was lost, a receive failed).
int socket_connect_read(request_type_t &rec);
// Writes size bytes to the destination by its type: UDP and BROADCAST from the destination's
// socket to its address; TCP to its descriptor, then one "\n", then a 200 ms pause. 0, or -1
// after a warning. mac is not used.
int socket_connect_write(const char *data, size_t size, const dev_socket_t *destination, const char *mac);

// ---- test hooks ----

// The pause after every TCP write (200 ms).
void opple_tcp_write_pause_ms_set(unsigned ms);
// Stops the reader, closes both sockets and empties the stream buffer.
void opple_socket_stop(void);
