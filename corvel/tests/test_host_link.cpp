// The host's status and the devices' status on their way to the cloud, in a test namespace
// against the simulated cloud (a second mosquitto and the dispatch server): the request engine,
// the event loop with its real dispatcher and the cloud link run as in the box. When the link
// comes up the host status goes out and every online device's status is uploaded once; a
// change of the host's address is pushed by the periodic push.
#include "cloud/zarn_cloud_mqtt.h"
#include "cloud/zarn_dispatch_request.h"
#include "core/device_handle.h"
#include "core/zarn_dev_monitor.h"
#include "core/zarn_host_status.h"
#include "core/zarn_registry.h"

#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"
#include "zarn_utils.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::eventually;
using zarn_test::MqttMessage;
using zarn_test::TestMqtt;

namespace {

constexpr char kHostId[] = "02005e1020301357";
constexpr char kRandomKey[] = "Rk_Link_Key_0001";
constexpr char kLocalUser[] = "linkUser";
constexpr char kLocalPsw[] = "Lp_Link_Psw_0003";
constexpr char kCloudUser[] = "cloudU";
constexpr char kCloudPsw[] = "cloud_Secret!";
constexpr int kDisPort = 1885;

const std::vector<std::string> kRecordNames = {
    "mac",          "hid",           "ver",          "mid",    "vender",        "active",
    "scenelock",    "BindResult",    "ipv4",         "soVer",  "sdCap",         "can",
    "unit",         "net",           "systemStatus", "cloud_backup_sw", "cloud_backup_time", "restart_timer_sw",
    "restart_timer_time", "restart_interval", "restore_download"};

// The JSON inside a host envelope, opened with the host random key.
zarn_json_ptr opened(const MqttMessage &m)
{
    zarn_json_ptr env(cJSON_Parse(m.payload.c_str()));
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
    std::optional<std::string> inner = pack ? zarn_aes_decrypt_str(kRandomKey, pack) : std::nullopt;
    return zarn_json_ptr(inner ? cJSON_Parse(inner->c_str()) : nullptr);
}


std::string member(const cJSON *status, const char *name)
{
    const int at = array_contains_string(cJSON_GetObjectItem(status, "cols"), name);
    return at < 0 ? "<absent>" : zarn_json_print(cJSON_GetArrayItem(cJSON_GetObjectItem(status, "dat"), at));
}

struct Box {
    zarn_test::ProductBox product{kHostId};
    std::unique_ptr<zarn_test::Mosquitto> local;
    std::unique_ptr<zarn_test::Mosquitto> cloud;
    std::unique_ptr<zarn_test::DispatchServer> dispatch;
};
Box *g_box = nullptr;

class HostLink : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        g_box = new Box();
        Box &b = *g_box;
        b.product.root.write("/data/taldero/data/zarn_params.json",
                             std::string(R"({"randomkey": ")") + kRandomKey + R"(", "mqttUser": ")" + kLocalUser +
                                 R"(", "mqttPsw": ")" + kLocalPsw + R"(", "redisPsw": ")" + kLocalPsw +
                                 R"(", "dishost": "127.0.0.1", "disport": )" + std::to_string(kDisPort) +
                                 R"(, "ts": 1})",
                             0600);
        ASSERT_EQ(b.product.start(), 0);
        corvel_test::fresh_registry(kHostId);
        ASSERT_NE(zarn_request_queue_create(), -1);

        // The registry before the link comes: two CAN units and a LAN device online with a
        // status, one CAN unit offline, the mini program.
        const std::pair<const char *, uint8_t> units[] = {
            {"c0ffee00000101", 1}, {"c0ffee00000201", 1}, {"c0ffee00000301", 0}};
        for (const auto &[unit, online] : units) {
            zarn_subdev_ref d =
                corvel_test::add_subdev(unit, "6036", DEV_TYPE_CAN, online, SERVER_REGISTERED, kRandomKey);
            ASSERT_TRUE(d);
            ASSERT_EQ(product_subdev_set_data(d, R"({"t":"dat","opt":["Pow","SetTem"],"p":[1,26]})"), 0);
        }
        zarn_subdev_ref lan = corvel_test::add_subdev("a1b2c3d4e5f6", "1001", DEV_TYPE_UDP, 1, SERVER_REGISTERED,
                                                      "LanDeviceKey0001");
        ASSERT_EQ(product_subdev_set_data(lan, R"({"t":"dat","cols":["Pow"],"dat":[0]})"), 0);
        corvel_test::add_subdev("miniApp", "0", DEV_TYPE_MINIPRO, 1, SERVER_REGISTERED, kRandomKey);

        b.local.reset(corvel_test::start_broker(b.product.root, kLocalUser, kLocalPsw));
        zarn_test::MosquittoOptions co = zarn_test::cloud_broker_options();
        co.password = kCloudPsw;
        b.cloud = std::make_unique<zarn_test::Mosquitto>(b.product.root, co);
        b.cloud->start();
        zarn_test::DispatchOptions dopt;
        dopt.program = ZARN_SIM_DISPATCH;
        dopt.port = kDisPort;
        dopt.user = kCloudUser;
        dopt.password = kCloudPsw;
        b.dispatch = std::make_unique<zarn_test::DispatchServer>(b.product.root, dopt);
        b.dispatch->start();

        zarn_cloud_second_ms_set(200);
        local_mqtt_key_poll_ms_set(10);
        local_device_monitor_pace_ms_set(20, 10000);
        update_host_jsonstatus_pace_ms_set(100, 400);
        local_mqtt_service();
        ASSERT_EQ(device_handle_create(), 0);
    }

    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        ASSERT_NE(g_box, nullptr);
    }

    static std::unique_ptr<TestMqtt> cloud_client(const std::string &id)
    {
        auto c = std::make_unique<TestMqtt>(g_box->cloud->uri(), id);
        EXPECT_TRUE(c->connect(kCloudUser, kCloudPsw));
        EXPECT_TRUE(c->subscribe("jsonStatus/#", 2));
        return c;
    }

    // The device statuses that reach the cloud within the window, counted by device id.
    static std::map<std::string, int> device_statuses(TestMqtt &cloud, std::chrono::milliseconds window)
    {
        std::map<std::string, int> seen;
        const std::string prefix = std::string("jsonStatus/") + kHostId + "/";
        for (auto end = std::chrono::steady_clock::now() + window; std::chrono::steady_clock::now() < end;) {
            auto m = cloud.wait(100ms);
            if (m && m->topic.compare(0, prefix.size(), prefix) == 0)
                ++seen[m->topic.substr(prefix.size())];
        }
        return seen;
    }
};

