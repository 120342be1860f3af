// The controller as a black box in the test's namespaces, with the box's broker and Redis and the
// simulated air scene cloud API: the update package found at start, the wait for activation with
// its heartbeat, the database laid out after activation, the home-id upload, the bus
// subscriptions, a second start that rewrites only the identity columns of the host row, a
// database of another home removed whole, a missing heartbeat folder, the last log lines written
// when the controller is stopped, and a scene opened over the bus whose script runs, is
// restarted after an outside kill and is stopped when another scene opens.
#include "my_database.h"
#include "host_info.h"
#include "scene.h"
#include "ventrel_testkit.h"
#include "zarn_archive.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

using namespace std::chrono_literals;
using ventrel_test::eventually;
using ventrel_test::fileText;

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh box from SetUp: Redis on, the broker user set to kHost, the log and
// heartbeat folders, a ping-loss file and one air conditioner in Redis, then the cloud API
// simulator over the same root. A test lays down the update package and the host JSON, calls start
// to run the controller binary as a child, and from then on only watches from outside: the log
// file, the SQLite database, files under the root and the requests the simulator recorded. stop
// sends SIGTERM and waits; TearDown kills any child still running, so a failed assertion leaves no
// controller behind. Paths are written as on the box and mapped through at to the test root.
constexpr const char kHost[] = "a1b2c3d4e5f61234";
// Every waitLog reads this file, so tests that start twice delete it in between and only lines of
// the second run can match.
constexpr const char kLog[] = "/data/taldero/logs/ventrel.log";
// Must not exist before activation (checked in the first test); hostRow and the tests open it
// directly with MyDatabase.
constexpr const char kDb[] = "/data/taldero/ventora/ventora.db";

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_test::BoxOptions o;
        o.redis = true;
        // The peers in the tests connect with this same user and the mqttPsw from activeHost.
        o.mqtt.user = kHost;
        box_ = std::make_unique<zarn_test::TestBox>(o);
        fs::create_directories(at("/data/taldero/logs"));
        fs::create_directories(at("/data/taldero/SoftWDT"));
        // With a 0% reading the first start records internetStatus 1 and internetChanged 0, as the
        // first test expects.
        box_->root().write("/var/ping_loss", "0%");
        api_ = std::make_unique<ventrel_test::CloudApi>(box_->root());
        // The air conditioner that becomes the host indoor unit.
        cli("HSET device:Mac_a4c1380a0b01 mac a4c1380a0b01 mid 6036 room_id 1");
        // The hash key joins the host mac and the device mac; the first test expects this device's
        // mac as hostIndoorUnitMac.
        cli(std::string("HSET 'device_status:Pmac_") + kHost + ",Mac_a4c1380a0b01' pmac " + kHost +
            R"( opt '["MasSub","MasIDUMod"]' p '[1,1]')");
    }
    void TearDown() override
    {
        // The pid is above zero only once start ran, which covers tests that end with the
        // controller still running or fail before stop.
        if (proc_.pid() > 0)
            proc_.kill_now();
    }
    std::string at(const std::string &p) { return box_->root().at(p); }
    std::string cli(const std::string &args) { return box_->redis().cli(args); }
    void hostJson(const std::string &text)
    {
        // Writing a temporary file and renaming it within the same folder replaces the params file
        // in one step, so a controller reading it while it waits for activation never sees half a
        // file.
        box_->root().write("/data/taldero/data/.params.new", text, 0600);
        fs::rename(at("/data/taldero/data/.params.new"), at("/data/taldero/data/zarn_params.json"));
    }
    // app.conf, the Lua scripts, the start script and the scene scripts as the update package
    // brings them.
    void package(const std::map<std::string, std::map<std::string, std::string>> &conf = ventrel_test::defaultAppConf())
    {
        const std::string dir = at("/pkg");
        fs::create_directories(dir);
        // The map becomes app.conf; tests change entries such as ver.scene to see the new value in
        // host_info.
        std::ofstream(dir + "/app.conf") << ventrel_test::appConfText(conf);
        const std::string pkg = std::string(ZARN_SIM_DIR) + "/ventora/package/ventora/";
        // Each member pairs a file on disk with its name in the archive, all under ventora/ as the
        // controller unpacks them.
        std::vector<std::pair<std::string, std::string>> members{{dir + "/app.conf", "ventora/app.conf"}};
        for (const char *name : {"testNew.lua", "test002.lua", "scripts_start.sh", "scene_play.sh", "scene_scripts/cool.sh",
                                 "scene_scripts/warm.sh", "scene_scripts/fresh.sh"})
            members.push_back({pkg + name, std::string("ventora/") + name});
        // A fatal assertion here ends only this helper, not the calling test; the controller is
        // expected to move this archive into /data/taldero/ventora.
        ASSERT_EQ(zarn_archive_create_tgz(at("/data/taldero/zarn_ventora.tar.gz"), members), 0);
    }
    // The child's own output goes to this file under the root, apart from the log the tests read.
    void start() { proc_ = zarn_test::Child({VENTREL_BIN}, at("/var/ventrel.out")); }
    std::string log() { return fileText(at(kLog)); }
    bool waitLog(const std::string &needle, std::chrono::milliseconds timeout = 30s)
    {
        // Re-reads the whole log on each poll until the needle shows up or the timeout, 30 seconds
        // by default, runs out.
        return eventually([&] { return log().find(needle) != std::string::npos; }, timeout);
    }
    // Stops the controller the way the box does and waits for its end.
    void stop()
    {
        // The first test relies on this stop: lines written just before it must reach the log file
        // during shutdown.
        proc_.signal(SIGTERM);
        // If the controller is still up after ten seconds this helper fails and TearDown kills it.
        ASSERT_TRUE(eventually([&] { return !proc_.running(); }, 10s));
    }
    std::vector<std::string> hostRow()
    {
        MyDatabase db(at(kDb));
        // The column order fixes the order of the expected vectors in the tests; a NULL column
        // comes back as the text NULL.
        return db.queryOne("select host_mac, homeid, apihost, authstatus, host_ver, scene_ver, scene_running, "
                           "internetStatus, internetChanged, hostIndoorUnitMac, hostStatus, dynamic_mode from host_info");
    }
    static std::string activeHost(int active = 1, long long homeId = 4711, const std::string &env = "sit")
    {
        return "{\"active\":" + std::to_string(active) + ",\"homeId\":" + std::to_string(homeId) + ",\"domain\":\"" +
               ventoraDomain(env.c_str()) + "\",\"mqttUser\":\"" + kHost +
               "\",\"mqttPsw\":\"907381\",\"randomkey\":\"Kq3vB8mN2xR5tY7w\",\"redisPsw\":\"cueveSwo\"}";
    }

    std::unique_ptr<zarn_test::TestBox> box_;
    std::unique_ptr<ventrel_test::CloudApi> api_;
    // TearDown uses its pid to tell whether start was ever called.
    zarn_test::Child proc_;
};

