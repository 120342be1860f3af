// Inbound handlers for heartbeat, time query, acknowledgements, online lists and device
// commands, run on a small registry as the dispatcher would run them. Commands reach devices
// through the record's binCmd or the binCmd retry list (its thread not running, so what is
// queued stays there to be looked at); calls into modules that are not built yet are observed
// through their stand-ins' log lines.
#include "core/zarn_bincmd.h"
#include "core/zarn_handlers.h"
#include "core/zarn_registry.h"
#include "core/zarn_send_handles.h"

#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace corvel_test;
using zarn_test::LevelGuard;
using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

// Host id the registry is rebuilt with in each SetUp; the connect answers echo it as their "mac",
// so changing it means changing those expected strings too.
constexpr const char kHostId[] = "02fc000000011234";
// Every tick read in these tests returns this value, so a counted heartbeat leaves hb_ticks at
// 123456, and the res test looks for that exact number in its log line.
constexpr clock_t kTicks = 123456;
// The connect test stores this as the host random key, and published_on opens the sealed publishes
// with the same string; the two must stay identical or nothing can be opened.
constexpr const char kRandomKey[] = "Rk3vN9wP!m2Zr6Lc";

// Installed as the tick source in SetUp and removed in TearDown by passing nullptr, so no other
// suite sees a frozen tick count.
clock_t fixed_ticks()
{
    return kTicks;
}

// The message clock the time query reads; each case in the time test shifts this one instant by
// its zone: UTC gives 22:13:20, Asia/Shanghai (+8) gives 06:13:20 on the next day,
// America/New_York (-5) gives 17:13:20.
time_t fixed_clock()
{
    return 1700000000; // 2023-11-14 22:13:20 UTC
}

using corvel_test::Published;
using corvel_test::published_on;

// A device the cloud has registered.
zarn_subdev_ref add(const char *mac, const char *mid, dev_type_t type, uint8_t online = 0)
{
    // Online defaults to 0, so a device added without a state looks offline to the handlers unless
    // the test passes 1.
    return corvel_test::add_subdev(mac, mid, type, online, SERVER_REGISTERED);
}

// The engine's stand-in for a sender that is not registered: an entry with only an id.
zarn_subdev_ref blank(const char *mac)
{
    // Never put into the registry, and only the id is filled in here, which is what lets the
    // handlers tell it apart from a registered device.
    auto d = std::make_shared<zarn_subdev_list_t>();
    // snprintf cuts an overlong id to the buffer and always ends it with a NUL.
    snprintf(d->mac, sizeof d->mac, "%s", mac);
    return d;
}

// What the binCmd retry list holds for a device, if anything.
std::optional<bincmd_retry_view_t> queued(const char *mac)
{
    // Scans a snapshot of the list and returns the first entry for this id; nullopt is how the
    // tests assert that nothing was queued.
    for (const bincmd_retry_view_t &v : bincmd_retry_list_snapshot())
        if (v.mac == mac)
            return v;
    return std::nullopt;
}

// Runs a handler on a message text as the dispatcher does: a parsed tree it owns, fresh
// working buffers with rsp_size 0 and the stale key of an earlier plain answer.
Reply handle(request_func_t fn, const char *message, const zarn_subdev_ref &dev)
{
    // The tree is freed when root goes out of scope; the EXPECT names the message text if it did
    // not parse.
    zarn_json_ptr root(cJSON_Parse(message));
    EXPECT_TRUE(root) << message;
    request_data_t data;
    // Preset to NONE so a handler that answers must set its own key; one that forgets shows up as
    // NONE when the tests compare r.key.
    data.rsp_key = AES_KEY_TYPE_NONE;
    // Pairs the handler's return code with the answer text and key it left in data.
    return reply_of(fn(root.get(), &data, dev), data);
}

