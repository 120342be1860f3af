// The socket event bus form of the local event layer against the simulated event bus: queries
// that rebuild device records from what the bus retains (and are asked again when refused),
// the subscribers that keep what they receive, and the start of all of them.
#include "bus/zarn_uds_select.h"
#include "core/zarn_mid_config.h"
#include "services/zarn_timer_app.h"

#include "corvel_testkit.h"
#include "selmo_testkit.h"

#include "zarn_aes.h"
#include "zarn_event_client.h"
#include "zarn_json.h"

#include <gtest/gtest.h>
#include <string>

using namespace selmo_test;
using zarn_test::LogCapture;

namespace {

// A device record as the host retains it: {"t":"devinfo","infolist":[...]} of id and model.
std::string devinfo(const std::string &host, const std::string &id, const std::string &mid)
{
    // Builds a retained device record envelope: mac carries the host that owns the device, sub the
    // device id, and the plaintext infolist repeats the id and model in its first two slots. The
    // tests pass a foreign host here to get a record that must be turned away.
    return R"({"mac":")" + host + R"(","sub":")" + id + R"(","mid":")" + mid +
           R"(","plaintext":{"t":"devinfo","newly":0,"infolist":[")" + id + R"(",")" + mid +
           R"(",7,3,0,"","","","LanSubDevKey0001","lamp","","",1]}})";
}

// Each test gets a started product box for kHostId and an empty registry. The select retry delay
// and the event client timing are cut to short values so that tests which wait through repeated
// attempts finish quickly.
class UdsSelect : public ::testing::Test {
protected:
    UdsSelect() : box_(kHostId) {}
    void SetUp() override
    {
        // Box parameters are written before start() so that start reads them; a non-zero result
        // stops the test at once through ASSERT.
        corvel_test::write_box_params(root(), kRandomKey, kMqttUser, kMqttPsw);
        ASSERT_EQ(box_.start(), 0);
        corvel_test::fresh_registry(kHostId);
        zarn_uds_select_retry_ms_set(20);
        const zarn_event_client_timing_t fast = {20, 20, 100, 300, 50};
        zarn_event_client_timing_set(&fast);
    }
    // The timing setters take no object, so their values outlive the test. TearDown restores 500
    // ms and the longer client timing so later tests see those values, not the shortened ones.
    void TearDown() override
    {
        zarn_uds_select_retry_ms_set(500);
        const zarn_event_client_timing_t box = {5000, 1000, 10000, 3000, 1000};
        zarn_event_client_timing_set(&box);
    }
    zarn_test::TempRoot &root() { return box_.root; }
    zarn_test::ProductBox box_;
};

