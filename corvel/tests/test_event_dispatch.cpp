// The event-loop dispatcher and the host timers: what each event turns into (a message by
// name on the request queue, or a publisher call), who owns an event's context, the
// "syncDone" series, heartbeat ageing with injected ticks, the debounced connection-status
// upload on hand-driven timer ticks, the default scene and the reaction to the cloud link.
//
// The event loop runs with a recording handler: events that the code under test posts are
// recorded (and their holders freed); tests that need the whole road let it forward to the
// dispatcher. Timers are stepped by hand (timer_handle_bc); no tick thread runs.
#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds_status.h"
#include "core/device_handle.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_registry.h"
#include "core/zarn_request.h"

#include "corvel_testkit.h"
#include "mesh/fastcon_init.h"
#include "zarn_aes.h"
#include "zarn_event_loop.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_test_end.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::count_of;
using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

constexpr const char kHostId[] = "02fc000000011234";
constexpr const char kRandomKey[] = "Rk3vN9wP!m2Zr6Lc";

using corvel_test::all_published_on;
using corvel_test::Published;
std::optional<Published> published_on(const std::string &log, const std::string &topic,
                                      const std::string &key = kRandomKey)
{
    return corvel_test::published_on(log, topic, key);
}

// ---- the recording loop handler ----

using recorded_event = corvel_test::RecordedEvent; // what: "none", "dev:<id>", "text:<text>", "num:<n>"
using corvel_test::take_recorded;

std::atomic<bool> g_forward{false};

int recorder_cb(zarn_event_loop_t event, void *ctx)
{
    corvel_test::record_event(event, ctx);
    if (g_forward.load())
        return zarn_event_loop_cb(event, ctx);
    zarn_event_ctx_take(ctx); // freed here
    return 0;
}

// Posts a marker and waits until the loop has handled it.
void loop_sync() { corvel_test::recorded_sync(); }

// ---- request queue ----

using corvel_test::drain_requests;

zarn_subdev_ref ctx_dev(const request_type_t &r)
{
    const zarn_subdev_ref *d = std::get_if<zarn_subdev_ref>(&r.ctx);
    return d ? *d : nullptr;
}

// ---- registry ----

zarn_subdev_ref add_dev(const char *mac, dev_type_t type, unsigned long hb_ticks = 0, uint8_t online = 0)
{
    zarn_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", "82001");
    d.dev_type = type;
    d.hb_ticks = hb_ticks;
    d.online = online;
    return product_add_subdev_to_host(&d);
}

void *holder_of(zarn_event_value_t value)
{
    auto *h = new zarn_event_ctx_t();
    h->value = std::move(value);
    return h;
}

using corvel_test::tick;

clock_t g_now = 0;
clock_t fake_ticks(void) { return g_now; }

class EventDispatch : public corvel_test::EventLoopSuite<recorder_cb> {
protected:
    void SetUp() override
    {
        // The product record as a start leaves it (the default key seals the device records),
        // with a random key of the test's own, which the other publishers seal with.
        ASSERT_EQ(box_.start(), 0);
        corvel_test::fresh_registry(kHostId);
        ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey), 0);
        device_handle_reset_for_test();
        g_forward.store(false);
        loop_sync();
        take_recorded();
        drain_requests();
    }
    void TearDown() override
    {
        g_forward.store(false);
        loop_sync();
        take_recorded();
        drain_requests();
        device_handle_reset_for_test();
        zarn_uds_status_reset_for_test();
        zarn_ticks_set_source(nullptr);
        product_registry_reset_for_test();
    }

    zarn_test::ProductBox box_{kHostId};
    zarn_test::LevelGuard level_{ZARN_LOG_INFO};
};

} // namespace

// ---- messages by name ----

