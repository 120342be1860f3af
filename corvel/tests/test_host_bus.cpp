// The host's services on a real broker in a test namespace: the installer's device check
// started and stopped by the app service, the network monitor against the ping stub, the
// line-bus monitor, group control, and the app service's activation, restore and run
// information requests. A peer client sends as the app service does and reads what the host
// publishes; events go to a recording loop; the software timer is stepped by hand.
#include "bus/zarn_uds.h"
#include "bus/zarn_uds_room.h"
#include "core/device_handle.h"
#include "core/zarn_dev_check.h"
#include "core/zarn_dev_monitor.h"
#include "core/zarn_host_cmd.h"
#include "core/zarn_net_monitor.h"
#include "core/zarn_registry.h"
#include "core/zarn_subdev_ctrl.h"
#include "mesh/fastcon_main.h"
#include "services/zarn_file.h"

#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::count_of;
using corvel_test::envelope;
using corvel_test::eventually;
using corvel_test::seal;
using corvel_test::wait_log;
using zarn_test::LogCapture;
using zarn_test::MqttMessage;
using zarn_test::TestMqtt;

namespace {

constexpr char kHostId[] = "02005e1020302468";
constexpr char kRandomKey[] = "Rk9vN9wP!m2Zr6Lb";
constexpr char kMqttPsw[] = "Lp_Bus_Test_Psw_0007";

// The plaintext of an event payload the host published (its "pack" opened with the host key).
std::string plaintext_of(const MqttMessage &m)
{
    zarn_json_ptr env(cJSON_Parse(m.payload.c_str()));
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
    if (pack == nullptr)
        return "<no pack>";
    std::optional<std::string> inner = zarn_aes_decrypt_str(kRandomKey, pack);
    zarn_json_ptr payload(inner ? cJSON_Parse(inner->c_str()) : nullptr);
    const cJSON *plain = cJSON_GetObjectItem(payload.get(), "plaintext");
    return plain != nullptr ? zarn_json_print(plain) : "<does not open>";
}

class HostBus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        box_ = corvel_test::product_box_open(kHostId, kRandomKey, kMqttPsw);
        broker_ = corvel_test::start_broker(box_->root, kHostId, kMqttPsw);
        local_mqtt_service();
        ASSERT_NE(zarn_request_queue_create(), -1);
        ASSERT_EQ(zarn_event_loop_init(corvel_test::recording_loop_cb), 0);
        ASSERT_EQ(zarn_uds_init(), 0);
        ASSERT_EQ(zarn_local_mqtt_sub(), 0);
        dev_checking_pace_ms_set(10, 10);
        net_monitor_pause_ms_set(0, 300, 10000);
    }
    static void TearDownTestSuite()
    {
        delete broker_;
        broker_ = nullptr;
    }

    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_log_level_set(ZARN_LOG_INFO);
        corvel_test::fresh_registry(kHostId);
        zarn_dev_check_reset_for_test();
        scene_id_default_set(-1);
        local_device_monitor_reset_for_test();
        net_monitor_reset_for_test();
        corvel_test::take_recorded_texts();
    }

    static std::unique_ptr<TestMqtt> peer(const std::string &id, const std::vector<std::string> &filters)
    {
        return corvel_test::mqtt_peer(*broker_, id, kHostId, kMqttPsw, filters);
    }

    // Sends a plaintext on a topic as the app service does: an event payload under the host key.
    static void app_send(TestMqtt &app, const std::string &topic, const std::string &plaintext)
    {
        const std::string payload = std::string(R"({"mac":")") + kHostId + R"(","sub":"","mid":"70501","plaintext":)" +
                                    plaintext + "}";
        ASSERT_TRUE(app.publish(topic, envelope("appSrv000001", kHostId, 0, seal(kRandomKey, payload))));
    }

    static zarn_test::ProductBox *box_;
    static zarn_test::Mosquitto *broker_;
};

zarn_test::ProductBox *HostBus::box_ = nullptr;
zarn_test::Mosquitto *HostBus::broker_ = nullptr;

// ==== device check ====

