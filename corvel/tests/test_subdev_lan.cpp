// Sub-device control end to end in a test namespace: the box's own broker, the request engine,
// the event-loop dispatcher, the software timer tick and the binCmd retry thread all run as on
// the box. A command for a CAN unit must reach the local bus as a device request under the
// unit's own key; a command for a LAN UDP device must reach a real UDP socket standing in for
// the device, every 2 s, until the device answers "res" (or three sends are used up).
//
// The pacing is checked with generous bounds: the sends are 2 s apart on the box; here any
// gap between 1.5 s and 3.5 s passes.
#include "core/device_handle.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_registry.h"
#include "core/zarn_request.h"
#include "core/zarn_request_engine.h"
#include "core/zarn_socket.h"
#include "core/zarn_subdev_ctrl.h"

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
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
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
constexpr char kUdpId[] = "a1b2c3d4e5f6";
constexpr char kCanId[] = "ca0000000001";
constexpr char kDevKey[] = "D3v1c3K3y0123456";
constexpr char kDevIp[] = "127.0.0.2";

using clock_type = std::chrono::steady_clock;

int swallow_cloud(const char *, const char *, int, int, int)
{
    return 0;
}

// A datagram the device received, and when.
struct Datagram {
    std::string text;
    clock_type::time_point at;
};

std::optional<Datagram> udp_recv(int fd, std::chrono::milliseconds limit)
{
    struct pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return std::nullopt;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return std::nullopt;
    return Datagram{std::string(buf, static_cast<size_t>(n)), clock_type::now()};
}

// An envelope's member, or "<none>".
std::string member(const std::string &envelope, const char *name)
{
    zarn_json_ptr env(cJSON_Parse(envelope.c_str()));
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(env.get(), name);
    if (cJSON_IsString(v))
        return v->valuestring;
    if (cJSON_IsNumber(v))
        return std::to_string(v->valueint);
    return "<none>";
}

// The pack of an envelope as an independent peer (the openssl command line) opens it.
std::string openssl_open(const char *key, const std::string &envelope)
{
    zarn_test::OpensslCli openssl;
    int status = -1;
    std::string plain = openssl.decrypt(key, member(envelope, "pack"), &status);
    return status == 0 ? plain : "<does not open>";
}

class SubdevLan : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        box_ = product_box_open(kHostId, kRandomKey, kMqttPsw);
        broker_ = start_broker(box_->root, kHostId, kMqttPsw);
        local_mqtt_service();
        ASSERT_EQ(zarn_timer_init(), 0);
        ASSERT_EQ(zarn_event_loop_init(zarn_event_loop_cb), 0);
        ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
        ASSERT_EQ(zarn_socket_handle(), 0);
        ASSERT_EQ(request_engine_start(), 0);
        socket_connect_publishers_set(swallow_cloud, nullptr);
        ASSERT_EQ(bincmd_retry_thread(), 0);
    }
    static void TearDownTestSuite()
    {
        // The host's threads live until the process ends; only the broker is stopped.
        delete broker_;
        broker_ = nullptr;
    }

    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_log_level_set(ZARN_LOG_INFO);
        product_registry_reset_for_test();
        udp_ = add(kUdpId, DEV_TYPE_UDP);
        can_ = add(kCanId, DEV_TYPE_CAN);
        ASSERT_TRUE(udp_ && can_);
        dev_fd_ = udp_peer(kDevIp, ZARN_UDP_SEND_PORT);
        ASSERT_GE(dev_fd_, 0);
    }
    void TearDown() override
    {
        if (dev_fd_ >= 0)
            close(dev_fd_);
    }

    static zarn_subdev_ref add(const char *mac, dev_type_t type)
    {
        zarn_subdev_list_t d;
        snprintf(d.mac, sizeof d.mac, "%s", mac);
        snprintf(d.mid, sizeof d.mid, "%s", "1001");
        snprintf(d.key, sizeof d.key, "%s", kDevKey);
        d.dev_type = type;
        d.online = 1;
        d.f_register = SERVER_REGISTERED;
        if (type == DEV_TYPE_UDP) {
            d.dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
            d.dev_socket.ip_addr = addr_of(kDevIp, ZARN_UDP_SEND_PORT);
            d.binParam = R"({"base64Param":"AQI="})";
        }
        return product_add_subdev_to_host(&d);
    }

    std::unique_ptr<TestMqtt> peer(const std::string &id, const std::string &filter)
    {
        return mqtt_peer(*broker_, id, kHostId, kMqttPsw, {filter});
    }

    // The device's "res" for its command, as a LAN device sends it to the host's port 5000.
    void answer_res(long msgId)
    {
        const std::string text = lan_envelope(kUdpId, kHostId, 0, msgId, seal(kDevKey, R"({"t":"res","r":200})", "?"));
        struct sockaddr_in to = addr_of("127.0.0.1", ZARN_UDP_RECV_PORT);
        ASSERT_EQ(sendto(dev_fd_, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()));
    }

    // The command a datagram to the device carries, opened with the device's key.
    static std::string command_of(const Datagram &d)
    {
        EXPECT_EQ(member(d.text, "tcid"), kUdpId) << d.text;
        return zarn_aes_decrypt_str(kDevKey, member(d.text, "pack")).value_or("<does not open>");
    }

    static zarn_test::ProductBox *box_;
    static zarn_test::Mosquitto *broker_;
    zarn_subdev_ref udp_, can_;
    int dev_fd_ = -1;
};

