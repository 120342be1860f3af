// The room part of the controller database against a real redis-server with the package's Lua
// scripts and real SQLite files: room device tables, the scene catalogue with its conflicts and
// dynamic scenes, environment rows, room removal, and the room worker's rebuild.
#include "data_transport.h"
#include "init_modules.h"
#include "my_database.h"
#include "notices.h"
#include "room_env.h"
#include "scene_catalogue.h"
#include "ventrel_testkit.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

#include <algorithm>

using ventrel_test::LogLines;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// A room as written to the store. fake_id is added to its hash only when it is not empty.
struct Room {
    std::string id, name, fake;
};

class Rooms : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        store_ = std::make_unique<ventrel_test::SceneHome>(ventrel_test::hostJson());
    }
    zarn_test::TempRoot &root() { return store_->conf.root; }
    std::string db() { return store_->database(); }
    std::string cli(const std::string &args) { return store_->cli(args); }
    // Resets the room set and lists the given rooms with scores 1, 2, … in list order. Each id and
    // name is single-quoted so ids with spaces or semicolons reach the store as one argument. Old
    // room hashes are not deleted; only the set is replaced.
    void rooms(const std::vector<Room> &list)
    {
        cli("DEL all:room");
        int score = 0;
        for (const Room &r : list) {
            cli("ZADD all:room " + std::to_string(++score) + " '" + r.id + "'");
            cli("HSET 'room:" + r.id + "' room_id '" + r.id + "' room_name '" + r.name + "'" +
                (r.fake.empty() ? "" : " fake_id " + r.fake));
        }
    }
    Rows query(const std::string &sql, const std::vector<std::string> &values = {}) { return store_->query(sql, values); }
    void exec(const std::string &sql, const std::vector<std::string> &values = {}) { store_->exec(sql, values); }
    // Room device tables are named table_<id>, so this lists one row per room table, sorted by
    // name.
    Rows tables() { return query("select name from sqlite_master where type = 'table' and name like 'table%' order by name"); }

    std::unique_ptr<ventrel_test::SceneHome> store_;
    LogLines log_;
};

TEST_F(Rooms, OneDeviceTablePerRoomOfTheStore)
{
    rooms({{"1", "Living", ""}, {"2", "Bed", ""}, {"0", "Home", ""}});
    { DataTransport t; t.initializeDatabase(); }
    // Sorted by name, so room 0 comes first although it was listed last.
    EXPECT_EQ(tables(), (Rows{{"table_0"}, {"table_1"}, {"table_2"}}));
    EXPECT_TRUE(log_.contains("WAL Setting Success..."));
    exec("insert into table_1 (mac) values (?)", {"aa"});
    { DataTransport t; t.initializeDatabase(); }
    EXPECT_EQ(tables(), (Rows{{"table_0"}, {"table_1"}, {"table_2"}}));
    EXPECT_EQ(query("select mac from table_1"), (Rows{{"aa"}})) << "an existing table keeps its rows";

    // A room id that cannot name a table is refused; the other rooms go on.
    rooms({{"3;drop table scene_tb", "Bad", ""}, {"4", "Guest", ""}});
    { DataTransport t; t.initializeDatabase(); }
    // The bad id is logged and skipped. The valid room 4 still gets its table.
    EXPECT_TRUE(log_.contains("dbManager: room id refused as a table name: 3;drop table scene_tb"));
    // table_0, table_1 and table_2 remain from before and table_4 is new, giving four. No table
    // was made from the bad id.
    EXPECT_EQ(tables().size(), 4u);
    // scene_tb still exists and is empty, so the text in the refused id was never run as SQL.
    EXPECT_EQ(query("select count(*) from scene_tb"), (Rows{{"0"}}));

    cli("DEL all:room");
    log_.clear();
    { DataTransport t; t.initializeDatabase(); }
    // An empty room set is reported, not treated as an error.
    EXPECT_TRUE(log_.contains("dbManager: No room found"));
    // A store whose room list is no JSON.
    root().write("/data/taldero/ventora/testNew.lua", "if ARGV[1] == 'zset' then return 'no json' end return false");
    { DataTransport t; t.initializeDatabase(); }
    // The overriding script answers the set query with text that is not JSON. The parse failure is
    // only logged.
    EXPECT_TRUE(log_.contains("dbManager: Failed to parse JSON"));
}