TEST_F(UdsSelect, RecordsOfThisHostRebuildTheRegistry)
{
    EventBus bus(root());
    bus.start();
    const std::string here = std::string("devInfoHttp/") + kHostId;
    bus.publish(here + "/a1b2c3d4e5f6", devinfo(kHostId, "a1b2c3d4e5f6", "1001"), true);
    bus.publish(here + "/b1b2c3d4e5f6", devinfo(kHostId, "b1b2c3d4e5f6", "80401_1"), true); // a central key
    // Same model as the first record, but mac names another host, so only the host check can
    // refuse it ("the target isn't this machine!").
    bus.publish(here + "/c1b2c3d4e5f6", devinfo("99aabbccddee0001", "c1b2c3d4e5f6", "1001"), true);
    LogCapture log;
    // Returns 0 although two of the three records are refused. A refused record is logged and
    // skipped; it does not fail the whole query.
    EXPECT_EQ(env_select_devinfohttp_handle(), 0);
    EXPECT_TRUE(product_get_subdev_form_host("a1b2c3d4e5f6"));
    EXPECT_FALSE(product_get_subdev_form_host("b1b2c3d4e5f6"));
    EXPECT_FALSE(product_get_subdev_form_host("c1b2c3d4e5f6"));
    EXPECT_TRUE(log.contains("this is a central key,ignore"));
    EXPECT_TRUE(log.contains("the target isn't this machine!"));
    EXPECT_TRUE(log.contains("subscript success!"));

    // The older record topic is read the same way.
    bus.publish(std::string("devinfo/") + kHostId + "/d1b2c3d4e5f6", devinfo(kHostId, "d1b2c3d4e5f6", "1001"), true);
    // Records under the older "devinfo/" topic go through the same host and model checks and also
    // end up in the registry.
    EXPECT_EQ(env_select_devinfo_handle(), 0);
    EXPECT_TRUE(product_get_subdev_form_host("d1b2c3d4e5f6"));

    // Nothing retained: -1.
    EXPECT_EQ(env_select_roomList_handle(), -1);
    EXPECT_TRUE(log.contains("msg_arr_json data size is 0!"));
    // Installer settings and rooms go to the live path's handlers.
    bus.publish("/appInsInfo", R"({"mac":"02005e1020301234","sub":"","mid":"70501","plaintext":{"t":"appInfo"}})", true);
    // The appInfo and roomList bodies are minimal; only the 0 results are checked, not what the
    // handlers store.
    EXPECT_EQ(env_select_appinfo_handle(), 0);
    bus.publish(std::string("roomInfoHttp/") + kHostId,
                R"({"mac":"02005e1020301234","sub":"","mid":"70501","plaintext":{"t":"roomList","roomList":[]}})",
                true);
    EXPECT_EQ(env_select_roomListhttp_handle(), 0);
}

