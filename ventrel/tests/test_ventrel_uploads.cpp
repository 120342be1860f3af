// The scene filter, the composed scene list, its upload, the home-id upload and the dynamic-mode
// pass, against a real redis-server with the package's Lua scripts, real SQLite files and the
// simulated air scene cloud API over HTTPS, which opens every sealed body with its own code.
#include "air_https.h"
#include "cloud_upload.h"
#include "dynamic_mode.h"
#include "init_modules.h"
#include "my_database.h"
#include "scene_catalogue.h"
#include "scene_filter.h"
#include "ventrel_main.h"
#include "ventrel_testkit.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;
using Satisfy = std::map<std::string, std::vector<std::string>>;
using zarn_sim::VentoraAnswer;

namespace fs = std::filesystem;

namespace {

// The host's mac. hostJson puts it into the parameters, and the tests expect it back in each
// upload body, as "mac" in the scene list and as "hostMac" in the home-id upload.
constexpr const char kHost[] = "a1b2c3d4e5f61234";
// Paths of the simulated API. Requests and uploads are counted per path, so one token request per
// attempt shows up under kToken.
constexpr const char kToken[] = "/api/v1/token";
constexpr const char kScenes[] = "/api/v1/scene/upload";
constexpr const char kHome[] = "/api/v2/home";

// One device as home() writes it to redis. The room id stays text, so a test can give a
// non-numeric one such as "x".
struct Device {
    std::string mac, mid, room;
};

// Every test gets a fresh CloudHome. setHttpsWaitPause and timeout are globals, so TearDown puts
// them back for the next test.
class Uploads : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        store_ = std::make_unique<ventrel_test::CloudHome>(ventrel_test::hostJson(kHost));
        // A short wait pause keeps the tests with three attempts quick; TearDown restores 5000ms.
        setHttpsWaitPause(100ms);
    }
    void TearDown() override
    {
        // SceneListAttempts lowers timeout to 1, and restoring it here keeps that out of later
        // tests.
        setHttpsWaitPause(5000ms);
        timeout = 20;
    }
    zarn_test::TempRoot &root() { return store_->conf.root; }
    std::string db() { return store_->database(); }
    std::string cli(const std::string &args) { return store_->cli(args); }
    zarn_sim::VentoraApi &api() { return store_->cloud().api(); }
    // Flushes all of redis, then rebuilds it. n keeps counting across rooms and devices, so each
    // sorted-set score grows and order follows the arguments: rooms 3 and 5 get scores 1 and 2,
    // and the first device gets 3. fake_id is written only when it is non-empty.
    void home(const std::vector<std::pair<std::string, std::string>> &rooms, const std::vector<Device> &devices)
    {
        cli("FLUSHALL");
        int n = 0;
        for (const auto &[id, fake] : rooms) {
            cli("ZADD all:room " + std::to_string(++n) + " " + id);
            cli("HSET room:" + id + " room_id " + id + " room_name R" + id + (fake.empty() ? "" : " fake_id " + fake));
        }
        for (const Device &d : devices) {
            cli("ZADD all:device " + std::to_string(++n) + " Mac_" + d.mac);
            cli("HSET device:Mac_" + d.mac + " mac " + d.mac + " mid " + d.mid + " room_id " + d.room);
        }
    }
    // The scene folder holds exactly these scripts, with these scene needs.
    void needs(const std::vector<std::pair<std::string, std::string>> &scripts)
    {
        // The folder is removed and made again, so no script from an earlier case survives.
        const std::string folder = root().at("/data/taldero/ventora/scene_scripts");
        fs::remove_all(folder);
        fs::create_directories(folder);
        auto conf = ventrel_test::sceneAppConf();
        conf["scene_need"].clear();
        for (const auto &[file, need] : scripts) {
            root().write("/data/taldero/ventora/scene_scripts/" + file, "");
            // The need is keyed by the file name up to its first dot, so "cool.sh" and "cool.old"
            // both set "cool". A name without a dot is used whole, since find returns npos.
            conf["scene_need"][file.substr(0, file.find('.'))] = need;
        }
        store_->conf.appConf(conf);
    }
    Rows query(const std::string &sql) { return store_->query(sql); }
    void exec(const std::string &sql, const std::vector<std::string> &values = {}) { store_->exec(sql, values); }
    // The room id comes from the text after the first underscore of the name: "cool_3" gives room
    // 3, "warm_0" gives room 0.
    void sceneRow(const std::string &name, const std::string &id, const std::string &status, const std::string &isNew,
                  const std::string &conflicts, const std::string &targets, const std::string &enable = "0")
    {
        exec("insert into scene_tb (id, sceneName, sceneDesc, roomId, enable, status, conflicts, targets, is_new) "
             "values (?,?,?,?,?,?,?,?,?)",
             {id, name, "null", name.substr(name.find('_') + 1), enable, status, conflicts, targets, isNew});
    }

    std::unique_ptr<ventrel_test::CloudHome> store_;
    ventrel_test::LogLines log_;
};

