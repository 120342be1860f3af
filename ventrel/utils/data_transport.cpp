/*
 * Opens the controller SQLite database that app.conf names and switches it to WAL mode in the
 * constructor. initializeDatabase then reads the room list from Redis and creates one device table
 * per room.
 */
#include "data_transport.h"

#include "app_config.h"
#include "my_logger.h"
#include "my_redis.h"
#include "zarn_path.h"

DataTransport::DataTransport()
{
    getSqlPth();
    connectDatabase();
}

// Closes the connection explicitly before the members are destroyed.
DataTransport::~DataTransport() { mySql.reset(); }

void DataTransport::getSqlPth() { sqlite3Pth = zarn_path(getMyConfig()->get("sqlite_path", "sqlite_own")); }

void DataTransport::connectDatabase()
{
    mySql = std::make_unique<MyDatabase>(sqlite3Pth);
    mySql->wal();
}

void DataTransport::initializeDatabase()
{
    MyRedis redis;
    // When there is no room list, it returns with nothing created. Records without room_id, and
    // ids for which roomTableName gives an empty name, are skipped.
    const auto rooms = readHomeRecords(redis, "all:room", "room", {"room_id"}, "dbManager: No room found");
    if (!rooms)
        return;
    for (const auto &record : *rooms) {
        auto it = record.find("room_id");
        if (it == record.end())
            continue;
        const std::string table = roomTableName(it->second);
        if (table.empty())
            continue;
        mySql->createTable("create table if not exists " + table +
                           "(pmac, mac, opt_p, name, mid, room_id, connect_type, bind_time)");
    }
}