TEST_F(HostLink, HostStatusAndEveryOnlineDevicesStatusReachTheCloudWhenTheLinkComes)
{
    auto cloud = cloud_client("link-watch");
    ASSERT_EQ(service_mqtt(), 0);
    ASSERT_TRUE(eventually([] { return cloud_mqtt_subscribed() == SUCCESS_STATE; }, 30s));

    // The host's own record, re-keyed and renamed by the status forwarding.
    auto host = cloud->wait_topic(std::string("jsonStatus/") + kHostId, 20s);
    ASSERT_TRUE(host);
    zarn_json_ptr env(cJSON_Parse(host->payload.c_str()));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "cid")), kHostId);
    EXPECT_EQ(cJSON_GetObjectItem(env.get(), "i")->valueint, 0);
    // An independent peer opens it: the openssl command line.
    zarn_test::OpensslCli openssl;
    int status = -1;
    const std::string inner = openssl.decrypt(kRandomKey, cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack")),
                                              &status);
    ASSERT_EQ(status, 0);
    zarn_json_ptr record(cJSON_Parse(inner.c_str()));
    ASSERT_TRUE(record) << inner;
    EXPECT_EQ(corvel_test::json_texts(cJSON_GetObjectItem(record.get(), "cols")), kRecordNames);
    EXPECT_EQ(member(record.get(), "mac"), std::string("\"") + kHostId + "\"");
    EXPECT_EQ(member(record.get(), "can"), "1"); // one CAN unit answers
    EXPECT_EQ(member(record.get(), "ipv4"), "\"127.0.0.1\"");

    // Every online device once, in the cloud's status form; the offline unit and the mini
    // program never.
    std::map<std::string, int> seen = device_statuses(*cloud, 3s);
    EXPECT_EQ(seen, (std::map<std::string, int>{{"c0ffee00000101", 1}, {"c0ffee00000201", 1}, {"a1b2c3d4e5f6", 1}}));
    // The host's record stays at the cloud for a late reader.
    auto late = cloud_client("link-late");
    auto kept = late->wait_topic(std::string("jsonStatus/") + kHostId, 5s);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->retained);
}

TEST_F(HostLink, AfterTheLinkComesBackEveryOnlineDeviceIsUploadedOnceMore)
{
    ASSERT_TRUE(eventually([] { return cloud_mqtt_subscribed() == SUCCESS_STATE; }, 30s));
    ASSERT_TRUE(eventually([] { return !mqtt_upload_all_devices_running(); }, 10s));
    g_box->cloud->kill_now();
    g_box->cloud->start();
    auto cloud = cloud_client("back-watch");
    std::map<std::string, int> seen = device_statuses(*cloud, 15s);
    // A restarted broker keeps nothing: what arrives was uploaded after the link came back.
    EXPECT_EQ(seen, (std::map<std::string, int>{{"c0ffee00000101", 1}, {"c0ffee00000201", 1}, {"a1b2c3d4e5f6", 1}}));
}

TEST_F(HostLink, AChangeOfAddressIsPushedWithinThePeriodAndNothingElse)
{
    ASSERT_TRUE(eventually([] { return cloud_mqtt_subscribed() == SUCCESS_STATE; }, 30s));
    ASSERT_TRUE(eventually([] { return first_send_hostStatus_get() == 1; }, 10s));
    update_host_jsonstatus_timer_pthread();
    auto cloud = cloud_client("ip-watch");
    const std::string topic = std::string("jsonStatus/") + kHostId;
    // The retained record of the link's first push, then nothing while nothing changes.
    while (auto m = cloud->wait_topic(topic, 1500ms))
        ASSERT_TRUE(m->retained) << "a push without a change";

    product_set_netif("eth0");
    ASSERT_EQ(product_set_LwIP_ip(), 0);
    auto pushed = cloud->wait_topic(topic, 5s);
    ASSERT_TRUE(pushed);
    EXPECT_FALSE(pushed->retained);
    zarn_json_ptr record = opened(*pushed);
    ASSERT_TRUE(record);
    EXPECT_EQ(member(record.get(), "ipv4"), "\"192.0.2.10\"");
    EXPECT_FALSE(cloud->wait_topic(topic, 1500ms));
    product_set_netif("lo");
}

} // namespace
