// The request engine end to end in a test namespace: LAN peers send real datagrams to UDP port
// 5000 and objects on TCP port 1813, the LAN reader posts them, the engine thread opens,
// checks, dispatches and answers them, and the peers read the answers where the host sends
// them (a device's UDP answers go to its address at port 5001). Cloud requests are posted
// as the cloud client posts them, with a recorder in place of the cloud publisher.
//
// "No answer" is proved without waiting for time to pass: the engine handles requests one
// at a time in order, so after a packet that must stay unanswered the device sends a
// heartbeat, and the first datagram it then receives must be that heartbeat's answer.
#include "core/zarn_registry.h"
#include "core/zarn_request.h"
#include "core/zarn_request_engine.h"
#include "core/zarn_send_handles.h"
#include "core/zarn_socket.h"

#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_event_loop.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace corvel_test;
using zarn_test::LogCapture;

namespace {

constexpr char kHostId[] = "02005e1020301234";
constexpr char kRandomKey[] = "AbCdEfGhIjKlMnOp";
constexpr char kDevId[] = "a1b2c3d4e5f6";
constexpr char kDevKey[] = "D3v1c3K3y0123456";
constexpr char kDevIp[] = "127.0.0.2";
constexpr char kOtherIp[] = "127.0.0.3";

std::string default_key() { return product_get_copy(product_get_default_key); }

int noop_event(zarn_event_loop_t, void *) { return 0; }

// A LAN device's UDP socket: it sends to the host's port 5000 from its own address at port
// 5001, where the host's answers come.
int udp_device(const char *ip)
{
    return udp_peer(ip, ZARN_UDP_SEND_PORT);
}

void udp_send(int fd, const std::string &text)
{
    struct sockaddr_in to = addr_of("127.0.0.1", ZARN_UDP_RECV_PORT);
    ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
}

// The next datagram within the time, or "" (ms 0: only one already waiting).
std::string udp_recv(int fd, int ms = 5000)
{
    struct pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return "";
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

int tcp_device()
{
    return tcp_peer(ZARN_SUBDEV_TCP_PORT);
}

// One line (up to "\n") from a stream, or "" when none arrives in time.
std::string tcp_line(int fd, int ms = 5000)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        struct pollfd p {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return "";
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return "";
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A device packet: the envelope a LAN device sends.
std::string envelope(const char *cid, int i, const std::string &inner, const char *key, long msgId = 1,
                     const char *tcid = kHostId)
{
    return lan_envelope(cid, tcid, i, msgId, seal(key, inner, "?"));
}

std::string hb_of(const char *id) { return std::string("{\"t\":\"hb\",\"cid\":\"") + id + "\"}"; }

// An answer the host sent: its members in order and its opened pack.
struct Answer {
    std::vector<std::string> members;
    zarn_json_ptr env;
    std::string inner; // "" when the pack does not open with the key
    int i() const { return cJSON_GetObjectItem(env.get(), "i")->valueint; }
    std::string text(const char *name) const
    {
        const char *s = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), name));
        return s ? s : "<none>";
    }
    double number(const char *name) const
    {
        const cJSON *n = cJSON_GetObjectItem(env.get(), name);
        return cJSON_IsNumber(n) ? n->valuedouble : -1;
    }
};

Answer open_answer(const std::string &packet, const std::string &key)
{
    Answer a;
    a.env.reset(cJSON_Parse(packet.c_str()));
    if (!a.env)
        return a;
    for (const cJSON *m = a.env->child; m != nullptr; m = m->next)
        a.members.push_back(m->string);
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(a.env.get(), "pack"));
    if (pack != nullptr) {
        auto plain = zarn_aes_decrypt_str(key.c_str(), pack);
        if (plain)
            a.inner = *plain;
    }
    return a;
}

// ---- the cloud publisher's stand-in ----

struct Published {
    std::string topic, payload;
    int qos = -1, retained = -1;
};
std::mutex g_pub_lock;
std::condition_variable g_pub_cv;
std::vector<Published> g_published;

