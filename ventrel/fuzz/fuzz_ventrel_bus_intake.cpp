// The controller's intake of the local bus topics "/notice" and "/AirEvent": the envelope, the
// pack opened with the host random key, the notice's JSON and the air event cache; and behind the
// notice intake its two workers, each for one pass, as the notice wakes them: the room worker's
// rebuild of the room part of the database after a room change, the device worker's scene list
// upload after a device change. The workers read the household's device store, which the rest of
// the input describes and which answers in the Redis server's place (hashes and sorted sets as the
// host writes them, read through the air scene package's two scripts as the server would run
// them). The database and the box's files lie under a private box root, the network is the
// process's own (the cloud API the upload looks for is not there).
//
// Whatever the input: nothing crashes or raises out of the intake or a worker; the cache stays
// bounded; the rooms' device tables the rebuild leaves are those of the store's rooms (as its
// server hands them on) whose ids may name a table, and no others.
//
// The first byte: the topic (bit 0: "/AirEvent", else "/notice"; bit 2: another topic), the form
// (bit 1: the message sealed with the host random key into an envelope, else the payload as it
// stands), the workers (bit 3: they run after the intake) and a second delivery of the message
// (bits 4-6: that many seconds later, 0: none), so that a burst of device changes is merged. The
// rest: the message, then after a NUL the store as the commands that build it, one a line:
// "HSET <key> <field> <value> ...", "ZADD <key> <score> <member> ...", "SET <key> <value>" (a
// word in double quotes may hold blanks; any word may hold a NUL).
#include "air_aes.h"
#include "air_events.h"
#include "app_config.h"
#include "fuzz_common.h"
#include "host_info.h"
#include "init_modules.h"
#include "my_database.h"
#include "my_logger.h"
#include "my_redis.h"
#include "notices.h"
#include "scene_catalogue.h"
#include "ventora_utils.h"
#include "ventrel_clock.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_path.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fnmatch.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char *kKey = "FuzzRandomKey016";
constexpr const char *kHost = "02fc000000011234";

std::string g_db;

// ---- the device store ----

struct Store {
    std::map<std::string, std::map<std::string, std::string>> hashes;
    std::map<std::string, std::vector<std::pair<double, std::string>>> sets;
    std::map<std::string, std::string> strings;
};
Store g_store;

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < line.size();) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        size_t end;
        if (line[at] == '"') {
            end = line.find('"', at + 1);
            out.push_back(line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
            at = end == std::string::npos ? line.size() : end + 1;
        } else {
            end = line.find(' ', at);
            out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? line.size() : end;
        }
    }
    return out;
}

Store storeOf(const std::string &text)
{
    Store s;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::vector<std::string> w = words(text.substr(at, end - at));
        at = end + 1;
        if (w.size() >= 4 && w[0] == "HSET") {
            for (size_t i = 2; i + 1 < w.size(); i += 2)
                s.hashes[w[1]][w[i]] = w[i + 1];
        } else if (w.size() >= 4 && w[0] == "ZADD") {
            auto &set = s.sets[w[1]];
            for (size_t i = 2; i + 1 < w.size(); i += 2) {
                std::erase_if(set, [&](const auto &m) { return m.second == w[i + 1]; });
                set.emplace_back(strtod(w[i].c_str(), nullptr), w[i + 1]);
            }
            std::sort(set.begin(), set.end());
        } else if (w.size() == 3 && w[0] == "SET") {
            s.strings[w[1]] = w[2];
        }
    }
    return s;
}

