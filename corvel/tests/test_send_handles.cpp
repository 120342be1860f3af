// Outbound builders: the send-by-name table, each builder's text and key for a fixed registry
// and product state, the "syncDev" repeat, the scene-tag extras and the plug-in report.
#include "core/device_handle.h"
#include "core/zarn_registry.h"
#include "core/zarn_request.h"
#include "core/zarn_send_handles.h"

#include "corvel_testkit.h"
#include "zarn_event_loop.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace corvel_test;
using zarn_test::LevelGuard;
using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

constexpr const char kHostId[] = "02fc000000011234";

void set(const zarn_subdev_ref &dev, const std::function<void(zarn_subdev_list_t &)> &fn)
{
    ASSERT_TRUE(product_subdev_with(dev, fn));
}

// Runs one builder on a fresh set of working buffers, as the dispatcher hands them over. The
// key left from an earlier request is stale: a builder that answers must choose its own.
Reply build(request_send_func_t fn, const zarn_subdev_ref &dev, aes_key_t stale = AES_KEY_TYPE_NONE)
{
    request_data_t data;
    data.rsp_key = stale;
    return reply_of(fn(&data, dev), data);
}

class SendHandles : public ::testing::Test {
protected:
    LevelGuard level_{ZARN_LOG_DEBUG};
    TempRoot root_;

    void SetUp() override
    {
        corvel_test::fresh_registry(kHostId);
        zarn_timer_reset_for_test();
        zarn_send_handles_reset_for_test();
    }
    void TearDown() override
    {
        zarn_send_handles_reset_for_test();
        zarn_timer_reset_for_test();
        product_registry_reset_for_test();
        zarn_msg_clock_set_for_test(nullptr);
    }
};

} // namespace

TEST_F(SendHandles, TableHoldsTheTwelveRowsInOrderThenEnds)
{
    const std::vector<std::pair<const char *, request_send_func_t>> expected = {
        {"scan", zarn_send_scan},
        {"binCmd", zarn_send_binCmd},
        {"jsonStatus", zarn_send_jsonStatus},
        {"syncDev", zarn_send_syncDev},
        {"miniAppRes", zarn_send_miniAppRsp},
        {"binStatus", zarn_send_binStatus},
        {"upDevList", zarn_send_upDevList},
        {"jsonStatus_mqtt", zarn_send_jsonStatus_mqtt},
        {"mulcastTst", zarn_send_multicast_test},
        {"syncDone", zarn_send_syncDone},
        {"sceneSingleSetRes", zarn_send_sceneSingleSetRes},
        {"soLoadState", zarn_send_soLoadState},
    };
    size_t i = 0;
    for (; s_send_handles_list[i].func != nullptr; ++i) {
        ASSERT_LT(i, expected.size());
        EXPECT_STREQ(s_send_handles_list[i].name, expected[i].first) << i;
        EXPECT_EQ(s_send_handles_list[i].func, expected[i].second) << i;
    }
    EXPECT_EQ(i, expected.size());
    EXPECT_EQ(s_send_handles_list[i].name, nullptr);
}

TEST_F(SendHandles, FirstScanCarriesAllRangeOneThenZeroUnderTheDefaultKey)
{
    Reply first = build(zarn_send_scan, nullptr);
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.text, R"({"t":"scan","allRange":1})");
    EXPECT_EQ(first.key, AES_KEY_TYPE_DEFAULT);
    for (int i = 0; i < 2; ++i) {
        Reply later = build(zarn_send_scan, nullptr);
        EXPECT_EQ(later.text, R"({"t":"scan","allRange":0})");
        EXPECT_EQ(later.key, AES_KEY_TYPE_DEFAULT);
    }
}

