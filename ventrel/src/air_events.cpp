// The cache is a deque of texts under airMtx; the intake signals `air` under the lock after each
// append, and the consumer tests the cache under the lock before every entry, so an entry that
// arrives while it drains is handled before it waits again. Decryption, database work and
// uploads run without the lock.
#include "air_events.h"

#include "air_aes.h"
#include "app_config.h"
#include "cloud_upload.h"
#include "host_info.h"
#include "my_database.h"
#include "my_logger.h"
#include "notices.h"
#include "ventora_utils.h"
#include "ventrel_main.h"
#include "version_check.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_path.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

// Once the cache holds this many entries, the intake drops the oldest before it appends, so the
// deque never grows past 1000.
constexpr size_t kCacheMax = 1000;
// Bound on the md5 text and on the sealed download request kept in lastUpdate; an event that
// exceeds either is dropped rather than cut.
constexpr size_t kTextMax = 1023;

// Guards airEventCache; `air` is notified under it after each append, and the consumer waits on
// it.
std::mutex airMtx;
std::condition_variable air;
std::deque<std::string> airEventCache;

// Guards lastUpdate, which the script pack event writes in steps and scriptUpdate reads as one
// value.
std::mutex updateMtx;
ScriptUpdate lastUpdate;

// The body of a scene event: "data"."msg" opened with the application key, every backslash
// removed, parsed; null after an ERROR line when the event does not carry one.
zarn_json_ptr sceneBody(const cJSON *data)
{
    const cJSON *msg = cJSON_IsObject(data) ? cJSON_GetObjectItemCaseSensitive(data, "msg") : nullptr;
    if (!cJSON_IsString(msg) || msg->valuestring == nullptr) {
        VLOGE("CommunicationServer: scene event without a msg text, dropped......");
        return nullptr;
    }
    // The msg text is sealed with the application key; removing every backslash turns an escaped
    // body such as {\"a\":1} into {"a":1} before parsing, and also drops backslashes that belonged
    // to string values.
    std::string body = airAesDecrypt(keySeven().c_str(), msg->valuestring);
    std::erase(body, '\\');
    zarn_json_ptr parsed(cJSON_Parse(body.c_str()));
    if (!parsed)
        VLOGE("CommunicationServer: scene event body is not JSON, dropped: " + body);
    return parsed;
}

// A number member within [lo, hi], its fraction dropped. A value outside the range (or NaN, an
// infinity) is no value of the member: the event treats it as missing, rather than act on what a
// saturating cast would make of it.
bool intMember(const cJSON *object, const char *name, int lo, int hi, int &out)
{
    // Null when the object is not an object or lacks the member; the range check then fails and
    // out is left as it was.
    const cJSON *item = cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
    return zarn_json_int_as<int>(item, &out, lo, hi);
}

// Ids (scenes, rooms) are read whole, as 64-bit numbers.
bool idMember(const cJSON *object, const char *name, long long &out)
{
    const cJSON *item = cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
    // A missing member or a value integerOf refuses leaves out untouched and reports false.
    const std::optional<long long> id = integerOf(item);
    if (!id)
        return false;
    out = *id;
    return true;
}

