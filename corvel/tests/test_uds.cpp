// The local event layer against a real broker in a test namespace: "master_control" and its
// retained state at subscription, the receive key rule, the topic table, and what the event
// and device publishers put on the bus, opened by an independent peer (a plain MQTT client and
// the openssl command line).
//
// The topic handlers of the later modules are placeholders that log "[placeholder] <name>
// topic <topic>"; a dispatch is asserted through that line (or, for the handlers that are
// built, through their own lines), so each test uses topics of its own and
// never mistakes another test's message (the host's own publications also come back through
// "master_control") for its own.
#include "bus/zarn_dev_publish.h"
#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds.h"
#include "core/zarn_registry.h"

#include "corvel_testkit.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::count_of;
using corvel_test::envelope;
using corvel_test::seal;
using corvel_test::wait_log;
using zarn_test::LogCapture;
using zarn_test::MqttMessage;
using zarn_test::TestMqtt;

namespace {

// Tests for the local event layer. One suite-wide setup starts a product box, a broker and the bus
// client, then subscribes "master_control" once, after the host's retained publications are on the
// broker. The tests then take one of two paths. Some hand envelopes straight to
// envt_subscribe_data_handle, local_env_receiver or event_dispatch_handle and read what the
// handlers log. Others call a publisher and catch its message on a peer, checking the envelope
// members and opening "pack" with openssl under the key expected. The static box_, broker_ and
// restore_log_ are shared by every test, and SetUp must run the one-time subscription before it
// resets the registry.
constexpr char kHostId[] = "02005e1020301234";
// The host's random key. It is written into the box parameters, opens every host envelope sealed
// under it, and must never appear in a log.
constexpr char kRandomKey[] = "AbCdEfGhIjKlMnOp";
constexpr char kMqttUser[] = "02005e1020301234";
// The broker credentials. The box, the broker and every peer use the same user and password.
constexpr char kMqttPsw[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kDevId[] = "a1b2c3d4e5f6";
// The key each device made by add_dev gets unless a test passes another. The key rule test expects
// it to open i 0 envelopes whose cid or tcid is a registered device.
constexpr char kDevKey[] = "D3v1c3K3y0123456";
// Serves both as the unregistered sender or target in the key rule cases and as the "mac" of the
// message the topic table test dispatches, so handlers that look it up fail early with a known
// line.
constexpr char kOtherId[] = "0a0b0c0d0e0f"; // never registered

// The product's default key, read as a copy each time. In the cases below it is the one that opens
// envelopes with i 1 or i 2.
std::string default_key() { return product_get_copy(product_get_default_key); }
// Appends the host id to a topic prefix. For example, host("TimerInfo/") is "TimerInfo/" followed
// by kHostId.
std::string host(const std::string &rest) { return rest + kHostId; }

// ---- registry ----

zarn_subdev_ref add_dev(const char *mac, dev_type_t type, const char *key = kDevKey, uint8_t online = 0,
                        const char *binCmd = nullptr, unsigned room = 0)
{
    // Builds one registry record with a fixed mid "1001", name "lamp" and macId 7, marked as
    // registered with the server. snprintf truncates an id longer than its field rather than
    // overrunning it.
    zarn_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", "1001");
    snprintf(d.key, sizeof d.key, "%s", key);
    snprintf(d.name, sizeof d.name, "%s", "lamp");
    d.dev_type = type;
    d.online = online;
    d.roomId = room;
    d.macId = 7;
    d.f_register = SERVER_REGISTERED;
    // binCmd is only set when given. DeviceControlKinds relies on a device added without it to see
    // a command refused.
    if (binCmd != nullptr)
        d.binCmd = binCmd;
    // Returns whatever reference the registry hands back; tests that need the device assert it
    // with ASSERT_TRUE.
    return product_add_subdev_to_host(&d);
}

// ---- envelopes ----

// A received envelope: its members and its "pack" opened by openssl with a key.
struct Opened {
    std::string cid, tcid, pack;
    int i = -1;
    bool has_uid = false;
    std::string t;
};

// Reads the envelope members only; "pack" stays sealed and is opened separately by openssl_open.
// "uid" is checked for presence only, whatever its type.
Opened fields(const std::string &text)
{
    Opened o;
    // On text that is not JSON the pointer holds null, and every lookup below finds nothing, so
    // each member keeps its fallback.
    zarn_json_ptr env(cJSON_Parse(text.c_str()));
    auto str = [&](const char *k) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(env.get(), k);
        return cJSON_IsString(v) ? std::string(v->valuestring) : std::string("<none>");
    };
    o.cid = str("cid");
    o.tcid = str("tcid");
    o.pack = str("pack");
    o.t = str("t");
    const cJSON *i = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
    o.i = cJSON_IsNumber(i) ? i->valueint : -1;
    o.has_uid = cJSON_GetObjectItemCaseSensitive(env.get(), "uid") != nullptr;
    return o;
}

// Runs the openssl command line on the sealed pack. Any non-zero status gives an empty string, so
// a wrong key never equals an expected plaintext. The optional status lets a test assert the
// failure itself, as DeviceControlKinds does for the host key.
std::string openssl_open(const std::string &key, const std::string &pack, int *status = nullptr)
{
    zarn_test::OpensslCli openssl;
    int st = -1;
    std::string plain = openssl.decrypt(key.c_str(), pack, &st);
    if (status != nullptr)
        *status = st;
    return st == 0 ? plain : std::string();
}

// The payload the host sends for a host event, as the peers read it.
std::string host_payload(const std::string &plaintext)
{
    // The comparisons are byte for byte, so the member order, the fixed mid "70501", the empty
    // "sub" and the final newline must all match what the host seals.
    return std::string(R"({"mac":")") + kHostId + R"(","sub":"","mid":"70501","plaintext":)" + plaintext + "}\n";
}

// Waits until a message has come on each of the topics, in any order.
bool wait_all(TestMqtt &peer, std::vector<std::string> topics, std::chrono::milliseconds limit = 10s)
{
    // One deadline covers all the waits. Messages on other topics are read and ignored but use up
    // the time left.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!topics.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Once the deadline has passed no wait is made; the first topic still missing is reported
        // as the failure.
        auto m = left.count() > 0 ? peer.wait(left) : std::nullopt;
        if (!m) {
            ADD_FAILURE() << "no message on " << topics.front();
            return false;
        }
        // Removes every copy of the topic that arrived, so a topic listed twice is satisfied by a
        // single message.
        topics.erase(std::remove(topics.begin(), topics.end(), m->topic), topics.end());
    }
    return true;
}

// No secret of the box in a log text.
void expect_no_secrets(const std::string &log)
{
    // Each of the four secrets is searched for separately. The device key is among them because
    // the retained device records carry it sealed, and the handlers must mask it when they log.
    EXPECT_EQ(log.find(kRandomKey), std::string::npos);
    EXPECT_EQ(log.find(kDevKey), std::string::npos);
    EXPECT_EQ(log.find(default_key()), std::string::npos);
    EXPECT_EQ(log.find(kMqttPsw), std::string::npos);
}

// ---- the suite: one box, one broker, one client for the whole program ----

class Uds : public ::testing::Test {
protected:
    // Outside the test namespace it returns early and leaves box_ and broker_ null. An ASSERT
    // failing here only returns from this function, so later steps are skipped.
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        box_ = new zarn_test::ProductBox(kHostId);
        corvel_test::write_box_params(box_->root, kRandomKey, kMqttUser, kMqttPsw);
        ASSERT_EQ(box_->start(), 0);
        ASSERT_STREQ(product_get_mac_str(), kHostId);
        product_subdev_info_list_init();
        // The broker starts with the same credentials the box was given, before the client service
        // connects to it.
        broker_ = corvel_test::start_broker(box_->root, kMqttUser, kMqttPsw);
        local_mqtt_service();
        // The layer must be initialised before SetUp subscribes "master_control".
        ASSERT_EQ(zarn_uds_init(), 0);
        ASSERT_EQ(zarn_uds_init(), 0); // a second start changes nothing
    }
    static void TearDownTestSuite()
    {
        // The client's threads live until the process ends; only the broker is stopped.
        delete broker_;
        broker_ = nullptr;
    }

