/*
 * Builds one environment row per room that holds devices, once at start and then in a loop.
 * updateEnv reads the reading tables and environment models from app.conf. It reads the room list
 * from Redis to map each room_id to its fake_id, and each device's room_id to collect the rooms.
 * It needs the online MACs before any row is written. Each room starts from zero readings, and its
 * devices of each model are found by scanning device records. EnvPass::device overwrites readings
 * from their status, correct applies the fixed corrections, and the row is then updated or
 * inserted.
 */
#include "env_update.h"

#include "app_config.h"
#include "host_info.h"
#include "my_database.h"
#include "my_logger.h"
#include "my_redis.h"
#include "ventora_utils.h"
#include "ventrel_clock.h"
#include "zarn_json.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

using Record = std::map<std::string, std::string>;

// A reading table of app.conf; null (and an ERROR line) when it is not JSON.
zarn_json_ptr readingTable(const char *key)
{
    // A null table later reaches EnvPass::device, which then sets no readings from it.
    zarn_json_ptr table(cJSON_Parse(getMyConfig()->get("env_table", key).c_str()));
    if (!table)
        VLOGE(std::string("dbManager: env_table.") + key + " is not JSON, it gives no readings......");
    return table;
}

// The environment models: the texts of envfields' "act" array.
std::vector<std::string> environmentModels()
{
    std::vector<std::string> models;
    zarn_json_ptr fields(cJSON_Parse(getMyConfig()->get("env_mid", "envfields").c_str()));
    const cJSON *act = fields ? cJSON_GetObjectItemCaseSensitive(fields.get(), "act") : nullptr;
    // With no usable act array there are no models, so no device is scanned and every room gets an
    // all-zero row.
    if (!cJSON_IsArray(act))
        return models;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, act)
    {
        if (!cJSON_IsString(item) || item->valuestring == nullptr)
            throw std::runtime_error("env_mid.envfields act holds an item that is not a text");
        models.emplace_back(item->valuestring);
    }
    return models;
}

// Holds references to the pass's Redis connection and online list, which must outlive it.
// airConFlag_ is shared by every device call of one pass.
class EnvPass {
public:
    EnvPass(MyRedis &redis, const std::vector<std::string> &online) : redis_(redis), online_(online) {}