TEST_F(EventDispatch, SendEventsQueueTheirMessageOnTheirLink)
{
    zarn_subdev_ref udp = add_dev("a1b2c3d4e5f6", DEV_TYPE_UDP);
    zarn_subdev_ref tcp = add_dev("a1b2c3d4e5f7", DEV_TYPE_UDP);
    ASSERT_TRUE(udp && tcp);
    product_subdev_with(udp, [](zarn_subdev_list_t &d) { d.dev_socket.type = SOCKET_CONNECT_TYPE_UDP; });
    product_subdev_with(tcp, [](zarn_subdev_list_t &d) { d.dev_socket.type = SOCKET_CONNECT_TYPE_TCP; });

    struct row {
        uint32_t event;
        zarn_subdev_ref dev;
        const char *name;
        connect_type_t link;
        const char *log;
    };
    const row rows[] = {
        {EVENT_SCAN_BROADCAST, nullptr, "scan", SOCKET_CONNECT_TYPE_BROADCAST, "boardcast scan packet."},
        {EVENT_SYNC_DEV, udp, "syncDev", SOCKET_CONNECT_TYPE_UDP, "send syncDev packet."},
        {EVENT_JSON_STATUS, udp, "jsonStatus", SOCKET_CONNECT_TYPE_MULTICAST, "send jsonStatus packet."},
        {EVENT_BIN_CMD, udp, "binCmd", SOCKET_CONNECT_TYPE_UDP, "send binCmd packet."},
        {EVENT_BIN_CMD, tcp, "binCmd", SOCKET_CONNECT_TYPE_TCP, "send binCmd packet."},
        {EVENT_BIN_CMD, nullptr, "binCmd", SOCKET_CONNECT_TYPE_UDP, "send binCmd packet."},
        {EVENT_MINIAPP_RESPONSE, udp, "miniAppRes", SOCKET_CONNECT_TYPE_UDP, "send miniApp response packet."},
        {EVENT_JSON_STATUS_MQTT, udp, "jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT, "send jsonStatus_mqtt packet."},
        {EVENT_BIN_STATUS, udp, "binStatus", SOCKET_CONNECT_TYPE_MQTT, "event_loop_cb, event: 4108"},
        {EVENT_UP_DEVLIST, nullptr, "upDevList", SOCKET_CONNECT_TYPE_MULTICAST, "send upDevList packet."},
        {EVENT_MULTICAST_TEST, nullptr, "mulcastTst", SOCKET_CONNECT_TYPE_MULTICAST, "send multicast test."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.event);
        LogCapture log;
        void *ctx = r.dev ? holder_of(r.dev) : nullptr;
        EXPECT_EQ(zarn_event_loop_cb(r.event, ctx), 0);
        EXPECT_TRUE(log.contains("event_loop_cb, event: " + std::to_string(r.event))) << log.text();
        EXPECT_TRUE(log.contains(r.log)) << log.text();

        std::vector<request_type_t> reqs = drain_requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].data_type, DATA_TYPE_ONLY_SEND);
        EXPECT_EQ(reqs[0].data, r.name);
        EXPECT_EQ(reqs[0].sockinfo.fd, -1);
        EXPECT_EQ(reqs[0].sockinfo.type, r.link);
        EXPECT_EQ(ctx_dev(reqs[0]), r.dev);
    }
}

TEST_F(EventDispatch, IdsOutsideTheTableDoNothing)
{
    for (uint32_t event : {4096u, 4125u, 0u}) {
        LogCapture log;
        // The holder is freed all the same (the sanitizer build would report a leak).
        EXPECT_EQ(zarn_event_loop_cb(event, holder_of(std::string("x"))), 0);
        EXPECT_TRUE(log.contains("event_loop_cb, event: " + std::to_string(event)));
        EXPECT_TRUE(drain_requests().empty());
    }
}

TEST_F(EventDispatch, AFailedSendIsReportedAndReturned)
{
    // Fill the request queue, then ask for a scan.
    int queued = 0;
    {
        zarn_test::LevelGuard quiet(ZARN_LOG_ERROR);
        while (zarn_send_packet("filler", SOCKET_CONNECT_TYPE_UDP, nullptr) == 0)
            ++queued;
    }
    EXPECT_EQ(queued, 1280);
    LogCapture log;
    EXPECT_EQ(zarn_event_loop_cb(EVENT_SCAN_BROADCAST, nullptr), -1);
    EXPECT_TRUE(log.contains("zarn_send_packet queue send is fail!"));
    EXPECT_TRUE(log.contains("zarn_send_packet 'scan' is fail!"));
    EXPECT_EQ(drain_requests().size(), 1280u);
}

// ---- publisher events and their contexts ----

