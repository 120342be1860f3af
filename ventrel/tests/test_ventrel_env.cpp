// The environment pass against a real redis-server with the package's Lua scripts and a real
// SQLite file: readings from the online devices' status records, the two reading tables, air
// conditioners and fresh-air boxes, fake room ids, the fixed corrections and the online list.
#include "env_update.h"
#include "init_modules.h"
#include "my_database.h"
#include "ventrel_testkit.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

#include <algorithm>

using Rows = std::vector<std::vector<std::string>>;

namespace {

// The status records' pmac and the middle of their keys. No expected reading depends on it.
constexpr const char kHost[] = "a1b2c3d4e5f61234";

// room is stored as room_id text. A value that is not a number, such as "kitchen", is skipped by
// the pass. online false leaves the device out of the online list.
struct Device {
    std::string mac, mid, room;
    std::string opt, p; // status record ("" for none)
    bool online = true;
};

// The settings the environment pass reads. Each column name maps to the status property names it
// takes. refer_one has no Humi and reads Temp from Tem2. Only models in envfields' act list give
// readings, and 6036 is the air conditioner.
std::map<std::string, std::map<std::string, std::string>> envConf()
{
    auto conf = ventrel_test::defaultAppConf();
    conf["env_table"] = {
        {"refer_zero", R"({"Temp":["Tem"],"Humi":["Hum"],"CO2":["CO2"],"PM25":["PM25"],"TVOC":["TVOC"],"CH2O":["HCHO"]})"},
        {"refer_one", R"({"Temp":["Tem2"],"CO2":["CO2"],"PM25":["PM25"],"TVOC":["TVOC"],"CH2O":["HCHO"]})"}};
    conf["env_mid"] = {{"envfields", R"({"act":["6036","7001","7002","6080"]})"}};
    conf["mid_type"] = {{"aircon", R"(["6036"])"}};
    return conf;
}

class Env : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        // The environment settings are passed to the StoreBox, and InitModules creates the tables,
        // including environment, before every test.
        store_ = std::make_unique<ventrel_test::StoreBox>(ventrel_test::hostJson(kHost), envConf());
        { InitModules tables(db()); }
    }
    std::string db() { return store_->conf.database(); }
    std::string cli(const std::string &args) { return store_->cli(args); }
    // The home: rooms (id, fake id) and devices.
    void home(const std::vector<std::pair<std::string, std::string>> &rooms, const std::vector<Device> &devices)
    {
        cli("FLUSHALL");
        // One counter serves rooms and devices, so the sorted-set scores keep rising across both
        // sets.
        int n = 0;
        for (const auto &[id, fake] : rooms) {
            cli("ZADD all:room " + std::to_string(++n) + " " + id);
            cli("HSET room:" + id + " room_id " + id + (fake.empty() ? "" : " fake_id " + fake));
        }
        std::string online;
        for (const Device &d : devices) {
            cli("ZADD all:device " + std::to_string(++n) + " Mac_" + d.mac);
            cli("HSET device:Mac_" + d.mac + " mac " + d.mac + " mid " + d.mid + " room_id " + d.room);
            if (!d.opt.empty() || !d.p.empty())
                cli("HSET 'device_status:Pmac_" + std::string(kHost) + ",Mac_" + d.mac + "' pmac " + kHost + " opt '" +
                    d.opt + "' p '" + d.p + "'");
            // Offline devices keep their device hash and status record but are left out of the
            // online list.
            if (d.online)
                online += std::string(online.empty() ? "" : ",") + "\"" + d.mac + "\":1";
        }
        cli("HSET kv:Key_online value '{\"Macs\":{" + online + "}}'");
    }
    // As stored: the INT columns keep numbers (CH2O's 0.000000 is 0, 0.012000 is 0.012).
    Rows rows()
    {
        MyDatabase d(db());
        // Rows are read sorted by roomid. The expected rows in these tests, such as 3, 9, 10 and
        // 300, 3456, are in numeric order.
        return d.queryMany("select roomid, Temp, Humi, CO2, PM25, TVOC, CH2O from environment order by roomid");
    }

    std::unique_ptr<ventrel_test::StoreBox> store_;
    ventrel_test::LogLines log_;
};

