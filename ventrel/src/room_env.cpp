/*
 * Keeps table environment in step with the Redis room list. readRooms collects the room ids from
 * both sides, createEnv adds a zero-reading row for each stored room that lacks one, and
 * deleteMyDb clears out each known room that the store no longer lists. Each function opens its
 * own Redis and database connections. Each returns with nothing changed when the room list cannot
 * be read.
 */
#include "room_env.h"

#include "my_database.h"
#include "my_logger.h"
#include "my_redis.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace {

struct Rooms {
    std::set<std::string> inStore; // room ids of the Redis room records, ascending
    std::vector<std::string> known; // roomid of every environment row, in table order
};

// The steps both functions start with; nullopt when the room list cannot be used.
std::optional<Rooms> readRooms(MyRedis &redis, MyDatabase &db)
{
    // A record without a room_id is skipped below, so it neither adds a room nor keeps one alive.
    const auto records = readHomeRecords(redis, "all:room", "room", {"room_id"}, "dbManager: No room found");
    if (!records)
        return std::nullopt;
    Rooms rooms;
    for (const auto &record : *records)
        if (auto it = record.find("room_id"); it != record.end())
            rooms.inStore.insert(it->second);
    // A roomid held by two rows appears twice in known.
    for (const auto &row : db.queryMany("select roomid from environment"))
        if (!row.empty())
            rooms.known.push_back(row[0]);
    return rooms;
}

} // namespace

void createEnv(const std::string &mySqlitePth)
{
    MyRedis redis;
    MyDatabase db(mySqlitePth);
    const std::optional<Rooms> rooms = readRooms(redis, db);
    if (!rooms)
        return;
    // Because inStore is a set, a room id listed by three records still gets only one new row.
    for (const std::string &id : rooms->inStore) {
        if (std::find(rooms->known.begin(), rooms->known.end(), id) != rooms->known.end())
            continue;
        // All six readings start at "0"; only roomid comes from the store.
        const std::map<std::string, std::string> row{{"CH2O", "0"}, {"CO2", "0"},  {"Humi", "0"}, {"PM25", "0"},
                                                     {"TVOC", "0"}, {"Temp", "0"}, {"roomid", id}};
        db.operateOne(makeOperateString(row, "environment"), mapValues(row));
    }
    db.walCheck();
    VLOGI("dbManager：mySqlite environment table init successfully......");
}

void deleteMyDb(const std::string &mySqlitePth)
{
    MyRedis redis;
    MyDatabase db(mySqlitePth);
    const std::optional<Rooms> rooms = readRooms(redis, db);
    if (!rooms)
        return;
    if (redis.failedReads() > 0) {
        VLOGE("dbManager: room records could not all be read, no room removed......");
        return;
    }
    for (const std::string &id : rooms->known) {
        if (rooms->inStore.count(id))
            continue;
        const std::string table = roomTableName(id);
        // An empty table name skips the drop, but the scene_tb and environment rows are still
        // deleted.
        if (!table.empty()) {
            db.dropTable("drop table if exists '" + table + "'");
            VLOGI("dbManager: drop table_" + id + " successfully.......");
        }
        db.operateOne("delete from scene_tb where roomId = ?", {id});
        VLOGI("dbManager: delete sceneTb roomId " + id + " successfully.......");
        db.operateOne("delete from environment where roomid = ?", {id});
        VLOGI("dbManager: delete environment roomId " + id + " successfully.......");
    }
    VLOGI("dbManager: delete myDb successfully................");
}