TEST_F(EventDispatch, PublisherEventsCallTheirPublisherWithTheContext)
{
    zarn_subdev_ref dev = add_dev("a1b2c3d4e5f6", DEV_TYPE_UDP);
    ASSERT_TRUE(dev);
    const std::string host = kHostId;
    const std::string default_key = product_get_copy(product_get_default_key);

    struct row {
        uint32_t event;
        zarn_event_value_t ctx;
        std::vector<std::string> logs;
        std::string topic; // "" when nothing is published
        std::string key;   // the key the publish is sealed with
        std::string tcid;
        std::string inner; // a part of the opened payload
    };
    const std::vector<row> rows = {
        {EVENT_SYSTEM_RESTORE, {}, {"Erase information saved in flash and system restart"}, "", "", "", ""},
        {EVENT_DEVINFO_PUBLISH, dev, {"publish devinfo packet.", "event_sub_devinfo_publish is ok."},
         "devinfo/" + host + "/a1b2c3d4e5f6", default_key, "a1b2c3d4e5f6", R"("t":"devinfo","newly":0)"},
        {EVENT_ROOMLIST_PUBLISH, std::string("{\"rooms\":[]}"),
         {"publish roomlist packet.", "event_roomListInfo_publish is ok. "}, "roominfo/" + host, kRandomKey, "",
         R"("roomList":{"rooms":[]})"},
        {EVENT_DEVINFO_DELETE, std::string("a1b2c3d4e5f6"),
         {"publish delete devinfo packet.", "even_dev_ctrl_publish is ok. type -> 3"}, "/notice/a1b2c3d4e5f6",
         kRandomKey, "", R"("plaintext":{})"},
        {EVENT_TIMER_BROADCAST, std::string("{\"tm\":1}"), {"send timer broadcast"}, "TimerBroadcast/" + host,
         kRandomKey, "", R"("plaintext":{"tm":1})"},
        {EVENT_TIMER_INFO, std::string("{\"tm\":2}"), {"send timer timer info"}, "TimerInfo/" + host, kRandomKey,
         "", R"("plaintext":{"tm":2})"},
        {EVENT_DEV_CONNECT_UPLOAD, {}, {"the device connect status upload."}, "", "", "", ""},
        {EVENT_DEV_STATUS_SYNC, uint32_t{DEV_TYPE_CAN}, {"start to send the device status check message!!"},
         "can/check", kRandomKey, "0", R"("plaintext":{"cols":["status"],"dat":[1]})"},
        {EVENT_DEV_ONLINE_SYNC, uint32_t{DEV_TYPE_485},
         {"start to send the device online check message!!", "will check the device status after 5000 ms!!!"},
         "485/check", kRandomKey, "0", R"("plaintext":{"cols":["online"],"dat":[1]})"},
        {EVENT_HTTP_DEVINFO, dev, {"publish http_devinfo packet.", "event_pub_http_devinfo_publish is ok."},
         "devInfoHttp/" + host + "/a1b2c3d4e5f6", kRandomKey, "a1b2c3d4e5f6", R"("t":"devinfo","newly":0)"},
        // An empty retained message clears the record; it is no envelope, so it logs no
        // package line (the local bus tests follow it to the broker).
        {EVENT_HTTP_DEVINFO_DELETE, std::string("a1b2c3d4e5f6"), {"publish http_Deldevinfo packet."}, "", "", "",
         ""},
        {EVENT_HTTP_DEVINFO_NEWLY, dev,
         {"publish http_devinfo_newly packet.", "event_pub_http_devinfo_publish_newly is ok."},
         "devInfoHttp/" + host + "/a1b2c3d4e5f6", kRandomKey, "a1b2c3d4e5f6", R"("t":"devinfo","newly":1)"},
        {EVENT_HTTP_ROOMINFO, std::string("{\"r\":3}"),
         {"publish http_room_info packet.", "event_roomInfoHttp_publish is ok. "}, "roomInfoHttp/" + host,
         kRandomKey, "", R"("roomList":{"r":3})"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.event);
        LogCapture log;
        void *ctx = std::holds_alternative<std::monostate>(r.ctx) ? nullptr : holder_of(r.ctx);
        EXPECT_EQ(zarn_event_loop_cb(r.event, ctx), 0);
        const std::string text = log.text();
        for (const std::string &line : r.logs)
            EXPECT_TRUE(log.contains(line)) << line << "\n" << text;
        if (r.topic.empty()) {
            EXPECT_EQ(count_of(text, "publish package:"), 0u) << text;
            continue;
        }
        EXPECT_EQ(count_of(text, "publish package:"), 1u) << text;
        std::optional<Published> p = published_on(text, r.topic, r.key);
        ASSERT_TRUE(p) << r.topic << "\n" << text;
        EXPECT_EQ(p->tcid, r.tcid);
        EXPECT_NE(p->inner.find(r.inner), std::string::npos) << r.inner << "\n" << p->inner;
    }
    // The connection-status upload is a received plain packet of the cloud link.
    std::vector<request_type_t> reqs = drain_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].data_type, DATA_TYPE_NEED_PARSE);
    EXPECT_EQ(reqs[0].data, "{\"t\":\"connect\",\"onlineSub\":[],\"offlineSub\":[]}");
    EXPECT_EQ(reqs[0].sockinfo.type, SOCKET_CONNECT_TYPE_MQTT);
    EXPECT_EQ(reqs[0].sockinfo.fd, -1);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(reqs[0].ctx));
}

TEST_F(EventDispatch, APublishThatCannotBeSealedIsNotReportedAsDone)
{
    zarn_subdev_ref dev = add_dev("a1b2c3d4e5f6", DEV_TYPE_UDP);
    ASSERT_TRUE(dev);
    // Without the host random key no envelope can be built: the publishers refuse.
    ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, ""), 0);
    LogCapture log;
    EXPECT_EQ(zarn_event_loop_cb(EVENT_HTTP_DEVINFO, holder_of(dev)), 0);
    EXPECT_EQ(zarn_event_loop_cb(EVENT_HTTP_ROOMINFO, holder_of(std::string("{\"r\":3}"))), 0);
    EXPECT_EQ(zarn_event_loop_cb(EVENT_TIMER_BROADCAST, holder_of(std::string("{\"tm\":1}"))), -1);
    EXPECT_EQ(zarn_event_loop_cb(EVENT_TIMER_INFO, holder_of(std::string("{\"tm\":2}"))), -1);
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "publish package:"), 0u) << text;
    EXPECT_EQ(count_of(text, " is ok."), 0u) << text;
    EXPECT_TRUE(log.contains("zarn_send_packet 'broadcast' is fail!")) << text;
    EXPECT_TRUE(log.contains("zarn_send_packet 'timeinfo' is fail!")) << text;
}

