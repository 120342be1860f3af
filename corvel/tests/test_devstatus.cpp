// Device status and presence handlers and device information records, called through the topic
// table as the event layer's receive thread would: what reaches the request queue, the linking
// lists, online flags and registry, which events are posted and what is published (read back
// from the publishers' log lines). The re-sync timers are stepped by hand, never waited for.
#include "bus/zarn_publish_stub.h"
#include "bus/zarn_uds.h"
#include "bus/zarn_uds_status.h"
#include "core/device_handle.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_registry.h"
#include "core/zarn_request.h"
#include "corvel_testkit.h"
#include "mesh/fastcon_init.h"

#include "zarn_json.h"
#include "zarn_product.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::count_of;
using corvel_test::ctx_id;
using corvel_test::drain_requests;
using corvel_test::Published;
using corvel_test::tick;
using zarn_test::LogCapture;

namespace {

// Host id of the registry built in SetUp, and the host level of the topics dispatched here.
constexpr char kHostId[] = "02fc000000011234";
// Stored as the host's random key in SetUp; published_on reads the host's publications back with
// it.
constexpr char kRandomKey[] = "Rk3vN9wP!m2Zr6Lc";
// Key of every device add_dev creates and the default key item of infolist; stored records are
// checked to hold it.
constexpr char kDevKey[] = "D3v1c3K3y0123456";

// Models by type: CAN 1, RS-485 2, LAN 3, mesh 4, central controller 6, Wi-Fi 11, lighting
// gateway 12 and its devices 13, RS-485 gateway family 14. "9999" is not listed (type 0).
constexpr char kMidConfig[] = R"({"60":{"type_value":1},"4850":{"type_value":2},"1001":{"type_value":3},)"
                              R"("4001":{"type_value":4},"6601":{"type_value":6},"1101":{"type_value":11},)"
                              R"("1212":{"type_value":12},"1313":{"type_value":13},"1414":{"type_value":14}})";

// Looks for a publication on topic among the publishers' log lines and reads it back with the host
// key. Gives nullopt when none was logged.
std::optional<Published> published_on(const std::string &log, const std::string &topic)
{
    return corvel_test::published_on(log, topic, kRandomKey);
}

// ---- the recording loop handler ----

using recorded_event = corvel_test::RecordedEvent; // what: "none", "dev:<id>", "num:<n>", "text:<text>"

// Loop handler of the fixture: it records each event, hands the event's context to
// zarn_event_ctx_take and returns 0.
int recorder_cb(zarn_event_loop_t event, void *ctx)
{
    corvel_test::record_event(event, ctx);
    zarn_event_ctx_take(ctx);
    return 0;
}

// Everything the loop was given so far, markers left out; then forgotten.
std::vector<recorded_event> take_events()
{
    // recorded_sync runs first, so events the loop already holds are in the record before it is
    // taken and cleared.
    corvel_test::recorded_sync();
    return corvel_test::take_recorded();
}

// The events of one id, in order.
std::vector<std::string> events_of(const std::vector<recorded_event> &all, uint32_t event)
{
    // Keeps the "what" of the events with the given id in recorded order. For example, online
    // re-syncs for types 1 and then 2 give {"num:1","num:2"}.
    std::vector<std::string> out;
    for (const recorded_event &e : all)
        if (e.event == event)
            out.push_back(e.what);
    return out;
}

// ---- registry and messages ----

zarn_subdev_ref add_dev(const char *mac, const char *mid, dev_type_t type, uint8_t online = 0)
{
    // Adds a registered device below the host with key kDevKey and name "unit"; snprintf cuts
    // values longer than the record's fields. The tests assert that the returned reference is set.
    zarn_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.key, sizeof d.key, "%s", kDevKey);
    snprintf(d.name, sizeof d.name, "%s", "unit");
    d.dev_type = type;
    d.online = online;
    d.f_register = SERVER_REGISTERED;
    return product_add_subdev_to_host(&d);
}

// A copy of one registry record. Its defaults mark absence: present false, online -1, type none
// and unregistered.
struct dev_view {
    bool present = false;
    std::string mid, name, key, hid;
    dev_type_t type = DEV_TYPE_NONE;
    int online = -1;
    unsigned room = 0;
    uint16_t macId = 0;
    register_flag_t reg = SERVER_UNREGISTER;
    unsigned long hb = 0;
};

dev_view view(const char *mac)
{
    // Fields are copied inside product_subdev_with, so they are read together through the
    // registry. An unknown id gives the defaults.
    dev_view v;
    zarn_subdev_ref d = product_get_subdev_form_host(mac);
    if (!d)
        return v;
    product_subdev_with(d, [&v](zarn_subdev_list_t &r) {
        v.present = true;
        v.mid = r.mid;
        v.name = r.name;
        v.key = r.key;
        v.hid = r.hid;
        v.type = r.dev_type;
        v.online = r.online;
        v.room = r.roomId;
        v.macId = r.macId;
        v.reg = r.f_register;
        v.hb = r.hb_ticks;
    });
    return v;
}

// linked asks the linking list of one type. shared_linked asks with type 0 and the last argument
// true, and the tests expect it to be set whenever a unit joined either typed list.
bool linked(const char *mac, int type) { return product_linkinglist_dev_get(mac, type, false) != nullptr; }
bool shared_linked(const char *mac) { return product_linkinglist_dev_get(mac, 0, true) != nullptr; }

// Runs a message through event_dispatch_handle as the receive thread would and returns its result.
// A message that does not parse fails the EXPECT but is still dispatched, as null JSON.
int dispatch(const std::string &topic, const std::string &json)
{
    zarn_json_ptr j(cJSON_Parse(json.c_str()));
    EXPECT_TRUE(j) << json;
    return event_dispatch_handle(topic.c_str(), j.get());
}

// A status report as the bus bridge sends it: one column "Pow" with value 1, the given mac and
// mid, and r 200.
std::string status_of(const std::string &mac, const std::string &mid)
{
    return R"({"cols":["Pow"],"dat":[1],"mid":")" + mid + R"(","mac":")" + mac + R"(","r":200,"t":"dat"})";
}

std::string status_topic(const std::string &mac) { return "/jsonStatus/" + std::string(kHostId) + "/" + mac; }

// A device record as the app service and the host keep it below "devInfoHttp".
std::string devinfo(const std::string &infolist, const std::string &extra = "")
{
    return R"({"mac":")" + std::string(kHostId) + R"(","sub":"x","mid":"1","plaintext":{"t":"devinfo","newly":0,)" +
           extra + R"("infolist":)" + infolist + "}}";
}

// The items by position, as the tests read them back: mac, mid, the short id 321, type, room, then
// hid and two further texts, key, name, an empty text, a note, and the register flag 1, which
// reads as registered.
std::string infolist(const std::string &mac, const std::string &mid, int type, const std::string &name = "unit",
                     int room = 0, const std::string &key = kDevKey)
{
    return R"([")" + mac + R"(",")" + mid + R"(",321,)" + std::to_string(type) + "," + std::to_string(room) +
           R"(,"hid1","V1","1",")" + key + R"(",")" + name + R"(","","note",1])";
}

