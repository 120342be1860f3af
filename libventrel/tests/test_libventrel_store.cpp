// The library's readers of the device store against a real redis-server with the package's Lua
// scripts, and its device-table sync into a real SQLite file: a room's device list, device keys,
// rows inserted then updated in the room table and table_0, the rooms in text order, and the
// refusals (bad room ids, missing tables, devices without records).
#include "data_transport.h"
#include "libventrel.h"
#include "my_database.h"
#include "ventrel_testkit.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

using ventrel_test::LogLines;

namespace {

// The host's MAC; StoreBox gets it as the host JSON, and every device status key and every
// expected row carries it as pmac.
constexpr const char kHost[] = "a1b2c3d4e5f61234";

class Store : public ::testing::Test {
protected:
    // The fixture stores six devices: aa, bb, cc and ee as ordinary devices (ee with no status
    // record), a host device with mid 70501, and a member "gadget" whose hash is device:gadget
    // rather than device:Mac_gg. It also stores rooms 1, 2 and 10.
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        store_ = std::make_unique<ventrel_test::StoreBox>(ventrel_test::hostJson(kHost));
        cli("ZADD all:device 1 Mac_aa 2 Mac_bb 3 Mac_cc 4 Mac_host 5 Mac_ee 6 gadget");
        device("aa", "6036", "1", "AC living");
        device("bb", "6037", "2", "AC bed");
        device("cc", "6036", "10", "AC study");
        device("host", "70501", "0", "Host");
        device("ee", "6036", "1", "No state");
        cli("HSET device:gadget mac gg mid 9 room_id 1");
        status("aa", R"('["Pow","Mod"]')", "'[1,2]'");
        status("bb", "'[\"Pow\"]'", "'[0]'");
        status("cc", "'[\"Pow\"]'", "'[1]'");
        status("gg", "'[\"Pow\"]'", "'[1]'");
        cli("ZADD all:room 1 1 2 2 3 10");
        for (const char *r : {"1", "2", "10"})
            cli(std::string("HSET room:") + r + " room_id " + r);
    }
    std::string cli(const std::string &args) { return store_->cli(args); }
    void device(const std::string &mac, const std::string &mid, const std::string &room, const std::string &name)
    {
        // Every device gets connect_type 1 and bind_time 1700000000, which is what row() expects
        // in the last two columns.
        cli("HSET device:Mac_" + mac + " mac " + mac + " mid " + mid + " room_id " + room + " name '" + name +
            "' connect_type 1 bind_time 1700000000");
    }
    void status(const std::string &mac, const std::string &opt, const std::string &p)
    {
        // Status records are keyed by both the host and the device, as
        // device_status:Pmac_<host>,Mac_<mac>, holding the opt names and p values as JSON arrays.
        cli(std::string("HSET device_status:Pmac_") + kHost + ",Mac_" + mac + " pmac " + kHost + " mac " + mac +
            " opt " + opt + " p " + p);
    }
    void tables(std::initializer_list<const char *> rooms)
    {
        // The table columns hold no types, and their names match the columns that dataTransport
        // writes.
        MyDatabase db(store_->conf.database());
        for (const char *r : rooms)
            ASSERT_TRUE(db.createTable(std::string("create table if not exists table_") + r +
                                       "(pmac, mac, opt_p, name, mid, room_id, connect_type, bind_time)"));
    }
    // Rows of a table as "mac|name|room_id|opt_p", in row order.
    std::vector<std::string> rows(const std::string &table)
    {
        MyDatabase db(store_->conf.database());
        std::vector<std::string> out;
        for (const auto &r : db.queryMany("select mac, name, room_id, opt_p, pmac, mid, connect_type, bind_time from " +
                                          table + " order by rowid"))
            out.push_back(r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4] + "|" + r[5] + "|" + r[6] + "|" +
                          r[7]);
        return out;
    }
    // Builds one expected line in the same column order as rows(), filling in the host as pmac,
    // connect_type 1 and bind_time 1700000000; mid is 6036 unless given.
    static std::string row(const std::string &mac, const std::string &name, const std::string &room,
                           const std::string &optP, const std::string &mid = "6036")
    {
        return mac + "|" + name + "|" + room + "|" + optP + "|" + kHost + "|" + mid + "|1|1700000000";
    }

    std::unique_ptr<ventrel_test::StoreBox> store_;
    LogLines log_;
};

