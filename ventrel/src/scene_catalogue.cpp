/*
 * Fills and maintains the scene tables of the controller database from app.conf settings, the
 * scene folder and the Redis room list. loopUpdateScene adds a scene_tb row for each
 * script-and-room pair that lacks one, and paddingSceneInfo inserts or refreshes one scene_info
 * row per id of scene_list.scene_list. updateSceneOpt and updateHomeConflict rewrite the dynamic
 * scenes' operation and one scene's conflict list. settingList turns a JSON-array setting into
 * texts, and isDecimalId screens ids before they reach a row or a conflict list. Every writer
 * opens its own MyDatabase on the given path and calls walCheck after writing.
 */
#include "scene_catalogue.h"

#include "app_config.h"
#include "my_database.h"
#include "my_logger.h"
#include "my_redis.h"
#include "scene_common.h"
#include "ventora_utils.h"
#include "zarn_json.h"
#include "zarn_path.h"

#include <algorithm>
#include <map>

namespace {

// The scene that conflicts with every scene, itself included.
constexpr const char kConflictsWithAll[] = "203";

// Rows with no columns are skipped, so row[0] is only read where it exists.
std::vector<std::string> firstColumn(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<std::string> out;
    for (const auto &row : rows)
        if (!row.empty())
            out.push_back(row[0]);
    return out;
}

// The members a scene option must have to make or refresh its row.
bool optionComplete(const cJSON *option, bool withOpt)
{
    // sceneName and ver must be strings because paddingSceneInfo reads their valuestring
    // unchecked. device_need and opt need only be present, since they are printed whatever their
    // JSON type. withOpt is true only for a new row, the one case where opt is stored.
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(option, "sceneName");
    const cJSON *ver = cJSON_GetObjectItemCaseSensitive(option, "ver");
    return cJSON_IsString(name) && cJSON_IsString(ver) &&
           cJSON_GetObjectItemCaseSensitive(option, "device_need") != nullptr &&
           (!withOpt || cJSON_GetObjectItemCaseSensitive(option, "opt") != nullptr);
}

} // namespace

std::optional<std::vector<std::string>> settingList(const std::string &section, const std::string &key)
{
    zarn_json_ptr list(cJSON_Parse(getMyConfig()->get(section, key).c_str()));
    if (!list)
        return std::nullopt;
    return cJsonArrayToVector(list.get());
}

// digits counts the characters after one optional leading '-'. For "-12": size 3, digits 2, and
// the search from index 1 finds no non-digit, so the result is true. "-" and "" give digits 0 and
// are refused. The cap of 9 digits keeps every accepted value within a 32-bit int.
bool isDecimalId(const std::string &text)
{
    const size_t digits = text.size() - (!text.empty() && text[0] == '-' ? 1 : 0);
    if (digits == 0 || digits > 9)
        return false;
    return text.find_first_not_of("0123456789", text.size() - digits) == std::string::npos;
}

// A script is a file name cut at its first '.', so "a.sh" and "a.py" both give "a". The second
// copy inserts nothing, because by then the existence query finds the first copy's row.
void loopUpdateScene(const std::string &mySqlitePth)
{
    std::vector<std::string> scripts;
    for (const std::string &file : listdir(zarn_path(getMyConfig()->get("scene_path", "scene_path"))))
        scripts.push_back(file.substr(0, file.find('.')));
    MyRedis redis;
    const auto rooms = readHomeRecords(redis, "all:room", "room", {"room_id", "room_name"}, "dbManager: No room found");
    if (!rooms)
        return;
    MyDatabase db(mySqlitePth);
    for (const std::string &script : scripts) {
        // room is a copy, so giving room "0" its fixed name leaves the list from Redis as it is.
        for (auto room : *rooms) {
            auto id = room.find("room_id");
            if (id == room.end())
                continue;
            if (id->second == "0")
                room["room_name"] = "全屋";
            const std::string sceneName = script + "_" + id->second;
            // Pairs that already have a row are never touched, so a repeated run only adds the
            // missing pairs.
            if (!db.queryOne("select * from scene_tb where sceneName=?", {sceneName}).empty())
                continue;
            const std::string targets = getMyConfig()->get("scene_targets", script);
            const std::string sceneId = getMyConfig()->get("scene_id", script);
            // A scene_list value that is not JSON gives an empty list here instead of stopping the
            // insert.
            const std::vector<std::string> sceneList = settingList("scene_list", "scene_list").value_or(std::vector<std::string>());
            // A new row starts with enable 0, status 0, is_exiting 0 and is_new 1. Its unknown
            // columns hold the text "null", not SQL NULL.
            db.operateOne("insert into scene_tb (id, sceneName, sceneDesc, roomName, roomId, enable, status, conflicts, "
                          "targets, is_exiting, is_new, running_macs, dev_status) values (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                          {sceneId, sceneName, "null", room["room_name"], id->second, "0", "0",
                           roomConflictsCheck(sceneId, sceneList), targets, "0", "1", "null", "null"});
            db.walCheck();
            VLOGI("dbManager: sceneTb update successful......");
        }
    }
}

