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
#include "version_check.h"
#include "zarn_archive.h"
#include "zarn_settings.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;
using zarn_sim::VentoraApi;

namespace {

// The envelope's cid, and the mac the tests expect inside sealed download requests.
constexpr const char kHost[] = "a1b2c3d4e5f61234";
// Key that envelope() seals the outer pack with.
constexpr const char kRandomKey[] = "Kq3vB8mN2xR5tY7w";
// Key for the inner layers: the event text, scene bodies and script pack bodies, and the key the
// sealed download request is opened with.
constexpr const char kAppKey[] = "Hx3aOs3UyP0dGe8B";
// Upload path whose received bodies uploads() counts.
constexpr const char kScenes[] = "/api/v1/scene/upload";

// Builds a bus message whose pack member is the given text sealed under kRandomKey.
std::string envelope(const std::string &text)
{
    return std::string(R"({"cid":")") + kHost + R"(","tcid":"","uid":0,"t":"pack","i":0,"pack":")" +
           VentoraApi::seal(text, kRandomKey) + "\"}";
}

// An "/AirEvent" message carrying the event text as the cloud seals it.
std::string airEvent(const std::string &event) { return envelope(VentoraApi::seal(event, kAppKey)); }

// A scene event: the body is sealed under kAppKey into data.msg, and the whole event is sealed
// again by airEvent.
std::string sceneEvent(const char *name, const std::string &body)
{
    return airEvent(std::string(R"({"event":")") + name + R"(","data":{"msg":")" + VentoraApi::seal(body, kAppKey) + "\"}}");
}

// Body of a scene-open event for one scene, with the room and status it should take.
std::string sceneOpen(int sceneId, int roomId, int status)
{
    return sceneEvent("corvel_engine_scene_open", "{\"sceneId\":" + std::to_string(sceneId) + ",\"roomStatus\":{\"roomId\":" +
                                                      std::to_string(roomId) + ",\"status\":" + std::to_string(status) + "}}");
}

class Events : public ::testing::Test {
protected:
    // Every test starts from rooms 0 (Home) and 3 (Bed) and device a1, model 6036, in room 3.
    // paddingSceneInfo and loopUpdateScene fill scene_tb. The tests rely on rows cool_0, warm_0,
    // fresh_0 and cool_3, where scene id 101 is the cool scene of each room.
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
        // The event cache and notice state are process-wide, so each test clears them before it
        // starts.
        clearAirEventCache();
        resetNoticeState();
    }
    void TearDown() override
    {
        // Clears events a test left queued so they are not handled in the next test.
        clearAirEventCache();
    }
    zarn_test::TempRoot &root() { return store_->conf.root; }
    std::string db() { return store_->database(); }
    std::string cli(const std::string &args) { return store_->cli(args); }
    size_t uploads() { return store_->cloud().uploads(kScenes).size(); }
    zarn_sim::VentoraApi &api() { return store_->cloud().api(); }
    Rows query(const std::string &sql) { return store_->query(sql); }
    void exec(const std::string &sql, const std::vector<std::string> &values = {}) { store_->exec(sql, values); }
    // Queues one message and drains the queue at once, so the effects are complete when event()
    // returns.
    void event(const std::string &message)
    {
        makeAirEventCache("/AirEvent", message);
        drainAirEvents(db());
    }

    std::unique_ptr<ventrel_test::CloudHome> store_;
    // DEBUG level so that lines logged below INFO can be checked.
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
    // Each refused message (wrong topic, payload not JSON, pack not a text, pack that opens to
    // nothing) is logged and leaves the cache empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        makeAirEventCache(c.topic, c.payload);
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_EQ(airEventCacheSize(), 0u);
    }
    makeAirEventCache("/AirEvent", airEvent(R"({"event":"x"})"));
    EXPECT_EQ(airEventCacheSize(), 1u);
    // The received line shows the event still sealed under kAppKey: the intake opens only the
    // outer layer.
    EXPECT_TRUE(log_.contains("CommunicationServer: received /AirEvent information: " + VentoraApi::seal(R"({"event":"x"})", kAppKey) +
                              "\n ......"));
}