TEST_F(HostBus, DeviceCheckAnswersAtOnceSwitchesTheMeshOffThenOnAndReportsTheFailedDevices)
{
    corvel_test::add_subdev("fc0000000001", "80001", DEV_TYPE_FASTCON, 1);
    corvel_test::add_subdev("fc0000000002", "80001", DEV_TYPE_FASTCON, 0);
    corvel_test::add_subdev("c0ffee00000101", "6036", DEV_TYPE_CAN, 1);
    auto app = peer("check-app", {"checkDevAckHttp", "can/check", "fastcon/check", "485/check"});
    LogCapture log;
    corvel_test::take_mesh_scene_frames();

    app_send(*app, "checkDevHttp", R"({"t":"DevCheck","oper":1,"requestId":"chk-1"})");
    auto ack = app->wait_topic("checkDevAckHttp", 10s);
    ASSERT_TRUE(ack) << log.text();
    EXPECT_EQ(plaintext_of(*ack),
              R"({"t":"CheckRes","online":["fc0000000001","c0ffee00000101"],"offline":["fc0000000002"],"requestId":"chk-1"})");
    // All mesh lights off (default scene 2), and the bridges asked for fresh presence.
    EXPECT_TRUE(eventually([] { return dev_checking_stage_get() == DEV_CHECK_ALL_OFF; }));
    EXPECT_EQ(scene_vexa2_status, 2u);
    EXPECT_EQ(scene_id_default_get(), DEV_CHECK_ALL_OFF);
    EXPECT_TRUE(app->wait_topic("can/check", 5s));
    EXPECT_TRUE(app->wait_topic("fastcon/check", 5s));
    EXPECT_FALSE(app->wait_topic("485/check", 300ms));

    // A second start while the check runs is ignored.
    app_send(*app, "checkDevHttp", R"({"t":"DevCheck","oper":1,"requestId":"chk-2"})");
    ASSERT_TRUE(wait_log(log, "Device checking now.Repeate enter  ,ignore!!!"));
    EXPECT_FALSE(app->wait_topic("checkDevAckHttp", 300ms));

    // The step time of three devices is 10 s: 100 ticks. First step: all on.
    corvel_test::tick(99);
    EXPECT_EQ(dev_checking_stage_get(), DEV_CHECK_ALL_OFF);
    corvel_test::tick(1);
    ASSERT_TRUE(eventually([] { return dev_checking_stage_get() == DEV_CHECK_ALL_ON; }));
    EXPECT_EQ(scene_vexa2_status, 1u);
    EXPECT_EQ(scene_id_default_get(), DEV_CHECK_ALL_ON);
    EXPECT_FALSE(app->wait_topic("checkDevAckHttp", 300ms));
    // Second step: the report, then idle.
    product_subdev_with(product_get_subdev_form_host("fc0000000002"), [](zarn_subdev_list_t &d) { d.online = 1; });
    product_subdev_with(product_get_subdev_form_host("c0ffee00000101"), [](zarn_subdev_list_t &d) { d.online = 0; });
    corvel_test::tick(100);
    auto report = app->wait_topic("checkDevAckHttp", 10s);
    ASSERT_TRUE(report);
    // Read by an independent peer: the envelope opened with the openssl command line.
    zarn_json_ptr env(cJSON_Parse(report->payload.c_str()));
    zarn_test::OpensslCli openssl;
    int status = -1;
    const std::string inner =
        openssl.decrypt(kRandomKey, cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack")), &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(inner.find(R"("plaintext":{"t":"CheckRes","failDev":["c0ffee00000101"],"requestId":"chk-1"})"),
              std::string::npos)
        << inner;
    EXPECT_TRUE(eventually([] { return dev_checking_stage_get() == DEV_CHECK_IDLE; }));
    // One all-off and one all-on scene, each stored as the default scene with its mesh frame
    // queued; one report; each step pushed the host status; the end uploads the connection
    // states.
    EXPECT_EQ(corvel_test::take_mesh_scene_frames(), 2u * 3u);
    EXPECT_EQ(scene_id_default_get(), DEV_CHECK_ALL_ON);
    EXPECT_EQ(corvel_test::take_recorded_texts(), (std::vector<std::string>{"4105 num:1", "4105 num:1", "4116 none"}));
    EXPECT_FALSE(app->wait_topic("checkDevAckHttp", 300ms));
}

