// How the LAN side works.
//
// Threads: "socket_handle_task" reads the UDP receive socket (and the TCP client, when one is
// open) and posts each datagram or line as a request record, pausing 50 ms after each, which
// bounds what the LAN can push into the engine. "zarn_subdev_tcp_server_thread" accepts
// sub-device connections, one a second, and appends them to the link list.
// "zarn_subdev_tcp_recv_thread" polls every link (poll, not select, so descriptors above 1024
// work), frames what arrives into JSON objects and closes links that end. The request engine's
// thread alone writes, through socket_connect_write.
//
// Links are bounded, in all ("subdev_tcp_links_max") and per peer address
// ("subdev_tcp_links_per_peer"): when a new connection would pass a bound, the server marks the
// link that has been quiet longest among those no device of the home has proved itself on (a
// packet opened with the key of the mini program or of a record the app or the cloud
// registered; a record a LAN host bound itself proves nothing, as its key is that host's own; the
// peer's own links first when its share is full), and the reader, which alone closes links,
// closes it. A link counts as active only when a whole packet arrives, so a byte now and then
// keeps no link. When only proved links are left, the new connection is refused instead: a peer
// that opens link after link holds a fixed number of descriptors and never closes a proved
// device's link.
//
// Log lines: what a peer's connections and bytes make the threads here log goes through that
// peer's log allowance (zarn_log_limit.h), and received text is logged by its length. That a
// link was refused or closed to make room is said by an action line, which no peer's traffic
// can crowd out.
//
// Descriptors and links. The three host sockets live under g_sock_lock; the reader polls a
// snapshot of them and reads only after checking, under the lock, that the descriptor is still
// the one it polled, so a socket closed and reopened meanwhile is never read by mistake.
// Every TCP link carries a process-unique link_id, and a device's dev_socket names its link by
// descriptor and link_id: a write checks both, so a descriptor that a later connection reuses
// never receives an earlier device's packet. A write holds its link's write_lock, which the
// reader also takes before closing the descriptor, so a write never lands on a closed (and
// possibly reused) descriptor. A link leaves the list before its descriptor is closed.
#include "zarn_socket.h"

#include "cloud/zarn_cloud_mqtt.h"
#include "zarn_bind.h"
#include "zarn_event_loop.h"
#include "zarn_fileio.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_log_limit.h"
#include "zarn_process.h"
#include "zarn_settings.h"
#include "zarn_utils.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *kErrorLog = "/data/taldero/data/error.log";
constexpr zarn_event_loop_t kEventDevConnectUpload = 4116;
constexpr auto kUdpPostPause = std::chrono::milliseconds(50);
std::atomic<unsigned> g_accept_pause_ms{1000};
constexpr int kTcpRecvWaitMs = 5000;
constexpr int kServerRetryMax = 60;
// A write to a peer that stops reading (a sub-device or the TCP client's server) gives up after
// this long instead of holding the engine's thread.
constexpr int kLinkSendTimeoutMs = 5000;