TEST_F(Uploads, FilterOffersAScriptWhereItsModelsAre)
{
    // Model 7001 is in room 3, 7002 in room 5, 70501 in room 3 and 7003 in room "0". The
    // expectations below treat "0" as the whole home, which sees every device.
    home({{"3", ""}, {"5", ""}}, {{"a", "7001", "3"}, {"b", "7002", "5"}, {"h", "70501", "3"}, {"z", "7003", "0"}});
    struct Case {
        const char *need;
        Satisfy rooms;
    } cases[] = {
        {R"({"act":[7001,"7002"],"term_logic":1})", {{"0", {"s"}}}},
        {R"({"act":[7001,"7002"],"term_logic":0})", {{"0", {"s"}}, {"3", {"s"}}, {"5", {"s"}}}},
        {R"({"act":[],"term_logic":1})", {{"0", {"s"}}, {"3", {"s"}}, {"5", {"s"}}}},
        {R"({"act":[],"term_logic":0})", {}},
        {R"({"act":["70501"],"term_logic":0})", {}},
        {R"({"act":[" 7001"],"term_logic":0})", {}},
        {R"({"act":["7001"]})", {}},
        {"not json", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.need);
        needs({{"s.sh", c.need}});
        const filterSceneStruct r = filterScene();
        EXPECT_EQ(r.satisfyScenes, c.rooms);
        // sceneNames lists every script found, whether or not any room satisfies it.
        EXPECT_EQ(r.sceneNames, std::vector<std::string>{"s"});
    }

    // Fake ids, room order, and a name two files share.
    home({{"12", "1001"}, {"300", ""}, {"3", ""}}, {{"a", "7001", "12"}, {"b", "7001", "300"}, {"c", "7001", "3"}});
    needs({{"cool.sh", R"({"act":["7001"],"term_logic":0})"}, {"cool.old", R"({"act":["7001"],"term_logic":0})"}});
    const filterSceneStruct r = filterScene();
    // Room 12 is reported under its fake id 1001. Keys come back in std::map order, so "300" sorts
    // after "3".
    EXPECT_EQ(r.satisfyScenes, (Satisfy{{"0", {"cool"}}, {"1001", {"cool"}}, {"3", {"cool"}}, {"300", {"cool"}}}));
    // Both files give "cool", and the name appears once per file.
    EXPECT_EQ(r.sceneNames, (std::vector<std::string>{"cool", "cool"}));
    EXPECT_TRUE(log_.contains("CommunicationServer: 1001 is not in facilitiesRoomDict......"));

    // Only the host and whole-home devices, or none at all.
    home({{"3", ""}}, {{"h", "70501", "3"}, {"z", "7001", "0"}});
    // The folder still holds cool.sh and cool.old. A host-model device and a device in room "0"
    // satisfy no room, yet both names are still listed.
    EXPECT_TRUE(filterScene().satisfyScenes.empty());
    EXPECT_EQ(filterScene().sceneNames.size(), 2u);
    home({{"3", ""}}, {});
    log_.clear();
    const filterSceneStruct none = filterScene();
    EXPECT_TRUE(none.satisfyScenes.empty());
    EXPECT_TRUE(none.sceneNames.empty());
    EXPECT_TRUE(log_.contains("dbManager: No device found"));
    // A device record without a numeric room id (a text, or none at all) is passed over with a
    // warning that names it; the rest of the home goes on.
    home({{"3", ""}}, {{"a", "7001", "x"}, {"b", "7002", "3"}});
    cli("ZADD all:device 99 Mac_n");
    cli("HSET device:Mac_n mac n mid 7001");
    needs({{"cool.sh", R"({"act":["7001","7002"],"term_logic":0})"}});
    log_.clear();
    // Mac_a (room "x") and Mac_n (no room_id) are skipped. 7002 in room 3 still offers rooms 3 and
    // 0 under term_logic 0.
    EXPECT_EQ(filterScene().satisfyScenes, (Satisfy{{"0", {"cool"}}, {"3", {"cool"}}}));
    EXPECT_TRUE(log_.contains("[WARNING]")) << log_.text();
    EXPECT_TRUE(log_.contains("CommunicationServer: device:Mac_a has no numeric room_id, skipped......")) << log_.text();
    EXPECT_TRUE(log_.contains("CommunicationServer: device:Mac_n has no numeric room_id, skipped......"));
    // A script without a scene need reaches the caller.
    root().write("/data/taldero/ventora/scene_scripts/extra.sh", "");
    // extra.sh has no entry in scene_need, so filterScene throws.
    EXPECT_THROW(filterScene(), std::runtime_error);
}