    // One counted device of the room whose record is rec.
    void device(const Record &dev, Record &rec, const cJSON *referZero, const cJSON *referOne)
    {
        const std::string mac = dev.count("mac") ? dev.at("mac") : std::string();
        const std::string mid = dev.count("mid") ? dev.at("mid") : std::string();
        // binary_search needs online_ in ascending order, which is how getOnlineMac returns it.
        if (!std::binary_search(online_.begin(), online_.end(), mac)) {
            VLOGI("dbManager: device [" + mac + "] offline......");
            return;
        }
        Record status;
        if (!readStatus(mac, status))
            return;
        zarn_json_ptr aircon(cJSON_Parse(getMyConfig()->get("mid_type", "aircon").c_str()));
        // A device whose mid is listed as an air conditioner and that reports both IDUTem and
        // AmbtHum sets Temp and Humi directly and sets airConFlag_. The flag is never cleared, so
        // every later device of every later room in this pass reads through referOne.
        if (cJSON_IsArray(aircon.get())) {
            for (const std::string &model : cJsonArrayToVector(aircon.get())) {
                if (model != mid)
                    continue;
                VLOGI("dbManager: is Aircon........");
                if (status.count("IDUTem") && status.count("AmbtHum")) {
                    airConFlag_ = 1;
                    rec["Temp"] = status["IDUTem"];
                    rec["Humi"] = status["AmbtHum"];
                }
            }
        }
        auto type = status.find("MidType");
        // For the two listed MidType values, the status is replaced by the map of its Gas0R
        // object, so only Gas0R properties count from here on. A Gas0R that is not JSON throws and
        // ends the pass.
        if (type != status.end() && (type->second == "6099" || type->second == "6079") && status.count("Gas0R")) {
            VLOGI("dbManager: newWind box.......");
            zarn_json_ptr gas(cJSON_Parse(status["Gas0R"].c_str()));
            if (!gas)
                throw std::runtime_error("Gas0R of " + mac + " is not JSON");
            status = cJsonStringToMap(status["Gas0R"]);
        }
        const cJSON *table = airConFlag_ ? referOne : referZero;
        if (!cJSON_IsObject(table))
            return;
        const cJSON *reading = nullptr;
        // Each member of the table names a reading and holds its source properties. Each non-zero
        // source overwrites the reading, so the last non-zero one wins: "PM25": ["a","b"] with
        // a=12 and b=0 gives 12. std::stoi throws on a value that is no number, and that ends the
        // pass.
        cJSON_ArrayForEach(reading, table)
        {
            for (const std::string &source : cJsonArrayToVector(reading)) {
                auto value = status.find(source);
                if (value == status.end() || std::stoi(value->second) == 0)
                    continue;
                rec[reading->string] = value->second;
                VLOGI(std::string("dbManager: ") + reading->string + " : " + value->second);
            }
        }
    }

private:
    // The device's properties from its status record; false when it gives none to go on with.
    bool readStatus(const std::string &mac, Record &status)
    {
        // Any exception while reading the status is caught here and only skips this device.
        try {
            std::vector<std::string> ids{"Pmac_" + getHostMac() + "," + "Mac_" + mac};
            const auto records = redis_.getKeysFromHash(ids, "device_status", {"pmac", "opt", "p"});
            if (records.empty()) {
                VLOGI("dbManager: no status data......Mac_" + mac);
                return false;
            }
            const Record &r = records.front();
            // A missing opt or p parses "", which gives null and skips the device.
            zarn_json_ptr opt(cJSON_Parse(r.count("opt") ? r.at("opt").c_str() : ""));
            zarn_json_ptr p(cJSON_Parse(r.count("p") ? r.at("p").c_str() : ""));
            if (!opt || !p) {
                VLOGE("dbManager: error occur..." + mac);
                return false;
            }
            // Unequal sizes return true with status still empty, so the device goes on but sets no
            // reading.
            if (cJSON_GetArraySize(opt.get()) != cJSON_GetArraySize(p.get())) {
                VLOGE("dbManager: Error occur...... opt:p");
                return true;
            }
            const std::vector<std::string> values = cJsonArrayToVector(p.get());
            const cJSON *name = opt->child;
            // Names and values pair by position, and the loop stops at the shorter of the two.
            for (size_t i = 0; i < values.size() && name != nullptr; ++i, name = name->next) {
                if (!cJSON_IsString(name) || name->valuestring == nullptr)
                    throw std::runtime_error("a property name of opt is not a text");
                status[name->valuestring] = values[i];
            }
            VLOGI("dbManager: opt:p update successful........");
            return true;
        } catch (const std::exception &e) {
            VLOGE(std::string("dbManager: ") + e.what() + "...." + mac + "...");
            return false;
        }
    }

    MyRedis &redis_;
    const std::vector<std::string> &online_;
    int airConFlag_ = 0;
};

// The three fixed corrections, in key order.
void correct(Record &rec)
{
    // Runs over every key in map order, including keys the reading tables added, and the three
    // rules apply to the same value in turn. Any value of 1005, except roomid, becomes "0". Temp
    // or Humi above 100 loses 100, so 125 gives 25. CH2O is divided by 1000, so "80" gives
    // "0.080000". std::stoi throws on a value that is no number and ends the pass.
    for (auto &[key, value] : rec) {
        if (key != "roomid" && std::stoi(value) == 1005)
            value = "0";
        if (key == "Temp" || key == "Humi") {
            const int n = std::stoi(value);
            if (n > 100)
                value = std::to_string(n - 100);
        }
        if (key == "CH2O") {
            const float scaled = std::stof(value) / 1000.0f;
            char text[64];
            snprintf(text, sizeof text, "%.6f", static_cast<double>(scaled));
            value = text;
        }
    }
}

} // namespace

std::vector<std::string> getOnlineMac()
{
    MyRedis redis;
    std::vector<std::string> ids{"Key_online"};
    const auto records = redis.getKeysFromHash(ids, "kv", {"value"});
    if (records.empty()) {
        VLOGI("dbManager: No value in Key_onlinekv");
        return {};
    }
    // at() throws when the kv record has no value field.
    const std::string &value = records.front().at("value");
    // The exact text "{}" counts as an empty list. Any other text must be JSON with a Macs object
    // whose member names are the MACs.
    if (value == "{}") {
        VLOGI("dbManager: No online mac found.....");
        return {};
    }
    zarn_json_ptr root(cJSON_Parse(value.c_str()));
    if (!root)
        throw std::runtime_error("the online list is not JSON");
    const cJSON *macs = cJSON_GetObjectItemCaseSensitive(root.get(), "Macs");
    if (macs == nullptr)
        throw std::runtime_error("the online list has no Macs");
    std::vector<std::string> out;
    // Macs is printed and read back as a map, so the names come out in key order.
    for (const auto &kv : cJsonStringToMap(zarn_json_print(macs)))
        out.push_back(kv.first);
    if (out.empty())
        VLOGE("dbManager: onlineMac data error......");
    return out;
}

