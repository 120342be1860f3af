// Device status and presence, and device records, through a real broker in a test namespace:
// a retained device record registers a CAN unit when "master_control" subscribes; the bus
// bridge's status reports and online lists (sealed as the bridge seals them) reach the linking
// lists, the registry, the request queue and the status forwarding to the cloud; the re-sync
// checks go out on the bus; bad messages change nothing. The request engine does not run: the
// test reads the request queue itself. The event loop runs the real dispatcher.
#include "bus/zarn_uds.h"
#include "bus/zarn_uds_status.h"
#include "cloud/zarn_cloud_mqtt.h"
#include "cloud/zarn_cloud_status.h"
#include "core/device_handle.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_registry.h"
#include "core/zarn_request.h"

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
#include <optional>
#include <string>

using namespace std::chrono_literals;
using corvel_test::count_of;
using corvel_test::ctx_id;
using corvel_test::envelope;
using corvel_test::eventually;
using corvel_test::seal;
using zarn_test::LogCapture;
using zarn_test::TestMqtt;

namespace {

constexpr char kHostId[] = "02005e1020305678";
constexpr char kRandomKey[] = "AbCdEfGhIjKlMnOp";
constexpr char kMqttUser[] = "02005e1020305678";
constexpr char kMqttPsw[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kUnit[] = "c0ffee00000101";    // bound: its record is retained on the broker
constexpr char kNewUnit[] = "c0ffee00000202"; // never bound
constexpr char kBadUnit[] = "c0ffee00000303"; // only ever sends bad messages

std::string H(const std::string &rest) { return rest + kHostId; }

// A unit's status as the bus bridge publishes it: "cid" the unit, "tcid" the host, host key.
std::string unit_status(const std::string &unit, const std::string &inner)
{
    return envelope(unit, kHostId, 0, seal(kRandomKey, inner));
}

std::string status_inner(const std::string &unit)
{
    return R"({"opt":["Pow"],"p":[1],"cols":["Pow"],"dat":[1],"mid":"6036","mac":")" + unit + R"(","r":200,"t":"dat"})";
}

// What an envelope from the host says: its "tcid" and its opened "pack".
struct Opened {
    std::string tcid;
    std::string inner;
};

Opened open_envelope(const std::string &text, const std::string &key)
{
    Opened o;
    zarn_json_ptr env(cJSON_Parse(text.c_str()));
    const char *tcid = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "tcid"));
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
    o.tcid = tcid ? tcid : "";
    if (pack != nullptr) {
        std::optional<std::string> plain = zarn_aes_decrypt_str(key.c_str(), pack);
        o.inner = plain ? *plain : "";
    }
    return o;
}

// The next request whose data contains needle; other requests (the host's own connection
// uploads and the like) are passed over.
std::optional<request_type_t> next_request_with(const std::string &needle, std::chrono::milliseconds limit = 15s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        request_type_t r;
        if (zarn_request_queue_recv_for(&r, 200) == 0 && r.data.find(needle) != std::string::npos)
            return r;
    }
    return std::nullopt;
}

bool linked(const char *mac) { return product_linkinglist_dev_get(mac, DEV_TYPE_CAN, false) != nullptr; }

int online_of(const char *mac)
{
    int online = -1;
    if (zarn_subdev_ref d = product_get_subdev_form_host(mac))
        product_subdev_with(d, [&online](zarn_subdev_list_t &r) { online = r.online; });
    return online;
}

bool cloud_has(const std::string &topic)
{
    for (const mqtt_pub_msg_t &m : cloud_mqtt_list_snapshot(true))
        if (m.topic == topic)
            return true;
    return false;
}

// ---- the suite: one box, one broker, one host for the whole program ----