// Every test starts on a fresh registry for kHostId, an empty retry list and frozen tick and
// message clocks; TearDown undoes each of these so no state leaks between tests.
class Handlers : public ::testing::Test {
protected:
    // Holds the log level at debug for the test's life so the lines the captures search for are
    // not filtered out by level.
    LevelGuard level_{ZARN_LOG_DEBUG};
    TempRoot root_;

    void SetUp() override
    {
        corvel_test::fresh_registry(kHostId);
        // The retry thread is not running, so whatever an earlier test queued would still sit in
        // the list without this reset.
        bincmd_retry_reset_for_test();
        zarn_ticks_set_source(fixed_ticks);
        zarn_msg_clock_set_for_test(fixed_clock);
    }
    void TearDown() override
    {
        bincmd_retry_reset_for_test();
        // Drops the registry so the next fresh_registry starts with no devices and no linking-list
        // entries.
        product_registry_reset_for_test();
        zarn_ticks_set_source(nullptr);
        zarn_msg_clock_set_for_test(nullptr);
    }
};

} // namespace

// ---- hb ----

TEST_F(Handlers, HeartbeatIsAnsweredUnderTheDefaultKeyAndRecorded)
{
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    ASSERT_TRUE(dev);
    // A binParam marks the device as already having described its binary status, which is what
    // keeps this heartbeat from queuing a scan.
    product_subdev_with(dev, [](zarn_subdev_list_t &d) { d.binParam = R"({"Pow":"01"})"; });
    LogCapture cap;
    Reply r = handle(request_handle_hb, R"({"t":"hb","cid":"udp00001","RSSI":-47})", dev);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, R"({"t":"hbok"})");
    EXPECT_EQ(r.key, AES_KEY_TYPE_DEFAULT);
    // The heartbeat stamps the fixed tick count, proving the beat was recorded.
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::hb_ticks), static_cast<unsigned long>(kTicks));
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::RSSI), -47);
    // It already described its binary status: no scan.
    EXPECT_FALSE(queued("udp00001"));
    // A strength no int holds is no reading: the heartbeat counts, the last strength stays.
    for (const char *hb : {R"({"t":"hb","cid":"udp00001","RSSI":-1e19})", R"({"t":"hb","cid":"udp00001","RSSI":3e9})"}) {
        // -1e19 and 3e9 both lie outside int range, so each beat is still answered while RSSI
        // keeps its earlier -47.
        r = handle(request_handle_hb, hb, dev);
        EXPECT_EQ(r.rc, 0) << hb;
        EXPECT_EQ(r.text, R"({"t":"hbok"})") << hb;
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::RSSI), -47) << hb;
    }
}

TEST_F(Handlers, FirstHeartbeatOfALanDeviceWithoutBinaryStatusAsksForAScan)
{
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    zarn_subdev_ref lamp = add("fc0000000001", "80001", DEV_TYPE_FASTCON);
    LogCapture cap;
    EXPECT_EQ(handle(request_handle_hb, R"({"t":"hb","cid":"udp00001"})", dev).rc, 0);
    std::optional<bincmd_retry_view_t> scan = queued("udp00001");
    ASSERT_TRUE(scan) << cap.text();
    ASSERT_FALSE(scan->cmds.empty());
    // back() is the most recently queued command; IDLE means it is queued and has no result
    // recorded yet.
    EXPECT_EQ(scan->cmds.back(), R"({"t":"scan","allRange":1})");
    EXPECT_EQ(scan->flags.back(), FLAG_RES_IDLE);
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::RSSI), 0); // no RSSI, none taken

    // A FASTCON lamp without binParam gets no scan, so only the LAN device's first beat queues
    // one.
    EXPECT_EQ(handle(request_handle_hb, R"({"t":"hb","cid":"fc0000000001"})", lamp).rc, 0);
    EXPECT_FALSE(queued("fc0000000001"));
}