int record_cloud(const char *topic, const char *payload, int len, int qos, int retained)
{
    std::lock_guard<std::mutex> lk(g_pub_lock);
    g_published.push_back({topic, std::string(payload, static_cast<size_t>(len)), qos, retained});
    g_pub_cv.notify_all();
    return 0;
}

bool next_published(Published &out, std::chrono::milliseconds limit = 5000ms)
{
    std::unique_lock<std::mutex> lk(g_pub_lock);
    if (!g_pub_cv.wait_for(lk, limit, [] { return !g_published.empty(); }))
        return false;
    out = g_published.front();
    g_published.erase(g_published.begin());
    return true;
}

class Engine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        box_ = new zarn_test::ProductBox(kHostId);
        write_box_params(box_->root, kRandomKey, kHostId, "0123456789ABCDEF0123456789ABCDEF", 0644);
        ASSERT_EQ(box_->start(), 0);
        ASSERT_STREQ(product_get_mac_str(), kHostId);
        ASSERT_EQ(default_key().size(), 16u);
        product_subdev_info_list_init();
        ASSERT_EQ(zarn_event_loop_init(noop_event), 0);
        ASSERT_TRUE(lan_side_start(true));
    }

    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_log_level_set(ZARN_LOG_DEBUG);
        product_registry_reset_for_test();
        socket_connect_publishers_set(record_cloud, nullptr);
        {
            std::lock_guard<std::mutex> lk(g_pub_lock);
            g_published.clear();
        }
        dev_fd_ = keep(udp_device(kDevIp));
        ASSERT_GE(dev_fd_, 0);
        dev_ = register_device(kDevId, addr_of(kDevIp, ZARN_UDP_SEND_PORT));
        ASSERT_NE(dev_, nullptr);
    }
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        socket_connect_publishers_set(nullptr, nullptr);
    }

    int keep(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }

    // A bound LAN device with its own key, last heard from addr over UDP.
    static zarn_subdev_ref register_device(const char *id, const struct sockaddr_in &addr)
    {
        zarn_subdev_list_t rec;
        snprintf(rec.mac, sizeof rec.mac, "%s", id);
        snprintf(rec.mid, sizeof rec.mid, "%s", "1001");
        snprintf(rec.key, sizeof rec.key, "%s", kDevKey);
        rec.dev_type = DEV_TYPE_UDP;
        rec.dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
        rec.dev_socket.ip_addr = addr;
        rec.binParam = "{\"opt\":[\"Pow\"]}"; // has described its status: no scan on a beat
        rec.online = 1;
        return product_add_subdev_to_host(&rec);
    }

    dev_socket_t link_of(const zarn_subdev_ref &dev)
    {
        dev_socket_t s;
        EXPECT_TRUE(product_subdev_with(dev, [&](zarn_subdev_list_t &rec) { s = rec.dev_socket; }));
        return s;
    }

    // Sends a heartbeat from the device and expects its answer to be the next datagram the
    // device receives: whatever the engine handled before it was left unanswered.
    void expect_only_the_heartbeat_answer(int fd, long msgId)
    {
        udp_send(fd, envelope(kDevId, 0, hb_of(kDevId), kDevKey, msgId));
        std::string got = udp_recv(fd);
        ASSERT_FALSE(got.empty()) << "the heartbeat was not answered";
        Answer a = open_answer(got, default_key());
        EXPECT_EQ(a.number("msgId"), msgId) << "an earlier packet was answered: " << got;
        EXPECT_EQ(a.inner, "{\"t\":\"hbok\"}\n") << got;
    }

    // Posts a message sent by name, as the event loop does.
    static void send_by_name(const char *name, const zarn_subdev_ref &dev, connect_type_t link)
    {
        request_type_t rec;
        rec.data_type = DATA_TYPE_ONLY_SEND;
        rec.data = name;
        rec.sockinfo.type = link;
        rec.ctx = dev;
        ASSERT_EQ(zarn_request_queue_send(&rec), 0);
    }

    static void post_cloud(const std::string &text, const char *target)
    {
        request_type_t rec;
        rec.data_type = DATA_TYPE_NEED_PARSE;
        rec.data = text;
        rec.sockinfo.type = SOCKET_CONNECT_TYPE_MQTT;
        rec.ctx = std::string(target);
        ASSERT_EQ(zarn_request_queue_send(&rec), 0);
    }

    static zarn_test::ProductBox *box_;
    int dev_fd_ = -1;
    zarn_subdev_ref dev_;
    std::vector<int> fds_;
};
zarn_test::ProductBox *Engine::box_ = nullptr;