class DevstatusBus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        box_ = new zarn_test::ProductBox(kHostId);
        corvel_test::write_box_params(box_->root, kRandomKey, kMqttUser, kMqttPsw);
        box_->root.write("/data/taldero/data/mid_config.json",
                         R"({"6036":{"type_value":1},"4850":{"type_value":2},"1001":{"type_value":3}})");
        ASSERT_EQ(box_->start(), 0);
        ASSERT_EQ(zarn_mid_config_init(), 0);
        product_subdev_info_list_init();
        broker_ = corvel_test::start_broker(box_->root, kMqttUser, kMqttPsw);
        local_mqtt_service();
        ASSERT_NE(zarn_request_queue_create(), -1);
        ASSERT_EQ(zarn_timer_init(false), 0);
        ASSERT_EQ(zarn_event_loop_init(zarn_event_loop_cb), 0);

        // The bound unit's record, retained by the app service before the host starts. CAN
        // units carry the host random key as their own (the bridge seals with it).
        checks_ = peer("devstatus-checks", {"can/check"}).release();
        auto app = peer("devstatus-app", {"devInfoHttp/#"});
        const std::string record = std::string(R"({"mac":")") + kHostId + R"(","sub":")" + kUnit +
                                   R"(","mid":"6036","plaintext":{"t":"devinfo","newly":1,"infolist":[")" + kUnit +
                                   R"(","6036",301,1,0,"hid","V3","1",")" + kRandomKey +
                                   R"(","AC unit","","",1]}})";
        ASSERT_TRUE(app->publish(H("devInfoHttp/") + "/" + kUnit, envelope(kHostId, kUnit, 0, seal(kRandomKey, record)),
                                 2, true));
        ASSERT_TRUE(app->wait_topic(H("devInfoHttp/") + "/" + kUnit, 10s));

        LogCapture log;
        ASSERT_EQ(zarn_uds_init(), 0);
        ASSERT_EQ(jsonstaus_sub_service(), 0);
        ASSERT_EQ(zarn_local_mqtt_sub(), 0);
        ASSERT_TRUE(eventually([] { return product_get_subdev_form_host(kUnit) != nullptr; })) << log.text();
        restore_log_ = log.text();
    }
    static void TearDownTestSuite()
    {
        // The clients' threads live until the process ends; only the broker is stopped.
        delete checks_;
        checks_ = nullptr;
        delete broker_;
        broker_ = nullptr;
    }

    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_log_level_set(ZARN_LOG_INFO);
    }

    static std::unique_ptr<TestMqtt> peer(const std::string &id, const std::vector<std::string> &filters)
    {
        return corvel_test::mqtt_peer(*broker_, id, kMqttUser, kMqttPsw, filters);
    }

    // The next check on "can/check" for a target, with the kind it asks for.
    static std::optional<Opened> next_check(const std::string &tcid, const std::string &kind,
                                            std::chrono::milliseconds limit = 20s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            std::optional<zarn_test::MqttMessage> m = checks_->wait(left);
            if (!m)
                break;
            Opened o = open_envelope(m->payload, kRandomKey);
            if (o.tcid == tcid && o.inner.find("\"cols\":[\"" + kind + "\"]") != std::string::npos)
                return o;
        }
        return std::nullopt;
    }

    static zarn_test::ProductBox *box_;
    static zarn_test::Mosquitto *broker_;
    static TestMqtt *checks_;
    static std::string restore_log_;
};

zarn_test::ProductBox *DevstatusBus::box_ = nullptr;
zarn_test::Mosquitto *DevstatusBus::broker_ = nullptr;
TestMqtt *DevstatusBus::checks_ = nullptr;
std::string DevstatusBus::restore_log_;

TEST_F(DevstatusBus, RetainedRecordRegistersTheUnitAndAsksItsBusForItsState)
{
    zarn_subdev_ref dev = product_get_subdev_form_host(kUnit);
    ASSERT_TRUE(dev);
    product_subdev_with(dev, [](zarn_subdev_list_t &r) {
        EXPECT_EQ(r.dev_type, DEV_TYPE_CAN);
        EXPECT_STREQ(r.mid, "6036");
        EXPECT_STREQ(r.name, "AC unit");
        EXPECT_STREQ(r.key, kRandomKey);
        EXPECT_EQ(r.f_register, SERVER_REGISTERED);
    });
    std::optional<Opened> online = next_check(kUnit, "online");
    ASSERT_TRUE(online);
    EXPECT_NE(online->inner.find(R"("mac":")" + std::string(kHostId) + R"(","sub":")" + kUnit), std::string::npos)
        << online->inner;
    EXPECT_TRUE(next_check(kUnit, "status"));
    // The record's device key is never shown.
    EXPECT_EQ(restore_log_.find(kRandomKey), std::string::npos);
}

TEST_F(DevstatusBus, NewUnitJoinsTheCanLinkingListAndItsBusIsCheckedAgain)
{
    auto bridge = peer("devstatus-bridge-new", {});
    ASSERT_TRUE(bridge->publish(H("/jsonStatus/") + "/" + kNewUnit, unit_status(kNewUnit, status_inner(kNewUnit))));
    std::optional<request_type_t> req = next_request_with(kNewUnit);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->data_type, DATA_TYPE_NEED_PARSE);
    EXPECT_EQ(req->sockinfo.type, SOCKET_CONNECT_TYPE_NONE);
    EXPECT_EQ(ctx_id(*req), "<none>");
    EXPECT_EQ(req->data, status_inner(kNewUnit));
    EXPECT_TRUE(linked(kNewUnit));
    // Unbound: the cloud forwarding drops it.
    EXPECT_FALSE(cloud_has(H("jsonStatus/") + "/" + kNewUnit));

    // 5 s on, the whole bus is asked who is online; 5 s after that for the status.
    std::optional<Opened> online = next_check("0", "online");
    ASSERT_TRUE(online);
    EXPECT_TRUE(next_check("0", "status"));
}