TEST_F(Handlers, HeartbeatRefusals)
{
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    // A sentinel of 7: if any refused beat were recorded, hb_ticks would change from it, and the
    // check after the loop would fail.
    product_subdev_with(dev, [](zarn_subdev_list_t &d) { d.hb_ticks = 7; });
    struct Case {
        const char *message;
        zarn_subdev_ref dev;
        const char *warning;
    };
    // In order: no cid at all, a cid that differs from the sender's mac, and a sender that is not
    // registered.
    const Case cases[] = {
        {R"({"t":"hb"})", dev, "hb packet have not 'cid' key!"},
        {R"({"t":"hb","cid":"udp00002"})", dev, "hb packet cid is err!"},
        {R"({"t":"hb","cid":"stranger1"})", blank("stranger1"),
         "'stranger1' device may not be bound. It Rebinding required."},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        Reply r = handle(request_handle_hb, c.message, c.dev);
        EXPECT_EQ(r.rc, -1) << c.message;
        EXPECT_TRUE(r.text.empty());
        EXPECT_TRUE(cap.contains(c.warning)) << cap.text();
    }
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::hb_ticks), 7ul);
}

TEST_F(Handlers, ReleasedLanDeviceIsToldToResetOnEveryBeatAndNeverAnswered)
{
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    // A released device still beats, but each beat queues a reset in place of an hbok.
    product_subdev_with(dev, [](zarn_subdev_list_t &d) { d.f_register = SERVER_RELEASE; });
    for (int i = 0; i < 2; ++i) {
        LogCapture cap;
        Reply r = handle(request_handle_hb, R"({"t":"hb","cid":"udp00001"})", dev);
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(r.text.empty());
        std::optional<bincmd_retry_view_t> reset = queued("udp00001");
        ASSERT_TRUE(reset) << cap.text();
        // Each beat appends one more reset, so after beat i the list holds i + 1 commands.
        ASSERT_EQ(reset->cmds.size(), static_cast<size_t>(i + 1));
        // rfind at position 0 is a prefix test: only the start of the reset is fixed, the rest of
        // it is not checked.
        EXPECT_EQ(reset->cmds.back().rfind(R"({"t":"reset","mac":"udp00001")", 0), 0u) << reset->cmds.back();
        EXPECT_EQ(reset->flags.back(), FLAG_RES_IDLE);
        // The reset of the beat before is dropped, never sent again nor reported.
        for (size_t k = 0; k + 1 < reset->flags.size(); ++k)
            EXPECT_EQ(reset->flags[k], FLAG_RES_IGNORE) << k;
        EXPECT_TRUE(cap.contains(
            "this device is waitting release,send the reset command and do not responese the hbok!"));
    }
    // A released device's beats never count, so hb_ticks stays at its initial 0.
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::hb_ticks), 0ul);
}

// ---- Utm ----

TEST_F(Handlers, TimeQueryIsAnsweredWithTheSystemsLocalTime)
{
    // The system's own zone decides; the log stamps' eight-hour shift plays no part.
    struct Case {
        const char *tz;
        const char *time;
    } cases[] = {
        {"UTC", "2023-11-14 22:13:20"},
        {"Asia/Shanghai", "2023-11-15 06:13:20"},
        {"America/New_York", "2023-11-14 17:13:20"},
    };
    for (const Case &c : cases) {
        // Sets the process time zone for this case only and restores it when the guard goes out of
        // scope.
        zarn_test::TimeZoneGuard zone(c.tz);
        Reply r = handle(request_handle_Utm, R"({"t":"Utm"})", add("udp00001", "82001", DEV_TYPE_UDP));
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, std::string(R"({"t":"resUtm","time":")") + c.time + "\"}") << c.tz;
        // Unlike the hbok answer, the time answer is sealed with the random key.
        EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
    }
}

// ---- ret and res ----