TEST_F(EventDispatch, EventsWithoutTheirRequiredContextOnlyLogTheirFirstLine)
{
    struct row {
        uint32_t event;
        const char *first;
        const char *not_reached;
    };
    const row rows[] = {
        {EVENT_DEVINFO_PUBLISH, "publish devinfo packet.", "event_sub_devinfo_publish"},
        {EVENT_DEFAULT_SCENE, "Execute default scene...", "sceneId ->"},
        {EVENT_MQTT_SERVER_CHANGE, "The mqtt server is change.", "disconnected!"},
        {EVENT_ROOMLIST_PUBLISH, "publish roomlist packet.", "event_roomListInfo_publish"},
        {EVENT_DEVINFO_DELETE, "publish delete devinfo packet.", "even_dev_ctrl_publish"},
        {EVENT_DEVINFO_NEWLY, "publish devinfo newly packet.", "event_sub_devinfo_publish"},
        {EVENT_HTTP_DEVINFO, "publish http_devinfo packet.", "event_pub_http_devinfo_publish"},
        {EVENT_HTTP_DEVINFO_DELETE, "publish http_Deldevinfo packet.", "delete_mqtt_retain"},
        {EVENT_HTTP_DEVINFO_NEWLY, "publish http_devinfo_newly packet.", "event_pub_http_devinfo_publish"},
        {EVENT_HTTP_ROOMINFO, "publish http_room_info packet.", "event_roomInfoHttp_publish"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.event);
        LogCapture log;
        EXPECT_EQ(zarn_event_loop_cb(r.event, nullptr), 0);
        EXPECT_TRUE(log.contains(r.first));
        EXPECT_FALSE(log.contains(r.not_reached)) << log.text();
        EXPECT_FALSE(log.contains("publish package:")) << log.text();
    }
    // A scene id of 0 counts as none.
    LogCapture log;
    EXPECT_EQ(zarn_event_loop_cb(EVENT_DEFAULT_SCENE, holder_of(uint32_t{0})), 0);
    EXPECT_FALSE(log.contains("sceneId ->"));
    EXPECT_TRUE(drain_requests().empty());
}

TEST_F(EventDispatch, PostedContextsArriveOwnedAndForeignPointersAreRefused)
{
    zarn_subdev_ref dev = add_dev("a1b2c3d4e5f6", DEV_TYPE_UDP);
    ASSERT_TRUE(dev);
    char text[] = "room list";
    ASSERT_EQ(zarn_event_post_dev(EVENT_SYNC_DEV, dev), 0);
    ASSERT_EQ(zarn_event_post_text(EVENT_HTTP_ROOMINFO, text), 0);
    text[0] = 'X'; // the holder has its own copy
    ASSERT_EQ(zarn_event_post_num(EVENT_DEFAULT_SCENE, 0x030001), 0);
    ASSERT_EQ(zarn_event_post_dev(EVENT_SYNC_DONE, nullptr), 0);
    ASSERT_EQ(zarn_event_post(EVENT_SCAN_BROADCAST), 0);
    loop_sync();
    std::vector<recorded_event> got = take_recorded();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].what, "dev:a1b2c3d4e5f6");
    EXPECT_EQ(got[1].what, "text:room list");
    EXPECT_EQ(got[2].what, "num:196609");
    EXPECT_EQ(got[3].what, "none");
    EXPECT_EQ(got[4].what, "none");

    LogCapture log;
    int foreign = 7;
    EXPECT_FALSE(zarn_event_ctx_take(&foreign));
    EXPECT_TRUE(log.contains("is not an event holder, ignored"));
}

TEST_F(EventDispatch, ADeviceDeletedBeforeItsEventIsHandledStaysReadable)
{
    zarn_subdev_ref dev = add_dev("a1b2c3d4e5f6", DEV_TYPE_UDP);
    ASSERT_TRUE(dev);
    void *ctx = holder_of(dev);
    ASSERT_EQ(product_delete_subdev_form_host("a1b2c3d4e5f6"), 0);
    dev.reset(); // the event's holder is the last owner
    EXPECT_EQ(zarn_event_loop_cb(EVENT_BIN_CMD, ctx), 0);
    std::vector<request_type_t> reqs = drain_requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_TRUE(ctx_dev(reqs[0]));
    EXPECT_STREQ(ctx_dev(reqs[0])->mac, "a1b2c3d4e5f6");
}

// ---- the "syncDone" series ----