// ---- answers ----

TEST_F(Engine, HeartbeatOfARegisteredDeviceIsAnsweredUnderTheDefaultKey)
{
    for (int i : {AES_KEY_TYPE_RANDOM, AES_KEY_TYPE_DEFAULT}) {
        const std::string sealed_with = i == AES_KEY_TYPE_RANDOM ? std::string(kDevKey) : default_key();
        udp_send(dev_fd_, envelope(kDevId, i, hb_of(kDevId), sealed_with.c_str(), 4000 + i));
        const std::string got = udp_recv(dev_fd_);
        ASSERT_FALSE(got.empty()) << "no answer to the beat under i " << i;
        Answer a = open_answer(got, default_key());
        const std::vector<std::string> order = {"t", "i", "cid", "tcid", "msgId", "pack", "enNet"};
        EXPECT_EQ(a.members, order) << got;
        EXPECT_EQ(a.text("t"), "pack");
        EXPECT_EQ(a.i(), AES_KEY_TYPE_DEFAULT);
        EXPECT_EQ(a.text("cid"), kHostId);
        EXPECT_EQ(a.text("tcid"), kDevId);
        EXPECT_EQ(a.number("msgId"), 4000 + i);
        EXPECT_EQ(a.inner, "{\"t\":\"hbok\"}\n");
        EXPECT_EQ(a.number("enNet"), product_get_net_status() != 0 ? 1 : 0);
        // Byte for byte the envelope's own printed form.
        zarn_json_ptr want(zarn_envelope_reply_build(1, kHostId, kDevId, 4000 + i, a.text("pack").c_str(),
                                                     static_cast<int>(a.number("enNet")), nullptr));
        EXPECT_EQ(got, zarn_json_print(want.get()));
    }
    unsigned long ticks = 0;
    ASSERT_TRUE(product_subdev_with(dev_, [&](zarn_subdev_list_t &rec) { ticks = rec.hb_ticks; }));
    EXPECT_GT(ticks, 0u);
}

TEST_F(Engine, HeartbeatOverTcpIsAnsweredOnItsLinkWithoutEnNet)
{
    int fd = keep(tcp_device());
    ASSERT_GE(fd, 0);
    const std::string beat = envelope(kDevId, 0, hb_of(kDevId), kDevKey, 77);
    ASSERT_EQ(send(fd, beat.data(), beat.size(), 0), static_cast<ssize_t>(beat.size()));
    const std::string line = tcp_line(fd);
    ASSERT_FALSE(line.empty()) << "no answer on the link";
    EXPECT_EQ(line.back(), '\n');
    Answer a = open_answer(line.substr(0, line.size() - 1), default_key());
    const std::vector<std::string> order = {"t", "i", "cid", "tcid", "msgId", "pack"};
    EXPECT_EQ(a.members, order) << line;
    EXPECT_EQ(a.number("msgId"), 77);
    EXPECT_EQ(a.inner, "{\"t\":\"hbok\"}\n");
    EXPECT_EQ(link_of(dev_).type, SOCKET_CONNECT_TYPE_TCP) << "the device is now reached on its link";
    EXPECT_EQ(udp_recv(dev_fd_, 0), "");
}