TEST_F(Events, CacheHoldsAThousandAndIsDrainedNewestFirst)
{
    // 1001 messages go into a cache that holds 1000, so the oldest, "bad-0", is discarded once.
    for (int n = 0; n <= 1000; ++n)
        makeAirEventCache("/AirEvent", airEvent("bad-" + std::to_string(n)));
    EXPECT_EQ(airEventCacheSize(), 1000u);
    EXPECT_EQ(log_.count("AirEvent cache is full, discard oldest data"), 1u);
    drainAirEvents(db());
    EXPECT_EQ(airEventCacheSize(), 0u);
    EXPECT_TRUE(log_.contains("CommunicationServer: remaining pending data number: 1000 ......"));
    EXPECT_TRUE(log_.contains("CommunicationServer: NO air data need process....."));
    std::vector<std::string> order;
    // 38 is the length of "communicationServer: Error after: bad-", so the substring is the
    // message number up to the line end.
    for (const std::string &line : log_.lines())
        if (size_t at = line.find("communicationServer: Error after: bad-"); at != std::string::npos)
            order.push_back(line.substr(at + 38, line.find('\n', at) - at - 38));
    ASSERT_EQ(order.size(), 1000u);
    // The drain handles the newest first (1000, 999, ...) and ends with 1.
    EXPECT_EQ(order.front(), "1000");
    EXPECT_EQ(order[1], "999");
    EXPECT_EQ(order.back(), "1") << "the oldest went";
}

TEST_F(Events, SceneOpenInterruptsOpenScenesAndUploadsOnAChange)
{
    // warm_0 is open in room 0 before cool_0 (id 101) is opened there.
    exec("update scene_tb set status = 1 where sceneName = 'warm_0'");
    event(sceneOpen(101, 0, 1));
    // cool_0 becomes 1 with is_new cleared to 0. warm_0 is interrupted (2), and fresh_0 stays as
    // it was. The change from 0 to 1 caused one upload.
    EXPECT_EQ(query("select sceneName, status, is_new from scene_tb where roomId = '0' order by sceneName"),
              (Rows{{"cool_0", "1", "0"}, {"fresh_0", "0", "1"}, {"warm_0", "2", "1"}}));
    EXPECT_EQ(uploads(), 1u);
    EXPECT_TRUE(log_.contains("CommunicationServer: Receive Scene open info......"));
    EXPECT_TRUE(log_.contains("CommunicationServer: scene status now is [1],sqlite scene status is [0]..."));
    EXPECT_TRUE(log_.contains("CommunicationServer: Scene Open Status update......"));
    EXPECT_TRUE(log_.contains("CommunicationServer: AirEvent information processed........"));

    // The same again, with another scene of the room open and the scene of the same id in another
    // room: the target keeps running, both others are interrupted, and the unchanged status
    // uploads nothing.
    exec("update scene_tb set status = 1 where sceneName in ('warm_0', 'cool_3')");
    // cool_0 stays 1. Both warm_0 and cool_3, the same id in room 3, are interrupted. The stored
    // and new status are both 1, so nothing is uploaded.
    event(sceneOpen(101, 0, 1));
    EXPECT_EQ(query("select sceneName, status from scene_tb where status != 0 order by sceneName"),
              (Rows{{"cool_0", "1"}, {"cool_3", "2"}, {"warm_0", "2"}}));
    EXPECT_TRUE(log_.contains("CommunicationServer: scene status now is [1],sqlite scene status is [1]..."));
    EXPECT_EQ(uploads(), 1u);

    // A change with is_new already 0 changes the status and uploads.
    event(sceneOpen(101, 0, 0));
    // The status goes from 1 to 0, and this change uploads even though is_new is already 0.
    EXPECT_EQ(query("select status, is_new from scene_tb where sceneName = 'cool_0'"), (Rows{{"0", "0"}}));
    EXPECT_EQ(uploads(), 2u);

    // A scene that is not in the table: open scenes are interrupted all the same, no upload.
    exec("update scene_tb set status = 1 where sceneName = 'cool_3'");
    event(sceneOpen(999, 0, 1));
    EXPECT_EQ(query("select status from scene_tb where sceneName = 'cool_3'"), (Rows{{"2"}}));
    EXPECT_EQ(uploads(), 2u);

    // A status other than off, on or interrupted is the cloud's to give: stored and uploaded as sent.
    event(sceneOpen(101, 0, 3));
    EXPECT_EQ(query("select status from scene_tb where sceneName = 'cool_0'"), (Rows{{"3"}}));
    ASSERT_EQ(uploads(), 3u);
    EXPECT_NE(store_->cloud().uploads(kScenes)[2].find(R"({"roomId":0,"roomName":"全屋","status":3,)"), std::string::npos)
        << store_->cloud().uploads(kScenes)[2];
}