TEST_F(SendHandles, BinCmdGoesUnderTheDefaultKeyOnlyForTheScanCommand)
{
    zarn_subdev_ref dev = add_subdev("udp00001", "82001", DEV_TYPE_UDP);
    ASSERT_TRUE(dev);
    struct Case {
        const char *cmd;
        aes_key_t key;
    };
    const Case cases[] = {
        {R"({"t":"scan","allRange":1})", AES_KEY_TYPE_DEFAULT},
        {R"({"t":"cmd","opt":["Pow"],"p":[1]})", AES_KEY_TYPE_RANDOM},
        // "scan" somewhere in the values is no scan command: it keeps the device's key.
        {R"({"t":"binCmd","data":"c2NhbnscanAAA="})", AES_KEY_TYPE_RANDOM},
        {"scan", AES_KEY_TYPE_RANDOM},
    };
    for (const Case &c : cases) {
        set(dev, [&](zarn_subdev_list_t &d) { d.binCmd = c.cmd; });
        Reply r = build(zarn_send_binCmd, dev);
        EXPECT_EQ(r.rc, 0) << c.cmd;
        EXPECT_EQ(r.text, c.cmd);
        EXPECT_EQ(r.key, c.key) << c.cmd;
    }

    set(dev, [](zarn_subdev_list_t &d) { d.binCmd.clear(); });
    LogCapture cap;
    Reply none = build(zarn_send_binCmd, dev);
    EXPECT_EQ(none.rc, -1);
    EXPECT_TRUE(none.text.empty());
    EXPECT_TRUE(cap.contains("'udp00001' dev_list->binCmd is NULL!")) << cap.text();
}

TEST_F(SendHandles, SyncDevAsksForThePageAtTheReceivedCount)
{
    product_host_set_miniproCnt(25);
    product_host_set_miniprocurCnt(10);
    Reply r = build(zarn_send_syncDev, add_subdev("miniApp", "70205", DEV_TYPE_MINIPRO));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, R"({"t":"syncDev","cid":"02fc000000011234","i":10})");
    EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
}

TEST_F(SendHandles, MiniProgramTextsGoOnlyToTheMiniProgram)
{
    zarn_subdev_ref mini = add_subdev("miniApp", "70205", DEV_TYPE_MINIPRO);
    zarn_subdev_ref lamp = add_subdev("fc0000000001", "80001", DEV_TYPE_FASTCON);
    ASSERT_TRUE(mini && lamp);
    const char *text = R"({"t":"DevOnlinePush","online":[],"offline":[],"sum":1,"i":0})";
    ASSERT_EQ(product_subdev_set_data(mini, text), 0);
    ASSERT_EQ(product_subdev_set_data(lamp, text), 0);

    for (request_send_func_t fn : {zarn_send_miniAppRsp, zarn_send_sceneSingleSetRes, zarn_send_soLoadState}) {
        Reply ok = build(fn, mini);
        EXPECT_EQ(ok.rc, 0);
        EXPECT_EQ(ok.text, text);
        EXPECT_EQ(ok.key, AES_KEY_TYPE_RANDOM);

        Reply refused = build(fn, lamp);
        EXPECT_EQ(refused.rc, -1);
        EXPECT_TRUE(refused.text.empty());
    }
}

TEST_F(SendHandles, BinStatusAndUpDevListNeedSomethingToSend)
{
    zarn_subdev_ref dev = add_subdev("udp00001", "82001", DEV_TYPE_UDP);
    EXPECT_EQ(build(zarn_send_binStatus, dev).rc, -1);
    set(dev, [](zarn_subdev_list_t &d) { d.binParam = R"({"Pow":"0101"})"; });
    Reply status = build(zarn_send_binStatus, dev);
    EXPECT_EQ(status.rc, 0);
    EXPECT_EQ(status.text, R"({"Pow":"0101"})");
    EXPECT_EQ(status.key, AES_KEY_TYPE_RANDOM);

    EXPECT_EQ(build(zarn_send_upDevList, nullptr).rc, -1);
    EXPECT_TRUE(zarn_upDevList_package_set(R"({"t":"upDevList","op":1})"));
    EXPECT_FALSE(zarn_upDevList_package_set(R"({"t":"upDevList","op":2})")); // one waits at a time
    Reply pkg = build(zarn_send_upDevList, nullptr);
    EXPECT_EQ(pkg.rc, 0);
    EXPECT_EQ(pkg.text, R"({"t":"upDevList","op":1})");
    EXPECT_EQ(pkg.key, AES_KEY_TYPE_RANDOM);
    EXPECT_EQ(build(zarn_send_upDevList, nullptr).rc, -1); // released once sent
    EXPECT_TRUE(zarn_upDevList_package_set(R"({"t":"upDevList","op":2})"));
}