TEST_F(Rooms, SceneRowsOncePerScriptAndRoom)
{
    rooms({{"0", "Home", ""}, {"3", "Bed", ""}});
    // Builds one scene_tb row for every scene script in each room of the store.
    loopUpdateScene(db());
    const Rows all = query("select id, sceneName, sceneDesc, roomName, roomId, enable, status, conflicts, targets, "
                           "is_exiting, is_new, running_macs, dev_status from scene_tb where sceneName like 'cool%' "
                           "order by sceneName");
    // For room 0 the row's roomName is a fixed whole-home text instead of the store's "Home".
    // Other rooms take the store's name. A new row starts with enable 0, status 0 and is_new 1.
    EXPECT_EQ(all, (Rows{{"101", "cool_0", "null", "全屋", "0", "0", "0", "[111]", R"({"tagTemp":26})", "0", "1", "null", "null"},
                         {"101", "cool_3", "null", "Bed", "3", "0", "0", "[111]", R"({"tagTemp":26})", "0", "1", "null", "null"}}));
    // Three scripts (cool, warm, fresh) times two rooms gives six rows, each logged once.
    EXPECT_EQ(query("select count(*) from scene_tb"), (Rows{{"6"}}));
    EXPECT_EQ(log_.count("dbManager: sceneTb update successful......"), 6u);

    // A second run inserts nothing; a row keeps what others wrote into it.
    exec("update scene_tb set enable = 1, status = 1, targets = ? where sceneName = 'cool_3'", {"[5]"});
    log_.clear();
    // The second run sees every script and room pair already present. It inserts nothing and does
    // not overwrite enable, status or targets.
    loopUpdateScene(db());
    EXPECT_EQ(query("select count(*) from scene_tb"), (Rows{{"6"}}));
    EXPECT_FALSE(log_.contains("dbManager: sceneTb update successful......"));
    EXPECT_EQ(query("select enable, status, targets from scene_tb where sceneName = 'cool_3'"), (Rows{{"1", "1", "[5]"}}));

    // A script without a scene id stops the walk with the configuration error; a new room gets
    // a row for every script.
    root().write("/data/taldero/ventora/scene_scripts/dry.sh", "");
    // An empty script carries no scene id, so the walk throws instead of inserting rows for the
    // other scripts.
    EXPECT_THROW(loopUpdateScene(db()), std::runtime_error);
    // Removed so the following runs see only the three valid scripts again.
    std::remove(root().at("/data/taldero/ventora/scene_scripts/dry.sh").c_str());
    rooms({{"0", "Home", ""}, {"3", "Bed", ""}, {"5", "Study", ""}});
    // Only the new room 5 lacks rows, so it gets one row per script and rooms 0 and 3 stay as they
    // were.
    loopUpdateScene(db());
    EXPECT_EQ(query("select sceneName from scene_tb where roomId = '5' order by sceneName"),
              (Rows{{"cool_5"}, {"fresh_5"}, {"warm_5"}}));

    cli("DEL all:room");
    log_.clear();
    loopUpdateScene(db());
    // With no rooms the walk only logs, and the existing rows stay.
    EXPECT_TRUE(log_.contains("dbManager: No room found"));
}

