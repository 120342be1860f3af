// The SQLite row reader on a real database file: rows as JSON objects (NULL columns left out),
// counting statements, and the refusals of bad statements and targets.
#include "zarn_sqlite_rows.h"

#include "zarn_json.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

struct db_closer {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;

// Each test gets a fresh database file in its own TempRoot, holding two rows in dev: the first has
// a NULL note, the second a NULL room and a note with both kinds of quote.
class SqliteRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(root_.at("/rows.db").c_str(), &raw), SQLITE_OK);
        db_.reset(raw);
        ASSERT_EQ(sqlite3_exec(db_.get(),
                               "CREATE TABLE dev(mac TEXT, mid TEXT, room INTEGER, note TEXT);"
                               "INSERT INTO dev VALUES('a1b2c3d4e5f6','70314',3,NULL);"
                               "INSERT INTO dev VALUES('0a0b0c0d0e0f','70711',NULL,'it''s \"quoted\"');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // The rows are read back from the file, by a connection of its own.
        db_.reset();
        ASSERT_EQ(sqlite3_open(root_.at("/rows.db").c_str(), &raw), SQLITE_OK);
        db_.reset(raw);
    }
    // root_ is declared before db_, so db_ is destroyed first and the connection is closed before
    // the temporary root goes away.
    TempRoot root_;
    db_ptr db_;
};

TEST_F(SqliteRows, RowsBecomeObjectsWithoutTheirNullColumns)
{
    zarn_json_ptr rows(cJSON_CreateArray());
    ASSERT_EQ(read_one_line_from_db(db_.get(), "SELECT mac, mid, room, note, 7 AS '' FROM dev ORDER BY rowid", rows.get()),
              0);
    // The integer room comes out as the text "3". Neither the NULL columns nor the column aliased
    // to an empty name appear in either object.
    EXPECT_EQ(zarn_json_print(rows.get()),
              "[{\"mac\":\"a1b2c3d4e5f6\",\"mid\":\"70314\",\"room\":\"3\"},"
              "{\"mac\":\"0a0b0c0d0e0f\",\"mid\":\"70711\",\"note\":\"it's \\\"quoted\\\"\"}]");

    // Rows are appended to what the array holds; a statement without rows adds nothing.
    ASSERT_EQ(read_one_line_from_db(db_.get(), "SELECT mac FROM dev WHERE mid = '70314'", rows.get()), 0);
    ASSERT_EQ(read_one_line_from_db(db_.get(), "SELECT mac FROM dev WHERE 0", rows.get()), 0);
    // That makes 2 rows from the first read, 1 from the second and 0 from the empty statement.
    EXPECT_EQ(cJSON_GetArraySize(rows.get()), 3);
}

TEST_F(SqliteRows, CountsTakeTheFirstColumnOfTheLastRow)
{
    EXPECT_EQ(get_count_lines_from_db(db_.get(), "SELECT count(*) FROM dev"), 2);
    // Only the row with room 3 matches, so the result is that row's value and not a count of rows.
    EXPECT_EQ(get_count_lines_from_db(db_.get(), "SELECT room FROM dev WHERE room IS NOT NULL"), 3);
    // With no rows the result stays 0.
    EXPECT_EQ(get_count_lines_from_db(db_.get(), "SELECT room FROM dev WHERE 0"), 0);
    LogCapture log;
    // A NULL first column aborts the statement.
    EXPECT_EQ(get_count_lines_from_db(db_.get(), "SELECT note FROM dev ORDER BY rowid"), -1);
    EXPECT_TRUE(log.contains("sqlite3_exec() executed fail!command is [SELECT note FROM dev ORDER BY rowid]"));
    EXPECT_TRUE(log.contains("the error is"));
}

TEST_F(SqliteRows, BadStatementsAndTargetsAreRefused)
{
    LogCapture log;
    zarn_json_ptr rows(cJSON_CreateArray());
    // An unknown table makes the statement fail. The log names both the statement and the source
    // file.
    EXPECT_EQ(read_one_line_from_db(db_.get(), "SELECT nothing FROM nowhere", rows.get()), -1);
    EXPECT_TRUE(log.contains("sqlite3_exec() executed fail!command is [SELECT nothing FROM nowhere]"));
    EXPECT_TRUE(log.contains("zarn_sqlite_rows.cpp"));

    EXPECT_EQ(read_one_line_from_db(db_.get(), "SELECT mac FROM dev", nullptr), -1);
    EXPECT_TRUE(log.contains("the target json array is null"));
    zarn_json_ptr object(cJSON_CreateObject());
    // An object target is refused, and nothing is added to it.
    EXPECT_EQ(read_one_line_from_db(db_.get(), "SELECT mac FROM dev", object.get()), -1);
    EXPECT_TRUE(log.contains("the target json is not array type"));
    EXPECT_EQ(cJSON_GetArraySize(object.get()), 0);

    // Called directly with no target buffer, the callback returns nonzero, which sqlite3_exec
    // takes as an abort.
    EXPECT_NE(get_lines_count_cb(nullptr, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(log.contains("the target buffer most not be NULL"));
    // A null connection is refused with -1.
    EXPECT_EQ(get_count_lines_from_db(nullptr, "SELECT 1"), -1);
}

TEST(SqliteRowsArray, TextsAreAppended)
{
    zarn_json_ptr a(cJSON_CreateArray());
    // Each call appends one string in call order, so "x" then "y" gives ["x","y"].
    EXPECT_EQ(insert_colume_val_to_json_array(a.get(), "x"), 0);
    EXPECT_EQ(insert_colume_val_to_json_array(a.get(), "y"), 0);
    EXPECT_EQ(zarn_json_print(a.get()), "[\"x\",\"y\"]");
    EXPECT_EQ(insert_colume_val_to_json_array(nullptr, "x"), -1);
}

} // namespace
