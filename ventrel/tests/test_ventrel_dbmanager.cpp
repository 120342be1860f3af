// The database start-up's host row and the indoor unit detection, against a real redis-server
// with the package's Lua scripts, real SQLite files and the ping stub's loss figures.
#include "db_manager.h"
#include "indoor_unit.h"
#include "init_modules.h"
#include "my_database.h"
#include "my_redis.h"
#include "ventora_utils.h"
#include "ventrel_main.h"
#include "ventrel_testkit.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

using ventrel_test::ConfBox;
using ventrel_test::LogLines;

namespace {

// Host identifier that store() writes as pmac and into each status key, and that the first-start
// tests expect back as host_mac.
constexpr const char kHost[] = "a1b2c3d4e5f61234";

// One air conditioner (or other device) of the store with its status.
struct Unit {
    // Written as the mac field and as the key suffix of device:Mac_<mac>.
    std::string mac;
    // Model id; scanOrder() keeps 6036 and 6037, and the air-conditioner tests use these two.
    std::string mid;
    // An empty opt makes store() write no status record for the unit. The names line up by
    // position with the values in p.
    std::string opt; // JSON text of the property names
    std::string p;   // JSON text of their values
};

// Each test gets a fresh StoreBox holding the Redis store and the settings tree. The host JSON is
// built for kHost, so host_mac in the host row comes from it.
class DbManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        store_ = std::make_unique<ventrel_test::StoreBox>(ventrel_test::hostJson(kHost));
        conf_ = &store_->conf;
        // The ping stub reads its loss figure from this file. At 0% the internet check finds the
        // host online unless a test writes a higher figure.
        conf_->root.write("/var/ping_loss", "0%");
        // createHostInfo copies this global into the apihost column, as HostRowFirstAndLaterStart
        // shows.
        hostAddress = "https://127.0.0.1:8443";
    }
    // Rebuilds the store from nothing. Each opt and p is wrapped in single quotes so that JSON
    // with spaces, such as [1, 1, "on"], stays one argument to the client.
    void store(const std::vector<Unit> &units)
    {
        // FLUSHALL clears the previous case's units, so every table case starts with only its own
        // devices.
        cli("FLUSHALL");
        for (const Unit &u : units) {
            cli("HSET device:Mac_" + u.mac + " mac " + u.mac + " mid " + u.mid + " room_id 1");
            if (!u.opt.empty())
                cli("HSET 'device_status:Pmac_" + std::string(kHost) + ",Mac_" + u.mac + "' pmac " + kHost + " opt '" +
                    u.opt + "' p '" + u.p + "'");
        }
    }
    std::string cli(const std::string &args) { return store_->cli(args); }
    // The air conditioners in the order the store's scan gives them.
    std::vector<std::string> scanOrder()
    {
        // Runs the same filtered scan the detection code uses, which gives the tests the order in
        // which units are met.
        MyRedis r;
        std::vector<std::string> macs;
        // Each result is a JSON text with the asked field mac. Only devices whose mid is 6036 or
        // 6037 come back.
        for (const std::string &t : r.scanDataWithConditions({{"mid", "6036"}, {"mid", "6037"}}, "device:*", {"mac"}))
            macs.push_back(cJsonStringToMap(t)["mac"]);
        return macs;
    }
    std::vector<std::string> hostRow()
    {
        // The tests compare against this exact column order: for example scene_running is the
        // seventh value and hostIndoorUnitMac the tenth.
        MyDatabase db(conf_->database());
        return db.queryOne("select host_mac, homeid, apihost, authstatus, host_ver, scene_ver, scene_running, "
                           "internetStatus, internetChanged, hostIndoorUnitMac, hostStatus, dynamic_mode from host_info");
    }
    size_t pings() const
    {
        // Each call the ping stub runs appears once as "ping -w 5" in the command log. Searching
        // again from pos + 1 counts every occurrence.
        const std::string log = ventrel_test::fileText(conf_->root.at("/var/commands.log"));
        size_t n = 0;
        for (size_t pos = log.find("ping -w 5"); pos != std::string::npos; pos = log.find("ping -w 5", pos + 1))
            ++n;
        return n;
    }

    // Owns the store and the settings. conf_ points into it and is valid only while store_ lives.
    std::unique_ptr<ventrel_test::StoreBox> store_;
    ConfBox *conf_ = nullptr;
    LogLines log_;
};

