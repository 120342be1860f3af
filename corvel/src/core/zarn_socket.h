// LAN links: the UDP sockets on ports 5000 (receive, mini-program replies) and 5001 (sends and
// broadcasts), the sub-device TCP server on port 1813 with its reader and brace framing, an
// optional line-framed TCP client, and the one write through which every packet leaves.
#pragma once

#include "zarn_dev_types.h"
#include "zarn_registry.h"
#include "zarn_request.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <vector>

#define ZARN_UDP_RECV_PORT 5000
// The group the receive socket names as its multicast sending interface; nothing sends to it
// or joins it.
#define ZARN_UDP_MULTICAST_GROUP "239.0.1.10"
#define ZARN_UDP_SEND_PORT 5001
#define ZARN_SUBDEV_TCP_PORT 1813
#define ZARN_SUBDEV_TCP_BACKLOG 20
// Default of the setting "subdev_tcp_links_max": links the TCP server holds at once; a new one
// past it closes the idlest link that no device has proved itself on.
#define ZARN_SUBDEV_TCP_LINKS_MAX 256
// Default of the setting "subdev_tcp_links_per_peer": links one peer address holds at once; a
// new one past it closes that address's idlest unproved link.
#define ZARN_SUBDEV_TCP_LINKS_PER_PEER 16
// A link's framing buffer, with its terminator; also the largest object a link can deliver.
#define ZARN_SUBDEV_TCP_BUF_SIZE 5120
// Bytes taken from a link per read.
#define ZARN_SUBDEV_TCP_READ_SIZE 1024
// Largest datagram or line handed on by socket_connect_read.
#define ZARN_SOCKET_DATA_SIZE 5120
// The TCP client's line buffer.
#define ZARN_TCP_CLIENT_BUF_SIZE 1024
#define ZARN_UDS_TOPIC_SIZE 100

// Socket utilities. Results: a descriptor or 0 on success, -1 on failure, -2 for an invalid
// argument.

// Resolves a host name; its first IPv4 address goes into ip_out (32 bytes).
int zarn_get_host_by_name(const char *name, char *ip_out);
// A listening TCP socket on any address and port, SO_REUSEADDR on.
int zarn_socket_tcp_server_create(int port, int backlog);
// A TCP socket connected to host (a name or an address; up to 10 lookups 500 ms apart).
int zarn_socket_tcp_client_create(const char *host, int port);
// A UDP socket with SO_REUSEADDR and SO_BROADCAST on, bound to any address and port. With a
// multicast_if address, that address is first set as the socket's multicast sending interface
// (IP_MULTICAST_IF); whether the system takes it does not matter to the socket.
int zarn_socket_udp_server_create(int port, const char *multicast_if = nullptr);
// An unbound UDP socket with SO_BROADCAST and SO_REUSEADDR on.
int zarn_socket_udp_broadcast_create(void);
// SO_KEEPALIVE with the idle time and probe interval in seconds and the probe count.
int zarn_socket_keepalive(int sockfd, int idle, int interval, int count);
// Send and receive time-outs in milliseconds.
int zarn_socket_timeout(int sockfd, int send_ms, int recv_ms);
// One send; the byte count the system returned. A peer that has gone never raises SIGPIPE.
int zarn_socket_send(int sockfd, const void *data, size_t len);
// Sends every byte (repeating after partial sends): len, or -1 at the first error.
int zarn_socket_send_all(int sockfd, const void *data, size_t len);
// One receive; the byte count the system returned.
int zarn_socket_recv(int sockfd, void *buf, size_t len);
// 1 when a read would not block (data or end of stream), 0 when not, -1 on error.
int zarn_socket_isreadable(int sockfd);
// Reads and drops whatever is pending; the number of bytes dropped.
int zarn_socket_fflush(int sockfd);
// Closes unless sockfd is -1; 0, or the failing close's result.
int zarn_socket_close(int sockfd);
// True when the wait reported readiness and the read that followed got nothing.
bool zarn_tcp_socket_isclosed(int select_ret, int recv_ret);

// LAN link operations.

// (Re)opens the UDP sockets and, when both a host and a port are given, the TCP client. 0 or -1
// (stops at the first failure).
int socket_connect_start(const char *addr, int port);
// Closes the UDP receive socket and the TCP client; 0.
int socket_connect_stop(void);
// Closes every socket of the host's LAN side, the send socket on port 5001 too, so nothing is
// received or sent on the LAN until socket_connect_start opens them again; 0. The TCP server's
// links are not touched.
int exhibition_socket_connect_stop(void);
// Waits for the next datagram (or the next line of the TCP client, served first) and fills
// the record's data (at most ZARN_SOCKET_DATA_SIZE bytes) and socket information. 0, with an
// empty data when a TCP client read completed no line; -1 on failure.
int socket_connect_read(request_type_t *req);
// Sends a packet by the link kind of sockinfo: UDP to the device (or, for the mini-program, by
// its record's type or its fixed id, to its exact address and port), TCP on the device's own
// link (with a null mac, on the link sockinfo names), broadcast, the cloud link or the local
// bus. 0 when every byte went out, else -1.
int socket_connect_write(const char *data, size_t len, const dev_socket_t *sockinfo, const char *mac);
// Starts "socket_handle_task", which turns received datagrams into request records.
int zarn_socket_handle(void);
// Creates the link list and starts the TCP server and its reader; the thread-start result.
int zarn_subdev_tcp_server_init(void);
// The server takes at most one connection a second; tests shorten the pause.
void zarn_subdev_tcp_accept_pause_set_for_test(unsigned ms);