TEST_F(Engine, LevelZeroTypeIsAnsweredOnlyUnderTheDevicesOwnKey)
{
    LogCapture log;
    udp_send(dev_fd_, envelope(kDevId, AES_KEY_TYPE_DEFAULT, "{\"t\":\"Utm\"}", default_key().c_str(), 11));
    expect_only_the_heartbeat_answer(dev_fd_, 12);
    EXPECT_TRUE(log.contains("<-1> request_handle")) << log.text();

    udp_send(dev_fd_, envelope(kDevId, AES_KEY_TYPE_RANDOM, "{\"t\":\"Utm\"}", kDevKey, 13));
    const std::string got = udp_recv(dev_fd_);
    ASSERT_FALSE(got.empty());
    Answer a = open_answer(got, kDevKey);
    EXPECT_EQ(a.i(), AES_KEY_TYPE_RANDOM);
    EXPECT_EQ(a.number("msgId"), 13);
    EXPECT_EQ(a.inner.rfind("{\"t\":\"resUtm\",\"time\":\"", 0), 0u) << a.inner;
}

// The time query end to end: a LAN device sets its clock from the answer, so the answer is
// the system's own local time in whatever zone the box runs, not the log stamps' shifted clock.
TEST_F(Engine, TimeQueryIsAnsweredWithTheSystemsLocalTimeInItsZone)
{
    zarn_msg_clock_set_for_test([]() -> time_t { return 1700000000; }); // 2023-11-14 22:13:20 UTC
    struct Case {
        const char *tz;
        const char *answer;
    } cases[] = {
        {"UTC", "{\"t\":\"resUtm\",\"time\":\"2023-11-14 22:13:20\"}\n"},
        {"Asia/Shanghai", "{\"t\":\"resUtm\",\"time\":\"2023-11-15 06:13:20\"}\n"},
    };
    long msg_id = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        zarn_test::TimeZoneGuard zone(c.tz);
        udp_send(dev_fd_, envelope(kDevId, AES_KEY_TYPE_RANDOM, "{\"t\":\"Utm\"}", kDevKey, ++msg_id));
        const std::string got = udp_recv(dev_fd_);
        ASSERT_FALSE(got.empty()) << "no answer to the time query";
        Answer a = open_answer(got, kDevKey);
        EXPECT_EQ(a.number("msgId"), msg_id);
        EXPECT_EQ(a.inner, c.answer) << got;
    }
    zarn_msg_clock_set_for_test(nullptr);
}

TEST_F(Engine, UnregisteredSenderNeedsTheDefaultKey)
{
    LogCapture log;
    int other = keep(udp_device(kOtherIp));
    ASSERT_GE(other, 0);
    // With "i" 0 it is refused before anything else happens.
    udp_send(other, envelope("ffeeddccbbaa", 0, hb_of("ffeeddccbbaa"), kDevKey, 21));
    ASSERT_TRUE(wait_log(log, "Unbound device cannot be decrypted with private key!")) << log.text();
    EXPECT_TRUE(log.contains("'ffeeddccbbaa' device may not be bound. It needs to be bound.")) << log.text();
    // With "i" 1 it reaches its handler as a blank record, which a heartbeat refuses.
    udp_send(other, envelope("ffeeddccbbaa", 1, hb_of("ffeeddccbbaa"), default_key().c_str(), 22));
    expect_only_the_heartbeat_answer(dev_fd_, 23);
    EXPECT_TRUE(log.contains("device may not be bound. It Rebinding required.")) << log.text();
    EXPECT_EQ(udp_recv(other, 0), "");
}

// ---- refusals ----