// The opt_p column holds a formatted JSON object whose opt and p members are the status arrays
// kept as strings, with tabs and line feeds between members.
const std::string kOptPaa = "{\n\t\"opt\":\t\"[\\\"Pow\\\",\\\"Mod\\\"]\",\n\t\"p\":\t\"[1,2]\"\n}";

} // namespace

// Room "0" lists every device but the host, gg included because its record names it, and ee
// included although it has no status. The other rooms match room_id exactly as text.
TEST_F(Store, DevicesOfARoomLeaveTheHostOut)
{
    const struct {
        const char *room;
        std::string list;
    } cases[] = {
        {"0", R"([{"mac":"aa","mid":"6036"},{"mac":"bb","mid":"6037"},{"mac":"cc","mid":"6036"},)"
              R"({"mac":"ee","mid":"6036"},{"mac":"gg","mid":"9"}])"},
        {"1", R"([{"mac":"aa","mid":"6036"},{"mac":"ee","mid":"6036"},{"mac":"gg","mid":"9"}])"},
        {"10", R"([{"mac":"cc","mid":"6036"}])"},
        {"7", "[]"},
        {"01", "[]"}, // room ids compare as texts
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.room);
        EXPECT_EQ(std::string(selectHostDevice(c.room)), c.list);
        EXPECT_TRUE(log_.contains("hostDevice:" + c.list));
    }
    EXPECT_TRUE(log_.contains("跳过设备: mid=70501, mac=host"));
    EXPECT_TRUE(log_.contains("roomId=0，包含设备: mac=aa, room_id=1"));
    EXPECT_TRUE(log_.contains("roomId=10，包含设备: mac=cc, room_id=10"));
    EXPECT_TRUE(log_.contains("roomId=10，跳过设备: mac=aa, room_id=1"));
}

TEST_F(Store, DeviceListKeepsThePreviousResultWhenTheStoreFails)
{
    const std::string before = selectHostDevice("10");
    ASSERT_EQ(before, R"([{"mac":"cc","mid":"6036"}])");
    // A set that is no JSON, then no set at all, then no server.
    cli("DEL all:device");
    cli("SET all:device x");
    EXPECT_EQ(std::string(selectHostDevice("1")), before);
    cli("DEL all:device");
    EXPECT_EQ(std::string(selectHostDevice("1")), before);
    EXPECT_TRUE(log_.contains("dbManager: No device found"));
    store_->box.redis().stop();
    EXPECT_EQ(std::string(selectHostDevice("1")), before);
    EXPECT_TRUE(log_.contains("redis client init failed......"));
}

