// The controller as a black box in the test's namespaces, with the box's broker and Redis: the
// update package found at start, the wait for activation with its heartbeat, the database laid
// out after activation, the bus subscriptions, a second start that rewrites only the identity
// columns of the host row, a database of another home removed whole, a missing heartbeat
// folder, and the last log lines written when the controller is stopped.
#include "my_database.h"
#include "host_info.h"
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

constexpr const char kHost[] = "a1b2c3d4e5f61234";
constexpr const char kLog[] = "/data/taldero/logs/ventrel.log";
constexpr const char kDb[] = "/data/taldero/ventora/ventora.db";

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_test::BoxOptions o;
        o.redis = true;
        o.mqtt.user = kHost;
        box_ = std::make_unique<zarn_test::TestBox>(o);
        fs::create_directories(at("/data/taldero/logs"));
        fs::create_directories(at("/data/taldero/SoftWDT"));
        box_->root().write("/var/ping_loss", "0%");
        // The air conditioner that becomes the host indoor unit.
        cli("HSET device:Mac_a4c1380a0b01 mac a4c1380a0b01 mid 6036 room_id 1");
        cli(std::string("HSET 'device_status:Pmac_") + kHost + ",Mac_a4c1380a0b01' pmac " + kHost +
            R"( opt '["MasSub","MasIDUMod"]' p '[1,1]')");
    }
    void TearDown() override
    {
        if (proc_.pid() > 0)
            proc_.kill_now();
    }
    std::string at(const std::string &p) { return box_->root().at(p); }
    std::string cli(const std::string &args) { return box_->redis().cli(args); }
    void hostJson(const std::string &text)
    {
        box_->root().write("/data/taldero/data/.params.new", text, 0600);
        fs::rename(at("/data/taldero/data/.params.new"), at("/data/taldero/data/zarn_params.json"));
    }
    // app.conf and the Lua scripts as the update package brings them.
    void package(const std::map<std::string, std::map<std::string, std::string>> &conf = ventrel_test::defaultAppConf())
    {
        const std::string dir = at("/pkg");
        fs::create_directories(dir);
        std::ofstream(dir + "/app.conf") << ventrel_test::appConfText(conf);
        const std::string lua = std::string(ZARN_SIM_DIR) + "/ventora/package/ventora/";
        ASSERT_EQ(zarn_archive_create_tgz(at("/data/taldero/zarn_ventora.tar.gz"),
                                          {{dir + "/app.conf", "ventora/app.conf"},
                                           {lua + "testNew.lua", "ventora/testNew.lua"},
                                           {lua + "test002.lua", "ventora/test002.lua"}}),
                  0);
    }
    void start() { proc_ = zarn_test::Child({VENTREL_BIN}, at("/var/ventrel.out")); }
    std::string log() { return fileText(at(kLog)); }
    bool waitLog(const std::string &needle, std::chrono::milliseconds timeout = 30s)
    {
        return eventually([&] { return log().find(needle) != std::string::npos; }, timeout);
    }
    // Stops the controller the way the box does and waits for its end.
    void stop()
    {
        proc_.signal(SIGTERM);
        ASSERT_TRUE(eventually([&] { return !proc_.running(); }, 10s));
    }
    std::vector<std::string> hostRow()
    {
        MyDatabase db(at(kDb));
        return db.queryOne("select host_mac, homeid, apihost, authstatus, host_ver, scene_ver, scene_running, "
                           "internetStatus, internetChanged, hostIndoorUnitMac, hostStatus, dynamic_mode from host_info");
    }
    static std::string activeHost(int active = 1, int homeId = 4711, const std::string &env = "sit")
    {
        return "{\"active\":" + std::to_string(active) + ",\"homeId\":" + std::to_string(homeId) + ",\"domain\":\"" +
               ventoraDomain(env.c_str()) + "\",\"mqttUser\":\"" + kHost +
               "\",\"mqttPsw\":\"907381\",\"randomkey\":\"Kq3vB8mN2xR5tY7w\",\"redisPsw\":\"cueveSwo\"}";
    }

    std::unique_ptr<zarn_test::TestBox> box_;
    zarn_test::Child proc_;
};

