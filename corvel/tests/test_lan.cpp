// The LAN side in a test namespace: sub-device TCP links on port 1813 and their framing, the
// UDP sockets on 5000 and 5001, the line-framed TCP client, and socket_connect_write by link
// kind. Peers are plain sockets of this process; their descriptors are moved above 500 so the
// host's own descriptors (accepted links) are the low ones, as on the box.
#include "core/zarn_registry.h"
#include "core/zarn_request.h"
#include "core/zarn_socket.h"

#include "corvel_testkit.h"
#include "zarn_event_loop.h"
#include "zarn_log.h"
#include "zarn_log_limit.h"
#include "zarn_settings.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace corvel_test;
using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

// Counts each event 4116 the loop reports. It is atomic because the close tests poll it from the
// test thread while events are delivered.
std::atomic<int> g_connect_uploads{0};

// Event callback given to zarn_event_loop_init. It counts only event 4116 and returns 0 for every
// event, so the close tests can tell whether a close raised that event and how many times.
int record_event(zarn_event_loop_t event, void *)
{
    if (event == 4116)
        g_connect_uploads++;
    return 0;
}

// Gives the port a peer socket's own end is bound to. The TCP tests compare it with the port in a
// record's sockinfo to show that the record names the link's far side. If getsockname fails, the
// zeroed address gives 0.
uint16_t local_port(int fd)
{
    struct sockaddr_in a {};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Sends the whole text and asserts that every byte went. A fatal assert inside a void helper
// returns only from the helper, so the calling test goes on.
void write_all(int fd, const std::string &text)
{
    ASSERT_EQ(zarn_socket_send_all(fd, text.data(), text.size()), static_cast<int>(text.size()));
}

// Whatever arrives on a stream within the time (stops early once `until` bytes are held).
std::string read_for(int fd, std::chrono::milliseconds limit, size_t until = SIZE_MAX)
{
    std::string got;
    // The deadline is fixed once, so each poll waits only for what is left: with a 3000 ms limit
    // and 1200 ms gone, the next poll gets 1800 ms.
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Stops once the time is up. A negative remainder passed to poll would block with no
        // limit.
        if (left.count() <= 0)
            break;
        struct pollfd p {fd, POLLIN, 0};
        // No data in time, or a poll error, ends the read with what is held.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // recv gives 0 when the host closed the stream and -1 on an error. Either way the bytes
        // read so far are returned, so an empty result can mean a close or silence.
        if (n <= 0)
            break;
        // The until check counts bytes after each recv, so the result may run past until by up to
        // one 2048-byte read.
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// One received datagram: its bytes, the sender's address and port, and the destination address
// taken from the IP_PKTINFO control message. The destination is what tells a broadcast from a
// unicast.
struct Datagram {
    std::string data;
    struct sockaddr_in from {};
    // Filled only when the kernel attaches IP_PKTINFO, which the receiving socket must have asked
    // for; otherwise it stays 0.0.0.0.
    struct in_addr to {};
};

// Waits up to ms for one datagram and fills d. It returns false on timeout or on a poll or recvmsg
// error, and then d.data keeps its earlier contents.
bool udp_recv(int fd, Datagram &d, int ms = 3000)
{
    struct pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char buf[6000];
    char ctrl[256];
    struct iovec iov {buf, sizeof buf};
    struct msghdr msg {};
    msg.msg_name = &d.from;
    msg.msg_namelen = sizeof d.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for the control messages, among them IP_PKTINFO with the address the datagram was sent
    // to.
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0)
        return false;
    d.data.assign(buf, static_cast<size_t>(n));
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            d.to = reinterpret_cast<struct in_pktinfo *>(CMSG_DATA(c))->ipi_addr;
    }
    return true;
}

// The address of the test namespace's own interface (sim/nsrun gives it).
std::string ns_ip()
{
    const char *cidr = getenv("ZARN_NS_IP");
    const std::string text = cidr != nullptr ? cidr : "192.0.2.10/24";
    return text.substr(0, text.find('/'));
}

// True when the host closes the stream within the time (whatever it sent before).
bool closed_by_host(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        struct pollfd p {fd, POLLIN, 0};
        // A poll timeout, a poll error or an expired deadline means the link stayed open, so the
        // answer is false.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[256];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Data is read and discarded until recv gives 0 (an orderly close) or -1 (e.g. a reset);
        // either counts as closed.
        if (n <= 0)
            return true;
    }
}

// Registers a sub-device with id as its mac, a fixed mid of 1001, the given type and the socket it
// is heard on, marked online. Tests check the returned reference against nullptr.
zarn_subdev_ref add_device(const char *id, dev_type_t type, const dev_socket_t &sock)
{
    zarn_subdev_list_t rec;
    // snprintf with the field size cuts a longer id and always ends it with a NUL.
    snprintf(rec.mac, sizeof rec.mac, "%s", id);
    snprintf(rec.mid, sizeof rec.mid, "%s", "1001");
    rec.dev_type = type;
    rec.dev_socket = sock;
    rec.online = 1;
    return product_add_subdev_to_host(&rec);
}