    // The order matters. The one-time subscription registers its own devices, and the registry
    // reset that follows clears them, so every test starts with an empty registry whichever test
    // runs first.
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        // INFO is needed because most lines the tests match are logged at that level.
        zarn_log_level_set(ZARN_LOG_INFO);
        subscribe_master_control_once();
        product_registry_reset_for_test();
    }

    // A peer on the broker that sees what the host publishes.
    static std::unique_ptr<TestMqtt> peer(const std::string &id, const std::vector<std::string> &filters)
    {
        // Each peer logs in with the host's credentials and subscribes its filters. An empty
        // filter list gives a publish-only peer.
        return corvel_test::mqtt_peer(*broker_, id, kMqttUser, kMqttPsw, filters);
    }

    // The host's own retained publications of a previous run (device record, room list, user
    // timers, installer settings, a child's stored events) are on the broker before
    // "master_control" subscribes; what the handlers logged while they came in is kept.
    static void subscribe_master_control_once()
    {
        // gtest may run any test first, so call_once makes the restore happen exactly once. An
        // ASSERT failing inside the lambda returns from the lambda only; restore_log_ then stays
        // empty and RetainedStateReachesItsHandlersOnceSubscribed fails.
        static std::once_flag once;
        std::call_once(once, [] {
            LogCapture log;
            // The watcher subscribes to everything before anything is published, so seeing a topic
            // proves the broker holds that message.
            auto watcher = peer("uds-restore-watch", {"#"});
            // A device and a child with one stored event give the device record, child record and
            // stored event publishers something to send.
            zarn_subdev_ref dev = add_dev(kDevId, DEV_TYPE_UDP);
            ASSERT_TRUE(dev);
            zarn_subdev_list_t child;
            snprintf(child.mac, sizeof child.mac, "%s", "lock00000001");
            snprintf(child.mid, sizeof child.mid, "%s", "2002");
            zarn_subdev_ref stored = product_add_subsubdev_to_host(dev.get(), &child);
            ASSERT_TRUE(stored);
            ASSERT_EQ(product_subsubdev_event_insert(dev, stored, "{\"e\":1}", false), 0);

            // Publishes five kinds of state, each of which the broker keeps retained, so
            // "master_control" receives them only when it subscribes below.
            ASSERT_EQ(event_pub_http_devinfo_publish(dev, 1), 0);
            ASSERT_EQ(event_roomInfoHttp_publish(R"([{"id":1,"sId":1,"name":"hall"}])"), 0);
            ASSERT_EQ(even_dev_ctrl_publish(R"({"t":"Timedat","list":[]})", UDS_TYPE_TIMERINFO), 0);
            publish_cbackup_restart_event();
            ASSERT_EQ(event_event_persistent_publish(dev, stored), 0);
            // Every retained message has reached the broker once the watcher has seen it.
            std::vector<std::string> topics = {"devInfoHttp/" + std::string(kHostId) + "/" + kDevId,
                                               host("roomInfoHttp/"), host("TimerInfo/"), "/appInsInfo",
                                               "store4massage/event/lock00000001"};
            // Subscribing before all five are on the broker would let some arrive live rather than
            // as retained messages.
            ASSERT_TRUE(wait_all(*watcher, topics));

            // From here on, each retained message is dispatched to its handler; the waits below
            // take the handlers' own lines as proof.
            ASSERT_EQ(zarn_local_mqtt_sub(), 0);
            ASSERT_TRUE(wait_log(log, "ignore [store4massage] duplicate subscriptions", 10s)) << log.text();
            ASSERT_TRUE(wait_log(log, "installer settings: cloud backup", 10s)) << log.text();
            ASSERT_TRUE(wait_log(log, "-->topic: [" + host("TimerInfo/") + "]", 10s));
            ASSERT_TRUE(wait_log(log, "id:1,sId:1,name:hall", 10s));
            // The device records are read for real: the last step of the device's is the plug-in
            // topic; the child's comes under its parent's id, and this run holds it already.
            ASSERT_TRUE(wait_log(log, " mid node pair", 10s)) << log.text();
            ASSERT_TRUE(wait_log(log, "ignore had been existing subsub device", 10s)) << log.text();
            // Kept for the first test. Later SetUp calls skip the restore, so this log cannot be
            // taken again.
            restore_log_ = log.text();
        });
    }

    // Raw pointers so that the static functions can create them after the namespace check. Only
    // the broker is deleted.
    static zarn_test::ProductBox *box_;
    static zarn_test::Mosquitto *broker_;
    static std::string restore_log_;
};

zarn_test::ProductBox *Uds::box_ = nullptr;
zarn_test::Mosquitto *Uds::broker_ = nullptr;
std::string Uds::restore_log_;

// ---- subscription and retained state ----

TEST_F(Uds, RetainedStateReachesItsHandlersOnceSubscribed)
{
    const std::string &log = restore_log_;
    // Each row must be counted exactly once. A count of two would mean a retained publication was
    // dispatched twice, and zero that it never reached its handler.
    const std::string rows[] = {
        "-->topic: [devInfoHttp/" + std::string(kHostId) + "/" + kDevId + "]",
        "-->topic: [devInfoHttp/" + std::string(kDevId) + "/lock00000001]",
        "topic : " + host("roomInfoHttp/") + "\n",
        "-->topic: [" + host("TimerInfo/") + "]",
        "installer settings: cloud backup",
        "ignore [store4massage] duplicate subscriptions",
    };
    for (const std::string &row : rows)
        EXPECT_EQ(count_of(log, row), 1u) << row << log;
    EXPECT_NE(log.find("event 7 handing........"), std::string::npos) << log;
    EXPECT_NE(log.find("clientid [master_control] sub 38 successfully"), std::string::npos) << log;
    // The retained device record carries the device's key: it is opened, never shown.
    EXPECT_NE(log.find("\"infolist\":[\"a1b2c3d4e5f6\",\"1001\",7,3,0,\"\",\"\",\"\",\"********\",\"lamp\""),
              std::string::npos)
        << log;
    expect_no_secrets(log);
}

// ---- receive key rule ----