TEST_F(Events, SceneTargetsAndRefreshes)
{
    // The trigger records each write to targets, so an equal value that is written anyway would
    // show as a second row.
    exec("create table writes (name)");
    exec("create trigger counted after update of targets on scene_tb begin insert into writes values (new.sceneName); end");
    // The targets object is stored as compact JSON text. The log shows it next to the earlier
    // value {"tagTemp":26}.
    event(sceneEvent("corvel_engine_scene", R"({"sceneId":101,"roomId":3,"targets":{"tagTemp":24,"fan":[1,2]}})"));
    EXPECT_EQ(query("select targets from scene_tb where sceneName = 'cool_3'"), (Rows{{R"({"tagTemp":24,"fan":[1,2]})"}}));
    EXPECT_TRUE(log_.contains(R"(CommunicationServer: target Now : {"tagTemp":24,"fan":[1,2]}; database target Now: {"tagTemp":26})"));
    event(sceneEvent("corvel_engine_scene", R"({"sceneId":101,"roomId":3,"targets":{"tagTemp":24,"fan":[1,2]}})"));
    EXPECT_EQ(query("select name from writes"), (Rows{{"cool_3"}})) << "equal targets are not written";
    EXPECT_EQ(uploads(), 0u) << "no upload for targets";
    // Backslashes go before the body is read.
    event(sceneEvent("corvel_engine_scene", R"({"sceneId":101,"roomId":3,"targets":[\"a\\b"]})"));
    // Every backslash in the body is removed before parsing, so [\"a\\b"] becomes ["ab"].
    EXPECT_EQ(query("select targets from scene_tb where sceneName = 'cool_3'"), (Rows{{R"(["ab"])"}}));
    // Scene and room ids beyond 32 bits are read whole.
    exec("update scene_tb set id = 3000000000, roomId = '4000000000' where sceneName = 'cool_3'");
    event(sceneEvent("corvel_engine_scene", R"({"sceneId":3000000000,"roomId":4000000000,"targets":[5]})"));
    EXPECT_EQ(query("select targets from scene_tb where sceneName = 'cool_3'"), (Rows{{"[5]"}})) << log_.text();

    event(airEvent(R"({"event":"corvel_engine_scene_refresh"})"));
    event(airEvent(R"({"event":"corvel_engine_scene_click","data":7})"));
    // The refresh and the click each caused one upload, and the click also logs its line.
    EXPECT_EQ(uploads(), 2u);
    EXPECT_EQ(log_.count("CommunicationServer: User clicks on the ventora inlet......"), 2u);
    log_.clear();
    // An unknown event name is processed without an error and without an upload.
    event(airEvent(R"({"event":"corvel_engine_other","data":{}})"));
    EXPECT_TRUE(log_.contains("CommunicationServer: AirEvent information processed........"));
    EXPECT_EQ(uploads(), 2u);
}

TEST_F(Events, AFailingEventLeavesTheNextOnesTheirTurn)
{
    // The 'x' in cool_3's is_new makes the scene open for room 3 fail with the stoi error.
    exec("update scene_tb set is_new = 'x' where sceneName = 'cool_3'");
    makeAirEventCache("/AirEvent", airEvent(R"({"event":"corvel_engine_scene_refresh"})"));
    makeAirEventCache("/AirEvent", sceneOpen(101, 3, 1));
    makeAirEventCache("/AirEvent", sceneEvent("corvel_engine_scene_open", R"({"sceneId":101})"));
    // Drained newest first: the open without roomStatus is dropped, then the open for room 3
    // fails, then the refresh still uploads.
    drainAirEvents(db());
    EXPECT_TRUE(log_.contains("CommunicationServer: scene open event without sceneId, roomId or status, dropped......"));
    EXPECT_TRUE(log_.contains("Error: stoi ..."));
    EXPECT_EQ(uploads(), 1u) << "the refresh, handled last, still ran";
}