// Each test starts from a fresh registry under kHostId, with the random key stored and the model
// table loaded. The model file is written before zarn_mid_config_init reads it. Status and handler
// state, recorded events and queued requests are cleared both before and after a test, so nothing
// carries over.
class Devstatus : public corvel_test::EventLoopSuite<recorder_cb> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(box_.start(), 0);
        corvel_test::fresh_registry(kHostId);
        ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey), 0);
        box_.root.write("/data/taldero/data/mid_config.json", kMidConfig);
        ASSERT_EQ(zarn_mid_config_init(), 0);
        zarn_uds_status_reset_for_test();
        device_handle_reset_for_test();
        take_events();
        drain_requests();
    }
    void TearDown() override
    {
        zarn_uds_status_reset_for_test();
        device_handle_reset_for_test();
        take_events();
        drain_requests();
        product_registry_reset_for_test();
    }

    // The level guard holds the log at info for each test, since most checks here look for info
    // lines.
    zarn_test::ProductBox box_{kHostId};
    zarn_test::LevelGuard level_{ZARN_LOG_INFO};
};

// ---- status reports ----

TEST_F(Devstatus, StatusReportsByModelType)
{
    // Each case reports the unregistered unit c0ffee000001 of one model. A forwarded report
    // reaches the request queue unchanged, marked to be parsed, with no socket and no context.
    // Models of type 1, 2 and 14 join a linking list and start a 5000 ms online re-sync. Type 14
    // joins the RS-485 list, but its re-sync runs for the gateway family type. The LAN model is
    // not forwarded, and the unlisted model is forwarded but joins no list.
    struct Case {
        const char *what;
        const char *mid;
        bool forwarded;
        int list;        // linking list the unit joins: 1 CAN, 2 RS-485, 0 none
        int resync_type; // type of the online re-sync started, 0 none
        const char *log;
    } cases[] = {
        {"CAN unit", "60", true, DEV_TYPE_CAN, DEV_TYPE_CAN,
         "the can device [c0ffee000001] is not exit in linkinglist"},
        {"RS-485 unit", "4850", true, DEV_TYPE_485, DEV_TYPE_485,
         "the 485 device [c0ffee000001] is not exit in linkinglist"},
        {"RS-485 gateway family", "1414", true, DEV_TYPE_485, DEV_TYPE_QXGATEWAY,
         "the 485 device [c0ffee000001] is not exit in linkinglist"},
        {"LAN device: not forwarded", "1001", false, 0, 0, nullptr},
        {"model not configured", "9999", true, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Registry and status state are reset per case, because every case uses the same unit id.
        product_registry_reset_for_test();
        zarn_uds_status_reset_for_test();
        LogCapture log;
        const std::string msg = status_of("c0ffee000001", c.mid);
        EXPECT_EQ(dispatch(status_topic("c0ffee000001"), msg), 0);

        std::vector<request_type_t> sent = drain_requests();
        if (c.forwarded) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].data, msg);
            EXPECT_EQ(sent[0].data_type, DATA_TYPE_NEED_PARSE);
            EXPECT_EQ(sent[0].sockinfo.type, SOCKET_CONNECT_TYPE_NONE);
            EXPECT_EQ(sent[0].sockinfo.fd, -1);
            EXPECT_EQ(ctx_id(sent[0]), "<none>"); // not registered
        } else {
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_EQ(linked("c0ffee000001", DEV_TYPE_CAN), c.list == DEV_TYPE_CAN);
        EXPECT_EQ(linked("c0ffee000001", DEV_TYPE_485), c.list == DEV_TYPE_485);
        EXPECT_EQ(shared_linked("c0ffee000001"), c.list != 0);
        // The type of the online re-sync started last, or 0 when none has started since the reset.
        EXPECT_EQ(static_cast<int>(sub_dev_online_sync_type()), c.resync_type);
        EXPECT_EQ(log.contains("will check the device online after 5000 ms!!!"), c.resync_type != 0) << log.text();
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
    // "/fakeStatus" below the host id reaches the same handler.
    product_registry_reset_for_test();
    // The /fakeStatus topic with the CAN model links the unit and queues one request, as a
    // /jsonStatus report does.
    EXPECT_EQ(dispatch("/fakeStatus/" + std::string(kHostId) + "/c0ffee000002", status_of("c0ffee000002", "60")), 0);
    EXPECT_TRUE(linked("c0ffee000002", DEV_TYPE_CAN));
    EXPECT_EQ(drain_requests().size(), 1u);
}

// A registered unit's report carries the device as its context. A second report of the now-linked
// unit is still forwarded, but it neither adds a linking entry nor restarts the re-sync, so the
// CAN linking list still holds one entry.
TEST_F(Devstatus, RegisteredDeviceIsTheContextAndALinkedUnitIsLeftAlone)
{
    ASSERT_TRUE(add_dev("c0ffee000001", "60", DEV_TYPE_CAN));
    EXPECT_EQ(dispatch(status_topic("c0ffee000001"), status_of("c0ffee000001", "60")), 0);
    std::vector<request_type_t> sent = drain_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ctx_id(sent[0]), "c0ffee000001");

    // The second report only travels on: no linking, no new re-sync.
    LogCapture log;
    EXPECT_EQ(dispatch(status_topic("c0ffee000001"), status_of("c0ffee000001", "60")), 0);
    EXPECT_EQ(drain_requests().size(), 1u);
    EXPECT_FALSE(log.contains("is not exit in linkinglist")) << log.text();
    EXPECT_FALSE(log.contains("will check the device online")) << log.text();
    EXPECT_EQ(product_subdev_info_list_count(product_get_host_counters().subLinkingList), 1u);
}

// A report missing its mac or mid, or with either one not a text, returns -1. An over-long text
// returns 0 but is logged and dropped. In every case nothing is queued and nothing is linked.
TEST_F(Devstatus, RefusedStatusReportsChangeNothing)
{
    struct Case {
        const char *what;
        std::string msg;
        int rc;
        const char *warning;
    } cases[] = {
        {"no mac", R"({"mid":"60","cols":[]})", -1, "mac_json or mid_json is NULL"},
        {"no mid", R"({"mac":"c0ffee000001"})", -1, "mac_json or mid_json is NULL"},
        {"mac not a text", R"({"mac":12,"mid":"60"})", -1, "mac_json or mid_json is NULL"},
        {"mid not a text", R"({"mac":"c0ffee000001","mid":60})", -1, "mac_json or mid_json is NULL"},
        {"over-long text", R"({"mac":"c0ffee000001","mid":"9999","pad":")" + std::string(70000, 'x') + "\"}", 0,
         "forwarded text is too long"},
    };
    LogCapture log;
    for (const Case &c : cases) {
        // One capture is cleared per case, so each case's warning is looked for in its own lines
        // only.
        log.clear();
        EXPECT_EQ(dispatch(status_topic("c0ffee000001"), c.msg), c.rc) << c.what;
        EXPECT_TRUE(log.contains(c.warning)) << c.what << "\n" << log.text().substr(0, 2000);
        EXPECT_TRUE(drain_requests().empty()) << c.what;
        EXPECT_FALSE(shared_linked("c0ffee000001")) << c.what;
    }
    // An id that cannot be a device id never joins a linking list.
    log.clear();
    // An id with a slash returns 0 but neither links nor starts a re-sync; whatever it queued is
    // drained unchecked.
    EXPECT_EQ(dispatch(status_topic("x"), status_of("c0ffee/00001", "60")), 0);
    EXPECT_FALSE(shared_linked("c0ffee/00001"));
    EXPECT_EQ(sub_dev_online_sync_type(), DEV_TYPE_NONE);
    drain_requests();
}

