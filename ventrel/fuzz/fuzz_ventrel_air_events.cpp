// Feeds arbitrary air events to the controller's consumer, as the cache hands them over (or
// through the "/AirEvent" intake and a drain of the cache): a scene opened, a scene's targets
// changed, a refresh or click, a script pack announced, any other name. The scene table holds
// scenes and rooms whose ids need 64 bits; whatever the event, ids are read whole: a scene
// opened for (scene, room) with any status an int holds sets that row's status and only that
// row's, after every other open scene is interrupted (with a status past int, or none, it
// changes nothing); a targets change writes that row's targets and nothing else; what an announcement
// keeps (md5, the sealed download request) stays within its 1023 characters. No
// event may crash or raise out of the consumer. The database, the host's files and app.conf lie
// under a private box root, and the network is the process's own (the scene list upload looks
// for the local Redis and the cloud API finds neither).
//
// The first byte: the form (bits 0-1: the rest as an event's text, sealed with the application
// key as the cloud sends it; the rest as the cache entry itself; the rest as the body of a scene
// event whose name bits 2-4 pick, sealed into "data"."msg"; the rest as a script pack
// announcement's body, sealed into "data") and the way in (bit 5: the bus intake with an
// envelope under the host random key, then a drain, else the consumer's handling of one entry).
#include "air_aes.h"
#include "air_events.h"
#include "app_config.h"
#include "fuzz_common.h"
#include "init_modules.h"
#include "my_database.h"
#include "notices.h"
#include "ventora_utils.h"
#include "zarn_json.h"
#include "zarn_json_number.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

constexpr char kRandomKey[] = "FuzzRandomKey016";
// Rows of the scene table: id, roomId, status, is_new, targets.
const char *const kRows[][5] = {
    {"3000000001", "5000000003", "1", "1", "[{\"Temp\":26}]"},
    {"3000000002", "5000000003", "0", "0", "[]"},
    {"7", "5000000003", "2", "1", "[{\"Mod\":1}]"},
    {"3000000001", "707", "1", "0", "[]"},
    {"9223372036854775807", "1", "0", "0", "[]"},
};

std::string g_db;
// The target's own connection to the database, kept open (a connection per look would cost more
// than the event).
sqlite3 *g_con = nullptr;

using Table = std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>;

Table table(void)
{
    Table t;
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(g_con, "select id,roomId,status,targets from scene_tb", -1, &st, nullptr);
    auto text = [st](int i) {
        const unsigned char *v = sqlite3_column_text(st, i);
        return v != nullptr ? std::string(reinterpret_cast<const char *>(v)) : std::string("NULL");
    };
    while (sqlite3_step(st) == SQLITE_ROW)
        t[{text(0), text(1)}] = {text(2), text(3)};
    sqlite3_finalize(st);
    return t;
}

void reset_table(void)
{
    sqlite3_exec(g_con, "begin; delete from scene_tb;", nullptr, nullptr, nullptr);
    for (const auto &r : kRows) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(g_con,
                           "insert into scene_tb (id,sceneName,sceneDesc,roomName,roomId,enable,status,is_new,targets) "
                           "values (?,'Warm','d','Bed',?,1,?,?,?)",
                           -1, &st, nullptr);
        for (int i = 0; i < 5; ++i)
            sqlite3_bind_text(st, i + 1, r[i], -1, SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    sqlite3_exec(g_con, "commit;", nullptr, nullptr, nullptr);
}

// The body of a scene event as the consumer reads it, or null.
zarn_json_ptr body_of(const cJSON *event)
{
    const cJSON *msg = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(event, "data"), "msg");
    if (!cJSON_IsString(msg))
        return nullptr;
    std::string body = airAesDecrypt(keySeven().c_str(), msg->valuestring);
    std::erase(body, '\\');
    return zarn_json_ptr(cJSON_Parse(body.c_str()));
}

std::optional<std::string> id_text(const cJSON *object, const char *name)
{
    const std::optional<long long> id =
        cJSON_IsObject(object) ? integerOf(cJSON_GetObjectItemCaseSensitive(object, name)) : std::nullopt;
    return id ? std::optional<std::string>(std::to_string(*id)) : std::nullopt;
}