// Names whose values in p line up by index. MasSub "1" marks a master unit, and MasIDUMod "1" is
// read as heating in IndoorUnitByMajority's expected-value walk.
const std::string kMaster = R"(["MasSub","MasIDUMod","Pow"])";

TEST_F(DbManager, StatusPairsOfOneDevice)
{
    // aa is complete. bb has two names but one value. cc's opt is not JSON. dd has no status
    // record because its opt is empty.
    store({{"aa", "6036", kMaster, R"([1, 1, "on"])"},
           {"bb", "6036", R"(["MasSub","MasIDUMod"])", R"([1])"},
           {"cc", "6036", "not json", "[]"},
           {"dd", "6036", "", ""}});
    // Only asked names that are present come back, with numbers as text: "Other" is not in aa's
    // opt and is left out.
    EXPECT_EQ(getStatus("aa", {"MasSub", "Pow", "Other"}),
              (std::map<std::string, std::string>{{"MasSub", "1"}, {"Pow", "on"}}));
    // A name and value count mismatch gives an empty map and the "opt:p" error line, not a partial
    // result.
    EXPECT_TRUE(getStatus("bb", {"MasSub"}).empty());
    EXPECT_TRUE(log_.contains("dbManager: Error occur...... opt:p"));
    EXPECT_TRUE(getStatus("cc", {"MasSub"}).empty());
    EXPECT_TRUE(log_.contains("dbManager: error occur...cc"));
    EXPECT_TRUE(getStatus("dd", {"MasSub"}).empty());
    EXPECT_TRUE(log_.contains("dbManager: error occur...dd"));
    // Masters only, in the order asked.
    const auto masters = hostIndoorAirConCheck({"bb", "aa", "dd"});
    // Of bb, aa and dd only aa has a readable status with MasSub 1. bb and dd fail as above, so
    // one entry remains.
    ASSERT_EQ(masters.size(), 1u);
    EXPECT_EQ(masters[0].at("mac"), "aa");
    EXPECT_TRUE(log_.contains("dbManager:[aa] is host indoor unit....."));
}