TEST_F(Rooms, SceneInfoRowsFollowThePackageButKeepTheirState)
{
    // Fills scene_info with one row per scene option of the package configuration: ids 101, 102
    // and 103 with their name, operation, conflicts, needed devices and version.
    paddingSceneInfo(db());
    EXPECT_EQ(query("select sceneid, sceneName, sceneOpt, conflicts, dev_need, ver from scene_info order by sceneid"),
              (Rows{{"101", "cool", R"(["heating","cooling"])", "[111]", R"(["6036"])", "V1.0.0"},
                    {"102", "warm", R"(["heating","cooling"])", "[111]", R"(["6036"])", "V1.0.0"},
                    {"103", "fresh", R"(["fresh"])", "[111]", "[70901]", "V1.0.1"}}));
    EXPECT_TRUE(log_.contains("dbManager: update cool sceneInfo successfully......"));

    // Simulates other code changing the operation and conflicts of scene 101. The next run must
    // keep these edits.
    exec("update scene_info set sceneOpt = ?, conflicts = ? where sceneid = 101", {R"(["heating"])", "[103,203]"});
    auto conf = ventrel_test::sceneAppConf();
    conf["scene_option"]["101"] = R"({"sceneName":"cool2","opt":["dry"],"device_need":["6036","6037"],"ver":"V1.1.0"})";
    conf["scene_option"]["102"] = R"({"opt":["dry"],"device_need":[],"ver":"V1.1.0"})";
    conf["scene_option"]["103"] = "not json";
    store_->conf.appConf(conf);
    paddingSceneInfo(db());
    // Scene 101 takes the new name, needed devices and version from its option but keeps the
    // edited sceneOpt and conflicts. Scenes 102 and 103 have options that are not usable, so their
    // rows are left unchanged.
    EXPECT_EQ(query("select sceneid, sceneName, sceneOpt, conflicts, dev_need, ver from scene_info order by sceneid"),
              (Rows{{"101", "cool2", R"(["heating"])", "[103,203]", R"(["6036","6037"])", "V1.1.0"},
                    {"102", "warm", R"(["heating","cooling"])", "[111]", R"(["6036"])", "V1.0.0"},
                    {"103", "fresh", R"(["fresh"])", "[111]", "[70901]", "V1.0.1"}}));
    EXPECT_TRUE(log_.contains("dbManager: scene option of 102 is not usable, skipped......"));
    EXPECT_TRUE(log_.contains("dbManager: scene option of 103 is not usable, skipped......"));
}

TEST_F(Rooms, ConflictsAndTheOperationOfDynamicScenes)
{
    auto conf = ventrel_test::sceneAppConf();
    // 104 is listed but gets no scene_info row below, so it can appear in no conflict list.
    conf["scene_list"]["scene_list"] = "[101, 102, 103, 104, 203]";
    store_->conf.appConf(conf);
    for (const auto &[id, opt] : std::vector<std::pair<std::string, std::string>>{
             {"101", R"(["heating"])"}, {"102", R"(["heating"])"}, {"103", R"(["cooling"])"}, {"203", R"(["fresh"])"}})
        exec("insert into scene_info (sceneid, sceneName, sceneOpt, conflicts) values (?, ?, ?, ?)", {id, "s" + id, opt, "[111]"});
    // Each call recomputes one scene's conflict list against the others from their sceneOpt
    // values.
    for (const char *id : {"101", "102", "103", "203"})
        updateHomeConflict(id, db());
    // Worked case for 101 (heating): 102 is also heating and is left out, while 103 (cooling) and
    // 203 (fresh) are listed.
    EXPECT_EQ(query("select sceneid, conflicts from scene_info order by sceneid"),
              (Rows{{"101", "[103,203]"}, {"102", "[103,203]"}, {"103", "[101,102,203]"}, {"203", "[101,102,103,203]"}}));

    // Only the dynamic scenes of the test configuration are switched to cooling. 203 keeps fresh.
    updateSceneOpt(db(), "cooling");
    EXPECT_EQ(query("select sceneid, sceneOpt from scene_info order by sceneid"),
              (Rows{{"101", R"(["cooling"])"}, {"102", R"(["cooling"])"}, {"103", R"(["cooling"])"}, {"203", R"(["fresh"])"}}));
    updateHomeConflict("101", db());
    // 101, 102 and 103 now all share cooling, so only 203 remains in 101's list.
    EXPECT_EQ(query("select conflicts from scene_info where sceneid = 101"), (Rows{{"[203]"}})) << "equal operations never conflict";

    conf["scene_list"]["dynamic_scene"] = "[]";
    store_->conf.appConf(conf);
    // An empty dynamic list is logged and changes no operation.
    updateSceneOpt(db(), "heating");
    EXPECT_TRUE(log_.contains("dbManager: update SceneOpt No dynamic scene......"));
    EXPECT_EQ(query("select sceneOpt from scene_info where sceneid = 101"), (Rows{{R"(["cooling"])"}}));
    conf["scene_list"]["dynamic_scene"] = "[101";
    store_->conf.appConf(conf);
    // A dynamic list that is not valid JSON is logged as a parse error, again without changes.
    updateSceneOpt(db(), "heating");
    EXPECT_TRUE(log_.contains("dbManager: update SceneOpt cJson error......"));
}

