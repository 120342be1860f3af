// The mesh stores on real SQLite files under a temporary box root.
#include "mesh_testkit.h"

#include "mesh/fastcon_db.h"

#include <chrono>
#include <csignal>
#include <random>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mesh_test;

namespace {

class MeshDb : public MeshTest {};

std::vector<host_fastcon_devcie_info_t> all_devices()
{
    std::vector<host_fastcon_devcie_info_t> rows;
    fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows);
    return rows;
}

} // namespace

// Three device rows go in, and the last two are identical at address 300, so the device table
// takes duplicate addresses and MACs. The select cases below count on three rows in all, and the
// final delete by ADDR 300 removes both copies.
TEST_F(MeshDb, EachTableKeepsAndFindsItsRowsByItsKeys)
{
    add_rows({row(5, "a4c1380a0b01", "70314", 1, 3), row(300, "a4c1380a0b02", "80401", 0, 4),
              row(300, "a4c1380a0b02", "80401", 0, 4)});
    // The scene row is keyed by 51, the value that ADDRKEYNUM selects on further down. The device
    // address 5, scene 9, key 1 and model "80401" are read back field by field.
    const host_fastcon_scene_devcie_info_t scene{51, 5, 9, 1, "80401"};
    ASSERT_TRUE(fastcon_scene_info_sql_table_insert(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, &scene));
    // The limit row starts with up 1 and low 0; only LOWLIMITSET is changed later, so up must
    // still read 1 afterwards.
    const host_limit_set_info_t limit{7, 1, 0};
    ASSERT_TRUE(fastcon_limit_set_sql_table_insert(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE, &limit));
    const host_delete_info_t deleted{12, "a4c1380a0b0c", "80205"};
    ASSERT_TRUE(fastcon_delete_sql_table_insert(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, &deleted));

    std::vector<host_fastcon_devcie_info_t> rows;
    // Each case gives a key, or null to select every row, the count the select must return and the
    // address of the first row. The first row follows insert order, so address 5 comes before the
    // two 300 rows.
    struct {
        const char *key;
        fastcon_sql_value value;
        int count;
        uint16_t first_addr;
    } devices[] = {
        {nullptr, {}, 3, 5},
        {"ADDR", fa_num(300), 2, 300},
        {"MAC", fa_text("a4c1380a0b01"), 1, 5},
        {"MID", fa_text("80401"), 2, 300},
        {"ONLINE", fa_num(0x100), 2, 300}, // a byte key reads the value's low byte
        {"STATUS", fa_text("0"), 3, 5},
        {"ADDR", fa_num(6), 0, 0},
    };
    // The select returns its row count. The rows are cleared before each case so that a case
    // finding nothing can be told apart from rows left over from the case before it.
    for (const auto &c : devices) {
        SCOPED_TRACE(c.key != nullptr ? c.key : "all");
        rows.clear();
        EXPECT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, c.key, c.key ? &c.value : nullptr,
                                                &rows),
                  c.count);
        // An empty result is checked separately because rows[0] only exists when the count is
        // above zero.
        if (c.count > 0)
            EXPECT_EQ(rows[0].addr, c.first_addr);
        else
            EXPECT_TRUE(rows.empty()); // the caller's rows are left as they were
    }
    rows.clear();
    // This reuses the MAC text of the third case to read one whole row and check that each column
    // comes back from the row(5, ..., 1, 3) insert: online 1, room 3 and the default status "0".
    ASSERT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", &devices[2].value, &rows), 1);
    EXPECT_STREQ(rows[0].mid, "70314");
    EXPECT_EQ(rows[0].gid, 3);
    EXPECT_EQ(rows[0].online, 1);
    EXPECT_STREQ(rows[0].status, "0");

    std::vector<host_fastcon_scene_devcie_info_t> scenes;
    const fastcon_sql_value k51 = fa_num(51);
    ASSERT_EQ(fastcon_scene_info_sql_table_select(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, "ADDRKEYNUM", &k51, &scenes), 1);
    EXPECT_EQ(scenes[0].addr, 5);
    EXPECT_EQ(scenes[0].sceneid, 9);
    EXPECT_EQ(scenes[0].keynum, 1);
    EXPECT_STREQ(scenes[0].mid, "80401");
    // The update is keyed by the scene row's 51. Selecting every row afterwards still finds one
    // row, so the scene id 9 was changed in place to 11 and no second row was added.
    ASSERT_TRUE(fastcon_scene_info_sql_table_update(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, 51, "SCENEID", fa_num(11)));
    ASSERT_EQ(fastcon_scene_info_sql_table_select(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, nullptr, nullptr, &scenes), 1);
    EXPECT_EQ(scenes[0].sceneid, 11);

    std::vector<host_limit_set_info_t> limits;
    const fastcon_sql_value k7 = fa_num(7);
    // After LOWLIMITSET becomes 1 for limit address 7, the select shows both flags at 1; up kept
    // the 1 it was inserted with.
    ASSERT_TRUE(fastcon_limit_set_sql_table_update(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE, 7, "LOWLIMITSET", fa_num(1)));
    ASSERT_EQ(fastcon_limit_set_sql_table_select(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE, "LIMITADDR", &k7, &limits), 1);
    EXPECT_EQ(limits[0].uplimitsetting, 1);
    EXPECT_EQ(limits[0].lowlimitsetting, 1);

    std::vector<host_delete_info_t> dels;
    const fastcon_sql_value k12 = fa_num(12);
    ASSERT_EQ(fastcon_delete_sql_table_select(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, "DELETEADDR", &k12, &dels), 1);
    EXPECT_STREQ(dels[0].mac, "a4c1380a0b0c");
    EXPECT_STREQ(dels[0].mid, "80205");
    // A second row for the address replaces the first, in one step.
    const host_delete_info_t again{12, "a4c1380a0b0d", "70314"};
    // A replace with the same DELETEADDR 12 leaves a single row that holds the new MAC.
    ASSERT_TRUE(fastcon_delete_sql_table_replace(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, &again));
    ASSERT_EQ(fastcon_delete_sql_table_select(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, nullptr, nullptr, &dels), 1);
    EXPECT_STREQ(dels[0].mac, "a4c1380a0b0d");

    const fastcon_sql_value k300 = fa_num(300);
    // Both address-300 rows go in one delete, which leaves only the address-5 row of the three.
    ASSERT_TRUE(fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ADDR", &k300));
    EXPECT_EQ(all_devices().size(), 1u);
}