TEST_F(Store, DeviceKeysFromTheirRecords)
{
    // 255 characters is the longest device key returned; 256 is refused. bb has no key field and
    // zz has no record at all.
    const std::string longest(255, 'K');
    cli("HSET device:Mac_aa key AaDeviceKey00001");
    cli("HSET device:Mac_cc key " + longest);
    cli("HSET device:Mac_ee key " + longest + "K");
    const struct {
        const char *mac;
        std::string key;
        const char *line;
    } cases[] = {
        {"aa", "AaDeviceKey00001", nullptr},
        {"cc", longest, nullptr},
        {"ee", "", "Key too long, exceeds hostAesKey buffer size"},
        {"bb", "", "Get aes key failed (mac: bb)"},
        {"zz", "", "Failed to get Hash:device:Mac_zz"},
        {nullptr, "", "mac is null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mac ? c.mac : "(null)");
        log_.clear();
        EXPECT_EQ(std::string(getDeviceKey(c.mac)), c.key);
        if (c.line) {
            EXPECT_TRUE(log_.contains(c.line)) << log_.text();
        }
    }
    EXPECT_FALSE(log_.contains("AaDeviceKey00001"));
}

TEST_F(Store, SyncInsertsThenUpdatesTheRoomTableAndTable0)
{
    tables({"0", "1", "2", "10"});
    // Only aa is both requested and in room 1, so it alone is written to table_1 and table_0; bb
    // lives in room 2 and zz has no record.
    dataTransport(R"(["aa","bb","zz"])", "1");
    EXPECT_EQ(rows("table_1"), (std::vector<std::string>{row("aa", "AC living", "1", kOptPaa)}));
    EXPECT_EQ(rows("table_0"), (std::vector<std::string>{row("aa", "AC living", "1", kOptPaa)}));
    EXPECT_TRUE(rows("table_2").empty()) << "bb is asked for but not in room 1";
    EXPECT_TRUE(log_.contains("sqlSeparation: Mac aa is in room 1......"));
    EXPECT_TRUE(log_.contains("Check mac aa in table_1: not exists"));
    EXPECT_TRUE(log_.contains("sqlSeparation: operate device info mac aa successfully......"));
    EXPECT_FALSE(log_.contains("no status data......Mac_ee")) << "ee was not asked for";
    EXPECT_TRUE(log_.contains("WAL Checking Success..."));

    // The same call after a change of state and name: both rows change in place.
    status("aa", "'[\"Pow\"]'", "'[0]'");
    cli("HSET device:Mac_aa name 'AC lounge'");
    log_.clear();
    dataTransport(R"(["aa"])", "1");
    const std::string optP = "{\n\t\"opt\":\t\"[\\\"Pow\\\"]\",\n\t\"p\":\t\"[0]\"\n}";
    EXPECT_EQ(rows("table_1"), (std::vector<std::string>{row("aa", "AC lounge", "1", optP)}));
    EXPECT_EQ(rows("table_0"), (std::vector<std::string>{row("aa", "AC lounge", "1", optP)}));
    EXPECT_TRUE(log_.contains("Check mac aa in table_1: exists"));
}

TEST_F(Store, EveryRoomInTextOrderWhenNoneIsNamed)
{
    tables({"0", "1", "2", "10"});
    // With no room named, the rooms are visited in text order (1, 10, 2). table_0 gets aa, bb and
    // cc, while ee (no status) and gg (no device:Mac_gg hash) are skipped.
    dataTransport(R"(["aa","bb","cc","ee","gg"])", "");
    EXPECT_TRUE(log_.contains("dataSeparation: RoomIDs1"));
    const std::string text = log_.text();
    const size_t room10 = text.find("sqlSeparation: Mac cc is in room 10......");
    const size_t room2 = text.find("sqlSeparation: Mac bb is in room 2......");
    ASSERT_NE(room10, std::string::npos);
    ASSERT_NE(room2, std::string::npos);
    EXPECT_LT(room10, room2) << "room 10 comes before room 2";
    EXPECT_EQ(rows("table_0").size(), 3u) << "aa, bb, cc";
    EXPECT_EQ(rows("table_10").size(), 1u);
    // ee has no state record; gg's record is not under device:Mac_gg.
    EXPECT_TRUE(log_.contains("no status data......Mac_ee"));
    EXPECT_TRUE(log_.contains("no device data......Mac_gg"));
    EXPECT_EQ(rows("table_1").size(), 1u);
}

TEST_F(Store, NothingWrittenWithoutRequestedDevices)
{
    tables({"0", "1"});
    const struct {
        const char *macs;
        const char *room;
        const char *line;
    } cases[] = {
        {"[]", "1", nullptr},
        {"[\"aa\"]", "7", "NO device in room:7"},
        {"not json", "1", "cJSON Parse Failed"},
        {"{\"aa\":1}", "1", "cJSON Parse Failed"},
        {nullptr, "1", "cJSON Parse Failed"},
        {"[\"aa\"]", nullptr, "dataTransport: roomId is nullptr"},
        {"[\"aa\"]", "1 or 1=1", "dbManager: room id refused as a table name: 1 or 1=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.macs ? c.macs : "(null)");
        log_.clear();
        dataTransport(c.macs, c.room);
        if (c.line) {
            EXPECT_TRUE(log_.contains(c.line)) << log_.text();
        }
        EXPECT_TRUE(rows("table_1").empty());
        EXPECT_TRUE(rows("table_0").empty());
    }
}

TEST_F(Store, MissingTable0LeavesTheRoomRowAndReportsTheFailure)
{
    // Only table_1 exists, so aa's room row is written and the table_0 insert that follows fails.
    // The failed statement lists its columns alphabetically.
    tables({"1"});
    dataTransport(R"(["aa"])", "1");
    EXPECT_EQ(rows("table_1").size(), 1u);
    EXPECT_TRUE(log_.contains("[ERROR]"));
    EXPECT_TRUE(log_.contains("sqlSeparation: operate device info mac aa failed......"));
    // The statement names the columns in their order.
    EXPECT_TRUE(log_.contains("insert into table_0 (bind_time, connect_type, mac, mid, name, opt_p, pmac, room_id) "
                              "values (?, ?, ?, ?, ?, ?, ?, ?);"))
        << log_.text();

    // Without the room's table nothing is written.
    log_.clear();
    // Room 10 has no table here, so cc is not written anywhere and table_1 keeps its single row.
    dataTransport(R"(["cc"])", "10");
    EXPECT_TRUE(log_.contains("sqlSeparation: operate device info mac cc failed......"));
    EXPECT_EQ(rows("table_1").size(), 1u);
}

TEST_F(Store, ADeviceKeepsOneRowInTable0)
{
    tables({"0", "1", "2"});
    dataTransport(R"(["aa"])", "1");
    // aa moves to room 2: its new room gets a row, table_0's row follows it.
    cli("HSET device:Mac_aa room_id 2");
    dataTransport(R"(["aa"])", "2");
    EXPECT_EQ(rows("table_2"), (std::vector<std::string>{row("aa", "AC living", "2", kOptPaa)}));
    EXPECT_EQ(rows("table_0"), (std::vector<std::string>{row("aa", "AC living", "2", kOptPaa)}));

    // A device of the whole home (room "0"), whose room table is table_0 itself.
    device("ff", "6036", "0", "AC hall");
    status("ff", "'[\"Pow\"]'", "'[1]'");
    // For a device in room 0, the room table is table_0, and two syncs leave one ff row beside
    // aa's.
    for (int i = 0; i < 2; ++i)
        dataTransport(R"(["ff"])", "0");
    const std::vector<std::string> all = rows("table_0");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].substr(0, 3), "ff|");
}