// A scene's status and a pack's "type" are whatever an int holds: a number past int (which a
// saturating cast would turn into a value of its own) or no number at all is treated as a missing
// member, and the event changes nothing; a fraction is dropped. Any status an int holds is stored
// (and interrupts the open scenes) as the cloud sent it.
TEST_F(Events, NumbersOutsideTheirRangeCountAsMissing)
{
    struct StatusCase {
        const char *status;
        const char *stored; // cool_3's status afterwards; null: the event was dropped
    } statuses[] = {
        {"1", "1"},          {"2", "2"},         {"0.9", "0"},          {"2.5", "2"},
        {"-0.5", "0"},       {"3", "3"},         {"-1", "-1"},          {"7.5", "7"},
        {"2147483647", "2147483647"},            {"-2147483648", "-2147483648"},
        {"3000000000", nullptr}, {"2147483648", nullptr}, {"-2147483649", nullptr},
        {"-1e19", nullptr},  {"1e999", nullptr}, {"\"1\"", nullptr},
    };
    // Each case resets every status, opens warm_0 and sends an open for scene 101 in room 3.
    // Fractions are cut toward zero: 2.5 gives 2 and -0.5 gives 0. 2147483648 and 1e999 drop the
    // event.
    for (const StatusCase &c : statuses) {
        SCOPED_TRACE(c.status);
        exec("update scene_tb set status = 0");
        exec("update scene_tb set status = 1 where sceneName = 'warm_0'");
        log_.clear();
        event(sceneEvent("corvel_engine_scene_open",
                         std::string(R"({"sceneId":101,"roomStatus":{"roomId":3,"status":)") + c.status + "}}"));
        const Rows cool = query("select status from scene_tb where sceneName = 'cool_3'");
        const Rows warm = query("select status from scene_tb where sceneName = 'warm_0'");
        if (c.stored != nullptr) {
            EXPECT_EQ(cool, (Rows{{c.stored}}));
            EXPECT_EQ(warm, (Rows{{"2"}})) << "the open scene is interrupted";
        } else {
            EXPECT_TRUE(log_.contains("CommunicationServer: scene open event without sceneId, roomId or status, dropped......"));
            EXPECT_EQ(cool, (Rows{{"0"}}));
            EXPECT_EQ(warm, (Rows{{"1"}})) << "nothing is interrupted";
        }
    }

    // A host row with program v1.0.0 and scripts V1.0.3, for the version comparison that script
    // pack events make.
    exec("insert into host_info (host_ver, scene_ver) values (?, ?)", {"v1.0.0", "V1.0.3"});
    // The type is checked through the request the host keeps. 2.9 is cut to 2, the int limits
    // pass, and anything beyond them or quoted drops the event.
    struct TypeCase {
        const char *type;
        const char *sent; // "type" of the kept download request; null: the event was dropped
    } types[] = {
        {"2.9", "2"},           {"-2147483648", "-2147483648"}, {"2147483647", "2147483647"},
        {"2147483648", nullptr}, {"-2147483649", nullptr},       {"1e19", nullptr},
        {"-1e999", nullptr},     {"\"2\"", nullptr},
    };
    int n = 0;
    for (const TypeCase &c : types) {
        SCOPED_TRACE(c.type);
        log_.clear();
        // A fresh md5 per case tells a kept request apart from the one the previous case left.
        const std::string md5 = "m" + std::to_string(++n);
        const std::string body = R"({"md5":")" + md5 + R"(","uuid":"u","version":"v1.0.0_V1.0.4","type":)" + c.type + "}";
        const ScriptUpdate before = scriptUpdate();
        event(airEvent(R"({"event":"corvel_engine_update_program","data":")" + VentoraApi::seal(body, kAppKey) + "\"}"));
        const ScriptUpdate after = scriptUpdate();
        if (c.sent != nullptr) {
            EXPECT_EQ(after.md5, md5);
            // urlStr holds the sealed request, which openCloudBody opens with kAppKey. It carries
            // the host mac, the uuid, the version and the type as read.
            EXPECT_EQ(VentoraApi::openCloudBody("{\"pkcs\":\"" + after.urlStr + "\"}", kAppKey),
                      std::string(R"({"mac":"a1b2c3d4e5f61234","uuid":"u","version":"v1.0.0_V1.0.4","type":)") + c.sent + "}\n");
        } else {
            // A dropped body is logged whole, and the md5 and request stay as the previous case
            // left them.
            EXPECT_TRUE(log_.contains("cJSON Error: " + body));
            EXPECT_EQ(after.md5, before.md5);
            EXPECT_EQ(after.urlStr, before.urlStr);
        }
    }
}

