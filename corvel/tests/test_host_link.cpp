// The host's status and the devices' status on their way to the cloud, in a test namespace
// against the simulated cloud (a second mosquitto and the dispatch server): the request engine,
// the event loop with its real dispatcher and the cloud link run as in the box. When the link
// comes up the host status goes out and every online device's status is uploaded once; a
// change of the host's address is pushed by the periodic push.
#include "cloud/zarn_cloud_mqtt.h"
#include "core/device_handle.h"
#include "core/zarn_dev_monitor.h"
#include "core/zarn_host_status.h"

#include "cloud_testkit.h"
#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"
#include "zarn_utils.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::eventually;
using zarn_test::MqttMessage;
using zarn_test::TestMqtt;

namespace {

using namespace cloud_test;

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

class HostLink : public HostLinkSuite {
protected:
    static void SetUpTestSuite() { open(); }
    static std::unique_ptr<TestMqtt> cloud_client(const std::string &id) { return status_watcher(box(), id); }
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
    EXPECT_EQ(device_statuses(*cloud, 3s), host_link_uploads());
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
    box().cloud->kill_now();
    box().cloud->start();
    auto cloud = cloud_client("back-watch");
    // A restarted broker keeps nothing: what arrives was uploaded after the link came back.
    EXPECT_EQ(device_statuses(*cloud, 15s), host_link_uploads());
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