// The host's persistence sync state is set before each report of a new RS-485 unit. With none or
// RS-485, the unit's record is published on syncAckHttp/<id> with its id and model first in
// infolist. With CAN or DEV_TYPE_MAX, nothing is published.
TEST_F(Devstatus, NewRs485UnitIsAnnouncedToAPersistenceSyncOfItsKind)
{
    struct Case {
        dev_type_t syncing;
        bool announced;
    } cases[] = {{DEV_TYPE_MAX, false}, {DEV_TYPE_NONE, true}, {DEV_TYPE_485, true}, {DEV_TYPE_CAN, false}};
    for (const Case &c : cases) {
        product_registry_reset_for_test();
        product_host_set_t_syncPersistent(c.syncing);
        LogCapture log;
        EXPECT_EQ(dispatch(status_topic("485000000001"), status_of("485000000001", "4850")), 0);
        std::optional<Published> p = published_on(log.text(), "syncAckHttp/485000000001");
        EXPECT_EQ(p.has_value(), c.announced) << c.syncing << "\n" << log.text();
        if (p) {
            EXPECT_NE(p->inner.find(R"("infolist":["485000000001","4850")"), std::string::npos) << p->inner;
        }
        drain_requests();
    }
}

// ---- re-sync timers ----

TEST_F(Devstatus, OnlineCheckThenStatusCheckFiveSecondsApart)
{
    // The 5000 ms timer is expected to fire on the 50th tick and not the 49th, so one tick stands
    // for 100 ms here. The online event carries the type as its number, 1 for CAN.
    LogCapture log;
    const int id = sub_dev_online_sync_delay(5000, DEV_TYPE_CAN);
    EXPECT_GE(id, 0);
    EXPECT_TRUE(log.contains("create the timer :dev_online_check_timer ret = " + std::to_string(id))) << log.text();
    tick(49);
    EXPECT_TRUE(events_of(take_events(), EVENT_DEV_ONLINE_SYNC).empty());
    tick(1);
    EXPECT_EQ(events_of(take_events(), EVENT_DEV_ONLINE_SYNC), std::vector<std::string>{"num:1"});

    log.clear();
    // The online check goes to every CAN unit (tcid "0") with cols online. A status check timer of
    // the same 50 ticks then starts for the same type and posts its own event carrying that type.
    sub_dev_online_sync_again(DEV_TYPE_CAN);
    EXPECT_TRUE(log.contains("start to send the device online check message!!"));
    std::optional<Published> online = published_on(log.text(), "can/check");
    ASSERT_TRUE(online) << log.text();
    EXPECT_EQ(online->tcid, "0");
    EXPECT_NE(online->inner.find(R"("plaintext":{"cols":["online"],"dat":[1]})"), std::string::npos) << online->inner;
    EXPECT_TRUE(log.contains("create the timer :t_dev_status_check ret = "));
    EXPECT_EQ(sub_dev_status_sync_type(), DEV_TYPE_CAN);
    tick(50);
    EXPECT_EQ(events_of(take_events(), EVENT_DEV_STATUS_SYNC), std::vector<std::string>{"num:1"});

    // The timers stay and are restarted on the next request.
    log.clear();
    // A second request reuses the existing timer: it logs a start rather than a creation, returns
    // 0, and the event carries the new type, 2.
    EXPECT_EQ(sub_dev_online_sync_delay(5000, DEV_TYPE_485), 0);
    EXPECT_TRUE(log.contains("start the timer :dev_online_check_timer ret = 0")) << log.text();
    tick(50);
    EXPECT_EQ(events_of(take_events(), EVENT_DEV_ONLINE_SYNC), std::vector<std::string>{"num:2"});
}

// Which check topics a status check publishes for each type. The gateway family uses the RS-485
// topic, the CAN and RS-485 group uses both, and the LAN types use none. Each publication goes to
// every unit (tcid "0") asking for status.
TEST_F(Devstatus, StatusCheckByType)
{
    struct Case {
        dev_type_t type;
        std::vector<std::string> topics;
    } cases[] = {
        {DEV_TYPE_CAN, {"can/check"}},
        {DEV_TYPE_485, {"485/check"}},
        {DEV_TYPE_QXGATEWAY, {"485/check"}},
        {DEV_TYPE_FASTCON, {"fastcon/check"}},
        {DEV_TYPE_GROUP_CAN_485, {"can/check", "485/check"}},
        {DEV_TYPE_UDP, {}},
        {DEV_TYPE_GROUP_UDP_CENTCTRL, {}},
    };
    for (const Case &c : cases) {
        LogCapture log;
        sub_dev_status_sync_again(c.type);
        EXPECT_TRUE(log.contains("start to send the device status check message!!"));
        // Counting "publish package:" lines shows that nothing was published besides the expected
        // topics.
        EXPECT_EQ(count_of(log.text(), "publish package:"), c.topics.size()) << c.type << "\n" << log.text();
        for (const std::string &topic : c.topics) {
            std::optional<Published> p = published_on(log.text(), topic);
            ASSERT_TRUE(p) << c.type << " " << topic;
            EXPECT_EQ(p->tcid, "0");
            EXPECT_NE(p->inner.find(R"("plaintext":{"cols":["status"],"dat":[1]})"), std::string::npos);
        }
    }
}

// Two new units arrive 30 ticks apart. The timer fires once, at tick 80, carrying the last unit's
// type 14; the first unit's type 2 gives no event.
TEST_F(Devstatus, NewUnitsInQuickSuccessionGiveOneCheckForTheLastType)
{
    EXPECT_EQ(dispatch(status_topic("485000000001"), status_of("485000000001", "4850")), 0);
    tick(30);
    EXPECT_EQ(dispatch(status_topic("141400000001"), status_of("141400000001", "1414")), 0);
    tick(49); // the restart pushed the expiry back to a full period
    EXPECT_TRUE(events_of(take_events(), EVENT_DEV_ONLINE_SYNC).empty());
    tick(1);
    EXPECT_EQ(events_of(take_events(), EVENT_DEV_ONLINE_SYNC), std::vector<std::string>{"num:14"});
    tick(100);
    EXPECT_TRUE(events_of(take_events(), EVENT_DEV_ONLINE_SYNC).empty()); // one-shot
}

// ---- frames, requests, binary status, responses ----

