// The room device tables of the controller database: one table "table_" + room id per room of
// the Redis device store, created when missing (existing tables and their rows stay), and the
// copy of the store's device records into them, one row per device of the room. The object owns
// one connection in write-ahead-log mode for one piece of work.
#pragma once

#include "my_database.h"

#include <memory>
#include <string>
#include <vector>

// Which program's form of the device-table sync runs: the scene library writes each device into
// its room's table and into the whole-home table table_0; the controller's form writes the room
// table alone, with its own log texts.
enum class SeparationForm { library, controller };

class DataTransport {
public:
    // Opens the database that app.conf names (sqlite_path.sqlite_own); raises the configuration
    // error when the key (or the loaded settings) is missing.
    DataTransport();
    // Closes the database (after its close pause).
    ~DataTransport();
    DataTransport(const DataTransport &) = delete;
    DataTransport &operator=(const DataTransport &) = delete;

    void getSqlPth();
    void connectDatabase();
    // One "create table if not exists" per room of "all:room" (a room id that may not name a
    // table is refused with its log line); each room stands alone.
    void initializeDatabase();

    // For each room (roomID, or every room of the store when it is empty, in ascending text
    // order) and each device the store places there whose MAC stands in reqMac: the device's
    // state and device records become one row of the room's table (and of table_0), inserted
    // when the table does not hold the MAC yet, else updated in place. Tables are never created
    // here; a missing one gives the failure line.
    void dataSeparation(std::vector<std::string> &reqMac, const std::string &roomID,
                        SeparationForm form = SeparationForm::library);

    MyDatabase *database() { return mySql.get(); }
    const std::string &path() const { return sqlite3Pth; }

private:
    // Writes row into table (insert or update by MAC); false after the table's error line.
    bool writeRow(const std::string &table, const std::string &mac, const std::vector<std::string> &columns,
                  const std::vector<std::string> &values, bool logCheck);

    // Declared first: the database object refers to it and goes before it.
    std::string sqlite3Pth;
    std::unique_ptr<MyDatabase> mySql;
};