// The retained timer list fills the user timers the way the live "TimerInfo" row does: only
// while no device has timers, only for registered devices.
TEST_F(UdsSelect, RetainedTimerListFillsTheUserTimers)
{
    // Gives model 1001 a limit of 4 timers. The refresh must succeed before the device of that
    // model is registered below.
    root().write("/data/taldero/data/mid_config.json", R"({"1001":{"timers_max":4}})");
    ASSERT_EQ(zarn_mid_config_refresh(), 0);
    // Empties the timer list so the "only while no device has timers" rule starts from zero.
    timer_app_reset_for_test();
    EventBus bus(root());
    bus.start();
    LogCapture log;
    EXPECT_EQ(env_select_timerList_handle(), -1) << "nothing retained yet";
    EXPECT_TRUE(log.contains("msg_arr_json data size is 0!"));

    // The device is registered first because timers for unknown macs are dropped. With no
    // registration, all three timers would be refused.
    bus.publish(std::string("devInfoHttp/") + kHostId + "/a1b2c3d4e5f6", devinfo(kHostId, "a1b2c3d4e5f6", "1001"), true);
    ASSERT_EQ(env_select_devinfohttp_handle(), 0);
    auto timer = [](const char *mac, int id, int hour) {
        return std::string(R"({"mac":")") + mac + R"(","timeid":)" + std::to_string(id) +
               R"(,"action":{"t":"cmd","opt":["Pow"],"p":[1]},"mday":127,"hour":)" + std::to_string(hour) +
               R"(,"min":30,"enable":1})";
    };
    // Three timers, with the middle one for an unregistered mac. So ids 1 and 3 should be kept and
    // id 2 refused, with the "isn't exist" log.
    const std::string list = timer("a1b2c3d4e5f6", 1, 7) + "," + timer("ffffffffffff", 2, 8) + "," +
                             timer("a1b2c3d4e5f6", 3, 9);
    bus.publish(std::string("TimerInfo/") + kHostId,
                std::string(R"({"mac":")") + kHostId + R"(","sub":"","mid":"70501","plaintext":{"t":"Timedat","list":[)" +
                    list + "]}}",
                true);
    log.clear();
    EXPECT_EQ(env_select_timerList_handle(), 0);
    EXPECT_TRUE(log.contains("the target devicer isn't exist,can not add the timer"));
    // value_or("") turns a missing list into an empty string, so the find checks below fail with a
    // printable value instead of throwing.
    const std::string held = timer_app_list_get_Timedat(&timer_app_list).value_or("");
    EXPECT_NE(held.find(R"("timeid":1)"), std::string::npos) << held;
    // The trailing comma pins the exact id, so "timeid":2, cannot be matched by something like
    // "timeid":20.
    EXPECT_NE(held.find(R"("timeid":3,)"), std::string::npos) << held;
    EXPECT_EQ(held.find(R"("timeid":2,)"), std::string::npos) << held;
    EXPECT_EQ(held.find("ffffffffffff"), std::string::npos) << held;

    // Asked again while the list holds timers: left as it is.
    log.clear();
    // Still returns 0 even though nothing is applied. A non-empty list counts as a skip, not an
    // error.
    EXPECT_EQ(env_select_timerList_handle(), 0);
    EXPECT_TRUE(log.contains("timer_app_list node size is not equal to 0,ignore"));
    EXPECT_EQ(timer_app_list_get_Timedat(&timer_app_list).value_or(""), held);

    // A retained list that is not a timer list is refused.
    timer_app_reset_for_test();
    bus.publish(std::string("TimerInfo/") + kHostId,
                std::string(R"({"mac":")") + kHostId + R"(","sub":"","mid":"70501","plaintext":{"t":"roomList"}})",
                true);
    log.clear();
    EXPECT_EQ(env_select_timerList_handle(), -1);
    EXPECT_TRUE(log.contains("t isn't Timedat!"));
    // Clears the timers again so they do not carry into later tests in the same process.
    timer_app_reset_for_test();
}

TEST_F(UdsSelect, RefusedOrMissingQueriesAreAskedFiveTimes)
{
    const std::string refused = std::string("devInfoHttp/") + kHostId + "/#";
    // The bus refuses every select on this filter. Each refusal costs one attempt, spaced by the
    // 20 ms retry set in SetUp.
    EventBus bus(root(), {"--refuse", refused});
    bus.start();
    LogCapture log;
    EXPECT_EQ(env_select_devinfohttp_handle(), -1);
    // Five refusals on the bus side match five "subscript fail!" lines on the client side, so the
    // query gives up after exactly five attempts and returns -1.
    EXPECT_EQ(corvel_test::count_of(bus.log(), "select " + refused + " refused"), 5u);
    EXPECT_EQ(corvel_test::count_of(log.text(), "subscript fail!"), 5u);
    bus.stop();
    // With the bus stopped, each of the five attempts gets data that does not parse as JSON, and
    // the call returns nullptr.
    EXPECT_EQ(zarn_event_select("anything"), nullptr);
    EXPECT_EQ(corvel_test::count_of(log.text(), "event select data parse to json failed"), 5u);
    EXPECT_EQ(zarn_event_select(nullptr), nullptr);
    EXPECT_TRUE(log.contains("topic is NULL"));
}

TEST_F(UdsSelect, MessagePartsAreCheckedBeforeUse)
{
    struct row {
        std::string message;
        int result;
    };
    const std::string payload = R"({"mac":"m","sub":"s","mid":"1","plaintext":{"a":1}})";
    auto b64 = [](const std::string &text) {
        // Buffer for base64 of n bytes plus a terminator. For example, n = 10 gives 4*4+1 = 17.
        // The string is then cut to the length Base64Encode returns.
        std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
        out.resize(static_cast<size_t>(Base64Encode(text.c_str(), out.data(), static_cast<int>(text.size()))));
        return out;
    };
    // Rows in order: a valid message, a topic outside devInfoHttp, a payload without mid, a
    // payload that is not base64, and no payload at all. Only the first returns 0.
    const row rows[] = {
        {R"({"topic":"devInfoHttp/x/y","payload":")" + b64(payload) + "\"}", 0},
        {R"({"topic":"other/x","payload":")" + b64(payload) + "\"}", -1},
        {R"({"topic":"devInfoHttp/x/y","payload":")" + b64(R"({"mac":"m","sub":"s","plaintext":{}})") + "\"}", -1},
        {R"({"topic":"devInfoHttp/x/y","payload":"!!!!"})", -1},
        {R"({"topic":"devInfoHttp/x/y"})", -1},
    };
    for (const row &r : rows) {
        zarn_json_ptr msg(cJSON_Parse(r.message.c_str()));
        std::string mac, sub, mid;
        cJSON *plaintext = nullptr;
        EXPECT_EQ(zarn_event_Message_payload_parse(msg.get(), "devInfoHttp", &mac, &sub, &mid, &plaintext), r.result)
            << r.message;
        // Whatever plaintext the parser hands back is owned by the caller, so it is wrapped on
        // every row; a null pointer leaves the wrapper empty.
        zarn_json_ptr owned(plaintext);
        if (r.result == 0) {
            EXPECT_EQ(mac + sub + mid, "ms1");
            EXPECT_EQ(zarn_json_print(owned.get()), "{\"a\":1}");
        }
    }
}

