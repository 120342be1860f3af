/*
 * Posts two kinds of JSON upload to the configured API host, and both go through postWithAttempts,
 * which fetches a token for each attempt and logs each outcome with the texts an AttemptLines
 * gives it. uploadSceneInfo first runs filterScene and hands its satisfied scenes to updateMyDb.
 * composeScenes then builds one entry per scene name from the Redis room names and the scene_info
 * and scene_tb rows, and that text is parsed back into the upload's "scene" member. uploadHomeIdV2
 * sends only the MAC, home id and version. Both return early when hostAddress is empty, because
 * apiUrl builds every URL from it.
 */
#include "cloud_upload.h"

#include "air_https.h"
#include "app_config.h"
#include "host_info.h"
#include "my_database.h"
#include "my_logger.h"
#include "my_redis.h"
#include "ventora_utils.h"
#include "ventrel_main.h"
#include "zarn_json.h"

#include <algorithm>

namespace {

constexpr int kAttempts = 3;
constexpr const char kJsonHeader[] = "Content-type:application/json";

// What an upload says about its attempts; a null line keeps that outcome silent.
struct AttemptLines {
    const char *noToken;
    const char *noReply;
    const char *notJson;
    const char *ok;
    // The non-200 line is failPrefix, then the status text, then failSuffix. This member,
    // failSuffix and ok are used without a null check, so every caller must set them.
    const char *failPrefix;
    const char *failSuffix;
    // Chooses ERROR rather than INFO, and only for the non-200 line.
    bool failIsError;
};

// Up to three attempts, each with a token of its own; only an answer whose "status" is not 200
// leads to another.
void postWithAttempts(const std::string &url, const std::string &tokenUrl, const std::string &text,
                      const AttemptLines &lines)
{
    try {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const std::optional<std::string> token = getToken(tokenUrl);
            if (!token) {
                if (lines.noToken)
                    VLOGI(lines.noToken);
                return;
            }
            const std::optional<std::string> reply = httpsPost(url, text.c_str(), kJsonHeader, *token);
            if (!reply) {
                if (lines.noReply)
                    VLOGI(lines.noReply);
                return;
            }
            zarn_json_ptr answer(cJSON_Parse(reply->c_str()));
            if (!answer) {
                if (lines.notJson)
                    VLOGI(lines.notJson);
                return;
            }
            // A reply without a numeric "status" counts as an answer other than 200.
            const cJSON *status = cJSON_GetObjectItemCaseSensitive(answer.get(), "status");
            if (cJSON_IsNumber(status) && status->valueint == 200) {
                VLOGI(lines.ok);
                return;
            }
            // A numeric status gives its integer as text, for example 503 gives "503". Any other
            // status item is printed as JSON, and a reply with no status at all gives "null".
            const std::string value =
                cJSON_IsNumber(status) ? std::to_string(status->valueint) : (status ? zarn_json_print(status) : "null");
            const std::string line = lines.failPrefix + value + lines.failSuffix;
            if (lines.failIsError)
                VLOGE(line);
            else
                VLOGI(line);
        }
    } catch (const std::exception &e) {
        // An exception from getToken, httpsPost or the parsing ends all remaining attempts at
        // once. It is logged here and never reaches the caller.
        VLOGE(std::string("Error: ") + e.what() + " ...");
    }
}

// No separator is inserted, so the result is hostAddress immediately followed by the url_path
// setting named by pathKey.
std::string apiUrl(const char *pathKey) { return hostAddress + getMyConfig()->get("url_path", pathKey); }

// Every scene entry gets this fixed room 3 status (status 0, isNew 0) and a target with an empty
// tagValue. They are appended after the entries of the matching rooms.
void appendConflictEntries(cJSON *roomStatus, cJSON *targets)
{
    cJSON *status = cJSON_CreateObject();
    cJSON_AddNumberToObject(status, "roomId", 3);
    cJSON_AddNumberToObject(status, "status", 0);
    cJSON_AddStringToObject(status, "roomName", "conflict");
    cJSON_AddNumberToObject(status, "isNew", 0);
    cJSON_AddItemToArray(roomStatus, status);
    cJSON *target = cJSON_CreateObject();
    cJSON_AddItemToObject(target, "tagValue", cJSON_CreateArray());
    cJSON_AddNumberToObject(target, "roomId", 3);
    cJSON_AddItemToArray(targets, target);
}

} // namespace