TEST_F(HostBus, DeviceCheckStopsEarlyAndStartsAgainWithoutARequestId)
{
    corvel_test::add_subdev("fc0000000001", "80001", DEV_TYPE_FASTCON, 1);
    auto app = peer("stop-app", {"checkDevAckHttp"});
    LogCapture log;
    corvel_test::take_mesh_scene_frames();
    app_send(*app, "checkDevHttp", R"({"t":"DevCheck","oper":1,"requestId":"chk-3"})");
    ASSERT_TRUE(app->wait_topic("checkDevAckHttp", 10s));
    app_send(*app, "checkDevHttp", R"({"t":"DevCheck","oper":0})");
    ASSERT_TRUE(wait_log(log, "exit the self checking !!!"));
    EXPECT_EQ(dev_checking_stage_get(), DEV_CHECK_IDLE);
    // The timer was stopped: no step comes.
    corvel_test::tick(400);
    EXPECT_FALSE(app->wait_topic("checkDevAckHttp", 300ms));
    EXPECT_EQ(corvel_test::take_mesh_scene_frames(), 3u) << "no all-on scene";
    EXPECT_EQ(scene_id_default_get(), DEV_CHECK_ALL_OFF);

    // Started again; an id that is missing (or not a text) is reported as "error".
    app_send(*app, "checkDevHttp", R"({"t":"DevCheck","oper":1,"requestId":5})");
    auto ack = app->wait_topic("checkDevAckHttp", 10s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(plaintext_of(*ack), R"({"t":"CheckRes","online":["fc0000000001"],"offline":[],"requestId":"error"})");
    EXPECT_TRUE(log.contains("jreqid is null or type error"));
    // The answer leaves before the step timer is armed; the stage reads back only once the
    // whole start (timer included) is done, so no tick below can come before the timer.
    ASSERT_TRUE(eventually([] { return dev_checking_stage_get() == DEV_CHECK_ALL_OFF; }));
    corvel_test::tick(100);
    ASSERT_TRUE(eventually([] { return dev_checking_stage_get() == DEV_CHECK_ALL_ON; }));
    corvel_test::tick(100);
    auto report = app->wait_topic("checkDevAckHttp", 10s);
    ASSERT_TRUE(report);
    EXPECT_EQ(plaintext_of(*report), R"({"t":"CheckRes","failDev":[],"requestId":"error"})");

    // Malformed requests start nothing.
    for (const char *bad : {R"({"oper":1})", R"({"t":"Check","oper":1})", R"({"t":"DevCheck"})"}) {
        app_send(*app, "checkDevHttp", bad);
        EXPECT_FALSE(app->wait_topic("checkDevAckHttp", 300ms)) << bad;
    }
    EXPECT_EQ(dev_checking_stage_get(), DEV_CHECK_IDLE);
}

// ==== network monitor ====

TEST_F(HostBus, TwoFailedPassesTakeTheNetworkDownOnceAndOneGoodPassBringsItBack)
{
    auto watch = peer("net-watch", {"/host"});
    product_set_net_status(1);
    auto set_loss = [](const char *loss) { box_->root.write("/var/ping_loss", loss); };
    // What the stubs recorded since the mark, once at least `want` came (the DHCP client runs in
    // the background and records a little later).
    auto commands_since = [](size_t *mark, const std::string &want = "") {
        std::string all;
        eventually([&] {
            all = box_->commands();
            return all.size() >= *mark + want.size();
        }, 10s);
        std::string fresh = all.substr(*mark);
        *mark = all.size();
        return fresh;
    };
    size_t mark = box_->commands().size();
    const std::string probes = "ping -w 3 223.5.5.5\nping -w 3 114.114.114.114\nping -w 3 www.baidu.com\n"
                               "ping -w 3 www.aliyun.com\n";
    const std::string dhcp = "killall udhcpc\nudhcpc -i eth0 -x hostname:ZARN-HC-MX42\n";

    set_loss("100%");
    net_monitor_pass(); // one failed pass changes nothing
    EXPECT_EQ(product_get_net_status(), 1);
    EXPECT_EQ(commands_since(&mark, probes), probes);
    set_loss("0%");
    net_monitor_pass(); // a good pass in between does not clear the count
    EXPECT_EQ(commands_since(&mark, "ping -w 3 223.5.5.5\n"), "ping -w 3 223.5.5.5\n");
    set_loss("100%");
    net_monitor_pass();
    EXPECT_EQ(product_get_net_status(), 0);
    EXPECT_EQ(commands_since(&mark, probes), probes); // no DHCP restart on the change itself
    auto down = watch->wait_topic("/host", 10s);
    ASSERT_TRUE(down);
    EXPECT_EQ(plaintext_of(*down), R"({"cols":["net"],"dat":["unconnect"]})");

    // While down every pass restarts the DHCP client; "unconnect" is not said again. A probe
    // that prints nothing counts as a failure.
    set_loss("none");
    net_monitor_pass();
    EXPECT_EQ(commands_since(&mark, probes + dhcp), probes + dhcp);
    EXPECT_FALSE(watch->wait_topic("/host", 300ms));

    // Back: "connected" once, the DHCP client restarted, the address read again.
    product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey);
    set_loss("0%");
    net_monitor_pass();
    EXPECT_EQ(product_get_net_status(), 1);
    EXPECT_EQ(commands_since(&mark, "ping -w 3 223.5.5.5\n" + dhcp), "ping -w 3 223.5.5.5\n" + dhcp);
    auto up = watch->wait_topic("/host", 10s);
    ASSERT_TRUE(up);
    EXPECT_EQ(plaintext_of(*up), R"({"cols":["net"],"dat":["connected"]})");
    net_monitor_pass();
    EXPECT_EQ(commands_since(&mark, "ping -w 3 223.5.5.5\n"), "ping -w 3 223.5.5.5\n");
    EXPECT_FALSE(watch->wait_topic("/host", 300ms));
}