void paddingSceneInfo(const std::string &mySqlitePth)
{
    const std::vector<std::string> sceneList = settingList("scene_list", "scene_list").value_or(std::vector<std::string>());
    MyDatabase db(mySqlitePth);
    for (const std::string &id : sceneList) {
        // Queried again for each id, so an id listed twice is inserted once and then refreshed as
        // known.
        const std::vector<std::string> present = firstColumn(db.queryMany("select sceneid from scene_info"));
        const bool known = std::find(present.begin(), present.end(), id) != present.end();
        zarn_json_ptr option(cJSON_Parse(getMyConfig()->get("scene_option", id).c_str()));
        // A known id needs no opt because its stored operation and conflicts are kept.
        if (!isDecimalId(id) || !option || !optionComplete(option.get(), !known)) {
            VLOGE("dbManager: scene option of " + id + " is not usable, skipped......");
            continue;
        }
        const std::string sceneName = cJSON_GetObjectItemCaseSensitive(option.get(), "sceneName")->valuestring;
        std::map<std::string, std::string> columns{{"sceneid", id}, {"sceneName", sceneName}};
        if (!known) {
            columns["sceneOpt"] = zarn_json_print(cJSON_GetObjectItemCaseSensitive(option.get(), "opt"));
            columns["conflicts"] = homeConflictsInit(id, sceneList);
        }
        columns["dev_need"] = zarn_json_print(cJSON_GetObjectItemCaseSensitive(option.get(), "device_need"));
        columns["ver"] = cJSON_GetObjectItemCaseSensitive(option.get(), "ver")->valuestring;
        VLOGI("dbManager: compare sceneInfo padding table successfully......");
        std::vector<std::string> values = mapValues(columns);
        std::string sql;
        if (known) {
            // The id goes after the column values so that it binds to the trailing "where sceneid
            // = ?".
            sql = makeUpdateString(columns, "scene_info") + " where sceneid = ?";
            values.push_back(id);
        } else {
            sql = makeOperateString(columns, "scene_info");
        }
        db.operateOne(sql, values);
        VLOGI("dbManager: update " + sceneName + " sceneInfo successfully......");
    }
    db.walCheck();
}

void updateSceneOpt(const std::string &sqlitePth, const std::string &mode)
{
    const auto ids = settingList("scene_list", "dynamic_scene");
    if (!ids) {
        VLOGE("dbManager: update SceneOpt cJson error......");
        return;
    }
    // An empty dynamic list ends here, because an empty "in ()" would not be valid SQL.
    if (ids->empty()) {
        VLOGI("dbManager: update SceneOpt No dynamic scene......");
        return;
    }
    zarn_json_ptr opt(convertVectorToCJson({mode}, "string"));
    if (!opt) {
        VLOGI("dbManager: SceneOpt cJson error...............");
        return;
    }
    const std::map<std::string, std::string> columns{{"sceneOpt", zarn_json_print(opt.get())}};
    std::vector<std::string> values = mapValues(columns);
    // Values are the sceneOpt text followed by the ids. With 3 ids the clause is "in (?,?,?)" and
    // 4 values are bound.
    values.insert(values.end(), ids->begin(), ids->end());
    MyDatabase db(sqlitePth);
    db.operateOne(makeUpdateString(columns, "scene_info") + " where sceneid in (" +
                      join(std::vector<std::string>(ids->size(), "?"), ",") + ")",
                  values);
    db.walCheck();
}

void updateHomeConflict(const std::string &sceneId, const std::string &mySqlitePth)
{
    const std::vector<std::string> sceneList = settingList("scene_list", "scene_list").value_or(std::vector<std::string>());
    MyDatabase db(mySqlitePth);
    // nullopt when the scene has no scene_info row, which differs from a row whose sceneOpt is
    // empty.
    auto operation = [&db](const std::string &id) -> std::optional<std::string> {
        const std::vector<std::string> row = db.queryOne("select sceneOpt from scene_info where sceneid = ?", {id});
        if (row.empty())
            return std::nullopt;
        return row[0];
    };
    const std::optional<std::string> own = operation(sceneId);
    std::vector<std::string> conflicts;
    for (const std::string &id : sceneList) {
        // 203 is added before the self check, so scene 203's own list holds 203 as well.
        if (id == kConflictsWithAll) {
            conflicts.push_back(id);
            continue;
        }
        if (id == sceneId || !isDecimalId(id))
            continue;
        const std::optional<std::string> other = operation(id);
        // Both operations must exist to differ. For own ["1"], 204 ["2"] and 205 ["1"], only 204
        // is added. A scene with no row of its own gets a list holding only 203.
        if (own && other && *own != *other)
            conflicts.push_back(id);
    }
    zarn_json_ptr list(convertVectorToCJson(conflicts, "int"));
    // When the list cannot be built, "[]" is stored.
    const std::map<std::string, std::string> columns{{"conflicts", list ? zarn_json_print(list.get()) : "[]"}};
    std::vector<std::string> values = mapValues(columns);
    values.push_back(sceneId);
    db.operateOne(makeUpdateString(columns, "scene_info") + " where sceneid = ?", values);
    db.walCheck();
}