const char *textMember(const cJSON *object, const char *name)
{
    // Returns null for a missing member or one that is not a string; callers pass an already
    // parsed body.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

void sceneOpen(const cJSON *data, MyDatabase &db, const std::string &mySqlitePth)
{
    VLOGI("CommunicationServer: Receive Scene open info......");
    zarn_json_ptr body = sceneBody(data);
    if (!body)
        return;
    long long sceneId = 0, roomId = 0;
    int status = 0;
    // roomStatus may be absent or not an object; both idMember and intMember test for an object,
    // so the event is then dropped.
    const cJSON *roomStatus = cJSON_GetObjectItemCaseSensitive(body.get(), "roomStatus");
    if (!idMember(body.get(), "sceneId", sceneId) || !idMember(roomStatus, "roomId", roomId) ||
        !intMember(roomStatus, "status", INT_MIN, INT_MAX, status)) {
        VLOGE("CommunicationServer: scene open event without sceneId, roomId or status, dropped......");
        return;
    }
    const std::string sid = std::to_string(sceneId);
    const std::string rid = std::to_string(roomId);
    // The target's row (status, is_new) is read before the other scenes are interrupted; an empty
    // result means no such scene in that room.
    const std::vector<std::string> target =
        db.queryOne("select status,is_new from scene_tb where id = ? and roomId = ?", {sid, rid});
    // An opening interrupts every other open scene; the target keeps its stored status, so that
    // opening a scene that already runs leaves it running rather than have the scene system close
    // it while the cloud believes it open.
    const char *others = "select roomId,id from scene_tb where status = 1 and not (id = ? and roomId = ?)";
    // Each row is [roomId, id]; every other scene with status 1 is set to 2, and a short row is
    // skipped.
    for (const auto &open : db.queryMany(others, {sid, rid})) {
        if (open.size() < 2)
            continue;
        db.operateOne("update scene_tb set status = (?) where id = ? and roomId = ?", {"2", open[1], open[0]});
        db.walCheck();
    }
    // An unknown target still leaves the other scenes interrupted, but nothing is written for it
    // and no scene list is uploaded.
    if (target.size() < 2)
        return;
    VLOGI("CommunicationServer: scene status now is [" + std::to_string(status) + "],sqlite scene status is [" +
          target[0] + "]...");
    // Compared as text: an event status 1 against a stored "1" returns here, without an update or
    // an upload.
    if (std::to_string(status) == target[0])
        return;
    db.operateOne("update scene_tb set status = (?) where id = ? and roomId = ?", {std::to_string(status), sid, rid});
    db.walCheck();
    // std::stoi throws on a non-numeric is_new; drainAirEvents catches it after the status has
    // already been written.
    if (std::stoi(target[1]) != 0) {
        db.operateOne("update scene_tb set is_new = (?) where id = ? and roomId = ?", {"0", sid, rid});
        db.walCheck();
    }
    VLOGI("CommunicationServer: Scene Open Status update......");
    // The scene list goes up only after a real status change.
    uploadSceneInfo(mySqlitePth, getHostMac(), 0);
}

void sceneOption(const cJSON *data, MyDatabase &db)
{
    VLOGI("CommunicationServer: Receive Scene option changed info......");
    zarn_json_ptr body = sceneBody(data);
    if (!body)
        return;
    long long sceneId = 0, roomId = 0;
    const cJSON *targetsItem = cJSON_GetObjectItemCaseSensitive(body.get(), "targets");
    // Unlike a scene opening, sceneId and roomId are read from the body's top level; targets may
    // be any JSON value.
    if (targetsItem == nullptr || !idMember(body.get(), "sceneId", sceneId) || !idMember(body.get(), "roomId", roomId)) {
        VLOGE("CommunicationServer: scene option event without sceneId, roomId or targets, dropped......");
        return;
    }
    // The printed targets are compared as text with the stored column, so only a differing printed
    // form leads to an update.
    const std::string targets = zarn_json_print(targetsItem);
    const std::string sid = std::to_string(sceneId);
    const std::string rid = std::to_string(roomId);
    const auto rows = db.queryMany("select targets from scene_tb where id = ? and roomId = ?", {sid, rid});
    if (rows.empty() || rows[0].empty()) {
        VLOGE("CommunicationServer: no scene " + sid + " in room " + rid + " for its targets, dropped......");
        return;
    }
    VLOGI("CommunicationServer: target Now : " + targets + "; database target Now: " + rows[0][0]);
    if (targets == rows[0][0])
        return;
    db.operateOne("update scene_tb set targets = (?) where id = ? and roomId = ?", {targets, sid, rid});
    db.walCheck();
}

// False for the ends that skip the event's closing line.
bool updateProgram(const cJSON *data, const std::string &mySqlitePth)
{
    // Here data is itself the sealed text; a non-string gives an empty plain text, which fails to
    // parse and is logged.
    const std::string plain = cJSON_IsString(data) ? airAesDecrypt(keySeven().c_str(), data->valuestring) : std::string();
    zarn_json_ptr body(cJSON_Parse(plain.c_str()));
    const char *md5 = body ? textMember(body.get(), "md5") : nullptr;
    const char *uuid = body ? textMember(body.get(), "uuid") : nullptr;
    const char *version = body ? textMember(body.get(), "version") : nullptr;
    int type = 0;
    // A version without an underscore cannot be split into host and scripts parts and is refused.
    if (!md5 || !uuid || !version || !intMember(body.get(), "type", INT_MIN, INT_MAX, type) ||
        std::string(version).find('_') == std::string::npos) {
        VLOGE("cJSON Error: " + plain);
        return false;
    }
    if (strlen(md5) > kTextMax) {
        VLOGE("CommunicationServer: md5 over 1023 characters, script pack event dropped......");
        return false;
    }
    // A version such as "2.1_7" gives the host part "2.1" and the scripts part "7" for
    // updateCheck.
    const std::vector<std::string> versions = splitString(version, '_');
    const std::string cloudHost = versions[0];
    const std::string cloudScripts = versions[1];
    {
        std::lock_guard<std::mutex> lk(updateMtx);
        // The md5 is stored before the version check, so it follows the latest valid announcement
        // even when no update turns out to be due.
        lastUpdate.md5 = md5;
    }
    const bool due = updateCheck(cloudHost, cloudScripts, mySqlitePth);
    {
        std::lock_guard<std::mutex> lk(updateMtx);
        // Set under a second lock: a reader in between can see the new md5 with the previous
        // status.
        lastUpdate.updateStatus = due;
    }
    const std::string mac = getHostMac();
    // When no update is due, urlStr keeps whatever an earlier event left in it.
    if (!due) {
        VLOGI("CommunicationServer: System check success,don't need download scripts pack, version: " + cloudScripts);
        return true;
    }
    zarn_json_ptr request(cJSON_CreateObject());
    if (!request) {
        VLOGE("cJSON Error: urlScripts");
        return false;
    }
    cJSON_AddStringToObject(request.get(), "mac", mac.c_str());
    cJSON_AddStringToObject(request.get(), "uuid", uuid);
    cJSON_AddStringToObject(request.get(), "version", version);
    cJSON_AddNumberToObject(request.get(), "type", type);
    const std::string sealed = airAesEncrypt(keySeven().c_str(), zarn_json_print(request.get()).c_str());
    // When this length check refuses the request, updateStatus is already true and the md5 is set,
    // while urlStr still holds the previous request.
    if (sealed.size() > kTextMax) {
        VLOGE("CommunicationServer: download request over 1023 characters, not kept......");
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(updateMtx);
        lastUpdate.urlStr = sealed;
    }
    // The URL is only logged; nothing is downloaded here.
    const std::string url = hostAddress + getMyConfig()->get("url_path", "download");
    VLOGI("CommunicationServer: System check success,need download scripts pack, version: " + cloudScripts +
          " url: " + url);
    return true;
}

} // namespace