TEST_F(Startup, WaitsForActivationThenLaysOutItsDatabase)
{
    package();
    // Inactive params: the controller must stop at the activation wait without touching the
    // database.
    hostJson(activeHost(0));
    start();
    ASSERT_TRUE(waitLog("HOST: CORVEL ENGINE IS NOT AUTH.........")) << log();
    EXPECT_NE(log().find("Unzip ventora was successful."), std::string::npos);
    EXPECT_NE(log().find("配置文件加载成功，myConfig可用"), std::string::npos);
    EXPECT_NE(log().find("ventora-host: connect server successfully"), std::string::npos);
    EXPECT_NE(log().find("HOST MAC ADDRESS: a1b2c3d4e5f61234"), std::string::npos);
    // The heartbeat is written while waiting, not only after activation.
    EXPECT_EQ(fileText(at("/data/taldero/SoftWDT/zarn_hc_ventrel.hb")), "1");
    EXPECT_TRUE(fs::exists(at("/data/taldero/ventora/zarn_ventora.tar.gz")));
    EXPECT_FALSE(fs::exists(at("/data/taldero/zarn_ventora.tar.gz")));
    EXPECT_FALSE(fs::exists(at(kDb))) << "nothing of the database before activation";

    // Activation is switched on while the controller is already running, so it has to notice the
    // new params file.
    hostJson(activeHost(1));
    // The running-scene count of 0 is the last startup line the tests wait for.
    ASSERT_TRUE(waitLog("正在运行场景数: 0")) << log();
    const std::string text = log();
    for (const char *line : {"HOST：CORVEL ENGINE IS AUTHED,ZARN VENTORA START WITH VERSION：v1.0.0...........",
                             "HOST: CORVEL ENGINE IS REMATCHED, DELETE LAST DB..............",
                             "HOST: TEST SERVICE......", "HOST: API HOST CHECK SUCCESS[https://127.0.0.1:8443]......",
                             "dbManager: hostInfo table create successfully......",
                             "订阅mqtt主题成功，topic:/AirEvent", "订阅mqtt主题成功，topic:/notice",
                             "HOST: SCENE SYSTEM START.....................", "HOST: DB MANAGER START.....................",
                             "HOST: ENV MANAGER START.....................",
                             "HOST: DYNAMIC MODE MANAGER START.....................",
                             "HOST: AIR EVENT START.....................",
                             "HOST: DEV INFO LISTENING START....................."})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The lines of main come in the order of its steps.
    EXPECT_LT(text.find("HOST: CORVEL ENGINE IS NOT AUTH"), text.find("HOST：CORVEL ENGINE IS AUTHED"));
    EXPECT_LT(text.find("HOST: API HOST CHECK SUCCESS"), text.find("dbManager: zarnVentora local sqlite db init start"));
    EXPECT_LT(text.find("订阅mqtt主题成功，topic:/notice"), text.find("HOST: SCENE SYSTEM START"));
    EXPECT_EQ(text.find("[placeholder]"), std::string::npos);
    // A first start asks no table of a database it does not have.
    EXPECT_EQ(text.find("no such table"), std::string::npos) << text;
    // Exactly one upload, with homeId as a JSON number and a trailing newline.
    EXPECT_EQ(api_->uploads("/api/v2/home"),
              std::vector<std::string>{"{\"hostMac\":\"a1b2c3d4e5f61234\",\"homeId\":4711,\"version\":\"v1.0.0\"}\n"});
    EXPECT_LT(text.find("CommunicationServer: upload homeId successfully......"), text.find("dbManager: zarnVentora local sqlite db init start"));

    MyDatabase db(at(kDb));
    // Sorted by name: exactly these five tables and no others.
    EXPECT_EQ(db.queryMany("select name from sqlite_master where type = 'table' order by name"),
              (std::vector<std::vector<std::string>>{
                  {"environment"}, {"host_info"}, {"managed_device"}, {"scene_info"}, {"scene_tb"}}));
    // host_ver and scene_ver come from the default app.conf, apihost from the sit domain, and
    // scene_running is still NULL because no scene has run.
    EXPECT_EQ(hostRow(), (std::vector<std::string>{kHost, "4711", "https://127.0.0.1:8443", "true", "v1.0.0", "V1.0.3",
                                                   "NULL", "1", "0", "a4c1380a0b01", "heating", "cooling"}));

    // The controller's subscriptions reach their handlers; a message just before a stop is in
    // the log file although the flush interval has not passed.
    zarn_test::TestMqtt peer(box_->mqtt().uri(), "peer");
    ASSERT_TRUE(peer.connect(kHost, "907381"));
    // The message lacks the fields the handler needs, so its unpack-error line proves that the
    // subscription reached it; 300ms lets it arrive before the stop.
    ASSERT_TRUE(peer.publish("/AirEvent", "{\"last\":1}"));
    std::this_thread::sleep_for(300ms);
    stop();
    EXPECT_NE(log().find("Unpack Notice package error..."), std::string::npos) << log();
}

