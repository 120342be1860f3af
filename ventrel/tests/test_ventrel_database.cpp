// The SQLite layer on real files: values bound whatever they hold, the placeholder count rules,
// the first-row and all-rows reads with NULL as "NULL", the statement builders, the fixed
// tables, room ids that may not name a table, and the close pause.
#include "init_modules.h"
#include "my_database.h"
#include "ventrel_testkit.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using ventrel_test::LogLines;

namespace {

class Database : public ::testing::Test {
protected:
    // With no close pause each database close is immediate; TearDown puts back the one-second
    // pause.
    void SetUp() override { MyDatabase::setCloseDelay(0ms); }
    void TearDown() override { MyDatabase::setCloseDelay(1000ms); }
    std::string path() const { return root_.at("/v.db"); }
    zarn_test::TempRoot root_;
    LogLines log_;
};

TEST_F(Database, ValuesStayValues)
{
    MyDatabase db(path());
    EXPECT_TRUE(log_.contains("Open database successfully......"));
    ASSERT_TRUE(db.createTable("create table t (a TEXT, b INT)"));
    // The values carry quotes, a '?', SQL text, the empty string and the text NULL; all must come
    // back byte for byte.
    const std::vector<std::string> tricky = {"it's", "a ? b", "x'); drop table t; --", "1 or 1=1", "", "NULL", "é\"\\"};
    for (const std::string &v : tricky)
        ASSERT_TRUE(db.operateOne("insert into t (a, b) values (?, ?)", {v, "1"})) << v;
    const auto rows = db.queryMany("select a, b from t order by rowid");
    ASSERT_EQ(rows.size(), tricky.size());
    for (size_t i = 0; i < tricky.size(); ++i) {
        EXPECT_EQ(rows[i][0], tricky[i]);
        EXPECT_EQ(rows[i][1], "1");
    }
    // "1" went into the INT column as an integer, as a quoted literal would have.
    EXPECT_EQ(db.queryOne("select typeof(b) from t")[0], "integer");
    EXPECT_TRUE(log_.contains("Operate one successfully...."));

    // A bound condition matches the text only.
    EXPECT_TRUE(db.operateOne("delete from t where a = ?", {"1 or 1=1 --"}));
    EXPECT_EQ(db.queryMany("select a from t").size(), tricky.size());
    EXPECT_TRUE(db.operateOne("delete from t where a = ?", {"1 or 1=1"}));
    EXPECT_EQ(db.queryMany("select a from t").size(), tricky.size() - 1);
    EXPECT_EQ(db.queryOne("select a from t where a = ?", {"it's"}), (std::vector<std::string>{"it's"}));
    // The '?' inside the stored value "a ? b" is data and is not counted as a placeholder.
    EXPECT_EQ(db.queryMany("select b from t where a = ? or a = ?", {"a ? b", "NULL"}).size(), 2u);
}

TEST_F(Database, PlaceholderCounts)
{
    MyDatabase db(path());
    db.createTable("create table t (a, b)");
    // Fewer values than placeholders refuses the statement and inserts nothing.
    EXPECT_FALSE(db.operateOne("insert into t (a, b) values (?, ?)", {"only one"}));
    EXPECT_TRUE(log_.contains("Not enough values provide for SQL placeholders..."));
    EXPECT_TRUE(db.queryMany("select * from t").empty());
    // Values beyond the placeholder count are ignored.
    EXPECT_TRUE(db.operateOne("insert into t (a) values (?)", {"first", "second", "third"}));
    EXPECT_EQ(db.queryMany("select a, b from t"), (std::vector<std::vector<std::string>>{{"first", "NULL"}}));
    // Two statements take their values in turn.
    EXPECT_TRUE(db.operateOne("insert into t (a) values (?); insert into t (b) values (?);", {"x", "y"}));
    EXPECT_EQ(db.queryMany("select a, b from t where rowid > 1 order by rowid"),
              (std::vector<std::vector<std::string>>{{"x", "NULL"}, {"NULL", "y"}}));
    log_.clear();
    EXPECT_FALSE(db.operateOne("insert into nowhere values (?)", {"v"}));
    // SQLite's own error text is logged.
    EXPECT_TRUE(log_.contains("Sqlite error: no such table: nowhere"));
}

TEST_F(Database, Queries)
{
    MyDatabase db(path());
    db.createTable("create table t (a, b, c)");
    for (const char *a : {"1", "2", "3"})
        db.operateOne("insert into t (a, b) values (?, ?)", {a, "x"});
    // queryOne returns the first row in query order, with a NULL column given as "NULL".
    EXPECT_EQ(db.queryOne("select a, b, c from t order by a"), (std::vector<std::string>{"1", "x", "NULL"}));
    EXPECT_TRUE(log_.contains("QueryOne Successfully....  select a, b, c from t order by a"));
    EXPECT_TRUE(db.queryMany("select * from t where a = 'none'").empty());
    EXPECT_TRUE(log_.contains("Querymany Successfully....select * from t where a = 'none'"));
    log_.clear();
    // A failed query gives an empty row and logs the error followed by the statement.
    EXPECT_TRUE(db.queryOne("select * from missing").empty());
    EXPECT_TRUE(log_.contains("Sqlite error: no such table: missing select * from missing"));
    EXPECT_FALSE(db.operateMany("insert into t (a) values (?)", {{"1"}}));
    // escapeValue doubles each single quote.
    EXPECT_EQ(db.escapeValue("it's 'x'"), "it''s ''x''");
}

TEST_F(Database, Builders)
{
    const std::map<std::string, std::string> env{{"roomid", "3"}, {"Temp", "21"}};
    // Columns follow the map's key order, which is byte order: "Temp" sorts before "roomid"
    // because uppercase letters come first. The values follow the same order.
    EXPECT_EQ(makeOperateString(env, "environment"), "insert into environment (Temp, roomid) values(?, ?);");
    EXPECT_EQ(mapValues(env), (std::vector<std::string>{"21", "3"}));
    const std::map<std::string, std::string> host{{"internetStatus", "1"}, {"internetChanged", "0"}};
    // "internetChanged" sorts before "internetStatus" because 'C' comes before 'S'.
    EXPECT_EQ(makeUpdateString(host, "host_info"), "update host_info set (internetChanged, internetStatus) = (?, ?)");
    EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(join({}, ", "), "");
}

TEST_F(Database, FixedTablesTwice)
{
    for (int run = 0; run < 2; ++run) {
        log_.clear();
        // Creating the fixed tables over an existing file succeeds again, with five create lines
        // on each run.
        InitModules tables(path());
        EXPECT_EQ(log_.count("Table create successfully..."), 5u);
        EXPECT_TRUE(log_.contains("WAL Checking Success..."));
    }
    MyDatabase db(path());
    const auto names = db.queryMany("select name from sqlite_master where type = 'table' order by name");
    EXPECT_EQ(names, (std::vector<std::vector<std::string>>{
                         {"environment"}, {"host_info"}, {"managed_device"}, {"scene_info"}, {"scene_tb"}}));
    const auto columns = db.queryMany("select name from pragma_table_info('host_info')");
    // host_info has 12 columns, the last being dynamic_mode.
    EXPECT_EQ(columns.size(), 12u);
    EXPECT_EQ(columns.back()[0], "dynamic_mode");
}

TEST_F(Database, RoomIdsThatMayNameATable)
{
    struct {
        const char *id;
        bool ok;
    } rows[] = {{"0", true}, {"12", true}, {"aB3", true}, {"12345678901234567890123456789012", true},
                {"", false}, {"1 or 1=1", false}, {"1;drop table scene_tb", false}, {"a-b", false},
                {"123456789012345678901234567890123", false}, {"é", false}};
    for (const auto &r : rows) {
        EXPECT_EQ(isRoomId(r.id), r.ok) << r.id;
        // roomTableName gives "table_" followed by the id, or an empty name for a refused id.
        EXPECT_EQ(roomTableName(r.id), r.ok ? std::string("table_") + r.id : std::string()) << r.id;
    }
    EXPECT_TRUE(log_.contains("dbManager: room id refused as a table name: 1 or 1=1"));

    // A room id from outside creates and deletes nothing.
    { InitModules tables(path()); }
    MyDatabase db(path());
    db.operateOne("insert into scene_tb (sceneName, sceneDesc, roomId) values (?, ?, ?)", {"s1_1", "null", "1"});
    const std::string evil = "1 or 1=1";
    // A refused id gives an empty name, so no table is created; the bound delete matches no
    // roomId, so the one scene row stays.
    const std::string table = roomTableName(evil);
    if (!table.empty())
        db.createTable("create table if not exists " + table + "(pmac, mac)");
    db.operateOne("delete from scene_tb where roomId = ?", {evil});
    EXPECT_EQ(db.queryMany("select name from sqlite_master where name like 'table_%'").size(), 0u);
    EXPECT_EQ(db.queryMany("select * from scene_tb").size(), 1u);
}

TEST_F(Database, UnopenedDatabaseFailsQuietly)
{
    root_.write("/dir/keep", "");
    // Opening a directory fails; every later call then returns false or empty and getMydb gives
    // nullptr.
    MyDatabase db(root_.at("/dir")); // a directory is no database
    EXPECT_TRUE(log_.contains("Cannot open database: ") || log_.contains("Sqlite error: "));
    EXPECT_FALSE(db.operateOne("insert into t values (?)", {"x"}));
    EXPECT_FALSE(db.createTable("create table t (a)"));
    EXPECT_TRUE(db.queryOne("select 1").empty());
    EXPECT_EQ(db.getMydb(), nullptr);
    EXPECT_TRUE(log_.contains("No Db Connect..."));
}

TEST_F(Database, CloseWaitsOneSecondAndCopies)
{
    MyDatabase::setCloseDelay(1000ms);
    const auto start = std::chrono::steady_clock::now();
    {
        MyDatabase db(path());
        db.createTable("create table t (a)");
    }
    // The destructor waits the close pause, here 1000 ms, before reporting the close.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_TRUE(log_.contains("Close database: " + path() + " successfully......"));
    MyDatabase::setCloseDelay(0ms);
    copySqlite(path(), root_.at("/copy.db"));
    EXPECT_TRUE(log_.contains("mySqlite: Copy Sqlite Successfully..."));
    MyDatabase copy(root_.at("/copy.db"));
    // The copy holds the one table t.
    EXPECT_EQ(copy.queryMany("select name from sqlite_master").size(), 1u);
    copySqlite(root_.at("/missing.db"), root_.at("/copy2.db"));
    // A missing source writes the failure line three times for that one copy call.
    EXPECT_EQ(log_.count("mySqlite: Copy Sqlite Failed...."), 3u);
}

} // namespace