TEST_F(SendHandles, JsonStatusMqttBuildsTheCloudStatusFromTheLastStatus)
{
    struct Case {
        const char *name;
        const char *mac;
        dev_type_t type;
        const char *status;
        const char *message; // "" for none
        const char *warning;
    };
    const Case cases[] = {
        {"opt and p", "fc0000000001", DEV_TYPE_FASTCON, R"({"t":"dat","opt":["Pow"],"p":[1]})",
         R"({"cols":["Pow"],"dat":[1],"t":"dat","mac":"fc0000000001"})", nullptr},
        {"cols win over opt", "udp00001", DEV_TYPE_UDP, R"({"t":"dat","opt":["A"],"p":[0],"cols":["B"],"dat":[2]})",
         R"({"cols":["B"],"dat":[2],"t":"dat","mac":"udp00001"})", nullptr},
        {"wrapped", "pg000001", DEV_TYPE_PWRGATEWAY,
         R"({"t":"jsonStatus","jsonStatus":{"cols":["PVPwtGen","x"],"dat":[1.5,"on"]}})",
         R"({"cols":["PVPwtGen","x"],"dat":[1.5,"on"],"t":"dat","mac":"pg000001"})", nullptr},
        {"wrapper missing", "pg000001", DEV_TYPE_PWRGATEWAY, R"({"t":"jsonStatus"})", "",
         "'pg000001' dev_list->data is NULL!"},
        {"no status", "udp00001", DEV_TYPE_UDP, "", "", "'udp00001' dev_list->data is NULL!"},
        {"not json", "udp00001", DEV_TYPE_UDP, "Pow=1", "", "jso_dat is not a JSON!"},
        {"no names", "udp00001", DEV_TYPE_UDP, R"({"t":"dat","x":1})", "", "'udp00001' haven't cols and opt!"},
        {"names without values", "udp00001", DEV_TYPE_UDP, R"({"t":"dat","opt":["Pow"]})", "",
         "'udp00001' haven't cols and opt!"},
        // One channel of a multi-channel switch goes through the channel filter: its own value
        // only, and nothing for a channel beyond the fourth.
        {"switch channel", "fc000000000101", DEV_TYPE_FASTCON, R"({"t":"dat","opt":["Sw1","Sw2"],"p":[1,0]})",
         R"({"cols":["Sw2"],"dat":[0],"t":"dat","mac":"fc000000000101"})", nullptr},
        {"switch channel 05", "fc000000000105", DEV_TYPE_FASTCON, R"({"t":"dat","opt":["Sw1","Sw2"],"p":[1,0]})", "",
         "multi_switch_status_filter filted failed!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        product_registry_reset_for_test();
        zarn_subdev_ref dev = add_subdev(c.mac, c.type == DEV_TYPE_UDP ? "82001" : "80405", c.type);
        ASSERT_TRUE(dev);
        ASSERT_EQ(product_subdev_set_data(dev, c.status), 0);
        LogCapture cap;
        Reply r = build(zarn_send_jsonStatus_mqtt, dev);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, c.message);
        if (*c.message) {
            EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
        }
        if (c.warning) {
            EXPECT_TRUE(cap.contains(c.warning)) << cap.text();
        }
    }
}