TEST_F(Devstatus, FramesReachTheRequestQueueOnTheBusLink)
{
    ASSERT_TRUE(add_dev("a1b2c3d4e5f6", "1001", DEV_TYPE_UDP));
    // Timer/set and switchBindPush frames forward the plaintext object, printed compactly, over
    // the UDS link, with the device named by sub as context. An empty sub forwards with no
    // context. A frame lacking sub or plaintext returns -1 and logs it.
    struct Case {
        const char *topic;
        const char *msg;
        int rc;
        const char *data; // null: nothing sent
        const char *ctx;
    } cases[] = {
        {"Timer/set/a1b2c3d4e5f6", R"({"plaintext":{"t":"AddTiming","n":1},"sub":"a1b2c3d4e5f6"})", 0,
         R"({"t":"AddTiming","n":1})", "a1b2c3d4e5f6"},
        {"switchBindPush", R"({"plaintext":{"t":"switchBindPush"},"sub":""})", 0, R"({"t":"switchBindPush"})",
         "<none>"},
        {"switchBindPush", R"({"plaintext":{"t":"switchBindPush"}})", -1, nullptr, nullptr},
        {"Timer/set/x", R"({"sub":"a1b2c3d4e5f6"})", -1, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(dispatch(c.topic, c.msg), c.rc) << c.msg;
        std::vector<request_type_t> sent = drain_requests();
        if (c.data == nullptr) {
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(log.contains("plaintext_json or sub_json is null"));
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.msg;
        EXPECT_EQ(sent[0].data, c.data);
        EXPECT_EQ(sent[0].sockinfo.type, SOCKET_CONNECT_TYPE_UDS);
        EXPECT_EQ(ctx_id(sent[0]), c.ctx);
    }
}

TEST_F(Devstatus, RequestsAndBinaryStatusOfLanAndWifiDevicesAreForwarded)
{
    ASSERT_TRUE(add_dev("a1b2c3d4e5f6", "1001", DEV_TYPE_UDP));
    ASSERT_TRUE(add_dev("b1b2c3d4e5f6", "1101", DEV_TYPE_WIFI));
    ASSERT_TRUE(add_dev("c1b2c3d4e5f6", "60", DEV_TYPE_CAN));
    const std::string req = "/jsonRequest/" + std::string(kHostId) + "/";
    // A request is forwarded unchanged, with no socket, when sub, or failing that mac, names a LAN
    // or Wi-Fi device. The "sub wins" case names a CAN device by sub and a LAN device by mac and
    // forwards nothing, so sub is the one read. A CAN device gives 0 and nothing is forwarded. No
    // id at all gives -1, and an unknown or non-text id gives -1 with "dev is NULL". Binary status
    // is forwarded only for the LAN device with binParam; the other cases return 0 without
    // forwarding.
    struct Case {
        std::string topic;
        std::string msg;
        int rc;
        const char *forwarded_to; // ctx of the forwarded request; null: none
        const char *log;
    } cases[] = {
        {req + "a1", R"({"sub":"a1b2c3d4e5f6","t":"cmd"})", 0, "a1b2c3d4e5f6", "jsonrequest switch to binrequest"},
        {req + "b1", R"({"mac":"b1b2c3d4e5f6","t":"cmd"})", 0, "b1b2c3d4e5f6", "jsonrequest switch to binrequest"},
        {req + "sub wins", R"({"mac":"a1b2c3d4e5f6","sub":"c1b2c3d4e5f6"})", 0, nullptr, nullptr},
        {req + "c1", R"({"mac":"c1b2c3d4e5f6"})", 0, nullptr, nullptr},
        {req + "none", R"({"t":"cmd"})", -1, nullptr, "sub_json or mac_json is null"},
        {req + "unknown", R"({"sub":"0a0b0c0d0e0f"})", -1, nullptr, "dev is NULL"},
        {req + "not text", R"({"sub":7})", -1, nullptr, "dev is NULL"},
        {"/binStatus/a1", R"({"mac":"a1b2c3d4e5f6","binParam":"01"})", 0, "a1b2c3d4e5f6",
         "binstatus switch to jsonstatus"},
        {"/binStatus/b1", R"({"mac":"b1b2c3d4e5f6"})", 0, nullptr, nullptr},
        {"/binStatus/x", R"({"mac":"0a0b0c0d0e0f"})", 0, nullptr, nullptr},
        {"/binStatus/x", R"({"sub":"a1b2c3d4e5f6"})", 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(dispatch(c.topic, c.msg), c.rc) << c.topic;
        std::vector<request_type_t> sent = drain_requests();
        if (c.forwarded_to == nullptr) {
            EXPECT_TRUE(sent.empty()) << c.topic;
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.topic;
            EXPECT_EQ(sent[0].data, c.msg);
            EXPECT_EQ(sent[0].sockinfo.type, SOCKET_CONNECT_TYPE_NONE);
            EXPECT_EQ(ctx_id(sent[0]), c.forwarded_to);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << c.topic << "\n" << log.text();
        }
    }
}

TEST_F(Devstatus, ResponseTopicNamesTheDeviceByItsLastLevel)
{
    ASSERT_TRUE(add_dev("a1b2c3d4e5f6", "1001", DEV_TYPE_UDP));
    // The last level of a response topic must be 12 to 16 characters long. Ids of 11 and 17
    // characters give -1 and a log line naming the topic, while an unknown 12-character id still
    // gives 0.
    struct Case {
        std::string id;
        int rc;
    } cases[] = {{"a1b2c3d4e5f", -1},   {"a1b2c3d4e5f6", 0},       {"0a0b0c0d0e0f", 0},
                 {"a1b2c3d4e5f6a1b2", 0}, {"a1b2c3d4e5f6a1b2c", -1}};
    for (const Case &c : cases) {
        LogCapture log;
        const std::string topic = "/jsonResponse/" + std::string(kHostId) + "/" + c.id;
        EXPECT_EQ(dispatch(topic, "{}"), c.rc) << c.id;
        EXPECT_EQ(log.contains("mac extra fail , length isn't between 12 and 16 , " + topic), c.rc == -1) << c.id;
    }
    LogCapture log;
    // A topic with a single level and a null message give -1 with a different log line. None of
    // the cases queues a request.
    EXPECT_EQ(evnt_handler_cb_jsonResp("jsonResponse", nullptr), -1);
    EXPECT_TRUE(log.contains("mac extra fail,jsonResponse"));
    EXPECT_TRUE(drain_requests().empty());
}

// ---- online lists ----

TEST_F(Devstatus, OnlineListsSetFlagsAndLinkingLists)
{
    ASSERT_TRUE(add_dev("a1b2c3d4e5f6", "1001", DEV_TYPE_UDP, 0));
    ASSERT_TRUE(add_dev("b1b2c3d4e5f6", "4001", DEV_TYPE_FASTCON, 1));
    ASSERT_TRUE(add_dev("c1b2c3d4e5f6", "60", DEV_TYPE_CAN, 0));
    ASSERT_TRUE(add_dev("d1b2c3d4e5f6", "1001", DEV_TYPE_UDP, 1));
    // A unit the bus bridge reported joins the CAN linking list.
    ASSERT_EQ(dispatch(status_topic("c0ffee000001"), status_of("c0ffee000001", "60")), 0);
    drain_requests();
    ASSERT_TRUE(linked("c0ffee000001", DEV_TYPE_CAN));

    LogCapture log;
    // The online list holds a number and an unregistered id, and d1b2c3d4e5f6 is in both lists.
    // The offline list is handled first, since its lines come earlier, so that device ends online.
    // The unit from the status report leaves both linking lists. The CAN unit c1 comes online
    // without being linked, so a status check goes to it alone.
    const std::string msg = R"({"mac":")" + std::string(kHostId) +
                            R"(","sub":"","mid":"60","plaintext":{"t":"connect",)"
                            R"("onlineSub":["a1b2c3d4e5f6","d1b2c3d4e5f6","c1b2c3d4e5f6",5,"ghost0000001"],)"
                            R"("offlineSub":["b1b2c3d4e5f6","d1b2c3d4e5f6","c0ffee000001"]}})";
    EXPECT_EQ(dispatch("/online", msg), 0);
    EXPECT_EQ(view("a1b2c3d4e5f6").online, 1);
    EXPECT_EQ(view("b1b2c3d4e5f6").online, 0);
    EXPECT_EQ(view("d1b2c3d4e5f6").online, 1); // in both lists: ends online
    EXPECT_EQ(view("c1b2c3d4e5f6").online, 1);
    EXPECT_FALSE(shared_linked("c0ffee000001"));
    EXPECT_FALSE(linked("c0ffee000001", DEV_TYPE_CAN));
    const std::string text = log.text();
    EXPECT_TRUE(log.contains("topic : /online"));
    EXPECT_TRUE(log.contains("'c0ffee000001' is offline!"));
    EXPECT_TRUE(log.contains("delete success"));
    EXPECT_TRUE(log.contains("'ghost0000001' is online!"));
    EXPECT_LT(text.find("'b1b2c3d4e5f6' is offline!"), text.find("'a1b2c3d4e5f6' is online!"));
    // The CAN unit online but not linked: the bus is asked for its status.
    std::optional<Published> check = published_on(text, "can/check");
    ASSERT_TRUE(check) << text;
    EXPECT_EQ(check->tcid, "c1b2c3d4e5f6");
    EXPECT_NE(check->inner.find(R"("plaintext":{"cols":["status"],"dat":[1]})"), std::string::npos);
    // The connection-status upload is scheduled (debounced, 2 s).
    EXPECT_TRUE(drain_requests().empty());
    // 20 ticks after the report, the debounced upload is one queued request whose data is the
    // connect record.
    tick(20);
    std::vector<request_type_t> sent = drain_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].data.find(R"("t":"connect")"), std::string::npos) << sent[0].data;
}

