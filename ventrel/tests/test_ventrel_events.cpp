// Air events and change notices as they come off the local bus, against a real redis-server with
// the package's Lua scripts, real SQLite files and the simulated air scene cloud API. The
// messages are sealed with the simulated API's own cipher code, in the layers the host and the
// cloud use: the envelope under the host random key, the event and its body under the
// application key.
#include "air_events.h"
#include "init_modules.h"
#include "my_database.h"
#include "notices.h"
#include "scene_catalogue.h"
#include "ventrel_main.h"
#include "ventrel_testkit.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;
using zarn_sim::VentoraApi;

namespace {

constexpr const char kHost[] = "a1b2c3d4e5f61234";
constexpr const char kRandomKey[] = "Kq3vB8mN2xR5tY7w";
constexpr const char kAppKey[] = "Hx4kWe7YbQ2nVs9G";
constexpr const char kScenes[] = "/api/v1/scene/upload";

std::string envelope(const std::string &text)
{
    return std::string(R"({"cid":")") + kHost + R"(","tcid":"","uid":0,"t":"pack","i":0,"pack":")" +
           VentoraApi::seal(text, kRandomKey) + "\"}";
}

// An "/AirEvent" message carrying the event text as the cloud seals it.
std::string airEvent(const std::string &event) { return envelope(VentoraApi::seal(event, kAppKey)); }

std::string sceneEvent(const char *name, const std::string &body)
{
    return airEvent(std::string(R"({"event":")") + name + R"(","data":{"msg":")" + VentoraApi::seal(body, kAppKey) + "\"}}");
}

std::string sceneOpen(int sceneId, int roomId, int status)
{
    return sceneEvent("corvel_engine_scene_open", "{\"sceneId\":" + std::to_string(sceneId) + ",\"roomStatus\":{\"roomId\":" +
                                                      std::to_string(roomId) + ",\"status\":" + std::to_string(status) + "}}");
}

class Events : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        store_ = std::make_unique<ventrel_test::CloudHome>(ventrel_test::hostJson(kHost));
        cli("ZADD all:room 1 0 2 3");
        cli("HSET room:0 room_id 0 room_name Home");
        cli("HSET room:3 room_id 3 room_name Bed");
        cli("ZADD all:device 1 Mac_a1");
        cli("HSET device:Mac_a1 mac a1 mid 6036 room_id 3");
        paddingSceneInfo(db());
        loopUpdateScene(db());
        clearAirEventCache();
        resetNoticeState();
    }
    void TearDown() override
    {
        clearAirEventCache();
    }
    zarn_test::TempRoot &root() { return store_->conf.root; }
    std::string db() { return store_->database(); }
    std::string cli(const std::string &args) { return store_->cli(args); }
    size_t uploads() { return store_->cloud().uploads(kScenes).size(); }
    Rows query(const std::string &sql) { return store_->query(sql); }
    void exec(const std::string &sql, const std::vector<std::string> &values = {}) { store_->exec(sql, values); }
    void event(const std::string &message)
    {
        makeAirEventCache("/AirEvent", message);
        drainAirEvents(db());
    }

    std::unique_ptr<ventrel_test::CloudHome> store_;
    ventrel_test::LogLines log_{LogLevel::DEBUG};
};