// The probe's reading of ping's output, done in-process as the shell's grep and awk did it: the
// seventh field of each line that mentions "loss".
TEST(NetMonitorProbe, TheLossFigureIsTheSeventhFieldOfTheLossLine)
{
    const struct {
        const char *output;
        const char *figures;
        bool reachable;
    } cases[] = {
        {"PING 223.5.5.5 (223.5.5.5): 56 data bytes\n\n--- 223.5.5.5 ping statistics ---\n"
         "3 packets transmitted, 3 packets received, 0% packet loss\nround-trip min/avg/max = 1/2/3 ms\n",
         "0%\n", true},
        {"3 packets transmitted, 1 packets received, 66% packet loss\n", "66%\n", true},
        {"3 packets transmitted, 0 packets received, 100% packet loss\n", "100%\n", false},
        {"3 packets transmitted,\t0 packets   received, 100% packet loss", "100%\n", false}, // no end of line
        {"ping: bad address 'www.baidu.com'\n", "", false},
        {"", "", false},
        {"3 packets transmitted, 0% loss\n", "", false}, // no seventh field: no figure
        {"a b c d e f 0%\nloss a b c d e 100%\n", "100%\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        const std::string figures = net_monitor_loss_figures(c.output);
        EXPECT_EQ(figures, c.figures);
        EXPECT_EQ(!figures.empty() && figures.find("100%") == std::string::npos, c.reachable);
    }
    EXPECT_EQ(net_monitor_loss_figures(std::string(2000, 'x') + " loss a b c d " + std::string(1000, 'y') + "\n").size(),
              512u);
}

TEST_F(HostBus, AfterADayOfGoodPassesTheClockIsSynchronisedAgain)
{
    box_->root.write("/var/ping_loss", "0%");
    product_set_net_status(1);
    net_monitor_reset_for_test(86390);
    product_set_time_calibration(2);
    net_monitor_pass(); // 86400: not yet
    EXPECT_EQ(product_get_time_calibration(), 2);
    LogCapture log;
    net_monitor_pass();
    EXPECT_EQ(product_get_time_calibration(), 0);
    EXPECT_TRUE(log.contains("Triggering 24-hour periodic synchronization of system time. "));
}

TEST_F(HostBus, LightingGatewayDiscoveryIsBroadcastToPort26666)
{
    const int fd = corvel_test::udp_peer("0.0.0.0", 26666);
    ASSERT_GE(fd, 0);
    struct timeval tv {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(zarn_gateway_select_opple(), 0);
    char buf[512] = {0};
    const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    close(fd);
    ASSERT_GT(n, 0);
    zarn_json_ptr msg(cJSON_Parse(buf));
    ASSERT_TRUE(msg) << buf;
    const cJSON *header = cJSON_GetObjectItem(msg.get(), "Header");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(header, "Namespace")), "OppleScreen.SmartHome.UdpDiscovery");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(header, "Name")), "UdpDiscoveryRequest");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(header, "PayloadVersion")), "1");
    EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(msg.get(), "Payload")));
}

// ==== line-bus monitor ====