// The host's own sockets and the TCP client's line state.
struct host_sockets {
    std::mutex lock;
    int s_udp_sockfd = ZARN_SOCKET_INVALID_FD;
    int s_udp_send_sockfd = ZARN_SOCKET_INVALID_FD;
    int s_tcp_sockfd = ZARN_SOCKET_INVALID_FD;
    uint64_t tcp_link_id = 0; // the client's link id, as for the server's links
    char s_tcp_buf[ZARN_TCP_CLIENT_BUF_SIZE] = {0};
    size_t s_buf_size = 0;
    bool buf_data_flag = false; // a complete line is still held
    bool tcp_skip_line = false; // dropping the rest of an over-long line
    // Written when the sockets above are opened or closed: the reader's wait ends and it
    // takes them up again (a close alone does not end a poll on the socket).
    int changed_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

void sockets_changed(const host_sockets &s)
{
    const uint64_t one = 1;
    if (s.changed_fd >= 0 && write(s.changed_fd, &one, sizeof one) < 0)
        ZARN_LOGW("socket change not signalled: %d", errno);
}

host_sockets &g_sock()
{
    static auto *s = new host_sockets();
    return *s;
}

std::atomic<uint64_t> g_next_link_id{1};
std::atomic<subdev_tcp_link_list_t *> subdev_tcp_link_list{nullptr};
std::atomic<int> g_server_fail_count{0};
std::mutex g_init_lock;
bool g_tcp_server_started = false;

std::mutex g_topic_lock;
char uds_send_topic[ZARN_UDS_TOPIC_SIZE] = {0};

std::atomic<zarn_cloud_publish_fn> g_cloud_publish{nullptr};
std::atomic<zarn_local_publish_fn> g_local_publish{nullptr};

uint64_t next_link_id() { return g_next_link_id.fetch_add(1); }

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Texts the host sends as they may appear in a log line: secrets masked, only when the line
// prints.
std::string log_text(int level, const char *data, size_t len)
{
    if (zarn_log_level_get() < level)
        return std::string();
    return zarn_log_mask_json(std::string(data, strnlen(data, len)).c_str());
}

void close_host_socket(int &fd)
{
    if (fd != ZARN_SOCKET_INVALID_FD) {
        zarn_socket_close(fd);
        fd = ZARN_SOCKET_INVALID_FD;
    }
}

void tcp_client_reset(host_sockets &s)
{
    memset(s.s_tcp_buf, 0, sizeof s.s_tcp_buf);
    s.s_buf_size = 0;
    s.buf_data_flag = false;
    s.tcp_skip_line = false;
}

// Hands out the first complete line of the TCP client's buffer (caller holds the lock).
bool tcp_client_take_line(host_sockets &s, request_type_t *req)
{
    char *nl = static_cast<char *>(memchr(s.s_tcp_buf, '\n', s.s_buf_size));
    if (nl == nullptr) {
        s.buf_data_flag = false;
        return false;
    }
    size_t line = static_cast<size_t>(nl - s.s_tcp_buf);
    req->data.assign(s.s_tcp_buf, strnlen(s.s_tcp_buf, line));
    size_t rest = s.s_buf_size - line - 1;
    memmove(s.s_tcp_buf, nl + 1, rest);
    memset(s.s_tcp_buf + rest, 0, sizeof s.s_tcp_buf - rest);
    s.s_buf_size = rest;
    s.buf_data_flag = memchr(s.s_tcp_buf, '\n', s.s_buf_size) != nullptr;
    return true;
}

void tcp_client_sockinfo(const host_sockets &s, request_type_t *req)
{
    req->sockinfo = dev_socket_t{};
    req->sockinfo.fd = s.s_tcp_sockfd;
    req->sockinfo.type = SOCKET_CONNECT_TYPE_TCP;
    req->sockinfo.link_id = s.tcp_link_id;
}

// One read of the TCP client (caller holds the lock): 0 with a line or an empty data, -1 when
// the link failed or ended (it is then closed: reading it again would only fail again).
int tcp_client_read(host_sockets &s, request_type_t *req)
{
    tcp_client_sockinfo(s, req);
    req->data.clear();
    ssize_t n = recv(s.s_tcp_sockfd, s.s_tcp_buf + s.s_buf_size, sizeof s.s_tcp_buf - s.s_buf_size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (n < 1) {
        ZARN_LOGW("<%d> recv faill, ret: %d", -1, static_cast<int>(n));
        close_host_socket(s.s_tcp_sockfd);
        tcp_client_reset(s);
        return -1;
    }
    size_t got = static_cast<size_t>(n);
    if (s.tcp_skip_line) {
        // The rest of a line that did not fit: dropped up to its end.
        char *start = s.s_tcp_buf + s.s_buf_size;
        char *nl = static_cast<char *>(memchr(start, '\n', got));
        if (nl == nullptr) {
            memset(start, 0, got);
            return 0;
        }
        size_t keep = got - static_cast<size_t>(nl + 1 - start);
        memmove(start, nl + 1, keep);
        memset(start + keep, 0, got - keep);
        got = keep;
        s.tcp_skip_line = false;
    }
    s.s_buf_size += got;
    if (tcp_client_take_line(s, req))
        return 0;
    if (s.s_buf_size == sizeof s.s_tcp_buf) {
        ZARN_LOGW("tcp line is longer than %d bytes, dropped", ZARN_TCP_CLIENT_BUF_SIZE);
        tcp_client_reset(s);
        s.tcp_skip_line = true;
    }
    return 0;
}

void record_select_failure(int err)
{
    ZARN_LOGW("Error type: %s , code:%d", strerror(err), err);
    char line[160];
    int n = snprintf(line, sizeof line, "Error type: %s , code:%d", strerror(err), err);
    zarn_record_log(kErrorLog, line, n > 0 ? static_cast<size_t>(n) : 0);
    zarn_system_env_save();
}

void *socket_handle_task(void *)
{
    for (;;) {
        request_type_t req;
        req.data_type = DATA_TYPE_NEED_PARSE;
        req.key_type = AES_KEY_TYPE_RANDOM;
        if (socket_connect_read(&req) != 0) {
            ZARN_LOGW("socket_connect_read is failed!");
            continue;
        }
        if (req.data.empty())
            continue; // a TCP client read that completed no line
        if (zarn_request_queue_send(&req) != 0)
            ZARN_LOGW("zarn_request_queue_send is fail!");
        std::this_thread::sleep_for(kUdpPostPause);
    }
    return nullptr;
}

constexpr int kLinkGone = -2;

// Sends data whole, then "\n", on a link named by descriptor and link id: 0, -1 when a send
// failed, kLinkGone when that link is no longer open.
int tcp_link_write(int fd, uint64_t link_id, const char *data, size_t len)
{
    subdev_tcp_link_list_t *list = subdev_tcp_link_list.load();
    subdev_tcp_link_ref link = list ? zarn_subdev_tcp_link_get(list, fd) : nullptr;
    if (link == nullptr || link->link_id != link_id)
        return kLinkGone;
    std::lock_guard<std::mutex> lk(link->write_lock);
    if (link->closed)
        return kLinkGone;
    if (zarn_socket_send_all(fd, data, len) != static_cast<int>(len))
        return -1;
    return zarn_socket_send_all(fd, "\n", 1) == 1 ? 0 : -1;
}

// The TCP client as a device's link.
int tcp_client_write(int fd, uint64_t link_id, const char *data, size_t len, bool *is_client)
{
    host_sockets &s = g_sock();
    std::lock_guard<std::mutex> lk(s.lock);
    *is_client = fd == s.s_tcp_sockfd && link_id == s.tcp_link_id && link_id != 0;
    if (!*is_client)
        return -1;
    if (zarn_socket_send_all(fd, data, len) != static_cast<int>(len))
        return -1;
    return zarn_socket_send_all(fd, "\n", 1) == 1 ? 0 : -1;
}

int udp_send_to(bool from_receive_socket, const struct sockaddr_in &to, const char *data, size_t len)
{
    host_sockets &s = g_sock();
    std::lock_guard<std::mutex> lk(s.lock);
    int fd = from_receive_socket ? s.s_udp_sockfd : s.s_udp_send_sockfd;
    if (fd == ZARN_SOCKET_INVALID_FD) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr *>(&to), sizeof to));
}

bool link_names(const dev_socket_t &sock, const subdev_tcp_link_t &link)
{
    return sock.fd == link.fd && sock.link_id == link.link_id;
}