TEST_F(DbManager, IndoorUnitByMajority)
{
    // Each case stores its units and checks the result's hostStatus, or an empty result where
    // status is "". The log line is checked when line is not "". Worked cases: in "two heating one
    // cooling" the heating side has h1 and h2 (MasIDUMod 1) against c1, so heating wins 2 to 1. In
    // "tie goes to cooling" c1's MasIDUMod 2 counts as cooling, and the 1 to 1 tie gives cooling.
    // In "values that are no numbers" only a2 is a master and its "y" is not heating, so the
    // answer is cooling.
    struct Case {
        const char *what;
        std::vector<Unit> units;
        const char *status; // "" for no result
        const char *line;
    } cases[] = {
        {"no air conditioner", {{"x1", "9", kMaster, "[1,1,1]"}}, "", "dbManager: No aircon found"},
        {"no master", {{"a1", "6036", kMaster, "[0,1,1]"}, {"a2", "6037", kMaster, "[2,1,1]"}}, "", "dbManager: NO host indoor unit......"},
        {"one master", {{"a1", "6036", kMaster, "[0,1,1]"}, {"a2", "6037", kMaster, "[1,1,1]"}}, "heating",
         "dbManager: Only one host indoor unit......"},
        {"two heating one cooling",
         {{"h1", "6036", kMaster, "[1,1,0]"}, {"h2", "6036", kMaster, "[1,1,0]"}, {"c1", "6037", kMaster, "[1,0,0]"}},
         "heating", ""},
        {"tie goes to cooling", {{"h1", "6036", kMaster, "[1,1,0]"}, {"c1", "6036", kMaster, "[1,2,0]"}}, "cooling", ""},
        {"all alike", {{"c1", "6036", kMaster, "[1,0,0]"}, {"c2", "6036", kMaster, "[1,0,0]"}}, "cooling", ""},
        {"arrays of different length", {{"a1", "6036", kMaster, "[1,1]"}}, "", "dbManager: NO host indoor unit......"},
        {"values that are no numbers", {{"a1", "6036", kMaster, R"(["x",1,0])"}, {"a2", "6036", kMaster, R"([1,"y",0])"}},
         "cooling", "dbManager: Only one host indoor unit......"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        store(c.units);
        // The store's scan order changes while Redis rehashes its table after the writes (a
        // step at each command): the answer is read between two scans that agree.
        std::vector<std::string> order;
        // Holds the result of the last try. That try's log is also the only one kept, because log_
        // is cleared at the start of each try.
        std::map<std::string, std::string> got;
        // Up to 50 tries. A try counts only when the scans before and after getHostIndoorInfo
        // agree, so order matches the order that call saw.
        for (int i = 0; i < 50; ++i) {
            log_.clear();
            order = scanOrder();
            got = getHostIndoorInfo();
            if (scanOrder() == order)
                break;
        }
        // An empty line text means the case checks no log line.
        if (*c.line) {
            EXPECT_TRUE(log_.contains(c.line)) << log_.text();
        }
        if (!*c.status) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        // A found unit always gives exactly two entries: hostStatus and hostIndoorUnitMac.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got.at("hostStatus"), c.status);
        // The first unit of the winning side in the scan's order.
        std::string expected;
        // Walks the agreed scan order and picks the first master whose heating flag matches the
        // winning side. Cooling here means any MasIDUMod other than "1", so the tie case picks c1.
        for (const std::string &mac : order) {
            for (const Unit &u : c.units)
                if (u.mac == mac && expected.empty()) {
                    const auto s = getStatus(mac, {"MasSub", "MasIDUMod"});
                    const bool master = s.count("MasSub") && s.at("MasSub") == "1";
                    const bool heat = s.count("MasIDUMod") && s.at("MasIDUMod") == "1";
                    if (master && heat == (std::string(c.status) == "heating"))
                        expected = mac;
                }
        }
        EXPECT_EQ(got.at("hostIndoorUnitMac"), expected);
    }
}

TEST_F(DbManager, AirConditionerModelsFromTheSettings)
{
    // a1 has model 6037, and the assertion message says the settings' list matches that model
    // through its text form.
    store({{"a1", "6037", kMaster, "[1,1,0]"}});
    EXPECT_EQ(getHostIndoorInfo().at("hostIndoorUnitMac"), "a1") << "a number in the model list is its text";

    auto conf = ventrel_test::defaultAppConf();
    // "[6036" is not valid JSON, so the model list cannot be read and detection returns an empty
    // result with the parse error line.
    conf["mid_type"]["aircon"] = "[6036";
    // getHostIndoorInfo reads its settings from this later ConfBox. Lua scripts are installed into
    // the new root so the store's scripts are found from there.
    ConfBox broken(ventrel_test::hostJson(kHost), conf);
    ventrel_test::installLuaScripts(broken.root);
    EXPECT_TRUE(getHostIndoorInfo().empty());
    EXPECT_TRUE(log_.contains("dbManager: Aircon JSON parse error........"));
    // An empty list matches no device; it does not mean "no filter".
    conf["mid_type"]["aircon"] = "[]";
    ConfBox none(ventrel_test::hostJson(kHost), conf);
    ventrel_test::installLuaScripts(none.root);
    // The clear makes sure the "No aircon found" line comes from this call and not from the
    // broken-list call.
    log_.clear();
    EXPECT_TRUE(getHostIndoorInfo().empty());
    EXPECT_TRUE(log_.contains("dbManager: No aircon found")) << "no model means no air conditioner, not every device";
}

TEST_F(DbManager, HostRowFirstAndLaterStart)
{
    store({{"a1", "6036", kMaster, "[1,0,0]"}});
    { InitModules tables(conf_->database()); }
    // On first start the row is inserted. homeid "4711" comes from the default hostJson. The air
    // conditioner a1 is the only master with MasIDUMod 0, so hostIndoorUnitMac is a1 and both
    // hostStatus and dynamic_mode are cooling. internetStatus 1 comes from the 0% loss, and the
    // internet check runs one ping.
    EXPECT_EQ(createHostInfo(conf_->database()), 0);
    EXPECT_EQ(hostRow(), (std::vector<std::string>{kHost, "4711", "https://127.0.0.1:8443", "true", "v1.0.0", "V1.0.3",
                                                   "NULL", "1", "0", "a1", "cooling", "cooling"}));
    EXPECT_EQ(pings(), 1u);
    EXPECT_TRUE(log_.contains("dbManager: First Internet Checking................"));
    EXPECT_TRUE(log_.contains("dbManager: First Host Indoor Unit Checking................"));

    // What other workers wrote since, and a host that has moved on.
    {
        // Simulates other workers having changed the row between starts. The values are checked
        // later to see which columns a later start keeps.
        MyDatabase db(conf_->database());
        db.operateOne("update host_info set (internetStatus, internetChanged, hostIndoorUnitMac, hostStatus, "
                      "dynamic_mode, scene_running) = (?, ?, ?, ?, ?, ?)",
                      {"0", "1", "zz", "heating", "heating", "1"});
    }
    // A different host mac and homeid 99: the later start must copy these into the row.
    conf_->hostJson(ventrel_test::hostJson("b1b2b3b4b5b61234", 99));
    hostAddress = "https://dev.example";
    // An empty store: the later start would find no indoor unit, yet the row keeps "zz" and
    // heating.
    store({});
    EXPECT_EQ(createHostInfo(conf_->database()), 0);
    // host_mac, homeid and apihost are refreshed. scene_running 1, internetStatus 0,
    // internetChanged 1, the unit mac and both statuses stay as the other workers wrote them.
    EXPECT_EQ(hostRow(), (std::vector<std::string>{"b1b2b3b4b5b61234", "99", "https://dev.example", "true", "v1.0.0",
                                                   "V1.0.3", "1", "0", "1", "zz", "heating", "heating"}));
    EXPECT_EQ(pings(), 1u) << "no internet test on a later start";
    MyDatabase db(conf_->database());
    // The later start updated the one row instead of adding a second.
    EXPECT_EQ(db.queryMany("select * from host_info").size(), 1u);
}

TEST_F(DbManager, FirstStartWithoutAirConditionerOrHomeId)
{
    store({});
    // The host JSON has no homeid member, and the row gets homeid "0".
    conf_->hostJson(R"({"mqttUser":"a1b2c3d4e5f61234","redisPsw":"cueveSwo"})");
    // 100% loss makes the first internet check store internetStatus 0.
    conf_->root.write("/var/ping_loss", "100%");
    // initMySqlite creates every table (the logged lines below) and the host row itself, without a
    // separate InitModules.
    initMySqlite(conf_->database());
    // With no air conditioner the unit mac and hostStatus are empty, while dynamic_mode is still
    // "cooling".
    EXPECT_EQ(hostRow(), (std::vector<std::string>{kHost, "0", "https://127.0.0.1:8443", "true", "v1.0.0", "V1.0.3",
                                                   "NULL", "0", "0", "", "", "cooling"}));
    for (const char *line : {"dbManager: zarnVentora local sqlite db init start........",
                             "dbManager: local sqlite empty table create successfully......",
                             "dbManager: local sqlite empty room table create successfully......",
                             "dbManager: environment table create successfully......",
                             "dbManager: sceneInfo table create successfully......",
                             "dbManager: sceneTb table create successfully......",
                             "dbManager: hostInfo table create successfully......"})
        EXPECT_TRUE(log_.contains(line)) << line;
}

TEST_F(DbManager, InternetChangeTransitions)
{
    { InitModules tables(conf_->database()); }
    // With the tables present but no host_info row, the check neither pings nor writes.
    internetChangeStatusCheck(conf_->database());
    EXPECT_EQ(pings(), 0u) << "no host row: nothing checked, nothing written";
    {
        MyDatabase db(conf_->database());
        db.operateOne("insert into host_info (internetStatus, internetChanged) values (?, ?)", {"0", "0"});
    }
    // Worked transitions: stored 0 with 0% loss becomes online (1) with internetChanged 1. Loss of
    // 80% still counts as online, while 81% gives status 0. A stored 1 going to 0 is written with
    // internetChanged 0 and the "not change" line.
    struct {
        const char *stored, *loss, *status, *changed, *line;
    } rows[] = {
        {"0", "0%", "1", "1", "dbManager: Internet changed................"},
        {"0", "100%", "0", "0", "dbManager: Internet is not change.........."},
        {"1", "80%", "1", "0", "dbManager: Internet is not change.........."},
        {"1", "81%", "0", "0", "dbManager: Internet is not change.........."},
    };
    for (const auto &r : rows) {
        {
            MyDatabase db(conf_->database());
            // The stored status is set before each check, so each row's result depends only on
            // that row's inputs.
            db.operateOne("update host_info set internetStatus = ?", {r.stored});
        }
        conf_->root.write("/var/ping_loss", r.loss);
        log_.clear();
        internetChangeStatusCheck(conf_->database());
        MyDatabase db(conf_->database());
        EXPECT_EQ(db.queryOne("select internetStatus, internetChanged from host_info"),
                  (std::vector<std::string>{r.status, r.changed}))
            << r.stored << " " << r.loss;
        EXPECT_TRUE(log_.contains(r.line));
    }
}

} // namespace