TEST_F(Uploads, EnableFlagsFollowTheFilterAndOnlyChangesAreWritten)
{
    // cool_0 and cool_3 share scene id 101, and the room is taken from the name suffix.
    sceneRow("cool_3", "101", "0", "1", "[111]", "{}", "1");
    sceneRow("cool_0", "101", "0", "1", "[111]", "{}", "0");
    sceneRow("warm_0", "102", "0", "1", "[111]", "{}", "1");
    sceneRow("fresh_0", "103", "0", "1", "[111]", "{}", "0");
    exec("create table writes (name)");
    // The trigger logs each update of enable, so the test can tell a write from a value that
    // merely stays the same.
    exec("create trigger counted after update of enable on scene_tb begin insert into writes values (new.sceneName); end");
    // The filter offers cool and warm only in room 0. cool_0 goes 0 to 1, cool_3 goes 1 to 0,
    // warm_0 is already 1, and fresh_0 stays 0.
    updateMyDb({{"0", {"cool", "warm"}}}, db());
    EXPECT_EQ(query("select sceneName, enable from scene_tb order by sceneName"),
              (Rows{{"cool_0", "1"}, {"cool_3", "0"}, {"fresh_0", "0"}, {"warm_0", "1"}}));
    // Only the two rows whose flag changed were written.
    EXPECT_EQ(query("select name from writes order by name"), (Rows{{"cool_0"}, {"cool_3"}}));
    exec("update scene_tb set enable = 'x' where sceneName = 'warm_0'");
    // An enable value that is not a number throws, even when the filter is empty.
    EXPECT_THROW(updateMyDb({}, db()), std::invalid_argument);
}