// Fixture over one LAN side per process. The suite creates the request queue, the event loop with
// record_event and the LAN side once. Each test resets the registry, drains leftover records and
// closes only the peers it kept.
class Lan : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Outside the test namespace the suite starts nothing and root_ stays null.
        if (!zarn_test::in_test_namespace())
            return;
        root_ = new TempRoot();
        // Records from every link kind arrive in this queue, which next_record and drain read. -1
        // is its failure value.
        ASSERT_NE(zarn_request_queue_create(), -1);
        ASSERT_EQ(zarn_event_loop_init(record_event), 0);
        ASSERT_TRUE(lan_side_start(false));
    }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        // Each test starts at info level; several tests wait for reader lines such as the
        // disconnect and rlen ones.
        zarn_log_level_set(ZARN_LOG_INFO);
        // Each test starts with no registered sub-devices, so ids added by earlier tests cannot
        // answer a write.
        product_registry_reset_for_test();
        // Drops records left by earlier tests, so next_record sees only this test's records.
        drain();
    }
    void TearDown() override
    {
        // Closes only the descriptors passed to keep. Tests that close a peer themselves erase it
        // first, so a descriptor number already reused by another peer is not closed twice.
        for (int fd : peers_)
            close(fd);
        // Passes null for both publishers after every test, undoing the recorders
        // PublishesByLinkKind installs.
        socket_connect_publishers_set(nullptr, nullptr);
    }
    static void drain()
    {
        request_type_t r;
        // A zero wait takes only what is queued now; the loop ends at the first call that returns
        // nonzero.
        while (zarn_request_queue_recv_for(&r, 0) == 0) {
        }
    }
    int keep(int fd)
    {
        // Records fd for TearDown and returns it unchanged, so a failed peer of -1 is kept too.
        peers_.push_back(fd);
        return fd;
    }
    // True only when a record arrived within ms.
    static bool next_record(request_type_t &r, int ms = 5000) { return zarn_request_queue_recv_for(&r, ms) == 0; }
    // Links the TCP server holds now.
    static int held()
    {
        // Reads the count under the list's own mutex while the server may be accepting or closing
        // links.
        subdev_tcp_link_list_t *list = zarn_subdev_tcp_link_list_get();
        std::lock_guard<std::mutex> lk(list->sem);
        return list->list_size;
    }
    // A connected sub-device whose link is accepted and read: its first record.
    request_type_t connected(int &fd, const std::string &hello = "{\"t\":\"hello\"}")
    {
        // Opens a peer to the host's sub-device TCP server and shows the link is served by sending
        // hello and reading it back as the first record. The record's sockinfo then names this
        // link.
        fd = keep(tcp_peer());
        return served(fd, hello);
    }
    // The same from a source address of its own.
    request_type_t connected_from(const char *ip, int &fd, const std::string &hello = "{\"t\":\"hello\"}")
    {
        fd = keep(tcp_peer_from(ip));
        return served(fd, hello);
    }
    request_type_t served(int fd, const std::string &hello)
    {
        EXPECT_GE(fd, 0);
        write_all(fd, hello);
        request_type_t r;
        // Non-fatal checks: a link that is not served still returns a record, and the test fails
        // later at its own checks.
        EXPECT_TRUE(next_record(r)) << "the link was not served";
        EXPECT_EQ(r.data, hello);
        return r;
    }

    // Test root that the settings tests write /etc/zarn/settings.json into before each
    // zarn_settings_reload.
    static TempRoot *root_;
    std::vector<int> peers_;
};
TempRoot *Lan::root_ = nullptr;

// ---- TCP links: framing ----

TEST_F(Lan, TwoObjectsInOneWriteBecomeTwoRecordsInOrder)
{
    int fd = keep(tcp_peer());
    ASSERT_GE(fd, 0);
    // Both objects go out in one write, so the host must split them within a single read.
    write_all(fd, "{\"t\":\"a\",\"n\":1}{\"t\":\"b\",\"n\":2}");
    request_type_t r1, r2;
    ASSERT_TRUE(next_record(r1));
    ASSERT_TRUE(next_record(r2));
    EXPECT_EQ(r1.data, "{\"t\":\"a\",\"n\":1}");
    EXPECT_EQ(r2.data, "{\"t\":\"b\",\"n\":2}");
    for (const request_type_t *r : {&r1, &r2}) {
        EXPECT_EQ(r->data_type, DATA_TYPE_NEED_PARSE);
        EXPECT_EQ(r->sockinfo.type, SOCKET_CONNECT_TYPE_TCP);
        EXPECT_GT(r->sockinfo.fd, 0);
        EXPECT_NE(r->sockinfo.link_id, 0u);
        EXPECT_EQ(ip_of(r->sockinfo.ip_addr), "127.0.0.1");
        EXPECT_EQ(ntohs(r->sockinfo.ip_addr.sin_port), local_port(fd));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(r->ctx));
    }
    // Both records come from one link, so they share its link id.
    EXPECT_EQ(r1.sockinfo.link_id, r2.sockinfo.link_id);
}

TEST_F(Lan, ObjectSplitOverThreeWritesBecomesOneRecord)
{
    int fd;
    connected(fd);
    write_all(fd, "{\"t\":\"hb\",");
    // The pause lets the host read the first fragment on its own before the rest arrives.
    std::this_thread::sleep_for(150ms);
    // The brace inside the string must not close anything. After this fragment one object is still
    // open: the inner object opens and closes, and the outer one stays open.
    write_all(fd, "\"n\":{\"x\":\"}\"}");
    request_type_t r;
    // 300 ms with no record shows the reader holds the partial object instead of posting it.
    EXPECT_FALSE(next_record(r, 300)) << "posted before the object was complete: " << r.data;
    write_all(fd, "}");
    ASSERT_TRUE(next_record(r));
    EXPECT_EQ(r.data, "{\"t\":\"hb\",\"n\":{\"x\":\"}\"}}");
    EXPECT_FALSE(next_record(r, 200));
}

TEST_F(Lan, ObjectsAreCutByBracesOutsideStrings)
{
    struct Case {
        std::string sent;
        std::vector<std::string> posted;
    };
    // Each case is written alone on one link: braces inside a string, an escaped quote before a
    // brace, CR LF around an object, text with no braces, and text between two objects, which is
    // dropped.
    const Case cases[] = {
        {"{\"s\":\"a}b{c\",\"n\":1}", {"{\"s\":\"a}b{c\",\"n\":1}"}},
        {"{\"e\":\"q\\\"}\"}", {"{\"e\":\"q\\\"}\"}"}},
        {"\r\n{\"a\":1}\r\n", {"{\"a\":1}"}},
        {"noise without braces", {}},
        {"{\"a\":1} between {\"b\":[{}]}", {"{\"a\":1}", "{\"b\":[{}]}"}},
    };
    int fd;
    connected(fd);
    for (const Case &c : cases) {
        write_all(fd, c.sent);
        for (const std::string &want : c.posted) {
            request_type_t r;
            ASSERT_TRUE(next_record(r)) << c.sent;
            EXPECT_EQ(r.data, want) << c.sent;
        }
        request_type_t extra;
        // 200 ms with no further record shows the case posted nothing beyond its expected objects.
        EXPECT_FALSE(next_record(extra, 200)) << c.sent << " also posted " << extra.data;
    }
}

TEST_F(Lan, OverlongUnfinishedObjectIsDroppedAndTheLinkKeepsWorking)
{
    int fd;
    connected(fd);
    LogCapture log;
    // 6000 bytes of an unfinished string pass the 5120-byte limit, so the buffer is cleared with
    // the log line awaited below.
    write_all(fd, "{\"pad\":\"" + std::string(6000, 'x'));
    ASSERT_TRUE(wait_log(log, "that sum is more than 5120,clear it."));
    request_type_t r;
    EXPECT_FALSE(next_record(r, 300)) << r.data;
    // The quote and brace left over from the dropped object open nothing, so only the next
    // complete object is posted.
    write_all(fd, "\"}{\"t\":\"after\"}");
    ASSERT_TRUE(next_record(r));
    EXPECT_EQ(r.data, "{\"t\":\"after\"}");
}

// ---- TCP links: writes and closes ----