TEST_F(Events, IntakeRefusesWhatItCannotOpen)
{
    struct Case {
        const char *topic;
        std::string payload, line;
    } cases[] = {
        {"/AirEventX", airEvent("{}"), "Error topic: /AirEventX"},
        {"/AirEvent", "nope", "Unpack Notice payload error..."},
        {"/AirEvent", R"({"cid":"x","pack":7})", "Unpack Notice package error..."},
        {"/AirEvent", R"({"pack":""})", "AirAesDecrypt failed, empty result"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        makeAirEventCache(c.topic, c.payload);
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_EQ(airEventCacheSize(), 0u);
    }
    makeAirEventCache("/AirEvent", airEvent(R"({"event":"x"})"));
    EXPECT_EQ(airEventCacheSize(), 1u);
    EXPECT_TRUE(log_.contains("CommunicationServer: received /AirEvent information: " + VentoraApi::seal(R"({"event":"x"})", kAppKey) +
                              "\n ......"));
}

TEST_F(Events, CacheHoldsAThousandAndIsDrainedNewestFirst)
{
    for (int n = 0; n <= 1000; ++n)
        makeAirEventCache("/AirEvent", airEvent("bad-" + std::to_string(n)));
    EXPECT_EQ(airEventCacheSize(), 1000u);
    EXPECT_EQ(log_.count("AirEvent cache is full, discard oldest data"), 1u);
    drainAirEvents(db());
    EXPECT_EQ(airEventCacheSize(), 0u);
    EXPECT_TRUE(log_.contains("CommunicationServer: remaining pending data number: 1000 ......"));
    EXPECT_TRUE(log_.contains("CommunicationServer: NO air data need process....."));
    std::vector<std::string> order;
    for (const std::string &line : log_.lines())
        if (size_t at = line.find("communicationServer: Error after: bad-"); at != std::string::npos)
            order.push_back(line.substr(at + 38, line.find('\n', at) - at - 38));
    ASSERT_EQ(order.size(), 1000u);
    EXPECT_EQ(order.front(), "1000");
    EXPECT_EQ(order[1], "999");
    EXPECT_EQ(order.back(), "1") << "the oldest went";
}

TEST_F(Events, SceneOpenInterruptsOpenScenesAndUploadsOnAChange)
{
    exec("update scene_tb set status = 1 where sceneName = 'warm_0'");
    event(sceneOpen(101, 0, 1));
    EXPECT_EQ(query("select sceneName, status, is_new from scene_tb where roomId = '0' order by sceneName"),
              (Rows{{"cool_0", "1", "0"}, {"fresh_0", "0", "1"}, {"warm_0", "2", "1"}}));
    EXPECT_EQ(uploads(), 1u);
    EXPECT_TRUE(log_.contains("CommunicationServer: Receive Scene open info......"));
    EXPECT_TRUE(log_.contains("CommunicationServer: scene status now is [1],sqlite scene status is [0]..."));
    EXPECT_TRUE(log_.contains("CommunicationServer: Scene Open Status update......"));
    EXPECT_TRUE(log_.contains("CommunicationServer: AirEvent information processed........"));

    // The same again: the open scene is interrupted, and the status read before that matches.
    event(sceneOpen(101, 0, 1));
    EXPECT_EQ(query("select status from scene_tb where sceneName = 'cool_0'"), (Rows{{"2"}}));
    EXPECT_EQ(uploads(), 1u);

    // A change with is_new already 0 changes the status and uploads.
    event(sceneOpen(101, 0, 0));
    EXPECT_EQ(query("select status, is_new from scene_tb where sceneName = 'cool_0'"), (Rows{{"0", "0"}}));
    EXPECT_EQ(uploads(), 2u);

    // A scene that is not in the table: open scenes are interrupted all the same, no upload.
    exec("update scene_tb set status = 1 where sceneName = 'cool_3'");
    event(sceneOpen(999, 0, 1));
    EXPECT_EQ(query("select status from scene_tb where sceneName = 'cool_3'"), (Rows{{"2"}}));
    EXPECT_EQ(uploads(), 2u);
}

TEST_F(Events, SceneTargetsAndRefreshes)
{
    exec("create table writes (name)");
    exec("create trigger counted after update of targets on scene_tb begin insert into writes values (new.sceneName); end");
    event(sceneEvent("corvel_engine_scene", R"({"sceneId":101,"roomId":3,"targets":{"tagTemp":24,"fan":[1,2]}})"));
    EXPECT_EQ(query("select targets from scene_tb where sceneName = 'cool_3'"), (Rows{{R"({"tagTemp":24,"fan":[1,2]})"}}));
    EXPECT_TRUE(log_.contains(R"(CommunicationServer: target Now : {"tagTemp":24,"fan":[1,2]}; database target Now: {"tagTemp":26})"));
    event(sceneEvent("corvel_engine_scene", R"({"sceneId":101,"roomId":3,"targets":{"tagTemp":24,"fan":[1,2]}})"));
    EXPECT_EQ(query("select name from writes"), (Rows{{"cool_3"}})) << "equal targets are not written";
    EXPECT_EQ(uploads(), 0u) << "no upload for targets";
    // Backslashes go before the body is read.
    event(sceneEvent("corvel_engine_scene", R"({"sceneId":101,"roomId":3,"targets":[\"a\\b"]})"));
    EXPECT_EQ(query("select targets from scene_tb where sceneName = 'cool_3'"), (Rows{{R"(["ab"])"}}));
    // Scene and room ids beyond 32 bits are read whole.
    exec("update scene_tb set id = 3000000000, roomId = '4000000000' where sceneName = 'cool_3'");
    event(sceneEvent("corvel_engine_scene", R"({"sceneId":3000000000,"roomId":4000000000,"targets":[5]})"));
    EXPECT_EQ(query("select targets from scene_tb where sceneName = 'cool_3'"), (Rows{{"[5]"}})) << log_.text();

    event(airEvent(R"({"event":"corvel_engine_scene_refresh"})"));
    event(airEvent(R"({"event":"corvel_engine_scene_click","data":7})"));
    EXPECT_EQ(uploads(), 2u);
    EXPECT_EQ(log_.count("CommunicationServer: User clicks on the ventora inlet......"), 2u);
    log_.clear();
    event(airEvent(R"({"event":"corvel_engine_other","data":{}})"));
    EXPECT_TRUE(log_.contains("CommunicationServer: AirEvent information processed........"));
    EXPECT_EQ(uploads(), 2u);
}