TEST_F(UdsSelect, SubscribersKeepWhatTheyReceiveAndTheStartRunsThemAll)
{
    EventBus bus(root());
    bus.start();
    // The receive queue may already hold messages, or report a negative count. std::max(before, 0)
    // + 1 means exactly one new message, counted from zero at least.
    const int before = getTheQueMsgNodeNumInList(&uds_rx_msg_list);
    EXPECT_EQ(sub_can_dev_data_thread(), 0);
    // The subscriptions appear in the bus log only after some delay, so the test polls instead of
    // checking once.
    ASSERT_TRUE(corvel_test::eventually([&bus] {
        const std::string log = bus.log();
        return log.find("sub can/status") != std::string::npos && log.find("sub /online") != std::string::npos;
    }));
    bus.publish("can/status", R"({"mac":"02005e1020301234","sub":"a1","mid":"60","plaintext":{}})");
    ASSERT_TRUE(corvel_test::eventually(
        [before] { return getTheQueMsgNodeNumInList(&uds_rx_msg_list) == std::max(before, 0) + 1; }));
    std::string kept;
    // Takes the queued message out. It is kept with its topic, as "topic":"can/status" shows.
    ASSERT_EQ(getTheQueMsgInList(&uds_rx_msg_list, kept), 0);
    EXPECT_NE(kept.find("\"topic\":\"can/status\""), std::string::npos) << kept;

    EXPECT_EQ(zarn_uds_server_sub(), 0);
    const std::string filters[] = {"485/status",       "mqtt/ctrl",         "/key",           "mqtt/connect",
                                   "udpdev/ctrl/#",    "/upRoomInfo",       "room/set/#",     "Timer/set/#",
                                   "centrl/status",    "wifidev/status/#",  "wifidev/ctrl/#", "scene/set/#",
                                   "/host",            "/fastcon/pair",     "fastcon/status", "/check",
                                   "opGateway/info",   "opDevices/status",  "opGateway/tokens",
                                   "opDevices/update/#", "soUpdate",        "devInfoHttp/#",  "roomInfoHttp/#",
                                   "delDevInfoHttp/#", "checkDevHttp",      "syncPersistentHttp",
                                   "activationHttp",   "switchBindPush",    "restore/cloud/touch",
                                   "host/info/request", std::string("deletedev8app/") + kHostId + "/#"};
    // The filter is matched with its trailing newline, so a filter such as "/host" cannot be
    // matched by a longer line that merely starts with it.
    for (const std::string &f : filters)
        EXPECT_TRUE(corvel_test::eventually([&bus, &f] { return bus.log().find("sub " + f + "\n") != std::string::npos; }))
            << f;
    // The start-up queries ran before the last starters.
    const std::string log = bus.log();
    // Both the device-record query and the installer-settings query must appear in the bus log as
    // selects, not as subscriptions.
    EXPECT_NE(log.find(std::string("select devInfoHttp/") + kHostId + "/#"), std::string::npos);
    EXPECT_NE(log.find("select /appInsInfo"), std::string::npos);
    EXPECT_EQ(log.find("sub /parameter"), std::string::npos); // only the standby wait would start it
}

} // namespace