std::string bulk(const std::string &text) { return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n"; }

std::string recordText(const std::map<std::string, std::string> &record)
{
    zarn_json_ptr obj(cJSON_CreateObject());
    for (const auto &[field, value] : record)
        cJSON_AddStringToObject(obj.get(), field.c_str(), value.c_str());
    return zarn_json_print(obj.get());
}

// What the server would answer, running the package's scripts over the store: testNew.lua
// ("zset", "hash" or "key" and a key) and test002.lua (a pattern and field/value conditions).
std::string answer(const std::vector<std::string> &args)
{
    if (!args.empty() && args[0] == "AUTH")
        return "+OK\r\n";
    if (!args.empty() && args[0] == "PING")
        return "+PONG\r\n";
    if (args.size() < 4 || args[0] != "EVAL")
        return "-ERR unknown command\r\n";
    const std::string &mode = args[3];
    if (args.size() == 5 && mode == "zset") {
        auto it = g_store.sets.find(args[4]);
        if (it == g_store.sets.end())
            return "$-1\r\n";
        zarn_json_ptr members(cJSON_CreateArray());
        for (const auto &m : it->second)
            cJSON_AddItemToArray(members.get(), cJSON_CreateString(m.second.c_str()));
        return bulk(it->second.empty() ? "[]" : zarn_json_print(members.get()));
    }
    if (args.size() == 5 && mode == "hash") {
        auto it = g_store.hashes.find(args[4]);
        return it == g_store.hashes.end() ? "$-1\r\n" : bulk(recordText(it->second));
    }
    if (args.size() == 5 && mode == "key") {
        auto it = g_store.strings.find(args[4]);
        return it == g_store.strings.end() ? "$-1\r\n" : bulk(it->second);
    }
    std::map<std::string, std::set<std::string>> conditions;
    for (size_t i = 4; i + 1 < args.size(); i += 2)
        conditions[args[i]].insert(args[i + 1]);
    std::vector<std::string> found;
    for (const auto &entry : g_store.hashes) {
        const std::map<std::string, std::string> &record = entry.second;
        if (fnmatch(mode.c_str(), entry.first.c_str(), 0) != 0)
            continue;
        const bool match = std::all_of(conditions.begin(), conditions.end(), [&](const auto &c) {
            auto v = record.find(c.first);
            return v != record.end() && c.second.count(v->second) > 0;
        });
        if (match)
            found.push_back(recordText(record));
    }
    std::string out = "*" + std::to_string(found.size()) + "\r\n";
    for (const std::string &f : found)
        out += bulk(f);
    return out;
}

// The room ids of the store's room list as the stand-in server hands them on. It hands every
// text as a C string (answer, recordText), so a NUL cuts it: a list entry names the record
// "room:" + the entry up to its NUL, and a record's field name and value end at their NUL too,
// where a cut name may repeat another ("room_id" and "room_id<NUL>x": the record's text then
// holds "room_id" twice, and its reader keeps the later, as the JSON reader of the controller
// does).
std::vector<std::string> handedRoomIds()
{
    std::vector<std::string> ids;
    auto list = g_store.sets.find("all:room");
    if (list == g_store.sets.end())
        return ids;
    for (const auto &member : list->second) {
        auto room = g_store.hashes.find("room:" + std::string(member.second.c_str()));
        if (room == g_store.hashes.end())
            continue;
        std::map<std::string, std::string> handed;
        for (const auto &[field, value] : room->second)
            handed[field.c_str()] = value.c_str();
        if (auto id = handed.find("room_id"); id != handed.end())
            ids.push_back(id->second);
    }
    return ids;
}

// The kind of notice a message is (1 room change, 0 device change), or none: what the intake
// makes of it, read again here, so that each worker runs only after its own kind.
std::optional<long long> noticeKind(const std::string &topic, const std::string &payload)
{
    zarn_json_ptr envelope(cJSON_Parse(payload.c_str()));
    const cJSON *pack = cJSON_GetObjectItemCaseSensitive(envelope.get(), "pack");
    if (topic != "/notice" || !cJSON_IsString(pack))
        return std::nullopt;
    zarn_json_ptr notice(cJSON_Parse(airAesDecrypt(kKey, pack->valuestring).c_str()));
    long long kind = 0;
    if (!zarn_json_int(cJSON_GetObjectItemCaseSensitive(notice.get(), "type"), LLONG_MIN, LLONG_MAX, &kind))
        return std::nullopt;
    return kind;
}

// ---- the controller's time ----

std::mutex g_timeLock;
VentrelClock::time_point g_now{std::chrono::hours(1000)};

VentrelClock::time_point now()
{
    std::lock_guard<std::mutex> lk(g_timeLock);
    return g_now;
}

void advance(std::chrono::milliseconds d)
{
    std::lock_guard<std::mutex> lk(g_timeLock);
    g_now += d;
}

// ---- the database ----

sqlite3 *g_con = nullptr;

std::set<std::string> roomTables()
{
    std::set<std::string> out;
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(g_con,
                       "select name from sqlite_master where type = 'table' and name like 'table\\_%' escape '\\'",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.insert(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
}

// The database as the controller's start leaves it: the fixed tables, the host row and the
// scene options of the package; made once.
void startDatabase()
{
    {
        InitModules init(g_db);
        init.operateOne("insert into host_info (host_mac,homeid,host_ver,scene_ver,scene_running) values (?,?,?,?,?)",
                        {kHost, "8000000001", "v1.2.0", "v1.0.3", "0"});
    }
    paddingSceneInfo(g_db);
    if (sqlite3_open(g_db.c_str(), &g_con) != SQLITE_OK)
        abort();
    sqlite3_busy_timeout(g_con, 5000);
}

// Back to that start: no room part (room tables, environment rows, scene rows).
void resetDatabase()
{
    std::string sql = "begin; delete from scene_tb; delete from environment;";
    for (const std::string &table : roomTables())
        sql += " drop table \"" + table + "\";";
    sql += " commit;";
    if (sqlite3_exec(g_con, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK || !roomTables().empty())
        abort();
}

void setUp()
{
    fuzz_common::quiet();
    fuzz_common::private_net();
    const std::string &root = fuzz_common::box_root("fuzz_ventrel_bus_intake", "/data/taldero/ventora");
    const std::string package = std::string(ZARN_SIM_BIN) + "/../ventora/package/ventora";
    fuzz_common::write_file(root + "/data/taldero/data/zarn_params.json",
                            std::string(R"({"randomkey":")") + kKey + R"(","mqttUser":")" + kHost +
                                R"(","homeId":"8000000001","redisPsw":"FuzzRedisPsw","active":1})");
    fs::copy(package + "/app.conf", appConfPath());
    fs::copy(package + "/scene_scripts", root + "/data/taldero/ventora/scene_scripts");
    hostConfigLoad(appConfPath(), 0, std::chrono::milliseconds(0));
    hostAddress = "https://127.0.0.1:8444";
    MyDatabase::setCloseDelay(std::chrono::milliseconds(0));
    g_db = zarn_path(getMyConfig()->get("sqlite_path", "sqlite_own"));
    startDatabase();
    MyRedis::setReplySource(answer);
    setVentrelTime(now, [](std::chrono::milliseconds d) { advance(d); });
    // One pass of each worker, and a room worker that does not wait for a notice the intake has
    // already sent.
    boundNoticeWorkers(1, std::chrono::milliseconds(0));
    // Every line is formatted and dropped.
    mylogger = new MyLogger(LogLevel::DEBUG, [](const std::string &) {}, false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = (setUp(), true);
    (void)ready;
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const size_t nul = rest.find('\0');
    const std::string message = rest.substr(0, nul);
    const char *topic = (data[0] & 1) != 0 ? "/AirEvent" : "/notice";
    std::string payload = message;
    if ((data[0] & 2) != 0) {
        zarn_json_ptr envelope(cJSON_CreateObject());
        cJSON_AddStringToObject(envelope.get(), "pack", airAesEncrypt(kKey, message.c_str()).c_str());
        payload = zarn_json_print(envelope.get());
    }
    if ((data[0] & 4) != 0)
        topic = "/elsewhere";
    const bool workers = (data[0] & 8) != 0;
    const int again = (data[0] >> 4) & 7;

    resetNoticeState();
    makeNoticeCache(topic, payload);
    makeAirEventCache(topic, payload);
    if (again != 0) {
        advance(std::chrono::seconds(again));
        makeNoticeCache(topic, payload);
    }
    if (airEventCacheSize() > 1000)
        __builtin_trap();
    clearAirEventCache();

    const std::optional<long long> kind = noticeKind(topic, payload);
    if (workers && (kind == 0 || kind == 1)) {
        g_store = nul == std::string::npos ? Store{} : storeOf(rest.substr(nul + 1));
        resetDatabase();
        if (kind == 1) {
            processRoomNotice();
            // A table for every room of the store whose id may name one, and for no other room:
            // the rooms as the stand-in server hands them on (handedRoomIds).
            std::set<std::string> want;
            for (const std::string &id : handedRoomIds())
                if (!roomTableName(id).empty())
                    want.insert(roomTableName(id));
            if (roomTables() != want)
                abort();
        }
        if (kind == 0)
            processDeviceNotice();
    }
    return 0;
}