// What the event must have done to the table, when its body is whole: a scene open or a targets
// change.
void check(const std::string &entry, const Table &before, const Table &after)
{
    zarn_json_ptr event(cJSON_Parse(airAesDecrypt(keySeven().c_str(), entry.c_str()).c_str()));
    const char *name = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(event.get(), "event"));
    if (name == nullptr)
        return;
    const std::string kind = name;
    zarn_json_ptr body = body_of(event.get());
    if (kind == "corvel_engine_scene_open") {
        const cJSON *room = cJSON_GetObjectItemCaseSensitive(body.get(), "roomStatus");
        const std::optional<std::string> scene = id_text(body.get(), "sceneId");
        const std::optional<std::string> room_id = id_text(room, "roomId");
        const cJSON *status = cJSON_IsObject(room) ? cJSON_GetObjectItemCaseSensitive(room, "status") : nullptr;
        // Any status an int holds is stored; one past int counts as none.
        int status_value = 0;
        if (!scene || !room_id || !zarn_json_int_as<int>(status, &status_value)) {
            if (after != before)
                abort();
            return;
        }
        const std::string now = std::to_string(status_value);
        for (const auto &[key, value] : before) {
            const std::string interrupted = value.first == "1" ? "2" : value.first;
            const bool target = key.first == *scene && key.second == *room_id;
            const std::string want = target ? now : interrupted;
            if (after.at(key).first != want)
                abort();
        }
    } else if (kind == "corvel_engine_scene") {
        const std::optional<std::string> scene = id_text(body.get(), "sceneId");
        const std::optional<std::string> room_id = id_text(body.get(), "roomId");
        const cJSON *targets = cJSON_GetObjectItemCaseSensitive(body.get(), "targets");
        for (const auto &[key, value] : before) {
            const bool target = scene && room_id && targets != nullptr && key.first == *scene && key.second == *room_id;
            if (after.at(key) != (target ? std::make_pair(value.first, zarn_json_print(targets)) : value))
                abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_common::quiet();
    fuzz_common::private_net();
    const std::string &root = fuzz_common::box_root("fuzz_ventrel_air_events", "/data/taldero/ventora");
    std::filesystem::create_directories(root + "/data/taldero/data");
    std::ofstream(root + "/data/taldero/data/zarn_params.json")
        << R"({"randomkey":")" << kRandomKey << R"(","mqttUser":"02fc000000011234","homeId":"8000000001","active":1})";
    std::ofstream(appConfPath()) << "[json_path]\nhost_json = /data/taldero/data/zarn_params.json\n"
                                 << "[sqlite_path]\nsqlite_own = /data/taldero/ventora/ventora.db\n"
                                 << "[url_path]\ndownload = /api/v1/scripts/download\ntoken = /api/v1/token\n";
    hostConfigLoad(appConfPath(), 0, std::chrono::milliseconds(0));
    MyDatabase::setCloseDelay(std::chrono::milliseconds(0));
    g_db = root + "/data/taldero/ventora/ventora.db";
    InitModules init(g_db);
    init.operateOne("insert into host_info (host_mac,homeid,host_ver,scene_ver,scene_running) values (?,?,?,?,?)",
                    {"02fc000000011234", "8000000001", "v1.2.0", "v1.0.3", "0"});
    if (sqlite3_open(g_db.c_str(), &g_con) != SQLITE_OK)
        abort();
    sqlite3_busy_timeout(g_con, 5000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const char *const names[] = {
        "corvel_engine_scene_open",  "corvel_engine_scene",          "corvel_engine_scene_refresh",
        "corvel_engine_scene_click", "corvel_engine_update_program", "corvel_engine_other",
        "corvel_engine_scene_open",  "corvel_engine_scene",
    };
    const uint8_t form = data[0] & 3;
    const char *name = names[(data[0] >> 2) & 7];
    const bool intake = (data[0] & 0x20) != 0;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    // A C text ends at its first NUL, as the cipher takes it.
    const std::string text = rest.substr(0, rest.find('\0'));
    const std::string key = keySeven();
    std::string entry;
    switch (form) {
    case 0: entry = airAesEncrypt(key.c_str(), text.c_str()); break;
    case 1: entry = text; break;
    case 2: {
        zarn_json_ptr event(cJSON_CreateObject());
        cJSON_AddStringToObject(event.get(), "event", name);
        cJSON *d = cJSON_AddObjectToObject(event.get(), "data");
        cJSON_AddStringToObject(d, "msg", airAesEncrypt(key.c_str(), text.c_str()).c_str());
        entry = airAesEncrypt(key.c_str(), zarn_json_print(event.get()).c_str());
        break;
    }
    default: {
        zarn_json_ptr event(cJSON_CreateObject());
        cJSON_AddStringToObject(event.get(), "event", "corvel_engine_update_program");
        cJSON_AddStringToObject(event.get(), "data", airAesEncrypt(key.c_str(), text.c_str()).c_str());
        entry = airAesEncrypt(key.c_str(), zarn_json_print(event.get()).c_str());
        break;
    }
    }

    reset_table();
    const Table before = table();
    if (intake) {
        zarn_json_ptr envelope(cJSON_CreateObject());
        cJSON_AddStringToObject(envelope.get(), "cid", "02fc000000011234");
        cJSON_AddStringToObject(envelope.get(), "t", "pack");
        cJSON_AddNumberToObject(envelope.get(), "i", 0);
        cJSON_AddStringToObject(envelope.get(), "pack", airAesEncrypt(kRandomKey, entry.c_str()).c_str());
        makeAirEventCache("/AirEvent", zarn_json_print(envelope.get()));
        drainAirEvents(g_db);
    } else {
        try {
            handleAirEvent(entry, g_db);
        } catch (const std::exception &) {
            // The consumer's drain catches what one event raises and goes on with the next.
        }
    }
    // The intake keeps the envelope's text with the sender's line feed, as the cache entry.
    check(intake ? entry + "\n" : entry, before, table());
    const ScriptUpdate kept = scriptUpdate();
    if (kept.md5.size() > 1023 || kept.urlStr.size() > 1023)
        abort();
    clearAirEventCache();
    return 0;
}