TEST_F(Engine, RefusedPacketsGetNoAnswer)
{
    const std::string hb = hb_of(kDevId);
    struct Case {
        std::string packet;
        const char *warning;
    };
    const Case cases[] = {
        {envelope(kHostId, 0, hb, kDevKey), "This is a package for myself!"},
        {envelope(kDevId, 0, hb, kDevKey, 1, "02005e1020309999"), "This package is not for the host!"},
        {envelope(kDevId, 0, "{\"t\":\"heartbeat\"}", kDevKey), "<-1> request_handle"},
        {envelope(kDevId, 5, hb, default_key().c_str()), "i of the pack is not a key type, refused! i -> 5"},
        {envelope(kDevId, 256, hb, default_key().c_str()), "i of the pack is not a key type, refused! i -> 256"},
        // A plain pack is dispatched as a packet without envelope: a heartbeat is refused by its row,
        // and the envelope's own checks hold as for every key kind.
        {"{\"t\":\"pack\",\"i\":2,\"cid\":\"a1b2c3d4e5f6\",\"tcid\":\"\",\"msgId\":1,\"pack\":\"{\\\"t\\\":\\\"hb\\\"}\"}",
         "<-1> request_handle"},
        {"{\"t\":\"pack\",\"i\":2,\"cid\":\"02005e1020301234\",\"tcid\":\"\",\"msgId\":1,\"pack\":\"{\\\"t\\\":\\\"dat\\\"}\"}",
         "This is a package for myself!"},
        {"{\"t\":\"pack\",\"i\":2,\"cid\":\"a1b2c3d4e5f6\",\"tcid\":\"\",\"msgId\":-4,\"pack\":\"{\\\"t\\\":\\\"dat\\\"}\"}",
         "msgId of the pack is out of range, refused!"},
        {envelope(kDevId, 3, hb, default_key().c_str()), "i of the pack is not a key type, refused! i -> 3"},
        {envelope(kDevId, 0, hb, kDevKey, -1), "msgId of the pack is out of range, refused!"},
        {envelope(kDevId, 0, hb, kDevKey, 4294967296L), "msgId of the pack is out of range, refused!"},
        {"{\"t\":\"pack\",\"i\":0,\"cid\":\"a1b2c3d4e5f6\",\"tcid\":\"\",\"pack\":\"" + seal(kDevKey, hb, "?") + "\"}",
         "pack packet have not complete!"},
        {"{\"t\":\"pack\",\"i\":0,\"cid\":12,\"tcid\":\"\",\"msgId\":1,\"pack\":\"" + seal(kDevKey, hb, "?") + "\"}",
         "Wrong type of cid or tcid in the pack!"},
        {envelope("a1b2c3d4e5f6a1b2c", 1, hb, default_key().c_str()),
         "cid or tcid of the pack is longer than 16 characters, refused!"},
        {"{\"t\":\"pack\",\"i\":\"0\",\"cid\":\"a1b2c3d4e5f6\",\"tcid\":\"\",\"msgId\":1,\"pack\":\"x\"}",
         "i of the pack is not a number, refused!"},
        {"{\"t\":\"pack\",\"i\":0,\"cid\":\"a1b2c3d4e5f6\",\"tcid\":\"\",\"msgId\":1,\"pack\":\"\"}",
         "packet is null form app"},
        {envelope(kDevId, 0, hb, "NotTheDevicesKey"), "zarn_aes_decrypt"},
        {envelope("bad/id+x", 1, hb, default_key().c_str()), "cid of the pack is not a valid device id!"},
        {"not json at all", "pack packet is err!"},
        {"{\"type\":\"hb\"}", "pack packet have not 't' key!"},
        // Without an envelope a heartbeat (a level-1 type) is refused by its row.
        {hb, "<-1> request_handle"},
    };
    long msgId = 100;
    for (const Case &c : cases) {
        LogCapture log;
        udp_send(dev_fd_, c.packet);
        expect_only_the_heartbeat_answer(dev_fd_, ++msgId);
        EXPECT_TRUE(log.contains(c.warning)) << c.packet << "\n" << log.text();
    }
}