TEST_F(SendHandles, JsonStatusPublishesByDeviceTypeAndSendsNothing)
{
    // The publishers seal their envelopes with the host random key; without it nothing is
    // published. A publish shows as its line "publish package:<n>; <envelope> --> <topic>".
    ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, "Rk3vN9wP!m2Zr6Lc"), 0);
    const std::string status_of = std::string("--> /jsonStatus/") + kHostId + "/";
    struct Case {
        const char *mac;
        dev_type_t type;
        std::vector<std::string> calls; // a publish ("--> <topic>") or a placeholder's line
    };
    const Case cases[] = {
        {"udp00001", DEV_TYPE_UDP, {status_of + "udp00001\n"}},
        {"pg000001", DEV_TYPE_PWRGATEWAY, {"--> calculationstatus/pg000001\n", status_of + "pg000001\n"}},
        {"fc0000000001", DEV_TYPE_FASTCON, {"--> calculationstatus/fc0000000001\n"}},
        {"fc000000000102", DEV_TYPE_FASTCON, {"--> calculationstatus/fc000000000102\n"}},
        {"cc000001", DEV_TYPE_CENTCTRL, {}},
        {"can00001", DEV_TYPE_CAN, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mac);
        zarn_subdev_ref dev = add_subdev(c.mac, "80001", c.type);
        ASSERT_TRUE(dev);
        // A calculated value, so that the calculated-values publish has something to carry.
        ASSERT_EQ(product_subdev_set_data(dev, R"({"t":"dat","opt":["PVPwtGen","Pow"],"p":[1.5,1]})"), 0);
        LogCapture cap;
        Reply r = build(zarn_send_jsonStatus, dev);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.text.empty());
        // The calls happen in this order and no others.
        std::string log = cap.text();
        size_t at = 0;
        for (const std::string &call : c.calls) {
            size_t found = log.find(call, at);
            ASSERT_NE(found, std::string::npos) << call << "\n" << log;
            at = found + 1;
        }
        EXPECT_EQ(count_of(log, "publish package:") + count_of(log, "[placeholder]"), c.calls.size()) << log;
    }

    // A channel of a multi-channel mesh switch hands its status on to the channels it names.
    zarn_subdev_ref sibling = add_subdev("fc000000000100", "80001", DEV_TYPE_FASTCON);
    zarn_subdev_ref channel = product_get_subdev_form_host("fc000000000102");
    ASSERT_TRUE(sibling);
    ASSERT_TRUE(channel);
    const char *status = R"({"t":"dat","opt":["Sw1","Sw3"],"p":[0,1]})";
    ASSERT_EQ(product_subdev_set_data(channel, status), 0);
    EXPECT_EQ(build(zarn_send_jsonStatus, channel).rc, 0);
    EXPECT_EQ(product_subdev_get_data(sibling), status);
}

TEST_F(SendHandles, MulticastTestCountsUpWithoutEnvelope)
{
    for (int i = 0; i < 3; ++i) {
        Reply r = build(zarn_send_multicast_test, nullptr, AES_KEY_TYPE_DEFAULT);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, "{\"t\":\"mulcastTst\",\"i\":" + std::to_string(i) + "}");
        EXPECT_EQ(r.key, AES_KEY_TYPE_NONE);
    }
}

TEST_F(SendHandles, SyncDoneWaitsForTheWholeList)
{
    product_host_set_miniproCnt(5);
    product_host_set_miniprocurCnt(3);
    LogCapture cap;
    Reply early = build(zarn_send_syncDone, nullptr);
    EXPECT_EQ(early.rc, 0);
    EXPECT_TRUE(early.text.empty());

    product_host_set_miniprocurCnt(5);
    Reply done = build(zarn_send_syncDone, nullptr);
    EXPECT_EQ(done.rc, 0);
    EXPECT_EQ(done.text, R"({"t":"syncDone","mac":"02fc000000011234","sum":5})");
    EXPECT_EQ(done.key, AES_KEY_TYPE_RANDOM);
    EXPECT_TRUE(cap.contains(R"(send syncDone :{"t":"syncDone","mac":"02fc000000011234","sum":5})")) << cap.text();
}