TEST_F(Startup, SecondStartRewritesOnlyTheIdentityColumns)
{
    package();
    hostJson(activeHost());
    start();
    ASSERT_TRUE(waitLog("正在运行场景数: 0")) << log();
    stop();
    {
        MyDatabase db(at(kDb));
        // Sets all six non-identity columns to values the next start could not produce, so any
        // rewrite of them would show.
        db.operateOne("update host_info set (internetStatus, internetChanged, hostIndoorUnitMac, hostStatus, "
                      "dynamic_mode, scene_running) = (?, ?, ?, ?, ?, ?)",
                      {"0", "1", "zz", "cooling", "heating", "1"});
    }
    fs::remove(at(kLog));
    auto conf = ventrel_test::defaultAppConf();
    // A new scene version and the dev domain change two identity columns; the 100% ping loss would
    // change internetStatus if that column were rewritten.
    conf["ver"]["scene"] = "V2.0.0";
    package(conf);
    hostJson(activeHost(1, 4711, "dev"));
    box_->root().write("/var/ping_loss", "100%");
    start();
    ASSERT_TRUE(waitLog("正在运行场景数: 0")) << log();
    EXPECT_EQ(log().find("HOST: CORVEL ENGINE IS REMATCHED"), std::string::npos) << "same home: the database stays";
    // host_mac through scene_ver come from this start (dev apihost, V2.0.0); the last six are the
    // values set above: 1, 0, 1, zz, cooling, heating.
    EXPECT_EQ(hostRow(), (std::vector<std::string>{kHost, "4711", "https://dev.example", "true", "v1.0.0", "V2.0.0", "1",
                                                   "0", "1", "zz", "cooling", "heating"}));
}

