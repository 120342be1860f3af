// A device's row is gathered in an ordered map, so every statement names its columns in the
// same order (bind_time, connect_type, mac, mid, name, opt_p, pmac, room_id) and the values are
// bound in that order. Whether a row is inserted or updated follows the presence of the MAC in
// the table the statement writes: the whole-home table is checked on its own, so a device that
// moved between rooms, or a sync of room "0" (whose table is table_0), keeps one row there.
// Statements run one by one without a transaction: a room table keeps its row when table_0 is
// missing (it exists only when the store has a room "0").
#include "data_transport.h"

#include "app_config.h"
#include "host_info.h"
#include "my_logger.h"
#include "my_redis.h"
#include "ventora_utils.h"
#include "zarn_json.h"
#include "zarn_path.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace {

struct FormTexts {
    const char *roomIds;
    const char *macInRoom;
    const char *failed;
};

FormTexts textsOf(SeparationForm form)
{
    if (form == SeparationForm::controller)
        return {"dataSepatation: RoomIDs", "sqlSepatation: Mac ", "selSeparation: operate device info mac "};
    return {"dataSeparation: RoomIDs", "sqlSeparation: Mac ", "sqlSeparation: operate device info mac "};
}

std::string fieldOf(const std::map<std::string, std::string> &record, const char *name)
{
    auto it = record.find(name);
    return it == record.end() ? std::string() : it->second;
}

// {"opt": opt, "p": p} printed formatted (both members as JSON strings) into out; false when the
// object cannot be made.
bool optP(const std::string &opt, const std::string &p, std::string &out)
{
    zarn_json_ptr obj(cJSON_CreateObject());
    if (!obj || !cJSON_AddStringToObject(obj.get(), "opt", opt.c_str()) ||
        !cJSON_AddStringToObject(obj.get(), "p", p.c_str()))
        return false;
    zarn_cstr_ptr text(cJSON_Print(obj.get()));
    if (!text)
        return false;
    out = text.get();
    return true;
}

// The first record prefix:id with the fields, or nullopt after the line "no <what> data......" (no
// record) or "no <what> map......" (an empty one).
std::optional<std::map<std::string, std::string>> firstRecord(MyRedis &redis, const std::string &id, const char *prefix,
                                                              const std::vector<std::string> &fields, const char *what,
                                                              const std::string &mac)
{
    std::vector<std::string> ids{id};
    auto found = redis.getKeysFromHash(ids, prefix, fields);
    if (found.empty()) {
        VLOGI(std::string("no ") + what + " data......Mac_" + mac);
        return std::nullopt;
    }
    if (found.front().empty()) {
        VLOGI(std::string("no ") + what + " map......Mac_" + mac);
        return std::nullopt;
    }
    return std::move(found.front());
}

// The rooms to visit: roomID alone, or every room record's "room_id" of the store, ordered.
std::vector<std::string> roomsToVisit(MyRedis &redis, const std::string &roomID, const FormTexts &texts)
{
    if (!roomID.empty())
        return {roomID};
    const auto records = readHomeRecords(redis, "all:room", "room", {"room_id"}, "dbManager: No room found");
    if (!records)
        return {};
    std::set<std::string> rooms;
    for (const auto &record : *records)
        rooms.insert(fieldOf(record, "room_id"));
    if (!rooms.empty())
        VLOGI(texts.roomIds + *rooms.begin());
    return std::vector<std::string>(rooms.begin(), rooms.end());
}

} // namespace

DataTransport::DataTransport()
{
    getSqlPth();
    connectDatabase();
}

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

bool DataTransport::writeRow(const std::string &table, const std::string &mac, const std::vector<std::string> &columns,
                             const std::vector<std::string> &values, bool logCheck)
{
    const bool exists = !mySql->queryMany("select mac from " + table + " where mac = ?", {mac}).empty();
    if (logCheck)
        VLOGI("Check mac " + mac + " in " + table + ": " + (exists ? "exists" : "not exists"));
    const std::string names = join(columns, ", ");
    const std::string marks = join(std::vector<std::string>(columns.size(), "?"), ", ");
    if (!exists)
        return mySql->operateOne("insert into " + table + " (" + names + ") values (" + marks + ");", values);
    std::vector<std::string> withMac = values;
    withMac.push_back(mac);
    return mySql->operateOne("update " + table + " set (" + names + ") = (" + marks + ") where mac = ?;", withMac);
}

void DataTransport::dataSeparation(std::vector<std::string> &reqMac, const std::string &roomID, SeparationForm form)
{
    const FormTexts texts = textsOf(form);
    const bool library = form == SeparationForm::library;
    MyRedis redis;
    const std::string hostId = getHostMac();
    for (const std::string &room : roomsToVisit(redis, roomID, texts)) {
        const std::string table = roomTableName(room);
        if (table.empty())
            continue;
        const std::vector<std::string> found =
            redis.scanDataWithConditions({{"room_id", room}}, "device:*", {"mac"});
        if (found.empty()) {
            VLOGI("NO device in room:" + room);
            continue;
        }
        for (const std::string &text : found) {
            const std::map<std::string, std::string> device = cJsonStringToMap(text);
            auto macIt = device.find("mac");
            if (macIt == device.end())
                continue;
            const std::string &mac = macIt->second;
            if (std::find(reqMac.begin(), reqMac.end(), mac) == reqMac.end())
                continue;
            VLOGI(texts.macInRoom + mac + " is in room " + room + "......");

            const auto status = firstRecord(redis, "Pmac_" + hostId + "," + "Mac_" + mac, "device_status",
                                            {"pmac", "mac", "opt", "p"}, "status", mac);
            if (!status)
                continue;
            std::map<std::string, std::string> row;
            row["pmac"] = fieldOf(*status, "pmac");
            row["mac"] = fieldOf(*status, "mac");
            if (!optP(fieldOf(*status, "opt"), fieldOf(*status, "p"), row["opt_p"])) {
                VLOGE("Create Json Object failed......");
                continue;
            }
            const auto record = firstRecord(redis, "Mac_" + mac, "device",
                                            {"name", "mid", "room_id", "connect_type", "bind_time"}, "device", mac);
            if (!record)
                continue;
            for (const char *f : {"name", "mid", "room_id", "connect_type", "bind_time"})
                row[f] = fieldOf(*record, f);

            std::vector<std::string> columns, values;
            for (const auto &[name, value] : row) {
                columns.push_back(name);
                values.push_back(value);
            }
            bool ok = writeRow(table, mac, columns, values, library);
            if (ok && library)
                ok = writeRow("table_0", mac, columns, values, table != "table_0");
            if (ok)
                VLOGI("sqlSeparation: operate device info mac " + mac + " successfully......");
            else
                VLOGE(texts.failed + mac + " failed......");
        }
        mySql->walCheck();
    }
}