TEST_F(MeshDb, TextsFromPeersAreStoredAsTheyAreAndNeverBecomeStatements)
{
    // One row is enough here: every check after it is either that this row is unchanged or that a
    // quoted row can be found.
    add_rows({row(5, "a4c1380a0b01", "70314")});
    const fastcon_sql_value quoted = fa_text("it's \"on\"; DROP TABLE fa_table; --");
    // The status text holds quotes, a semicolon and a comment marker, and it must come back byte
    // for byte. The single row that is still there after the update shows that the table was not
    // dropped.
    ASSERT_TRUE(fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, "STATUS", quoted));
    std::vector<host_fastcon_devcie_info_t> rows = all_devices();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].status, quoted.text.c_str());
    // A key that would widen a composed statement finds nothing and deletes nothing.
    const fastcon_sql_value sly = fa_text("x' OR '1'='1");
    // The key would match every row if it were pasted into a statement. Here it matches no MAC, so
    // the select returns 0.
    EXPECT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", &sly, &rows), 0);
    // The delete still reports success even though no row matches, and the count of one row after
    // it shows that nothing was removed.
    EXPECT_TRUE(fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", &sly));
    EXPECT_EQ(all_devices().size(), 1u);
    // Quotes in the MAC and the model survive the insert, and the quoted MAC works as a select
    // key.
    host_fastcon_devcie_info_t q = row(6, "a'b'c'd'e'f'", "7'3\"4");
    ASSERT_TRUE(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &q));
    const fastcon_sql_value mac = fa_text("a'b'c'd'e'f'");
    ASSERT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", &mac, &rows), 1);
    EXPECT_STREQ(rows[0].mid, "7'3\"4");
}