TEST_F(Env, ReadingsTakeTheLastNonZeroValue)
{
    // Room 3 gets Temp 25, Humi 55 and HCHO 12 from m1. CO2 ends at 800 because m2's non-zero
    // value comes after m1's 600, and m3's zeros do not replace it. HCHO 12 is stored as CH2O
    // 0.012. Rooms 9 and 10 get all-zero rows because their only devices are offline or of model
    // 9999. m7 in room 0 makes no row.
    home({{"3", ""}, {"9", ""}, {"10", ""}},
         {{"m1", "7001", "3", R"(["Tem","Hum","CO2","HCHO"])", "[25,55,600,12]"},
          {"m2", "7002", "3", R"(["CO2"])", "[800]"},
          {"m3", "7002", "3", R"(["CO2","PM25"])", "[0,0]"},
          {"m4", "7001", "3", R"(["CO2"])", "[999]", false},
          {"m5", "7001", "9", R"(["CO2"])", "[700]", false},
          {"m6", "9999", "10", R"(["CO2"])", "[500]"},
          {"m7", "7001", "0", R"(["CO2"])", "[400]"}});
    updateEnv(db());
    EXPECT_EQ(rows(), (Rows{{"3", "25", "55", "800", "0", "0", "0.012"},
                            {"9", "0", "0", "0", "0", "0", "0"},
                            {"10", "0", "0", "0", "0", "0", "0"}}))
        << "room 0 makes no row; a model outside the list and offline devices give nothing";
    EXPECT_TRUE(log_.contains("dbManager: device [m4] offline......"));
    EXPECT_TRUE(log_.contains("dbManager: NO 6036 device in room:3"));
    EXPECT_TRUE(log_.contains("dbManager: CO2 : 800"));
    EXPECT_TRUE(log_.contains("dbManager: Environment Table for room3 compare complete......"));
    EXPECT_TRUE(log_.contains("dbManager: Env update successfully......"));
    const std::string text = log_.text();
    // Room ids are handled in text order, so "10" comes before "9".
    EXPECT_LT(text.find("Environment Table for room10"), text.find("Environment Table for room9")) << "text order";

    // A second pass updates the rows in place.
    home({{"3", ""}}, {{"m1", "7001", "3", R"(["Tem"])", "[21]"}});
    // Row 3 is overwritten from this pass alone: only Temp 21, and the other columns are back to
    // 0.
    updateEnv(db());
    EXPECT_EQ(rows()[0], (std::vector<std::string>{"3", "21", "0", "0", "0", "0", "0"}));
    EXPECT_EQ(rows().size(), 3u) << "rooms outside the pass keep their rows";
}

TEST_F(Env, ADeviceWithoutANumericRoomIsPassedOver)
{
    // m1's room "kitchen" is skipped with a log line, and m2's 600 in room 3 is still written.
    home({{"3", ""}}, {{"m1", "7001", "kitchen", R"(["CO2"])", "[900]"}, {"m2", "7001", "3", R"(["CO2"])", "[600]"}});
    updateEnv(db());
    EXPECT_EQ(rows(), (Rows{{"3", "0", "0", "600", "0", "0", "0"}})) << log_.text();
    EXPECT_TRUE(log_.contains("dbManager: device:Mac_m1 has no numeric room_id, skipped......"));
    EXPECT_TRUE(log_.contains("dbManager: Env update successfully......"));
}