TEST_F(Uds, ReceiveKeyRule)
{
    // The table sets out the rule. For i 0 the host key applies unless the sender, or on a request
    // topic the target, is registered, in which case that device's key applies; for i 1 or i 2 the
    // default key applies. For example, case k7 has i 0 and a registered tcid, so only kDevKey
    // opens it.
    add_dev(kDevId, DEV_TYPE_UDP);
    const std::string K = kRandomKey, DK = default_key(), KD = kDevKey;
    const std::string req = "/jsonRequest/" + std::string(kHostId) + "/" + kDevId;
    struct Case {
        const char *what;
        std::string topic;
        std::string cid, tcid;
        int i;
        // The key it was sealed with when the test expects it to open; otherwise the key it is
        // expected to open with, since every case is sealed under all three keys in turn.
        std::string key; // the one key that opens it
        const char *row; // the handler that logs the dispatch
    } cases[] = {
        {"i 0 from the host", "/host/k1", kHostId, "", 0, K, "env_type_1_handle"},
        {"i 0 from an unregistered sender", "/host/k2", kOtherId, "", 0, K, "env_type_1_handle"},
        {"i 0 from a registered sender", "/host/k3", kDevId, "", 0, KD, "env_type_1_handle"},
        {"i 1 from a registered sender", "/host/k4", kDevId, "", 1, DK, "env_type_1_handle"},
        {"i 2 is decrypted too", "/host/k5", kHostId, "", 2, DK, "env_type_1_handle"},
        {"request: registered tcid, i 1", req + "/k6", kHostId, kDevId, 1, KD, "evnt_handler_cb_jsonReq"},
        {"request: registered tcid, i 0", req + "/k7", kHostId, kDevId, 0, KD, "evnt_handler_cb_jsonReq"},
        {"request: registered cid, no tcid", req + "/k8", kDevId, "", 0, K, "evnt_handler_cb_jsonReq"},
        {"request: unregistered tcid, i 1", req + "/k9", kHostId, kOtherId, 1, DK, "evnt_handler_cb_jsonReq"},
    };
    // A host payload naming no device, so the request row refuses it and the type-1 row logs its
    // first line.
    const std::string inner = host_payload(R"({"cols":["x"],"dat":[1]})");
    LogCapture log;
    for (const Case &c : cases) {
        // Each case is sealed under all three keys in turn: 9 cases times 3 keys gives 27
        // envelopes. The one matching key must dispatch and the other two must fail to decrypt.
        for (const std::string &key : {K, DK, KD}) {
            log.clear();
            envt_subscribe_data_handle(c.topic.c_str(), envelope(c.cid, c.tcid, c.i, seal(key, inner)).c_str());
            // The request row refuses the host's payload (it names no device), which the layer
            // reports with the topic.
            const std::string line = strcmp(c.row, "evnt_handler_cb_jsonReq") == 0
                                         ? "topic :" + c.topic + " ,handle result is failed"
                                         : "[" + std::string(c.row) + "][" /* its first line */;
            const std::string topic_line = "topic : " + c.topic + "\n";
            const bool reached = strcmp(c.row, "evnt_handler_cb_jsonReq") == 0
                                     ? log.contains(line)
                                     : log.contains(line) && log.contains(topic_line);
            // Because all three keys are tried, the test also shows the wrong keys are refused
            // instead of any key being accepted.
            if (key == c.key) {
                EXPECT_TRUE(reached) << c.what << "\n" << log.text();
            } else {
                EXPECT_FALSE(reached) << c.what << " opened with a wrong key";
                EXPECT_TRUE(log.contains(" aes decrypt error!")) << c.what << "\n" << log.text();
            }
        }
    }
    expect_no_secrets(log.text());
}

TEST_F(Uds, MalformedEnvelopesAreDropped)
{
    // The inner payload is valid and sealed with the host key, so each case fails only for the
    // flaw it names.
    const std::string inner = host_payload("{}");
    const std::string pack = seal(kRandomKey, inner);
    struct Case {
        const char *what;
        std::string text;
        const char *warning;
    } cases[] = {
        {"i as a text", R"({"cid":")" + std::string(kHostId) + R"(","tcid":"","t":"pack","i":"0","pack":")" + pack +
                            R"("})",
         " i type is error!"},
        {"no tcid", R"({"cid":")" + std::string(kHostId) + R"(","t":"pack","i":0,"pack":")" + pack + R"("})",
         "cid_json or tcid_json or pack_json or i_json is null!"},
        {"not JSON", "{\"cid\":", "message sub push json is null!"},
        {"pack not base64 of the key", envelope(kHostId, "", 0, "bm90IGEgcGFjaw=="), " aes decrypt error!"},
        {"inner not JSON", envelope(kHostId, "", 0, seal(kRandomKey, "nope")), "payload_json is null!"},
    };
    LogCapture log;
    for (const Case &c : cases) {
        log.clear();
        envt_subscribe_data_handle("/host/malformed", c.text.c_str());
        EXPECT_TRUE(log.contains(c.warning)) << c.what << "\n" << log.text();
        // No placeholder line means no handler was reached for the malformed input.
        EXPECT_FALSE(log.contains("[placeholder]")) << c.what;
    }
    log.clear();
    // A null payload is refused with its own warning instead of being parsed.
    envt_subscribe_data_handle("/host/malformed", nullptr);
    EXPECT_TRUE(log.contains("evt_data  is null!"));
}

// ---- receiving ----

TEST_F(Uds, TwoEnvelopesInOnePayloadAreHandledInOrder)
{
    LogCapture log;
    // The kOtherId suffix keeps the topic apart from any other test's messages on "/notice".
    const std::string topic = "/notice/pair-" + std::string(kOtherId);
    const std::string first = envelope(kHostId, "", 0, seal(kRandomKey, host_payload(R"({"seq":1})")));
    const std::string second = envelope(kHostId, "", 0, seal(kRandomKey, host_payload(R"({"seq":2})")));
    auto p = peer("uds-twice", {});
    // Both envelopes go in one broker message, joined by a newline, and reach the layer through
    // "master_control".
    ASSERT_TRUE(p->publish(topic, first + "\n" + second));
    // The notice handler refuses a payload without "type", which the layer reports with the topic.
    const std::string line = "topic :" + topic + " ,handle result is failed";
    // The 2 waits for the refusal line twice, once for each envelope, before the order is checked.
    ASSERT_TRUE(wait_log(log, line, 10s, 2)) << log.text();
    const std::string text = log.text();
    // Order is judged by where each payload first shows in the log: seq 1 must come before seq 2.
    const size_t one = text.find("\"seq\":1");
    const size_t two = text.find("\"seq\":2");
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(one, two);
}

TEST_F(Uds, LongTopicIsDispatchedOnItsFirst64Characters)
{
    LogCapture log;
    // "/notice/" plus 70 characters is 78 characters. The layer keeps the first 64, which is
    // "/notice/" plus 56 of the x's, and the refusal reports that shortened topic.
    const std::string topic = "/notice/" + std::string(70, 'x');
    std::string payload = envelope(kHostId, "", 0, seal(kRandomKey, host_payload("{}")));
    // The receiver takes non-const pointers, so the test's own strings are passed after casting.
    local_env_receiver(const_cast<char *>(topic.c_str()), payload.data());
    const std::string kept = topic.substr(0, 64);
    ASSERT_TRUE(wait_log(log, "topic :" + kept + " ,handle result is failed", 10s)) << log.text();
}