// Ends a link: it leaves the list, its bound device goes offline when the device is still
// reached through it, and its descriptor is closed. True when a device went offline.
bool tcp_link_close(subdev_tcp_link_list_t *list, const subdev_tcp_link_ref &link)
{
    zarn_subdev_ref dev;
    {
        std::lock_guard<std::mutex> lk(list->sem);
        dev = link->subdev_ptr.lock();
    }
    bool offline = false;
    std::string id = "NULL";
    if (dev != nullptr) {
        product_subdev_with(dev, [&](zarn_subdev_list_t &rec) {
            id = rec.mac;
            if (rec.dev_socket.type == SOCKET_CONNECT_TYPE_TCP && link_names(rec.dev_socket, *link)) {
                rec.online = 0;
                rec.dev_socket.fd = ZARN_SOCKET_INVALID_FD;
                rec.dev_socket.link_id = 0;
                offline = true;
            }
        });
    }
    ZARN_LOGI("device %s tcp disconnect.............", id.c_str());
    zarn_subdev_tcp_link_delete(list, link->fd);
    std::lock_guard<std::mutex> wl(link->write_lock);
    link->closed = true;
    zarn_socket_close(link->fd);
    return offline;
}

bool same_peer(const subdev_tcp_link_t &a, const subdev_tcp_link_t &b)
{
    return a.ip_addr.sin_addr.s_addr == b.ip_addr.sin_addr.s_addr;
}

// The link quiet longest among those not on their way out that no device has proved itself on
// (of the peer of `of` only, when given); null when there is none (caller holds the list lock).
subdev_tcp_link_ref idlest_unproved(const subdev_tcp_link_list_t *list, const subdev_tcp_link_t *of)
{
    subdev_tcp_link_ref idlest;
    for (const auto &l : list->header) {
        if (l->evict.load() || l->proved.load() || (of != nullptr && !same_peer(*l, *of)))
            continue;
        if (!idlest || l->last_rx_ms.load() < idlest->last_rx_ms.load())
            idlest = l;
    }
    return idlest;
}

// Before a new link joins: while its peer holds its share of links, or the list its bound, of
// links not yet on their way out, the idlest unproved one (the peer's own first) is marked for
// the reader to close. False when only proved links could make room: the new link is refused.
bool make_room(subdev_tcp_link_list_t *list, const subdev_tcp_link_t &incoming)
{
    const long most = std::max(zarn_setting_int("subdev_tcp_links_max", ZARN_SUBDEV_TCP_LINKS_MAX), 1L);
    const long share = std::max(zarn_setting_int("subdev_tcp_links_per_peer", ZARN_SUBDEV_TCP_LINKS_PER_PEER), 1L);
    std::lock_guard<std::mutex> lk(list->sem);
    long staying = 0;
    long of_peer = 0;
    for (const auto &l : list->header) {
        if (l->evict.load())
            continue;
        ++staying;
        of_peer += same_peer(*l, incoming) ? 1 : 0;
    }
    while (of_peer >= share || staying >= most) {
        const bool peer_full = of_peer >= share;
        subdev_tcp_link_ref idlest = idlest_unproved(list, peer_full ? &incoming : nullptr);
        if (!idlest) {
            ZARN_LOGW_ACTION(incoming.ip_addr.sin_addr.s_addr,
                             "tcp links of %s reach %ld (of %ld in all) and every one to close is a proved device's: "
                             "fd [%d] refused",
                             zarn_ipv4_text(incoming.ip_addr).c_str(), of_peer, staying, incoming.fd);
            return false;
        }
        idlest->evict.store(true);
        --staying;
        of_peer -= same_peer(*idlest, incoming) ? 1 : 0;
        if (peer_full)
            ZARN_LOGW_ACTION(incoming.ip_addr.sin_addr.s_addr,
                             "tcp links of %s reach %ld, its idlest one is closed: fd [%d]",
                             zarn_ipv4_text(incoming.ip_addr).c_str(), share, idlest->fd);
        else
            ZARN_LOGW_ACTION(idlest->ip_addr.sin_addr.s_addr,
                             "tcp links reach %ld, the idlest one is closed: fd [%d] %s", most, idlest->fd,
                             zarn_ipv4_text(idlest->ip_addr).c_str());
    }
    return true;
}