TEST_F(Env, FixedCorrections)
{
    struct Case {
        const char *room, *opt, *p;
        std::vector<std::string> row;
    } cases[] = {
        {"21", R"(["Tem","Hum"])", "[125,100]", {"21", "25", "100", "0", "0", "0", "0"}},
        {"22", R"(["Tem","CO2"])", "[1005,1005]", {"22", "0", "0", "0", "0", "0", "0"}},
        {"23", R"(["Tem"])", "[1105]", {"23", "1005", "0", "0", "0", "0", "0"}},
        {"24", R"(["HCHO","Tem"])", R"(["12","25.5"])", {"24", "25.5", "0", "0", "0", "0", "0.012"}},
        {"1005", R"(["Hum"])", "[40]", {"1005", "0", "40", "0", "0", "0", "0"}},
    };
    std::vector<std::pair<std::string, std::string>> rooms;
    std::vector<Device> devices;
    Rows expected;
    // Worked corrections from the cases: Tem 125 gives 25, while Hum 100 stays 100. Tem and CO2 of
    // 1005 both give 0. Tem 1105 gives 1005. HCHO given as the text "12" gives 0.012, and Tem
    // "25.5" is kept with its fraction. A room whose id is 1005 is stored unchanged.
    for (const Case &c : cases) {
        rooms.push_back({c.room, ""});
        // One device per case, named d<room>, of model 7001 so it is in the act list.
        devices.push_back({std::string("d") + c.room, "7001", c.room, c.opt, c.p});
        expected.push_back(c.row);
    }
    home(rooms, devices);
    updateEnv(db());
    EXPECT_EQ(rows(), expected);
}

TEST_F(Env, FakeRoomIds)
{
    // The device of room 12 lands on room 3456, whose fake id is 12. The device of room 300 lands
    // on 300 itself, although room 77 carries fake id 300. Room 77 gets no row.
    home({{"3456", "12"}, {"77", "300"}},
         {{"f1", "7001", "12", R"(["CO2"])", "[610]"}, {"f2", "7001", "300", R"(["CO2"])", "[620]"}});
    updateEnv(db());
    EXPECT_EQ(rows(), (Rows{{"300", "0", "0", "620", "0", "0", "0"}, {"3456", "0", "0", "610", "0", "0", "0"}}))
        << "a device of room 12 belongs to the room whose fake id is 12; 300 is never a fake id";
}

TEST_F(Env, AirConditionerSwitchesToTheSecondTable)
{
    // Room 1: the air conditioner a1 fills Temp 26 from IDUTem and Humi 45 from AmbtHum, so its
    // Tem 30 is not used. m1 adds CO2 500. Room 2 is handled after the air conditioner, so
    // refer_one applies and m2's Temp is 23 from Tem2, not 22.
    home({{"1", ""}, {"2", ""}},
         {{"a1", "6036", "1", R"(["IDUTem","AmbtHum","Tem"])", "[26,45,30]"},
          {"m1", "7001", "1", R"(["CO2"])", "[500]"},
          {"m2", "7001", "2", R"(["Tem","Tem2"])", "[22,23]"}});
    updateEnv(db());
    EXPECT_EQ(rows(), (Rows{{"1", "26", "45", "500", "0", "0", "0"}, {"2", "23", "0", "0", "0", "0", "0"}}))
        << "after the air conditioner the second table holds, in later rooms too";
    EXPECT_TRUE(log_.contains("dbManager: is Aircon........"));

    // An air conditioner's zero still counts; a later non-zero source value replaces it.
    home({{"1", ""}}, {{"a1", "6036", "1", R"(["IDUTem","AmbtHum"])", "[0,0]"}, {"m1", "7001", "1", R"(["Tem2"])", "[19]"}});
    // a1's zero IDUTem is taken as a reading, then m1's non-zero Tem2 19 replaces it.
    updateEnv(db());
    EXPECT_EQ(rows()[0], (std::vector<std::string>{"1", "19", "0", "0", "0", "0", "0"}));
}

