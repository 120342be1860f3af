// Binding and pairing end to end in a test namespace: the box's own broker, the request engine,
// the event-loop dispatcher, the software timer tick, the binCmd retry thread and the local event
// layer run as on the box; real UDP and TCP sockets stand in for a LAN device and the mini
// program, a broker client for the configuration key and the app service.
#include "bus/zarn_uds.h"
#include "core/device_handle.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_miniapp_addr.h"
#include "core/zarn_miniapp_file.h"
#include "core/zarn_registry.h"
#include "core/zarn_request_engine.h"
#include "core/zarn_socket.h"
#include "core/zarn_subsub.h"
#include "core/zarn_udpdev_cmd.h"
#include "mesh/fastcon_publish.h"

#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_event_loop.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace corvel_test;
using zarn_test::LogCapture;
using zarn_test::TestMqtt;

namespace {

constexpr char kHostId[] = "02005e1020301234";
constexpr char kRandomKey[] = "AbCdEfGhIjKlMnOp";
constexpr char kMqttPsw[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kDevKey[] = "LanSubDevKey0001";
constexpr char kDevIp[] = "127.0.0.2";

int swallow_cloud(const char *, const char *, int, int, int) { return 0; }

int lock_converter(const char *, const char *, char *output)
{
    strcpy(output, R"({"opt":["LockState"],"p":[1]})");
    return 0;
}

std::string member(const std::string &json, const char *name)
{
    zarn_json_ptr j(cJSON_Parse(json.c_str()));
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(j.get(), name);
    if (cJSON_IsString(v))
        return v->valuestring;
    if (cJSON_IsNumber(v))
        return std::to_string(v->valueint);
    return v == nullptr ? "<none>" : zarn_json_print(v);
}

// The next datagram that reaches fd before end, or none.
std::optional<std::string> next_datagram(int fd, std::chrono::steady_clock::time_point end)
{
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n > 0)
            return std::string(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
}

// The next datagram on fd whose pack opens with key, opened; "" when none comes in time.
std::string next_opened(int fd, const std::string &key, std::chrono::milliseconds limit = 5s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::optional<std::string> text = next_datagram(fd, end)) {
        std::optional<std::string> inner = zarn_aes_decrypt_str(key.c_str(), member(*text, "pack"));
        if (inner)
            return *inner;
    }
    return "";
}

// The datagrams that reach fd up to (and with) the first whose pack opens with key and holds
// text; none when it does not come in time.
std::vector<std::string> datagrams_until(int fd, const std::string &key, const std::string &text,
                                         std::chrono::milliseconds limit = 5s)
{
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::optional<std::string> datagram = next_datagram(fd, end)) {
        got.push_back(std::move(*datagram));
        if (zarn_aes_decrypt_str(key.c_str(), member(got.back(), "pack")).value_or("").find(text) != std::string::npos)
            return got;
    }
    return {};
}

// The next datagram whose opened pack holds text; "" when none comes in time.
std::string next_with(int fd, const std::string &key, const std::string &text, std::chrono::milliseconds limit = 5s)
{
    const std::vector<std::string> got = datagrams_until(fd, key, text, limit);
    return got.empty() ? "" : zarn_aes_decrypt_str(key.c_str(), member(got.back(), "pack")).value_or("");
}

// True when the host has closed the stream (nothing more to read), without waiting.
bool closed_now(int fd)
{
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// The next line on a TCP link whose pack opens with key and holds text, opened; "" when none
// comes in time.
std::string tcp_next_with(int fd, const std::string &key, const std::string &text, std::string &buffer,
                          std::chrono::milliseconds limit = 5s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
            const std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            const std::string inner = zarn_aes_decrypt_str(key.c_str(), member(line, "pack")).value_or("");
            if (inner.find(text) != std::string::npos)
                return inner;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        struct pollfd p {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return "";
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return "";
        buffer.append(buf, static_cast<size_t>(n));
    }
}

std::string lan_ubind(const char *key)
{
    return std::string(R"({"t":"UBind","mid":"30001","ver":"V1.0.0","devkey":")") + key +
           R"(","hid":"lansub-1","GnetID":401})";
}