// "i" 2: the pack is the inner JSON itself, handled at the level of a packet without envelope.
TEST_F(Engine, PlainPackIsHandledAsAPacketWithoutEnvelope)
{
    LogCapture log;
    product_clear_rooms();
    const std::string rooms = R"({"t":"upRoomInfo","roomList":[{"id":5,"sId":1,"name":"hall"}]})";
    zarn_json_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", 2);
    cJSON_AddStringToObject(env.get(), "cid", kDevId);
    cJSON_AddStringToObject(env.get(), "tcid", kHostId);
    cJSON_AddNumberToObject(env.get(), "msgId", 70);
    cJSON_AddStringToObject(env.get(), "pack", rooms.c_str());
    udp_send(dev_fd_, zarn_json_print(env.get()));
    expect_only_the_heartbeat_answer(dev_fd_, 71);
    // What a LAN peer sent is logged by its length.
    EXPECT_TRUE(log.contains("request, size: " + std::to_string(rooms.size()) + ", type: 2, data: <" +
                             std::to_string(rooms.size()) + " bytes>"))
        << log.text();
    EXPECT_FALSE(log.contains("data: " + rooms)) << log.text();
    dev_roomlist_t room{};
    ASSERT_EQ(product_get_room(0, &room), 0);
    EXPECT_EQ(room.id, 5u);
    EXPECT_STREQ(room.name, "hall");
}

TEST_F(Engine, SecretsOfPacketsStayOutOfTheLog)
{
    const std::string secrets = "{\"t\":\"UBind\",\"devkey\":\"SecretDevKey1234\",\"key\":\"SecretKeyValue12\"}";
    {
        // The request and answer lines print at the information level; a LAN packet shows its
        // length only.
        zarn_test::LevelGuard info(ZARN_LOG_INFO);
        LogCapture log;
        udp_send(dev_fd_, secrets);
        expect_only_the_heartbeat_answer(dev_fd_, 31);
        EXPECT_TRUE(log.contains("Root receive, data_type: 1, conn_type: 2, size: 66, data: <66 bytes>")) << log.text();
        EXPECT_FALSE(log.contains("SecretDevKey1234")) << log.text();
        EXPECT_FALSE(log.contains("SecretKeyValue12")) << log.text();
    }
    {
        // A local-bus record shows its text, with the secrets masked.
        zarn_test::LevelGuard info(ZARN_LOG_INFO);
        LogCapture log;
        request_type_t rec;
        rec.data_type = DATA_TYPE_NEED_PARSE;
        rec.sockinfo.type = SOCKET_CONNECT_TYPE_UDS;
        rec.data = secrets;
        ASSERT_EQ(zarn_request_queue_send(&rec), 0);
        ASSERT_TRUE(wait_log(log, "Root receive, data_type: 1, conn_type: 7, size: 66, data: "
                                  "{\"t\":\"UBind\",\"devkey\":\"********\",\"key\":\"********\"}"))
            << log.text();
        EXPECT_FALSE(log.contains("SecretDevKey1234")) << log.text();
        EXPECT_FALSE(log.contains("SecretKeyValue12")) << log.text();
    }
    LogCapture log;
    expect_only_the_heartbeat_answer(dev_fd_, 32);
    EXPECT_TRUE(log.contains("subdev_info.key -> ********")) << log.text();
    EXPECT_FALSE(log.contains(kDevKey)) << log.text();
}

TEST_F(Engine, RequestDataBeyondTheBufferIsRefusedNotCut)
{
    LogCapture log;
    request_type_t rec;
    rec.data_type = DATA_TYPE_NEED_PARSE;
    rec.sockinfo.type = SOCKET_CONNECT_TYPE_UDS;
    rec.data = "{\"t\":\"dat\",\"pad\":\"" + std::string(REQUEST_BUFFER_SIZE, 'x') + "\"}";
    ASSERT_EQ(zarn_request_queue_send(&rec), 0);
    ASSERT_TRUE(wait_log(log, "request data is too long (20500 > 20479), dropped!")) << log.text();
    EXPECT_FALSE(log.contains("request, size:")) << "the cut text was dispatched";

    // The largest request that fits is handled.
    log.clear();
    rec.data = "{\"t\":\"dat\",\"pad\":\"" + std::string(REQUEST_BUFFER_SIZE - 1 - 20, 'x') + "\"}";
    ASSERT_EQ(rec.data.size(), static_cast<size_t>(REQUEST_BUFFER_SIZE - 1));
    ASSERT_EQ(zarn_request_queue_send(&rec), 0);
    ASSERT_TRUE(wait_log(log, "request, size: 20479, type: 7")) << log.text();
}