TEST_F(Uds, TopicTableFirstMatchingRowWins)
{
    // Pins the row count, so this test fails whenever a row is added or removed and its cases must
    // be checked again.
    ASSERT_EQ(sizeof event_handle_map / sizeof event_handle_map[0], 37u);
    // A row is recognised by the first line of its handler for this message (which names no
    // known device and no model), or a placeholder's.
    struct Case {
        std::string topic;
        std::string line; // empty: no row
        int rc;
    };
    // An empty line means no row matches; the dispatch must then return -1 and log "topic can't
    // paired". For example, "scene/set" matches no row while "scene/set/1" does.
    const Case cases[] = {
        {"/online", "topic : /online", 0},
        {"/key", "topic : /key", 0},
        {"/fakeStatus/" + std::string(kHostId) + "/x", "mac_json or mid_json is NULL", -1},
        {"/jsonStatus/a/b", "mac_json or mid_json is NULL", -1},
        {"/checkX", "topic : /checkX", 0},
        {"opGateway/info", "haven't infolist", 0},
        {"opDevices/update/1", "event 7 handing........", 0},
        {"/binStatus/1", "'0a0b0c0d0e0f' does not exist in the list!", 0},
        {"/jsonResponse/a1b2c3d4e5f6", "'a1b2c3d4e5f6' does not exist in the list!", 0},
        {"store4massage/event/x", "the parent device [0a0b0c0d0e0f] isn't exist", 0},
        {"delDevInfoHttp/a/b", "host send delete data,ignore", 0},
        {"switchBindPush", "zarn_request_queue_send is fail!", -1},
        {"room/set/1", "json_sub or json_roomid  is null!", 1},
        {"scene/set/1", "mac_json or subMac_json or type_json or cmd_json  or sceneId_json is null!", 1},
        {"scene/set", "", -1},
        {"soUpdate", "-->soUpdateRes", 1},
        {"/hb/" + std::string(kHostId) + "/a", "pack packet have not 'cid' key!", 1},
        {"/notice", "type_json or action_json or detail_json is null", -1},
        {"scene/unbind/resp", "unbindresp reqid_json is NULL", 0},
        {"host/info/request", "current_host_info.systemStatus is 1", 0},
        {"nothing/here", "", -1},
    };
    LogCapture log;
    for (const Case &c : cases) {
        log.clear();
        // A fresh message for each case: an empty plaintext, an empty sub and an unregistered mac,
        // so each handler stops at a known early line.
        zarn_json_ptr msg(cJSON_Parse(R"({"plaintext":{},"sub":"","mac":"0a0b0c0d0e0f"})"));
        const int rc = event_dispatch_handle(c.topic.c_str(), msg.get());
        if (!c.line.empty()) {
            EXPECT_EQ(rc, c.rc) << c.topic;
            EXPECT_TRUE(log.contains(c.line)) << c.topic << "\n" << log.text();
            EXPECT_FALSE(log.contains("topic can't paired")) << c.topic;
        } else {
            EXPECT_EQ(rc, -1) << c.topic;
            EXPECT_TRUE(log.contains("topic can't paired")) << c.topic;
        }
    }
    log.clear();
    // A null topic is refused before the table is searched.
    EXPECT_EQ(event_dispatch_handle(nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains("topic  is null!"));

    // The type wrappers need "plaintext" and "sub"; the unused online wrapper accepts anyway.
    zarn_json_ptr bare(cJSON_Parse(R"({"plaintext":{}})"));
    log.clear();
    EXPECT_EQ(event_dispatch_handle("/key", bare.get()), -1);
    EXPECT_TRUE(log.contains("plaintext_json or sub_json is null"));
    EXPECT_FALSE(log.contains("[placeholder]"));
    // The online wrapper returns 0 even without "sub".
    EXPECT_EQ(evnt_handler_cb_online("/online", bare.get()), 0);

    // A refusal through the whole path is reported with its topic.
    log.clear();
    // "scene/set" matches no row in the table above, yet through the envelope path the layer
    // reports the refusal with its topic, the same as a handler's refusal.
    envt_subscribe_data_handle("scene/set", envelope(kHostId, "", 0, seal(kRandomKey, host_payload("{}"))).c_str());
    EXPECT_TRUE(log.contains("topic :scene/set ,handle result is failed")) << log.text();
}

// ---- event publishers ----

TEST_F(Uds, HostEventDecryptsWithTheHostRandomKey)
{
    auto p = peer("uds-host", {"/host"});
    LogCapture log;
    // The sync call returns 1, not 0. Match status 1 is published as "matched" and 0 as "unmatch".
    product_set_match_status(1);
    EXPECT_EQ(evn_host_match_status_sync(), 1);
    // Host events go out on "/host" at QoS 2 and not retained. The envelope names the host as cid
    // with an empty tcid, i 0, t "pack" and a uid member.
    auto m = p->wait_topic("/host", 10s);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->retained);
    EXPECT_EQ(m->qos, 2);
    Opened o = fields(m->payload);
    EXPECT_EQ(o.cid, kHostId);
    EXPECT_EQ(o.tcid, "");
    EXPECT_EQ(o.i, 0);
    EXPECT_EQ(o.t, "pack");
    EXPECT_TRUE(o.has_uid);
    EXPECT_EQ(openssl_open(kRandomKey, o.pack), host_payload(R"({"cols":["matching"],"dat":["matched"]})"));

    product_set_match_status(0);
    EXPECT_EQ(evn_host_match_status_sync(), 1);
    m = p->wait_topic("/host", 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(openssl_open(kRandomKey, fields(m->payload).pack),
              host_payload(R"({"cols":["matching"],"dat":["unmatch"]})"));

    // With null dat the integer is used, so dat 1 becomes "dat":[1]. A null cols is refused with
    // -1 and a warning.
    EXPECT_EQ(event_host_publish("matching", nullptr, 1), 0);
    m = p->wait_topic("/host", 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(openssl_open(kRandomKey, fields(m->payload).pack), host_payload(R"({"cols":["matching"],"dat":[1]})"));
    EXPECT_EQ(event_host_publish(nullptr, "x", 0), -1);
    EXPECT_TRUE(log.contains("cols is null"));
    expect_no_secrets(log.text());
}

TEST_F(Uds, ParameterListShapes)
{
    // Shows how cols and dat texts become arrays. A plain text gives a one-text array, a null dat
    // uses the integer, and two JSON array texts are used as arrays. "12" stays the text "12".
    // Mixing one array with one scalar is refused.
    auto p = peer("uds-params", {"t1/#"});
    struct Case {
        const char *topic;
        const char *cols;
        const char *dat;
        int dat_int;
        const char *dev_id;
        const char *plaintext; // null: refused
        const char *warning;
    } cases[] = {
        {"t1/text", "a", "b", 0, nullptr, R"({"cols":["a"],"dat":["b"]})", nullptr},
        {"t1/int", "a", nullptr, 7, nullptr, R"({"cols":["a"],"dat":[7]})", nullptr},
        {"t1/arrays", R"(["a","b"])", "[1,2]", 0, nullptr, R"({"cols":["a","b"],"dat":[1,2]})", nullptr},
        {"t1/number-text", "12", nullptr, 3, "0", R"({"cols":["12"],"dat":[3]})", nullptr},
        {"t1/one-array", R"(["a"])", nullptr, 1, nullptr, nullptr, "parameter type illegal"},
        {"t1/dat-array", "a", "[1]", 1, nullptr, nullptr, "parameter type illegal"},
        {"t1/no-cols", nullptr, "b", 0, nullptr, nullptr, "topic or cols is null"},
    };
    LogCapture log;
    size_t published = 0;
    for (const Case &c : cases) {
        log.clear();
        // dev_id, when given, becomes both the envelope's tcid and the payload's "sub"; case
        // t1/number-text passes "0" and expects "sub":"0".
        const int rc = event_type_1_publish(c.topic, c.cols, c.dat, c.dat_int, c.dev_id);
        if (c.plaintext == nullptr) {
            EXPECT_EQ(rc, -1) << c.topic;
            EXPECT_TRUE(log.contains(c.warning)) << c.topic;
            continue;
        }
        EXPECT_EQ(rc, 0) << c.topic;
        ++published;
        auto m = p->wait_topic(c.topic, 10s);
        ASSERT_TRUE(m) << c.topic;
        Opened o = fields(m->payload);
        const std::string sub = c.dev_id ? c.dev_id : "";
        EXPECT_EQ(o.tcid, sub);
        EXPECT_EQ(openssl_open(kRandomKey, o.pack),
                  std::string(R"({"mac":")") + kHostId + R"(","sub":")" + sub + R"(","mid":"70501","plaintext":)" +
                      c.plaintext + "}\n")
            << c.topic;
    }
    // Four of the seven cases publish; the other three return -1 with their warning and send
    // nothing.
    EXPECT_EQ(published, 4u);
}

TEST_F(Uds, CheckTopicsByDeviceType)
{
    // The numeric device type picks the topic, and types 2 and 14 share "485/check". The third
    // argument becomes tcid and sub, and dat is 1 whichever column is named.
    auto p = peer("uds-check", {"+/check"});
    struct Case {
        int type;
        const char *topic;
    } cases[] = {{1, "can/check"},        {2, "485/check"},         {14, "485/check"},
                 {4, "fastcon/check"},   {12, "opGateway/check"},  {13, "opDevices/check"}};
    for (const Case &c : cases) {
        ASSERT_EQ(uds_subdev_status_check_publish(c.type, "online", "0"), 0);
        auto m = p->wait_topic(c.topic, 10s);
        ASSERT_TRUE(m) << c.type;
        Opened o = fields(m->payload);
        EXPECT_EQ(o.tcid, "0");
        EXPECT_EQ(openssl_open(kRandomKey, o.pack),
                  std::string(R"({"mac":")") + kHostId + R"(","sub":"0","mid":"70501","plaintext":)" +
                      R"({"cols":["online"],"dat":[1]}})" + "\n");
    }
    LogCapture log;
    // A LAN device type returns 0 yet publishes nothing. A null column is refused with -1.
    EXPECT_EQ(uds_subdev_status_check_publish(DEV_TYPE_UDP, "status", "x"), 0);
    EXPECT_FALSE(log.contains("publish package"));
    EXPECT_EQ(uds_subdev_status_check_publish(DEV_TYPE_CAN, nullptr, "x"), -1);
}

TEST_F(Uds, DeviceRecordsAreRetainedAndAnEmptyRetainedMessageClearsThem)
{
    const char *id = "c0ffee000001";
    zarn_subdev_ref dev = add_dev(id, DEV_TYPE_UDP);
    ASSERT_TRUE(dev);
    LogCapture log;
    const std::string http_topic = "devInfoHttp/" + std::string(kHostId) + "/" + id;
    const std::string info_topic = "devinfo/" + std::string(kHostId) + "/" + id;
    {
        // The live peer is scoped so that it disconnects before the late peers check what the
        // broker kept.
        auto live = peer("uds-rec-live", {http_topic, info_topic});
        ASSERT_EQ(event_pub_http_devinfo_publish(dev, 1), 0);
        ASSERT_EQ(event_sub_devinfo_publish(dev, 0), 0);
        // The two topics leave from different publishers: either may arrive first.
        std::set<std::string> seen;
        while (seen.size() < 2) {
            auto m = live->wait(10s);
            ASSERT_TRUE(m) << "only " << seen.size() << " of the two records arrived";
            if (m->topic == http_topic || m->topic == info_topic)
                seen.insert(m->topic);
        }
    }
    // One template serves both records. with_newly fills in the first "%d", so with_newly(1) gives
    // "newly":1 as in the devInfoHttp record sent with argument 1, and with_newly(0) gives the
    // devinfo record sent with 0.
    const std::string record = std::string(R"({"mac":")") + kHostId + R"(","sub":")" + id +
                               R"(","mid":"1001","plaintext":{"t":"devinfo","newly":%d,"infolist":[")" + id +
                               R"(","1001",7,3,0,"","","",")" + kDevKey + R"(","lamp","","",1]}})" + "\n";
    auto with_newly = [&](int n) {
        std::string r = record;
        r.replace(r.find("%d"), 2, std::to_string(n));
        return r;
    };
    // A subscriber that comes later still gets both, retained.
    auto late = peer("uds-rec-late", {http_topic});
    auto m = late->wait_topic(http_topic, 10s);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->retained);
    Opened o = fields(m->payload);
    EXPECT_EQ(o.i, 0);
    EXPECT_EQ(o.tcid, id);
    EXPECT_EQ(openssl_open(kRandomKey, o.pack), with_newly(1));
    // The same late peer subscribes to the second topic afterwards and still receives it as
    // retained.
    ASSERT_TRUE(late->subscribe(info_topic));
    m = late->wait_topic(info_topic, 10s);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->retained);
    o = fields(m->payload);
    // The devinfo record is sent with i 1 and opens only under the default key, while the
    // devInfoHttp record uses i 0 and the host key.
    EXPECT_EQ(o.i, 1);
    EXPECT_EQ(openssl_open(default_key(), o.pack), with_newly(0));
    expect_no_secrets(log.text());

    // The empty retained message clears the record: once a subscriber has seen it go by, a
    // subscriber that comes later finds nothing before the marker it subscribes next.
    delete_mqtt_retain(http_topic.c_str());
    m = late->wait_topic(http_topic, 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "");
    auto marker = peer("uds-rec-marker", {});
    // The marker is retained, so the new peer gets it on subscribing. If the first message it
    // receives is the marker and not the record, the broker no longer holds the record.
    ASSERT_TRUE(marker->publish("uds/marker", "m", 2, true));
    auto after = peer("uds-rec-after", {http_topic, "uds/marker"});
    m = after->wait(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "uds/marker");
    // The empty retained message clears the marker from the broker.
    marker->publish("uds/marker", "", 2, true);
}