TEST_F(MeshDb, TextsLongerThanTheirFieldAreCutWhenRead)
{
    add_rows({row(5, "a4c1380a0b01", "70314")});
    // The update writes a 22-character MAC, a 12-character model and a 300-character status. The
    // checks below see them read back as their first 12, 8 and 99 characters.
    ASSERT_TRUE(fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, "MAC",
                                              fa_text("a4c1380a0b01ffffffffff")));
    ASSERT_TRUE(fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, "MID", fa_text("703140000000")));
    ASSERT_TRUE(fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, "STATUS",
                                              fa_text(std::string(300, 's'))));
    std::vector<host_fastcon_devcie_info_t> rows = all_devices();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].mac, "a4c1380a0b01");
    EXPECT_STREQ(rows[0].mid, "70314000");
    EXPECT_EQ(std::string(rows[0].status), std::string(99, 's'));
}

TEST_F(MeshDb, SingleUpdateInsertsANewDeviceAndOnlyMovesAKnownOne)
{
    host_fastcon_devcie_info_t fresh = row(7, "a4c1380a0b07", "70314", 1, 2);
    // A device whose MAC is not in the table is inserted with all of its fields.
    ASSERT_TRUE(fastcon_info_sql_table_single_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &fresh));
    // The status is set to "on" so the later check can show that a move keeps columns the move
    // does not carry.
    ASSERT_TRUE(fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 7, "STATUS", fa_text("on")));
    host_fastcon_devcie_info_t moved = row(8, "a4c1380a0b07", "99999", 0, 9);
    // The same MAC comes again with address 8, model 99999, online 0 and room 9. Only the address
    // changes; the model 70314, room 2, online 1 and status "on" all stay.
    ASSERT_TRUE(fastcon_info_sql_table_single_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &moved));
    std::vector<host_fastcon_devcie_info_t> rows = all_devices();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].addr, 8);
    EXPECT_STREQ(rows[0].mid, "70314");
    EXPECT_EQ(rows[0].gid, 2);
    EXPECT_EQ(rows[0].online, 1);
    EXPECT_STREQ(rows[0].status, "on");
}

TEST_F(MeshDb, KeysAndColumnsOutsideATablesListsAreRefused)
{
    add_rows({row(5, "a4c1380a0b01", "70314")});
    zarn_test::LogCapture log;
    // Every case must return false and log its line, and the single device row must still be there
    // after all of them.
    struct {
        const char *what;
        std::function<bool()> op;
        const char *line;
    } cases[] = {
        {"delete by model", [] { const fastcon_sql_value v = fa_text("70314");
                                 return fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MID", &v); },
         "delete table param error"},
        {"delete of deleted devices by MAC", [] { const fastcon_sql_value v = fa_text("a4c1380a0b01");
             return fastcon_delete_sql_table_delete(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, "DELETEMAC", &v); },
         "delete cube table param error"},
        {"update of an unknown column", [] {
             return fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, "ROWID", fa_num(1)); },
         "[fastcon_info_sql_table_update]update table param error"},
        {"update without a column", [] {
             return fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, nullptr, fa_num(1)); },
         "[fastcon_info_sql_table_update]open data base error!"},
        {"a number for a text column", [] {
             return fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, "STATUS", fa_num(1)); },
         "update table param error"},
        {"select by room", [] { const fastcon_sql_value v = fa_num(0);
             // The select returns a count, so it is turned into false by comparing with zero. Its
             // rows pointer is null, which the refused key never reaches.
             return fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "GID", &v, nullptr) > 0; },
         "[fastcon_info_sql_table_select]update table param error"},
        {"another table's name", [] { return fastcon_info_sql_table_create(FASTCON_INFO_DB, "fa_scene_table"); },
         "unknown table fa_scene_table"},
    };
    // The log is cleared before each case so that a line left by an earlier case cannot satisfy
    // this one.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        EXPECT_FALSE(c.op());
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    EXPECT_EQ(all_devices().size(), 1u);
}

TEST_F(MeshDb, ASecondStartLogsTheExistingTablesAndChangesNothing)
{
    add_rows({row(5, "a4c1380a0b01", "70314")});
    zarn_test::LogCapture log;
    // With the tables already made by the fixture, a second create logs an error for each existing
    // table. The device row inserted before it is kept.
    fastcon_sql_tables_create();
    EXPECT_TRUE(log.contains("[fastcon_info_sql_table_create]create table error")) << log.text();
    EXPECT_TRUE(log.contains("[fastcon_delete_sql_table_create]create delete table error")) << log.text();
    EXPECT_EQ(all_devices().size(), 1u);
}