TEST_F(EventDispatch, OnePostedSyncDoneGivesTenSendsAndTheSeriesActionsOnce)
{
    zarn_subdev_ref mini = add_dev("miniApp", DEV_TYPE_MINIPRO);
    ASSERT_TRUE(mini);
    // A device collected for a later room assignment: the series publishes it.
    ASSERT_EQ(event_room_set_delay_publish("miniApp", 0), 0);
    g_forward.store(true);
    LogCapture log;
    utimer_clear(fastcon_tm_1s().Sublist_Refresh_Time);
    ASSERT_EQ(zarn_event_post_dev(EVENT_SYNC_DONE, mini), 0);

    std::vector<request_type_t> sends;
    request_type_t r;
    while (sends.size() < 10 && zarn_request_queue_recv_for(&r, 10000) == 0) {
        sends.push_back(r);
        r = request_type_t();
    }
    loop_sync(); // the tenth step re-posts nothing
    ASSERT_EQ(sends.size(), 10u);
    for (const request_type_t &s : sends) {
        EXPECT_EQ(s.data, "syncDone");
        EXPECT_EQ(s.sockinfo.type, SOCKET_CONNECT_TYPE_UDP);
        EXPECT_EQ(ctx_dev(s), mini);
    }
    EXPECT_TRUE(drain_requests().empty());
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "send syncDone packet."), 10u);
    // The series asked the mesh component for a table rebuild 2 s later.
    EXPECT_EQ(fastcon_tm_1s().Sublist_Refresh_Time.load(), 0x4002);
    std::vector<Published> rooms = all_published_on(text, "room/set", kRandomKey);
    ASSERT_EQ(rooms.size(), 1u) << text;
    EXPECT_NE(rooms[0].inner.find(R"("subMac":"miniApp")"), std::string::npos) << rooms[0].inner;
    std::vector<Published> upgrades = all_published_on(text, "/subDevList", kRandomKey);
    ASSERT_EQ(upgrades.size(), 1u) << text;
    EXPECT_NE(upgrades[0].inner.find(R"("plaintext":{"cols":["upgrade"],"dat":[1]})"), std::string::npos)
        << upgrades[0].inner;
    EXPECT_EQ(count_of(text, "will check the device status"), 0u); // no line bus announced

    // The counter is back at the start: the next series runs its actions again.
    g_forward.store(false);
    log.clear();
    utimer_clear(fastcon_tm_1s().Sublist_Refresh_Time);
    EXPECT_EQ(zarn_event_loop_cb(EVENT_SYNC_DONE, nullptr), 0);
    EXPECT_EQ(fastcon_tm_1s().Sublist_Refresh_Time.load(), 0x4002);
}

TEST_F(EventDispatch, AnnouncedLineBusesChooseTheRecheckOfTheNextSeries)
{
    zarn_subdev_ref can = add_dev("can0001", DEV_TYPE_CAN);
    zarn_subdev_ref rs = add_dev("rs0001", DEV_TYPE_485);
    zarn_subdev_ref udp = add_dev("a1b2c3d4e5f6", DEV_TYPE_UDP);
    ASSERT_TRUE(can && rs && udp);

    // One series driven step by step; the re-posts are recorded, not forwarded.
    auto series = [](LogCapture &log) {
        log.clear();
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(zarn_event_loop_cb(EVENT_SYNC_DONE, nullptr), 0);
        loop_sync();
        std::vector<recorded_event> reposts = take_recorded();
        EXPECT_EQ(reposts.size(), 9u);
        EXPECT_EQ(drain_requests().size(), 10u);
        return log.text();
    };

    LogCapture log;
    // A UDP device announces nothing for the line buses.
    EXPECT_EQ(zarn_event_loop_cb(EVENT_DEVINFO_NEWLY, holder_of(udp)), 0);
    EXPECT_FALSE(published_on(log.text(), "can/check")) << log.text();
    EXPECT_FALSE(published_on(log.text(), "485/check")) << log.text();

    // CAN only: kind 1, once; the flag is cleared.
    EXPECT_EQ(zarn_event_loop_cb(EVENT_DEVINFO_NEWLY, holder_of(can)), 0);
    std::optional<Published> record = published_on(log.text(), std::string("devinfo/") + kHostId + "/can0001",
                                                   product_get_copy(product_get_default_key));
    ASSERT_TRUE(record) << log.text();
    EXPECT_NE(record->inner.find(R"("t":"devinfo","newly":1)"), std::string::npos) << record->inner;
    EXPECT_TRUE(log.contains("event_sub_devinfo_publish newly is ok."));
    std::optional<Published> check = published_on(log.text(), "can/check");
    ASSERT_TRUE(check) << log.text();
    EXPECT_EQ(check->tcid, "can0001");
    EXPECT_NE(check->inner.find(R"("plaintext":{"cols":["online"],"dat":[1]})"), std::string::npos) << check->inner;
    std::string text = series(log);
    const std::string rechecked = "will check the device status after 5000 ms!!!";
    EXPECT_EQ(count_of(text, rechecked), 1u) << text;
    EXPECT_EQ(sub_dev_status_sync_type(), DEV_TYPE_CAN);
    EXPECT_EQ(count_of(series(log), "will check the device status"), 0u);

    // RS-485 only: kind 2.
    EXPECT_EQ(zarn_event_loop_cb(EVENT_DEVINFO_NEWLY, holder_of(rs)), 0);
    EXPECT_EQ(count_of(series(log), rechecked), 1u);
    EXPECT_EQ(sub_dev_status_sync_type(), DEV_TYPE_485);

    // Both: kind 51, and both flags stay set for the series after.
    EXPECT_EQ(zarn_event_loop_cb(EVENT_DEVINFO_NEWLY, holder_of(can)), 0);
    EXPECT_EQ(zarn_event_loop_cb(EVENT_DEVINFO_NEWLY, holder_of(rs)), 0);
    EXPECT_EQ(count_of(series(log), rechecked), 1u);
    EXPECT_EQ(sub_dev_status_sync_type(), DEV_TYPE_GROUP_CAN_485);
    EXPECT_EQ(count_of(series(log), rechecked), 1u);
}

// ---- heartbeat ageing ----