void updateEnv(const std::string &mySqlitePth)
{
    VLOGI("dbManager: Start update Env table...........");
    MyDatabase db(mySqlitePth);
    MyRedis redis;
    const zarn_json_ptr referZero = readingTable("refer_zero");
    const zarn_json_ptr referOne = readingTable("refer_one");
    const std::vector<std::string> models = environmentModels();

    const auto rooms = readHomeRecords(redis, "all:room", "room", {"room_id", "fake_id"}, "dbManager: No room found");
    if (!rooms)
        return;
    std::map<std::string, std::string> fakeIds;
    for (const Record &room : *rooms)
        if (auto id = room.find("room_id"); id != room.end())
            fakeIds.emplace(id->second, room.count("fake_id") ? room.at("fake_id") : std::string());
    std::vector<std::string> deviceKeys;
    const auto devices =
        readHomeRecords(redis, "all:device", "device", {"room_id"}, "dbManager: No device found", &deviceKeys);
    if (!devices)
        return;
    std::set<std::string> roomSet;
    for (size_t i = 0; i < devices->size(); ++i) {
        const std::string &text = (*devices)[i].at("room_id");
        // One record without a usable room must not stop the pass for the whole home.
        const std::optional<long long> read = parseInteger(text);
        if (!read) {
            VLOGW("dbManager: " + deviceKeys[i] + " has no numeric room_id, skipped......");
            continue;
        }
        const long long number = *read;
        // Room 0 never gets a row.
        if (number == 0)
            continue;
        std::string room = text;
        // A room number up to 255 is treated as a fake id and replaced by the room_id whose
        // fake_id equals it. For example, a device with room_id "12" counts under room 1001 when
        // room 1001 has fake_id "12". When several rooms share the fake id, the last one in key
        // order wins. Larger numbers stand as they are.
        if (number <= 255)
            for (const auto &[roomId, fake] : fakeIds)
                if (fake == room)
                    room = roomId;
        roomSet.insert(room);
    }

    const std::vector<std::string> online = getOnlineMac();
    // With no online device the pass writes nothing at all, not even zero rows.
    if (online.empty()) {
        VLOGI("dbManager: no online device......");
        return;
    }
    EnvPass pass(redis, online);
    for (const std::string &room : roomSet) {
        // Every reading starts at "0", so one that no device sets is written as 0.
        Record rec{{"CH2O", "0"}, {"CO2", "0"}, {"Humi", "0"}, {"PM25", "0"}, {"TVOC", "0"}, {"Temp", "0"}, {"roomid", room}};
        auto fake = fakeIds.find(room);
        const std::string fakeId = fake == fakeIds.end() ? std::string() : fake->second;
        std::vector<Record> counted;
        for (const std::string &model : models) {
            // The room id and its fake id are both passed as room_id conditions; the fake id is
            // empty when the room has no record.
            const std::vector<std::string> found = redis.scanDataWithConditions(
                {{"mid", model}, {"room_id", room}, {"room_id", fakeId}}, "device:*", {"mac", "mid"});
            if (found.empty())
                VLOGI("dbManager: NO " + model + " device in room:" + room);
            for (const std::string &text : found) {
                Record dev = cJsonStringToMap(text);
                if (!dev.empty())
                    counted.push_back(std::move(dev));
            }
        }
        for (const Record &dev : counted)
            pass.device(dev, rec, referZero.get(), referOne.get());
        correct(rec);
        VLOGI("dbManager: Environment Table for room" + room + " compare complete......");
        std::vector<std::string> values = mapValues(rec);
        std::string sql;
        // An existing row is updated, with the room appended as the last bound value for the where
        // clause. Otherwise the row is inserted with roomid among its columns.
        if (!db.queryOne("select * from environment where roomid = ?", {room}).empty()) {
            sql = makeUpdateString(rec, "environment") + " where roomid = ?";
            values.push_back(room);
        } else {
            sql = makeOperateString(rec, "environment");
        }
        db.operateOne(sql, values);
    }
    VLOGI("dbManager: Env update successfully......");
    db.walCheck();
}

// Every exception of a pass is caught and logged here, so the loop itself does not stop.
void updateEnvironment(const std::string &mySqlitePth)
{
    for (;;) {
        VLOGI("dbManager: start update env......");
        try {
            updateEnv(mySqlitePth);
            VLOGI("dbManager: env update success......");
        } catch (const std::exception &e) {
            VLOGE(std::string("Error: ") + e.what() + "...");
        }
        ventrelSleep(300s);
    }
}