// ---- the device's link ----

TEST_F(Engine, ForgedPacketFromANewAddressDoesNotMoveTheDevicesLink)
{
    int other = keep(udp_device(kOtherIp));
    ASSERT_GE(other, 0);
    ASSERT_TRUE(product_subdev_with(dev_, [](zarn_subdev_list_t &rec) { rec.binCmd = "{\"t\":\"ctl\",\"v\":1}"; }));

    // Packets naming the device that do not open with its key: the link stays.
    LogCapture log;
    udp_send(other, envelope(kDevId, 0, hb_of(kDevId), "ForgedKey0123456", 51));
    udp_send(other, "{\"t\":\"pack\",\"i\":1,\"cid\":\"a1b2c3d4e5f6\",\"tcid\":\"\",\"msgId\":52,\"pack\":\"AAAA\"}");
    // Both handled before the command is posted (a beat of the device itself would move the
    // link back and hide a move).
    ASSERT_TRUE(wait_log(log, ": zarn_aes_decrypt\n", 5000ms, 2)) << log.text();
    send_by_name("binCmd", dev_, SOCKET_CONNECT_TYPE_UDP);

    const std::string got = udp_recv(dev_fd_);
    ASSERT_FALSE(got.empty()) << "the command did not reach the device's own address";
    Answer a = open_answer(got, kDevKey);
    EXPECT_EQ(a.inner, "{\"t\":\"ctl\",\"v\":1}\n");
    EXPECT_EQ(a.text("tcid"), kDevId);
    EXPECT_EQ(udp_recv(other, 0), "") << "the forger received traffic of the device";
    EXPECT_EQ(ip_of(link_of(dev_).ip_addr), kDevIp);

    // A packet under the default key naming the device opens: it is answered where it came
    // from, and the device's link and message id stay where they were.
    udp_send(other, envelope(kDevId, 1, hb_of(kDevId), default_key().c_str(), 54));
    Answer to_other = open_answer(udp_recv(other), default_key());
    EXPECT_EQ(to_other.inner, "{\"t\":\"hbok\"}\n");
    EXPECT_EQ(to_other.number("msgId"), 54);
    send_by_name("binCmd", dev_, SOCKET_CONNECT_TYPE_UDP);
    Answer stayed = open_answer(udp_recv(dev_fd_), kDevKey);
    EXPECT_EQ(stayed.inner, "{\"t\":\"ctl\",\"v\":1}\n") << "the push did not reach the device";
    EXPECT_NE(stayed.number("msgId"), 54);
    EXPECT_EQ(udp_recv(other, 0), "") << "the default-key sender received traffic of the device";
    EXPECT_EQ(ip_of(link_of(dev_).ip_addr), kDevIp);

    // A packet that opens with the device's key does move it (the device changed address).
    udp_send(other, envelope(kDevId, 0, hb_of(kDevId), kDevKey, 53));
    ASSERT_FALSE(udp_recv(other).empty()) << "the beat from the new address was not answered";
    send_by_name("binCmd", dev_, SOCKET_CONNECT_TYPE_UDP);
    Answer moved = open_answer(udp_recv(other), kDevKey);
    EXPECT_EQ(moved.inner, "{\"t\":\"ctl\",\"v\":1}\n");
    EXPECT_EQ(moved.number("msgId"), 53) << "a message by name carries the device's last message id";
    EXPECT_EQ(udp_recv(dev_fd_, 0), "");
    EXPECT_EQ(ip_of(link_of(dev_).ip_addr), kOtherIp);
}

// ---- the cloud link ----