TEST_F(Uploads, ComposedEntryOfTheWholeHome)
{
    home({{"0", ""}, {"3", ""}}, {});
    // scene_info.conflicts becomes "overallConflict". Its "x" for fresh is not JSON, and the key
    // is left out below.
    exec("insert into scene_info (sceneid, sceneName, sceneOpt, conflicts) values (?,?,?,?)", {"101", "cool", "[]", "[103,203]"});
    exec("insert into scene_info (sceneid, sceneName, sceneOpt, conflicts) values (?,?,?,?)", {"102", "warm", "[]", "[]"});
    exec("insert into scene_info (sceneid, sceneName, sceneOpt, conflicts) values (?,?,?,?)", {"103", "fresh", "[]", "x"});
    // scene_tb.conflicts becomes "conflict" and targets becomes "tagValue". The sceneRow for
    // warm_0 below has "bad" in both, so those keys disappear.
    sceneRow("cool_0", "101", "1", "1", "[111]", R"({"tagTemp":26})");
    sceneRow("warm_0", "102", "2", "0", "bad", "bad");
    const std::string cool =
        R"({"sceneId":101,"enable":1,"conflict":[111],"enableRoomId":[0],"roomStatus":[{"roomId":0,"roomName":"全屋","status":1,"isNew":1},{"roomId":3,"status":0,"roomName":"conflict","isNew":0}],"targets":[{"tagValue":{"tagTemp":26},"roomId":0},{"tagValue":[],"roomId":3}],"overallConflict":[103,203]})";
    filterSceneStruct f;
    f.sceneNames = {"cool"};
    f.satisfyScenes = {{"0", {"cool"}}, {"3", {"cool"}}};
    EXPECT_EQ(composeScenes(f, db()), "[" + cool + "]");

    // An interrupted scene reports 0; texts that are no JSON leave their keys out; a script only
    // a room satisfies, and one whose whole-house row is missing.
    f.sceneNames = {"warm", "fresh", "lost"};
    f.satisfyScenes = {{"0", {"warm", "fresh"}}, {"3", {"fresh"}}};
    const std::string conflictStatus = R"({"roomId":3,"status":0,"roomName":"conflict","isNew":0})";
    const std::string conflictTarget = R"({"tagValue":[],"roomId":3})";
    EXPECT_EQ(composeScenes(f, db()),
              R"([{"sceneId":102,"enable":1,"enableRoomId":[0],"roomStatus":[{"roomId":0,"roomName":"全屋","status":0,"isNew":0},)" +
                  conflictStatus + R"(],"targets":[{"roomId":0},)" + conflictTarget + R"(],"overallConflict":[]},)" +
                  R"({"sceneId":103,"enable":1,"conflict":[],"enableRoomId":[0],"roomStatus":[{"roomId":0,"roomName":"全屋"},)" +
                  conflictStatus + R"(],"targets":[{},)" + conflictTarget + "]}]");
    // fresh has no scene_tb row for room 0, so its room-0 entries carry only roomId and roomName,
    // and its target is {}.
    EXPECT_TRUE(log_.contains("communicationServer: room 0 no scene info......"));
    EXPECT_TRUE(log_.contains("communicationServer: scene lost has no scene info, left out......"));
    // When only room 3 satisfies warm, no room-0 entry is built, and enableRoomId is empty.
    f.satisfyScenes = {{"3", {"warm"}}};
    f.sceneNames = {"warm"};
    EXPECT_EQ(composeScenes(f, db()), R"([{"sceneId":102,"enable":1,"conflict":[],"enableRoomId":[],"roomStatus":[)" +
                                          conflictStatus + R"(],"targets":[)" + conflictTarget + R"(],"overallConflict":[]}])");
    cli("DEL all:room");
    // With no rooms in redis, composeScenes returns an empty string.
    EXPECT_EQ(composeScenes(f, db()), "");
}

TEST_F(Uploads, SceneListUploadAsTheApiOpensIt)
{
    // Model 6036 in room 3, with paddingSceneInfo supplying scene_info rows. After the upload,
    // cool and warm are enabled in rooms 0 and 3.
    home({{"0", ""}, {"3", ""}}, {{"a", "6036", "3"}});
    paddingSceneInfo(db());
    loopUpdateScene(db());
    // A flag of 5 goes out as sign 1; the call at the end with 0 goes out as sign 0.
    uploadSceneInfo(db(), kHost, 5);
    ASSERT_EQ(api().requestsTo(kToken).size(), 1u);
    const auto posts = store_->cloud().uploads(kScenes);
    ASSERT_EQ(posts.size(), 1u);
    // homeId 4711 comes from the host parameters that CloudHome was built with.
    EXPECT_EQ(posts[0].rfind(R"({"mac":"a1b2c3d4e5f61234","homeId":4711,"sign":1,"scene":[{"sceneId":)", 0), 0u) << posts[0];
    // The simulated API opens the sealed body, and the line feed is part of what was sealed.
    EXPECT_EQ(posts[0].back(), '\n') << "sealed with the sender's line feed";
    EXPECT_EQ(api().requestsTo(kScenes)[0].contentType, "application/json");
    EXPECT_TRUE(api().requestsTo(kScenes)[0].tokenValid);
    EXPECT_TRUE(log_.contains("communicationServer: compare msg success......"));
    EXPECT_TRUE(log_.contains("CommunicationServer: upload scene info successfully......"));
    EXPECT_EQ(query("select sceneName from scene_tb where enable = 1 order by sceneName"),
              (Rows{{"cool_0"}, {"cool_3"}, {"warm_0"}, {"warm_3"}}));
    uploadSceneInfo(db(), kHost, 0);
    EXPECT_NE(store_->cloud().uploads(kScenes)[1].find(R"("sign":0,)"), std::string::npos);
}