TEST_F(Rooms, EnvironmentRowsAndRoomRemoval)
{
    rooms({{"1", "Living", ""}, {"2", "Bed", ""}, {"3", "Study", ""}});
    { DataTransport t; t.initializeDatabase(); }
    createEnv(db());
    // The second call adds nothing, so each room still has exactly one environment row with zeroed
    // readings.
    createEnv(db());
    EXPECT_EQ(query("select roomid, Temp, Humi, CO2, PM25, TVOC, CH2O from environment order by roomid"),
              (Rows{{"1", "0", "0", "0", "0", "0", "0"}, {"2", "0", "0", "0", "0", "0", "0"}, {"3", "0", "0", "0", "0", "0", "0"}}));
    EXPECT_TRUE(log_.contains("dbManager：mySqlite environment table init successfully......"));
    // Gives rooms 1 to 3 scene rows so that the removal below has scene rows to delete.
    loopUpdateScene(db());

    // Room 2 leaves the store, room 4 comes without an environment row yet.
    cli("ZREM all:room 2");
    // Room 4 is added with score 9 but has no table or environment row. The removal below must not
    // create them.
    cli("ZADD all:room 9 4");
    cli("HSET room:4 room_id 4 room_name Guest");
    // Compares the stored rooms with the local tables and removes everything of room 2: its table,
    // its scene rows and its environment row.
    deleteMyDb(db());
    EXPECT_EQ(tables(), (Rows{{"table_1"}, {"table_3"}}));
    EXPECT_EQ(query("select distinct roomId from scene_tb order by roomId"), (Rows{{"1"}, {"3"}}));
    EXPECT_EQ(query("select roomid from environment order by roomid"), (Rows{{"1"}, {"3"}}));
    for (const char *line : {"dbManager: drop table_2 successfully.......", "dbManager: delete sceneTb roomId 2 successfully.......",
                             "dbManager: delete environment roomId 2 successfully.......",
                             "dbManager: delete myDb successfully................"})
        EXPECT_TRUE(log_.contains(line)) << line;

    // A store that fails to answer proves nothing: no list, or a record that cannot be read.
    cli("DEL all:room");
    // An empty room set is treated as no answer, so nothing is removed.
    deleteMyDb(db());
    EXPECT_EQ(query("select roomid from environment order by roomid"), (Rows{{"1"}, {"3"}}));
    rooms({{"1", "Living", ""}});
    // Room 3 is listed again while its hash is replaced by a plain string. That record cannot be
    // read as a hash.
    cli("ZADD all:room 5 3");
    cli("DEL room:3");
    cli("SET room:3 not-a-record");
    // One unreadable record stops the whole removal, so room 3 keeps its rows.
    deleteMyDb(db());
    EXPECT_TRUE(log_.contains("dbManager: room records could not all be read, no room removed......"));
    EXPECT_EQ(query("select roomid from environment order by roomid"), (Rows{{"1"}, {"3"}}));
    // A missing record is a room that is gone.
    cli("DEL room:3");
    // Room 3 is still in the set, but its key no longer exists. Unlike the unreadable record, this
    // counts as a room that is gone and is removed.
    deleteMyDb(db());
    EXPECT_EQ(query("select roomid from environment order by roomid"), (Rows{{"1"}}));
    EXPECT_EQ(tables(), (Rows{{"table_1"}}));
}