std::string composeScenes(const filterSceneStruct &composeScene, const std::string &mySqlPth)
{
    MyDatabase db(mySqlPth);
    MyRedis redis;
    const auto rooms = readHomeRecords(redis, "all:room", "room", {"room_id", "room_name"}, "dbManager: No room found");
    if (!rooms)
        return std::string();
    std::map<std::string, std::string> roomNames;
    for (const auto &room : *rooms)
        if (auto id = room.find("room_id"); id != room.end())
            roomNames[id->second] = room.count("room_name") ? room.at("room_name") : std::string();
    // Room "0" always carries this fixed label, replacing any name Redis gave it.
    roomNames["0"] = "全屋";

    zarn_json_ptr entries(cJSON_CreateArray());
    for (const std::string &script : composeScene.sceneNames) {
        const std::vector<std::string> idRow = db.queryOne("select sceneid from scene_info where sceneName = ?", {script});
        if (idRow.empty()) {
            VLOGI("communicationServer: scene " + script + " has no scene info, left out......");
            continue;
        }
        const std::optional<long long> sceneIdRead = parseInteger(idRow[0]);
        if (!sceneIdRead) {
            VLOGW("communicationServer: scene " + script + " has no numeric scene id, left out......");
            continue;
        }
        const long long sceneId = *sceneIdRead;
        zarn_json_ptr enableRoomId(cJSON_CreateArray());
        zarn_json_ptr roomStatus(cJSON_CreateArray());
        zarn_json_ptr targets(cJSON_CreateArray());
        // The array starts empty, so an entry whose room has no usable scene_tb row still carries
        // "conflict": [].
        zarn_json_ptr conflict(cJSON_CreateArray());
        for (const auto &[room, scripts] : composeScene.satisfyScenes) {
            // Only a key that reads as 0 and lists this script passes. A key that is no number
            // becomes -1 and is skipped, so enableRoomId can only ever hold 0.
            const long long roomNumber = parseInteger(room).value_or(-1);
            if (roomNumber != 0 || std::find(scripts.begin(), scripts.end(), script) == scripts.end())
                continue;
            cJSON_AddItemToArray(enableRoomId.get(), cJSON_CreateNumber(static_cast<double>(roomNumber)));
            cJSON *status = cJSON_CreateObject();
            cJSON_AddNumberToObject(status, "roomId", static_cast<double>(roomNumber));
            cJSON_AddStringToObject(status, "roomName", roomNames[room].c_str());
            cJSON *target = cJSON_CreateObject();
            // The row key joins script and room, so script "sleep" in room "0" looks up "sleep_0".
            // The row needs at least 11 columns and a non-zero first column. Otherwise status
            // keeps only roomId and roomName, target stays empty, and both are still appended
            // below.
            const std::vector<std::string> row =
                db.queryOne("select * from scene_tb where sceneName = ?", {script + "_" + room});
            if (row.size() < 11 || parseInteger(row[0]).value_or(0) == 0) {
                VLOGI("communicationServer: room " + room + " no scene info......");
            } else {
                // A stored status of 2 is sent as 0, the same as 0 itself, and any other value
                // passes through unchanged (1 stays 1). Columns 6 and 10 go through std::stoi,
                // which throws on text that is no number, and that exception leaves composeScenes.
                const int stored = std::stoi(row[6]);
                cJSON_AddNumberToObject(status, "status", stored == 0 || stored == 2 ? 0 : stored);
                cJSON_AddNumberToObject(status, "isNew", std::stoi(row[10]));
                if (cJSON *tag = cJSON_Parse(row[8].c_str()))
                    cJSON_AddItemToObject(target, "tagValue", tag);
                cJSON_AddNumberToObject(target, "roomId", static_cast<double>(roomNumber));
                // Each matching room replaces the conflict array, so the last room wins. A column
                // that is not JSON leaves the pointer null, and the entry then has no conflict
                // member.
                conflict.reset(cJSON_Parse(row[7].c_str()));
            }
            cJSON_AddItemToArray(roomStatus.get(), status);
            cJSON_AddItemToArray(targets.get(), target);
        }
        appendConflictEntries(roomStatus.get(), targets.get());
        // Added only when the query returns a row whose conflicts column parses as JSON.
        const std::vector<std::string> overall =
            db.queryOne("select conflicts from scene_info where sceneid = ?", {std::to_string(sceneId)});

        cJSON *entry = cJSON_CreateObject();
        cJSON_AddNumberToObject(entry, "sceneId", static_cast<double>(sceneId));
        cJSON_AddNumberToObject(entry, "enable", 1);
        // Each release hands its array to entry, which entries owns in turn, so everything is
        // freed once with entries.
        if (conflict)
            cJSON_AddItemToObject(entry, "conflict", conflict.release());
        cJSON_AddItemToObject(entry, "enableRoomId", enableRoomId.release());
        cJSON_AddItemToObject(entry, "roomStatus", roomStatus.release());
        cJSON_AddItemToObject(entry, "targets", targets.release());
        if (cJSON *parsed = overall.empty() ? nullptr : cJSON_Parse(overall[0].c_str()))
            cJSON_AddItemToObject(entry, "overallConflict", parsed);
        cJSON_AddItemToArray(entries.get(), entry);
    }
    return zarn_json_print(entries.get());
}