// A list key spelled with a different case counts as missing. A missing list on either side
// returns -1 before anything changes. Lists that are present but are not arrays return 0 and still
// change nothing.
TEST_F(Devstatus, OnlineListKeysAreCaseSensitive)
{
    ASSERT_TRUE(add_dev("a1b2c3d4e5f6", "1001", DEV_TYPE_UDP, 0));
    struct Case {
        const char *plaintext;
    } cases[] = {
        {R"({"OnlineSub":["a1b2c3d4e5f6"],"offlineSub":[]})"},
        {R"({"onlineSub":["a1b2c3d4e5f6"]})"},
        {R"({"offlineSub":[]})"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        zarn_json_ptr p(cJSON_Parse(c.plaintext));
        EXPECT_EQ(env_type_4_handle(p.get(), "", "/online"), -1);
        EXPECT_TRUE(log.contains("online_json or offline_json  is NULL")) << c.plaintext;
        EXPECT_EQ(view("a1b2c3d4e5f6").online, 0);
    }
    // Lists that are not arrays are passed over.
    zarn_json_ptr p(cJSON_Parse(R"({"onlineSub":"a1b2c3d4e5f6","offlineSub":{}})"));
    EXPECT_EQ(env_type_4_handle(p.get(), "", "/online"), 0);
    EXPECT_EQ(view("a1b2c3d4e5f6").online, 0);
}

// ---- device information records ----

TEST_F(Devstatus, StoredRecordUnderTheHostRegistersTheDeviceAndAsksForItsState)
{
    // Each case stores a device from a devinfo record under the host, taking type, model, key,
    // name, room 3 and short id 321 from infolist, registered. The online flag and the checks sent
    // depend on the type. CAN starts offline and is asked for online and status. The mesh device
    // starts online and is asked for online only. The LAN device starts offline and gets no check.
    // The lighting-bridge device starts online, is asked for both, and its record is published
    // back to its bridge.
    struct Case {
        const char *mac;
        const char *mid;
        dev_type_t type;
        int online;
        std::vector<std::string> checks; // "<topic> <kind>"
    } cases[] = {
        {"c0ffee000001", "60", DEV_TYPE_CAN, 0, {"can/check online", "can/check status"}},
        {"fc0000000001", "4001", DEV_TYPE_FASTCON, 1, {"fastcon/check online"}},
        {"a1b2c3d4e5f6", "1001", DEV_TYPE_UDP, 0, {}},
        {"op0000000013", "1313", DEV_TYPE_OPDEV, 1, {"opDevices/check online", "opDevices/check status"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mac);
        LogCapture log;
        const std::string topic = "devInfoHttp/" + std::string(kHostId) + "/" + c.mac;
        EXPECT_EQ(dispatch(topic, devinfo(infolist(c.mac, c.mid, c.type, "unit", 3))), 0);
        dev_view v = view(c.mac);
        ASSERT_TRUE(v.present) << log.text();
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.mid, c.mid);
        EXPECT_EQ(v.key, kDevKey);
        EXPECT_EQ(v.name, "unit");
        EXPECT_EQ(v.room, 3u);
        EXPECT_EQ(v.macId, 321);
        EXPECT_EQ(v.reg, SERVER_REGISTERED);
        EXPECT_EQ(v.online, c.online);
        EXPECT_TRUE(log.contains("event 7 handing........"));
        EXPECT_TRUE(log.contains("data is empty"));
        const std::string text = log.text();
        for (const std::string &check : c.checks) {
            const std::string topic_of = check.substr(0, check.find(' '));
            const std::string kind = check.substr(check.find(' ') + 1);
            // One topic can carry several publications, so all of them are searched for one
            // addressed to this device with the expected column.
            std::vector<Published> all = corvel_test::all_published_on(text, topic_of, kRandomKey);
            bool found = false;
            for (const Published &p : all)
                found = found || (p.tcid == c.mac && p.inner.find("\"cols\":[\"" + kind + "\"]") != std::string::npos);
            EXPECT_TRUE(found) << check << "\n" << text;
        }
        // A lighting-bridge device's record goes back to its bridge.
        EXPECT_EQ(published_on(text, std::string("opDevices/subInfo/") + c.mac).has_value(), c.type == DEV_TYPE_OPDEV);
        if (c.type == DEV_TYPE_UDP) {
            EXPECT_EQ(count_of(text, "/check"), 0u);
        }
        EXPECT_TRUE(log.contains(" mid node pair"));
    }
    EXPECT_GE(macId_get(), 321); // numbers of stored records are never handed out again

    // A second delivery with a new name updates the record in place; with a status known the
    // bridge is not asked again.
    ASSERT_EQ(product_subdev_set_data(product_get_subdev_form_host("c0ffee000001"), R"({"Pow":1})"), 0);
    // The state set just above is known, so the second record updates name and room in place. The
    // count stays at 4 devices and no CAN check goes out.
    LogCapture log;
    const std::string topic = "devInfoHttp/" + std::string(kHostId) + "/c0ffee000001";
    EXPECT_EQ(dispatch(topic, devinfo(infolist("c0ffee000001", "60", 1, "hall unit", 4))), 0);
    EXPECT_EQ(view("c0ffee000001").name, "hall unit");
    EXPECT_EQ(view("c0ffee000001").room, 4u);
    EXPECT_EQ(product_get_host_subdev_count(), 4u);
    EXPECT_FALSE(log.contains("can/check")) << log.text();
}

// The numbers of a record are read as integers of their fields: the short id keeps its low 16
// bits, and a type, room or flag no field can hold reads as absent (0), never as a wrapped value.
TEST_F(Devstatus, RecordNumbersOutsideTheirFieldsReadAsAbsent)
{
    // Worked values: 70000 keeps its low 16 bits, 70000 - 65536 = 4464, and -1 as a short id gives
    // 0xffff. 4294967295 is kept as a room, while 4294967296, one past it, reads 0. 1e19, -1e999
    // and 1e999 read 0 wherever they stand. A flag of 2 reads as released and 3 as unregistered.
    struct Case {
        const char *macId, *type, *room, *reg;
        uint16_t want_macId;
        dev_type_t want_type;
        unsigned want_room;
        register_flag_t want_reg;
    } cases[] = {
        {"70000", "1", "4294967295", "2", 70000 & 0xffff, DEV_TYPE_CAN, 4294967295u, SERVER_RELEASE},
        {"-1", "-1", "-1", "-1", 0xffff, DEV_TYPE_NONE, 0, SERVER_UNREGISTER},
        {"1e19", "1e19", "1e19", "3", 0, DEV_TYPE_NONE, 0, SERVER_UNREGISTER},
        {"-1e999", "71", "4294967296", "1e999", 0, DEV_TYPE_NONE, 0, SERVER_UNREGISTER},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.macId) + " " + c.type + " " + c.room + " " + c.reg);
        // Each case stores its own id, from c0ffee000000 upward, so no case finds an earlier
        // case's record.
        const std::string mac = "c0ffee00000" + std::to_string(k++);
        const std::string list = R"([")" + mac + R"(","60",)" + c.macId + "," + c.type + "," + c.room +
                                 R"(,"hid1","V1","1",")" + kDevKey + R"(","unit","","note",)" + c.reg + "]";
        EXPECT_EQ(dispatch("devInfoHttp/" + std::string(kHostId) + "/" + mac, devinfo(list)), 0);
        dev_view v = view(mac.c_str());
        ASSERT_TRUE(v.present);
        EXPECT_EQ(v.macId, c.want_macId);
        EXPECT_EQ(v.type, c.want_type);
        EXPECT_EQ(v.room, c.want_room);
        EXPECT_EQ(v.reg, c.want_reg);
    }
}