TEST_F(MeshDb, AfterTheFilesAreRemovedWritesFailUntilTheTablesAreMadeAgain)
{
    add_rows({row(5, "a4c1380a0b01", "70314")});
    // Removing the info and delete database files leaves no table behind. The insert then fails
    // instead of making one, and only fastcon_sql_tables_create brings the tables back.
    zarn_rm_zarn_info_db();
    EXPECT_FALSE(box_.root.exists("/data/taldero/data/fastcon_info.db"));
    EXPECT_FALSE(box_.root.exists("/data/taldero/data/fastcon_delete_info.db"));
    host_fastcon_devcie_info_t r = row(6, "a4c1380a0b06", "70314");
    EXPECT_FALSE(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r));
    EXPECT_TRUE(all_devices().empty());
    fastcon_sql_tables_create();
    EXPECT_TRUE(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r));
}

TEST_F(MeshDb, AFileThatIsNoDatabaseFailsEveryOperationWithALine)
{
    // 4096 bytes of 'x' sit where the info database is expected, so SQLite refuses to open it as a
    // database.
    box_.root.write("/data/taldero/data/fastcon_info.db", std::string(4096, 'x'));
    zarn_test::LogCapture log;
    host_fastcon_devcie_info_t r = row(6, "a4c1380a0b06", "70314");
    EXPECT_FALSE(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r));
    EXPECT_TRUE(all_devices().empty());
    // Both the single insert and the whole-table replace fail. The file is then read back
    // unchanged, so neither call overwrote it or recreated it.
    EXPECT_FALSE(fastcon_info_sql_table_replace_all(FASTCON_INFO_DB, FASTCON_INFO_TABLE, {r}));
    EXPECT_TRUE(log.contains("file is not a database")) << log.text();
    EXPECT_EQ(box_.root.read("/data/taldero/data/fastcon_info.db"), std::string(4096, 'x'));
}

// The table rebuild replaces every row in one transaction: a process killed at any moment of it
// leaves the old rows or the new ones, never a mixture or a part.
TEST_F(MeshDb, ARebuildKilledAtAnyMomentLeavesTheOldOrTheNewTable)
{
    // Three rows with model 70314 and five with model 80401. The model of every row tells which
    // set a surviving table came from, and the row count alone already tells 3 from 5.
    std::vector<host_fastcon_devcie_info_t> three, five;
    for (uint16_t a = 1; a <= 3; ++a)
        three.push_back(row(a, ("a4c1380a0b0" + std::to_string(a)).c_str(), "70314"));
    for (uint16_t a = 11; a <= 15; ++a)
        five.push_back(row(a, ("b4c1380a0b" + std::to_string(a)).c_str(), "80401"));
    ASSERT_TRUE(fastcon_info_sql_table_replace_all(FASTCON_INFO_DB, FASTCON_INFO_TABLE, three));
    // The seed is fixed at 7, so the sequence of kill delays, and with it a failing round, repeats
    // from run to run.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        // The child rewrites the table forever, starting with the five rows (i of 0 is even). It
        // never returns; the only way it ends is the SIGKILL.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i)
                fastcon_info_sql_table_replace_all(FASTCON_INFO_DB, FASTCON_INFO_TABLE, i % 2 ? three : five);
        }
        // The wait is 2 to 32 ms, so over 60 rounds the kill lands at many points inside a
        // rebuild.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
        kill(child, SIGKILL);
        int status = 0;
        // waitpid reaps the killed child before the table is read, so no writer is left running
        // during the check.
        waitpid(child, &status, 0);
        std::vector<host_fastcon_devcie_info_t> rows = all_devices();
        // A mixture or a part of a rebuild would show up either as a row count other than 3 or 5,
        // or as a model that does not fit the count.
        ASSERT_TRUE(rows.size() == 3 || rows.size() == 5) << "round " << round << ": " << rows.size() << " rows";
        for (const host_fastcon_devcie_info_t &r : rows)
            EXPECT_STREQ(r.mid, rows.size() == 3 ? "70314" : "80401");
    }
}