TEST_F(Events, ScriptPackAnnouncement)
{
    exec("insert into host_info (host_ver, scene_ver) values (?, ?)", {"v1.0.0", "V1.0.3"});
    auto update = [](const std::string &body) {
        return airEvent(R"({"event":"corvel_engine_update_program","data":")" + VentoraApi::seal(body, kAppKey) + "\"}");
    };
    // Program v1.0.0 equals the local one and scripts V1.0.4 is newer than V1.0.3, so the pack
    // becomes due.
    event(update(R"({"md5":"abc","uuid":"u1","version":"v1.0.0_V1.0.4","type":2})"));
    ScriptUpdate u = scriptUpdate();
    EXPECT_TRUE(u.updateStatus);
    EXPECT_EQ(u.md5, "abc");
    EXPECT_EQ(VentoraApi::openCloudBody("{\"pkcs\":\"" + u.urlStr + "\"}", kAppKey),
              "{\"mac\":\"a1b2c3d4e5f61234\",\"uuid\":\"u1\",\"version\":\"v1.0.0_V1.0.4\",\"type\":2}\n");
    EXPECT_TRUE(log_.contains("CoqwmmunicationServer: local Script version: V1.0.3, cloud Script version: V1.0.4, Start update scripts pack..........."));
    EXPECT_TRUE(log_.contains("CommunicationServer: System check success,need download scripts pack, version: V1.0.4 url: "
                              "https://127.0.0.1:8443/api/v1/scripts/download"));
    // The sealed request of this due update, compared below after an update that is not due.
    const std::string kept = u.urlStr;

    // Scripts V1.0.3 equal the local ones: not due, the md5 is still taken, and the request is
    // kept.
    event(update(R"({"md5":"def","uuid":"u2","version":"v1.0.0_V1.0.3","type":2})"));
    u = scriptUpdate();
    EXPECT_FALSE(u.updateStatus);
    EXPECT_EQ(u.md5, "def");
    EXPECT_EQ(u.urlStr, kept) << "kept from the last update that was due";
    EXPECT_TRUE(log_.contains("CommunicationServer: System check success,don't need download scripts pack, version: V1.0.3"));

    // A host program older than the cloud's: no look at the scripts.
    event(update(R"({"md5":"g","uuid":"u3","version":"v1.1.0_V9.0.0","type":2})"));
    // The cloud's program v1.1.0 is newer than the local v1.0.0, so the script versions are not
    // compared and nothing is due.
    EXPECT_FALSE(scriptUpdate().updateStatus);
    EXPECT_TRUE(log_.contains("CommunicationServer: local Air version: v1.0.0, cloud Air version: v1.1.0, AirScripts don't need update........"));

    // Bodies that cannot be used keep what the last one left, without the closing line.
    log_.clear();
    // Not JSON, a version without "_", and an md5 of 1024 characters: each leaves md5 "g" from the
    // last usable body.
    event(update("not json"));
    event(update(R"({"md5":"h","uuid":"u4","version":"nounderscore","type":2})"));
    event(update(R"({"md5":")" + std::string(1024, 'm') + R"(","uuid":"u5","version":"v1_V2","type":2})"));
    EXPECT_TRUE(log_.contains("cJSON Error: not json"));
    EXPECT_TRUE(log_.contains("CommunicationServer: md5 over 1023 characters, script pack event dropped......"));
    EXPECT_FALSE(log_.contains("CommunicationServer: AirEvent information processed........"));
    EXPECT_EQ(scriptUpdate().md5, "g");
    // Versions that are no numbers count as no update.
    event(update(R"({"md5":"i","uuid":"u6","version":"vx.0.0_V1.0.4","type":2})"));
    // "vx" cannot be read as a number, so the stoi error is logged and the pack is not due.
    EXPECT_FALSE(scriptUpdate().updateStatus);
    EXPECT_TRUE(log_.contains("Error: stoi ..."));
}