TEST_F(Lan, ReplyGoesOutOnTheDevicesLinkFollowedByNewline)
{
    int fd;
    request_type_t first = connected(fd);
    // The device is registered on the link's sockinfo, so the write below finds its link by id.
    zarn_subdev_ref dev = add_device("a1b2c3d4e5f601", DEV_TYPE_WIFI, first.sockinfo);
    ASSERT_NE(dev, nullptr);

    // The reply is longer than read_for's 2048-byte buffer, so the peer must read it over more
    // than one recv.
    const std::string reply = "{\"t\":\"pack\",\"pack\":\"" + std::string(3000, 'A') + "\"}";
    dev_socket_t where = first.sockinfo;
    EXPECT_EQ(socket_connect_write(reply.data(), reply.size(), &where, "a1b2c3d4e5f601"), 0);
    // The host appends one newline; reading until reply.size() + 1 bytes waits for it.
    EXPECT_EQ(read_for(fd, 3000ms, reply.size() + 1), reply + "\n");
}

TEST_F(Lan, TcpWriteRefusals)
{
    // Only the link passed to the write. Each case's registered socket, set below, is what the
    // refusal reports.
    dev_socket_t bad_fd;
    bad_fd.type = SOCKET_CONNECT_TYPE_TCP;
    struct Case {
        const char *id;
        int fd;
        const char *warning;
    };
    // An unregistered id, then registered ids with fd 0, with fd -1, and with fd 3 under a link id
    // that no open link carries.
    const Case cases[] = {
        {"nosuchdevice01", 7, "the device nosuchdevice01 is not exist!"},
        {"a1b2c3d4e5f602", 0, "the device a1b2c3d4e5f602 fd is wrong:0!"},
        {"a1b2c3d4e5f603", -1, "the device a1b2c3d4e5f603 fd is wrong:-1!"},
        {"a1b2c3d4e5f604", 3, "the device a1b2c3d4e5f604 link is closed, fd:3!"}, // no link 3 with that id
    };
    for (const Case &c : cases) {
        if (strcmp(c.id, "nosuchdevice01") != 0) {
            dev_socket_t s = bad_fd;
            s.fd = c.fd;
            // 2^40 is used as a link id that names no open link, so fd 3 matches nothing.
            s.link_id = uint64_t{1} << 40;
            ASSERT_NE(add_device(c.id, DEV_TYPE_WIFI, s), nullptr);
        }
        LogCapture log;
        // Every refusal returns -1 and logs the device and the reason.
        EXPECT_EQ(socket_connect_write("{}", 2, &bad_fd, c.id), -1) << c.id;
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
    }
}

TEST_F(Lan, ReusedDescriptorIsNeverWrittenForTheOldDevice)
{
    int a;
    request_type_t ra = connected(a);
    zarn_subdev_ref old_dev = add_device("a1b2c3d4e5f611", DEV_TYPE_WIFI, ra.sockinfo);
    ASSERT_NE(old_dev, nullptr);

    LogCapture log;
    // Erasing the peer keeps TearDown from closing a number the next peer may be given.
    close(a);
    peers_.erase(std::find(peers_.begin(), peers_.end(), a));
    // NULL because the device was only registered on the link's sockinfo, never bound to the link.
    ASSERT_TRUE(wait_log(log, "device NULL tcp disconnect"));

    int b;
    request_type_t rb = connected(b, "{\"t\":\"second\"}");
    // The host is given the lowest free descriptor, so the new link takes the one just freed. The
    // test depends on this reuse.
    ASSERT_EQ(rb.sockinfo.fd, ra.sockinfo.fd) << "the new link did not get the old descriptor";
    // Only the link id tells the two links apart.
    EXPECT_NE(rb.sockinfo.link_id, ra.sockinfo.link_id);

    log.clear();
    // The old device's sockinfo still names the reused fd, but its link id matches no open link.
    // The write is refused and b receives nothing.
    EXPECT_EQ(socket_connect_write("{\"for\":\"old\"}", 13, &ra.sockinfo, "a1b2c3d4e5f611"), -1);
    EXPECT_TRUE(log.contains("the device a1b2c3d4e5f611 link is closed")) << log.text();
    EXPECT_EQ(read_for(b, 300ms), "");

    ASSERT_NE(add_device("a1b2c3d4e5f612", DEV_TYPE_WIFI, rb.sockinfo), nullptr);
    EXPECT_EQ(socket_connect_write("{\"for\":\"new\"}", 13, &rb.sockinfo, "a1b2c3d4e5f612"), 0);
    // 13 bytes plus the newline.
    EXPECT_EQ(read_for(b, 3000ms, 14), "{\"for\":\"new\"}\n");
}