TEST_F(Handlers, RetFromTheMiniProgramEndsTheResend)
{
    // Only a ret from the MINIPRO device ends the resend; the same ret from a LAN device is
    // accepted and cancels nothing.
    zarn_subdev_ref mini = add("miniApp", "70205", DEV_TYPE_MINIPRO);
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    struct Case {
        const char *message;
        zarn_subdev_ref dev;
        int rc;
        bool cancels;
        const char *warning;
    };
    const Case cases[] = {
        {R"({"t":"ret","r":200})", mini, 0, true, nullptr},
        {R"({"t":"ret","r":200})", dev, 0, false, nullptr},
        {R"({"t":"ret","r":500})", mini, -1, false, "ret packet r is not 200, r-> 500"},
        {R"({"t":"ret"})", mini, -1, false, "ret packet have not 'r' key!"},
        {R"({"t":"ret","R":200})", mini, -1, false, "ret packet have not 'r' key!"}, // "r" in exact case only
    };
    for (const Case &c : cases) {
        LogCapture cap;
        Reply r = handle(request_handle_ret, c.message, c.dev);
        EXPECT_EQ(r.rc, c.rc) << c.message;
        EXPECT_TRUE(r.text.empty());
        EXPECT_EQ(cap.contains("checkRes_send_retry_cansle") || cap.contains("miniAppRes_repeat is 10"), c.cancels)
            << c.message << "\n"
            << cap.text();
        if (c.warning) {
            EXPECT_TRUE(cap.contains(c.warning)) << cap.text();
        }
    }
}

TEST_F(Handlers, ResRecordsTheCommandResultAndCountsAsAHeartbeatOfLanDevices)
{
    struct Case {
        const char *mac;
        dev_type_t type;
        const char *message;
        bincmd_res_t recorded; // the current command's state afterwards (idle: no record)
        bool beats;
    };
    // UDP without code: SUCCESS; UDP with code 3: FAILURE; the central controller ignores the code
    // and records SUCCESS; the CAN device gets no record and stays IDLE; only the two UDP rows
    // count as a heartbeat.
    const Case cases[] = {
        {"udp00001", DEV_TYPE_UDP, R"({"t":"res","r":200})", FLAG_RES_SUCCESS, true},
        {"udp00002", DEV_TYPE_UDP, R"({"t":"res","r":200,"code":3})", FLAG_RES_FAILURE, true},
        {"cc000001", DEV_TYPE_CENTCTRL, R"({"t":"res","r":200,"code":3})", FLAG_RES_SUCCESS, false},
        {"wifi0001", DEV_TYPE_WIFI, R"({"t":"res","r":200})", FLAG_RES_SUCCESS, false},
        {"can00001", DEV_TYPE_CAN, R"({"t":"res","r":200})", FLAG_RES_IDLE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mac);
        zarn_subdev_ref dev = add(c.mac, "82001", c.type);
        ASSERT_TRUE(dev);
        // Queues a command first so the res has something to record its result on; flags.front()
        // below is that command.
        ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, R"({"t":"cmd","opt":["Pow"],"p":[1]})"), 0);
        LogCapture cap;
        Reply r = handle(request_handle_res, c.message, dev);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.text.empty());
        std::optional<bincmd_retry_view_t> v = queued(c.mac);
        ASSERT_TRUE(v);
        ASSERT_FALSE(v->flags.empty());
        EXPECT_EQ(v->flags.front(), c.recorded) << cap.text();
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::hb_ticks), c.beats ? static_cast<unsigned long>(kTicks) : 0ul);
        // The log line carries the fixed tick count 123456, so it appears only for the rows where
        // hb_ticks was set.
        EXPECT_EQ(cap.contains(std::string("update ") + c.mac + " device hb_ticks to 123456"), c.beats);
    }
}

TEST_F(Handlers, ResWithoutSuccessIsRefused)
{
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, R"({"t":"cmd","opt":["Pow"],"p":[1]})"), 0);
    struct Case {
        const char *message;
        const char *warning;
    };
    const Case cases[] = {
        {R"({"t":"res","r":500})", "res packet r is not 200, r-> 500"},
        {R"({"t":"res","code":1})", "res packet have not 'r' key!"},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        EXPECT_EQ(handle(request_handle_res, c.message, dev).rc, -1);
        EXPECT_TRUE(cap.contains(c.warning)) << cap.text();
        std::optional<bincmd_retry_view_t> v = queued("udp00001");
        ASSERT_TRUE(v);
        // A refused res adds nothing: still the single queued command, its flag untouched.
        ASSERT_EQ(v->flags.size(), 1u);
        EXPECT_EQ(v->flags.front(), FLAG_RES_IDLE); // no result recorded
    }
    // A refused res is not a heartbeat either.
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::hb_ticks), 0ul);
}