void makeAirEventCache(const std::string &topic, const std::string &payload)
{
    try {
        // A nullopt means the envelope was refused for this topic; what comes back is still sealed
        // with the application key.
        const std::optional<std::string> opened = openBusMessage(topic, "/AirEvent", payload);
        if (!opened)
            return;
        const std::string &text = *opened;
        if (text.empty()) {
            VLOGE("AirAesDecrypt failed, empty result");
            return;
        }
        VLOGI("CommunicationServer: received /AirEvent information: " + text + " ......");
        std::lock_guard<std::mutex> lk(airMtx);
        // With the bound 1000 this pops when the size is already 1000, so the new entry takes the
        // oldest one's place.
        if (airEventCache.size() > kCacheMax - 1) {
            VLOGW("AirEvent cache is full, discard oldest data");
            airEventCache.pop_front();
        }
        airEventCache.push_back(text);
        // Notified while the lock is held, so the consumer's predicate check cannot miss this
        // entry.
        air.notify_one();
    } catch (const std::exception &e) {
        VLOGE(std::string("makeAirEventCache exception: ") + e.what());
    }
}

void handleAirEvent(const std::string &entry, const std::string &mySqlitePth)
{
    const std::string plain = airAesDecrypt(keySeven().c_str(), entry.c_str());
    const char *end = nullptr;
    // Trailing text after the JSON is accepted; on failure, end points to where parsing stopped.
    zarn_json_ptr event(cJSON_ParseWithOpts(plain.c_str(), &end, false));
    if (!event) {
        VLOGE(std::string("communicationServer: Error after: ") + (end ? end : ""));
        return;
    }
    // A database connection is opened per event and closed when the handler returns.
    MyDatabase db(mySqlitePth);
    const char *name = textMember(event.get(), "event");
    const std::string kind = name ? name : "";
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(event.get(), "data");
    if (kind == "corvel_engine_scene_open") {
        sceneOpen(data, db, mySqlitePth);
    } else if (kind == "corvel_engine_scene") {
        sceneOption(data, db);
    } else if (kind == "corvel_engine_scene_refresh" || kind == "corvel_engine_scene_click") {
        VLOGI("CommunicationServer: User clicks on the ventora inlet......");
        uploadSceneInfo(mySqlitePth, getHostMac(), 0);
    } else if (kind == "corvel_engine_update_program") {
        // Only a refused script pack event skips the closing log; unknown kinds fall through and
        // are reported as processed.
        if (!updateProgram(data, mySqlitePth))
            return;
    }
    event.reset();
    VLOGI("CommunicationServer: AirEvent information processed........");
}