TEST_F(Lan, ClosedLinkTakesItsBoundDeviceOffline)
{
    int fd;
    request_type_t first = connected(fd);
    zarn_subdev_ref dev = add_device("a1b2c3d4e5f621", DEV_TYPE_WIFI, first.sockinfo);
    ASSERT_NE(dev, nullptr);
    // Binding needs fd and link id to name one open link; an id 1000 higher names none and gives
    // -1.
    ASSERT_EQ(zarn_subdev_tcp_link_dev_bind(first.sockinfo.fd, first.sockinfo.link_id + 1000, dev), -1)
        << "bound with a link id that names no link";
    ASSERT_EQ(zarn_subdev_tcp_link_dev_bind(first.sockinfo.fd, first.sockinfo.link_id, dev), 0);

    // Taken before the close, so exactly one new event 4116 can be checked.
    int uploads = g_connect_uploads.load();
    LogCapture log;
    close(fd);
    // peers_ held only fd here, so clearing it equals erasing it.
    peers_.clear();
    ASSERT_TRUE(wait_log(log, "device a1b2c3d4e5f621 tcp disconnect............."));
    // Polls up to 3 s in 10 ms steps, since the event may come after the log line.
    auto end = std::chrono::steady_clock::now() + 3s;
    while (g_connect_uploads.load() == uploads && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(g_connect_uploads.load(), uploads + 1) << "event 4116 once";

    dev_socket_t now;
    uint8_t online = 1;
    ASSERT_TRUE(product_subdev_with(dev, [&](zarn_subdev_list_t &rec) {
        now = rec.dev_socket;
        online = rec.online;
    }));
    EXPECT_EQ(online, 0);
    // The close set the record's fd to -1, which is why the later write reports fd -1.
    EXPECT_EQ(now.fd, -1);
    log.clear();
    EXPECT_EQ(socket_connect_write("{}", 2, &first.sockinfo, "a1b2c3d4e5f621"), -1);
    EXPECT_TRUE(log.contains("fd is wrong:-1!"));
}

TEST_F(Lan, BoundDeviceThatMovedToAnotherLinkStaysOnline)
{
    int a, b;
    request_type_t ra = connected(a);
    request_type_t rb = connected(b, "{\"t\":\"b\"}");
    zarn_subdev_ref dev = add_device("a1b2c3d4e5f631", DEV_TYPE_WIFI, ra.sockinfo);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(zarn_subdev_tcp_link_dev_bind(ra.sockinfo.fd, ra.sockinfo.link_id, dev), 0);
    // The device is now heard on link b.
    product_subdev_with(dev, [&](zarn_subdev_list_t &rec) { rec.dev_socket = rb.sockinfo; });

    int uploads = g_connect_uploads.load();
    LogCapture log;
    close(a);
    // a was kept first, so it is at the front of peers_.
    peers_.erase(peers_.begin());
    ASSERT_TRUE(wait_log(log, "device a1b2c3d4e5f631 tcp disconnect"));
    // 300 ms gives a late event time to show. The count must not move, because the record names
    // link b rather than the closed a.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(g_connect_uploads.load(), uploads);
    uint8_t online = 0;
    product_subdev_with(dev, [&](zarn_subdev_list_t &rec) { online = rec.online; });
    EXPECT_EQ(online, 1);

    // Link b still reads and writes.
    write_all(b, "{\"t\":\"still\"}");
    request_type_t r;
    ASSERT_TRUE(next_record(r));
    EXPECT_EQ(r.data, "{\"t\":\"still\"}");
    EXPECT_EQ(socket_connect_write("ok", 2, &rb.sockinfo, "a1b2c3d4e5f631"), 0);
    // 2 bytes plus the newline.
    EXPECT_EQ(read_for(b, 3000ms, 3), "ok\n");
}

// The server holds at most "subdev_tcp_links_max" links: one more closes the link that has
// been quiet longest, with a log line, and a device bound to it goes offline. Only a whole packet
// counts: bytes that make none leave a link as quiet as it was.
TEST_F(Lan, NewLinkPastTheBoundClosesTheQuietestOne)
{
    // A bound of three links for this test.
    root_->write("/etc/zarn/settings.json", R"({"subdev_tcp_links_max":3})");
    zarn_settings_reload();
    // Accepts without a pause until it is set back to 1000 at the end.
    zarn_subdev_tcp_accept_pause_set_for_test(0);
    // Waits until links of earlier tests are gone, so the three below are the only ones held.
    ASSERT_TRUE(eventually([&] { return held() == 0; })) << "links of earlier tests are still open";
    int a, b, c;
    request_type_t ra = connected(a, "{\"t\":\"a\"}");
    request_type_t rb = connected(b, "{\"t\":\"b\"}");
    connected(c, "{\"t\":\"c\"}");
    zarn_subdev_ref dev = add_device("a1b2c3d4e5f651", DEV_TYPE_WIFI, rb.sockinfo);
    // b's device is bound to its link, so closing b must take it offline.
    ASSERT_EQ(zarn_subdev_tcp_link_dev_bind(rb.sockinfo.fd, rb.sockinfo.link_id, dev), 0);
    // a speaks again, b sends the start of a packet only: b has been quiet longest.
    write_all(a, "{\"t\":\"a2\"}");
    request_type_t r;
    ASSERT_TRUE(next_record(r));
    LogCapture log;
    // Five bytes that make no packet: the read is logged, but b stays as quiet as it was before
    // a's packet.
    write_all(b, "{\"t\":");
    ASSERT_TRUE(wait_log(log, "rlen:5 ,data:<5 bytes>")) << "the bytes were not read\n" << log.text();

    int d;
    // The fourth link passes the bound of three, so b, quiet longest, is closed.
    connected(d, "{\"t\":\"d\"}");
    // An empty result alone could also mean silence; the log line and the offline check confirm
    // the close.
    EXPECT_EQ(read_for(b, 3000ms), "") << "b was not closed";
    EXPECT_TRUE(log.contains("tcp links reach 3, the idlest one is closed")) << log.text();
    ASSERT_TRUE(eventually([&] { return field(dev, &zarn_subdev_list_t::online) == 0; }));
    // a, c and d remain.
    EXPECT_EQ(held(), 3);
    for (int fd : {a, c, d}) {
        write_all(fd, "{\"t\":\"still\"}");
        ASSERT_TRUE(next_record(r));
        EXPECT_EQ(r.data, "{\"t\":\"still\"}");
    }
    // Puts back the accept pause and empty settings for later tests.
    zarn_subdev_tcp_accept_pause_set_for_test(1000);
    root_->write("/etc/zarn/settings.json", "{}");
    zarn_settings_reload();
}

// A link that a registered device has proved itself on (a packet opened with its own key) is
// never closed for a new link: one peer address holds its share ("subdev_tcp_links_per_peer")
// and gives up its own idlest link for a new one, the bound closes the idlest unproved link, and
// when every link is proved a new one is refused.
TEST_F(Lan, ProvedLinksAreClosedLastAndOnePeerHoldsItsShare)
{
    // Four links in all, at most two per peer address.
    root_->write("/etc/zarn/settings.json", R"({"subdev_tcp_links_max":4,"subdev_tcp_links_per_peer":2})");
    zarn_settings_reload();
    zarn_subdev_tcp_accept_pause_set_for_test(0);
    subdev_tcp_link_list_t *list = zarn_subdev_tcp_link_list_get();
    ASSERT_TRUE(eventually([&] { return held() == 0; })) << "links of earlier tests are still open";
    // Registers a device on the link and marks the link proved; the call must return 0 for a
    // matching fd and link id.
    auto prove = [](const request_type_t &r, const char *id) {
        zarn_subdev_ref dev = add_device(id, DEV_TYPE_WIFI, r.sockinfo);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(zarn_subdev_tcp_link_proved(r.sockinfo.fd, r.sockinfo.link_id, dev), 0);
    };
    // The device speaks first and then stays quiet: every other link is newer.
    int dev;
    // The proved link is the oldest one, so only proof keeps it from being closed first.
    prove(connected_from("127.0.0.11", dev, "{\"t\":\"dev\"}"), "a1b2c3d4e5f661");

    LogCapture log;
    int a1, a2, a3;
    connected_from("127.0.0.12", a1);
    connected_from("127.0.0.12", a2);
    connected_from("127.0.0.12", a3);
    EXPECT_TRUE(closed_by_host(a1)) << "the peer's idlest link stayed";
    EXPECT_TRUE(log.contains("tcp links of 127.0.0.12 reach 2, its idlest one is closed")) << log.text();
    int b1, b2, c1;
    connected_from("127.0.0.13", b1);
    request_type_t rb2 = connected_from("127.0.0.13", b2);
    // b2 makes five links against the bound of four. The idlest unproved link, a2, is closed and
    // the older proved one is skipped.
    EXPECT_TRUE(closed_by_host(a2));
    request_type_t rc1 = connected_from("127.0.0.14", c1);
    // c1 passes the bound again, so a3 is closed.
    EXPECT_TRUE(closed_by_host(a3));
    // dev, b1, b2 and c1 remain.
    ASSERT_TRUE(eventually([&] { return held() == 4; })) << held();

    // Every link proved: a new one is refused, and the device's link still carries its packets.
    prove(rb2, "a1b2c3d4e5f662");
    // b1 has no device to prove it, so below its link is found by peer address and marked proved
    // directly.
    prove(rc1, "a1b2c3d4e5f663");
    subdev_tcp_link_ref b1_link;
    {
        std::lock_guard<std::mutex> lk(list->sem);
        for (const subdev_tcp_link_ref &l : list->header)
            if (l->ip_addr.sin_addr.s_addr == addr_of("127.0.0.13", 0).sin_addr.s_addr && l->fd != rb2.sockinfo.fd)
                b1_link = l;
    }
    ASSERT_TRUE(b1_link);
    b1_link->proved.store(true);
    int d1 = keep(tcp_peer_from("127.0.0.15"));
    ASSERT_GE(d1, 0);
    // With all four links proved, the new link is closed by the host.
    EXPECT_TRUE(closed_by_host(d1)) << "a proved link was closed for a new one";
    EXPECT_TRUE(wait_log(log, "every one to close is a proved device's")) << log.text();
    // Every refused peer is named, not only the first of a burst.
    int d2 = keep(tcp_peer_from("127.0.0.16"));
    ASSERT_GE(d2, 0);
    EXPECT_TRUE(closed_by_host(d2));
    // The second refusal reports 0 links for its own address against 4 in all.
    EXPECT_TRUE(wait_log(log, "tcp links of 127.0.0.16 reach 0 (of 4 in all) and every one to close is a proved "
                              "device's"))
        << log.text();
    EXPECT_EQ(held(), 4);
    // The oldest proved link still carries packets, and the record keeps its address.
    write_all(dev, "{\"t\":\"still\"}");
    request_type_t r;
    ASSERT_TRUE(next_record(r));
    EXPECT_EQ(r.data, "{\"t\":\"still\"}");
    EXPECT_EQ(ip_of(r.sockinfo.ip_addr), "127.0.0.11");
    zarn_subdev_tcp_accept_pause_set_for_test(1000);
    root_->write("/etc/zarn/settings.json", "{}");
    zarn_settings_reload();
}

// What a peer's bytes make the reader log counts against the peer's log allowance: past it the
// lines are left out, one line sums them up, and every packet still reaches the engine. What the
// peer sent is logged by its length.
TEST_F(Lan, RepeatedLinesOfOnePeerAreSummedUp)
{
    // Six logged lines per peer in each one-second interval.
    root_->write("/etc/zarn/settings.json", R"({"log_peer_lines":6,"log_peer_interval_s":1})");
    zarn_settings_reload();
    // Clears counts from earlier tests.
    zarn_log_peer_reset_for_test();
    LogCapture log;
    // The test namespace's own interface address: a peer that is not the box itself.
    int fd;
    // The hello is packet k = 0 of ten.
    connected_from(ns_ip().c_str(), fd, "{\"t\":\"n\",\"k\":0}");
    // Every packet is posted even after the log allowance is used up.
    for (int k = 1; k < 10; ++k) {
        const std::string packet = "{\"t\":\"n\",\"k\":" + std::to_string(k) + "}";
        write_all(fd, packet);
        request_type_t r;
        ASSERT_TRUE(next_record(r)) << k;
        EXPECT_EQ(r.data, packet);
    }
    // Each packet is 15 bytes, e.g. {"t":"n","k":1}, and the line gives only its length.
    EXPECT_TRUE(log.contains("rlen:15 ,data:<15 bytes>")) << log.text();
    // Ten packets leave at most six rlen lines; the rest are left out.
    EXPECT_LE(count_of(log.text(), "rlen:"), 6u) << log.text();
    // Retries the flush, since the summary naming the peer and the left-out count may wait for the
    // interval to end.
    ASSERT_TRUE(eventually([&] {
        zarn_log_peer_flush();
        return log.contains(ns_ip() + ": ") && log.contains(" log lines left out in the last 1 s");
    })) << log.text();
    root_->write("/etc/zarn/settings.json", "{}");
    zarn_settings_reload();
    zarn_log_peer_reset_for_test();
}

// ---- UDP ----

// Nothing is sent or received on the LAN between this stop and the next start: every host
// socket is closed, the send socket on port 5001 too (the plain stop keeps that one).
TEST_F(Lan, ExhibitionStopClosesEveryLanSocketUntilTheNextStart)
{
    // A port is free when a fresh UDP socket can bind it on any address; the probe socket is
    // closed at once.
    auto port_free = [](uint16_t port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = addr_of("0.0.0.0", port);
        const bool free = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        return free;
    };
    // A socket closed under the reader's wait goes once the wait returns (within a second).
    auto freed = [&port_free](uint16_t port) { return eventually([&] { return port_free(port); }, 3000ms); };
    ASSERT_EQ(socket_connect_stop(), 0);
    EXPECT_TRUE(freed(ZARN_UDP_RECV_PORT));
    EXPECT_FALSE(port_free(ZARN_UDP_SEND_PORT));
    // Start with no host reopens the UDP sockets alone, and 5000 is bound again.
    ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
    EXPECT_FALSE(port_free(ZARN_UDP_RECV_PORT));

    LogCapture log;
    ASSERT_EQ(exhibition_socket_connect_stop(), 0);
    EXPECT_TRUE(freed(ZARN_UDP_RECV_PORT));
    EXPECT_TRUE(freed(ZARN_UDP_SEND_PORT));
    EXPECT_TRUE(log.contains("s_udp_sockfd -> ")) << log.text();
    dev_socket_t where;
    where.type = SOCKET_CONNECT_TYPE_UDP;
    where.ip_addr = addr_of("127.0.0.24", ZARN_UDP_SEND_PORT);
    // With every LAN socket closed, a UDP write fails with -1.
    EXPECT_EQ(socket_connect_write("{\"t\":\"cmd\"}", 11, &where, "a1b2c3d4e5f661"), -1);

    ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
    // The peer sits at the address and port the write targets.
    int peer = keep(udp_peer("127.0.0.24", ZARN_UDP_SEND_PORT));
    ASSERT_GE(peer, 0);
    EXPECT_EQ(socket_connect_write("{\"t\":\"cmd\"}", 11, &where, "a1b2c3d4e5f661"), 0);
    Datagram dg;
    ASSERT_TRUE(udp_recv(peer, dg));
    EXPECT_EQ(dg.data, "{\"t\":\"cmd\"}");
}

TEST_F(Lan, DatagramToPort5000BecomesARecordWithItsOrigin)
{
    // Its own address and port, both of which the record must carry.
    int peer = keep(udp_peer("127.0.0.20", 40001));
    ASSERT_GE(peer, 0);
    struct sockaddr_in to = addr_of("127.0.0.1", ZARN_UDP_RECV_PORT);
    const std::string packet = "{\"t\":\"pack\",\"cid\":\"x\"}";
    ASSERT_EQ(sendto(peer, packet.data(), packet.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()));
    request_type_t r;
    ASSERT_TRUE(next_record(r));
    EXPECT_EQ(r.data, packet);
    EXPECT_EQ(r.data_type, DATA_TYPE_NEED_PARSE);
    EXPECT_EQ(r.sockinfo.type, SOCKET_CONNECT_TYPE_UDP);
    EXPECT_GE(r.sockinfo.fd, 0);
    EXPECT_EQ(ip_of(r.sockinfo.ip_addr), "127.0.0.20");
    EXPECT_EQ(ntohs(r.sockinfo.ip_addr.sin_port), 40001);
}

// The receive socket names the group 239.0.1.10 as its multicast sending interface. The system
// takes that only when the address is one of its own; the host ignores the refusal and the
// socket serves either way.
TEST_F(Lan, ReceiveSocketNamesTheGroupAsItsMulticastInterface)
{
    // The multicast interface of the host's UDP socket bound to any address at that port.
    auto multicast_if_at = [](uint16_t port) -> std::string {
        for (int fd = 0; fd < 1024; ++fd) {
            struct sockaddr_in a {};
            socklen_t len = sizeof a;
            int type = 0;
            socklen_t type_len = sizeof type;
            if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET ||
                ntohs(a.sin_port) != port || a.sin_addr.s_addr != htonl(INADDR_ANY) ||
                getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM)
                continue;
            struct in_addr ifaddr {};
            socklen_t if_len = sizeof ifaddr;
            if (getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, &if_len) != 0)
                return "unreadable";
            char text[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &ifaddr, text, sizeof text);
            return text;
        }
        return "no socket";
    };
    EXPECT_EQ(multicast_if_at(ZARN_UDP_RECV_PORT), "0.0.0.0") << "not an address of this box: refused, ignored";

    int st = 0;
    // Adding the group as a /32 on eth0 makes it one of the system's own addresses.
    zarn_test::sh("/sbin/ip addr add " ZARN_UDP_MULTICAST_GROUP "/32 dev eth0", &st);
    ASSERT_EQ(st, 0);
    // The restart reopens the sockets, so the option is set again, now with an address the system
    // accepts.
    ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
    EXPECT_EQ(multicast_if_at(ZARN_UDP_RECV_PORT), ZARN_UDP_MULTICAST_GROUP);
    EXPECT_EQ(multicast_if_at(ZARN_UDP_SEND_PORT), "0.0.0.0") << "the send socket names none";
    zarn_test::sh("/sbin/ip addr del " ZARN_UDP_MULTICAST_GROUP "/32 dev eth0", &st);
    // After the address is removed, one more restart leaves the sockets as later tests expect.
    ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
}