// ---- connect ----

namespace {

class Connect : public Handlers {
protected:
    void SetUp() override
    {
        Handlers::SetUp();
        // Registry order matters: the connect answers list ids in the order they were added here,
        // which is the order the expected strings use.
        a_ = add("can0000a", "6001", DEV_TYPE_CAN, 1);
        add("udp00001", "82001", DEV_TYPE_UDP, 1);       // LAN devices are not in the lists
        b_ = add("can0000b", "6001", DEV_TYPE_CAN, 0);
        add("r4850001", "6400", DEV_TYPE_485, 1);
        add("wifi0001", "82001", DEV_TYPE_WIFI, 1);      // nor Wi-Fi devices
        add("gw000001", "82001", DEV_TYPE_GATEWAY, 0);   // nor gateways
        add("fc0000000001", "80001", DEV_TYPE_FASTCON, 0);
        add("miniApp", "70205", DEV_TYPE_MINIPRO, 1);    // nor the mini-program
        // Puts A into a linking list so the connect test can see it removed once A is reported
        // offline.
        zarn_subdev_info_t linked{};
        snprintf(linked.mac, sizeof linked.mac, "%s", "can0000a");
        snprintf(linked.mid, sizeof linked.mid, "%s", "6001");
        linked.dev_type = DEV_TYPE_CAN;
        ASSERT_GE(zarn_linkinglist_dev_add(&linked), 0);
    }
    zarn_subdev_ref a_, b_;
};

} // namespace

TEST_F(Connect, AppliesThePeersListsAndAnswersWithTheHostsOwn)
{
    // The publishers seal with the host random key; without it nothing reaches the bus.
    ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey), 0);
    LogCapture cap;
    Reply r = handle(request_handle_connect, R"({"t":"connect","offlineSub":["can0000a"],"onlineSub":["can0000b"]})",
                     blank("peer0001"));
    EXPECT_EQ(r.rc, 0);
    // After the peer's lists are applied, B is online and A offline; the lists hold only the CAN,
    // 485 and FASTCON devices, each in the order they were added.
    EXPECT_EQ(r.text, R"({"t":"connect","online":1,"mac":"02fc000000011234","onlineSub":["can0000b","r4850001"],)"
                      R"("offlineSub":["can0000a","fc0000000001"]})");
    EXPECT_EQ(r.key, AES_KEY_TYPE_DEFAULT);

    EXPECT_EQ(field(a_, &zarn_subdev_list_t::online), 0);
    EXPECT_EQ(field(b_, &zarn_subdev_list_t::online), 1);
    EXPECT_TRUE(cap.contains("'can0000a' is offline!"));
    EXPECT_TRUE(cap.contains("'can0000b' is online!"));
    // A leaves the linking lists; B, not linked, is asked for its status.
    EXPECT_TRUE(cap.contains("delete success")) << cap.text();
    // Checks both linking lists, one for each value of the last argument, and expects A in
    // neither.
    EXPECT_FALSE(product_linkinglist_dev_get("can0000a", DEV_TYPE_CAN, true));
    EXPECT_FALSE(product_linkinglist_dev_get("can0000a", DEV_TYPE_CAN, false));
    // Finds the publish on this topic in the captured log and opens its envelope with the random
    // key.
    std::optional<Published> check = published_on(cap.text(), "can/check", kRandomKey);
    ASSERT_TRUE(check) << cap.text();
    EXPECT_EQ(check->tcid, "can0000b");
    EXPECT_NE(check->inner.find(R"("sub":"can0000b")"), std::string::npos) << check->inner;
    EXPECT_NE(check->inner.find(R"("plaintext":{"cols":["status"],"dat":[1]})"), std::string::npos) << check->inner;
    // Then the host's online sub-devices, B now among them.
    std::optional<Published> online = published_on(cap.text(), "/onlineSub", kRandomKey);
    ASSERT_TRUE(online) << cap.text();
    // This list is joined with '|' and does include the LAN and Wi-Fi devices that the connect
    // answer leaves out.
    EXPECT_NE(online->inner.find(R"("plaintext":"udp00001|can0000b|r4850001|wifi0001")"), std::string::npos)
        << online->inner;
}