TEST_F(Engine, CloudRequestsAreAnsweredOnTheirTopics)
{
    const std::string random_key = kRandomKey;
    auto cloud_envelope = [](const std::string &inner, const char *key) {
        return "{\"t\":\"pack\",\"i\":0,\"cid\":\"app0001\",\"tcid\":\"\",\"pack\":\"" + seal(key, inner, "?") + "\"}";
    };

    // The host itself, under the host random key; no "msgId" on this link.
    post_cloud(cloud_envelope("{\"t\":\"Utm\"}", kRandomKey), kHostId);
    Published p;
    ASSERT_TRUE(next_published(p));
    EXPECT_EQ(p.topic, std::string("response/") + kHostId + "/" + kHostId);
    EXPECT_EQ(p.qos, 1);
    EXPECT_EQ(p.retained, 0);
    Answer a = open_answer(p.payload, random_key);
    EXPECT_EQ(a.text("tcid"), "app0001");
    EXPECT_EQ(a.inner.rfind("{\"t\":\"resUtm\"", 0), 0u) << p.payload;

    // A registered device, under its own key.
    post_cloud(cloud_envelope("{\"t\":\"Utm\"}", kDevKey), kDevId);
    ASSERT_TRUE(next_published(p));
    EXPECT_EQ(p.topic, std::string("response/") + kHostId + "/" + kDevId);
    EXPECT_EQ(open_answer(p.payload, kDevKey).inner.rfind("{\"t\":\"resUtm\"", 0), 0u) << p.payload;

    // "connect" answers on its retained topic, to the requester "0".
    post_cloud(cloud_envelope("{\"t\":\"connect\",\"offlineSub\":[],\"onlineSub\":[]}", kRandomKey), kHostId);
    ASSERT_TRUE(next_published(p));
    EXPECT_EQ(p.topic, std::string("connect/") + kHostId);
    EXPECT_EQ(p.qos, 1);
    EXPECT_EQ(p.retained, 1);
    EXPECT_EQ(open_answer(p.payload, default_key()).text("tcid"), "0");

    // An unregistered device cannot be reached over the cloud link, whatever the key.
    LogCapture log;
    post_cloud(cloud_envelope("{\"t\":\"Utm\"}", kDevKey), "ffeeddccbbaa");
    post_cloud("{\"t\":\"connect\",\"offlineSub\":[],\"onlineSub\":[]}", "ffeeddccbbaa");
    ASSERT_TRUE(wait_log(log, "Unbound device cannot be decrypted with private key!")) << log.text();
    ASSERT_TRUE(wait_log(log, "Unbound device cannot be controlled through mqtt!")) << log.text();
    post_cloud(cloud_envelope("{\"t\":\"Utm\"}", kRandomKey), kHostId);
    ASSERT_TRUE(next_published(p));
    EXPECT_EQ(p.topic, std::string("response/") + kHostId + "/" + kHostId) << "only the last request was answered";
}

// Ends the engine and starts it again: the last test of the program.
TEST_F(Engine, RestoreStatusEndsTheEngineAfterTheRequestInHand)
{
    // The engine is back in its receive once it has answered a beat and had a moment.
    expect_only_the_heartbeat_answer(dev_fd_, 60);
    std::this_thread::sleep_for(500ms);
    LogCapture log;
    product_set_resotre_status(true);
    // The engine waits in its receive: this beat is still answered, then it ends.
    udp_send(dev_fd_, envelope(kDevId, 0, hb_of(kDevId), kDevKey, 61));
    ASSERT_FALSE(udp_recv(dev_fd_).empty());
    ASSERT_TRUE(wait_log(log, "gateway_read_task is exit")) << log.text();

    send_by_name("binCmd", dev_, SOCKET_CONNECT_TYPE_UDP);
    request_type_t left;
    ASSERT_EQ(zarn_request_queue_recv_for(&left, 1000), 0) << "a record was taken after the restore began";
    EXPECT_EQ(left.data, "binCmd");

    product_set_resotre_status(false);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (request_engine_running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(request_engine_running());
    ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
    ASSERT_EQ(request_engine_start(), 0);
    expect_only_the_heartbeat_answer(dev_fd_, 62);
}

} // namespace