TEST_F(Store, ControllerFormWritesTheRoomTableAlone)
{
    tables({"0", "1", "2", "10"});
    {
        // The controller form writes only the room tables, with no existence check and no table_0
        // row, yet two passes still leave one row per device. Its log lines use their own
        // spellings.
        DataTransport transport;
        std::vector<std::string> macs{"aa", "cc"};
        for (int i = 0; i < 2; ++i)
            transport.dataSeparation(macs, "", SeparationForm::controller);
    }
    EXPECT_EQ(rows("table_1"), (std::vector<std::string>{row("aa", "AC living", "1", kOptPaa)}));
    EXPECT_EQ(rows("table_10").size(), 1u);
    EXPECT_TRUE(rows("table_0").empty());
    EXPECT_TRUE(log_.contains("dataSepatation: RoomIDs1"));
    EXPECT_TRUE(log_.contains("sqlSepatation: Mac aa is in room 1......"));
    EXPECT_FALSE(log_.contains("Check mac"));

    // Its failure line, with the room's table gone.
    log_.clear();
    // Dropping table_1 makes the next controller-form write fail and log its failure line.
    MyDatabase(store_->conf.database()).dropTable("drop table table_1");
    DataTransport transport;
    std::vector<std::string> macs{"aa"};
    transport.dataSeparation(macs, "1", SeparationForm::controller);
    EXPECT_TRUE(log_.contains("selSeparation: operate device info mac aa failed......")) << log_.text();
}
