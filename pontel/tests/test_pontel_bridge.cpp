// The bridge in-process against a real broker and the simulated gateway in a network namespace
// of its own on the home network: the host's events and their checks, discovery and the link
// with its heartbeat, the token reports, status checks and polling, and control of a light,
// a group and the scene-link panel. The link task's and the server task's seconds are stepped
// by the test, so minutes of the bridge's time pass in moments.
#include "opple_device.h"
#include "opple_gateway.h"
#include "opple_server.h"
#include "opple_socket.h"
#include "pontel_testkit.h"
#include "zarn_json.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace pontel_test;
using zarn_test::LogCapture;
using zarn_test::TestMqtt;

constexpr char kL1[] = "5c0272fffe0a0101";
constexpr char kL2[] = "5c0272fffe0a0102";
constexpr char kGatewayMac[] = "5c0272a0b0c1";
constexpr char kToken[] = "OppleTok-7f3a91";

std::vector<zarn_sim::OppleLight> lights()
{
    zarn_sim::OppleLight a;
    a.id = "L0101";
    a.groups = {"1005"};
    zarn_sim::OppleLight b;
    b.id = "L0102";
    b.groups = {"1006"};
    return {a, b};
}

std::string device_plaintext(const std::string &id, const std::string &app_id)
{
    zarn_json_ptr p(cJSON_CreateObject());
    cJSON_AddStringToObject(p.get(), "t", "devinfo");
    cJSON *list = cJSON_AddArrayToObject(p.get(), "infolist");
    cJSON_AddItemToArray(list, cJSON_CreateString(id.c_str()));
    cJSON_AddItemToArray(list, cJSON_CreateString(kLightMid));
    for (int i = 2; i < 10; ++i)
        cJSON_AddItemToArray(list, cJSON_CreateString(""));
    cJSON_AddItemToArray(list, cJSON_CreateString(light_info(app_id).c_str()));
    return zarn_json_print(p.get());
}