TEST_F(SendHandles, SceneTagExtrasListTheOfflineDevices)
{
    add_subdev("udp00001", "82001", DEV_TYPE_UDP);         // offline: its id alone
    add_subdev("can00001", "6001", DEV_TYPE_CAN);          // offline line-bus unit: id@host
    add_subdev("can00002", "6001", DEV_TYPE_CAN, 1);       // online: never listed
    add_subdev("wifi0001", "82001", DEV_TYPE_WIFI);        // offline: its id alone
    add_subdev("fc0000000001", "80001", DEV_TYPE_FASTCON); // offline: id@host
    add_subdev("host0001", "70501", DEV_TYPE_HOST);        // never listed
    add_subdev("miniApp", "70205", DEV_TYPE_MINIPRO);      // never listed
    const char *answer = R"({"t":"res","opt":["Pow","SceneTag"],"p":[1,3]})";
    zarn_json_ptr extras(zarn_sceneTag_extras_res(answer));
    ASSERT_TRUE(extras);
    EXPECT_EQ(zarn_json_print(extras.get()),
              R"({"dev":1,"offline":["udp00001","can00001@02fc000000011234","wifi0001","fc0000000001@02fc000000011234"]})");

    EXPECT_FALSE(zarn_sceneTag_extras_res(R"({"opt":["Pow"],"p":[1]})")); // no scene tag, no extras
}

TEST_F(SendHandles, SceneTagExtrasRefuseWhatIsNoStatusAnswer)
{
    struct Case {
        const char *text;
        const char *warning;
    };
    const Case cases[] = {
        {nullptr, "src is NULL!"},
        {"SceneTag", "src isn't cJSON_Object!"},
        {R"({"opt":["SceneTag"]})", "json_opt or json_p is NULL!"},
        {R"({"opt":"SceneTag","p":[1]})", "json_opt or json_p isn't ARRAY!"},
        {R"({"opt":[],"p":[]})", "array error!"},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        EXPECT_FALSE(zarn_sceneTag_extras_res(c.text)) << c.warning;
        EXPECT_TRUE(cap.contains(c.warning)) << cap.text();
    }
}

namespace {

// Records the events the repeat posts, in the order the loop hands them over. A prompt (4099)
// is built on its way, as the dispatcher and the engine build it, which is when it leaves.
std::mutex g_events_lock;
std::condition_variable g_events_cv;
std::vector<std::pair<zarn_event_loop_t, zarn_subdev_ref>> g_events;
// A marker the tests post behind the repeat's events: once it is handed over, so are they.
constexpr zarn_event_loop_t kDrained = 1;
size_t g_drains = 0;
// A marker that holds the loop in its handler while g_hold is set (what waits behind it stays
// on its way), and prompts that are lost before they are built (a refused send).
constexpr zarn_event_loop_t kHold = 2;
bool g_hold = false;
bool g_held = false;
bool g_lose_prompts = false;

int record_event(zarn_event_loop_t event, void *ctx)
{
    std::unique_ptr<zarn_event_ctx_t> holder = zarn_event_ctx_take(ctx);
    zarn_subdev_ref dev;
    if (holder && std::holds_alternative<zarn_subdev_ref>(holder->value))
        dev = std::get<zarn_subdev_ref>(holder->value);
    std::unique_lock<std::mutex> lk(g_events_lock);
    if (event == kHold) {
        g_held = true;
        g_events_cv.notify_all();
        g_events_cv.wait(lk, [] { return !g_hold; });
        g_held = false;
        return 0;
    }
    if (event == kDrained) {
        ++g_drains;
        g_events_cv.notify_all();
        return 0;
    }
    const bool build = event == EVENT_SYNC_DEV && !g_lose_prompts;
    g_events.emplace_back(event, dev);
    g_events_cv.notify_all();
    lk.unlock();
    if (build) {
        request_data_t data;
        EXPECT_EQ(zarn_send_syncDev(&data, dev), 0);
    }
    return 0;
}

// Holds the loop in its handler until release_loop().
void hold_loop()
{
    {
        std::lock_guard<std::mutex> lk(g_events_lock);
        g_hold = true;
    }
    ASSERT_EQ(zarn_event_loop_send(kHold, nullptr), 0);
    std::unique_lock<std::mutex> lk(g_events_lock);
    ASSERT_TRUE(g_events_cv.wait_for(lk, 10s, [] { return g_held; }));
}

void release_loop()
{
    std::lock_guard<std::mutex> lk(g_events_lock);
    g_hold = false;
    g_events_cv.notify_all();
}

size_t events_seen()
{
    std::lock_guard<std::mutex> lk(g_events_lock);
    return g_events.size();
}

// Waits until the loop has handed over everything posted before this call.
void drain_loop()
{
    size_t target;
    {
        std::lock_guard<std::mutex> lk(g_events_lock);
        target = g_drains + 1;
    }
    ASSERT_EQ(zarn_event_loop_send(kDrained, nullptr), 0);
    std::unique_lock<std::mutex> lk(g_events_lock);
    ASSERT_TRUE(g_events_cv.wait_for(lk, 10s, [&] { return g_drains >= target; }));
}

class SyncDevRepeat : public SendHandles {
protected:
    void SetUp() override
    {
        SendHandles::SetUp();
        {
            std::lock_guard<std::mutex> lk(g_events_lock);
            g_events.clear();
        }
        ASSERT_EQ(zarn_event_loop_init(record_event), 0);
        mini_ = add_subdev("miniApp", "70205", DEV_TYPE_MINIPRO);
        ASSERT_TRUE(mini_);
    }
    void TearDown() override
    {
        zarn_event_loop_deinit();
        SendHandles::TearDown();
    }
    // One second of timer ticks, driven by hand; then what they posted is handed over (and a
    // prompt among it leaves) before the next second begins.
    static void one_second()
    {
        for (int i = 0; i < 10; ++i)
            timer_handle_bc();
        drain_loop();
    }
    zarn_subdev_ref mini_;
};

} // namespace