void drainAirEvents(const std::string &mySqlitePth)
{
    std::unique_lock<std::mutex> lk(airMtx);
    VLOGI("CommunicationServer: remaining pending data number: " + std::to_string(airEventCache.size()) + " ......");
    while (!airEventCache.empty()) {
        // Taking from the back handles the newest entry first; an older entry waits until every
        // newer one is done.
        const std::string entry = std::move(airEventCache.back());
        airEventCache.pop_back();
        // The lock is released while an event is handled, so the intake can append meanwhile; the
        // loop tests the cache again after relocking.
        lk.unlock();
        // One event that fails must not leave every later one unapplied.
        try {
            handleAirEvent(entry, mySqlitePth);
        } catch (const std::exception &e) {
            VLOGE(std::string("Error: ") + e.what() + " ...");
        }
        lk.lock();
    }
    // Releases the deque's storage after a burst.
    airEventCache.shrink_to_fit();
    VLOGI("CommunicationServer: NO air data need process.....");
}

void processAirEvent()
{
    std::string path;
    try {
        // If the database path cannot be resolved, the consumer thread ends and no event is ever
        // applied.
        path = zarn_path(getMyConfig()->get("sqlite_path", "sqlite_own"));
    } catch (const std::exception &e) {
        VLOGE(std::string("Error: ") + e.what() + " ...");
        return;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(airMtx);
            // The predicate covers spurious wakeups and entries appended before the wait began.
            air.wait(lk, [] { return !airEventCache.empty(); });
        }
        // Called after the scope has released airMtx, because drainAirEvents takes the lock
        // itself.
        drainAirEvents(path);
    }
}

size_t airEventCacheSize()
{
    std::lock_guard<std::mutex> lk(airMtx);
    return airEventCache.size();
}

void clearAirEventCache()
{
    std::lock_guard<std::mutex> lk(airMtx);
    airEventCache.clear();
}

ScriptUpdate scriptUpdate()
{
    std::lock_guard<std::mutex> lk(updateMtx);
    // Returns a copy taken under the lock, so its three members come from one moment.
    return lastUpdate;
}

void clearScriptUpdateStatus()
{
    std::lock_guard<std::mutex> lk(updateMtx);
    // Only the flag is cleared; the md5 and the sealed request stay until the next announcement.
    lastUpdate.updateStatus = false;
}