// A script pack that an announcement made due, installed by the routine nothing starts: only
// while no scene runs, downloaded over HTTPS with the sealed request, checked against the
// announced MD5, checked whole and unpacked into the scene folder alone; no script runs.
TEST_F(Events, ScriptPackIsInstalledOnceNoSceneRuns)
{
    namespace fs = std::filesystem;
    // scene_running 1 makes the installer wait before fetching anything.
    exec("insert into host_info (host_ver, scene_ver, scene_running) values (?, ?, ?)", {"v1.0.0", "V1.0.3", "1"});
    // The package's own update script must never run: it would leave its mark.
    root().write("/data/taldero/ventora/zarn_ventora_update.sh", "#!/bin/sh\ntouch \"$ZARN_ROOT/ran\"\n", 0755);
    // Writes each member under /pack, archives them as a .tar.gz under their member names and
    // returns the archive's bytes.
    auto pack = [&](const std::vector<std::pair<std::string, std::string>> &members) {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto &[name, text] : members) {
            root().write("/pack/" + name, text);
            files.push_back({root().at("/pack/" + name), name});
        }
        const std::string path = root().at("/pack.tar.gz");
        EXPECT_EQ(zarn_archive_create_tgz(path, files), 0);
        return ventrel_test::fileText(path);
    };
    // The MD5 of the bytes as hex, taken from the first 32 characters of openssl md5 -r.
    auto md5Of = [&](const std::string &bytes) {
        root().write("/md5.in", bytes);
        const std::string out = zarn_test::sh("openssl md5 -r '" + root().at("/md5.in") + "'");
        return out.substr(0, 32);
    };
    // Announces the pack version v1.0.0_V1.0.4 with the given md5. Program v1.0.0 matches and
    // V1.0.4 is newer, so it must be due.
    auto announce = [&](const std::string &md5) {
        const std::string body = R"({"md5":")" + md5 + R"(","uuid":"u1","version":"v1.0.0_V1.0.4","type":2})";
        event(airEvent(R"({"event":"corvel_engine_update_program","data":")" + VentoraApi::seal(body, kAppKey) + "\"}"));
        ASSERT_TRUE(scriptUpdate().updateStatus);
    };
    const std::string scenes = root().at("/data/taldero/ventora/scene_scripts");
    const std::string download = "/api/v1/scripts/download";
    const std::string good = pack({{"cool.sh", "#!/bin/sh\necho new cool\n"}, {"night.sh", "#!/bin/sh\necho night\n"}});
    api().downloadBody(good);
    announce(md5Of(good));

    // A scene runs: nothing is fetched; 20 s later none runs and the pack is installed.
    ventrel_test::ManualTime time;
    // The replaced sleep clears scene_running during the first wait. The installer therefore
    // sleeps 20 s once and then installs.
    time.onSleep([&](int) { exec("update host_info set scene_running = ?", {"0"}); });
    updateScripts(db());
    EXPECT_EQ(time.sleeps(), std::vector<std::chrono::milliseconds>{20s});
    EXPECT_TRUE(log_.contains("CommunicationServer: Start update scene scripts........................."));
    EXPECT_EQ(ventrel_test::fileText(scenes + "/cool.sh"), "#!/bin/sh\necho new cool\n");
    EXPECT_EQ(ventrel_test::fileText(scenes + "/night.sh"), "#!/bin/sh\necho night\n");
    // Only the pack's members are written, so warm.sh from the earlier scene set remains.
    EXPECT_TRUE(fs::exists(scenes + "/warm.sh")) << "the other scripts stay";
    EXPECT_EQ(ventrel_test::fileText(root().at("/data/taldero/ventora/zarn_ventora_scripts.tar.gz")), good);
    // The download is kept under its own name once done, and no .part file stays behind.
    EXPECT_FALSE(fs::exists(root().at("/data/taldero/ventora/zarn_ventora_scripts.tar.gz.part")));
    EXPECT_FALSE(scriptUpdate().updateStatus);
    EXPECT_TRUE(upDateOk.load());
    const auto fetched = api().requestsTo(download);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_TRUE(fetched[0].tokenValid);
    EXPECT_EQ(fetched[0].plain, "{\"mac\":\"a1b2c3d4e5f61234\",\"uuid\":\"u1\",\"version\":\"v1.0.0_V1.0.4\",\"type\":2}\n")
        << "the sealed download request reached the API";
    // Nothing is due any more, so the call returns false without another download request.
    EXPECT_FALSE(updateScriptsOnce(db())) << "nothing due any more";
    EXPECT_EQ(api().requestsTo(download).size(), 1u);

    // Packs that are not installed: each leaves the scene folder and upDateOk as a failure has it.
    struct Case {
        // Each case announces a pack, arranges the failure, then expects updateScriptsOnce to
        // return false. The scene folder still holds the first install's cool.sh, and the pack is
        // still due.
        const char *what;
        std::string bytes;
        std::string md5; // "" : the bytes' own
        std::function<void()> arrange;
        std::string line;
    } cases[] = {
        {"another MD5", good, std::string(32, '0'), nullptr, "CommunicationServer: scripts pack md5 "},
        {"a member outside the folder", pack({{"cool.sh", "x"}, {"../ventora.db", "x"}}), "", nullptr,
         "CommunicationServer: scripts pack refused, nothing of it installed......"},
        {"a cut package", good.substr(0, good.size() / 2), "", nullptr,
         "CommunicationServer: scripts pack refused, nothing of it installed......"},
        {"refused by the API", good, "", [&] { api().answer(download, zarn_sim::VentoraAnswer::forbidden); },
         "CommunicationServer: scripts pack download failed......"},
        {"over the download bound", good, "",
         [&] {
             root().write("/etc/zarn/settings.json", R"({"ca_file": "/etc/zarn/ca.pem", "ventora_download_max": 64})");
             zarn_settings_reload();
         },
         "CommunicationServer: scripts pack download failed......"},
    };
    // The answer is reset to ok on every case because the "refused by the API" case leaves it
    // forbidden.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        api().downloadBody(c.bytes);
        api().answer(download, zarn_sim::VentoraAnswer::ok);
        announce(c.md5.empty() ? md5Of(c.bytes) : c.md5);
        if (c.arrange)
            c.arrange();
        EXPECT_FALSE(updateScriptsOnce(db()));
        EXPECT_TRUE(log_.contains(c.line)) << log_.text();
        EXPECT_FALSE(upDateOk.load());
        EXPECT_TRUE(scriptUpdate().updateStatus) << "still due";
        EXPECT_EQ(ventrel_test::fileText(scenes + "/cool.sh"), "#!/bin/sh\necho new cool\n");
        EXPECT_FALSE(fs::exists(root().at("/data/taldero/ventora/ventora.db.part")));
        EXPECT_FALSE(fs::exists(root().at("/data/taldero/ventora/zarn_ventora_scripts.tar.gz.part")));
    }
    // Settings without ventora_download_max restore the download bound that the last case lowered
    // to 64 bytes.
    root().write("/etc/zarn/settings.json", R"({"ca_file": "/etc/zarn/ca.pem"})");
    zarn_settings_reload();
    api().answer(download, zarn_sim::VentoraAnswer::ok);
    api().downloadBody(good);
    announce(md5Of(good));
    // With the normal settings and an unchanged pack, the install succeeds again.
    EXPECT_TRUE(updateScriptsOnce(db()));
    EXPECT_TRUE(upDateOk.load());
    EXPECT_FALSE(fs::exists(root().at("/ran"))) << "no script of the package ran";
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
        {"/notice", envelope(R"({"type":1e19})"), "Unpack Notice type error..."},
        {"/notice", envelope(R"({"type":3000000000.5})"), "notice非房间、设备变动，暂不处理，type:3000000000"},
        {"/notice", envelope("no json"), "Notice package Aes decrypt error..."},
        {"/notice", "no json", "Unpack Notice payload error..."},
        {"/notice", R"({"pack":null})", "Unpack Notice package error..."},
        {"//notice/7", envelope(R"({"type":1})"), "Error topic: //notice/7"},
    };
    // Type 1 is a room notice and type 2 is another kind that is only logged. A missing type, a
    // quoted one and 1e19 are type errors. 3000000000.5 is read as 3000000000. A broken pack, a
    // payload that is not JSON, a null pack and a wrong topic are refused.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        log_.clear();
        makeNoticeCache(c.topic, c.payload);
        EXPECT_TRUE(log_.contains(c.line)) << log_.text();
    }
    // None of these notices uploads anything.
    EXPECT_EQ(uploads(), 0u);
}