zarn_test::ProductBox *SubdevLan::box_ = nullptr;
zarn_test::Mosquitto *SubdevLan::broker_ = nullptr;

TEST_F(SubdevLan, CloudCommandForACanUnitBecomesADeviceRequestOnTheLocalBus)
{
    auto bus = peer("subdev-jsonRequest", "/jsonRequest/#");
    const std::string inner = R"({"t":"cmd","opt":["Pow"],"p":[1]})";
    request_type_t rec;
    rec.data_type = DATA_TYPE_NEED_PARSE;
    rec.data = std::string(R"({"t":"pack","i":0,"cid":"app0001","tcid":"","pack":")") + seal(kDevKey, inner) + "\"}";
    rec.sockinfo.type = SOCKET_CONNECT_TYPE_MQTT;
    rec.ctx = std::string(kCanId);
    ASSERT_EQ(zarn_request_queue_send(&rec), 0);

    std::optional<zarn_test::MqttMessage> m =
        bus->wait_topic(std::string("/jsonRequest/") + kHostId + "/" + kCanId, 10s);
    ASSERT_TRUE(m) << "no device request on the local bus";
    EXPECT_FALSE(m->retained);
    EXPECT_EQ(member(m->payload, "cid"), kHostId);
    EXPECT_EQ(member(m->payload, "tcid"), kCanId);
    EXPECT_EQ(member(m->payload, "i"), "0");
    EXPECT_EQ(member(m->payload, "t"), "pack");
    EXPECT_EQ(openssl_open(kDevKey, m->payload), inner + "\n");
    EXPECT_EQ(openssl_open(kRandomKey, m->payload), "<does not open>");
    EXPECT_FALSE(udp_recv(dev_fd_, 0ms)) << "nothing for the LAN device";
}

TEST_F(SubdevLan, LanCommandIsSentThreeTimesTwoSecondsApartWhenNeverAnswered)
{
    auto bus = peer("subdev-binRequest", "/binRequest/#");
    const std::string cmd = R"({"t":"binCmd","roomId":3})";
    LogCapture log;
    ASSERT_EQ(product_subdev_ctrl_handle(udp_, cmd.c_str(), cmd.size()), 0);

    std::vector<Datagram> got;
    for (int i = 0; i < 3; ++i) {
        std::optional<Datagram> d = udp_recv(dev_fd_, 5000ms);
        ASSERT_TRUE(d) << "send " << i + 1 << " did not come\n" << log.text();
        EXPECT_EQ(command_of(*d), cmd + "\n");
        got.push_back(*d);
    }
    for (size_t i = 1; i < got.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(got[i].at - got[i - 1].at);
        EXPECT_GE(gap.count(), 1500) << "send " << i + 1;
        EXPECT_LE(gap.count(), 3500) << "send " << i + 1;
    }
    // Given up after the third: timed out, never sent again.
    ASSERT_TRUE(wait_log(log, "timeout ,delete at retry done", 5000ms)) << log.text();
    EXPECT_FALSE(udp_recv(dev_fd_, 2500ms)) << "a fourth send";

    // The command was also announced on the local bus, under the device's own key.
    std::optional<zarn_test::MqttMessage> m = bus->wait_topic(std::string("/binRequest/") + kHostId + "/" + kUdpId);
    ASSERT_TRUE(m);
    EXPECT_EQ(member(m->payload, "i"), "0");
    EXPECT_EQ(openssl_open(kDevKey, m->payload), cmd + "\n");
}

TEST_F(SubdevLan, AnsweredCommandIsNotSentAgainAndTheNextOneFollows)
{
    const std::string first = R"({"t":"binCmd","roomId":4})";
    const std::string second = R"({"t":"binCmd","roomId":5})";
    LogCapture log;
    ASSERT_EQ(product_subdev_ctrl_handle(udp_, first.c_str(), first.size()), 0);
    ASSERT_EQ(product_subdev_ctrl_handle(udp_, second.c_str(), second.size()), 0);

    std::optional<Datagram> d = udp_recv(dev_fd_, 5000ms);
    ASSERT_TRUE(d) << log.text();
    ASSERT_EQ(command_of(*d), first + "\n");
    answer_res(71);
    ASSERT_TRUE(wait_log(log, "update a1b2c3d4e5f6 device hb_ticks", 5000ms)) << "the answer was not handled";

    d = udp_recv(dev_fd_, 5000ms);
    ASSERT_TRUE(d) << log.text();
    EXPECT_EQ(command_of(*d), second + "\n") << "the answered command was sent again";
    EXPECT_TRUE(log.contains("delete at response"));
    answer_res(72);

    EXPECT_FALSE(udp_recv(dev_fd_, 3000ms)) << "a command was sent after both were answered";
    EXPECT_FALSE(log.contains("timeout ,delete at retry done")) << log.text();
}

} // namespace