TEST_F(Startup, WaitsForActivationThenLaysOutItsDatabase)
{
    package();
    hostJson(activeHost(0));
    start();
    ASSERT_TRUE(waitLog("HOST: CORVEL ENGINE IS NOT AUTH.........")) << log();
    EXPECT_NE(log().find("Unzip ventora was successful."), std::string::npos);
    EXPECT_NE(log().find("配置文件加载成功，myConfig可用"), std::string::npos);
    EXPECT_NE(log().find("ventora-host: connect server successfully"), std::string::npos);
    EXPECT_NE(log().find("HOST MAC ADDRESS: a1b2c3d4e5f61234"), std::string::npos);
    EXPECT_EQ(fileText(at("/data/taldero/SoftWDT/zarn_hc_ventrel.hb")), "1");
    EXPECT_TRUE(fs::exists(at("/data/taldero/ventora/zarn_ventora.tar.gz")));
    EXPECT_FALSE(fs::exists(at("/data/taldero/zarn_ventora.tar.gz")));
    EXPECT_FALSE(fs::exists(at(kDb))) << "nothing of the database before activation";

    hostJson(activeHost(1));
    ASSERT_TRUE(waitLog("正在运行场景数: 0")) << log();
    const std::string text = log();
    for (const char *line : {"HOST：CORVEL ENGINE IS AUTHED,ZARN VENTORA START WITH VERSION：v1.0.0...........",
                             "HOST: CORVEL ENGINE IS REMATCHED, DELETE LAST DB..............",
                             "HOST: TEST SERVICE......", "HOST: API HOST CHECK SUCCESS[https://127.0.0.1:8443]......",
                             "[placeholder] uploadHomeIdV2", "dbManager: hostInfo table create successfully......",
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

    MyDatabase db(at(kDb));
    EXPECT_EQ(db.queryMany("select name from sqlite_master where type = 'table' order by name"),
              (std::vector<std::vector<std::string>>{
                  {"environment"}, {"host_info"}, {"managed_device"}, {"scene_info"}, {"scene_tb"}}));
    EXPECT_EQ(hostRow(), (std::vector<std::string>{kHost, "4711", "https://127.0.0.1:8443", "true", "v1.0.0", "V1.0.3",
                                                   "NULL", "1", "0", "a4c1380a0b01", "heating", "cooling"}));

    // The controller's subscriptions reach their handlers; a message just before a stop is in
    // the log file although the flush interval has not passed.
    zarn_test::TestMqtt peer(box_->mqtt().uri(), "peer");
    ASSERT_TRUE(peer.connect(kHost, "907381"));
    ASSERT_TRUE(peer.publish("/AirEvent", "{\"last\":1}"));
    std::this_thread::sleep_for(300ms);
    stop();
    EXPECT_NE(log().find("[placeholder] makeAirEventCache /AirEvent"), std::string::npos) << log();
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
        db.operateOne("update host_info set (internetStatus, internetChanged, hostIndoorUnitMac, hostStatus, "
                      "dynamic_mode, scene_running) = (?, ?, ?, ?, ?, ?)",
                      {"0", "1", "zz", "cooling", "heating", "1"});
    }
    fs::remove(at(kLog));
    auto conf = ventrel_test::defaultAppConf();
    conf["ver"]["scene"] = "V2.0.0";
    package(conf);
    hostJson(activeHost(1, 4711, "dev"));
    box_->root().write("/var/ping_loss", "100%");
    start();
    ASSERT_TRUE(waitLog("正在运行场景数: 0")) << log();
    EXPECT_EQ(log().find("HOST: CORVEL ENGINE IS REMATCHED"), std::string::npos) << "same home: the database stays";
    EXPECT_EQ(hostRow(), (std::vector<std::string>{kHost, "4711", "https://dev.example", "true", "v1.0.0", "V2.0.0", "1",
                                                   "0", "1", "zz", "cooling", "heating"}));
}

TEST_F(Startup, DatabaseOfAnotherHomeIsRemovedWhole)
{
    package();
    hostJson(activeHost());
    {
        MyDatabase db(at(kDb));
        db.createTable("create table host_info (homeid)");
        db.operateOne("insert into host_info (homeid) values (?)", {"1"});
        db.createTable("create table left_behind (x)");
    }
    box_->root().write("/data/taldero/ventora/ventora.db-wal", "stale log of the old home");
    box_->root().write("/data/taldero/ventora/ventora.db-shm", "stale index");
    start();
    ASSERT_TRUE(waitLog("正在运行场景数: 0")) << log();
    EXPECT_NE(log().find("HOST: CORVEL ENGINE IS REMATCHED, DELETE LAST DB.............."), std::string::npos);
    MyDatabase db(at(kDb));
    EXPECT_TRUE(db.queryMany("select name from sqlite_master where name = 'left_behind'").empty());
    EXPECT_EQ(db.queryOne("select homeid from host_info"), (std::vector<std::string>{"4711"}));
    EXPECT_NE(fileText(at("/data/taldero/ventora/ventora.db-wal")), "stale log of the old home");
}

TEST_F(Startup, MissingHeartbeatFolderIsLoggedAndBorne)
{
    package();
    hostJson(activeHost());
    fs::remove_all(at("/data/taldero/SoftWDT"));
    start();
    ASSERT_TRUE(waitLog("正在运行场景数: 0")) << log();
    ASSERT_TRUE(waitLog("feed watch dog faild", 15s));
    const std::string text = log();
    EXPECT_NE(text.find("[ERROR]"), std::string::npos);
    EXPECT_NE(text.find("无法打开喂狗文件: " + at("/data/taldero/SoftWDT/zarn_hc_ventrel.hb")), std::string::npos);
    EXPECT_NE(text.find("feed watch dog error....."), std::string::npos);
    EXPECT_NE(text.find("feed watch dog error......"), std::string::npos);
    EXPECT_TRUE(proc_.running());
}

} // namespace