// A record whose host level names another central is a sub-sub device. It is refused while that
// central is unknown and added below it once the central is registered. A repeat is ignored, and
// the device is never stored as a device of the host.
TEST_F(Devstatus, StoredRecordUnderAnotherCentralAddsASubSubDeviceOnce)
{
    const std::string topic = "devInfoHttp/gw0000000001/lock00000001";
    const std::string msg = devinfo(infolist("lock00000001", "2002", 0));
    {
        LogCapture log;
        EXPECT_EQ(dispatch(topic, msg), 0);
        EXPECT_TRUE(log.contains("gw0000000001 device isn't exist !")) << log.text();
    }
    ASSERT_TRUE(add_dev("gw0000000001", "1001", DEV_TYPE_GATEWAY));
    LogCapture log;
    EXPECT_EQ(dispatch(topic, msg), 0);
    EXPECT_TRUE(log.contains("add subdev[lock00000001] in sub[gw0000000001] list success")) << log.text();
    ASSERT_TRUE(product_get_subsubdev_form_host("gw0000000001", "lock00000001"));
    log.clear();
    EXPECT_EQ(dispatch(topic, msg), 0);
    EXPECT_TRUE(log.contains("ignore had been existing subsub device")) << log.text();
    EXPECT_FALSE(log.contains("add subdev[")) << log.text();
    EXPECT_FALSE(product_get_subdev_form_host("lock00000001"));
}