TEST_F(EventDispatch, HeartbeatAgeingTakesDevicesOfflineBeyond9000Ticks)
{
    g_now = 5000000;
    zarn_ticks_set_source(fake_ticks);
    const unsigned long now = static_cast<unsigned long>(g_now);
    zarn_subdev_ref fresh = add_dev("udp9000", DEV_TYPE_UDP, now - 9000, 1);
    zarn_subdev_ref stale = add_dev("udp9001", DEV_TYPE_UDP, now - 9001, 1);
    zarn_subdev_ref back = add_dev("wifi0001", DEV_TYPE_WIFI, now - 10, 0);
    zarn_subdev_ref ctrl = add_dev("ctrl0001", DEV_TYPE_CENTCTRL, ZARN_HB_TICKS_NEVER, 1);
    zarn_subdev_ref gw = add_dev("gw0001", DEV_TYPE_GATEWAY, now - 20000, 1);
    zarn_subdev_ref pwr = add_dev("pwr0001", DEV_TYPE_PWRGATEWAY, now - 20000, 0);
    zarn_subdev_ref can = add_dev("can0001", DEV_TYPE_CAN, 0, 1); // line-bus units never age here
    ASSERT_TRUE(fresh && stale && back && ctrl && gw && pwr && can);

    LogCapture log;
    hb_timeout_timer_cb(nullptr);
    EXPECT_TRUE(log.contains("currticks -> 5000000"));
    EXPECT_EQ(fresh->online, 1);
    EXPECT_EQ(stale->online, 0);
    EXPECT_EQ(back->online, 1);
    EXPECT_EQ(ctrl->online, 1);
    EXPECT_EQ(gw->online, 0);
    EXPECT_EQ(pwr->online, 0);
    EXPECT_EQ(can->online, 1);
    EXPECT_TRUE(log.contains("dev 'udp9001' is hb timeout, set off-line!"));
    EXPECT_TRUE(log.contains("dev 'gw0001' is hb timeout, set off-line!"));
    EXPECT_FALSE(log.contains("dev 'udp9000'"));
    EXPECT_FALSE(log.contains("dev 'pwr0001'")); // already offline: no change, no line

    // One upload request for the whole pass; a pass without changes posts nothing.
    loop_sync();
    std::vector<recorded_event> got = take_recorded();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, static_cast<uint32_t>(EVENT_DEV_CONNECT_UPLOAD));
    EXPECT_EQ(got[0].what, "none");
    hb_timeout_timer_cb(nullptr);
    loop_sync();
    EXPECT_TRUE(take_recorded().empty());

    // One tick later the device at the limit goes too.
    g_now += 1;
    hb_timeout_timer_cb(nullptr);
    EXPECT_EQ(fresh->online, 0);
    loop_sync();
    EXPECT_EQ(take_recorded().size(), 1u);
}

// ---- debounced connection-status upload ----

size_t connect_uploads()
{
    size_t n = 0;
    for (const request_type_t &r : drain_requests()) {
        EXPECT_EQ(r.data, "{\"t\":\"connect\",\"onlineSub\":[],\"offlineSub\":[]}");
        EXPECT_EQ(r.data_type, DATA_TYPE_NEED_PARSE);
        ++n;
    }
    return n;
}

TEST_F(EventDispatch, OneUploadRequestIsSentTwoSecondsLater)
{
    EXPECT_EQ(zarn_connect_upload_delay(), 0);
    tick(19);
    EXPECT_EQ(connect_uploads(), 0u);
    tick(1);
    EXPECT_EQ(connect_uploads(), 1u);
    tick(40);
    EXPECT_EQ(connect_uploads(), 0u); // one-shot

    // The timer is kept: a later request counts a full 2 s again.
    EXPECT_EQ(zarn_connect_upload_delay(), 0);
    tick(19);
    EXPECT_EQ(connect_uploads(), 0u);
    tick(1);
    EXPECT_EQ(connect_uploads(), 1u);
}

TEST_F(EventDispatch, AStreamOfRequestsUploadsEveryTwentyRestartsAndAfterTheLast)
{
    std::vector<int> upload_at; // call number after which an upload was queued
    for (int call = 1; call <= 25; ++call) {
        EXPECT_EQ(zarn_connect_upload_delay(), 0);
        tick(1); // 100 ms apart
        if (connect_uploads() > 0)
            upload_at.push_back(call);
    }
    // The first call makes the timer; the 20th restart in a row sends at once.
    ASSERT_EQ(upload_at.size(), 1u);
    EXPECT_EQ(upload_at[0], 21);
    tick(18);
    EXPECT_EQ(connect_uploads(), 0u);
    tick(1); // 2 s after the last call
    EXPECT_EQ(connect_uploads(), 1u);
}

// ---- default scene ----