TEST_F(Events, AFailingEventLeavesTheNextOnesTheirTurn)
{
    exec("update scene_tb set is_new = 'x' where sceneName = 'cool_3'");
    makeAirEventCache("/AirEvent", airEvent(R"({"event":"corvel_engine_scene_refresh"})"));
    makeAirEventCache("/AirEvent", sceneOpen(101, 3, 1));
    makeAirEventCache("/AirEvent", sceneEvent("corvel_engine_scene_open", R"({"sceneId":101})"));
    drainAirEvents(db());
    EXPECT_TRUE(log_.contains("CommunicationServer: scene open event without sceneId, roomId or status, dropped......"));
    EXPECT_TRUE(log_.contains("Error: stoi ..."));
    EXPECT_EQ(uploads(), 1u) << "the refresh, handled last, still ran";
}

TEST_F(Events, ScriptPackAnnouncement)
{
    exec("insert into host_info (host_ver, scene_ver) values (?, ?)", {"v1.0.0", "V1.0.3"});
    auto update = [](const std::string &body) {
        return airEvent(R"({"event":"corvel_engine_update_program","data":")" + VentoraApi::seal(body, kAppKey) + "\"}");
    };
    event(update(R"({"md5":"abc","uuid":"u1","version":"v1.0.0_V1.0.4","type":2})"));
    ScriptUpdate u = scriptUpdate();
    EXPECT_TRUE(u.updateStatus);
    EXPECT_EQ(u.md5, "abc");
    EXPECT_EQ(VentoraApi::openCloudBody("{\"pkcs\":\"" + u.urlStr + "\"}", kAppKey),
              "{\"mac\":\"a1b2c3d4e5f61234\",\"uuid\":\"u1\",\"version\":\"v1.0.0_V1.0.4\",\"type\":2}\n");
    EXPECT_TRUE(log_.contains("CoqwmmunicationServer: local Script version: V1.0.3, cloud Script version: V1.0.4, Start update scripts pack..........."));
    EXPECT_TRUE(log_.contains("CommunicationServer: System check success,need download scripts pack, version: V1.0.4 url: "
                              "https://127.0.0.1:8443/api/v1/scripts/download"));
    const std::string kept = u.urlStr;

    event(update(R"({"md5":"def","uuid":"u2","version":"v1.0.0_V1.0.3","type":2})"));
    u = scriptUpdate();
    EXPECT_FALSE(u.updateStatus);
    EXPECT_EQ(u.md5, "def");
    EXPECT_EQ(u.urlStr, kept) << "kept from the last update that was due";
    EXPECT_TRUE(log_.contains("CommunicationServer: System check success,don't need download scripts pack, version: V1.0.3"));

    // A host program older than the cloud's: no look at the scripts.
    event(update(R"({"md5":"g","uuid":"u3","version":"v1.1.0_V9.0.0","type":2})"));
    EXPECT_FALSE(scriptUpdate().updateStatus);
    EXPECT_TRUE(log_.contains("CommunicationServer: local Air version: v1.0.0, cloud Air version: v1.1.0, AirScripts don't need update........"));

    // Bodies that cannot be used keep what the last one left, without the closing line.
    log_.clear();
    event(update("not json"));
    event(update(R"({"md5":"h","uuid":"u4","version":"nounderscore","type":2})"));
    event(update(R"({"md5":")" + std::string(1024, 'm') + R"(","uuid":"u5","version":"v1_V2","type":2})"));
    EXPECT_TRUE(log_.contains("cJSON Error: not json"));
    EXPECT_TRUE(log_.contains("CommunicationServer: md5 over 1023 characters, script pack event dropped......"));
    EXPECT_FALSE(log_.contains("CommunicationServer: AirEvent information processed........"));
    EXPECT_EQ(scriptUpdate().md5, "g");
    // Versions that are no numbers count as no update.
    event(update(R"({"md5":"i","uuid":"u6","version":"vx.0.0_V1.0.4","type":2})"));
    EXPECT_FALSE(scriptUpdate().updateStatus);
    EXPECT_TRUE(log_.contains("Error: stoi ..."));
}