// A home id beyond 32 bits: the start goes through, and the next start keeps the database.
TEST_F(Startup, HomeIdsBeyond32BitsKeepTheirDatabase)
{
    package();
    // 3000000000 is above 2147483647, the largest signed 32-bit value.
    hostJson(activeHost(1, 3000000000LL));
    start();
    ASSERT_TRUE(waitLog("正在运行场景数: 0")) << log();
    // The id is stored and read back in full.
    EXPECT_EQ(hostRow()[1], "3000000000");
    EXPECT_EQ(api_->uploads("/api/v2/home"),
              std::vector<std::string>{"{\"hostMac\":\"a1b2c3d4e5f61234\",\"homeId\":3000000000,\"version\":\"v1.0.0\"}\n"});
    stop();
    fs::remove(at(kLog));
    // The same params again: the stored id must compare equal, or the database would be removed as
    // another home's.
    start();
    ASSERT_TRUE(waitLog("正在运行场景数: 0")) << log();
    EXPECT_EQ(log().find("HOST: CORVEL ENGINE IS REMATCHED"), std::string::npos) << "same home: the database stays";
    // The controller is still up after the second start.
    EXPECT_TRUE(proc_.running());
}

TEST_F(Startup, DatabaseOfAnotherHomeIsRemovedWhole)
{
    package();
    hostJson(activeHost());
    {
        // A database of home 1 with an extra table that the controller never creates.
        MyDatabase db(at(kDb));
        db.createTable("create table host_info (homeid)");
        db.operateOne("insert into host_info (homeid) values (?)", {"1"});
        db.createTable("create table left_behind (x)");
    }
    // Stale WAL and shared-memory files of the old home; the last check shows the old WAL text
    // does not survive.
    box_->root().write("/data/taldero/ventora/ventora.db-wal", "stale log of the old home");
    box_->root().write("/data/taldero/ventora/ventora.db-shm", "stale index");
    start();
    ASSERT_TRUE(waitLog("正在运行场景数: 0")) << log();
    EXPECT_NE(log().find("HOST: CORVEL ENGINE IS REMATCHED, DELETE LAST DB.............."), std::string::npos);
    MyDatabase db(at(kDb));
    // The extra table is gone, so the file was replaced rather than only the known tables rebuilt.
    EXPECT_TRUE(db.queryMany("select name from sqlite_master where name = 'left_behind'").empty());
    EXPECT_EQ(db.queryOne("select homeid from host_info"), (std::vector<std::string>{"4711"}));
    EXPECT_NE(fileText(at("/data/taldero/ventora/ventora.db-wal")), "stale log of the old home");
}

TEST_F(Startup, MissingHeartbeatFolderIsLoggedAndBorne)
{
    package();
    hostJson(activeHost());
    // With the folder gone the heartbeat file cannot be opened.
    fs::remove_all(at("/data/taldero/SoftWDT"));
    start();
    ASSERT_TRUE(waitLog("正在运行场景数: 0")) << log();
    // Allows 15 seconds for a feed attempt to fail after startup.
    ASSERT_TRUE(waitLog("feed watch dog faild", 15s));
    const std::string text = log();
    EXPECT_NE(text.find("[ERROR]"), std::string::npos);
    EXPECT_NE(text.find("无法打开喂狗文件: " + at("/data/taldero/SoftWDT/zarn_hc_ventrel.hb")), std::string::npos);
    EXPECT_NE(text.find("feed watch dog error....."), std::string::npos);
    EXPECT_NE(text.find("feed watch dog error......"), std::string::npos);
    // The failed feeds are logged and the controller keeps running.
    EXPECT_TRUE(proc_.running());
}

// An "/AirEvent" message as the host republishes a cloud event: the event sealed under the
// application key, that text sealed under the host random key.
std::string sceneOpenMessage(int sceneId, int status)
{
    // Room 0 is the whole home; the scene id picks which scene script runs.
    const std::string body = "{\"sceneId\":" + std::to_string(sceneId) + ",\"roomStatus\":{\"roomId\":0,\"status\":" +
                             std::to_string(status) + "}}";
    // The inner body is sealed once under the application key before it goes into msg.
    const std::string event = R"({"event":"corvel_engine_scene_open","data":{"msg":")" +
                              zarn_sim::VentoraApi::seal(body, "Hx4kWe7YbQ2nVs9G") + "\"}}";
    // cid must be the host mac, and the outer key must equal the randomkey in activeHost, or the
    // controller cannot open the pack.
    return std::string(R"({"cid":")") + kHost + R"(","tcid":"","uid":0,"t":"pack","i":0,"pack":")" +
           zarn_sim::VentoraApi::seal(zarn_sim::VentoraApi::seal(event, "Hx4kWe7YbQ2nVs9G"), "Kq3vB8mN2xR5tY7w") + "\"}";
}

