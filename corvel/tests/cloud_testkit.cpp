/*
 * Builds and tears down the simulated cloud around a product box for the cloud link's tests.
 * cloud_box_open writes the parameter file, starts the product record and then the brokers and the
 * dispatch server. HostLinkSuite opens one box per process, adds a fixed registry and starts the
 * device handling. test_begin and test_end wrap each test and scan the captured log for secrets.
 * device_statuses counts the status topics a watcher sees within a time window.
 */
#include "cloud_testkit.h"

#include "cloud/zarn_dispatch_request.h"
#include "core/device_handle.h"
#include "core/zarn_dev_monitor.h"
#include "core/zarn_host_status.h"
#include "core/zarn_registry.h"
#include "core/zarn_request.h"
#include "corvel_testkit.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <utility>

namespace cloud_test {

zarn_test::DispatchOptions dispatch_options(int port, int broker_port, const std::string &mode)
{
    zarn_test::DispatchOptions o;
    o.program = ZARN_SIM_DISPATCH;
    o.port = port;
    o.broker_port = broker_port;
    o.user = kCloudUser;
    o.password = kCloudPsw;
    o.mode = mode;
    // The name carries the port, so two dispatch servers in one box are told apart, for example
    // "dispatch-1885".
    o.name = "dispatch-" + std::to_string(port);
    return o;
}

void test_begin(zarn_test::LogCapture &log)
{
    zarn_log_level_set(ZARN_LOG_INFO);
    set_LOGLEVEL(LOGLEVEL_MQTT);
    log.clear();
}

void test_end(const zarn_test::LogCapture &log, bool failed)
{
    const std::string text = log.text();
    const std::string default_key = product_get_copy(product_get_default_key);
    // The product's default key is checked beside the fixed secrets, since it is read from the
    // product record at run time.
    for (const std::string &secret : {std::string(kRandomKey), std::string(kDevKey), std::string(kLocalPsw),
                                      std::string(kCloudPsw), default_key})
        EXPECT_EQ(text.find(secret), std::string::npos) << "the log shows " << secret;
    if (failed && getenv("CLOUD_TEST_LOG") != nullptr)
        fprintf(stderr, "---- log ----\n%s\n---- end ----\n", text.c_str());
}

std::string member_text(const std::string &json, const char *name)
{
    // An unparsable text gives a null root, and the lookup then finds nothing, so the answer is
    // "<absent>".
    zarn_json_ptr j(cJSON_Parse(json.c_str()));
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(j.get(), name);
    if (cJSON_IsString(m))
        return m->valuestring;
    // Numbers go through valueint, so {"n":2.7} gives "2".
    if (cJSON_IsNumber(m))
        return std::to_string(m->valueint);
    return "<absent>";
}

namespace {

void open_into(CloudBox &b, const CloudBoxOptions &opt)
{
    // The parameter file must exist before the product record starts, which reads the random key,
    // the local login and the dispatch address from it. The asserts after the start check that the
    // host id and dispatch port came through.
    b.product.root.write("/data/taldero/data/zarn_params.json",
                         std::string("{\"randomkey\": \"") + kRandomKey + "\", \"mqttUser\": \"" + kLocalUser +
                             "\", \"mqttPsw\": \"" + kLocalPsw + "\", \"redisPsw\": \"" + kLocalPsw +
                             "\", \"dishost\": \"127.0.0.1\", \"disport\": " + std::to_string(kDisPort) +
                             ", \"ts\": 1}");
    // An ASSERT here leaves only open_into, so cloud_box_open still returns the box and the caller
    // has to check HasFatalFailure.
    ASSERT_EQ(b.product.start(), 0);
    ASSERT_STREQ(product_get_mac_str(), kHostId);
    ASSERT_EQ(product_get_dis_port(), kDisPort);
    product_subdev_info_list_init();
    product_registry_reset_for_test();
    ASSERT_NE(zarn_request_queue_create(), -1);

    if (opt.local) {
        zarn_test::MosquittoOptions lo;
        lo.user = kLocalUser;
        lo.password = kLocalPsw;
        b.local = std::make_unique<zarn_test::Mosquitto>(b.product.root, lo);
        if (opt.local_up)
            b.local->start();
    }
    zarn_test::MosquittoOptions co = zarn_test::cloud_broker_options(kCloudPort);
    co.password = kCloudPsw;
    b.cloud = std::make_unique<zarn_test::Mosquitto>(b.product.root, co);
    b.cloud->start();
    b.dispatch = std::make_unique<zarn_test::DispatchServer>(b.product.root, dispatch_options(kDisPort, opt.broker_port));
    if (opt.start_dispatch)
        b.dispatch->start();

    zarn_cloud_second_ms_set(200);
    if (opt.local) {
        // The key poll pace is set before local_mqtt_service starts, so the local client uses it
        // from its first poll.
        local_mqtt_key_poll_ms_set(10);
        local_mqtt_service();
    }
    b.log = std::make_unique<zarn_test::LogCapture>();
}

} // namespace

CloudBox *cloud_box_open(const CloudBoxOptions &opt)
{
    auto *b = new CloudBox();
    open_into(*b, opt);
    return b;
}

namespace {

void host_link_registry(void)
{
    // Two units are online and one is offline, and all three get the same status data, so only
    // online state separates the offline one from the two that upload.
    const std::pair<const char *, uint8_t> units[] = {
        {"c0ffee00000101", 1}, {"c0ffee00000201", 1}, {"c0ffee00000301", 0}};
    for (const auto &[unit, online] : units) {
        zarn_subdev_ref d = corvel_test::add_subdev(unit, "6036", DEV_TYPE_CAN, online, SERVER_REGISTERED, kDevKey);
        ASSERT_TRUE(d);
        ASSERT_EQ(product_subdev_set_data(d, R"({"t":"dat","opt":["Pow","SetTem"],"p":[1,26]})"), 0);
    }
    zarn_subdev_ref lan =
        corvel_test::add_subdev("a1b2c3d4e5f6", "1001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, "LanDeviceKey0001");
    ASSERT_TRUE(lan);
    ASSERT_EQ(product_subdev_set_data(lan, R"({"t":"dat","cols":["Pow"],"dat":[0]})"), 0);
    ASSERT_TRUE(corvel_test::add_subdev("miniApp", "0", DEV_TYPE_MINIPRO, 1, SERVER_REGISTERED, kRandomKey));
}

} // namespace

std::map<std::string, int> host_link_uploads(void)
{
    return {{"c0ffee00000101", 1}, {"c0ffee00000201", 1}, {"a1b2c3d4e5f6", 1}};
}

CloudBox *HostLinkSuite::box_ = nullptr;

void HostLinkSuite::open(const CloudBoxOptions &opt)
{
    // Outside the test namespace, or when a box is already open, nothing happens, so the box and
    // the link start at most once per process.
    if (!zarn_test::in_test_namespace() || box_ != nullptr)
        return;
    box_ = cloud_box_open(opt);
    if (HasFatalFailure())
        return;
    host_link_registry();
    if (HasFatalFailure())
        return;
    // The monitor and host-push pauses are shortened before device_handle_create starts the
    // handling that uses them.
    local_device_monitor_pace_ms_set(20, 10000);
    update_host_jsonstatus_pace_ms_set(100, 400);
    ASSERT_EQ(device_handle_create(), 0);
}

void HostLinkSuite::SetUp()
{
    ZARN_REQUIRE_NS();
    // A null box here means open failed or was never called, and every test of the suite then
    // fails at its start.
    ASSERT_NE(box_, nullptr);
    test_begin(*box_->log);
}

void HostLinkSuite::TearDown()
{
    if (box_ != nullptr)
        test_end(*box_->log, HasFailure());
}

std::unique_ptr<zarn_test::TestMqtt> status_watcher(const CloudBox &box, const std::string &id)
{
    auto c = std::make_unique<zarn_test::TestMqtt>(box.cloud->uri(), id);
    EXPECT_TRUE(c->connect(kCloudUser, kCloudPsw));
    EXPECT_TRUE(c->subscribe("jsonStatus/#", 2));
    return c;
}

std::map<std::string, int> device_statuses(zarn_test::TestMqtt &cloud, std::chrono::milliseconds window, int *host)
{
    std::map<std::string, int> seen;
    const std::string own = std::string("jsonStatus/") + kHostId;
    const std::string prefix = own + "/";
    // Each wait takes at most 100 ms, so the loop can run up to that long past the window. A topic
    // such as "jsonStatus/02005e1020301234/c0ffee00000101" counts under "c0ffee00000101", while
    // the bare host topic goes to *host.
    for (auto end = std::chrono::steady_clock::now() + window; std::chrono::steady_clock::now() < end;) {
        auto m = cloud.wait(std::chrono::milliseconds(100));
        if (m && m->topic.compare(0, prefix.size(), prefix) == 0)
            ++seen[m->topic.substr(prefix.size())];
        else if (m && m->topic == own && host != nullptr)
            ++*host;
    }
    return seen;
}

} // namespace cloud_test