TEST_F(Events, NoticeKinds)
{
    struct Case {
        const char *topic;
        std::string payload, line;
    } cases[] = {
        {"/notice", envelope(R"({"type":1})"), "房间变动通知"},
        {"/notice", envelope(R"({"type":2,"x":1})"), "notice非房间、设备变动，暂不处理，type:2"},
        {"/notice", envelope(R"({"kind":1})"), "Unpack Notice type error..."},
        {"/notice", envelope(R"({"type":"1"})"), "Unpack Notice type error..."},
        {"/notice", envelope("no json"), "Notice package Aes decrypt error..."},
        {"/notice", "no json", "Unpack Notice payload error..."},
        {"/notice", R"({"pack":null})", "Unpack Notice package error..."},
        {"//notice/7", envelope(R"({"type":1})"), "Error topic: //notice/7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        log_.clear();
        makeNoticeCache(c.topic, c.payload);
        EXPECT_TRUE(log_.contains(c.line)) << log_.text();
    }
    EXPECT_EQ(uploads(), 0u);
}

TEST_F(Events, DeviceNoticesOneSecondApartUploadOncePerFiveSeconds)
{
    ventrel_test::ManualTime time;
    std::vector<int> uploadedAt;
    for (int t = 0; t <= 10; ++t) {
        if (t < 10)
            makeNoticeCache("/notice", envelope(R"({"type":0})"));
        if (deviceNoticeStep(db(), kHost))
            uploadedAt.push_back(t);
        time.advance(1s);
    }
    EXPECT_EQ(uploadedAt, (std::vector<int>{0, 5, 10})) << "at once, then once per 5 s, and once after the last";
    EXPECT_EQ(uploads(), 3u);
    EXPECT_EQ(log_.count("设备变动通知"), 10u);
    EXPECT_TRUE(log_.contains("设备变动：间隔1秒（不足5秒），合并处理"));
    EXPECT_TRUE(log_.contains("设备变动：间隔5秒，发送通知"));
    EXPECT_EQ(log_.count("检测到设备变动，执行统一处理"), 3u);

    // After a quiet time the next notice uploads at once; without one nothing runs.
    time.advance(60s);
    EXPECT_FALSE(deviceNoticeStep(db(), kHost));
    makeNoticeCache("/notice", envelope(R"({"type":0})"));
    EXPECT_TRUE(deviceNoticeStep(db(), kHost));
    EXPECT_EQ(uploads(), 4u);
}

} // namespace