TEST_F(Connect, MissingListsAreRefusedAfterWhatCouldBeApplied)
{
    {
        LogCapture cap;
        // offlineSub is applied before onlineSub is looked for, so A goes offline even though the
        // message is then refused.
        Reply r = handle(request_handle_connect, R"({"t":"connect","offlineSub":["can0000a"]})", blank("peer0001"));
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(r.text.empty());
        EXPECT_TRUE(cap.contains("connect packet have not 'jonline' key, or cjson type is err!")) << cap.text();
        EXPECT_EQ(field(a_, &zarn_subdev_list_t::online), 0); // the offline half stays applied
        EXPECT_FALSE(cap.contains("event_host_onlinesub_publish"));
    }
    {
        LogCapture cap;
        // A string where an array is expected is refused before either list is applied, so B keeps
        // its offline state.
        Reply r = handle(request_handle_connect, R"({"t":"connect","offlineSub":"can0000b","onlineSub":["can0000b"]})",
                         blank("peer0001"));
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(r.text.empty());
        EXPECT_TRUE(cap.contains("connect packet have not 'joffline' key, or cjson type is err!")) << cap.text();
        EXPECT_EQ(field(b_, &zarn_subdev_list_t::online), 0); // nothing applied
    }
}

TEST_F(Connect, IdsThatAreNoTextsOrUnknownArePassedOver)
{
    // 5, null and {} are no texts and nobody01 is unknown; all four are skipped, so the answer
    // shows SetUp's states unchanged.
    Reply r = handle(request_handle_connect, R"({"t":"connect","offlineSub":[5,null,"nobody01"],"onlineSub":[{}]})",
                     blank("peer0001"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, R"({"t":"connect","online":1,"mac":"02fc000000011234","onlineSub":["can0000a","r4850001"],)"
                      R"("offlineSub":["can0000b","fc0000000001"]})");
}

// ---- cmd and jsonCmd ----

TEST_F(Handlers, CmdControlsTheRequestsDeviceAndReportsItsOnlineState)
{
    zarn_subdev_ref lamp = add("fc0000000001", "80001", DEV_TYPE_FASTCON, 1);
    for (uint8_t online : {1, 0}) {
        product_subdev_with(lamp, [&](zarn_subdev_list_t &d) { d.online = online; });
        LogCapture cap;
        // The command is stored verbatim in the lamp's binCmd whether or not the lamp is online;
        // only the answer's r changes, 200 when online and 405 when offline.
        Reply r = handle(request_handle_jsonCmd, R"({"t":"cmd","opt":["Pow"],"p":[1]})", lamp);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(field(lamp, &zarn_subdev_list_t::binCmd), R"({"t":"cmd","opt":["Pow"],"p":[1]})") << cap.text();
        EXPECT_EQ(r.text, std::string(R"({"t":"res","r":)") + (online ? "200" : "405") +
                              R"(,"mac":"fc0000000001","opt":["Pow"],"p":[1]})");
        EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
    }
}

TEST_F(Handlers, CmdEchoesTheMessagesOwnTarget)
{
    // A central controller: its commands go out on the local bus from its binCmd.
    zarn_subdev_ref gw = add("gw000001", "82001", DEV_TYPE_CENTCTRL, 1);
    struct Case {
        const char *message;
        const char *forwarded;
        const char *answer;
    };
    // The forwarded text moves opt and p to the front; when the message names a mac it also gains
    // a sub equal to that mac, and the answer echoes whichever of sub or mac the message carried.
    const Case cases[] = {
        {R"({"t":"cmd","sub":"S1","opt":["Pow"],"p":[0]})", R"({"t":"cmd","opt":["Pow"],"p":[0],"sub":"S1"})",
         R"({"t":"res","r":200,"sub":"S1","opt":["Pow"],"p":[0]})"},
        {R"({"t":"cmd","mac":"M1","mid":"6001","opt":["Pow"],"p":[0]})",
         R"({"t":"cmd","opt":["Pow"],"p":[0],"mid":"6001","mac":"M1","sub":"M1"})",
         R"({"t":"res","r":200,"mac":"M1","opt":["Pow"],"p":[0]})"},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        Reply r = handle(request_handle_jsonCmd, c.message, gw);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(field(gw, &zarn_subdev_list_t::binCmd), c.forwarded) << cap.text();
        EXPECT_EQ(r.text, c.answer);
    }
}

TEST_F(Handlers, JsonCmdNamesItsTargetByMac)
{
    zarn_subdev_ref can = add("can0000a", "6001", DEV_TYPE_CAN, 0);
    LogCapture cap;
    Reply r = handle(request_handle_jsonCmd, R"({"t":"jsonCmd","mac":"can0000a","mid":"6001","p":[0],"opt":["Pow"]})",
                     blank("peer0001"));
    EXPECT_EQ(r.rc, 0);
    // The target's binCmd receives the command with t rewritten to "cmd" and sub set to the mac.
    EXPECT_EQ(field(can, &zarn_subdev_list_t::binCmd),
              R"({"t":"cmd","opt":["Pow"],"p":[0],"mid":"6001","mac":"can0000a","sub":"can0000a"})")
        << cap.text();
    // Unlike a cmd answer, this one carries only the mac, and r is 200 although the CAN device is
    // offline.
    EXPECT_EQ(r.text, R"({"t":"res","r":200,"mac":"can0000a"})");
    EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);

    // Another letter case of either type is a jsonCmd too.
    cap.clear();
    // "CMD" is handled as a jsonCmd, so it still needs a mac.
    r = handle(request_handle_jsonCmd, R"({"t":"CMD","mac":"can0000a","opt":["Pow"],"p":[1]})", blank("peer0001"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, R"({"t":"res","r":200,"mac":"can0000a"})");
}

TEST_F(Handlers, CommandRefusals)
{
    zarn_subdev_ref can = add("can0000a", "6001", DEV_TYPE_CAN, 1);
    struct Case {
        const char *message;
        zarn_subdev_ref dev;
        const char *warning;
    };
    const Case cases[] = {
        {R"({"t":"jsonCmd","opt":["Pow"],"p":[1]})", nullptr, "jsonCmd packet have not 'mac' key!"},
        {R"({"t":"Cmd","opt":["Pow"],"p":[1]})", nullptr, "jsonCmd packet have not 'mac' key!"},
        {R"({"t":"jsonCmd","mac":"X","opt":["Pow"],"p":[1]})", nullptr, "'X' device is not bound!"},
        // A sender that is not registered has no type: it cannot be commanded.
        {R"({"t":"cmd","opt":["Pow"],"p":[1]})", blank("stranger1"), "device type error!"},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        // Cases without a sender of their own arrive from an unregistered peer.
        Reply r = handle(request_handle_jsonCmd, c.message, c.dev ? c.dev : blank("peer0001"));
        EXPECT_EQ(r.rc, -1) << c.message;
        EXPECT_TRUE(r.text.empty());
        EXPECT_TRUE(cap.contains(c.warning)) << cap.text();
        EXPECT_EQ(field(can, &zarn_subdev_list_t::binCmd), ""); // nothing sent
        EXPECT_TRUE(bincmd_retry_list_snapshot().empty());
    }
}