TEST_F(Startup, SceneOpenedOverTheBusRunsItsScript)
{
    package(ventrel_test::sceneAppConf());
    hostJson(activeHost());
    // Rooms 0 and 3 in the sorted set, with the one device moved into room 3.
    cli("ZADD all:room 1 0 2 3");
    cli("HSET room:0 room_id 0 room_name Home");
    cli("HSET room:3 room_id 3 room_name Bed");
    cli("ZADD all:device 1 Mac_a4c1380a0b01");
    cli("HSET device:Mac_a4c1380a0b01 room_id 3");
    start();
    ASSERT_TRUE(waitLog("正在运行场景数: 0")) << log();
    zarn_test::TestMqtt peer(box_->mqtt().uri(), "peer");
    ASSERT_TRUE(peer.connect(kHost, "907381"));
    // Scene 101 on room 0 is expected to leave its script's pid in this file.
    const std::string pidFile = at("/data/taldero/ventora/pid/zarn_pid_cool_0.txt");
    auto pidOf = [&](const std::string &path) {
        const std::string text = fileText(path);
        // A missing or empty pid file gives -1, which alive rejects.
        return text.empty() ? -1 : std::atoi(text.c_str());
    };
    // Both the signal probe and a non-zero start time are needed to count the process as alive.
    auto alive = [](pid_t pid) { return pid > 0 && kill(pid, 0) == 0 && processStartTime(pid) != 0; };

    ASSERT_TRUE(peer.publish("/AirEvent", sceneOpenMessage(101, 1)));
    ASSERT_TRUE(eventually([&] { return alive(pidOf(pidFile)); }, 60s)) << log();
    const pid_t first = pidOf(pidFile);
    ASSERT_TRUE(waitLog("正在运行场景数: 1", 30s)) << log();
    EXPECT_NE(log().find("执行启动脚本：/bin/sh " + at("/data/taldero/ventora/scripts_start.sh")), std::string::npos);
    // The pid the controller logs is the one in the pid file.
    EXPECT_NE(log().find("成功获取有效 PID：" + std::to_string(first)), std::string::npos);
    EXPECT_FALSE(api_->uploads("/api/v1/scene/upload").empty());

    // Killed from outside: back within a pass, under a new pid.
    kill(first, SIGKILL);
    // A new live pid that differs from the killed one shows a restart rather than the old process.
    ASSERT_TRUE(eventually([&] { return alive(pidOf(pidFile)) && pidOf(pidFile) != first; }, 60s)) << log();
    const pid_t second = pidOf(pidFile);

    // Another scene opens: this one is interrupted and stopped without the closing run.
    ASSERT_TRUE(peer.publish("/AirEvent", sceneOpenMessage(102, 1)));
    // Scene 102 runs the warm script for the same room.
    ASSERT_TRUE(eventually([&] { return alive(pidOf(at("/data/taldero/ventora/pid/zarn_pid_warm_0.txt"))); }, 60s)) << log();
    EXPECT_TRUE(eventually([&] { return !alive(second); }, 30s));
    // The interrupted scene must not get its closing run.
    EXPECT_EQ(fileText(at("/data/taldero/logs/ventora_scenes.log")).find(" closing"), std::string::npos);
    // The log reaches its file on the logger's next flush.
    EXPECT_TRUE(waitLog("sceneSystem: close interrupt scene cool_0", 30s)) << log();
    EXPECT_TRUE(waitLog("Flag ==2", 30s)) << log();

    // A room notice has the room part rebuilt at once.
    cli("ZADD all:room 3 5");
    cli("HSET room:5 room_id 5 room_name Study");
    // A notice pack is sealed only once, under the host random key.
    ASSERT_TRUE(peer.publish("/notice", std::string(R"({"cid":")") + kHost + R"(","pack":")" +
                                            zarn_sim::VentoraApi::seal(R"({"type":1})", "Kq3vB8mN2xR5tY7w") + "\"}"));
    ASSERT_TRUE(eventually(
        [&] {
            MyDatabase db(at(kDb));
            // The rebuild creates a table for the new room.
            return !db.queryMany("select name from sqlite_master where name = 'table_5'").empty();
        },
        30s))
        << log();
    stop();
    // The warm script is killed by pid after the stop so the test leaves no scene process behind.
    kill(pidOf(at("/data/taldero/ventora/pid/zarn_pid_warm_0.txt")), SIGKILL);
}

} // namespace