TEST_F(Uds, NamedPublishersContentAndTopics)
{
    // Device a is online in room 3 with a pending command carrying reqId "r-9". Device b is online
    // in room 4 with no command. The third device is offline, and the mini program entry is
    // online.
    zarn_subdev_ref a = add_dev("aa0000000001", DEV_TYPE_UDP, kDevKey, 1, R"({"reqId":"r-9","cmd":1})", 3);
    zarn_subdev_ref b = add_dev("bb0000000002", DEV_TYPE_CAN, kDevKey, 1, nullptr, 4);
    add_dev("cc0000000003", DEV_TYPE_CAN, kDevKey, 0);
    add_dev("miniApp", DEV_TYPE_MINIPRO, kDevKey, 1);
    ASSERT_TRUE(a && b);
    auto p = peer("uds-named", {"/onlineSub", "room/set", "scene/resp", "checkDevAckHttp", "activationResHttp",
                                "soUpdateRes", "restore/cloud/result", "device/event/#", "opGateway/subInfo",
                                "opDevices/subInfo/#", "syncAckHttp/#"});
    auto inner_of = [&](const std::string &topic, const std::string &key) {
        auto m = p->wait_topic(topic, 10s);
        EXPECT_TRUE(m) << topic;
        return m ? openssl_open(key, fields(m->payload).pack) : std::string();
    };
    const std::string H = kHostId;

    EXPECT_EQ(event_host_onlinesub_publish(), 0);
    // The online list is a single text of online device ids joined by "|". It leaves out the
    // offline device and the mini program entry.
    EXPECT_EQ(inner_of("/onlineSub", kRandomKey), host_payload(R"("aa0000000001|bb0000000002")"));

    // Collected devices get their room published once, on request.
    EXPECT_EQ(event_room_set_delay_publish(nullptr, 1), 0);
    EXPECT_EQ(event_room_set_delay_publish("aa0000000001", 0), 0);
    EXPECT_EQ(event_room_set_delay_publish("bb0000000002", 0), 0);
    EXPECT_EQ(event_room_set_delay_publish("ffffffffffff", 0), -1);
    EXPECT_EQ(event_room_set_delay_publish(nullptr, 1), 0);
    // The two room messages may arrive in either order, so they are sorted before comparing. Their
    // shape is subMac and roomid, not the usual sub and plaintext.
    std::vector<std::string> rooms = {inner_of("room/set", kRandomKey), inner_of("room/set", kRandomKey)};
    std::sort(rooms.begin(), rooms.end());
    EXPECT_EQ(rooms[0], R"({"mac":")" + H + R"(","subMac":"aa0000000001","mid":"1001","roomid":3})" + "\n");
    EXPECT_EQ(rooms[1], R"({"mac":")" + H + R"(","subMac":"bb0000000002","mid":"1001","roomid":4})" + "\n");

    // The scene answer copies reqId from a's pending command; argument 1 gives "r":500.
    EXPECT_EQ(event_scene_rsp_publish(a, 1), 0);
    EXPECT_EQ(inner_of("scene/resp", kRandomKey),
              R"({"mac":")" + H + R"(","sub":"aa0000000001","mid":"1001","plaintext":{"reqId":"r-9","r":500}})" + "\n");
    EXPECT_EQ(event_scene_rsp_publish(b, 0), -1); // no pending command

    // With 1 only the failed, offline devices are listed. With 0 both online and offline devices
    // are listed, again leaving out the mini program entry.
    EXPECT_EQ(event_failDevHttp_publish(1, "req-1"), 0);
    EXPECT_EQ(inner_of("checkDevAckHttp", kRandomKey),
              host_payload(R"({"t":"CheckRes","failDev":["cc0000000003"],"requestId":"req-1"})"));
    EXPECT_EQ(event_failDevHttp_publish(0, "req-2"), 0);
    EXPECT_EQ(inner_of("checkDevAckHttp", kRandomKey),
              host_payload(R"({"t":"CheckRes","online":["aa0000000001","bb0000000002"],"offline":["cc0000000003"],)"
                           R"("requestId":"req-2"})"));

    // With -1 the plaintext is an empty object; with 200 it is an activation push carrying that
    // code.
    EXPECT_EQ(event_activationResHttp_send(nullptr, -1), 0);
    EXPECT_EQ(inner_of("activationResHttp", kRandomKey), host_payload("{}"));
    EXPECT_EQ(event_activationResHttp_send(nullptr, 200), 0);
    EXPECT_EQ(inner_of("activationResHttp", kRandomKey), host_payload(R"({"t":"activationPush","r":200})"));

    // The plug-in update answer is the one plaintext-shape message under the default key.
    EXPECT_EQ(event_soUpdateRes_publish(200), 0);
    auto m = p->wait_topic("soUpdateRes", 10s);
    ASSERT_TRUE(m);
    // i 1 tells the receiver to open it with the default key, as the key rule test shows.
    EXPECT_EQ(fields(m->payload).i, 1);
    EXPECT_EQ(openssl_open(default_key(), fields(m->payload).pack), host_payload(R"({"r":200})"));

    EXPECT_EQ(cloud_backup_result(0, 42), 0);
    EXPECT_EQ(inner_of("restore/cloud/result", kRandomKey), host_payload(R"({"r":0,"fileId":42,"t":"cloudReplaceRes"})"));

    // Device events are retained under the device's own topic. The live peer is waited on first so
    // the late peer subscribes after the broker holds the event.
    EXPECT_EQ(event_device_event_publish(nullptr, a, R"({"ev":"ring"})"), 0);
    ASSERT_TRUE(p->wait_topic("device/event/aa0000000001", 10s));
    auto late = peer("uds-named-late", {"device/event/aa0000000001"});
    m = late->wait_topic("device/event/aa0000000001", 10s);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->retained);
    EXPECT_EQ(openssl_open(kRandomKey, fields(m->payload).pack),
              R"({"mac":")" + H + R"(","sub":"aa0000000001","mid":"1001","plaintext":{"ev":"ring"}})" + "\n");
    // An event text that is not JSON is refused with -1.
    EXPECT_EQ(event_device_event_publish(nullptr, a, "not json"), -1);

    // The type picks the topic. A gateway goes to "opGateway/subInfo" and a device to
    // "opDevices/subInfo/<id>"; a FASTCON type is refused.
    EXPECT_EQ(event_opDevices_info_publish(nullptr, a, DEV_TYPE_FASTCON, 1), -1);
    EXPECT_EQ(event_opDevices_info_publish(nullptr, a, DEV_TYPE_OPGATEWAY, 1), 0);
    EXPECT_TRUE(p->wait_topic("opGateway/subInfo", 10s));
    EXPECT_EQ(event_opDevices_info_publish(nullptr, a, DEV_TYPE_OPDEV, 0), 0);
    EXPECT_TRUE(p->wait_topic("opDevices/subInfo/aa0000000001", 10s));

    // The entry is not in the registry. The record is built from the entry alone, with unset
    // fields published as zeros and empty texts.
    zarn_subdev_info_t entry{};
    snprintf(entry.mac, sizeof entry.mac, "%s", "dd0000000004");
    snprintf(entry.mid, sizeof entry.mid, "%s", "60");
    entry.dev_type = DEV_TYPE_CAN;
    EXPECT_EQ(event_syncAckHttp_subdev_info_publish(&entry, 1), 0);
    EXPECT_EQ(inner_of("syncAckHttp/dd0000000004", kRandomKey),
              R"({"mac":")" + H + R"(","sub":"dd0000000004","mid":"60","plaintext":{"t":"devinfo","newly":0,)"
                  R"("infolist":["dd0000000004","60",0,1,0,"","","","","","","",0]}})" + "\n");
}