TEST_F(Uploads, SceneListAttempts)
{
    home({{"0", ""}}, {{"a", "6036", "1"}});
    // A 500 reply is tried three times, with a new token fetched before each try.
    api().answer(kScenes, VentoraAnswer::error);
    uploadSceneInfo(db(), kHost, 0);
    EXPECT_EQ(api().requestsTo(kToken).size(), 3u) << "a token per attempt";
    EXPECT_EQ(api().requestsTo(kScenes).size(), 3u);
    EXPECT_EQ(log_.count("CommunicationServer: upload scene info failed, status: 500......"), 3u);

    struct Case {
        const char *what;
        std::function<void()> arrange;
        const char *line;
        size_t tokens, posts;
    } cases[] = {
        {"no token", [&] { api().answer(kToken, VentoraAnswer::noToken); }, "CommunicationServer: upload scene info failed, status: 100 ", 1, 0},
        {"no reply",
         [&] {
             // A one-second timeout against a 2500ms delay means the reply comes too late.
             timeout = 1;
             api().delay(kScenes, 2500ms);
         },
         "CommunicationServer: upload scene info failed, status: 101 ", 1, 1},
        {"reply not JSON", [&] { api().rawBody(kScenes, "oops"); }, "CommunicationServer: upload scene info failed, status: 102 ", 1, 1},
        {"reply without a status", [&] { api().rawBody(kScenes, R"({"message":"x"})"); }, "CommunicationServer: upload scene info failed, status: null......", 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // restartCloud clears the answers and requests that the previous case set up.
        store_->restartCloud();
        timeout = 20;
        c.arrange();
        log_.clear();
        uploadSceneInfo(db(), kHost, 0);
        EXPECT_TRUE(log_.contains(c.line)) << log_.text();
        EXPECT_EQ(api().requestsTo(kToken).size(), c.tokens);
        // The API records a request once it has answered it (late, for the one given up on).
        EXPECT_TRUE(ventrel_test::eventually([&] { return api().requestsTo(kScenes).size() == c.posts; }));
    }

    // Without the API's address nothing is sent, but the flags are written.
    exec("update scene_tb set enable = 1");
    // With no devices the filter offers nothing, so the upload pass must set this enabled row back
    // to 0.
    sceneRow("cool_0", "101", "0", "1", "[111]", "{}", "1");
    // Without an API address no request is made, but the flags are still written.
    hostAddress.clear();
    store_->restartCloud();
    home({{"0", ""}}, {});
    uploadSceneInfo(db(), kHost, 0);
    EXPECT_TRUE(log_.contains("dbManager: get api host failed......"));
    EXPECT_TRUE(api().requests().empty());
    EXPECT_EQ(query("select enable from scene_tb"), (Rows{{"0"}}));
}

TEST_F(Uploads, HomeIdUpload)
{
    uploadHomeIdV2();
    ASSERT_EQ(api().requestsTo(kToken).size(), 1u);
    // The body carries the host mac, the homeId from the parameters and a version string, ends in
    // a line feed, and takes one token.
    EXPECT_EQ(store_->cloud().uploads(kHome), std::vector<std::string>{"{\"hostMac\":\"a1b2c3d4e5f61234\",\"homeId\":4711,\"version\":\"v1.0.0\"}\n"});
    EXPECT_TRUE(log_.contains("CommunicationServer: upload homeId successfully......"));

    // A home id beyond 32 bits goes out whole.
    store_->conf.hostJson(R"({"mqttUser":"a1b2c3d4e5f61234","redisPsw":"cueveSwo","homeId":3000000000})");
    uploadHomeIdV2();
    ASSERT_EQ(store_->cloud().uploads(kHome).size(), 2u);
    EXPECT_EQ(store_->cloud().uploads(kHome)[1],
              "{\"hostMac\":\"a1b2c3d4e5f61234\",\"homeId\":3000000000,\"version\":\"v1.0.0\"}\n");

    // A 403 is tried three times, so five home uploads are on record in total.
    api().answer(kHome, VentoraAnswer::forbidden);
    store_->conf.hostJson(R"({"mqttUser":"a1b2c3d4e5f61234","redisPsw":"cueveSwo"})");
    log_.clear();
    uploadHomeIdV2();
    EXPECT_EQ(log_.count("CommunicationServer: upload homeId failed, status: 403"), 3u);
    const auto posts = store_->cloud().uploads(kHome);
    ASSERT_EQ(posts.size(), 5u);
    // Parameters without homeId send 0.
    EXPECT_NE(posts[4].find(R"("homeId":0,)"), std::string::npos) << "no home id: 0";

    api().answer(kToken, VentoraAnswer::noToken);
    log_.clear();
    uploadHomeIdV2();
    // A refused token stops before the post, and no homeId line is logged.
    EXPECT_EQ(store_->cloud().uploads(kHome).size(), 5u);
    EXPECT_FALSE(log_.contains("CommunicationServer: upload homeId"));

    hostAddress.clear();
    uploadHomeIdV2();
    EXPECT_TRUE(log_.contains("dbManager: get api host failed......"));
}

TEST_F(Uploads, DynamicModeFollowsTheOutdoorTemperature)
{
    home({{"0", ""}}, {{"a", "6036", "1"}});
    // The mode starts at cooling. Scenes 101 and 102 have their sceneOpt set to the current mode,
    // and 103 is their conflict.
    exec("insert into host_info (dynamic_mode) values (?)", {"cooling"});
    paddingSceneInfo(db());
    const std::vector<std::string> scenes{"101", "102", "103"};
    struct Case {
        const char *tmp;
        const char *mode;
    } cases[] = {{"19", "heating"}, {"-3", "heating"}, {"20", "cooling"}, {"35", "cooling"}, {"19.9", "heating"}};
    size_t uploads = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tmp);
        cli(std::string("HSET kv:Key_weather value '{\"now\":{\"tmp\":\"") + c.tmp + "\",\"cond\":\"sunny\"}}'");
        dynamicModePass(db(), scenes);
        EXPECT_EQ(query("select dynamic_mode from host_info"), (Rows{{c.mode}}));
        EXPECT_EQ(query("select sceneOpt from scene_info where sceneid in (101, 102)"),
                  (Rows{{std::string("[\"") + c.mode + "\"]"}, {std::string("[\"") + c.mode + "\"]"}}));
        // Each pass with a usable temperature uploads the scene list once.
        EXPECT_EQ(store_->cloud().uploads(kScenes).size(), ++uploads);
    }
    // After the passes, 101 and 102 each conflict with 103, and 103 conflicts with both.
    EXPECT_EQ(query("select conflicts from scene_info order by sceneid"), (Rows{{"[103]"}, {"[103]"}, {"[101,102]"}}));
    EXPECT_TRUE(log_.contains("dbManager: updateDynamicMode success......"));
    EXPECT_TRUE(log_.contains("dbManager: update home conflict [103] success......"));

    // Without weather data the mode stays and the list is still uploaded.
    cli("DEL kv:Key_weather");
    dynamicModePass(db(), scenes);
    // The mode stays at heating, the one the 19.9 case left.
    EXPECT_EQ(query("select dynamic_mode from host_info"), (Rows{{"heating"}}));
    EXPECT_EQ(store_->cloud().uploads(kScenes).size(), ++uploads);
    // A weather value without "now" is treated like missing data: the mode stays and the list is
    // uploaded.
    cli(R"(HSET kv:Key_weather value '{"then":{}}')");
    dynamicModePass(db(), scenes);
    EXPECT_EQ(store_->cloud().uploads(kScenes).size(), ++uploads);

    // Unusable temperatures: a line, nothing written, nothing uploaded.
    struct Bad {
        const char *value, *line;
    } bad[] = {{R"({"now":{"cond":"x"}})", "dbManager: Weather tmp info load failed......"},
               {R"({"now":{"tmp":31}})", "dbManager: NO tmp info......"},
               {R"({"now":{"tmp":"warm"}})", "Error: stoi ..."}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.value);
        cli(std::string("HSET kv:Key_weather value '") + b.value + "'");
        dynamicModePass(db(), scenes);
        EXPECT_TRUE(log_.contains(b.line));
        EXPECT_EQ(query("select dynamic_mode from host_info"), (Rows{{"heating"}}));
        EXPECT_EQ(store_->cloud().uploads(kScenes).size(), uploads);
    }
}

} // namespace