// The inner JSON of the next message on topic, opened with the host random key.
std::string next_inner(TestMqtt &c, const std::string &topic, std::chrono::milliseconds t = 10s)
{
    auto m = c.wait_topic(topic, t);
    return m ? open_envelope(m->payload) : "";
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string plaintext_of(const std::string &inner)
{
    zarn_json_ptr j(cJSON_Parse(inner.c_str()));
    return zarn_json_print(cJSON_GetObjectItem(j.get(), "plaintext"));
}

class PontelBridge : public ::testing::Test {
protected:
    void SetUp() override { ZARN_REQUIRE_NS(); }
    void TearDown() override
    {
        if (HasFailure() && bridge)
            printf("---- gateway log ----\n%s\n", bridge->box().root().read("/var/log/opple.log").c_str());
        bridge.reset();
    }

    void start(BridgeOptions opt = {}, const std::vector<KeptEvent> &kept = {})
    {
        bridge = std::make_unique<Bridge>(opt);
        std::string err;
        ASSERT_TRUE(bridge->start(&err, kept)) << err;
        watch = bridge->client("test-watch");
        ASSERT_TRUE(watch);
        ASSERT_TRUE(watch->subscribe("#"));
    }

    // The first check event, the LAN side, the first broadcast, the gateway's answer and the link.
    void connect()
    {
        ASSERT_TRUE(bridge->publish_event("opGateway/check", "0", "70319", R"({"cols":["status"],"dat":[1]})"));
        ASSERT_EQ(opple_wait_started(10s), 0);
        proxy_connect_begin();
        ASSERT_TRUE(eventually([] { return !proxy_access_token().empty(); })) << "the discovery answer";
        ASSERT_TRUE(bridge->link_until([] { return proxy_is_connecting() == 1; }));
        ASSERT_TRUE(eventually([&] { return bridge->gateway().links_open() == 1; }));
    }

    void announce(const std::string &id, const std::string &app_id)
    {
        ASSERT_TRUE(bridge->publish_event("opDevices/subInfo/" + id, id, kLightMid, device_plaintext(id, app_id)));
    }

    // Server seconds until pred holds (at most max).
    bool server_until(const std::function<bool()> &pred, int max)
    {
        for (int i = 0; i < max; ++i) {
            if (pred())
                return true;
            bridge->server_steps(1);
            std::this_thread::sleep_for(30ms);
        }
        return eventually(pred, 2s);
    }

    zarn_test::LevelGuard level{ZARN_LOG_INFO};
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<TestMqtt> watch;
};

TEST_F(PontelBridge, HostEventsAreCheckedBeforeTheyChangeAnything)
{
    start({true, lights()});
    const std::string log = bridge->box().mqtt().log();
    for (const char *sub : {"mqtt_1111", "mqtt_3333", "mqtt_4444"})
        EXPECT_NE(log.find(std::string("Received SUBSCRIBE from ") + sub), std::string::npos) << sub;
    EXPECT_EQ(opple_udp_fd(), -1) << "no LAN socket before the host's first gateway event";

    LogCapture cap;
    // Another host's announcement, an id of 12 characters: nothing is added.
    ASSERT_TRUE(bridge->publish_event("opDevices/subInfo/" + std::string(kL1), kL1, kLightMid,
                                      device_plaintext(kL1, "L0101"), "ffffffffffff0000"));
    ASSERT_TRUE(eventually([&] { return cap.contains("the target isn't this machine!"); }));
    announce("5c0272fffe0a", "L0101");
    ASSERT_TRUE(eventually([&] { return cap.contains("mac length is illegal 12"); }));
    EXPECT_EQ(dev_op_list_count(), 0);

    // A topic below "opDevices/subInfo" reaches the announcement handler; twice is once.
    announce(kL1, "L0101");
    ASSERT_TRUE(eventually([] { return dev_op_list_count() == 1; }));
    dev_op_with(kL1, [](op_device_t &d) { d.jshadow_status.reset(cJSON_Parse("{\"Pow\":1}")); });
    announce(kL1, "L0101");
    ASSERT_TRUE(eventually([&] { return cap.contains(std::string(" ") + kL1 + " device is existed"); }));
    EXPECT_EQ(dev_op_list_count(), 1);
    bool cleared = false;
    dev_op_with(kL1, [&](op_device_t &d) { cleared = !d.jshadow_status && d.online == 1; });
    EXPECT_TRUE(cleared) << "its next status is published whole";

    // A device request for another host is dropped before it is opened.
    ASSERT_TRUE(watch->publish("/jsonRequest/ffffffffffff0000/" + std::string(kL1),
                               envelope(R"({"t":"cmd","sub":"5c0272fffe0a0101","opt":["Pow"],"p":[1]})")));
    EXPECT_FALSE(eventually([&] { return cap.contains("input {\"opt\""); }, 1500ms));
    EXPECT_EQ(opple_udp_fd(), -1);
}

TEST_F(PontelBridge, EventsTheBrokerKeptAreHandledAsTheBridgeSubscribes)
{
    // The host's gateway record and a repeated check wait at the broker before the bridge
    // starts. The record starts the LAN side and assigns the gateway's project; the check then
    // sends a discovery broadcast, which waits in the request queue until the LAN side is up.
    const std::string answer = discovery_payload(kGatewayMac, "-45", "88001", kToken);
    LogCapture cap;
    start({true, lights()}, {{"opGateway/subInfo", kGatewayMac, "70319", gateway_record(kGatewayMac, answer)},
                             {"opGateway/check", "0", "70319", R"({"cols":["status"],"dat":[1]})"}});
    ASSERT_EQ(opple_wait_started(10s), 0);
    EXPECT_EQ(subscribed_gateway_get().projectCode, std::string("88001"));
    // No link step has run: the one broadcast is the check's.
    ASSERT_TRUE(bridge->gateway().wait_for([&] { return bridge->gateway().count("UdpDiscoveryRequest") == 1; }, 10s));
    EXPECT_TRUE(eventually([] { return proxy_access_token() == kToken; })) << "the answer of the assigned project";
    EXPECT_TRUE(next_inner(*watch, "opGateway/info").find(kGatewayMac) != std::string::npos);

    const std::string log = cap.text();
    for (const char *refused : {"queue send is fail!", "request_read_queue send is failed!",
                                "zarn_send_packet queue send is fail!"})
        EXPECT_EQ(log.find(refused), std::string::npos) << refused;
    const size_t made = log.find("/tmp/queue2 queue is success!");
    ASSERT_NE(made, std::string::npos);
    EXPECT_LT(made, log.find("Starting enter event_dispatch_handle function")) << "the queue before the first event";
    EXPECT_EQ(count_of(log, "/tmp/queue2 queue is success!"), 1u) << "made once";
    bridge->link_steps(1);
    EXPECT_TRUE(eventually([&] { return bridge->gateway().links_open() == 1; })) << "and the bridge links to it";
}

TEST_F(PontelBridge, DiscoveryAdoptsTheGatewayAndLostHeartbeatsDropTheLink)
{
    start({true, lights()});
    connect();
    EXPECT_EQ(bridge->gateway().count("UdpDiscoveryRequest"), 1);
    // Its information goes to the host with the stored answer.
    const zarn_json_ptr info(cJSON_Parse(plaintext_of(next_inner(*watch, "opGateway/info")).c_str()));
    const cJSON *list = cJSON_GetObjectItem(info.get(), "infolist");
    ASSERT_EQ(cJSON_GetArraySize(list), 11);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(list, 0)), kGatewayMac);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(list, 1)), "70319");
    EXPECT_EQ(cJSON_GetArrayItem(list, 3)->valueint, 12);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(list, 6)), "V3.2.MF");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(list, 9)), "欧普网关");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 10), "Ip")), kGatewayIp);

    // An answered heartbeat every 30 seconds keeps the link.
    ASSERT_TRUE(bridge->link_until([&] { return bridge->gateway().count("HeartbeatRequest") >= 2; }, 70));
    ASSERT_TRUE(eventually([] { return proxy_get().hbCnt == 0; }));
    EXPECT_EQ(bridge->gateway().links_accepted(), 1);

    // Silent: the third unanswered heartbeat drops the link at once; two seconds later the
    // bridge connects again.
    bridge->gateway().set_silent(true);
    const int before = bridge->gateway().count("HeartbeatRequest");
    int steps = 0;
    while (proxy_get().s_connect == GATEWAY_CONNECTING && steps < 100) {
        proxy_connect_step();
        ++steps;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(proxy_get().s_connect, GATEWAY_DISCONNECT);
    EXPECT_GE(steps, 61);
    EXPECT_LE(steps, 91);
    ASSERT_TRUE(eventually([&] { return bridge->gateway().count("HeartbeatRequest") == before + 3; }));
    bridge->link_steps(1); // closes the link
    EXPECT_EQ(proxy_get().s_connect, GATEWAY_UNCONNECT);
    ASSERT_TRUE(eventually([&] { return bridge->gateway().links_open() == 0; }));
    bridge->gateway().set_silent(false);
    bridge->link_steps(1); // connects again
    EXPECT_EQ(proxy_is_connecting(), 1);
    EXPECT_TRUE(eventually([&] { return bridge->gateway().links_accepted() == 2; }));

    // A repeated check: a broadcast at once, then every 5 s while the scan lasts.
    const int asked = bridge->gateway().count("UdpDiscoveryRequest");
    ASSERT_TRUE(bridge->publish_event("opGateway/check", "0", "70319", R"({"cols":["status"],"dat":[1]})"));
    ASSERT_TRUE(eventually([&] { return bridge->gateway().count("UdpDiscoveryRequest") >= asked + 1; }));
    EXPECT_TRUE(eventually([] { return !f_scan.load(); })) << "the answer ends the scan";
}