// The simulated lights of the lighting gateway: 160 retained device records on the bus, one
// per light, paced 10 ms apart, and not one of them in the registry.
TEST_F(Uds, SimulatedLightsArePublishedWithoutBeingRegistered)
{
    auto p = peer("uds-simulator", {"opDevices/subInfo/#"});
    // WARN keeps 160 publications from flooding the captured log.
    zarn_test::LevelGuard quiet(ZARN_LOG_WARN);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(subDev_simulator(), 160);
    // 160 records 10 ms apart leave 159 gaps, so the call takes at least 1590 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 159 * 10ms);
    EXPECT_EQ(product_get_host_subdev_count(), 0u);

    std::set<std::string> topics;
    std::optional<MqttMessage> light_7;
    // Other tests' retained records on "opDevices/subInfo" reach this peer too, so only ids
    // starting with nine zeros are counted.
    while (topics.size() < 160) {
        auto m = p->wait(10s);
        ASSERT_TRUE(m) << topics.size() << " records came";
        if (m->topic.rfind("opDevices/subInfo/000000000", 0) != 0)
            continue; // another test's retained record
        topics.insert(m->topic);
        if (m->topic == "opDevices/subInfo/000000000007")
            light_7 = m;
    }
    // The ids are zero-padded to twelve digits, so text order matches number order and the ordered
    // set starts at 1 and ends at 160.
    EXPECT_EQ(*topics.begin(), "opDevices/subInfo/000000000001");
    EXPECT_EQ(*topics.rbegin(), "opDevices/subInfo/000000000160");
    ASSERT_TRUE(light_7);
    // Record 7 is checked in full: mid "70317", name "light 7" and "newly":1.
    EXPECT_EQ(openssl_open(kRandomKey, fields(light_7->payload).pack),
              R"({"mac":")" + std::string(kHostId) + R"(","sub":"000000000007","mid":"70317","plaintext":)"
                  R"({"t":"devinfo","newly":1,"infolist":["000000000007","70317",7,13,0,"","","","","light 7","","",0]}})"
                  "\n");
    // Retained: a peer that comes later still finds them.
    auto late = peer("uds-simulator-late", {"opDevices/subInfo/000000000160"});
    auto m = late->wait_topic("opDevices/subInfo/000000000160", 10s);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->retained);
}

TEST_F(Uds, SyncAckHttpWalksTheRegistryOrALinkingList)
{
    add_dev("ca0000000001", DEV_TYPE_CAN);
    add_dev("ud0000000002", DEV_TYPE_UDP);
    add_dev("d40000000003", DEV_TYPE_485);
    LogCapture log;
    // Sync type 0 covers the two line buses.
    EXPECT_EQ(event_syncAckHttp_send(1, nullptr, 0), 0);
    EXPECT_TRUE(log.contains("will sync 3 devices")) << log.text();
    EXPECT_TRUE(log.contains("--> syncAckHttp/ca0000000001\n"));
    EXPECT_TRUE(log.contains("--> syncAckHttp/d40000000003\n"));
    EXPECT_FALSE(log.contains("syncAckHttp/ud0000000002"));

    // The CAN linking list comes from the host counters. The two entries added are not in the
    // registry.
    zarn_subdev_info_list_t *list = product_get_host_counters().list_can_linking;
    ASSERT_NE(list, nullptr);
    for (const char *id : {"ca00000000a1", "ca00000000a2"}) {
        zarn_subdev_info_t e{};
        snprintf(e.mac, sizeof e.mac, "%s", id);
        snprintf(e.mid, sizeof e.mid, "%s", "60");
        e.dev_type = DEV_TYPE_CAN;
        ASSERT_GE(product_subdev_info_list_add(list, &e), 0);
    }
    log.clear();
    // A list given with 0 publishes one record per entry, and afterwards the synced index is 1 for
    // the two entries.
    EXPECT_EQ(event_syncAckHttp_send(0, list, DEV_TYPE_CAN), 0);
    EXPECT_TRUE(log.contains("--> syncAckHttp/ca00000000a1\n"));
    EXPECT_TRUE(log.contains("--> syncAckHttp/ca00000000a2\n"));
    EXPECT_EQ(product_subdev_info_list_synced_index_get(list), 1u);
    // 0 with no list has nothing to walk and is refused.
    EXPECT_EQ(event_syncAckHttp_send(0, nullptr, 0), -1);
}

