// How it works. Only the reader thread reads and only the request worker writes; the link task
// opens and closes the link socket. The link is a shared holder (opple_link_t): the reader
// takes the current one at the start of every pass and keeps it while it waits and reads, the
// worker keeps it across a write, and closing a link only shuts it down and drops the holder,
// so the descriptor is closed once its last user is done with it. A reader waiting on a link
// that is being closed wakes at once (the shutdown makes it readable); the 0 bytes it then
// reads count as a lost link only while that link is still the current one.
//
// The stream buffer belongs to the reader; its lock only keeps a test's stop from meeting a
// pass. Every write to it is bounded by opple_stream_append.
#include "opple_socket.h"

#include "opple_gateway.h"
#include "opple_message.h"
#include "opple_server.h"
#include "zarn_log.h"
#include "zarn_utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> g_udp_fd{-1};

std::mutex g_link_lock;
opple_link_ptr g_link;
uint64_t g_link_gen = 0;

std::mutex g_stream_lock;
opple_stream_t g_stream;

std::atomic<unsigned> g_write_pause_ms{200};

std::mutex g_thread_lock;
std::thread g_reader;

void close_fd(int fd)
{
    if (fd >= 0 && close(fd) != 0)
        ZARN_LOGE("close fail, ret: %d", errno);
}

// Sends all n bytes (short sends are finished); false at the first failure.
bool send_all(int fd, const char *data, size_t n, const sockaddr_in *to)
{
    while (n > 0) {
        ssize_t w = to != nullptr ? sendto(fd, data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(to), sizeof *to)
                                  : send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 1) {
            ZARN_LOGW("<%d> send, err_str: %d", fd, errno);
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The link counts as lost only when it is still the current one.
void link_lost(const opple_link_ptr &link, int err)
{
    {
        std::lock_guard<std::mutex> lk(g_link_lock);
        if (g_link != link)
            return;
    }
    ZARN_LOGW("receive erro : %d ,set proxy to disconnect", err);
    proxy_sigle_disconnect();
}

void socket_handle_task()
{
    request_type_t rec;
    while (!opple_stopping()) {
        rec.data.clear();
        rec.size = 0;
        const int rc = socket_connect_read(rec);
        if (rc == 0 && rec.size > 0) {
            request_type_t out = std::move(rec);
            rec = request_type_t();
            if (zarn_request_queue_send(std::move(out)) != 0)
                ZARN_LOGW("zarn_request_queue_send is fail!");
            opple_sleep(std::chrono::milliseconds(50));
        } else {
            opple_sleep(std::chrono::seconds(1));
        }
    }
}

} // namespace

opple_link_t::~opple_link_t() { close_fd(fd); }

int zarn_socket_udp_server_create(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZARN_LOGW("socket create:%d", errno);
        return -1;
    }
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        ZARN_LOGW("socket setsockopt: %d", errno);
        close_fd(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ZARN_LOGW("socket bind:%d", errno);
        close_fd(fd);
        return -1;
    }
    return fd;
}

int zarn_socket_tcp_client_create_by_ip(uint32_t addr, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZARN_LOGW("socket create: sockfd: %d", fd);
        return -1;
    }
    // A gateway that vanished from the LAN must not hold the link task for minutes.
    timeval tv{OPPLE_CONNECT_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = port;
    int ret;
    do {
        ret = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } while (ret != 0 && errno == EINTR);
    if (ret != 0) {
        ZARN_LOGW("socket connect, ret: %d, ip: %s, port: %d", ret, zarn_ipv4_text(a).c_str(), ntohs(port));
        close_fd(fd);
        return -1;
    }
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return fd;
}

int opple_udp_fd(void) { return g_udp_fd.load(); }
void opple_udp_fd_set(int fd) { g_udp_fd.store(fd); }

void opple_link_open(int fd)
{
    opple_link_ptr old;
    {
        std::lock_guard<std::mutex> lk(g_link_lock);
        old = std::move(g_link);
        g_link = std::make_shared<const opple_link_t>(fd, ++g_link_gen);
    }
    if (old)
        shutdown(old->fd, SHUT_RDWR);
}

void opple_link_close(void)
{
    opple_link_ptr old;
    {
        std::lock_guard<std::mutex> lk(g_link_lock);
        old = std::move(g_link);
        g_link.reset();
    }
    if (old)
        shutdown(old->fd, SHUT_RDWR);
}

opple_link_ptr opple_link_get(void)
{
    std::lock_guard<std::mutex> lk(g_link_lock);
    return g_link;
}