TEST_F(PontelBridge, AGatewayClosingTheLinkDropsItAtOnceAndTheBridgeConnectsAgain)
{
    start({true, lights()});
    connect();
    ASSERT_EQ(bridge->gateway().links_accepted(), 1);
    LogCapture cap;
    // The gateway closes its end: the reader's next receive gives 0 bytes and the link is lost
    // without waiting for a heartbeat.
    const int heartbeats = bridge->gateway().count("HeartbeatRequest");
    bridge->gateway().drop_links();
    ASSERT_TRUE(eventually([] { return proxy_get().s_connect == GATEWAY_DISCONNECT; }));
    EXPECT_TRUE(cap.contains("receive erro : 0 ,set proxy to disconnect")) << cap.text();
    EXPECT_TRUE(cap.contains("tcp connection is loss!"));
    EXPECT_EQ(bridge->gateway().count("HeartbeatRequest"), heartbeats);
    // From here as after lost heartbeats: the next second closes the link, the one after
    // connects again, and the new link carries the heartbeat and its answer.
    bridge->link_steps(1);
    EXPECT_EQ(proxy_get().s_connect, GATEWAY_UNCONNECT);
    bridge->link_steps(1);
    EXPECT_EQ(proxy_is_connecting(), 1);
    ASSERT_TRUE(eventually([&] { return bridge->gateway().links_accepted() == 2; }));
    EXPECT_EQ(bridge->gateway().links_open(), 1);
    ASSERT_TRUE(bridge->link_until([&] { return bridge->gateway().count("HeartbeatRequest") > heartbeats; }, 70));
    EXPECT_TRUE(eventually([] { return proxy_get().hbCnt == 0; })) << "answered on the new link";
    EXPECT_EQ(proxy_is_connecting(), 1);
}