TEST_F(Lan, UdpWriteToADeviceGoesToItsAddressAtPort5001FromPort5001)
{
    int peer = keep(udp_peer("127.0.0.22", ZARN_UDP_SEND_PORT));
    ASSERT_GE(peer, 0);
    dev_socket_t where;
    where.type = SOCKET_CONNECT_TYPE_UDP;
    where.ip_addr = addr_of("127.0.0.22", 40007); // the port it sent from does not matter
    ASSERT_NE(add_device("a1b2c3d4e5f641", DEV_TYPE_UDP, where), nullptr);
    // A registered id and an unregistered one are treated alike: the datagram goes to the
    // address's host at 5001, not to port 40007.
    for (const char *id : {"a1b2c3d4e5f641", "unregistered01"}) {
        EXPECT_EQ(socket_connect_write("{\"t\":\"cmd\"}", 11, &where, id), 0) << id;
        Datagram d;
        ASSERT_TRUE(udp_recv(peer, d)) << id;
        EXPECT_EQ(d.data, "{\"t\":\"cmd\"}");
        // Source port 5001 shows it left from the send socket.
        EXPECT_EQ(ntohs(d.from.sin_port), ZARN_UDP_SEND_PORT);
    }
}

TEST_F(Lan, MiniProgramGetsItsReplyFromPort5000AtItsExactPort)
{
    int peer = keep(udp_peer("127.0.0.21", 40002));
    ASSERT_GE(peer, 0);
    dev_socket_t where;
    where.type = SOCKET_CONNECT_TYPE_UDP;
    where.ip_addr = addr_of("127.0.0.21", 40002);
    // A DEV_TYPE_MINIPRO device is answered at the exact port in its address and from the receive
    // socket, unlike the UDP device above.
    ASSERT_NE(add_device("miniApp", DEV_TYPE_MINIPRO, where), nullptr);
    EXPECT_EQ(socket_connect_write("{\"t\":\"res\"}", 11, &where, "miniApp"), 0);
    Datagram d;
    ASSERT_TRUE(udp_recv(peer, d));
    EXPECT_EQ(d.data, "{\"t\":\"res\"}");
    EXPECT_EQ(ntohs(d.from.sin_port), ZARN_UDP_RECV_PORT);
}