int socket_connect_read(request_type_t &rec)
{
    const int udp = opple_udp_fd();
    const opple_link_ptr link = opple_link_get();
    fd_set rd;
    FD_ZERO(&rd);
    int maxfd = -1;
    if (udp >= 0) {
        FD_SET(udp, &rd);
        maxfd = udp;
    }
    if (link) {
        FD_SET(link->fd, &rd);
        maxfd = std::max(maxfd, link->fd);
    }
    timeval tv{1, 0};
    const int n = select(maxfd + 1, &rd, nullptr, nullptr, &tv);
    if (n < 0) {
        if (errno == EINTR)
            return 0;
        ZARN_LOGW("Error type: %s , code:%d", strerror(errno), errno);
        if (link)
            link_lost(link, errno);
        return -1;
    }
    std::lock_guard<std::mutex> slk(g_stream_lock);
    if (n > 0 && link && FD_ISSET(link->fd, &rd)) {
        uint8_t buf[OPPLE_TCP_READ];
        ssize_t got;
        do {
            got = recv(link->fd, buf, sizeof buf, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            opple_stream_clear(&g_stream);
            link_lost(link, got < 0 ? errno : 0);
            return -1;
        }
        const int before = g_stream.len;
        if (!opple_stream_append(&g_stream, buf, static_cast<size_t>(got))) {
            ZARN_LOGW("tcp buffer receive more than %d , received  %d ,give up", static_cast<int>(OPPLE_STREAM_CAP),
                      before + static_cast<int>(got));
        } else if (static_cast<size_t>(got) == sizeof buf) {
            ZARN_LOGI("receive full buffer.just saved it");
        } else {
            ZARN_LOGI("receive done, buffer receive %d bytes data.", static_cast<int>(got));
        }
    }
    rec.data.assign(OPPLE_READ_BUF, '\0');
    size_t delivered = 0;
    if (n > 0 && udp >= 0 && FD_ISSET(udp, &rd)) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t got;
        do {
            got = recvfrom(udp, rec.data.data(), OPPLE_READ_BUF - 1, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            ZARN_LOGW("<%d> recv faill, str_err: %d", udp, errno);
            rec.data.clear();
            return -1;
        }
        delivered = static_cast<size_t>(got);
        rec.sockinfo = dev_socket_t();
        rec.sockinfo.fd = udp;
        rec.sockinfo.ip_addr = from;
        rec.sockinfo.type = SOCKET_CONNECT_TYPE_UDP;
    } else if (g_stream.len > 0) {
        ZARN_LOGI("have %d bytes data waitting to handle", g_stream.len);
        const int got = opple_frame_data_extract(&g_stream, rec.data.data(), static_cast<int>(OPPLE_READ_BUF));
        if (got > 0) {
            delivered = static_cast<size_t>(got);
            rec.sockinfo = dev_socket_t();
            rec.sockinfo.fd = link ? link->fd : -1;
            rec.sockinfo.type = SOCKET_CONNECT_TYPE_TCP;
        }
    }
    rec.data.resize(delivered);
    rec.size = static_cast<uint32_t>(delivered);
    rec.data_type = DATA_TYPE_NEED_PARSE;
    return 0;
}

int socket_connect_write(const char *data, size_t size, const dev_socket_t *destination, const char *)
{
    if (data == nullptr || destination == nullptr)
        return -1;
    switch (destination->type) {
    case SOCKET_CONNECT_TYPE_UDP:
        return send_all(opple_udp_fd(), data, size, &destination->ip_addr) ? 0 : -1;
    case SOCKET_CONNECT_TYPE_BROADCAST:
        return send_all(destination->fd, data, size, &destination->ip_addr) ? 0 : -1;
    case SOCKET_CONNECT_TYPE_TCP: {
        if (destination->fd < 1) {
            ZARN_LOGW("tcp send error!");
            return -1;
        }
        send_all(destination->fd, data, size, nullptr);
        const bool ok = send_all(destination->fd, "\n", 1, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(g_write_pause_ms.load()));
        return ok ? 0 : -1;
    }
    default:
        return -1;
    }
}

int zarn_socket_handle(void)
{
    std::lock_guard<std::mutex> lk(g_thread_lock);
    if (g_reader.joinable())
        return 0;
    try {
        g_reader = std::thread(socket_handle_task);
    } catch (const std::system_error &) {
        ZARN_LOGW("create socket_handle_task thread failed!!!");
        return -1;
    }
    return 0;
}

void opple_tcp_write_pause_ms_set(unsigned ms) { g_write_pause_ms = ms; }

void opple_socket_stop(void)
{
    std::thread reader;
    {
        std::lock_guard<std::mutex> lk(g_thread_lock);
        reader.swap(g_reader);
    }
    if (reader.joinable())
        reader.join();
    opple_link_close();
    close_fd(g_udp_fd.exchange(-1));
    std::lock_guard<std::mutex> slk(g_stream_lock);
    opple_stream_clear(&g_stream);
}
