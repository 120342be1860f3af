/*
 * Decides which scene scripts each room can run and writes the result into scene_tb. filterScene
 * reads devices and rooms from Redis and each script's need from app.conf. It groups the devices'
 * [mac, mid] pairs by room, moving room ids 0 to 255 to the room's fake id, and asks isMatched
 * about every room and script pair. Every device is also put under room "0", so the whole home is
 * judged on all devices together. updateMyDb then sets each row's enable flag from satisfyScenes.
 */
#include "scene_filter.h"

#include "app_config.h"
#include "my_database.h"
#include "my_logger.h"
#include "my_redis.h"
#include "ventora_utils.h"
#include "zarn_json.h"
#include "zarn_path.h"

#include <algorithm>
#include <set>

namespace {

// The host's own model and the whole-home room take no part in the filter.
constexpr const char kHostModel[] = "70501";

// A missing member reads as empty text, so comparisons and map keys need no presence check.
std::string field(const std::map<std::string, std::string> &record, const char *name)
{
    auto it = record.find(name);
    return it == record.end() ? std::string() : it->second;
}

} // namespace

filterSceneStruct filterScene()
{
    MyRedis redis;
    std::vector<std::string> deviceKeys;
    const auto devices = readHomeRecords(redis, "all:device", "device", {"mac", "mid", "room_id"},
                                         "dbManager: No device found", &deviceKeys);
    // Without device records, the result has no scene names either.
    if (!devices)
        return {};
    VLOGI("CommunicationServer: Facilities make complete......");
    if (devices->empty()) {
        VLOGI("CommunicationServer: NO Device in Family......");
        return {};
    }
    std::vector<std::map<std::string, std::string>> kept;
    // The index loop keeps i so that the log can name the record by deviceKeys[i].
    for (size_t i = 0; i < devices->size(); ++i) {
        const auto &dev = (*devices)[i];
        // Host-model devices and devices already in room "0" are dropped entirely, so they do not
        // count toward room "0" either.
        if (field(dev, "mid") == kHostModel || field(dev, "room_id") == "0")
            continue;
        // One record without a usable room must not take the whole home's scene list with it.
        if (!parseInteger(field(dev, "room_id"))) {
            VLOGW("CommunicationServer: " + deviceKeys[i] + " has no numeric room_id, skipped......");
            continue;
        }
        kept.push_back(dev);
    }

    std::vector<std::string> names;
    std::map<std::string, std::string> needs;
    for (const std::string &file : listdir(zarn_path(getMyConfig()->get("scene_path", "scene_path")))) {
        const std::string name = file.substr(0, file.find('.'));
        const std::string need = getMyConfig()->get("scene_need", name);
        names.push_back(name);
        // The last file of a name sets its need, while names keeps every file.
        needs[name] = need;
    }

    const auto rooms = readHomeRecords(redis, "all:room", "room", {"room_id", "fake_id"}, "dbManager: No room found");
    if (!rooms)
        return {};
    std::map<std::string, std::string> roomIdCompareDict;
    for (const auto &room : *rooms)
        if (room.count("room_id"))
            roomIdCompareDict.emplace(room.at("room_id"), field(room, "fake_id"));

    std::map<std::string, std::vector<std::pair<std::string, std::string>>> facilitiesRoomDict;
    for (const auto &dev : kept) {
        std::string room = field(dev, "room_id");
        // kept holds only records whose room_id parsed, so the optional always has a value.
        const long long number = *parseInteger(room);
        // Only ids 0 to 255 are looked up: room "12" with fake_id "1012" goes under "1012", while
        // room "300" stays "300".
        if (number >= 0 && number < 256) {
            // A room id no room record carries (or one without a fake id) stays as it is.
            auto it = roomIdCompareDict.find(room);
            if (it != roomIdCompareDict.end() && !it->second.empty())
                room = it->second;
        }
        // The log runs before the first push, so it fires once for each new room key.
        if (!facilitiesRoomDict.count(room))
            VLOGI("CommunicationServer: " + room + " is not in facilitiesRoomDict......");
        const std::pair<std::string, std::string> pair{field(dev, "mac"), field(dev, "mid")};
        facilitiesRoomDict[room].push_back(pair);
        facilitiesRoomDict["0"].push_back(pair);
    }

    filterSceneStruct result;
    // needs is a map, so each room lists its scripts in name order and each script once, even when
    // two files share a name.
    for (const auto &[room, facilities] : facilitiesRoomDict)
        for (const auto &[script, need] : needs)
            if (isMatched(facilities, need))
                result.satisfyScenes[room].push_back(script);
    result.sceneNames = names;
    return result;
}

bool isMatched(const std::vector<std::pair<std::string, std::string>> &facsList, const std::string &sceneNeed)
{
    // Only the model (mid) takes part; the mac is ignored.
    std::set<std::string> present;
    for (const auto &pair : facsList)
        present.insert(pair.second);
    zarn_json_ptr need(cJSON_Parse(sceneNeed.c_str()));
    const cJSON *logic = need ? cJSON_GetObjectItemCaseSensitive(need.get(), "term_logic") : nullptr;
    if (logic == nullptr) {
        VLOGE("CommunicationServer: scene need without term_logic matches nothing: " + sceneNeed);
        return false;
    }
    const std::vector<std::string> acts = cJsonArrayToVector(cJSON_GetObjectItemCaseSensitive(need.get(), "act"));
    // With an empty act, logic 1 matches every room (all_of on nothing), while any other logic
    // matches none.
    const std::set<std::string> needed(acts.begin(), acts.end());
    // Only the number 1 selects "all"; the text "1" or any other value falls to "any".
    if (cJSON_IsNumber(logic) && logic->valuedouble == 1)
        return std::all_of(needed.begin(), needed.end(), [&](const std::string &m) { return present.count(m) > 0; });
    return std::any_of(needed.begin(), needed.end(), [&](const std::string &m) { return present.count(m) > 0; });
}

void updateMyDb(const std::map<std::string, std::vector<std::string>> &satisfyScene, const std::string &mySql)
{
    MyDatabase db(mySql);
    std::map<std::string, std::string> rows;
    for (const auto &row : db.queryMany("select sceneName, enable from scene_tb"))
        if (row.size() >= 2)
            rows[row[0]] = row[1];
    std::set<std::string> satisfied;
    for (const auto &[room, scripts] : satisfyScene)
        for (const std::string &script : scripts)
            satisfied.insert(script + "_" + room);
    // Values other than 0 and 1, such as 2, match neither case and are never rewritten.
    for (const auto &[name, enable] : rows) {
        // std::stoi throws for a non-numeric enable, which ends the update with the rows before it
        // already written.
        const int flag = std::stoi(enable);
        const bool wanted = satisfied.count(name) > 0;
        if ((wanted && flag == 0) || (!wanted && flag == 1)) {
            db.operateOne("update scene_tb set enable = (?) where sceneName = ?", {wanted ? "1" : "0", name});
            db.walCheck();
        }
    }
}