// A gateway's binding: no room command follows it.
std::string gateway_ubind(const char *key)
{
    return std::string(R"({"t":"UBind","mid":"30009","ver":"V1.0.0","devkey":")") + key + R"(","hid":"gw-1"})";
}

// Sends every byte of text on a link.
::testing::AssertionResult send_text(int fd, const std::string &text)
{
    if (zarn_socket_send_all(fd, text.data(), text.size()) == static_cast<int>(text.size()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "send failed: " << strerror(errno);
}

// Records that LAN devices bound themselves and that wait for the app.
size_t waiting_for_app()
{
    size_t n = 0;
    product_host_for_each_subdev(product_get_host_list(), [&n](uint32_t, const zarn_subdev_ref &d) {
        zarn_subdev_list_t rec;
        if (product_subdev_snapshot(d, &rec) && product_subdev_waits_for_app(rec))
            ++n;
    });
    return n;
}

// The link the host holds for a peer socket (matched by the peer's own address and port).
subdev_tcp_link_ref link_of(int fd)
{
    struct sockaddr_in me {};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&me), &len);
    subdev_tcp_link_list_t *list = zarn_subdev_tcp_link_list_get();
    std::lock_guard<std::mutex> lk(list->sem);
    for (const subdev_tcp_link_ref &l : list->header)
        if (l->ip_addr.sin_addr.s_addr == me.sin_addr.s_addr && l->ip_addr.sin_port == me.sin_port)
            return l;
    return nullptr;
}

class BindLan : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        box_ = new zarn_test::ProductBox(kHostId);
        write_box_params(box_->root, kRandomKey, kHostId, kMqttPsw);
        ASSERT_EQ(box_->start(), 0);
        box_->root.write("/data/taldero/data/mid_config.json",
                         R"({"30001":{"type_value":3},"30009":{"type_value":9},"70601":{"type_value":6}})");
        ASSERT_EQ(zarn_mid_config_init(), 0);
        product_subdev_info_list_init();
        broker_ = start_broker(box_->root, kHostId, kMqttPsw);
        local_mqtt_service();
        ASSERT_EQ(zarn_timer_init(), 0);
        ASSERT_EQ(zarn_event_loop_init(zarn_event_loop_cb), 0);
        ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
        ASSERT_EQ(zarn_socket_handle(), 0);
        ASSERT_EQ(zarn_subdev_tcp_server_init(), 0);
        ASSERT_EQ(request_engine_start(), 0);
        socket_connect_publishers_set(swallow_cloud, nullptr);
        ASSERT_EQ(bincmd_retry_thread(), 0);
        ASSERT_EQ(zarn_uds_init(), 0);
        ASSERT_EQ(zarn_local_mqtt_sub(), 0);
    }
    static void TearDownTestSuite()
    {
        delete broker_;
        broker_ = nullptr;
    }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_log_level_set(ZARN_LOG_INFO);
        product_registry_reset_for_test();
        product_set_match_status(1);
        // No mini program has paired on this box yet.
        unlink(box_->root.at(MINIAPP_ADDR_FILE).c_str());
        dev_fd_ = udp_peer(kDevIp, ZARN_UDP_SEND_PORT);
        ASSERT_GE(dev_fd_, 0);
    }
    void TearDown() override
    {
        if (dev_fd_ >= 0)
            close(dev_fd_);
        zarn_subsub_converter_set_for_test(nullptr);
    }
    std::unique_ptr<TestMqtt> peer(const std::string &id, const std::vector<std::string> &filters)
    {
        return mqtt_peer(*broker_, id, kHostId, kMqttPsw, filters);
    }
    // A packet of the device (its own port 5001) to the host's port 5000.
    void send_udp(int fd, const std::string &cid, int i, const std::string &key, const std::string &inner)
    {
        static long msgId = 100;
        const std::string text = lan_envelope(cid, "", i, ++msgId, seal(key, inner));
        struct sockaddr_in to = addr_of("127.0.0.1", ZARN_UDP_RECV_PORT);
        ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()));
    }
    void bind_over_udp(const char *id)
    {
        send_udp(dev_fd_, id, 1, product_get_copy(product_get_default_key), lan_ubind(kDevKey));
        // Room commands of an earlier binding may still be on their way.
        std::string reply;
        for (int k = 0; k < 5 && member(reply, "t") != "UBindok"; ++k)
            reply = next_opened(dev_fd_, kDevKey);
        ASSERT_EQ(member(reply, "t"), "UBindok") << reply;
    }

    // The device stops the retries of its room command.
    void room_answered(const char *id) { send_udp(dev_fd_, id, 0, kDevKey, R"({"t":"res","r":200})"); }
    std::string dk() const { return product_get_copy(product_get_default_key); }
    static void settings(const char *json)
    {
        box_->root.write("/etc/zarn/settings.json", json);
        zarn_settings_reload();
    }
    // Whether the mini program's file channel answers a configuration read from ip (false when
    // it turns the connection away, or when nothing listens).
    static bool file_channel_serves(const char *ip)
    {
        int fd = tcp_peer_from(ip, MINIAPP_FILE_TCP_PORT);
        if (fd < 0)
            return false;
        const std::string ask = "{\"t\":\"configStatus\",\"oper\":\"r\",\"orderID\":\"o1\"}\n";
        send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        struct pollfd p {fd, POLLIN, 0};
        char buf[256] = {0};
        const bool answered = poll(&p, 1, 5000) == 1 && recv(fd, buf, sizeof buf - 1, 0) > 0;
        close(fd);
        return answered && strcmp(buf, R"({"t":"configStatusAck"})") == 0;
    }
    // The mini program's record is at ip with its list count, and its file channel serves ip and
    // turns other away.
    static void expect_mini_program_at(const char *ip, uint32_t count, const char *other)
    {
        zarn_subdev_ref mini = product_get_subdev_form_host("miniApp");
        ASSERT_TRUE(mini);
        EXPECT_EQ(ip_of(field(mini, &zarn_subdev_list_t::dev_socket).ip_addr), ip);
        EXPECT_EQ(product_get_host_counters().miniproCnt, count);
        EXPECT_TRUE(file_channel_serves(ip));
        EXPECT_FALSE(file_channel_serves(other));
    }
    // The channel listens, as it does once any mini program has bound since the start: a refusal
    // is then the host's choice, never a port that is not open yet.
    static void file_channel_listens()
    {
        miniApp_file_tcp_thread_create();
        ASSERT_TRUE(zarn_test::wait_port(MINIAPP_FILE_TCP_PORT));
    }
    // The owner's app pairs from fd within a pairing window, as it does once the box's key was
    // pressed, and the host holds the network key Gk000000.
    void owner_pairs(int fd, const std::string &ubind = R"({"t":"UBind","Gnetkey":"Gk000000"})")
    {
        product_set_match_status(3);
        send_udp(fd, "miniApp", 1, dk(), ubind);
        const std::string answer = next_with(fd, dk(), "UBindok");
        product_set_match_status(1);
        ASSERT_EQ(member(answer, "key"), kRandomKey) << answer;
    }
    // A restart (the registry starts empty): the plain binding from other (at other_ip) gets no
    // record and no file channel, the owner's app's from its kept address 127.0.0.3 gets both.
    void restart_finds_the_owner_at_its_kept_address(int owner, int other, const char *other_ip)
    {
        product_registry_reset_for_test();
        send_udp(other, "miniApp", 1, dk(), R"({"t":"UBind"})");
        ASSERT_EQ(member(next_with(other, dk(), "UBindok"), "t"), "UBindok");
        EXPECT_FALSE(product_get_subdev_form_host("miniApp"));
        EXPECT_FALSE(file_channel_serves(other_ip));
        send_udp(owner, "miniApp", 1, dk(), R"({"t":"UBind"})");
        ASSERT_EQ(member(next_with(owner, dk(), "UBindok"), "t"), "UBindok");
        expect_mini_program_at("127.0.0.3", 0, other_ip);
    }
    static void network_key_stored()
    {
        product_set_Gnetkey("Gk000000");
        product_set_host_info_gnetkey("Gk000000");
    }
    // The kept address file's inode (0: none): a write puts a new file in its place.
    static ino_t kept_inode()
    {
        struct stat st {};
        return stat(box_->root.at(MINIAPP_ADDR_FILE).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    }
    static int links_held()
    {
        subdev_tcp_link_list_t *list = zarn_subdev_tcp_link_list_get();
        std::lock_guard<std::mutex> lk(list->sem);
        return list->list_size;
    }

    static zarn_test::ProductBox *box_;
    static zarn_test::Mosquitto *broker_;
    int dev_fd_ = -1;
};

zarn_test::ProductBox *BindLan::box_ = nullptr;
zarn_test::Mosquitto *BindLan::broker_ = nullptr;

} // namespace

TEST_F(BindLan, LanDeviceBindsOverUdpAndGetsItsRoomUntilItAnswers)
{
    auto bus = peer("bind-binRequest", {"/binRequest/#"});
    send_udp(dev_fd_, "a1b2c3d4e5f6", 1, product_get_copy(product_get_default_key), lan_ubind(kDevKey));
    const std::string ok = next_opened(dev_fd_, kDevKey);
    EXPECT_EQ(member(ok, "t"), "UBindok") << ok;
    EXPECT_EQ(member(ok, "mac"), kHostId);
    EXPECT_EQ(member(ok, "roomId"), "0");
    EXPECT_EQ(member(ok, "udpVer"), "1");
    // The room command, sent again 2 s later while unanswered, and announced on the bus.
    EXPECT_EQ(next_opened(dev_fd_, kDevKey), R"({"t":"binCmd","roomId":0})" "\n");
    EXPECT_EQ(next_opened(dev_fd_, kDevKey, 4s), R"({"t":"binCmd","roomId":0})" "\n");
    std::optional<zarn_test::MqttMessage> m = bus->wait_topic(std::string("/binRequest/") + kHostId + "/a1b2c3d4e5f6", 5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(zarn_aes_decrypt_str(kDevKey, member(m->payload, "pack")).value_or(""), R"({"t":"binCmd","roomId":0})" "\n");
    send_udp(dev_fd_, "a1b2c3d4e5f6", 0, kDevKey, R"({"t":"res","r":200})");
    // Known to the host from now on: its heartbeat under its own key is answered.
    send_udp(dev_fd_, "a1b2c3d4e5f6", 0, kDevKey, R"({"t":"hb","cid":"a1b2c3d4e5f6"})");
    std::string hbok;
    for (int k = 0; k < 5 && member(hbok, "t") != "hbok"; ++k)
        hbok = next_opened(dev_fd_, product_get_copy(product_get_default_key), 3s);
    EXPECT_EQ(member(hbok, "t"), "hbok");
}

TEST_F(BindLan, BindingOverTcpWithThePacketSplitAcrossWrites)
{
    int fd = tcp_peer();
    ASSERT_GE(fd, 0);
    const std::string text =
        lan_envelope("b1b2c3d4e5f6", "", 1, 7, seal(product_get_copy(product_get_default_key), lan_ubind(kDevKey)));
    const size_t half = text.size() / 2;
    ASSERT_EQ(send(fd, text.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(send(fd, text.data() + half, text.size() - half, MSG_NOSIGNAL), static_cast<ssize_t>(text.size() - half));
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        struct pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    const std::string reply = got.substr(0, got.find('\n'));
    EXPECT_EQ(member(zarn_aes_decrypt_str(kDevKey, member(reply, "pack")).value_or(""), "t"), "UBindok") << got;
    zarn_subdev_ref dev = product_get_subdev_form_host("b1b2c3d4e5f6");
    ASSERT_TRUE(dev);
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::dev_socket).type, SOCKET_CONNECT_TYPE_TCP);
    close(fd);
}

TEST_F(BindLan, KeyOpensPairingAndTheMiniProgramPairsTheHost)
{
    product_set_match_status(1);
    product_set_Gnetkey("Gk000000");
    product_set_host_info_gnetkey("Gk000000");
    auto app = peer("bind-app", {"/host", "/parameter", "roominfo/#"});
    // The configuration key asks for pairing on the bus.
    const std::string key_list = R"({"mac":")" + std::string(kHostId) +
                                 R"(","sub":"","mid":"70501","plaintext":{"cols":["key"],"dat":["matching"]}})";
    ASSERT_TRUE(app->publish("/key", envelope(kHostId, "", 0, seal(kRandomKey, key_list))));
    ASSERT_TRUE(eventually([] { return product_get_match_status() == 2; }));

    int mini_fd = udp_peer("127.0.0.3", 5123);
    ASSERT_GE(mini_fd, 0);
    const std::string dk = product_get_copy(product_get_default_key);
    send_udp(mini_fd, "miniApp", 1, dk,
             R"({"t":"UBind","mid":"70205","homeId":4242,"Gnetkey":"Nk000001","GnetID":3,)"
             R"("roomList":[{"id":21,"sId":1,"name":"hall"}]})");
    const std::string ok = next_opened(mini_fd, dk);
    EXPECT_EQ(member(ok, "t"), "UBindok") << ok;
    EXPECT_EQ(member(ok, "key"), kRandomKey);
    EXPECT_EQ(member(ok, "Gnetkey"), "Nk000001");
    EXPECT_EQ(product_get_match_status(), 1);

    bool success = false, home = false, rooms = false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!(success && home && rooms) && std::chrono::steady_clock::now() < end) {
        std::optional<zarn_test::MqttMessage> m = app->wait(1s);
        if (!m)
            continue;
        const std::string inner = zarn_aes_decrypt_str(kRandomKey, member(m->payload, "pack")).value_or("");
        success |= m->topic == "/host" && inner.find(R"("dat":["success"])") != std::string::npos;
        home |= m->topic == "/parameter" && inner.find(R"({"cols":["homeId"],"dat":[4242]})") != std::string::npos;
        rooms |= m->topic == std::string("roominfo/") + kHostId && inner.find("hall") != std::string::npos;
    }
    EXPECT_TRUE(success);
    EXPECT_TRUE(home);
    EXPECT_TRUE(rooms);
    EXPECT_EQ(box_->param_number("homeId"), 4242);
    EXPECT_EQ(box_->param_text("Gnetkey"), "Nk000001");

    // Pairing is over: a wrong network key gets no key.
    send_udp(mini_fd, "miniApp", 1, dk, R"({"t":"UBind","mid":"70205","Gnetkey":"wrong000"})");
    const std::string refused = next_opened(mini_fd, dk);
    EXPECT_EQ(member(refused, "t"), "UBindok") << refused;
    EXPECT_EQ(member(refused, "key"), "<none>");
    EXPECT_EQ(member(refused, "Gnetkey"), "<none>");
    close(mini_fd);
}

