// The room device tables of the controller database: one table "table_" + room id per room of
// the Redis device store, created when missing (existing tables and their rows stay). The
// object owns one connection in write-ahead-log mode for one piece of work.
#pragma once

#include "my_database.h"

#include <memory>
#include <string>

class DataTransport {
public:
    // Opens the database that app.conf names (sqlite_path.sqlite_own); raises the configuration
    // error when the key is missing.
    DataTransport();
    ~DataTransport();
    DataTransport(const DataTransport &) = delete;
    DataTransport &operator=(const DataTransport &) = delete;

    void getSqlPth();
    void connectDatabase();
    // One "create table if not exists" per room of "all:room" (a room id that may not name a
    // table is refused with its log line); each room stands alone.
    void initializeDatabase();

    MyDatabase *database() { return mySql.get(); }
    const std::string &path() const { return sqlite3Pth; }

private:
    // Declared first: the database object refers to it and goes before it.
    std::string sqlite3Pth;
    std::unique_ptr<MyDatabase> mySql;
};