TEST_F(Env, FreshAirBoxReportsThroughItsGasObject)
{
    // Model 6080 is handled as a fresh-air box. Its Gas0R member is a JSON text whose CO2 900
    // replaces the plain CO2 450. Its text "35" gives PM25 35, and the array member x is ignored.
    home({{"5", ""}},
         {{"b1", "6080", "5", R"(["MidType","CO2","Gas0R"])", R"([6099,450,"{\"CO2\":900,\"PM25\":\"35\",\"x\":[1]}"])"}});
    updateEnv(db());
    EXPECT_EQ(rows(), (Rows{{"5", "0", "0", "900", "35", "0", "0"}}));
    EXPECT_TRUE(log_.contains("dbManager: newWind box......."));
}

TEST_F(Env, StatusRecordsThatGiveNothing)
{
    // s1's object TVOC is ignored while CO2 610 and PM25 20 are kept. s2 has three names for two
    // values. s3 has no record. s4's opt is not JSON. s5 has a name that is not text. Only s1 adds
    // readings.
    home({{"4", ""}},
         {{"s1", "7001", "4", R"(["CO2","PM25","TVOC"])", R"([610,20,{"a":1}])"},
          {"s2", "7002", "4", R"(["TVOC","PM25","CO2"])", "[7,8]"},
          {"s3", "7002", "4", "", ""},
          {"s4", "7001", "4", "not json", "[1]"},
          {"s5", "7001", "4", R"([1,"CO2"])", "[5,6]"}});
    updateEnv(db());
    EXPECT_EQ(rows(), (Rows{{"4", "0", "0", "610", "20", "0", "0"}}));
    for (const char *line : {"dbManager: opt:p update successful........", "dbManager: Error occur...... opt:p",
                             "dbManager: no status data......Mac_s3", "dbManager: error occur...s4",
                             "dbManager: a property name of opt is not a text....s5..."})
        EXPECT_TRUE(log_.contains(line)) << line << log_.text();
}

TEST_F(Env, OnlineListThatNamesNobodyWritesNothing)
{
    home({{"3", ""}}, {{"m1", "7001", "3", R"(["CO2"])", "[600]"}});
    struct Case {
        const char *value; // "" removes the record
        const char *line;
    } cases[] = {
        {"{}", "dbManager: No online mac found....."},
        {R"({"Macs":{}})", "dbManager: onlineMac data error......"},
        {"", "dbManager: No value in Key_onlinekv"},
    };
    // Each of the three online records yields no online device, so the pass writes no row for room
    // 3.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        log_.clear();
        if (*c.value)
            cli(std::string("HSET kv:Key_online value '") + c.value + "'");
        else
            cli("DEL kv:Key_online");
        updateEnv(db());
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_TRUE(log_.contains("dbManager: no online device......"));
        EXPECT_TRUE(rows().empty());
    }
    // A value that is not JSON, or one without the Macs member, throws instead of being logged,
    // and still no row is written.
    cli("HSET kv:Key_online value 'no json'");
    EXPECT_THROW(updateEnv(db()), std::runtime_error);
    cli(R"(HSET kv:Key_online value '{"Mac":{}}')");
    EXPECT_THROW(updateEnv(db()), std::runtime_error);
    EXPECT_TRUE(rows().empty());
    // aa with text "x" and bb with number 1 are kept. cc with an array is dropped. The result
    // comes sorted by mac.
    cli(R"(HSET kv:Key_online value '{"Macs":{"bb":1,"aa":"x","cc":[1]}}')");
    EXPECT_EQ(getOnlineMac(), (std::vector<std::string>{"aa", "bb"})) << "members that are texts or numbers, in order";
}

TEST_F(Env, PassesThatEndEarly)
{
    // With nothing stored the pass stops at the room list. With one room and no device it stops at
    // the device list.
    cli("FLUSHALL");
    updateEnv(db());
    EXPECT_TRUE(log_.contains("dbManager: No room found"));
    cli("ZADD all:room 1 1");
    updateEnv(db());
    EXPECT_TRUE(log_.contains("dbManager: No device found"));

    home({{"1", ""}}, {{"m1", "7001", "1", R"(["CO2"])", R"(["x1"])"}});
    // The text "x1" as a CO2 value makes the pass throw std::invalid_argument.
    EXPECT_THROW(updateEnv(db()), std::invalid_argument) << "a source value that is no number";

    auto conf = envConf();
    // Without refer_one the pass throws. The message names the missing option as
    // env_table.refer_one.
    conf["env_table"].erase("refer_one");
    store_->conf.appConf(conf);
    home({{"1", ""}}, {{"m1", "7001", "1", R"(["CO2"])", "[600]"}});
    try {
        updateEnv(db());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Option not found: env_table.refer_one");
    }
    // None of the passes in this test, finished or thrown, left an environment row.
    EXPECT_TRUE(rows().empty());
}

} // namespace
