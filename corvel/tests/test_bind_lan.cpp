// Binding and pairing end to end in a test namespace: the box's own broker, the request engine,
// the event-loop dispatcher, the software timer tick, the binCmd retry thread and the local event
// layer run as on the box; real UDP and TCP sockets stand in for a LAN device and the mini
// program, a broker client for the configuration key and the app service.
#include "bus/zarn_uds.h"
#include "core/device_handle.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_registry.h"
#include "core/zarn_request_engine.h"
#include "core/zarn_socket.h"
#include "core/zarn_subsub.h"

#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_event_loop.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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

// The next datagram on fd whose pack opens with key, opened; "" when none comes in time.
std::string next_opened(int fd, const std::string &key, std::chrono::milliseconds limit = 5s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0)
            continue;
        const std::string text(buf, static_cast<size_t>(n));
        std::optional<std::string> inner = zarn_aes_decrypt_str(key.c_str(), member(text, "pack"));
        if (inner)
            return *inner;
    }
    return "";
}

std::string lan_ubind(const char *key)
{
    return std::string(R"({"t":"UBind","mid":"30001","ver":"V1.0.0","devkey":")") + key +
           R"(","hid":"lansub-1","GnetID":401})";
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
        box_->root.write("/data/taldero/data/mid_config.json", R"({"30001":{"type_value":3}})");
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