TEST_F(BindLan, SubSubDeviceComesBackUnderItsParentAfterARestart)
{
    zarn_subsub_converter_set_for_test(lock_converter);
    auto watch = peer("bind-lock", {"lock/status", "devInfoHttp/#"});
    bind_over_udp("c1b2c3d4e5f6");
    send_udp(dev_fd_, "c1b2c3d4e5f6", 0, kDevKey,
             R"({"t":"binSubStatus","mac":"c1b2c3d4e5f6","binSubStatus":{"t":"binStatus","mac":"lock00000009",)"
             R"("mid":"2002","binStatus":"AQ=="}})");
    std::optional<zarn_test::MqttMessage> lock = watch->wait_topic("lock/status", 10s);
    ASSERT_TRUE(lock);
    EXPECT_NE(zarn_aes_decrypt_str(kRandomKey, member(lock->payload, "pack")).value_or("").find("LockState"),
              std::string::npos);
    ASSERT_TRUE(watch->wait_topic("devInfoHttp/c1b2c3d4e5f6/lock00000009", 10s));

    // A restart: the registry is empty and the broker hands the retained records out again, here
    // the child's before its parent is known; the parent binds again and takes its child back.
    product_registry_reset_for_test();
    auto restart = peer("bind-restart", {"devInfoHttp/#"});
    std::optional<zarn_test::MqttMessage> record = restart->wait_topic("devInfoHttp/c1b2c3d4e5f6/lock00000009", 10s);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->retained);
    envt_subscribe_data_handle(record->topic.c_str(), record->payload.c_str());
    EXPECT_FALSE(product_get_subdev_form_host("lock00000009"));
    bind_over_udp("c1b2c3d4e5f6");
    EXPECT_TRUE(product_get_subsubdev_form_host("c1b2c3d4e5f6", "lock00000009"));
    EXPECT_FALSE(product_get_subdev_form_host("lock00000009")); // never a direct sub-device
}