TEST_F(Lan, BroadcastAndMulticastGoTo255255255255Port5001)
{
    // Bound to any address at 5001, so it receives broadcasts.
    int peer = keep(udp_peer("0.0.0.0", ZARN_UDP_SEND_PORT));
    ASSERT_GE(peer, 0);
    for (connect_type_t type : {SOCKET_CONNECT_TYPE_BROADCAST, SOCKET_CONNECT_TYPE_MULTICAST}) {
        dev_socket_t where;
        where.type = type;
        const std::string text = "{\"t\":\"scan\",\"k\":" + std::to_string(type) + "}";
        EXPECT_EQ(socket_connect_write(text.data(), text.size(), &where, ""), 0);
        Datagram d;
        do {
            // Each read waits up to 3 s; reading stops at this kind's text.
            ASSERT_TRUE(udp_recv(peer, d)) << type;
        } while (d.data != text); // a copy of an earlier send may still be queued
        EXPECT_EQ(d.to.s_addr, htonl(INADDR_BROADCAST));
        EXPECT_EQ(ntohs(d.from.sin_port), ZARN_UDP_SEND_PORT);
    }
}

// ---- cloud link and local bus ----

struct Published {
    // One captured publish. qos stays -1 for a local publish, which takes none.
    std::string topic, payload;
    int qos = -1, retained = -1;
};
// Guards g_published and g_publish_result between the recorders and the test thread.
std::mutex g_pub_lock;
std::vector<Published> g_published;
// The value both recorders return; -1 makes the write report a publish failure.
int g_publish_result = 0;