// updateMyDb writes before composeScenes reads the same database. Both run even when hostAddress
// later turns out to be empty.
void uploadSceneInfo(const std::string &mySqlPth, const std::string &hostMac, int sign)
{
    const filterSceneStruct result = filterScene();
    updateMyDb(result.satisfyScenes, mySqlPth);
    const long long homeId = getHomeId();
    zarn_json_ptr upload(cJSON_CreateObject());
    if (!upload)
        return;
    cJSON_AddStringToObject(upload.get(), "mac", hostMac.c_str());
    cJSON_AddNumberToObject(upload.get(), "homeId", static_cast<double>(homeId));
    cJSON_AddNumberToObject(upload.get(), "sign", sign != 0 ? 1 : 0);
    // When composeScenes returns "" because the room list could not be read, parsing fails and the
    // upload goes out without a "scene" member.
    if (cJSON *scene = cJSON_Parse(composeScenes(result, mySqlPth).c_str()))
        cJSON_AddItemToObject(upload.get(), "scene", scene);
    const std::string text = zarn_json_print(upload.get());
    // An empty print is the only sign that serialising failed. It is logged as out of memory and
    // nothing is posted.
    if (text.empty()) {
        VLOGE("communicationServer: Error after: out of memory");
        return;
    }
    VLOGI("communicationServer: compare msg success......");
    if (hostAddress.empty()) {
        VLOGE("dbManager: get api host failed......");
        return;
    }
    // Token, reply and JSON failures are logged with the texts 100, 101 and 102 and end the
    // upload. A non-200 answer is logged at INFO and retried.
    postWithAttempts(apiUrl("uploadScene"), apiUrl("token"), text,
                     {"CommunicationServer: upload scene info failed, status: 100 ",
                      "CommunicationServer: upload scene info failed, status: 101 ",
                      "CommunicationServer: upload scene info failed, status: 102 ",
                      "CommunicationServer: upload scene info successfully......",
                      "CommunicationServer: upload scene info failed, status: ", "......", false});
}

void uploadHomeIdV2()
{
    const long long homeId = getHomeId();
    const std::string mac = getHostMac();
    if (hostAddress.empty()) {
        VLOGE("dbManager: get api host failed......");
        return;
    }
    const std::string url = apiUrl("homeidPostV2");
    const std::string tokenUrl = apiUrl("token");
    zarn_json_ptr upload(cJSON_CreateObject());
    if (!upload) {
        VLOGI("UploadHomeID:error occur!!!");
        return;
    }
    cJSON_AddStringToObject(upload.get(), "hostMac", mac.c_str());
    cJSON_AddNumberToObject(upload.get(), "homeId", static_cast<double>(homeId));
    cJSON_AddStringToObject(upload.get(), "version", hostVer.c_str());
    // Token, reply and JSON failures are silent here. A non-200 answer logs ERROR with an empty
    // suffix, so status 401 gives a line ending in "status: 401".
    postWithAttempts(url, tokenUrl, zarn_json_print(upload.get()),
                     {nullptr, nullptr, nullptr, "CommunicationServer: upload homeId successfully......",
                      "CommunicationServer: upload homeId failed, status: ", "", true});
}