TEST_F(EventDispatch, DefaultScenesOfTheHomeAndOfARoom)
{
    const std::string shortOn = "{\"t\":\"cmd\",\"sceneId\":1,\"opt\":[\"Pow\"],\"p\":[1]}";
    const std::string shortOff = "{\"t\":\"cmd\",\"sceneId\":2,\"opt\":[\"Pow\"],\"p\":[0]}";
    const std::string roomFull = "{\"t\":\"cmd\",\"opt\":[\"Pow\",\"WPow\",\"FPow\"],\"p\":[1,1,1]}";
    const std::string roomShort = "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}";

    // Devices that take device requests on the local bus, each under its own key, and a Wi-Fi
    // device, whose commands go to the binCmd retry list (its thread does not run here).
    struct device {
        const char *mac;
        dev_type_t type;
        unsigned int roomId;
        const char *key;
    };
    const device devices[] = {
        {"can0001", DEV_TYPE_CAN, 3, "Kcan0001Kcan0001"},      {"can0002", DEV_TYPE_CAN, 4, "Kcan0002Kcan0002"},
        {"r4850001", DEV_TYPE_485, 3, "K4850001K4850001"},     {"opdv0001", DEV_TYPE_OPDEV, 3, "Kopdv001Kopdv001"},
        {"opgw0001", DEV_TYPE_OPGATEWAY, 0, "Kopgw001Kopgw001"}, {"wifi0001", DEV_TYPE_WIFI, 3, "Kwifi001Kwifi001"},
    };
    for (const device &d : devices) {
        zarn_subdev_ref dev = add_dev(d.mac, d.type);
        ASSERT_TRUE(dev) << d.mac;
        product_subdev_with(dev, [&d](zarn_subdev_list_t &rec) {
            rec.roomId = d.roomId;
            snprintf(rec.key, sizeof rec.key, "%s", d.key);
        });
    }

    struct row {
        uint32_t id;
        int result;
        std::vector<std::string> in_order;                        // log fragments, in this order
        std::vector<std::pair<std::string, std::string>> requests; // device, command; no other device gets one
        std::string queued;                                        // the Wi-Fi device's command; "" for none
        std::string broadcast;                                     // the scene broadcast's plaintext; "" for none
    };
    const std::vector<row> rows = {
        {0x000001,
         0,
         {"even_dev_ctrl_publish CAN is ok.", "even_dev_ctrl_publish 485 ok.", "send to DEV_TYPE_OPGATEWAY"},
         {{"opgw0001", shortOn}},
         shortOn,
         "{\"linksceneid\":1}"},
        {0x000002,
         0,
         {"even_dev_ctrl_publish CAN is ok.", "even_dev_ctrl_publish 485 ok.", "send to DEV_TYPE_OPGATEWAY"},
         {{"opgw0001", shortOff}},
         shortOff,
         "{\"linksceneid\":2}"},
        {0x030001,
         0,
         {"send to DEV_TYPE_OPDEV"},
         {{"r4850001", roomShort}, {"can0001", roomFull}, {"opdv0001", roomShort}},
         roomShort,
         ""},
        {0x030101, -1, {"classId control"}, {}, "", ""},
        {0x030003, -1, {"sceneId is err, 3!"}, {}, "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.id);
        bincmd_retry_reset_for_test();
        LogCapture log;
        EXPECT_EQ(zarn_send_default_scene(r.id), r.result);
        const std::string text = log.text();
        size_t pos = 0;
        for (const std::string &fragment : r.in_order) {
            size_t at = text.find(fragment, pos);
            ASSERT_NE(at, std::string::npos) << fragment << "\n" << text;
            pos = at + fragment.size();
        }
        for (const device &d : devices) {
            if (d.type == DEV_TYPE_WIFI)
                continue;
            SCOPED_TRACE(d.mac);
            std::string expected;
            for (const auto &[mac, cmd] : r.requests)
                if (mac == d.mac)
                    expected = cmd;
            std::vector<Published> got =
                all_published_on(text, std::string("/jsonRequest/") + kHostId + "/" + d.mac, d.key);
            if (expected.empty()) {
                EXPECT_TRUE(got.empty()) << text;
                continue;
            }
            ASSERT_EQ(got.size(), 1u) << text;
            EXPECT_EQ(got[0].tcid, d.mac);
            EXPECT_EQ(got[0].inner, expected + "\n"); // sealed texts end with a newline
        }
        // The whole home's CAN and RS-485 units get theirs through the scene broadcast the bus
        // bridges serve, from the host under the host random key; nothing goes to a blank id.
        std::vector<Published> scene = all_published_on(text, "/vexa2/scenebroadcast", kRandomKey);
        if (r.broadcast.empty()) {
            EXPECT_TRUE(scene.empty()) << text;
        } else {
            ASSERT_EQ(scene.size(), 1u) << text;
            EXPECT_EQ(scene[0].tcid, "");
            EXPECT_EQ(scene[0].inner, std::string("{\"mac\":\"") + kHostId + "\",\"sub\":\"\",\"mid\":\"" +
                                          product_get_copy(product_get_mid_str) + "\",\"plaintext\":" + r.broadcast + "}\n");
        }
        EXPECT_EQ(text.find(std::string("/jsonRequest/") + kHostId + "/\n"), std::string::npos) << "no request to a blank id";
        std::vector<bincmd_retry_view_t> waiting = bincmd_retry_list_snapshot();
        if (r.queued.empty()) {
            EXPECT_TRUE(waiting.empty());
        } else {
            ASSERT_EQ(waiting.size(), 1u);
            EXPECT_EQ(waiting[0].mac, "wifi0001");
            EXPECT_EQ(waiting[0].cmds, std::vector<std::string>{r.queued});
        }
        if (r.result != 0) {
            EXPECT_EQ(text.find("publish package:"), std::string::npos) << text;
        }
    }
    bincmd_retry_reset_for_test();

    // A broadcast that cannot be sent is not reported as sent.
    {
        ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, ""), 0);
        LogCapture log;
        EXPECT_EQ(zarn_send_default_scene(0x000001), 0);
        EXPECT_FALSE(log.contains("even_dev_ctrl_publish CAN is ok.")) << log.text();
        EXPECT_FALSE(log.contains("even_dev_ctrl_publish 485 ok.")) << log.text();
        EXPECT_TRUE(log.contains("send to DEV_TYPE_OPGATEWAY"));
        ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey), 0);
        bincmd_retry_reset_for_test();
    }

    // Through event 4104, with the id itself as the context.
    LogCapture log;
    EXPECT_EQ(zarn_event_loop_cb(EVENT_DEFAULT_SCENE, holder_of(uint32_t{0x030001})), 0);
    EXPECT_TRUE(log.contains("Execute default scene..."));
    EXPECT_TRUE(log.contains("sceneId -> 0x030001"));
    EXPECT_TRUE(log.contains("send to DEV_TYPE_OPDEV"));
}