// Stands in for the cloud publisher. It copies exactly len bytes, so the payload needs no closing
// NUL.
int cloud_recorder(const char *topic, const char *payload, int len, int qos, int retained)
{
    std::lock_guard<std::mutex> lk(g_pub_lock);
    g_published.push_back({topic, std::string(payload, static_cast<size_t>(len)), qos, retained});
    return g_publish_result;
}

// Stands in for the local bus publisher; its retain flag is stored in retained.
int local_recorder(const char *topic, const char *text, int len, int isretain)
{
    std::lock_guard<std::mutex> lk(g_pub_lock);
    g_published.push_back({topic, std::string(text, static_cast<size_t>(len)), -1, isretain});
    return g_publish_result;
}

TEST_F(Lan, PublishesByLinkKind)
{
    // From here MQTT and UDS writes go to the recorders until TearDown clears them.
    socket_connect_publishers_set(cloud_recorder, local_recorder);
    // Every UDS write publishes on this topic, whatever where.topic holds.
    ASSERT_EQ(uds_send_topic_set("TimerRsp/a1b2c3d4e5f60001/dev01"), 0);
    struct Case {
        connect_type_t type;
        const char *topic;
        Published want;
    };
    // MQTT publishes on where.topic at qos 1, retained only for the connect topic; UDS uses the
    // set topic and is not retained.
    const Case cases[] = {
        {SOCKET_CONNECT_TYPE_MQTT, "connect/a1b2c3d4e5f60001", {"connect/a1b2c3d4e5f60001", "P", 1, 1}},
        {SOCKET_CONNECT_TYPE_MQTT, "response/a1b2c3d4e5f60001/dev01", {"response/a1b2c3d4e5f60001/dev01", "P", 1, 0}},
        {SOCKET_CONNECT_TYPE_UDS, "ignored", {"TimerRsp/a1b2c3d4e5f60001/dev01", "P", -1, 0}},
    };
    for (const Case &c : cases) {
        dev_socket_t where;
        where.type = c.type;
        snprintf(where.topic, sizeof where.topic, "%s", c.topic);
        {
            std::lock_guard<std::mutex> lk(g_pub_lock);
            g_published.clear();
            g_publish_result = 0;
        }
        EXPECT_EQ(socket_connect_write("P", 1, &where, ""), 0) << c.topic;
        std::lock_guard<std::mutex> lk(g_pub_lock);
        ASSERT_EQ(g_published.size(), 1u) << c.topic;
        EXPECT_EQ(g_published[0].topic, c.want.topic);
        EXPECT_EQ(g_published[0].payload, c.want.payload);
        EXPECT_EQ(g_published[0].qos, c.want.qos) << c.topic;
        EXPECT_EQ(g_published[0].retained, c.want.retained) << c.topic;
    }

    // With both recorders failing, each kind logs its failure and the write returns -1.
    g_publish_result = -1;
    struct Failure {
        connect_type_t type;
        const char *warning;
    };
    for (const Failure &f : {Failure{SOCKET_CONNECT_TYPE_MQTT, "mqtt_response_api is fail!"},
                             Failure{SOCKET_CONNECT_TYPE_UDS, "local_mqtt_event_publish is fail!"}}) {
        dev_socket_t where;
        where.type = f.type;
        LogCapture log;
        EXPECT_EQ(socket_connect_write("P", 1, &where, ""), -1);
        EXPECT_TRUE(log.contains(f.warning));
    }
    // Link kinds that send nothing.
    for (connect_type_t type : {SOCKET_CONNECT_TYPE_NONE, SOCKET_CONNECT_TYPE_HTTP}) {
        dev_socket_t where;
        where.type = type;
        EXPECT_EQ(socket_connect_write("P", 1, &where, ""), -1);
    }
    // A 100-character topic is refused and the earlier topic stays.
    EXPECT_EQ(uds_send_topic_set(std::string(100, 't').c_str()), -1);
    EXPECT_EQ(uds_send_topic_get(), "TimerRsp/a1b2c3d4e5f60001/dev01");
}

// ---- TCP client ----

TEST_F(Lan, TcpClientLinesBecomeRecordsAndRepliesGoBack)
{
    // A local server on 18131 acts as the far end of the line-framed client.
    const uint16_t port = 18131;
    int server = keep(zarn_socket_tcp_server_create(port, 4));
    ASSERT_GE(server, 0);
    // Opens the UDP sockets and a TCP client to localhost:18131.
    ASSERT_EQ(socket_connect_start("localhost", port), 0);
    int conn = keep(accept(server, nullptr, nullptr));
    ASSERT_GE(conn, 0);

    LogCapture log;
    // Two whole lines and the start of a third; the pause lets the client read the fragment on its
    // own.
    write_all(conn, "{\"a\":1}\n{\"b\":2}\npart");
    std::this_thread::sleep_for(100ms);
    // Ends the third line, then sends 1500 bytes with no newline, past the 1024-byte line limit.
    write_all(conn, "ial\n" + std::string(1500, 'x'));
    ASSERT_TRUE(wait_log(log, "tcp line is longer than 1024 bytes, dropped"));
    // The rest of the long line up to its newline is dropped too: no "xx" record follows, only the
    // next line.
    write_all(conn, "xx\n{\"t\":\"ok\"}\n");

    std::vector<request_type_t> got(4);
    for (auto &r : got)
        ASSERT_TRUE(next_record(r));
    EXPECT_EQ(got[0].data, "{\"a\":1}");
    EXPECT_EQ(got[1].data, "{\"b\":2}");
    EXPECT_EQ(got[2].data, "partial");
    EXPECT_EQ(got[3].data, "{\"t\":\"ok\"}");
    for (const auto &r : got) {
        EXPECT_EQ(r.sockinfo.type, SOCKET_CONNECT_TYPE_TCP);
        EXPECT_GT(r.sockinfo.fd, 0);
        // Every line shares the client link's id.
        EXPECT_EQ(r.sockinfo.link_id, got[0].sockinfo.link_id);
    }
    request_type_t extra;
    EXPECT_FALSE(next_record(extra, 200)) << extra.data;

    // A device on the client link gets its reply followed by a newline, as on a sub-device link.
    ASSERT_NE(add_device("a1b2c3d4e5f651", DEV_TYPE_WIFI, got[0].sockinfo), nullptr);
    EXPECT_EQ(socket_connect_write("{\"r\":1}", 7, &got[0].sockinfo, "a1b2c3d4e5f651"), 0);
    EXPECT_EQ(read_for(conn, 3000ms, 8), "{\"r\":1}\n");

    // Back to the UDP sockets alone, as the running host has them.
    log.clear();
    // Restarting with no host leaves the client link closed, so a write on its sockinfo fails and
    // nothing arrives.
    ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
    EXPECT_EQ(socket_connect_write("{\"r\":2}", 7, &got[0].sockinfo, "a1b2c3d4e5f651"), -1);
    EXPECT_EQ(read_for(conn, 200ms), "");
}