TEST_F(HostBus, LineBusFaultOnTheSecondCheckOnlyAndNormalOnceOnRecovery)
{
    auto watch = peer("bus-watch", {"/host"});
    // No line-bus device at all: nothing, however often it looks.
    local_device_monitor_check();
    local_device_monitor_check();
    EXPECT_FALSE(watch->wait_topic("/host", 300ms));

    zarn_subdev_ref u1 = corvel_test::add_subdev("c0ffee00000101", "6036", DEV_TYPE_CAN, 0);
    zarn_subdev_ref u2 = corvel_test::add_subdev("c0ffee00000201", "6036", DEV_TYPE_CAN, 0);
    zarn_subdev_ref r1 = corvel_test::add_subdev("c0ffee00000301", "4850", DEV_TYPE_485, 1);
    auto set_online = [](const zarn_subdev_ref &d, uint8_t online) {
        product_subdev_with(d, [online](zarn_subdev_list_t &r) { r.online = online; });
    };
    struct Step {
        const char *what;
        std::function<void()> change;
        std::vector<std::string> published;
    };
    const Step steps[] = {
        {"first check: both CAN units offline", [] {}, {}},
        {"second check", [] {}, {R"({"cols":["cannet"],"dat":["fault"]})"}},
        {"third check", [] {}, {}},
        {"one unit back", [&] { set_online(u2, 1); }, {R"({"cols":["cannet"],"dat":["normal"]})"}},
        {"still back", [] {}, {}},
        {"the RS-485 unit goes", [&] { set_online(r1, 0); }, {}},
        {"and stays away", [] {}, {R"({"cols":["485net"],"dat":["fault"]})"}},
        {"CAN units away again, RS-485 back",
         [&] {
             set_online(u2, 0);
             set_online(r1, 1);
         },
         {R"({"cols":["485net"],"dat":["normal"]})"}},
        {"the CAN units stay away", [] {}, {R"({"cols":["cannet"],"dat":["fault"]})"}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        local_device_monitor_check();
        for (const std::string &want : s.published) {
            auto m = watch->wait_topic("/host", 10s);
            ASSERT_TRUE(m);
            EXPECT_EQ(plaintext_of(*m), want);
        }
        EXPECT_FALSE(watch->wait_topic("/host", 300ms));
    }
    (void)u1;
}

// ==== group control ====

TEST_F(HostBus, GroupCommandIsAnnouncedAndHandsTheMeshItsSceneId)
{
    ASSERT_EQ(product_set_room(0, 12, 9, "kitchen"), 0);
    auto watch = peer("group-watch", {"/GroupCtrl"});
    const std::string cmd = std::string(R"({"t":"cmd","sub":")") + kHostId +
                            R"(","opt":["RoomID","DevType","Pow"],"p":["12",7,1]})";
    auto host = std::make_shared<zarn_subdev_list_t>();
    snprintf(host->mac, sizeof host->mac, "%s", kHostId);
    host->dev_type = DEV_TYPE_HOST;
    LogCapture log;
    corvel_test::take_mesh_scene_frames();
    EXPECT_EQ(product_subdev_ctrl_handle(host, cmd.c_str(), cmd.size()), 0);
    auto m = watch->wait_topic("/GroupCtrl", 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(plaintext_of(*m), cmd);
    EXPECT_FALSE(m->retained);
    // Room 12's short id 9, curtains, open: 0x090764.
    EXPECT_EQ(scene_vexa2_status, 0x090764u);
    EXPECT_TRUE(log.contains("sceneid broadcast:0x90764"));
    EXPECT_EQ(scene_id_default_get(), 0x090764);
    // The default scene and the mesh component's curtain scene, each queued three times.
    EXPECT_EQ(corvel_test::take_mesh_scene_frames(), 6u);
    product_clear_rooms();
}

// ==== app-service requests ====

TEST_F(HostBus, AppServiceActivationRestoreAndRunInformation)
{
    auto app = peer("app-requests", {"activationResHttp", "/key", "host/info/resp"});
    product_set_Gnetkey("gK7sEc02");
    product_set_activation(0, 0);
    app_send(*app, "activationHttp", R"({"t":"activation"})");
    auto act = app->wait_topic("activationResHttp", 10s);
    ASSERT_TRUE(act);
    EXPECT_EQ(plaintext_of(*act), R"({"t":"activationResHttp","GnetKey":"gK7sEc02","r":200})");
    EXPECT_TRUE(eventually([] { return product_get_activation() == 2; }));

    set_restore_touch_flag(0);
    app_send(*app, "restore/cloud/touch", R"({"fileId":41,"hostMac":"02005e1020301357","env":"test"})");
    auto key = app->wait_topic("/key", 10s);
    ASSERT_TRUE(key);
    EXPECT_EQ(plaintext_of(*key), R"({"cols":["key"],"dat":["webRestore"]})");
    EXPECT_EQ(get_restore_file_id(), 41);
    EXPECT_EQ(get_restore_touch_flag(), 1);

    app_send(*app, "host/info/request", "{}");
    auto info = app->wait_topic("host/info/resp", 10s);
    ASSERT_TRUE(info);
    EXPECT_NE(plaintext_of(*info).find(R"({"cols":["devMap","devModel","ipv4","ver","soVer","sdCap","can","485","net",)"
                                       R"("systemStatus","runTime"],"dat":["HC-MX42","HC-MX42",)"),
              std::string::npos)
        << plaintext_of(*info);
    product_set_activation(0, 0);
}

} // namespace