// ---- cloud link ----

TEST_F(EventDispatch, CloudLinkStatesAndTheHostStatusPush)
{
    int state = 0;
    {
        LogCapture log;
        EXPECT_EQ(zarn_send_hoststatus_to_mqtt(&state), -1);
        EXPECT_TRUE(log.contains("The mqtt server is disconnected!"));
        EXPECT_FALSE(log.contains("[placeholder]"));
        EXPECT_EQ(first_send_hostStatus_get(), 0);
    }
    {
        LogCapture log;
        state = 1;
        EXPECT_EQ(zarn_send_hoststatus_to_mqtt(&state), 0);
        EXPECT_FALSE(log.contains("The mqtt server is connected."));
        EXPECT_FALSE(log.contains("mqtt_upload_all_devices_status_thread"));
        EXPECT_TRUE(log.contains("caculte host"));          // the run information is recorded
        EXPECT_TRUE(log.contains("dev_info.data -> "));    // and the host status pushed
        EXPECT_EQ(first_send_hostStatus_get(), 1);
        loop_sync();
        EXPECT_TRUE(take_recorded().empty());
    }
    {
        // Just connected, through event 4105 with the state as its context.
        LogCapture log;
        EXPECT_EQ(zarn_event_loop_cb(EVENT_MQTT_SERVER_CHANGE, holder_of(uint32_t{2})), 0);
        EXPECT_TRUE(log.contains("The mqtt server is change."));
        EXPECT_TRUE(log.contains("The mqtt server is connected."));
        EXPECT_TRUE(log.contains("dev_info.data -> "));
        // The upload of every online device's status ran (over an empty registry).
        EXPECT_TRUE(corvel_test::wait_log(log, "executing done!"));
        loop_sync();
        std::vector<recorded_event> got = take_recorded();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].event, static_cast<uint32_t>(EVENT_DEV_CONNECT_UPLOAD));
    }
}

TEST_F(EventDispatch, ConnectionStatusTakesTheGivenArrays)
{
    cJSON *on = cJSON_CreateArray();
    cJSON_AddItemToArray(on, cJSON_CreateString("a1"));
    cJSON *off = cJSON_CreateArray();
    cJSON_AddItemToArray(off, cJSON_CreateString("b2"));
    EXPECT_EQ(zarn_send_udpdev_connect(on, off), 0); // both arrays belong to it now
    std::vector<request_type_t> reqs = drain_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].data, "{\"t\":\"connect\",\"onlineSub\":[\"a1\"],\"offlineSub\":[\"b2\"]}");
}

TEST_F(EventDispatch, TheScanTimerPostsAScanBroadcastEveryFiftySeconds)
{
    EXPECT_EQ(scan_period_timer_start(), 1);
    tick(499);
    loop_sync();
    EXPECT_TRUE(take_recorded().empty());
    tick(1);
    loop_sync();
    std::vector<recorded_event> got = take_recorded();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, static_cast<uint32_t>(EVENT_SCAN_BROADCAST));
    EXPECT_EQ(got[0].what, "none");
}

// ---- start-up ----

// Starting the engine leaves a thread that drains the request queue for the rest of the
// process, so this runs in a child process of its own.
TEST(DeviceHandleCreate, StartsTheEngineTheLoopAndTheHeartbeatTimerOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TempRoot root;
            zarn_test::LevelGuard level(ZARN_LOG_INFO);
            product_set_mac_str(kHostId);
            LogCapture log;
            int first = device_handle_create();
            bool created = log.contains("hb_timeout timer is success, id : ");
            // The engine and the loop already run; the heartbeat timer's name is taken.
            int second = device_handle_create();
            bool refused = log.contains("hb_timeout timer is fail!");
            fprintf(stderr, "results %d %d %d %d\n", first, second, created, refused);
            // Ends as every test program does, which also removes the box root it leaves.
            zarn_test_end(0);
        },
        ::testing::ExitedWithCode(0), "results 0 -1 1 1");
}