TEST_F(Devstatus, Registrations)
{
    const std::string H = kHostId;
    // The central controller's key record (id ending "_k") is not stored and posts no event. An
    // RS-485 unit keeps its given type under an unlisted model. A central controller starts
    // offline with its heartbeat set to never. With type 0, the type comes from the model table:
    // UDP for the LAN model, and none for the unlisted one, which is logged; both start online. A
    // mesh device with pairMode 1 is logged as paired by the user and as newly online. Every
    // stored record posts one EVENT_HTTP_DEVINFO naming the device.
    struct Case {
        const char *what;
        const char *mac;
        const char *mid;
        int type;
        const char *pair_mode;
        bool stored;
        dev_type_t stored_type;
        int online;
        bool hb_never;
        std::vector<const char *> logs;
    } cases[] = {
        {"central controller key", "cc00000001_k", "6601_1", 6, "0", false, DEV_TYPE_NONE, -1, false,
         {"this is central key"}},
        {"RS-485 unit keeps its type", "485000000001", "9999", 2, "0", true, DEV_TYPE_485, 0, false, {}},
        {"central controller", "cc0000000001", "6601", 6, "0", true, DEV_TYPE_CENTCTRL, 0, true, {}},
        {"LAN device typed by its model", "a1b2c3d4e5f6", "1001", 0, "0", true, DEV_TYPE_UDP, 1, false, {}},
        {"mesh device paired by the user", "fc0000000001", "4001", 4, "1", true, DEV_TYPE_FASTCON, 1, false,
         {"devinfohttp miniapp register", "[FASTCON]new_online_device_list: fc0000000001"}},
        {"model without a type", "0a0b0c0d0e0f", "9999", 0, "0", true, DEV_TYPE_NONE, 1, false,
         {"device type adapter failed,mac :0a0b0c0d0e0f ,type:0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const std::string topic = "devInfoHttp/" + H + "/" + c.mac;
        const std::string extra = std::string(R"("pairMode":)") + c.pair_mode + ",";
        // Cleared per case, so the check below sees only what this case set.
        utimer_clear(fastcon_tm_1s().Sublist_Refresh_Time);
        EXPECT_EQ(dispatch(topic, devinfo(infolist(c.mac, c.mid, c.type), extra)), 0);
        // A mesh device asks the mesh component for a table rebuild 2 s later.
        EXPECT_EQ(fastcon_tm_1s().Sublist_Refresh_Time.load(), c.stored_type == DEV_TYPE_FASTCON ? 0x4002 : 0);
        dev_view v = view(c.mac);
        EXPECT_EQ(v.present, c.stored) << log.text();
        for (const char *line : c.logs)
            EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
        std::vector<recorded_event> events = take_events();
        if (!c.stored) {
            EXPECT_TRUE(events_of(events, EVENT_HTTP_DEVINFO).empty());
            continue;
        }
        EXPECT_EQ(v.type, c.stored_type);
        EXPECT_EQ(v.online, c.online);
        EXPECT_EQ(v.reg, SERVER_REGISTERED);
        EXPECT_EQ(v.hb == ZARN_HB_TICKS_NEVER, c.hb_never);
        EXPECT_EQ(events_of(events, EVENT_HTTP_DEVINFO), std::vector<std::string>{std::string("dev:") + c.mac});
    }
}

TEST_F(Devstatus, UserPairingOfALanDeviceSetsItsRoom)
{
    // Room 777 is registered with short number 5. Pairing into 777 stores 5, publishes room/set
    // naming the device with roomid 5, and logs a successful subdev_udp_bincmd_ctrl. A later
    // record with pairMode 0 and room 9 logs the move from 5 and stores 9.
    ASSERT_EQ(product_set_room(0, 777, 5, "hall"), 0);
    LogCapture log;
    const std::string topic = "devInfoHttp/" + std::string(kHostId) + "/a1b2c3d4e5f6";
    EXPECT_EQ(dispatch(topic, devinfo(infolist("a1b2c3d4e5f6", "1001", 3, "lamp", 777), R"("pairMode":1,)")), 0);
    EXPECT_EQ(view("a1b2c3d4e5f6").room, 5u); // the room's short number
    std::optional<Published> room = published_on(log.text(), "room/set");
    ASSERT_TRUE(room) << log.text();
    EXPECT_NE(room->inner.find(R"("subMac":"a1b2c3d4e5f6")"), std::string::npos) << room->inner;
    EXPECT_NE(room->inner.find(R"("roomid":5)"), std::string::npos) << room->inner;
    EXPECT_TRUE(log.contains("subdev_udp_bincmd_ctrl ok."));

    // A later registration into another room moves the registered LAN device first.
    log.clear();
    EXPECT_EQ(dispatch(topic, devinfo(infolist("a1b2c3d4e5f6", "1001", 3, "lamp", 9), R"("pairMode":0,)")), 0);
    EXPECT_TRUE(log.contains("a1b2c3d4e5f6 sub device roomid 5 change to 9")) << log.text();
    EXPECT_EQ(view("a1b2c3d4e5f6").room, 9u);
}

TEST_F(Devstatus, DeletionRecords)
{
    ASSERT_TRUE(add_dev("a1b2c3d4e5f6", "1001", DEV_TYPE_UDP));
    ASSERT_TRUE(add_dev("fc0000000001", "4001", DEV_TYPE_FASTCON));
    const std::string H = kHostId;
    // The host's own deletion (plaintext an object), an unknown id and a 17-character id are each
    // ignored with 0 and a log line. Both devices stay, and no event is posted. After that, the
    // mesh device is removed outright. The LAN device is kept as released, with no name and short
    // id 65535, and posts one event.
    struct Case {
        const char *what;
        std::string topic;
        const char *plaintext;
        const char *log;
    } cases[] = {
        {"the host's own publication", "delDevInfoHttp/" + H + "/fc0000000001", R"({"x":1})",
         "host send delete data,ignore"},
        {"unknown device", "delDevInfoHttp/" + H + "/0a0b0c0d0e0f", "1",
         "dev delete fail,find not dev --> 0a0b0c0d0e0f"},
        {"over-long id", "delDevInfoHttp/" + H + "/fc0000000001fc000", "1", "device id is too long"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        const std::string msg = std::string(R"({"sub":"","plaintext":)") + c.plaintext + "}";
        EXPECT_EQ(dispatch(c.topic, msg), 0);
        EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.text();
        EXPECT_EQ(product_get_host_subdev_count(), 2u) << c.what;
    }
    EXPECT_TRUE(take_events().empty());

    // A mesh device leaves the registry and the mesh component.
    LogCapture log;
    EXPECT_EQ(dispatch("delDevInfoHttp/" + H + "/fc0000000001", R"({"sub":"","plaintext":"del"})"), 0);
    EXPECT_FALSE(view("fc0000000001").present);
    EXPECT_TRUE(log.contains("[FASTCON]recive device applet delete event: fc0000000001"));

    // A LAN device is released but kept, and told to reset.
    EXPECT_EQ(dispatch("delDevInfoHttp/" + H + "/a1b2c3d4e5f6", R"({"sub":"","plaintext":[]})"), 0);
    dev_view v = view("a1b2c3d4e5f6");
    ASSERT_TRUE(v.present);
    EXPECT_EQ(v.name, "");
    EXPECT_EQ(v.reg, SERVER_RELEASE);
    EXPECT_EQ(v.macId, 65535);
    EXPECT_EQ(events_of(take_events(), EVENT_HTTP_DEVINFO), std::vector<std::string>{"dev:a1b2c3d4e5f6"});
}

// The older record reader: a device the registry does not hold yet is stored as a retained
// record would be, a known one is left as it is; the deletion by payload removes a record.
TEST_F(Devstatus, OlderRecordsAddOnlyUnknownDevicesAndTheDeletionByPayload)
{
    // Calls env_devinfo_handle directly with the plaintext of a devinfo record and a topic whose
    // last two levels name the parent and the device.
    auto read = [](const std::string &topic, const std::string &list) {
        zarn_json_ptr msg(cJSON_Parse(devinfo(list).c_str()));
        return env_devinfo_handle(cJSON_GetObjectItem(msg.get(), "plaintext"), "", topic.c_str());
    };
    const std::string under_host = "devinfo/" + std::string(kHostId) + "/c0ffee000002";
    {
        LogCapture log;
        EXPECT_EQ(read(under_host, infolist("c0ffee000002", "60", 1, "old unit", 2)), 0);
        dev_view v = view("c0ffee000002");
        ASSERT_TRUE(v.present) << log.text();
        EXPECT_EQ(v.type, DEV_TYPE_CAN);
        EXPECT_EQ(v.name, "old unit");
        EXPECT_EQ(v.room, 2u);
        bool asked = false;
        for (const Published &p : corvel_test::all_published_on(log.text(), "can/check", kRandomKey))
            asked = asked || p.tcid == "c0ffee000002";
        EXPECT_TRUE(asked) << "a device without a known state is asked for it\n" << log.text();
    }
    {
        LogCapture log;
        EXPECT_EQ(read(under_host, infolist("c0ffee000002", "60", 1, "renamed", 5)), 0);
        EXPECT_TRUE(log.contains("sub dev exist, ignore devinfo --> c0ffee000002")) << log.text();
        EXPECT_EQ(view("c0ffee000002").name, "old unit");
        EXPECT_EQ(view("c0ffee000002").room, 2u);
    }
    ASSERT_TRUE(add_dev("gw0000000001", "1001", DEV_TYPE_GATEWAY));
    const std::string under_gateway = "devinfo/gw0000000001/lock00000002";
    EXPECT_EQ(read(under_gateway, infolist("lock00000002", "2002", 0)), 0);
    EXPECT_TRUE(product_get_subsubdev_form_host("gw0000000001", "lock00000002"));
    {
        LogCapture log;
        EXPECT_EQ(read(under_gateway, infolist("lock00000002", "2002", 0, "again")), 0);
        EXPECT_TRUE(log.contains("subsub dev exist, ignore devinfo --> lock00000002")) << log.text();
    }
    // Records that cannot be read change nothing.
    const size_t count = product_get_host_subdev_count();
    // A topic with no device level is refused with -1.
    EXPECT_EQ(read("devinfo/" + std::string(kHostId), infolist("c0ffee000003", "60", 1)), -1);
    {
        LogCapture log;
        zarn_json_ptr bare(cJSON_Parse(R"({"t":"devinfo"})"));
        EXPECT_EQ(env_devinfo_handle(bare.get(), "", under_host.c_str()), -1);
        EXPECT_TRUE(log.contains("jinfo_arry is null or jinfo_arry type is error"));
        EXPECT_EQ(env_devinfo_handle(nullptr, "", under_host.c_str()), -1);
        EXPECT_TRUE(log.contains("plaintext or topic is NULL"));
    }
    EXPECT_EQ(product_get_host_subdev_count(), count);

    // The rows run in order on the same device, and the record stays present until the row with
    // its id removes it. Each failing row returns -1 and logs why.
    struct Row {
        const char *payload;
        int result;
        const char *log;
    } rows[] = {
        {R"({"sub":"c0ffee000002"})", -1, "json_mac is NULL"},
        {R"({"mac":5})", -1, "json_mac type error"},
        {R"({"mac":"0a0b0c0d0e0f"})", -1, "0a0b0c0d0e0f delete failed"},
        {R"({"mac":"c0ffee000002"})", 0, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.payload);
        LogCapture log;
        zarn_json_ptr payload(cJSON_Parse(r.payload));
        EXPECT_EQ(env_del_dev_handle(payload.get()), r.result);
        if (r.log != nullptr) {
            EXPECT_TRUE(log.contains(r.log)) << log.text();
        }
        EXPECT_EQ(view("c0ffee000002").present, r.result != 0);
    }
}

TEST_F(Devstatus, LightingBridgeRecords)
{
    // The gateway record is only passed on to the app service; fewer than 12 items are fine.
    LogCapture log;
    // The gateway record is published on syncAckHttp/<id> with its fourth item, 13 in the record,
    // sent as 0; nothing is stored. A record without infolist is logged and still returns 0.
    EXPECT_EQ(dispatch("opGateway/info", R"({"sub":"","plaintext":{"infolist":["op0000000012","1212",5,13,0,"h"]}})"),
              0);
    EXPECT_TRUE(log.contains("infolist size is 6"));
    std::optional<Published> p = published_on(log.text(), "syncAckHttp/op0000000012");
    ASSERT_TRUE(p) << log.text();
    EXPECT_NE(p->inner.find(R"("infolist":["op0000000012","1212",5,0,0,"h")"), std::string::npos) << p->inner;
    EXPECT_EQ(product_get_host_subdev_count(), 0u);
    log.clear();
    EXPECT_EQ(dispatch("opGateway/info", R"({"sub":"","plaintext":{}})"), 0);
    EXPECT_TRUE(log.contains("haven't infolist"));

    // A device behind it is registered, online, and goes back to the bridge.
    log.clear();
    // A device behind the bridge is stored as registered and online with the type of model 1313.
    // Its short id 400 is then what macId_get returns. It posts one EVENT_HTTP_DEVINFO_NEWLY, and
    // its record is published back on its subInfo topic.
    EXPECT_EQ(dispatch("opDevices/update/op0000000013",
                       R"({"sub":"","plaintext":{"infolist":["op0000000013","1313",400,0,2,"h","v","1","","bulb"]}})"),
              0);
    dev_view v = view("op0000000013");
    ASSERT_TRUE(v.present) << log.text();
    EXPECT_EQ(v.type, DEV_TYPE_OPDEV);
    EXPECT_EQ(v.online, 1);
    EXPECT_EQ(v.reg, SERVER_REGISTERED);
    EXPECT_EQ(macId_get(), 400);
    EXPECT_EQ(events_of(take_events(), EVENT_HTTP_DEVINFO_NEWLY), std::vector<std::string>{"dev:op0000000013"});
    std::optional<Published> back = published_on(log.text(), "opDevices/subInfo/op0000000013");
    ASSERT_TRUE(back) << log.text();
}

TEST_F(Devstatus, BadDeviceRecordsChangeNothing)
{
    const std::string H = kHostId;
    const std::string topic = "devInfoHttp/" + H + "/c0ffee000001";
    // Each bad record must leave the registry empty and publish nothing; a null log means the
    // record is refused without a line. The cases cover a "t" of the wrong case, a first item that
    // is not a text, a topic with no device level, ids, names and keys past their fields, an id
    // with a slash, a model id that is not a number, and lists of the wrong kind.
    struct Case {
        const char *what;
        std::string topic;
        std::string msg;
        const char *log; // null: refused without a line
    } cases[] = {
        {"wrong t", topic,
         R"({"sub":"","plaintext":{"t":"devInfo","infolist":["c0ffee000001","60",1,1,0,"","","","","u"]}})", nullptr},
        {"no infolist", topic, R"({"sub":"","plaintext":{"t":"devinfo"}})",
         "jinfo_arry is null or jinfo_arry type is error"},
        {"infolist not a list", topic, R"({"sub":"","plaintext":{"t":"devinfo","infolist":{}}})",
         "jinfo_arry is null or jinfo_arry type is error"},
        {"first item not a text", topic, R"({"sub":"","plaintext":{"t":"devinfo","infolist":[1,"60"]}})", nullptr},
        {"no device level", "devInfoHttp", devinfo(infolist("c0ffee000001", "60", 1)), nullptr},
        {"over-long id", topic, devinfo(infolist("c0ffee000001c0ffee", "60", 1)), "mac is too long"},
        {"over-long name", topic, devinfo(infolist("c0ffee000001", "60", 1, std::string(128, 'n'))),
         "name is too long"},
        {"over-long key", topic, devinfo(infolist("c0ffee000001", "60", 1, "u", 0, "0123456789abcdefX")),
         "key is too long"},
        {"id with a slash", topic, devinfo(infolist("c0ffee/00001", "60", 1)), "device id is not valid"},
        {"model id not a number", topic, devinfo(infolist("c0ffee000001", "../x", 1)), "mid is not valid"},
        {"no plaintext", topic, R"({"sub":""})", "plaintext_json or sub_json is null"},
        {"opDevices without a list", "opDevices/update/x", R"({"sub":"","plaintext":{"infolist":"x"}})", nullptr},
        {"over-long gateway id", "opGateway/info", R"({"sub":"","plaintext":{"infolist":["op0000000012op0000"]}})",
         "mac is too long"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        // Return codes differ between the cases and are not checked; only their effects are.
        dispatch(c.topic, c.msg);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.text();
        }
        EXPECT_EQ(product_get_host_subdev_count(), 0u) << c.what;
        EXPECT_EQ(count_of(log.text(), "publish package:"), 0u) << c.what << "\n" << log.text();
    }
    // None of the bad records posted an event.
    EXPECT_TRUE(take_events().empty());
}

} // namespace