TEST_F(DevstatusBus, BoundUnitStatusReachesTheEngineAndTheCloudForwarding)
{
    cloud_mqtt_lists_clear();
    auto bridge = peer("devstatus-bridge-bound", {});
    ASSERT_TRUE(bridge->publish(H("/jsonStatus/") + "/" + kUnit, unit_status(kUnit, status_inner(kUnit))));
    std::optional<request_type_t> req = next_request_with(kUnit);
    ASSERT_TRUE(req);
    EXPECT_EQ(ctx_id(*req), kUnit);
    EXPECT_EQ(req->data, status_inner(kUnit));
    EXPECT_TRUE(linked(kUnit));
    ASSERT_TRUE(eventually([] { return cloud_has(H("jsonStatus/") + "/" + kUnit); }));
    for (const mqtt_pub_msg_t &m : cloud_mqtt_list_snapshot(true)) {
        if (m.topic != H("jsonStatus/") + "/" + kUnit)
            continue;
        Opened o = open_envelope(m.payload, kRandomKey);
        EXPECT_EQ(o.inner.find("\"mid\""), std::string::npos) << o.inner;
        EXPECT_NE(o.inner.find(R"("cols":["Pow"])"), std::string::npos) << o.inner;
    }
}

TEST_F(DevstatusBus, OnlineListsFromTheBridgeSetTheOnlineFlag)
{
    auto bridge = peer("devstatus-bridge-online", {});
    auto online_list = [&](const std::string &online, const std::string &offline) {
        const std::string inner = std::string(R"({"mac":")") + kHostId +
                                  R"(","sub":"","mid":"70501","plaintext":{"t":"connect","onlineSub":[)" + online +
                                  R"(],"offlineSub":[)" + offline + "]}}";
        return envelope("", kHostId, 0, seal(kRandomKey, inner));
    };
    const std::string unit = std::string("\"") + kUnit + "\"";
    ASSERT_TRUE(bridge->publish("/online", online_list("", unit)));
    EXPECT_TRUE(eventually([] { return online_of(kUnit) == 0; }));
    ASSERT_TRUE(bridge->publish("/online", online_list(unit, "")));
    EXPECT_TRUE(eventually([] { return online_of(kUnit) == 1; }));
    // An id in both lists ends online; each list is waited for in the log, so no flag a later
    // test reads is still about to change.
    LogCapture log;
    ASSERT_TRUE(bridge->publish("/online", online_list(unit, unit)));
    EXPECT_TRUE(eventually([&] { return count_of(log.text(), "' is online!") == 1; })) << log.text();
    EXPECT_TRUE(eventually([] { return online_of(kUnit) == 1; }));
    ASSERT_TRUE(bridge->publish("/online", online_list("", unit)));
    EXPECT_TRUE(eventually([&] { return count_of(log.text(), "' is offline!") == 2; })) << log.text();
    EXPECT_TRUE(eventually([] { return online_of(kUnit) == 0; }));
}

TEST_F(DevstatusBus, BadMessagesChangeNothing)
{
    auto bridge = peer("devstatus-bridge-bad", {});
    const std::string topic = H("/jsonStatus/") + "/" + kBadUnit;
    const unsigned linked_before = product_subdev_info_list_count(product_get_host_counters().subLinkingList);
    const uint32_t devices_before = product_get_host_subdev_count();
    struct Case {
        const char *what;
        std::string topic;
        std::string payload;
        std::string warning;
    } cases[] = {
        {"no mid", topic, unit_status(kBadUnit, std::string(R"({"mac":")") + kBadUnit + R"(","t":"dat"})"),
         "mac_json or mid_json is NULL"},
        {"wrong key", topic, envelope(kBadUnit, kHostId, 0, seal("0000000000000000", status_inner(kBadUnit))),
         " aes decrypt error!"},
        {"no pack", topic, std::string(R"({"cid":")") + kBadUnit + R"(","tcid":"","i":0})",
         "cid_json or tcid_json or pack_json or i_json is null!"},
        {"online list, wrong letter case", "/online",
         envelope("", kHostId, 0,
                  seal(kRandomKey, std::string(R"({"mac":"","sub":"","plaintext":{"OnlineSub":[],"offlineSub":[")") +
                                       kUnit + R"("]}})")),
         "online_json or offline_json  is NULL"},
        {"record with an over-long id", "devInfoHttp/" + std::string(kHostId) + "/" + kBadUnit,
         envelope(kHostId, "", 0,
                  seal(kRandomKey, std::string(R"({"sub":"","plaintext":{"t":"devinfo","infolist":[")") + kBadUnit +
                                       "0000000" + R"(","6036",1,1]}})")),
         "mac is too long"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        const int online = online_of(kUnit);
        ASSERT_TRUE(bridge->publish(c.topic, c.payload)) << c.what;
        EXPECT_TRUE(eventually([&] { return log.contains(c.warning); })) << c.what << "\n" << log.text();
        EXPECT_FALSE(next_request_with(kBadUnit, 300ms)) << c.what;
        EXPECT_FALSE(linked(kBadUnit)) << c.what;
        EXPECT_EQ(product_subdev_info_list_count(product_get_host_counters().subLinkingList), linked_before) << c.what;
        EXPECT_EQ(product_get_host_subdev_count(), devices_before) << c.what;
        EXPECT_EQ(online_of(kUnit), online) << c.what;
    }
}

} // namespace