void *zarn_subdev_tcp_server_thread(void *arg)
{
    auto *list = static_cast<subdev_tcp_link_list_t *>(arg);
    int server_fd;
    for (;;) {
        server_fd = zarn_socket_tcp_server_create(ZARN_SUBDEV_TCP_PORT, ZARN_SUBDEV_TCP_BACKLOG);
        ZARN_LOGI("zarn_socket_tcp_server_create [%d]", server_fd);
        if (server_fd >= 0)
            break;
        ZARN_LOGW("zarn_socket_tcp_server_create return fail!!!");
        if (++g_server_fail_count >= kServerRetryMax) {
            ZARN_LOGW("zarn_socket_tcp_server_create fail and retry more than 60 times!!!");
            zarn_reboot();
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (;;) {
        struct sockaddr_in peer {};
        socklen_t plen = sizeof peer;
        int client_fd = accept4(server_fd, reinterpret_cast<struct sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
        if (client_fd < 0) {
            ZARN_LOGW("client_fd accept fail!!!");
        } else {
            zarn_log_peer_scope peer_lines(peer);
            ZARN_LOGI("fd [%d] tcp created", client_fd);
            subdev_tcp_link_ref link;
            if (zarn_socket_keepalive(client_fd, 10, 2, 2) != 0) {
                ZARN_LOGW("client_fd [%d] set keepalive failed", client_fd);
                zarn_socket_close(client_fd);
            } else if ((link = zarn_subdev_tcp_link_create(list, client_fd, &peer)) == nullptr) {
                ZARN_LOGW("client_fd [%d] created tcp link failed", client_fd);
                zarn_socket_close(client_fd);
            } else if (!make_room(list, *link)) {
                zarn_socket_close(client_fd);
            } else {
                zarn_socket_timeout(client_fd, kLinkSendTimeoutMs, 0);
                if (zarn_subdev_tcp_link_insert(list, link) == 0) {
                    ZARN_LOGI("client_fd inserted successfully");
                } else {
                    ZARN_LOGW("client_fd inserted failed");
                    zarn_socket_close(client_fd);
                }
            }
        }
        // Pacing: at most one connection a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(g_accept_pause_ms.load()));
    }
    return nullptr;
}

void *zarn_subdev_tcp_recv_thread(void *arg)
{
    auto *list = static_cast<subdev_tcp_link_list_t *>(arg);
    std::vector<struct pollfd> fds;
    std::vector<subdev_tcp_link_ref> links;
    for (;;) {
        int max_fd = zarn_subdev_tcp_fd_readset_all(list, fds, links);
        ZARN_LOGD("select max fd %d", max_fd);
        // The wake descriptor goes last; poll entries 0..links.size()-1 are the links.
        fds.push_back({list->wake_fd, POLLIN, 0});
        int ret = poll(fds.data(), fds.size(), kTcpRecvWaitMs);
        if (ret < 0) {
            if (errno != EINTR) {
                ZARN_LOGW("select return failed %d", ret);
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            continue;
        }
        if (fds.back().revents & POLLIN) {
            uint64_t n;
            ssize_t r = read(list->wake_fd, &n, sizeof n);
            (void)r;
        }
        bool offline = false;
        for (size_t i = 0; i < links.size(); ++i) {
            const subdev_tcp_link_ref &link = links[i];
            if (!link->evict.load() && (ret <= 0 || fds[i].revents == 0))
                continue;
            zarn_log_peer_scope peer_lines(link->ip_addr);
            if (link->evict.load()) {
                if (tcp_link_close(list, link))
                    offline = true;
                continue;
            }
            char buf[ZARN_SUBDEV_TCP_READ_SIZE + 1] = {0};
            ssize_t rlen = (fds[i].revents & POLLNVAL) ? 0 : recv(link->fd, buf, ZARN_SUBDEV_TCP_READ_SIZE, MSG_DONTWAIT);
            if (rlen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (rlen >= 1) {
                ZARN_LOGI("rlen:%d ,data:%s", static_cast<int>(rlen),
                          zarn_log_length_text(static_cast<size_t>(rlen)).c_str());
                zarn_subdev_tcp_data_buffer_handle(link.get(), buf, static_cast<int>(rlen));
                continue;
            }
            if (tcp_link_close(list, link))
                offline = true;
        }
        links.clear();
        if (offline)
            zarn_event_loop_send(kEventDevConnectUpload, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
}

// Keeps the buffer's text from p on (p inside the buffer, or null for none).
void link_buffer_keep_from(subdev_tcp_link_t *link, const char *p)
{
    if (p == nullptr) {
        memset(link->data_buffer, 0, sizeof link->data_buffer);
        link->recv_dlen = 0;
        return;
    }
    size_t off = static_cast<size_t>(p - link->data_buffer);
    size_t keep = static_cast<size_t>(link->recv_dlen) - off;
    memmove(link->data_buffer, p, keep);
    memset(link->data_buffer + keep, 0, sizeof link->data_buffer - keep);
    link->recv_dlen = static_cast<int>(keep);
}

int maxfd_scan(subdev_tcp_link_list_t *list)
{
    int max_fd = -1;
    for (const auto &l : list->header)
        if (l->fd > max_fd)
            max_fd = l->fd;
    list->max_fd = max_fd;
    return max_fd;
}

} // namespace

// Socket utilities.

int zarn_get_host_by_name(const char *name, char *ip_out)
{
    ZARN_CHECK_ARG(name && ip_out);
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) {
        ZARN_LOGW("<%d> gethostbyname", -1);
        return -1;
    }
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(res->ai_addr);
    char ip[32] = {0};
    snprintf(ip, sizeof ip, "%s", zarn_ipv4_text(*sin).c_str());
    freeaddrinfo(res);
    memcpy(ip_out, ip, sizeof ip);
    ZARN_LOGD("DNS lookup succeeded.name: %s, ip: %s", name, ip_out);
    return 0;
}

int zarn_socket_tcp_server_create(int port, int backlog)
{
    int sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sockfd < 0) {
        ZARN_LOGW("socket create");
        return -1;
    }
    int on = 1;
    if (setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ZARN_LOGW("setsockopt SO_REUSEADDR, sockfd: %d", sockfd);
        zarn_socket_close(sockfd);
        return -1;
    }
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(sockfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        ZARN_LOGW("socket bind, sockfd: %d,port :%x,error:%s", sockfd, port, strerror(errno));
        zarn_socket_close(sockfd);
        return -1;
    }
    if (listen(sockfd, backlog) != 0) {
        ZARN_LOGW("socket listen, sockfd: %d", sockfd);
        zarn_socket_close(sockfd);
        return -1;
    }
    ZARN_LOGD("create tcp server, port: %d, backlog: %d, sockfd: %d", port, backlog, sockfd);
    return sockfd;
}

int zarn_socket_tcp_client_create(const char *host, int port)
{
    ZARN_CHECK_ARG(host);
    char ip[32] = {0};
    int tries = 0;
    while (zarn_get_host_by_name(host, ip) != 0) {
        if (++tries >= 10)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    int sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sockfd < 0) {
        ZARN_LOGW("socket create: sockfd: %d", sockfd);
        return -1;
    }
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &addr.sin_addr);
    int ret = connect(sockfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    if (ret != 0) {
        ZARN_LOGW("socket connect, ret: %d, ip: %s, port: %d", ret, ip, port);
        zarn_socket_close(sockfd);
        return -1;
    }
    ZARN_LOGD("connect tcp server ip: %s, port: %d, sockfd: %d", ip, port, sockfd);
    return sockfd;
}

int zarn_socket_udp_server_create(int port, const char *multicast_if)
{
    int sockfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sockfd < 0) {
        ZARN_LOGW("socket create:%d", sockfd);
        return -1;
    }
    struct in_addr group {};
    if (multicast_if != nullptr && inet_pton(AF_INET, multicast_if, &group) == 1) {
        // The system refuses an address that is not its own; the socket works either way.
        int r = setsockopt(sockfd, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group);
        ZARN_LOGD("IP_MULTICAST_IF %s, ret: %d", multicast_if, r);
    }
    int on = 1;
    int ret = setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ret == 0)
        ret = setsockopt(sockfd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (ret != 0) {
        ZARN_LOGW("socket setsockopt: %d", ret);
    } else {
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ret = bind(sockfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        if (ret == 0) {
            ZARN_LOGD("create udp server, port: %d, sockfd: %d", port, sockfd);
            return sockfd;
        }
        ZARN_LOGW("socket bind:%d", ret);
    }
    zarn_socket_close(sockfd);
    return -1;
}

int zarn_socket_udp_broadcast_create(void)
{
    int sockfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sockfd < 0) {
        ZARN_LOGW("socket create:%d", sockfd);
        return -1;
    }
    int on = 1;
    int ret = setsockopt(sockfd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (ret == 0)
        ret = setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ret != 0) {
        ZARN_LOGW("socket setsockopt: %d", ret);
        zarn_socket_close(sockfd);
        return -1;
    }
    return sockfd;
}

int zarn_socket_keepalive(int sockfd, int idle, int interval, int count)
{
    ZARN_CHECK_ARG(sockfd != ZARN_SOCKET_INVALID_FD);
    int on = 1;
    int ret = setsockopt(sockfd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (ret != 0) {
        ZARN_LOGW("<%d> setsockopt SO_KEEPALIVE, ret: %d", -1, ret);
        return -1;
    }
    ret = setsockopt(sockfd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    if (ret != 0) {
        ZARN_LOGW("<%d> setsockopt TCP_KEEPIDLE, ret: %d", -1, ret);
        return -1;
    }
    ret = setsockopt(sockfd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    if (ret != 0) {
        ZARN_LOGW("<%d> setsockopt TCP_KEEPINTVL, ret: %d", -1, ret);
        return -1;
    }
    ret = setsockopt(sockfd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    if (ret != 0) {
        ZARN_LOGW("<%d> setsockopt TCP_KEEPCNT, ret: %d", -1, ret);
        return -1;
    }
    return 0;
}

int zarn_socket_timeout(int sockfd, int send_ms, int recv_ms)
{
    ZARN_CHECK_ARG(sockfd != ZARN_SOCKET_INVALID_FD);
    struct timeval snd {send_ms / 1000, (send_ms % 1000) * 1000};
    struct timeval rcv {recv_ms / 1000, (recv_ms % 1000) * 1000};
    if (setsockopt(sockfd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0 ||
        setsockopt(sockfd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) {
        ZARN_LOGW("<%d> setsockopt SO_SNDTIMEO/SO_RCVTIMEO", -1);
        return -1;
    }
    return 0;
}

int zarn_socket_send(int sockfd, const void *data, size_t len)
{
    ZARN_CHECK_ARG(data);
    return static_cast<int>(send(sockfd, data, len, MSG_NOSIGNAL));
}

int zarn_socket_send_all(int sockfd, const void *data, size_t len)
{
    ZARN_CHECK_ARG(data);
    if (len > INT_MAX)
        return -1;
    return zarn_send_all(sockfd, data, len) ? static_cast<int>(len) : -1;
}

int zarn_socket_recv(int sockfd, void *buf, size_t len)
{
    ZARN_CHECK_ARG(buf);
    return static_cast<int>(recv(sockfd, buf, len, 0));
}

int zarn_socket_isreadable(int sockfd)
{
    struct pollfd p {sockfd, POLLIN, 0};
    int ret = poll(&p, 1, 0);
    if (ret < 0 || (p.revents & POLLNVAL))
        return -1;
    return ret > 0 ? 1 : 0;
}

int zarn_socket_fflush(int sockfd)
{
    char buf[1024];
    int total = 0;
    while (zarn_socket_isreadable(sockfd) == 1) {
        ssize_t n = recv(sockfd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        total += static_cast<int>(n);
    }
    return total;
}

int zarn_socket_close(int sockfd)
{
    if (sockfd == ZARN_SOCKET_INVALID_FD)
        return 0;
    int ret = close(sockfd);
    if (ret != 0)
        ZARN_LOGE("close fail, ret: %d", ret);
    return ret;
}

bool zarn_tcp_socket_isclosed(int select_ret, int recv_ret) { return select_ret >= 1 && recv_ret < 1; }

// LAN link operations.

int socket_connect_start(const char *addr, int port)
{
    host_sockets &s = g_sock();
    {
        std::lock_guard<std::mutex> lk(s.lock);
        close_host_socket(s.s_udp_sockfd);
        close_host_socket(s.s_udp_send_sockfd);
        close_host_socket(s.s_tcp_sockfd);
        tcp_client_reset(s);

        int fd = zarn_socket_udp_server_create(ZARN_UDP_RECV_PORT, ZARN_UDP_MULTICAST_GROUP);
        if (fd < 0) {
            ZARN_LOGW("<%d> zarn_socket_udp_server_create is fail!!!", fd);
            return -1;
        }
        s.s_udp_sockfd = fd;
        fd = zarn_socket_udp_server_create(ZARN_UDP_SEND_PORT);
        if (fd < 0) {
            ZARN_LOGW("<%d> zarn_socket_udp_server_create send port is fail!!!", fd);
            return -1;
        }
        s.s_udp_send_sockfd = fd;
        sockets_changed(s);
    }
    if (addr == nullptr || addr[0] == '\0' || port <= 0)
        return 0;

    // Connecting may take seconds (name lookups): the reader keeps running meanwhile.
    int fd = zarn_socket_tcp_client_create(addr, port);
    if (fd < 0) {
        ZARN_LOGW("<%d> zarn_socket_tcp_server_create", fd);
        return -1;
    }
    int on = 1;
    int ret = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (ret != 0) {
        ZARN_LOGW("<%d> setsockopt TCP_NODELAY, ret: %d", -1, ret);
        zarn_socket_close(fd);
        return -1;
    }
    zarn_socket_keepalive(fd, 30, 6, 3);
    zarn_socket_timeout(fd, kLinkSendTimeoutMs, 0);
    std::lock_guard<std::mutex> lk(s.lock);
    close_host_socket(s.s_tcp_sockfd);
    tcp_client_reset(s);
    s.s_tcp_sockfd = fd;
    s.tcp_link_id = next_link_id();
    sockets_changed(s);
    return 0;
}

int socket_connect_stop(void)
{
    host_sockets &s = g_sock();
    std::lock_guard<std::mutex> lk(s.lock);
    int udp = s.s_udp_sockfd;
    int tcp = s.s_tcp_sockfd;
    close_host_socket(s.s_udp_sockfd);
    close_host_socket(s.s_tcp_sockfd);
    tcp_client_reset(s);
    sockets_changed(s);
    ZARN_LOGI("s_udp_sockfd -> %d;s_tcp_sockfd -> %d", udp, tcp);
    return 0;
}

int exhibition_socket_connect_stop(void)
{
    host_sockets &s = g_sock();
    std::lock_guard<std::mutex> lk(s.lock);
    const int udp = s.s_udp_sockfd;
    const int send = s.s_udp_send_sockfd;
    const int tcp = s.s_tcp_sockfd;
    close_host_socket(s.s_udp_sockfd);
    close_host_socket(s.s_udp_send_sockfd);
    close_host_socket(s.s_tcp_sockfd);
    tcp_client_reset(s);
    sockets_changed(s);
    ZARN_LOGI("s_udp_sockfd -> %d;s_udp_send_sockfd -> %d;s_tcp_sockfd -> %d", udp, send, tcp);
    return 0;
}

int socket_connect_read(request_type_t *req)
{
    if (req == nullptr)
        return -1;
    host_sockets &s = g_sock();
    {
        std::lock_guard<std::mutex> lk(s.lock);
        if (s.s_tcp_sockfd != ZARN_SOCKET_INVALID_FD && s.buf_data_flag) {
            tcp_client_sockinfo(s, req);
            tcp_client_take_line(s, req);
            ZARN_LOGD("socket_connect_read,type: %d, size: %d,  data: %s", req->sockinfo.type,
                      static_cast<int>(req->data.size()), zarn_log_length_text(req->data.size()).c_str());
            return 0;
        }
    }
    for (;;) {
        int udp, tcp;
        {
            std::lock_guard<std::mutex> lk(s.lock);
            udp = s.s_udp_sockfd;
            tcp = s.s_tcp_sockfd;
        }
        // Sockets opened or closed meanwhile end the wait (without the signal, a wait of a
        // second at a time picks them up).
        struct pollfd fds[3] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}, {s.changed_fd, POLLIN, 0}};
        int ret = poll(fds, 3, s.changed_fd >= 0 ? -1 : 1000);
        if (ret < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            record_select_failure(err);
            ZARN_LOGW("<%d> socket select, err_str: %d", ret, err);
            return -1;
        }
        if (ret == 0)
            continue;
        if (fds[2].revents & POLLIN) {
            uint64_t count;
            if (read(s.changed_fd, &count, sizeof count) < 0 && errno != EAGAIN)
                ZARN_LOGW("socket change not read: %d", errno);
            continue;
        }
        ZARN_LOGD("select -> %d", ret);

        std::lock_guard<std::mutex> lk(s.lock);
        if (tcp != ZARN_SOCKET_INVALID_FD && tcp == s.s_tcp_sockfd && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (tcp_client_read(s, req) != 0)
                return -1;
            ZARN_LOGD("socket_connect_read,type: %d, size: %d,  data: %s", req->sockinfo.type,
                      static_cast<int>(req->data.size()), zarn_log_length_text(req->data.size()).c_str());
            return 0;
        }
        if (udp == ZARN_SOCKET_INVALID_FD || udp != s.s_udp_sockfd || !(fds[1].revents & (POLLIN | POLLERR)))
            continue;
        char buf[ZARN_SOCKET_DATA_SIZE];
        struct sockaddr_in from {};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(udp, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from), &flen);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n < 1) {
            ZARN_LOGW("<%d> recv faill, str_err: %ld", static_cast<int>(n), static_cast<long>(errno));
            return -1;
        }
        req->data.assign(buf, static_cast<size_t>(n));
        req->sockinfo = dev_socket_t{};
        req->sockinfo.fd = udp;
        req->sockinfo.ip_addr = from;
        req->sockinfo.type = SOCKET_CONNECT_TYPE_UDP;
        ZARN_LOGD("socket_connect_read,type: %d, size: %d,  data: %s", req->sockinfo.type,
                  static_cast<int>(req->data.size()), zarn_log_length_text(req->data.size()).c_str());
        return 0;
    }
}

int socket_connect_write(const char *data, size_t len, const dev_socket_t *sockinfo, const char *mac)
{
    if (data == nullptr || sockinfo == nullptr || len > INT_MAX)
        return -1;
    ZARN_LOGD("socket_connect_write, size: %d, type: %d data: %s", static_cast<int>(len), sockinfo->type,
              log_text(ZARN_LOG_DEBUG, data, len).c_str());
    const char *id = mac ? mac : "";
    zarn_subdev_ref dev = id[0] ? product_get_subdev_form_host(id) : nullptr;

    int ret = -1;
    bool done = false;
    switch (sockinfo->type) {
    case SOCKET_CONNECT_TYPE_UDP: {
        dev_type_t type = DEV_TYPE_NONE;
        if (dev != nullptr)
            product_subdev_with(dev, [&](zarn_subdev_list_t &rec) { type = rec.dev_type; });
        // The mini program is answered where it sent from, also before its record exists.
        bool mini = type == DEV_TYPE_MINIPRO || strcmp(id, ZARN_MINIAPP_ID) == 0;
        struct sockaddr_in to = sockinfo->ip_addr;
        to.sin_family = AF_INET;
        if (!mini)
            to.sin_port = htons(ZARN_UDP_SEND_PORT);
        ZARN_LOGD("udp ip_addr -> %s; port -> %d", zarn_ipv4_text(to).c_str(), ntohs(to.sin_port));
        ret = udp_send_to(mini, to, data, len);
        ZARN_LOGD("ret -> %d", ret);
        done = ret == static_cast<int>(len);
        break;
    }
    case SOCKET_CONNECT_TYPE_TCP: {
        // Given a device id: that record's link; given none (a null mac): the link sockinfo names.
        dev_socket_t link = *sockinfo;
        if (mac != nullptr && dev == nullptr) {
            ZARN_LOGW("the device %s is not exist!", id);
            return -1;
        }
        if (dev != nullptr)
            product_subdev_with(dev, [&](zarn_subdev_list_t &rec) { link = rec.dev_socket; });
        if (link.fd < 1) {
            ZARN_LOGW("the device %s fd is wrong:%d!", id, link.fd);
            return -1;
        }
        bool is_client = false;
        ret = tcp_client_write(link.fd, link.link_id, data, len, &is_client);
        if (!is_client)
            ret = tcp_link_write(link.fd, link.link_id, data, len);
        if (ret == kLinkGone)
            ZARN_LOGW("the device %s link is closed, fd:%d!", id, link.fd);
        done = ret == 0;
        break;
    }
    case SOCKET_CONNECT_TYPE_BROADCAST:
    case SOCKET_CONNECT_TYPE_MULTICAST: {
        struct sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        to.sin_port = htons(ZARN_UDP_SEND_PORT);
        ZARN_LOGD("udp ip_addr -> %s; port -> %d", zarn_ipv4_text(to).c_str(), ZARN_UDP_SEND_PORT);
        ret = udp_send_to(false, to, data, len);
        if (ret < 0)
            ZARN_LOGW("ret -> %d, %d", ret, errno);
        done = ret == static_cast<int>(len);
        break;
    }
    case SOCKET_CONNECT_TYPE_MQTT: {
        char topic[sizeof sockinfo->topic + 1] = {0};
        memcpy(topic, sockinfo->topic, sizeof sockinfo->topic);
        zarn_cloud_publish_fn publish = g_cloud_publish.load();
        ret = (publish ? publish : mqtt_publish_api)(topic, data, static_cast<int>(len), 1,
                                                      strstr(topic, "connect") != nullptr ? 1 : 0);
        if (ret != 0)
            ZARN_LOGW("mqtt_response_api is fail!");
        done = ret == 0;
        break;
    }
    case SOCKET_CONNECT_TYPE_UDS: {
        std::string topic = uds_send_topic_get();
        zarn_local_publish_fn publish = g_local_publish.load();
        ret = (publish ? publish : mqtt_event_publish)(topic.c_str(), data, static_cast<int>(len), 0);
        if (ret != 0)
            ZARN_LOGW("local_mqtt_event_publish is fail!");
        done = ret == 0;
        break;
    }
    default:
        break;
    }
    if (done)
        return 0;
    ZARN_LOGW("<%d> send, err_str: %d", ret, errno);
    return -1;
}

int zarn_socket_handle(void)
{
    pthread_t tid;
    return zarn_pthread_create_detach(&tid, nullptr, socket_handle_task, nullptr, "socket_handle_task");
}

int zarn_subdev_tcp_server_init(void)
{
    std::lock_guard<std::mutex> lk(g_init_lock);
    if (g_tcp_server_started)
        return 0;
    subdev_tcp_link_list_t *list;
    while ((list = zarn_subdev_tcp_link_list_init()) == nullptr)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    subdev_tcp_link_list.store(list);
    pthread_t tid;
    int ret = zarn_pthread_create_detach(&tid, nullptr, zarn_subdev_tcp_server_thread, list,
                                         "zarn_subdev_tcp_server_thread");
    if (ret != 0)
        return ret;
    ret = zarn_pthread_create_detach(&tid, nullptr, zarn_subdev_tcp_recv_thread, list, "zarn_subdev_tcp_recv_thread");
    if (ret == 0)
        g_tcp_server_started = true;
    return ret;
}

int uds_send_topic_set(const char *topic)
{
    if (topic == nullptr)
        return -1;
    size_t len = strlen(topic);
    if (len >= ZARN_UDS_TOPIC_SIZE) {
        ZARN_LOGW("uds_send_topic is too long: %zu", len);
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_topic_lock);
    memset(uds_send_topic, 0, sizeof uds_send_topic);
    memcpy(uds_send_topic, topic, len);
    return 0;
}

std::string uds_send_topic_get(void)
{
    std::lock_guard<std::mutex> lk(g_topic_lock);
    return uds_send_topic;
}

void zarn_subdev_tcp_accept_pause_set_for_test(unsigned ms) { g_accept_pause_ms.store(ms); }

void socket_connect_publishers_set(zarn_cloud_publish_fn cloud, zarn_local_publish_fn local)
{
    g_cloud_publish.store(cloud);
    g_local_publish.store(local);
}

// Sub-device TCP links.

subdev_tcp_link_list_t *zarn_subdev_tcp_link_list_get(void) { return subdev_tcp_link_list.load(); }

subdev_tcp_link_list_t::~subdev_tcp_link_list_t()
{
    if (wake_fd >= 0)
        close(wake_fd);
}

subdev_tcp_link_list_t *zarn_subdev_tcp_link_list_init(void)
{
    auto *list = new subdev_tcp_link_list_t();
    list->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (list->wake_fd < 0) {
        delete list;
        return nullptr;
    }
    return list;
}

subdev_tcp_link_ref zarn_subdev_tcp_link_create(subdev_tcp_link_list_t *list, int fd, const struct sockaddr_in *addr)
{
    (void)list;
    auto link = std::make_shared<subdev_tcp_link_t>();
    link->fd = fd;
    link->link_id = next_link_id();
    link->last_rx_ms.store(steady_ms());
    if (addr != nullptr)
        link->ip_addr = *addr;
    return link;
}

int zarn_subdev_tcp_link_insert(subdev_tcp_link_list_t *list, const subdev_tcp_link_ref &link)
{
    if (list == nullptr || link == nullptr)
        return -1;
    {
        std::lock_guard<std::mutex> lk(list->sem);
        list->header.push_back(link);
        list->list_size++;
        if (link->fd > list->max_fd)
            list->max_fd = link->fd;
    }
    if (list->wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(list->wake_fd, &one, sizeof one);
        (void)r;
    }
    return 0;
}

int zarn_subdev_tcp_link_delete(subdev_tcp_link_list_t *list, int fd)
{
    if (list == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(list->sem);
    if (list->header.empty()) {
        ZARN_LOGW("list haven't any node");
        return -1;
    }
    for (auto it = list->header.begin(); it != list->header.end(); ++it) {
        if ((*it)->fd != fd)
            continue;
        list->header.erase(it);
        list->list_size--;
        if (fd == list->max_fd)
            maxfd_scan(list);
        return 0;
    }
    ZARN_LOGW("list haven't this node");
    return -1;
}

int zarn_subdev_tcp_link_maxfd_update(subdev_tcp_link_list_t *list)
{
    if (list == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(list->sem);
    return maxfd_scan(list);
}

int zarn_subdev_tcp_fd_readset_all(subdev_tcp_link_list_t *list, std::vector<struct pollfd> &fds,
                                   std::vector<subdev_tcp_link_ref> &links)
{
    fds.clear();
    links.clear();
    if (list == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(list->sem);
    for (const auto &l : list->header) {
        fds.push_back({l->fd, POLLIN, 0});
        links.push_back(l);
    }
    return list->max_fd;
}

subdev_tcp_link_ref zarn_subdev_tcp_link_get(subdev_tcp_link_list_t *list, int fd)
{
    if (list == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lk(list->sem);
    for (const auto &l : list->header)
        if (l->fd == fd)
            return l;
    return nullptr;
}

int zarn_subdev_tcp_link_ipaddr_update(subdev_tcp_link_list_t *list, int fd)
{
    if (list == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(list->sem);
    for (const auto &l : list->header) {
        if (l->fd != fd)
            continue;
        struct sockaddr_in peer {};
        socklen_t plen = sizeof peer;
        if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &plen) != 0)
            return -1;
        l->ip_addr = peer;
        return 0;
    }
    return -1;
}

namespace {

int link_bind(int fd, uint64_t link_id, const zarn_subdev_ref &dev, bool proved)
{
    subdev_tcp_link_list_t *list = subdev_tcp_link_list.load();
    if (list == nullptr || dev == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(list->sem);
    for (const auto &l : list->header) {
        if (l->fd == fd && l->link_id == link_id) {
            l->subdev_ptr = dev;
            if (proved)
                l->proved.store(true);
            return 0;
        }
    }
    return -1;
}

} // namespace

int zarn_subdev_tcp_link_dev_bind(int fd, uint64_t link_id, const zarn_subdev_ref &dev)
{
    return link_bind(fd, link_id, dev, false);
}

int zarn_subdev_tcp_link_proved(int fd, uint64_t link_id, const zarn_subdev_ref &dev)
{
    return link_bind(fd, link_id, dev, true);
}

int zarn_subdev_tcp_data_enqueue(subdev_tcp_link_t *link, const char *text, int len)
{
    if (len > ZARN_SUBDEV_TCP_BUF_SIZE) {
        ZARN_LOGW("input data is more than %d bytes", ZARN_SUBDEV_TCP_BUF_SIZE);
        return -1;
    }
    if (link == nullptr || text == nullptr || len <= 0) {
        ZARN_LOGW("link or data is NULL,or dlen <= 0");
        return -1;
    }
    request_type_t req;
    req.key_type = AES_KEY_TYPE_RANDOM;
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.data.assign(text, static_cast<size_t>(len));
    req.sockinfo.fd = link->fd;
    req.sockinfo.ip_addr = link->ip_addr;
    req.sockinfo.type = SOCKET_CONNECT_TYPE_TCP;
    req.sockinfo.link_id = link->link_id;
    int ret = zarn_request_queue_send(&req);
    if (ret != 0)
        ZARN_LOGW("zarn_request_queue_send is fail!");
    return ret;
}

int zarn_subdev_tcp_data_buffer_handle(subdev_tcp_link_t *link, const char *data, int len)
{
    if (link == nullptr || data == nullptr || len <= 0)
        return -1;
    char *buf = link->data_buffer;
    if (link->recv_dlen > 0 && memchr(buf, '{', static_cast<size_t>(link->recv_dlen)) == nullptr)
        link_buffer_keep_from(link, nullptr);
    if (static_cast<long>(link->recv_dlen) + len + 1 > ZARN_SUBDEV_TCP_BUF_SIZE) {
        ZARN_LOGW("buffer data length is %d ,input data is %d,that sum is more than %d,clear it.", link->recv_dlen, len,
                  ZARN_SUBDEV_TCP_BUF_SIZE);
        link_buffer_keep_from(link, nullptr);
        return -1;
    }
    // The buffer is one text: a zero byte (never part of JSON text) is left out.
    for (int i = 0; i < len; ++i)
        if (data[i] != '\0')
            buf[link->recv_dlen++] = data[i];
    buf[link->recv_dlen] = '\0';

    int posted = 0;
    char object[ZARN_SUBDEV_TCP_BUF_SIZE];
    while (link->recv_dlen > 0 && memchr(buf, '{', static_cast<size_t>(link->recv_dlen)) != nullptr) {
        const char *end = zarn_json_package_get(buf, object, sizeof object);
        if (end == nullptr)
            break;
        if (zarn_subdev_tcp_data_enqueue(link, object, static_cast<int>(strlen(object))) != 0) {
            ZARN_LOGW("zarn_subdev_tcp_data_enqueue failed");
            return -1;
        }
        // Only a whole packet counts as the link being in use.
        link->last_rx_ms.store(steady_ms());
        posted++;
        link_buffer_keep_from(link, strchr(end + 1, '{'));
    }
    link_buffer_keep_from(link, link->recv_dlen > 0 ? strchr(buf, '{') : nullptr);
    ZARN_LOGW("haven't json package");
    return posted > 0 ? 0 : -1;
}