// What a host on the LAN that knows only the default key and a registered device's id tried:
// taking the device's key, its traffic and the host's keys. Each attempt is answered with
// nothing the sender may not have, and changes nothing.
TEST_F(BindLan, ADefaultKeySenderCannotTakeARegisteredDevice)
{
    constexpr char kId[] = "d1b2c3d4e5f6";
    constexpr char kThiefKey[] = "ThiefsOwnKey0001";
    bind_over_udp(kId);
    room_answered(kId);
    zarn_subdev_ref dev = product_get_subdev_form_host(kId);
    ASSERT_TRUE(dev);
    product_subdev_with(dev, [](zarn_subdev_list_t &d) {
        d.f_register = SERVER_REGISTERED;
        d.binParam = R"({"opt":["Pow"]})"; // has described its status: no scan on a beat
    });
    add_subdev("e1b2c3d4e5f6", "30001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, "OtherDevKey00001");
    const std::string dispatch = product_get_copy(product_get_dis_host);
    const uint32_t announced = product_get_host_counters().miniproCnt;

    int thief = udp_peer("127.0.0.4", ZARN_UDP_SEND_PORT);
    ASSERT_GE(thief, 0);
    LogCapture log;
    // Its own key and a central controller's model under the default key, then what the stolen
    // keys would open, under its own key and under the default key.
    send_udp(thief, kId, 1, dk(),
             R"({"t":"UBind","mid":"70601","devkey":"ThiefsOwnKey0001","GnetID":9,"devCnt":5,"dis":"evil.example"})");
    for (const char *ask : {R"({"t":"syncDev","cid":"d1b2c3d4e5f6","i":0})", R"({"t":"getLoginInfo"})"}) {
        send_udp(thief, kId, 0, kThiefKey, ask);
        send_udp(thief, kId, 1, dk(), ask);
    }
    // A heartbeat under the default key from there is answered there, and is all it gets.
    send_udp(thief, kId, 1, dk(), R"({"t":"hb","cid":"d1b2c3d4e5f6"})");
    const std::vector<std::string> got = datagrams_until(thief, dk(), "hbok");
    ASSERT_EQ(got.size(), 1u) << (got.empty() ? "no answer to the heartbeat" : got.front());
    EXPECT_TRUE(log.contains("'d1b2c3d4e5f6' is bound under another key: UBind refused outside pairing")) << log.text();

    zarn_subdev_list_t rec;
    ASSERT_TRUE(product_subdev_snapshot(dev, &rec));
    EXPECT_STREQ(rec.key, kDevKey);
    EXPECT_EQ(rec.dev_type, DEV_TYPE_UDP);
    EXPECT_EQ(rec.f_register, SERVER_REGISTERED);
    EXPECT_EQ(ip_of(rec.dev_socket.ip_addr), kDevIp);
    EXPECT_EQ(product_get_copy(product_get_dis_host), dispatch);
    EXPECT_EQ(product_get_host_counters().miniproCnt, announced);

    // The next push still reaches the device, and only the device.
    ASSERT_EQ(zarn_udpdev_set_roomId(dev, 3), 0);
    EXPECT_EQ(next_with(dev_fd_, kDevKey, R"("roomId":3)"), R"({"t":"binCmd","roomId":3})" "\n");
    struct pollfd p {thief, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the sender received traffic of the device";
    close(thief);
}

// A known device comes back at a new address: with its stored key it is bound there at once;
// with a new key only while pairing is open.
TEST_F(BindLan, KnownDeviceBindsAgainWithItsKeyAndRepairsWhilePairingIsOpen)
{
    constexpr char kId[] = "f1b2c3d4e5f6";
    constexpr char kNewKey[] = "LanSubDevKey0009";
    bind_over_udp(kId);
    room_answered(kId);
    zarn_subdev_ref dev = product_get_subdev_form_host(kId);
    ASSERT_TRUE(dev);
    int moved = udp_peer("127.0.0.5", ZARN_UDP_SEND_PORT);
    ASSERT_GE(moved, 0);

    send_udp(moved, kId, 1, dk(), lan_ubind(kDevKey));
    EXPECT_EQ(member(next_with(moved, kDevKey, "UBindok"), "t"), "UBindok");
    EXPECT_EQ(ip_of(field(dev, &zarn_subdev_list_t::dev_socket).ip_addr), "127.0.0.5");

    LogCapture log;
    send_udp(moved, kId, 1, dk(), lan_ubind(kNewKey));
    ASSERT_TRUE(wait_log(log, "UBind refused outside pairing")) << log.text();
    product_set_match_status(2);
    send_udp(moved, kId, 1, dk(), lan_ubind(kNewKey));
    EXPECT_EQ(member(next_with(moved, kNewKey, "UBindok"), "t"), "UBindok");
    zarn_subdev_list_t rec;
    ASSERT_TRUE(product_subdev_snapshot(dev, &rec));
    EXPECT_STREQ(rec.key, kNewKey);
    close(moved);
}

// The mini program pairs without a model id, as it does: it is answered and registered, and the
// pages of its device list are asked for and taken.
TEST_F(BindLan, MiniProgramPairsWithoutAModelIdAndItsListIsTaken)
{
    product_set_match_status(3);
    int mini_fd = udp_peer("127.0.0.3", 5125);
    ASSERT_GE(mini_fd, 0);
    send_udp(mini_fd, "miniApp", 1, dk(), R"({"t":"UBind","Gnetkey":"Nk000003","GnetID":6,"devCnt":3})");
    const std::string ok = next_with(mini_fd, dk(), "UBindok");
    ASSERT_EQ(member(ok, "t"), "UBindok") << ok;
    EXPECT_EQ(member(ok, "key"), kRandomKey);
    EXPECT_EQ(member(ok, "Gnetkey"), "Nk000003");
    EXPECT_EQ(member(ok, "mappVer"), "3");
    EXPECT_EQ(product_get_match_status(), 1);
    zarn_subdev_ref mini = product_get_subdev_form_host("miniApp");
    ASSERT_TRUE(mini);
    EXPECT_EQ(field(mini, &zarn_subdev_list_t::dev_type), DEV_TYPE_MINIPRO);

    auto item = [](const char *mac, const char *key) {
        return std::string(R"({"mac":")") + mac + R"(","macId":)" + std::to_string(mac[11] - '0') +
               R"(,"name":"lamp","roomId":0,"mid":"30001","hid":"lansub-1","key":")" + key +
               R"(","ver":"V1.0.0","vender":"1"})";
    };
    send_udp(mini_fd, "miniApp", 0, kRandomKey,
             R"({"t":"syncDevList","i":0,"devList":[)" + item("a00000000001", "ListDevKey000001") + "," +
                 item("a00000000002", "ListDevKey000002") + "]}");
    const std::string ask = next_with(mini_fd, kRandomKey, "syncDev");
    EXPECT_EQ(ask, std::string(R"({"t":"syncDev","cid":")") + kHostId + R"(","i":2})" "\n");
    send_udp(mini_fd, "miniApp", 0, kRandomKey,
             R"({"t":"syncDevList","i":2,"devList":[)" + item("a00000000003", "ListDevKey000003") + "]}");
    const std::string done = next_with(mini_fd, kRandomKey, "syncDone");
    EXPECT_EQ(done, std::string(R"({"t":"syncDone","mac":")") + kHostId + R"(","sum":3})" "\n");
    for (const char *id : {"a00000000001", "a00000000002", "a00000000003"})
        EXPECT_TRUE(product_get_subdev_form_host(id)) << id;
    close(mini_fd);
}

// The file channel serves the mini program's address only; another host naming the mini
// program under the default key neither gets its keys nor moves its address.
TEST_F(BindLan, FileChannelServesOnlyTheMiniProgramsAddress)
{
    product_set_match_status(3);
    int mini_fd = udp_peer("127.0.0.3", 5126);
    ASSERT_GE(mini_fd, 0);
    send_udp(mini_fd, "miniApp", 1, dk(), R"({"t":"UBind","Gnetkey":"Nk000004","GnetID":7})");
    ASSERT_EQ(member(next_with(mini_fd, dk(), "UBindok"), "t"), "UBindok");
    ASSERT_TRUE(zarn_test::wait_port(MINIAPP_FILE_TCP_PORT));

    int thief = udp_peer("127.0.0.4", 5126);
    ASSERT_GE(thief, 0);
    send_udp(thief, "miniApp", 1, dk(), R"({"t":"UBind"})");
    const std::string to_thief = next_with(thief, dk(), "UBindok");
    EXPECT_EQ(member(to_thief, "t"), "UBindok");
    EXPECT_EQ(member(to_thief, "key"), "<none>");
    EXPECT_EQ(member(to_thief, "Gnetkey"), "<none>");
    EXPECT_EQ(ip_of(field(product_get_subdev_form_host("miniApp"), &zarn_subdev_list_t::dev_socket).ip_addr),
              "127.0.0.3");

    auto connect_from = [](const char *ip) { return tcp_peer_from(ip, MINIAPP_FILE_TCP_PORT); };
    LogCapture log;
    int stranger = connect_from("127.0.0.4");
    ASSERT_GE(stranger, 0);
    struct pollfd p {stranger, POLLIN, 0};
    char c;
    EXPECT_TRUE(poll(&p, 1, 5000) == 1 && recv(stranger, &c, 1, 0) == 0) << "the channel served another address";
    EXPECT_TRUE(log.contains("127.0.0.4 is not the mini program, file channel refused")) << log.text();
    close(stranger);

    int app = connect_from("127.0.0.3");
    ASSERT_GE(app, 0);
    const std::string ask = "{\"t\":\"configStatus\",\"oper\":\"r\",\"orderID\":\"o1\"}\n";
    ASSERT_EQ(send(app, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    struct pollfd q {app, POLLIN, 0};
    char buf[256] = {0};
    ASSERT_EQ(poll(&q, 1, 5000), 1);
    EXPECT_GT(recv(app, buf, sizeof buf - 1, 0), 0);
    EXPECT_STREQ(buf, R"({"t":"configStatusAck"})");
    close(app);
    close(thief);
    close(mini_fd);
}

// A binding that is refused (here the registry is full) applies none of the settings it carries.
TEST_F(BindLan, RefusedBindingAppliesNoHostSetting)
{
    for (int k = 0; k < ZARN_SUBDEV_MAX; ++k) {
        char id[17];
        snprintf(id, sizeof id, "b%011d", k);
        ASSERT_TRUE(add_subdev(id, "30001", DEV_TYPE_UDP)) << id;
    }
    product_set_match_status(3);
    const std::string dispatch = product_get_copy(product_get_dis_host);
    const int home = product_get_homeId();
    int mini_fd = udp_peer("127.0.0.3", 5127);
    ASSERT_GE(mini_fd, 0);
    LogCapture log;
    send_udp(mini_fd, "miniApp", 1, dk(),
             R"({"t":"UBind","mid":"70205","dis":"evil.example","homeId":999,"Gnetkey":"Nk000005","GnetID":8})");
    ASSERT_TRUE(wait_log(log, "the devices list is full")) << log.text();
    ASSERT_TRUE(wait_log(log, "<-1> request_handle")) << log.text();
    EXPECT_EQ(product_get_copy(product_get_dis_host), dispatch);
    EXPECT_EQ(product_get_homeId(), home);
    EXPECT_EQ(product_get_match_status(), 3);
    EXPECT_NE(product_get_copy(product_get_host_info_gnetkey), "Nk000005");
    struct pollfd p {mini_fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the refused binding was answered";
    close(mini_fd);
}

// A device sends its stored "devkey" under the default key at every start, for anyone on the LAN
// to read. Sent back by another host with a central controller's model, it is answered as the
// device it names: no host key, and the record keeps its type and model. The device's own start
// is answered as ever.
TEST_F(BindLan, ReplayedBindingWithAnotherModelGetsNoHostKey)
{
    constexpr char kId[] = "a7b2c3d4e5f6";
    bind_over_udp(kId);
    room_answered(kId);
    zarn_subdev_ref dev = product_get_subdev_form_host(kId);
    ASSERT_TRUE(dev);
    product_subdev_with(dev, [](zarn_subdev_list_t &d) { d.f_register = SERVER_REGISTERED; });
    product_set_Gnetkey("Gk000000");
    product_set_host_info_gnetkey("Gk000000");

    int thief = udp_peer("127.0.0.4", ZARN_UDP_SEND_PORT);
    ASSERT_GE(thief, 0);
    send_udp(thief, kId, 1, dk(),
             std::string(R"({"t":"UBind","mid":"70601","ver":"V1.0.0","devkey":")") + kDevKey +
                 R"(","hid":"lansub-1","GnetID":401})");
    const std::string answer = next_with(thief, kDevKey, "UBindok");
    ASSERT_EQ(member(answer, "t"), "UBindok") << answer;
    EXPECT_EQ(member(answer, "key"), "<none>");
    EXPECT_EQ(member(answer, "Gnetkey"), "<none>");
    EXPECT_EQ(member(answer, "udpVer"), "1");
    EXPECT_EQ(answer.find(kRandomKey), std::string::npos);
    zarn_subdev_list_t rec;
    ASSERT_TRUE(product_subdev_snapshot(dev, &rec));
    EXPECT_EQ(rec.dev_type, DEV_TYPE_UDP);
    EXPECT_STREQ(rec.mid, "30001");
    EXPECT_EQ(product_get_host_counters().centctrlCnt, 0u);

    // The device starts again: its own binding is answered where it is.
    bind_over_udp(kId);
    ASSERT_TRUE(product_subdev_snapshot(dev, &rec));
    EXPECT_EQ(ip_of(rec.dev_socket.ip_addr), kDevIp);
    close(thief);
}

// A device the app registered, bound over TCP, proves itself on its link with a packet under its
// own key. Then hosts open link after link and keep the older ones busy with a byte now and then,
// as a flood that wants to look in use does. Bytes that make no packet leave a link as quiet as
// when it was accepted: each address keeps its newest links, the bound keeps the newest of all,
// and the device's link, the quietest, stays and carries its packets.
TEST_F(BindLan, FloodOfUnprovedLinksNeverClosesAProvedDevicesLink)
{
    settings(R"({"subdev_tcp_links_max":6,"subdev_tcp_links_per_peer":2})");
    zarn_subdev_tcp_accept_pause_set_for_test(0);
    ASSERT_TRUE(eventually([] { return links_held() == 0; })) << "links of earlier tests are still open";
    constexpr char kId[] = "a8b2c3d4e5f6";
    int dev = tcp_peer_from("127.0.0.2");
    ASSERT_GE(dev, 0);
    std::string buffer;
    ASSERT_TRUE(send_text(dev, lan_envelope(kId, "", 1, 11, seal(dk(), lan_ubind(kDevKey)))));
    ASSERT_EQ(member(tcp_next_with(dev, kDevKey, "UBindok", buffer), "t"), "UBindok");
    ASSERT_NE(tcp_next_with(dev, kDevKey, "binCmd", buffer), "");
    // The app registers it, as it does once the owner adds the device; its answer to the room
    // command is sealed with its own key.
    zarn_subdev_ref rec = product_get_subdev_form_host(kId);
    ASSERT_TRUE(rec);
    product_subdev_with(rec, [](zarn_subdev_list_t &d) { d.f_register = SERVER_REGISTERED; });
    ASSERT_TRUE(send_text(dev, lan_envelope(kId, "", 0, 12, seal(kDevKey, R"({"t":"res","r":200})"))));
    ASSERT_TRUE(eventually([dev] {
        subdev_tcp_link_ref l = link_of(dev);
        return l && l->proved.load();
    })) << "the link was not proved";

    // Links the bounds leave open once n flood links came, four from each address in turn: two
    // of each address, five in all beside the device's.
    auto open_after = [](size_t n) {
        const size_t done = (n - 1) / 4;
        const size_t current = (n - 1) % 4 + 1;
        return std::min<size_t>(5, 2 * done + std::min<size_t>(2, current));
    };
    LogCapture log;
    std::vector<int> flood;
    size_t bytes = 0;
    for (const char *ip : {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24"}) {
        for (int k = 0; k < 4; ++k) {
            const int fd = tcp_peer_from(ip);
            ASSERT_GE(fd, 0);
            flood.push_back(fd);
            // The host has taken it and closed what the bounds ask.
            const size_t open = open_after(flood.size());
            ASSERT_TRUE(eventually([&] {
                size_t closed = 0;
                for (int f : flood)
                    closed += closed_now(f) ? 1 : 0;
                return closed == flood.size() - open && links_held() == static_cast<int>(open) + 1;
            })) << "held " << links_held() << " after " << flood.size() << "\n" << log.text();
            // Every older flood link still open sends a byte, and the host reads it.
            for (size_t j = 0; j + 1 < flood.size(); ++j) {
                if (closed_now(flood[j]))
                    continue;
                ASSERT_EQ(send(flood[j], k == 0 ? "{" : " ", 1, MSG_NOSIGNAL), 1);
                ++bytes;
            }
            ASSERT_TRUE(wait_log(log, "rlen:1 ,data:<1 bytes>", 5s, bytes)) << log.text();
        }
    }
    // Whatever bytes they sent, the links count from their accept: an address past its share
    // closed its own oldest link and the full bound the oldest of all, which leaves the second
    // address's last link and the last two of the third and fourth.
    const std::set<size_t> open = {7, 10, 11, 14, 15};
    for (size_t j = 0; j < flood.size(); ++j)
        EXPECT_EQ(closed_now(flood[j]), open.count(j) == 0) << "flood link " << j;
    EXPECT_TRUE(log.contains("tcp links of 127.0.0.21 reach 2, its idlest one is closed")) << log.text();
    EXPECT_TRUE(log.contains("tcp links reach 6, the idlest one is closed")) << log.text();
    // The device's link is open: its heartbeat is answered on it.
    ASSERT_TRUE(send_text(dev, lan_envelope(kId, "", 0, 13, seal(kDevKey, R"({"t":"hb","cid":"a8b2c3d4e5f6"})"))));
    EXPECT_EQ(member(tcp_next_with(dev, dk(), "hbok", buffer), "t"), "hbok");

    for (int fd : flood)
        close(fd);
    close(dev);
    zarn_subdev_tcp_accept_pause_set_for_test(1000);
    settings("{}");
}

// What a review tried from sixteen addresses: each binds records of its own over its links (fresh
// ids, keys of its choosing) and seals a heartbeat with those keys on every link. Such a proof is
// the sender's, not the home's: when those links fill the bound, a device the app registered that
// comes back still gets in, the idlest of them is closed for it with a line that names its peer,
// and the device's new link is proved.
TEST_F(BindLan, LinksProvedOnlyBySelfBoundRecordsMakeWayForARegisteredDevice)
{
    settings(R"({"subdev_tcp_links_max":32})");
    zarn_subdev_tcp_accept_pause_set_for_test(0);
    ASSERT_TRUE(eventually([] { return links_held() == 0; })) << "links of earlier tests are still open";
    constexpr char kId[] = "a9b2c3d4e5f6";
    std::string buffer;
    {
        // The device binds over its link and the app registers it; then it goes away for a while.
        const int dev = tcp_peer_from("127.0.0.2");
        ASSERT_GE(dev, 0);
        ASSERT_TRUE(send_text(dev, lan_envelope(kId, "", 1, 21, seal(dk(), gateway_ubind(kDevKey)))));
        ASSERT_EQ(member(tcp_next_with(dev, kDevKey, "UBindok", buffer), "t"), "UBindok");
        product_subdev_with(product_get_subdev_form_host(kId),
                            [](zarn_subdev_list_t &d) { d.f_register = SERVER_REGISTERED; });
        close(dev);
        ASSERT_TRUE(eventually([] { return links_held() == 0; }));
    }

    constexpr char kFloodKey[] = "FloodOwnKey00001";
    std::vector<int> flood;
    for (int a = 0; a < 16; ++a) {
        const std::string ip = "127.0.0." + std::to_string(41 + a);
        for (int k = 0; k < 2; ++k) {
            const int fd = tcp_peer_from(ip.c_str());
            ASSERT_GE(fd, 0);
            flood.push_back(fd);
            const std::string id = "c" + std::to_string(10 + a) + std::to_string(k) + "00000000";
            std::string got;
            ASSERT_TRUE(send_text(fd, lan_envelope(id, "", 1, 1, seal(dk(), gateway_ubind(kFloodKey)))));
            ASSERT_EQ(member(tcp_next_with(fd, kFloodKey, "UBindok", got), "t"), "UBindok") << id;
            ASSERT_TRUE(send_text(fd, lan_envelope(id, "", 0, 2, seal(kFloodKey, R"({"t":"hb","cid":")" + id + "\"}"))));
            ASSERT_EQ(member(tcp_next_with(fd, dk(), "hbok", got), "t"), "hbok") << id;
        }
    }
    ASSERT_EQ(links_held(), 32);

    LogCapture log;
    const int back = tcp_peer_from("127.0.0.2");
    ASSERT_GE(back, 0);
    buffer.clear();
    ASSERT_TRUE(send_text(back, lan_envelope(kId, "", 0, 22, seal(kDevKey, R"({"t":"hb","cid":"a9b2c3d4e5f6"})"))));
    ASSERT_EQ(member(tcp_next_with(back, dk(), "hbok", buffer), "t"), "hbok") << log.text();
    EXPECT_TRUE(wait_log(log, "tcp links reach 32, the idlest one is closed")) << log.text();
    EXPECT_TRUE(log.contains("127.0.0.41")) << log.text();
    EXPECT_TRUE(eventually([&] { return closed_now(flood.front()); })) << "the idlest flood link stayed";
    ASSERT_TRUE(eventually([back] {
        subdev_tcp_link_ref l = link_of(back);
        return l && l->proved.load();
    })) << "the registered device's new link was not proved";
    EXPECT_EQ(field(product_get_subdev_form_host(kId), &zarn_subdev_list_t::dev_socket).link_id, link_of(back)->link_id);
    EXPECT_EQ(links_held(), 32);

    for (int fd : flood)
        close(fd);
    close(back);
    zarn_subdev_tcp_accept_pause_set_for_test(1000);
    settings("{}");
}

// One address sending binding after binding with fresh ids gets only its share of the records
// waiting for the app (an eighth of the bound); a real new device elsewhere still binds.
TEST_F(BindLan, OneAddressCannotFillTheUnregisteredBound)
{
    settings(R"({"lan_unregistered_max":16})");
    int flood = udp_peer("127.0.0.31", ZARN_UDP_SEND_PORT);
    ASSERT_GE(flood, 0);
    LogCapture log;
    for (int k = 0; k < 12; ++k) {
        char id[17];
        snprintf(id, sizeof id, "f000000000%02d", k);
        send_udp(flood, id, 1, dk(), lan_ubind(kDevKey));
    }
    // Requests are handled in order: once the device is answered, the flood has been handled.
    int real = udp_peer("127.0.0.32", ZARN_UDP_SEND_PORT);
    ASSERT_GE(real, 0);
    send_udp(real, "e0b2c3d4e5f6", 1, dk(), lan_ubind("RealNewDevKey001"));
    EXPECT_EQ(member(next_with(real, "RealNewDevKey001", "UBindok"), "t"), "UBindok");
    EXPECT_TRUE(product_get_subdev_form_host("e0b2c3d4e5f6"));
    int from_flood = 0;
    product_host_for_each_subdev(product_get_host_list(), [&](uint32_t, const zarn_subdev_ref &d) {
        from_flood += strncmp(product_subdev_fields(d).mac.c_str(), "f0000", 5) == 0 ? 1 : 0;
    });
    EXPECT_EQ(from_flood, 2);
    EXPECT_TRUE(log.contains("2 devices that bound themselves from 127.0.0.31 wait for the app")) << log.text();
    close(real);
    close(flood);
    settings("{}");
}

// Seventeen addresses bind sixteen records of their own each, past the default bound on records
// that wait for the app: the bound holds, each newcomer below its address's share takes the place
// of the oldest record of an address that holds the most, and a real new device elsewhere still
// binds, with a line that names the record it displaced.
TEST_F(BindLan, SeventeenAddressesFillingTheBoundLeaveRoomForARealDevice)
{
    zarn_subdev_tcp_accept_pause_set_for_test(0);
    constexpr char kFloodKey[] = "FloodOwnKey00002";
    std::vector<int> links;
    for (int a = 0; a < 17; ++a) {
        const std::string ip = "127.0.0." + std::to_string(61 + a);
        const int fd = tcp_peer_from(ip.c_str());
        ASSERT_GE(fd, 0);
        links.push_back(fd);
        std::string all;
        for (int k = 0; k < 16; ++k) {
            const std::string id = "d" + std::to_string(10 + a) + std::to_string(10 + k) + "0000000";
            all += lan_envelope(id, "", 1, 100 + k, seal(dk(), gateway_ubind(kFloodKey)));
        }
        ASSERT_TRUE(send_text(fd, all));
        std::string buffer;
        for (int k = 0; k < 16; ++k)
            ASSERT_EQ(member(tcp_next_with(fd, kFloodKey, "UBindok", buffer), "t"), "UBindok") << ip << " " << k;
    }
    EXPECT_EQ(waiting_for_app(), static_cast<size_t>(ZARN_LAN_UNREGISTERED_MAX));

    LogCapture log;
    constexpr char kId[] = "e2b2c3d4e5f6";
    bind_over_udp(kId);
    room_answered(kId);
    EXPECT_TRUE(product_get_subdev_form_host(kId));
    EXPECT_EQ(waiting_for_app(), static_cast<size_t>(ZARN_LAN_UNREGISTERED_MAX));
    EXPECT_TRUE(log.contains("' of 127.0.0.77 is dropped: 256 devices bound themselves over the LAN and wait for the "
                             "app, 'e2b2c3d4e5f6' of 127.0.0.2 takes its place"))
        << log.text();
    for (int fd : links)
        close(fd);
    zarn_subdev_tcp_accept_pause_set_for_test(1000);
}

// After a restart the mini program has no record yet. Another host binding in its name under the
// default key, without the network key, is answered without keys and gets nothing: no record, no
// setting, and the file channel, which listens, turns its address away. The owner's binding with
// the network key gets them.
TEST_F(BindLan, AfterARestartOnlyTheOwnersMiniProgramGetsTheFileChannel)
{
    product_set_match_status(1);
    product_set_Gnetkey("Gk000000");
    product_set_host_info_gnetkey("Gk000000");
    const int home = product_get_homeId();
    file_channel_listens();

    int thief = udp_peer("127.0.0.4", 5129);
    ASSERT_GE(thief, 0);
    send_udp(thief, "miniApp", 1, dk(), R"({"t":"UBind","devCnt":9,"homeId":4343,"Gnetkey":"Wrong000"})");
    const std::string to_thief = next_with(thief, dk(), "UBindok");
    ASSERT_EQ(member(to_thief, "t"), "UBindok") << to_thief;
    EXPECT_EQ(member(to_thief, "key"), "<none>");
    EXPECT_FALSE(product_get_subdev_form_host("miniApp"));
    EXPECT_EQ(product_get_host_counters().miniproCnt, 0u);
    EXPECT_EQ(product_get_homeId(), home);
    LogCapture refusals;
    EXPECT_FALSE(file_channel_serves("127.0.0.4"));
    EXPECT_TRUE(wait_log(refusals, "127.0.0.4 is not the mini program, file channel refused")) << refusals.text();

    int owner = udp_peer("127.0.0.3", 5130);
    ASSERT_GE(owner, 0);
    send_udp(owner, "miniApp", 1, dk(), R"({"t":"UBind","devCnt":9,"Gnetkey":"Gk000000"})");
    const std::string to_owner = next_with(owner, dk(), "UBindok");
    ASSERT_EQ(member(to_owner, "t"), "UBindok") << to_owner;
    EXPECT_EQ(member(to_owner, "key"), kRandomKey);
    expect_mini_program_at("127.0.0.3", 9, "127.0.0.4");
    close(owner);
    close(thief);
}

// The owner's app binds after a reboot as it always did: under the default key, without the
// network key. From the address it last paired from, kept across the restart, that binding gets
// back what the restart took (its record and its file channel) and nothing more: its list count
// and the mesh window it asks for still need a proof, and the host's keys the recover test. The
// same binding from another address gets nothing, and the file is written only when the mini
// program pairs from another address (the recover test passes while pairing is open).
TEST_F(BindLan, AfterARestartTheKeptAddressGetsBackOnlyTheRecordAndTheFileChannel)
{
    network_key_stored();
    file_channel_listens();
    sapp_new_device_add_set(0);
    int owner = udp_peer("127.0.0.3", 5131);
    ASSERT_GE(owner, 0);
    owner_pairs(owner);
    EXPECT_EQ(box_->root.read(MINIAPP_ADDR_FILE), "127.0.0.3\n");
    const ino_t first = kept_inode();

    // A restart: the registry starts empty.
    product_registry_reset_for_test();
    int thief = udp_peer("127.0.0.4", 5131);
    ASSERT_GE(thief, 0);
    send_udp(thief, "miniApp", 1, dk(), R"({"t":"UBind","devCnt":6})");
    const std::string to_thief = next_with(thief, dk(), "UBindok");
    ASSERT_EQ(member(to_thief, "t"), "UBindok") << to_thief;
    EXPECT_EQ(member(to_thief, "key"), "<none>");
    EXPECT_FALSE(product_get_subdev_form_host("miniApp"));

    LogCapture log;
    send_udp(owner, "miniApp", 1, dk(), R"({"t":"UBind","devCnt":7,"pairMod":1})");
    const std::string to_owner = next_with(owner, dk(), "UBindok");
    ASSERT_EQ(member(to_owner, "t"), "UBindok") << to_owner;
    EXPECT_EQ(member(to_owner, "key"), "<none>");
    expect_mini_program_at("127.0.0.3", 0, "127.0.0.4");
    EXPECT_EQ(sapp_new_device_add_get(), 0) << "the mesh window opened on the address alone";
    EXPECT_TRUE(log.contains("'miniApp' binds from its kept address 127.0.0.3: its record is made and its file "
                             "channel started"))
        << log.text();
    EXPECT_EQ(kept_inode(), first) << "the same address was written again";

    // The owner's network key from there still pairs as ever, and writes nothing new.
    send_udp(owner, "miniApp", 1, dk(), R"({"t":"UBind","devCnt":8,"Gnetkey":"Gk000000"})");
    ASSERT_EQ(member(next_with(owner, dk(), "UBindok"), "key"), kRandomKey);
    EXPECT_EQ(product_get_host_counters().miniproCnt, 8u);
    EXPECT_EQ(kept_inode(), first);
    close(thief);
    close(owner);
}

// The owner's app is paired and bound from 127.0.0.3. A default-key binding from that address at
// another port (a UDP source anyone on the LAN can forge) moves nothing: the record keeps its
// port (the owner's app keeps getting its answers), its list count stays, no mesh window opens,
// and its answer does not carry the order id the host holds. The owner's binding sealed with the
// host random key still does all of that.
TEST_F(BindLan, TheKeptAddressAloneMovesNothingOfTheOwnersRecord)
{
    network_key_stored();
    product_set_orderID("order-0031");
    sapp_new_device_add_set(0);
    int owner = udp_peer("127.0.0.3", 5132);
    ASSERT_GE(owner, 0);
    owner_pairs(owner, R"({"t":"UBind","Gnetkey":"Gk000000","devCnt":4})");
    ASSERT_EQ(box_->root.read(MINIAPP_ADDR_FILE), "127.0.0.3\n");
    zarn_subdev_ref mini = product_get_subdev_form_host("miniApp");
    ASSERT_TRUE(mini);

    int forged = udp_peer("127.0.0.3", 5133);
    ASSERT_GE(forged, 0);
    LogCapture log;
    send_udp(forged, "miniApp", 1, dk(), R"({"t":"UBind","devCnt":1,"pairMod":1,"soVer":"V9"})");
    const std::string answer = next_with(forged, dk(), "UBindok");
    ASSERT_EQ(member(answer, "t"), "UBindok") << answer;
    EXPECT_EQ(member(answer, "key"), "<none>");
    EXPECT_EQ(member(answer, "orderID"), "<none>");
    EXPECT_TRUE(log.contains("miniApp proves neither an open pairing nor the network key: answered, nothing taken"))
        << log.text();
    dev_socket_t where = field(mini, &zarn_subdev_list_t::dev_socket);
    EXPECT_EQ(ip_of(where.ip_addr), "127.0.0.3");
    EXPECT_EQ(ntohs(where.ip_addr.sin_port), 5132);
    EXPECT_EQ(product_get_host_counters().miniproCnt, 4u);
    EXPECT_EQ(sapp_new_device_add_get(), 0) << "the mesh window opened";

    send_udp(forged, "miniApp", 0, kRandomKey, R"({"t":"UBind","devCnt":2,"pairMod":1})");
    const std::string sealed = next_with(forged, dk(), "UBindok");
    ASSERT_EQ(member(sealed, "t"), "UBindok");
    EXPECT_EQ(member(sealed, "orderID"), "order-0031");
    where = field(mini, &zarn_subdev_list_t::dev_socket);
    EXPECT_EQ(ntohs(where.ip_addr.sin_port), 5133);
    EXPECT_EQ(product_get_host_counters().miniproCnt, 2u);
    EXPECT_EQ(sapp_new_device_add_get(), 1);
    sapp_new_device_add_set(0);
    product_set_orderID("");
    close(forged);
    close(owner);
}

// The host random key is in the record of every device the app service announces, so another
// host can seal with it. Its sealed packet is the mini program's for what it asks, but the
// address the owner's app is known by after a restart stays the owner's: after the restart that
// host's default-key binding gets no record and no file channel, and the owner's gets both.
TEST_F(BindLan, ASealedPacketFromAnotherHostLeavesTheKeptAddress)
{
    network_key_stored();
    file_channel_listens();
    int owner = udp_peer("127.0.0.3", 5134);
    ASSERT_GE(owner, 0);
    owner_pairs(owner);

    int other = udp_peer("127.0.0.6", 5134);
    ASSERT_GE(other, 0);
    LogCapture log;
    send_udp(other, "miniApp", 0, kRandomKey, R"({"t":"hb","cid":"miniApp"})");
    ASSERT_TRUE(wait_log(log, "'miniApp' is reached at 127.0.0.6 from now on (was 127.0.0.3)")) << log.text();
    EXPECT_EQ(box_->root.read(MINIAPP_ADDR_FILE), "127.0.0.3\n");
    send_udp(other, "miniApp", 0, kRandomKey, R"({"t":"UBind","devCnt":3})");
    ASSERT_EQ(member(next_with(other, dk(), "UBindok"), "t"), "UBindok");
    EXPECT_EQ(ip_of(field(product_get_subdev_form_host("miniApp"), &zarn_subdev_list_t::dev_socket).ip_addr),
              "127.0.0.6");
    EXPECT_EQ(box_->root.read(MINIAPP_ADDR_FILE), "127.0.0.3\n");

    restart_finds_the_owner_at_its_kept_address(owner, other, "127.0.0.6");
    close(other);
    close(owner);
}

// The network key goes to central controllers in their answers, so any LAN host that replays a
// controller's binding holds it. Outside pairing a binding with it is the mini program's for what
// it asks (the host's keys, its record, its list count), but the address the owner's app is known
// by after a restart stays the owner's: after the restart that host's plain binding gets no record
// and no file channel, and the owner's gets both.
TEST_F(BindLan, TheNetworkKeyOutsidePairingLeavesTheKeptAddress)
{
    network_key_stored();
    file_channel_listens();
    int owner = udp_peer("127.0.0.3", 5135);
    ASSERT_GE(owner, 0);
    LogCapture pairing;
    owner_pairs(owner);
    ASSERT_EQ(box_->root.read(MINIAPP_ADDR_FILE), "127.0.0.3\n");
    EXPECT_TRUE(pairing.contains("the mini program paired from 127.0.0.3")) << pairing.text();
    const ino_t first = kept_inode();

    int other = udp_peer("127.0.0.6", 5135);
    ASSERT_GE(other, 0);
    LogCapture log;
    send_udp(other, "miniApp", 1, dk(), R"({"t":"UBind","Gnetkey":"Gk000000","devCnt":3})");
    const std::string to_other = next_with(other, dk(), "UBindok");
    ASSERT_EQ(member(to_other, "t"), "UBindok") << to_other;
    EXPECT_EQ(member(to_other, "key"), kRandomKey);
    EXPECT_EQ(ip_of(field(product_get_subdev_form_host("miniApp"), &zarn_subdev_list_t::dev_socket).ip_addr),
              "127.0.0.6");
    EXPECT_EQ(product_get_host_counters().miniproCnt, 3u);
    EXPECT_EQ(box_->root.read(MINIAPP_ADDR_FILE), "127.0.0.3\n");
    EXPECT_EQ(kept_inode(), first);
    EXPECT_FALSE(log.contains("the mini program paired from")) << log.text();

    restart_finds_the_owner_at_its_kept_address(owner, other, "127.0.0.6");
    EXPECT_EQ(box_->root.read(MINIAPP_ADDR_FILE), "127.0.0.3\n");
    close(other);
    close(owner);
}

// A binding in the mini program's name over a TCP link that proves nothing is answered on that
// link: before any record of the mini program exists, and while the owner's app holds its record
// on a link of its own, which hears nothing of it and stays the record's.
TEST_F(BindLan, AnUnprovedMiniProgramBindingOverTcpIsAnsweredOnItsOwnLink)
{
    zarn_subdev_tcp_accept_pause_set_for_test(0);
    network_key_stored();
    const std::string plain = seal(dk(), R"({"t":"UBind"})");
    const int stranger = tcp_peer_from("127.0.0.4");
    ASSERT_GE(stranger, 0);
    std::string at_stranger;
    ASSERT_TRUE(send_text(stranger, lan_envelope("miniApp", "", 1, 1, plain)));
    const std::string first = tcp_next_with(stranger, dk(), "UBindok", at_stranger);
    EXPECT_EQ(member(first, "t"), "UBindok") << "no answer on the link the binding came on";
    EXPECT_EQ(member(first, "key"), "<none>");
    EXPECT_FALSE(product_get_subdev_form_host("miniApp"));

    product_set_match_status(3);
    const int owner = tcp_peer_from("127.0.0.3");
    ASSERT_GE(owner, 0);
    std::string at_owner;
    const std::string proved = seal(dk(), R"({"t":"UBind","Gnetkey":"Gk000000"})");
    ASSERT_TRUE(send_text(owner, lan_envelope("miniApp", "", 1, 1, proved)));
    ASSERT_EQ(member(tcp_next_with(owner, dk(), "UBindok", at_owner), "key"), kRandomKey);
    product_set_match_status(1);
    zarn_subdev_ref mini = product_get_subdev_form_host("miniApp");
    ASSERT_TRUE(mini);
    const dev_socket_t owners_link = field(mini, &zarn_subdev_list_t::dev_socket);
    ASSERT_EQ(owners_link.type, SOCKET_CONNECT_TYPE_TCP);

    LogCapture log;
    ASSERT_TRUE(send_text(stranger, lan_envelope("miniApp", "", 1, 2, plain)));
    const std::string second = tcp_next_with(stranger, dk(), "UBindok", at_stranger);
    EXPECT_EQ(member(second, "t"), "UBindok") << "no answer on the link the binding came on\n" << log.text();
    EXPECT_EQ(member(second, "key"), "<none>");
    // The one answer went out: the owner's link has nothing of it.
    char c;
    EXPECT_EQ(at_owner.find('\n'), std::string::npos) << at_owner;
    EXPECT_LT(recv(owner, &c, 1, MSG_DONTWAIT), 0) << "the owner's link heard the answer";
    const dev_socket_t still = field(mini, &zarn_subdev_list_t::dev_socket);
    EXPECT_EQ(still.fd, owners_link.fd);
    EXPECT_EQ(still.link_id, owners_link.link_id);
    close(owner);
    close(stranger);
    zarn_subdev_tcp_accept_pause_set_for_test(1000);
}

// Three hundred addresses each bind one record of their own after a real device bound itself and
// sealed its answers with its key: every address holds one record, and the bound drops the ones
// whose key was never proved first, so the device keeps its record and its heartbeat is answered.
TEST_F(BindLan, ASpreadFloodLeavesADeviceThatProvesItsKeyItsRecord)
{
    zarn_subdev_tcp_accept_pause_set_for_test(0);
    ASSERT_TRUE(eventually([] { return links_held() == 0; })) << "links of earlier tests are still open";
    constexpr char kId[] = "e3b2c3d4e5f6";
    bind_over_udp(kId);
    room_answered(kId);
    send_udp(dev_fd_, kId, 0, kDevKey, R"({"t":"hb","cid":"e3b2c3d4e5f6"})");
    ASSERT_EQ(member(next_with(dev_fd_, dk(), "hbok"), "t"), "hbok");

    constexpr char kFloodKey[] = "FloodOwnKey00003";
    LogCapture log;
    for (int a = 0; a < 300; ++a) {
        const std::string ip = "127.0." + std::to_string(1 + a / 200) + "." + std::to_string(1 + a % 200);
        const int fd = tcp_peer_from(ip.c_str());
        ASSERT_GE(fd, 0) << ip;
        char id[17];
        snprintf(id, sizeof id, "c7%010d", a);
        std::string buffer;
        ASSERT_TRUE(send_text(fd, lan_envelope(id, "", 1, 1, seal(dk(), gateway_ubind(kFloodKey)))));
        ASSERT_EQ(member(tcp_next_with(fd, kFloodKey, "UBindok", buffer), "t"), "UBindok") << ip;
        close(fd);
    }
    EXPECT_EQ(waiting_for_app(), static_cast<size_t>(ZARN_LAN_UNREGISTERED_MAX));
    EXPECT_TRUE(log.contains("'c70000000000' of 127.0.1.1 is dropped")) << log.text();
    EXPECT_TRUE(product_get_subdev_form_host(kId)) << log.text();
    send_udp(dev_fd_, kId, 0, kDevKey, R"({"t":"hb","cid":"e3b2c3d4e5f6"})");
    EXPECT_EQ(member(next_with(dev_fd_, dk(), "hbok"), "t"), "hbok");
    zarn_subdev_tcp_accept_pause_set_for_test(1000);
}