TEST_F(Rooms, RoomIdsStayValuesInEveryStatement)
{
    // An id that would widen a WHERE clause if pasted into SQL. The checks below show it is bound
    // as a value.
    const std::string hostile = "7 or 1=1";
    rooms({{"1", "Living", ""}, {hostile, "Odd", ""}});
    createEnv(db());
    loopUpdateScene(db());
    // The environment row is stored under the id's exact text.
    EXPECT_EQ(query("select roomid from environment order by roomid"), (Rows{{"1"}, {hostile}}));
    rooms({{"1", "Living", ""}});
    deleteMyDb(db());
    // Removing the room of that id deletes only its own rows. The "or 1=1" part never matches room
    // 1.
    EXPECT_EQ(query("select roomid from environment"), (Rows{{"1"}})) << "only the row of the room that left";
    EXPECT_EQ(query("select distinct roomId from scene_tb"), (Rows{{"1"}}));
}

TEST_F(Rooms, TheRoomWorkerRebuildsTheRoomPart)
{
    rooms({{"0", "Home", ""}, {"1", "Living", ""}});
    // Runs the whole room rebuild: tables, environment rows and scene rows for the store's rooms,
    // and removal of rooms that are gone.
    rebuildRooms(db());
    EXPECT_EQ(tables(), (Rows{{"table_0"}, {"table_1"}}));
    EXPECT_EQ(query("select count(*) from scene_tb"), (Rows{{"6"}}));
    rooms({{"0", "Home", ""}, {"2", "Bed", ""}});
    log_.clear();
    // Room 1 was replaced by room 2. The rebuild must drop table_1 and room 1's rows and add those
    // of room 2.
    rebuildRooms(db());
    EXPECT_EQ(tables(), (Rows{{"table_0"}, {"table_2"}}));
    EXPECT_EQ(query("select distinct roomId from scene_tb order by roomId"), (Rows{{"0"}, {"2"}}));
    EXPECT_EQ(query("select roomid from environment order by roomid"), (Rows{{"0"}, {"2"}}));
    const std::string text = log_.text();
    size_t at = 0;
    // These progress lines must appear in this order.
    for (const char *line : {"dbManager: 开始更新房间数据库......", "dbManager: 本地空表更新完成......", "本地房间空表更新完成......",
                             "环境表更新完成......", "场景表更新完成......", "房间数据库更新成功........"}) {
        const size_t next = text.find(line, at);
        EXPECT_NE(next, std::string::npos) << line;
        // The search start only moves past a line that was found, so one missing line does not
        // hide the check of the lines after it.
        at = next == std::string::npos ? at : next;
    }
    // A missing setting is caught and logged; the worker goes on.
    auto conf = ventrel_test::sceneAppConf();
    // Without the scene_id option, the scene part of the rebuild throws. The worker catches it and
    // logs the option name instead of ending.
    conf.erase("scene_id");
    store_->conf.appConf(conf);
    rooms({{"0", "Home", ""}, {"2", "Bed", ""}, {"6", "New", ""}});
    rebuildRooms(db());
    EXPECT_TRUE(log_.contains("dbManager: 数据库操作失败：Option not found: scene_id.")) << log_.text();
}

} // namespace