TEST_F(PontelBridge, TokensAreReportedTenSecondsAfterTheCheckThenEveryFiveMinutes)
{
    start({true, {}});
    LogCapture cap;
    connect();
    EXPECT_TRUE(cap.contains("add tokens ********")) << "never the token itself in the log";
    EXPECT_FALSE(cap.contains(std::string("add tokens ") + kToken));
    auto tokens = bridge->client("test-tokens");
    ASSERT_TRUE(tokens && tokens->subscribe("opGateway/tokens"));

    bridge->server_steps(9);
    EXPECT_FALSE(tokens->wait(300ms)) << "not before ten seconds";
    bridge->server_steps(1);
    auto m = tokens->wait(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(plaintext_of(open_envelope(m->payload)),
              std::string(R"({"cols":["opToken"],"dat":[[")") + kToken + R"("]],"t":"dat"})");
    EXPECT_EQ(opGateway_tokens_upload_times_get(), 300);

    // 290 seconds on, a broadcast collects the token again; ten seconds later it is reported.
    const int asked = bridge->gateway().count("UdpDiscoveryRequest");
    bridge->server_steps(290);
    ASSERT_TRUE(eventually([&] { return bridge->gateway().count("UdpDiscoveryRequest") == asked + 1; }));
    EXPECT_TRUE(cap.contains("count down 10 seconds,start to scan the opple gatways"));
    ASSERT_TRUE(eventually([&] { return count_of(cap.text(), "add tokens ********") == 2; }));
    bridge->server_steps(10);
    EXPECT_TRUE(tokens->wait(5s)) << "reported again";

    // Five minutes without any answer: nothing to report.
    bridge->gateway().set_silent(true);
    bridge->server_steps(300);
    EXPECT_FALSE(tokens->wait(1s));
}

TEST_F(PontelBridge, LightsAreCheckedPolledAndGoOfflineOnce)
{
    BridgeOptions opt{true, lights()};
    opt.lights[1].silent = true;
    start(opt);
    connect();
    auto order = bridge->client("test-order");
    ASSERT_TRUE(order && order->subscribe("/jsonResponse/#") && order->subscribe("/jsonStatus/#"));
    announce(kL1, "L0101");
    announce(kL2, "L0102");
    ASSERT_TRUE(eventually([] { return dev_op_list_count() == 2; }));

    // The new light answers its first check: its whole status, answer first, then status.
    auto asks_for = [&](const char *app) {
        int n = 0;
        for (const auto &r : bridge->gateway().received())
            if (r.name == "GetApplianceAttributesRequest" && r.payload.find(app) != std::string::npos)
                ++n;
        return n;
    };
    ASSERT_TRUE(server_until([&] { return asks_for("L0101") == 1; }, 5));
    auto first = order->wait(10s);
    auto second = order->wait(10s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->topic, std::string("/jsonResponse/") + kHostId + "/" + kL1);
    EXPECT_EQ(second->topic, std::string("/jsonStatus/") + kHostId + "/" + kL1);
    const std::string want = std::string(R"({"cols":["Pow","Bright","CCT"],"dat":[0,50,4000],"t":"dat","mac":")") +
                             kL1 + R"(","mid":"70330"})";
    EXPECT_EQ(open_envelope(first->payload), want);
    EXPECT_EQ(open_envelope(second->payload), want);
    zarn_json_ptr env(cJSON_Parse(first->payload.c_str()));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "cid")), kL1);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "tcid")), kHostId);

    // The silent light is asked ten times, three seconds apart, then reported offline once.
    auto online = bridge->client("test-online");
    ASSERT_TRUE(online && online->subscribe("/online"));
    for (int s = 0; s < 70; ++s) {
        bridge->server_steps(1);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(eventually([&] { return asks_for("L0102") == 10; })) << asks_for("L0102");
    EXPECT_EQ(asks_for("L0101"), 1) << "an answered light is not asked again singly";
    auto off = online->wait(5s);
    ASSERT_TRUE(off);
    EXPECT_EQ(plaintext_of(open_envelope(off->payload)),
              std::string(R"({"t":"connect","onlineSub":[],"offlineSub":[")") + kL2 + R"("]})");
    EXPECT_FALSE(online->wait(500ms)) << "offline once";
    // The batch poll asks for both every 11 seconds; unchanged answers publish nothing.
    EXPECT_TRUE(eventually([&] { return bridge->gateway().count("GetDevicesApplianceAttributesRequest") >= 6; }));
    EXPECT_FALSE(order->wait(300ms));

    // "Connectivity" 0 puts the light offline even when nothing else changed.
    bridge->gateway().set_connectivity("L0101", 0);
    ASSERT_TRUE(bridge->publish_event("opDevices/check", kL1, kLightMid, R"({"cols":["status"],"dat":[1]})"));
    ASSERT_TRUE(server_until([&] { return asks_for("L0101") == 2; }, 5));
    off = online->wait(5s);
    ASSERT_TRUE(off);
    EXPECT_EQ(plaintext_of(open_envelope(off->payload)),
              std::string(R"({"t":"connect","onlineSub":[],"offlineSub":[")") + kL1 + R"("]})");
    // "online" republishes the state it has.
    ASSERT_TRUE(bridge->publish_event("opDevices/check", kL1, kLightMid, R"({"cols":["online"],"dat":[1]})"));
    off = online->wait(5s);
    ASSERT_TRUE(off);
    EXPECT_NE(open_envelope(off->payload).find(std::string("\"offlineSub\":[\"") + kL1), std::string::npos);
}

TEST_F(PontelBridge, CommandsReachTheLightsAndTheirStatusComesBack)
{
    start({true, lights()});
    connect();
    auto status = bridge->client("test-status");
    ASSERT_TRUE(status && status->subscribe(std::string("/jsonStatus/") + kHostId + "/#"));
    announce(kL1, "L0101");
    announce(kL2, "L0102");
    ASSERT_TRUE(eventually([] { return dev_op_list_count() == 2; }));
    ASSERT_TRUE(server_until([&] { return bridge->gateway().count("GetApplianceAttributesRequest") >= 2; }, 10));
    const std::string l1_topic = std::string("/jsonStatus/") + kHostId + "/" + kL1;
    ASSERT_TRUE(status->wait_topic(l1_topic, 10s)) << "first status";

    // A device request (no "mid": the listed device's model converts it).
    ASSERT_TRUE(watch->publish(std::string("/jsonRequest/") + kHostId + "/" + kL1,
                               envelope(std::string(R"({"t":"cmd","sub":")") + kL1 + R"(","opt":["Pow"],"p":[1]})")));
    ASSERT_TRUE(bridge->gateway().wait_for([&] { return bridge->gateway().light("L0101").on == 1; }, 10s));
    auto m = status->wait_topic(l1_topic, 10s);
    ASSERT_TRUE(m);
    EXPECT_NE(open_envelope(m->payload).find(R"("cols":["Pow","Bright","CCT"],"dat":[1,50,4000])"), std::string::npos);

    // The room map, then a group brightness for room 5 (the gateway's room 1005).
    ASSERT_TRUE(bridge->publish_event(
        "roomMap/opple", "", "70501",
        R"({"mac":"a1b2c3d4e5f61234","homeId":7,"rooms":[{"roomName":"Kitchen","zarnRoomId":5,"oppleRoomId":"1005"}]})"));
    const int sent_before = static_cast<int>(bridge->gateway().received().size());
    ASSERT_TRUE(bridge->publish_event("opGateway/ctrl", kGatewayMac, kLightMid,
                                      R"({"opt":["RoomID","GroupBright"],"p":["5",80]})"));
    ASSERT_TRUE(bridge->gateway().wait_for([&] { return bridge->gateway().light("L0101").brightness == 80; }, 10s));
    ASSERT_TRUE(eventually([&] { return bridge->gateway().received().size() >= static_cast<size_t>(sent_before + 4); }));
    std::vector<std::string> names;
    const auto rec = bridge->gateway().received();
    for (size_t i = static_cast<size_t>(sent_before); i < rec.size(); ++i)
        if (rec[i].transport == "tcp" && rec[i].payload.find("GP[88001-1005]") != std::string::npos)
            names.push_back(rec[i].name);
    EXPECT_EQ(names, (std::vector<std::string>{"TurnOnRequest", "SetBrightnessPercentageRequest",
                                               "SetBrightnessPercentageRequest", "SetBrightnessPercentageRequest"}));
    EXPECT_EQ(bridge->gateway().light("L0102").brightness, 50) << "the other room's light";
    m = status->wait_topic(l1_topic, 10s);
    ASSERT_TRUE(m);
    EXPECT_NE(open_envelope(m->payload).find(R"("dat":[1,80,4000])"), std::string::npos);

    // The scene-link panel's whole-house off.
    auto scenes = bridge->client("test-scene");
    ASSERT_TRUE(scenes->publish("/vexa2/scenebroadcast",
                                envelope(event(kHostId, "", "", R"({"linksceneid":2})"))));
    ASSERT_TRUE(bridge->gateway().wait_for([&] { return bridge->gateway().light("L0101").on == 0; }, 10s));
    EXPECT_TRUE(eventually([&] {
        int n = 0;
        for (const auto &r : bridge->gateway().received())
            n += r.name == "TurnOffRequest" && r.payload.find("GP[88001-68719280127]") != std::string::npos;
        return n == 3;
    }));
}

} // namespace