// The two workers themselves, one pass each: a pending device change is uploaded at once, and a
// room notice ends the room worker's wait and has the room part rebuilt from the store.
TEST_F(Events, NoticeWorkersServeTheirNotices)
{
    // The destructor puts boundNoticeWorkers back to (0, 300s) when the test ends, so later tests
    // do not run under the bound set here.
    struct Unbound {
        ~Unbound() { boundNoticeWorkers(0, 300s); }
    } unbound;
    boundNoticeWorkers(1, 300s);
    // A type 0 notice is a device change, and one pass of the device worker uploads it at once.
    makeNoticeCache("/notice", envelope(R"({"type":0})"));
    processDeviceNotice();
    EXPECT_EQ(uploads(), 1u);
    EXPECT_TRUE(log_.contains("检测到设备变动，执行统一处理"));

    // Room 5 exists only in the store. The room worker must create its table, three scenes and an
    // environment row.
    cli("ZADD all:room 3 5");
    cli("HSET room:5 room_id 5 room_name Study");
    // The room worker runs on its own thread, so this thread can keep sending notices while it
    // waits.
    auto worker = std::async(std::launch::async, [] { processRoomNotice(); });
    // A notice reaches the worker only while it waits: one is sent until it has been heard.
    while (worker.wait_for(20ms) != std::future_status::ready)
        makeNoticeCache("/notice", envelope(R"({"type":1})"));
    EXPECT_TRUE(log_.contains("房间数据库更新成功........"));
    // table_5 is the room's own table, created from the store's room 5.
    EXPECT_EQ(query("select name from sqlite_master where name = 'table_5'"), (Rows{{"table_5"}}));
    EXPECT_EQ(query("select count(*) from scene_tb where roomId = '5'"), (Rows{{"3"}}));
    EXPECT_EQ(query("select roomid from environment where roomid = '5'"), (Rows{{"5"}}));
}

TEST_F(Events, DeviceNoticesOneSecondApartUploadOncePerFiveSeconds)
{
    // Time moves only through advance, so the 1 s steps below are exact.
    ventrel_test::ManualTime time;
    std::vector<int> uploadedAt;
    // One tick per second: notices arrive at t = 0 through 9, and one worker step runs each tick.
    // The first uploads at once. Notices less than 5 s after the last upload are merged, so t = 5
    // uploads. t = 10, with no new notice, uploads the rest.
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
    // After 60 s with no notice the step does nothing. The next notice then uploads at once, as
    // the first did.
    EXPECT_FALSE(deviceNoticeStep(db(), kHost));
    makeNoticeCache("/notice", envelope(R"({"type":0})"));
    EXPECT_TRUE(deviceNoticeStep(db(), kHost));
    EXPECT_EQ(uploads(), 4u);
}

} // namespace