TEST_F(Lan, TcpClientThatCannotConnectFails)
{
    LogCapture log;
    // Nothing listens at 18139, so start returns -1.
    EXPECT_EQ(socket_connect_start("127.0.0.1", 18139), -1);
    EXPECT_TRUE(log.contains("<-1> zarn_socket_tcp_server_create"));
    // The UDP sockets were opened before the client failed.
    int peer = keep(udp_peer("127.0.0.23", 40003));
    struct sockaddr_in to = addr_of("127.0.0.1", ZARN_UDP_RECV_PORT);
    ASSERT_EQ(sendto(peer, "{}", 2, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to), 2);
    request_type_t r;
    ASSERT_TRUE(next_record(r));
    EXPECT_EQ(r.data, "{}");
    // Back to the UDP sockets alone for later tests.
    ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
}

TEST(SocketUtils, Basics)
{
    char ip[32] = {0};
    EXPECT_EQ(zarn_get_host_by_name("127.0.0.1", ip), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    // -2 is what each of these helpers returns for a null pointer or a negative descriptor.
    EXPECT_EQ(zarn_get_host_by_name(nullptr, ip), -2);
    EXPECT_EQ(zarn_socket_keepalive(-1, 10, 2, 2), -2);
    EXPECT_EQ(zarn_socket_send(3, nullptr, 1), -2);
    EXPECT_EQ(zarn_socket_tcp_client_create(nullptr, 1), -2);
    EXPECT_EQ(zarn_socket_close(-1), 0);
    // Of the three argument pairs, only (1, 0) counts as closed.
    EXPECT_TRUE(zarn_tcp_socket_isclosed(1, 0));
    EXPECT_FALSE(zarn_tcp_socket_isclosed(1, 5));
    EXPECT_FALSE(zarn_tcp_socket_isclosed(0, 0));
}

TEST(SubdevTcpLinkList, InsertDeleteAndMaxFd)
{
    std::unique_ptr<subdev_tcp_link_list_t> owner(zarn_subdev_tcp_link_list_init());
    subdev_tcp_link_list_t *list = owner.get();
    ASSERT_NE(list, nullptr);
    LogCapture log;
    // Deleting from an empty list fails with its own log line.
    EXPECT_EQ(zarn_subdev_tcp_link_delete(list, 5), -1);
    EXPECT_TRUE(log.contains("list haven't any node"));
    // Each created link gets its own link id.
    auto l7 = zarn_subdev_tcp_link_create(list, 7, nullptr);
    auto l9 = zarn_subdev_tcp_link_create(list, 9, nullptr);
    auto l4 = zarn_subdev_tcp_link_create(list, 4, nullptr);
    EXPECT_NE(l7->link_id, l9->link_id);
    for (auto &l : {l7, l9, l4})
        ASSERT_EQ(zarn_subdev_tcp_link_insert(list, l), 0);
    // max_fd follows the largest fd held: 9 with 7, 9 and 4; 7 once 9 goes; -1 when empty.
    EXPECT_EQ(list->max_fd, 9);
    EXPECT_EQ(list->list_size, 3);
    EXPECT_EQ(zarn_subdev_tcp_link_get(list, 4), l4);
    EXPECT_EQ(zarn_subdev_tcp_link_delete(list, 5), -1);
    EXPECT_TRUE(log.contains("list haven't this node"));
    EXPECT_EQ(zarn_subdev_tcp_link_delete(list, 9), 0);
    EXPECT_EQ(list->max_fd, 7);
    std::vector<struct pollfd> fds;
    std::vector<subdev_tcp_link_ref> links;
    // Returns max_fd and fills fds in insertion order, 7 then 4, with links matched to them.
    EXPECT_EQ(zarn_subdev_tcp_fd_readset_all(list, fds, links), 7);
    ASSERT_EQ(fds.size(), 2u);
    EXPECT_EQ(fds[0].fd, 7);
    EXPECT_EQ(fds[1].fd, 4);
    EXPECT_EQ(zarn_subdev_tcp_link_delete(list, 7), 0);
    EXPECT_EQ(zarn_subdev_tcp_link_delete(list, 4), 0);
    EXPECT_EQ(list->max_fd, -1);
    EXPECT_EQ(zarn_subdev_tcp_link_get(list, 4), nullptr);
}

TEST(SubdevTcpFraming, OverflowAndEnqueueLimits)
{
    // A link with no list and fd 5.
    auto link = zarn_subdev_tcp_link_create(nullptr, 5, nullptr);
    LogCapture log;
    // {"p":" is 6 bytes, plus 4994 makes 5000, under 5120. The object is incomplete, so -1 comes
    // back with the bytes buffered.
    std::string start = "{\"p\":\"" + std::string(4994, 'y');
    ASSERT_EQ(start.size(), 5000u);
    EXPECT_EQ(zarn_subdev_tcp_data_buffer_handle(link.get(), start.data(), static_cast<int>(start.size())), -1);
    EXPECT_EQ(link->recv_dlen, 5000);
    std::string more(200, 'y');
    // 5000 + 200 = 5200 passes 5120, so the buffer is emptied.
    EXPECT_EQ(zarn_subdev_tcp_data_buffer_handle(link.get(), more.data(), 200), -1);
    EXPECT_TRUE(log.contains("buffer data length is 5000 ,input data is 200,that sum is more than 5120,clear it."));
    EXPECT_EQ(link->recv_dlen, 0);
    EXPECT_STREQ(link->data_buffer, "");

    // A single enqueue of more than 5120 bytes, or of 0 bytes, is refused with -1.
    EXPECT_EQ(zarn_subdev_tcp_data_enqueue(link.get(), "x", 5121), -1);
    EXPECT_TRUE(log.contains("input data is more than 5120 bytes"));
    EXPECT_EQ(zarn_subdev_tcp_data_enqueue(link.get(), "x", 0), -1);
    EXPECT_TRUE(log.contains("link or data is NULL,or dlen <= 0"));
}

} // namespace