// The local-bus topic of the next packet sent with SOCKET_CONNECT_TYPE_UDS. A topic of
// ZARN_UDS_TOPIC_SIZE characters or more is refused (-1).
int uds_send_topic_set(const char *topic);
std::string uds_send_topic_get(void);

// The cloud and local-bus publishers that socket_connect_write uses; tests install recorders.
// A null argument restores the real publisher.
typedef int (*zarn_cloud_publish_fn)(const char *topic, const char *payload, int len, int qos, int retained);
typedef int (*zarn_local_publish_fn)(const char *topic, const char *text, int len, int isretain);
void socket_connect_publishers_set(zarn_cloud_publish_fn cloud, zarn_local_publish_fn local);

// Sub-device TCP links.

// One accepted connection. link_id is unique in the process; a device's dev_socket names its
// link by fd and link_id, so a later connection that gets the same descriptor is another link.
typedef struct subdev_tcp_link {
    int fd = ZARN_SOCKET_INVALID_FD;
    uint64_t link_id = 0;
    struct sockaddr_in ip_addr {};
    char data_buffer[ZARN_SUBDEV_TCP_BUF_SIZE] = {0}; // received text not yet framed
    int recv_dlen = 0;                                 // its length
    std::weak_ptr<zarn_subdev_list_t> subdev_ptr;      // the bound device; under the list lock
    std::mutex write_lock;                             // a write and the close never overlap
    bool closed = false;                               // under write_lock
    std::atomic<int64_t> last_rx_ms{0};                // steady clock of the last whole packet (or the accept)
    std::atomic<bool> evict{false};                    // the reader closes it: the list is full
    std::atomic<bool> proved{false};                   // a device of the home sent a packet under its own key
} subdev_tcp_link_t;
using subdev_tcp_link_ref = std::shared_ptr<subdev_tcp_link_t>;

struct subdev_tcp_link_list_t {
    int list_size = 0;                     // links held
    std::list<subdev_tcp_link_ref> header; // in the order they were appended
    int max_fd = -1;                       // -1 when empty
    std::mutex sem;
    int wake_fd = -1; // wakes the reader when a link is appended

    subdev_tcp_link_list_t() = default;
    ~subdev_tcp_link_list_t(); // closes wake_fd; the links' descriptors are not touched
    subdev_tcp_link_list_t(const subdev_tcp_link_list_t &) = delete;
    subdev_tcp_link_list_t &operator=(const subdev_tcp_link_list_t &) = delete;
};

// The list made by zarn_subdev_tcp_server_init; null before.
subdev_tcp_link_list_t *zarn_subdev_tcp_link_list_get(void);
// A new, empty list (the caller's to delete; the server's list lives as long as the process).
subdev_tcp_link_list_t *zarn_subdev_tcp_link_list_init(void);
// A new link for an accepted descriptor and its peer address, with a new link_id.
subdev_tcp_link_ref zarn_subdev_tcp_link_create(subdev_tcp_link_list_t *list, int fd, const struct sockaddr_in *addr);
// Appends a link; 0 or -1.
int zarn_subdev_tcp_link_insert(subdev_tcp_link_list_t *list, const subdev_tcp_link_ref &link);
// Unlinks the link with that descriptor (the descriptor itself is not closed); 0 or -1.
int zarn_subdev_tcp_link_delete(subdev_tcp_link_list_t *list, int fd);
// Recomputes max_fd; returns it.
int zarn_subdev_tcp_link_maxfd_update(subdev_tcp_link_list_t *list);
// Fills one poll entry per link (and the links themselves, in list order); returns max_fd.
int zarn_subdev_tcp_fd_readset_all(subdev_tcp_link_list_t *list, std::vector<struct pollfd> &fds,
                                   std::vector<subdev_tcp_link_ref> &links);
// The link with that descriptor, or null.
subdev_tcp_link_ref zarn_subdev_tcp_link_get(subdev_tcp_link_list_t *list, int fd);
// Refreshes a link's peer address from its socket; 0 or -1. The reader thread's own call: the
// framing reads the address without the list lock.
int zarn_subdev_tcp_link_ipaddr_update(subdev_tcp_link_list_t *list, int fd);
// Binds the link named by fd and link_id to a device, whose record goes offline when the
// link closes (while its dev_socket still names that link). 0, or -1 when no such link is open.
int zarn_subdev_tcp_link_dev_bind(int fd, uint64_t link_id, const zarn_subdev_ref &dev);
// The same for a link on which a device of the home (the mini program, or a record the app or the
// cloud registered: product_subdev_vouches) has just sent a packet opened with its own key: the
// link is proved, and a bound on links closes it only after every unproved one.
int zarn_subdev_tcp_link_proved(int fd, uint64_t link_id, const zarn_subdev_ref &dev);

// Framing of received TCP text: appends data to the link's buffer and posts every complete
// JSON object (braces counted outside strings) as a request record. 0 when at least one object
// was posted, else -1. The buffer never overflows: text that would not fit is dropped.
int zarn_subdev_tcp_data_buffer_handle(subdev_tcp_link_t *link, const char *data, int len);
// Posts one object of the link as a request record; the queue's result.
int zarn_subdev_tcp_data_enqueue(subdev_tcp_link_t *link, const char *text, int len);