TEST_F(Uds, DeviceIdsThatAreNoTopicLevelAreRefused)
{
    LogCapture log;
    // "/", "#" and "+" are MQTT topic separators or wildcards, so an id holding one would change
    // the topic. All three are refused before anything is published.
    EXPECT_EQ(even_dev_ctrl_publish("a/b", UDS_TYPE_DELETEDEVINFO), -1);
    EXPECT_EQ(even_dev_ctrl_publish("#", UDS_TYPE_DELETEDEVINFO), -1);
    zarn_subdev_info_t entry{};
    snprintf(entry.mac, sizeof entry.mac, "%s", "ab+cd");
    snprintf(entry.mid, sizeof entry.mid, "%s", "60");
    EXPECT_EQ(event_syncAckHttp_subdev_info_publish(&entry, 0), -1);
    EXPECT_EQ(count_of(log.text(), "cannot be a topic level, refused"), 3u) << log.text();
    EXPECT_FALSE(log.contains("publish package"));
}

// ---- device control and status publisher ----

TEST_F(Uds, DeviceControlKinds)
{
    zarn_subdev_ref dev = add_dev(kDevId, DEV_TYPE_UDP, kDevKey, 1, R"({"t":"ctrl","opt":["Pow"],"p":[1]})");
    ASSERT_TRUE(dev);
    const std::string H = kHostId;
    auto p = peer("uds-ctrl", {"/jsonStatus/#", "/jsonRequest/#", "/notice/#", "calculationstatus/#",
                               "TimerBroadcast/#", "TimerInfo/#"});
    LogCapture log;

    // 1: the status itself, no event payload.
    ASSERT_EQ(product_subdev_set_data(dev, R"({"opt":["Pow"],"p":[1]})"), 0);
    ASSERT_EQ(even_dev_ctrl_publish(dev, UDS_TYPE_STATUS), 0);
    auto m = p->wait_topic("/jsonStatus/" + H + "/" + kDevId, 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(fields(m->payload).tcid, kDevId);
    EXPECT_EQ(openssl_open(kRandomKey, fields(m->payload).pack),
              R"({"cols":["Pow"],"dat":[1],"r":200,"t":"dat","mid":"1001","mac":"a1b2c3d4e5f6"})"
              "\n");
    // When the data holds a "jsonStatus" object, its cols and dat are used as they stand.
    ASSERT_EQ(product_subdev_set_data(dev, R"({"jsonStatus":{"cols":["Lvl"],"dat":[40]}})"), 0);
    ASSERT_EQ(even_dev_ctrl_publish(dev, UDS_TYPE_STATUS), 0);
    m = p->wait_topic("/jsonStatus/" + H + "/" + kDevId, 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(openssl_open(kRandomKey, fields(m->payload).pack),
              R"({"cols":["Lvl"],"dat":[40],"r":200,"t":"dat","mid":"1001","mac":"a1b2c3d4e5f6"})"
              "\n");

    // 2: the command under the device's own key only; "master_control" reads it back with
    // that key because the target is registered, and dispatches it to the request row.
    ASSERT_EQ(even_dev_ctrl_publish(dev, UDS_TYPE_CTRL), 0);
    const std::string req_topic = "/jsonRequest/" + H + "/" + kDevId;
    m = p->wait_topic(req_topic, 10s);
    ASSERT_TRUE(m);
    Opened o = fields(m->payload);
    EXPECT_EQ(o.i, 0);
    EXPECT_EQ(o.tcid, kDevId);
    // The command is the device's binCmd text as it stands, sealed under the device key.
    EXPECT_EQ(openssl_open(kDevKey, o.pack), R"({"t":"ctrl","opt":["Pow"],"p":[1]})"
                                             "\n");
    int st = 0;
    openssl_open(kRandomKey, o.pack, &st);
    EXPECT_NE(st, 0) << "the command opens with the host key";
    // The command names no device in its body, so the request row refuses it.
    EXPECT_TRUE(wait_log(log, "topic :" + req_topic + " ,handle result is failed", 10s)) << log.text();

    // 4: only the calculation list's names, text or number values.
    ASSERT_EQ(product_subdev_set_data(dev, R"({"opt":["PVGenedPwt","Other","PSSPwtGen","PSSPwtCons"],)"
                                           R"("p":[1.5,"x","3",{"n":1}]})"),
              0);
    ASSERT_EQ(even_dev_ctrl_publish(dev, UDS_TYPE_CALCULATIONSTATUS), 0);
    m = p->wait_topic(std::string("calculationstatus/") + kDevId, 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(openssl_open(kRandomKey, fields(m->payload).pack),
              R"({"mac":")" + H + R"(","sub":"a1b2c3d4e5f6","mid":"1001","plaintext":{"t":"dat",)"
                                  R"("cols":["PVGenedPwt","PSSPwtGen","PSSPwtCons"],"dat":[1.5,"3"]}})" +
                  "\n");
    ASSERT_EQ(product_subdev_set_data(dev, R"({"opt":["Other"],"p":[1]})"), 0);
    EXPECT_EQ(even_dev_ctrl_publish(dev, UDS_TYPE_CALCULATIONSTATUS), -1);

    // 5: the host's own record on two levels, a device on three.
    ASSERT_EQ(product_subdev_set_data(dev, R"({"opt":["Pow"],"p":[0]})"), 0);
    // Kind 5 sends the shorter shape, with t, cols and dat only.
    ASSERT_EQ(even_dev_ctrl_publish(dev, UDS_TYPE_STATUS_MQTT), 0);
    m = p->wait_topic("/jsonStatus/" + H + "/" + kDevId, 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(openssl_open(kRandomKey, fields(m->payload).pack), R"({"t":"dat","cols":["Pow"],"dat":[0]})"
                                                                 "\n");
    // A host record built on the spot, not taken from the registry. A host-type record is
    // published on two topic levels with the host id as tcid.
    auto hostrec = std::make_shared<zarn_subdev_list_t>();
    snprintf(hostrec->mac, sizeof hostrec->mac, "%s", kHostId);
    hostrec->dev_type = DEV_TYPE_HOST;
    hostrec->data = R"({"opt":["restore"],"p":[0]})";
    ASSERT_EQ(even_dev_ctrl_publish(hostrec, UDS_TYPE_STATUS_MQTT), 0);
    m = p->wait_topic("/jsonStatus/" + H, 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(fields(m->payload).tcid, H);

    // 3, 6, 7: texts; only the timer information is retained.
    ASSERT_EQ(even_dev_ctrl_publish("ee0000000005", UDS_TYPE_DELETEDEVINFO), 0);
    m = p->wait_topic("/notice/ee0000000005", 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(fields(m->payload).tcid, "");
    EXPECT_EQ(openssl_open(kRandomKey, fields(m->payload).pack),
              R"({"mac":")" + H + R"(","sub":"","mid":"","plaintext":{}})" + "\n");
    // Broadcast timers must be JSON. They are sent live, not retained.
    ASSERT_EQ(even_dev_ctrl_publish(R"({"tm":1})", UDS_TYPE_TIMER_BROACSAST), 0);
    m = p->wait_topic("TimerBroadcast/" + H, 10s);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->retained);
    EXPECT_EQ(openssl_open(kRandomKey, fields(m->payload).pack),
              R"({"mac":")" + H + R"(","sub":"","mid":"","plaintext":{"tm":1}})" + "\n");
    // The one-time restore already published a retained "TimerInfo" with an empty list, so earlier
    // messages are skipped until the new list has passed.
    ASSERT_EQ(even_dev_ctrl_publish(R"({"t":"Timedat","list":[1]})", UDS_TYPE_TIMERINFO), 0);
    // The publication leaves on the bus's own thread: the late subscriber comes once the broker
    // has passed it on, so what it is handed as retained is this one.
    bool passed_on = false;
    while (!passed_on) {
        m = p->wait_topic("TimerInfo/" + H, 10s);
        ASSERT_TRUE(m);
        passed_on = openssl_open(kRandomKey, fields(m->payload).pack).find(R"("list":[1])") != std::string::npos;
    }
    auto late = peer("uds-ctrl-late", {"TimerInfo/" + H});
    m = late->wait_topic("TimerInfo/" + H, 10s);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->retained);
    EXPECT_NE(openssl_open(kRandomKey, fields(m->payload).pack).find(R"("list":[1])"), std::string::npos);

    // Refusals.
    log.clear();
    // A null device or a null text counts as nothing to publish and returns 0.
    EXPECT_EQ(even_dev_ctrl_publish(zarn_subdev_ref(), UDS_TYPE_STATUS), 0);
    EXPECT_EQ(even_dev_ctrl_publish(static_cast<const char *>(nullptr), UDS_TYPE_TIMERINFO), 0);
    // Broadcast text that is not JSON fails to parse, then to assemble, and returns -1.
    EXPECT_EQ(even_dev_ctrl_publish("not json", UDS_TYPE_TIMER_BROACSAST), -1);
    EXPECT_TRUE(log.contains("the broadcast text cjson parse fail!!!!!!!!!!!!!"));
    EXPECT_TRUE(log.contains("payload_json assemble fail !!!"));
    // No kind, or a text passed to a kind that takes a device, is refused.
    EXPECT_EQ(even_dev_ctrl_publish(dev, UDS_TYPE_NONE), -1);
    EXPECT_EQ(even_dev_ctrl_publish("x", UDS_TYPE_STATUS), -1);
    zarn_subdev_ref bare = add_dev("ff0000000006", DEV_TYPE_UDP, kDevKey);
    // Without binCmd there is no command to send, and without data there is no status.
    EXPECT_EQ(even_dev_ctrl_publish(bare, UDS_TYPE_CTRL), -1);
    EXPECT_TRUE(log.contains("dev_info->binCmd is NULL!"));
    EXPECT_EQ(even_dev_ctrl_publish(bare, UDS_TYPE_STATUS), -1);
    EXPECT_TRUE(log.contains("'ff0000000006' dev_info->data is NULL!"));
    // A device without a key gets no command at all.
    zarn_subdev_ref keyless = add_dev("ff0000000007", DEV_TYPE_UDP, "", 0, R"({"t":"ctrl"})");
    EXPECT_EQ(even_dev_ctrl_publish(keyless, UDS_TYPE_CTRL), -1);
    EXPECT_TRUE(log.contains("aes encrypt fail,pack is"));
    expect_no_secrets(log.text());
}

// A fixed tick source, so the heartbeat time stored on the device can be compared with 123456.
clock_t fixed_ticks() { return 123456; }

TEST_F(Uds, HeartbeatAnswer)
{
    // A LAN device is answered; the FASTCON device is recorded but not answered.
    zarn_subdev_ref lan = add_dev(kDevId, DEV_TYPE_UDP);
    add_dev("fc0000000001", DEV_TYPE_FASTCON);
    ASSERT_TRUE(lan);
    const std::string topic = "/hbok/" + std::string(kHostId) + "/" + kDevId;
    auto p = peer("uds-hb", {"/hbok/#"});
    LogCapture log;
    // The fixed source is restored to the default right after the call, so no other test sees the
    // constant ticks.
    zarn_ticks_set_source(fixed_ticks);
    zarn_json_ptr hb(cJSON_Parse(R"({"cid":"a1b2c3d4e5f6","RSSI":-40})"));
    EXPECT_EQ(event_hb_handle(hb.get()), 0);
    zarn_ticks_set_source(nullptr);
    unsigned long ticks = 0;
    int rssi = 0;
    // Reads the device's stored heartbeat fields: ticks 123456 and RSSI -40.
    ASSERT_TRUE(product_subdev_with(lan, [&](zarn_subdev_list_t &r) {
        ticks = r.hb_ticks;
        rssi = r.RSSI;
    }));
    EXPECT_EQ(ticks, 123456u);
    EXPECT_EQ(rssi, -40);
    // The answer goes to "/hbok/<host>/<device>" with i 0, sealed under the device key as the key
    // rule requires for a registered target.
    auto m = p->wait_topic(topic, 10s);
    ASSERT_TRUE(m);
    Opened o = fields(m->payload);
    EXPECT_EQ(o.cid, kHostId);
    EXPECT_EQ(o.tcid, kDevId);
    EXPECT_EQ(o.i, 0);
    EXPECT_EQ(openssl_open(kDevKey, o.pack), "{\"t\":\"hbok\"}\n");

    zarn_json_ptr mesh(cJSON_Parse(R"({"cid":"fc0000000001"})"));
    EXPECT_EQ(event_hb_handle(mesh.get()), 0);
    zarn_json_ptr unknown(cJSON_Parse(R"({"cid":"0a0b0c0d0e0f"})"));
    // An unknown id or a missing cid returns -1. The single "publish package" line counted below
    // shows only the LAN device was answered.
    EXPECT_EQ(event_hb_handle(unknown.get()), -1);
    zarn_json_ptr nocid(cJSON_Parse(R"({"RSSI":1})"));
    EXPECT_EQ(event_hb_handle(nocid.get()), -1);
    EXPECT_TRUE(log.contains("pack packet have not 'cid' key!"));
    EXPECT_EQ(count_of(log.text(), "publish package"), 1u) << "only the LAN device is answered";
    expect_no_secrets(log.text());

    // A strength no int holds is no reading: the last one stays.
    zarn_json_ptr far(cJSON_Parse(R"({"cid":"a1b2c3d4e5f6","RSSI":-1e19})"));
    EXPECT_EQ(event_hb_handle(far.get()), 0);
    EXPECT_EQ(corvel_test::field(lan, &zarn_subdev_list_t::RSSI), -40);
}

TEST_F(Uds, LockStatusIsTheParentsMessage)
{
    zarn_subdev_ref gw = add_dev("9a0000000001", DEV_TYPE_UDP);
    ASSERT_TRUE(gw);
    zarn_subdev_list_t child;
    snprintf(child.mac, sizeof child.mac, "%s", "lock00000002");
    snprintf(child.mid, sizeof child.mid, "%s", "2002");
    zarn_subdev_ref lock = product_add_subsubdev_to_host(gw.get(), &child);
    ASSERT_TRUE(lock);
    auto p = peer("uds-lock", {"lock/status"});
    // A child with no data yet is refused with -1.
    EXPECT_EQ(event_sub_subdev_status_publish(gw, lock), -1); // no status yet
    ASSERT_EQ(product_subdev_set_data(lock, R"({"locked":1})"), 0);
    EXPECT_EQ(event_sub_subdev_status_publish(gw, lock), 0);
    // The status goes to "lock/status" with the parent's id as cid and no tcid. Inside, "sub" and
    // "mid" are the child's and the plaintext is its data.
    auto m = p->wait_topic("lock/status", 10s);
    ASSERT_TRUE(m);
    Opened o = fields(m->payload);
    EXPECT_EQ(o.cid, "9a0000000001");
    EXPECT_EQ(o.tcid, "");
    EXPECT_EQ(openssl_open(kRandomKey, o.pack),
              R"({"mac":"9a0000000001","sub":"lock00000002","mid":"2002","plaintext":{"locked":1}})"
              "\n");
}

} // namespace
