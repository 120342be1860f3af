// The host link while the box's own broker is down at start, in a test namespace against the
// simulated cloud: the cloud link does not wait for the local broker, so the host stays
// reachable from the cloud and the devices' statuses (sent to the cloud directly) go out as the
// link comes. The host's own status travels over the local bus to the status forwarding: it
// reaches the cloud once the broker comes, sent once more by itself, without a second upload of
// every device. A process of its own: the link starts once per process.
#include "cloud/zarn_cloud_mqtt.h"
#include "core/zarn_dev_monitor.h"

#include "cloud_testkit.h"
#include "corvel_testkit.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using corvel_test::eventually;

namespace {

using namespace cloud_test;

class HostLinkLateBus : public HostLinkSuite {
protected:
    static void SetUpTestSuite()
    {
        CloudBoxOptions o;
        o.local_up = false;
        open(o);
    }
};

TEST_F(HostLinkLateBus, TheLinkComesWithoutTheLocalBrokerAndTheHostStatusFollowsTheBroker)
{
    const std::string host_topic = std::string("jsonStatus/") + kHostId;
    auto cloud = status_watcher(box(), "late-bus-watch");

    // The start-up waits at the local status subscription for as long as the broker is down;
    // the thread is left alone when the test gives up, so a failure cannot hang it.
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> returned = result->get_future();
    std::thread([result] { result->set_value(service_mqtt()); }).detach();

    ASSERT_TRUE(eventually([] { return cloud_mqtt_subscribed() == SUCCESS_STATE; }, 40s))
        << "the link waited for the local broker";
    EXPECT_EQ(returned.wait_for(0s), std::future_status::timeout) << "the local subscription cannot stand yet";
    ASSERT_TRUE(eventually([] { return !mqtt_upload_all_devices_running(); }, 20s));
    int host_statuses = 0;
    EXPECT_EQ(device_statuses(*cloud, 3s, &host_statuses), host_link_uploads());
    EXPECT_EQ(host_statuses, 0) << "the host status came without the local bus";

    // The app reaches the host: a request for the host is answered on its response topic.
    zarn_test::TestMqtt app(box().cloud->uri(), "late-bus-app");
    ASSERT_TRUE(app.connect(kCloudUser, kCloudPsw));
    ASSERT_TRUE(app.subscribe(std::string("response/") + kHostId + "/#", 2));
    ASSERT_TRUE(app.publish(std::string("request/") + kHostId,
                            R"({"t":"pack","i":0,"cid":"app0001","tcid":"","pack":")" +
                                corvel_test::seal(kRandomKey, R"({"t":"Utm"})") + "\"}"));
    auto answer = app.wait_topic(std::string("response/") + kHostId + "/" + kHostId, 20s);
    ASSERT_TRUE(answer) << "the host did not answer the app";
    EXPECT_EQ(zarn_test::open_pack(answer->payload, kRandomKey).rfind(R"({"t":"resUtm")", 0), 0u)
        << answer->payload;

    // The broker comes just after the forwarding's client gave up an attempt: it tries again
    // seconds later, the publishers within a second, so the host status that waits in their
    // queue since the link came is sent before the forwarding listens.
    const std::string refused = "[LOCAL]:Local Connect failed, rc -1 -->cloud_mqtt";
    const size_t tries = corvel_test::count_of(box().log->text(), refused);
    ASSERT_TRUE(corvel_test::wait_log(*box().log, refused, 20s, tries + 1));
    box().local->start();
    ASSERT_EQ(returned.wait_for(40s), std::future_status::ready) << "the local subscription never stood";
    EXPECT_EQ(returned.get(), 0);
    auto host = cloud->wait_topic(host_topic, 40s);
    ASSERT_TRUE(host) << "the host status never reached the cloud";
    EXPECT_EQ(member_text(host->payload, "cid"), kHostId);
    const std::string record = zarn_test::open_pack(host->payload, kRandomKey);
    EXPECT_NE(record.find(std::string("\"") + kHostId + "\""), std::string::npos) << record;

    // Sent again by itself: no device is uploaded a second time.
    EXPECT_EQ(device_statuses(*cloud, 3s), (std::map<std::string, int>{}));
}

} // namespace