TEST_F(SyncDevRepeat, StalledPositionIsPromptedSixTimesThenTheRepeatStops)
{
    product_host_set_miniproCnt(20);
    product_host_set_miniprocurCnt(0);
    syncDev_send_ack_check(mini_);
    for (int s = 0; s < 10; ++s)
        one_second();
    std::lock_guard<std::mutex> lk(g_events_lock);
    ASSERT_EQ(g_events.size(), 6u);
    for (const auto &e : g_events) {
        EXPECT_EQ(e.first, static_cast<zarn_event_loop_t>(EVENT_SYNC_DEV));
        EXPECT_EQ(e.second, mini_);
    }
}

TEST_F(SyncDevRepeat, AnArrivingPageStartsTheCountAgainAndACompleteListEndsIt)
{
    product_host_set_miniproCnt(20);
    product_host_set_miniprocurCnt(0);
    syncDev_send_ack_check(mini_);
    for (int s = 0; s < 3; ++s)
        one_second();
    EXPECT_EQ(events_seen(), 3u);

    product_host_set_miniprocurCnt(10); // a page arrived
    for (int s = 0; s < 10; ++s)
        one_second();
    EXPECT_EQ(events_seen(), 9u); // 3 for position 0, then 6 for position 10

    // Started again, it prompts until the list is complete, then stops without a prompt.
    syncDev_send_ack_check(mini_);
    one_second();
    EXPECT_EQ(events_seen(), 10u);
    product_host_set_miniprocurCnt(20);
    for (int s = 0; s < 3; ++s)
        one_second();
    EXPECT_EQ(events_seen(), 10u);
}

// The time-out counts from the prompt's departure, not from its post: a prompt still waiting
// in the loop when the time-out comes gets no second one behind it and, once it leaves, the
// next repeat is a full period later; a prompt lost on its way is made good a period on.
TEST_F(SyncDevRepeat, APromptOnItsWayIsNotRepeatedBehindItselfAndALostOneIsMadeGood)
{
    product_host_set_miniproCnt(20);
    product_host_set_miniprocurCnt(0);
    hold_loop(); // as behind a page's ten announcements
    ASSERT_EQ(syncDev_prompt_post(mini_), 0);
    syncDev_send_ack_check(mini_);
    for (int i = 0; i < 10; ++i)
        timer_handle_bc(); // the time-out, while the prompt has not left
    release_loop();
    drain_loop();
    EXPECT_EQ(events_seen(), 1u) << "a second prompt followed one still on its way";
    // It left only just now: nothing for nine ticks, the repeat on the tenth.
    for (int i = 0; i < 9; ++i)
        timer_handle_bc();
    drain_loop();
    EXPECT_EQ(events_seen(), 1u);
    timer_handle_bc();
    drain_loop();
    EXPECT_EQ(events_seen(), 2u);

    // Lost on its way (never built): one time-out lets it be, the next prompts again.
    {
        std::lock_guard<std::mutex> lk(g_events_lock);
        g_lose_prompts = true;
    }
    one_second();
    EXPECT_EQ(events_seen(), 3u);
    {
        std::lock_guard<std::mutex> lk(g_events_lock);
        g_lose_prompts = false;
    }
    one_second();
    EXPECT_EQ(events_seen(), 3u);
    one_second();
    EXPECT_EQ(events_seen(), 4u);
}

namespace {

time_t fixed_clock()
{
    return 1700000000;
}

class SoReport : public SendHandles {
protected:
    void SetUp() override
    {
        SendHandles::SetUp();
        ASSERT_NE(zarn_request_queue_create(), -1);
        drain();
        zarn_msg_clock_set_for_test(fixed_clock);
    }
    void TearDown() override
    {
        drain();
        SendHandles::TearDown();
    }
    static void drain()
    {
        request_type_t r;
        while (zarn_request_queue_recv_for(&r, 0) == 0) {
        }
    }
};

} // namespace

TEST_F(SoReport, PluginReportIsQueuedForTheMiniProgram)
{
    zarn_subdev_ref mini = add_subdev("miniApp", "70205", DEV_TYPE_MINIPRO);
    ASSERT_TRUE(mini);
    struct Case {
        int status;
        const char *text;
    };
    const Case cases[] = {
        {2, R"({"t":"soLoadState","r":200,"time":1700000000})"},
        {1, R"({"t":"soLoadState","r":500,"time":1700000000})"},
    };
    for (const Case &c : cases) {
        int status = c.status;
        custom_dowload_so_res(&status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(product_subdev_get_data(mini), c.text);

        request_type_t req;
        ASSERT_EQ(zarn_request_queue_recv_for(&req, 1000), 0);
        EXPECT_EQ(req.data_type, DATA_TYPE_ONLY_SEND);
        EXPECT_EQ(req.data, "soLoadState");
        EXPECT_EQ(req.sockinfo.fd, -1);
        EXPECT_EQ(req.sockinfo.type, SOCKET_CONNECT_TYPE_UDP);
        ASSERT_TRUE(std::holds_alternative<zarn_subdev_ref>(req.ctx));
        EXPECT_EQ(std::get<zarn_subdev_ref>(req.ctx), mini);

        Reply sent = build(zarn_send_soLoadState, mini);
        EXPECT_EQ(sent.rc, 0);
        EXPECT_EQ(sent.text, c.text);
    }
}

TEST_F(SoReport, WithoutMiniProgramNothingIsQueuedAndTheStatusStays)
{
    LogCapture cap;
    int status = 2;
    custom_dowload_so_res(&status);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(cap.contains("miniapp is NULL")) << cap.text();
    request_type_t req;
    EXPECT_EQ(zarn_request_queue_recv_for(&req, 0), -1);
}

TEST_F(SendHandles, ResponseBufferGrowsToTheReply)
{
    request_data_t data;
    std::string big(REQUEST_BUFFER_SIZE + 5000, 'x');
    ASSERT_EQ(zarn_response_set(&data, big, AES_KEY_TYPE_DEFAULT), 0);
    EXPECT_EQ(data.rsp_size, big.size());
    EXPECT_GT(data.rsp_bufSize, big.size());
    EXPECT_EQ(std::string(data.rsp_data), big);
    EXPECT_EQ(data.rsp_key, AES_KEY_TYPE_DEFAULT);
}
