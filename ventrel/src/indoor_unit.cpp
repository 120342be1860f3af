/*
 * Finds the host indoor air conditioner and whether it is heating. getHostIndoorInfo reads the
 * air-conditioner model ids from app.conf and scans the Redis device records of those models for
 * their MACs. hostIndoorAirConCheck then reads MasSub and MasIDUMod of each through getStatus,
 * which pairs the status record's opt names with its p values. Units whose MasSub reads as 1 are
 * the candidates, and their MasIDUMod values decide among them.
 */
#include "indoor_unit.h"

#include "app_config.h"
#include "host_info.h"
#include "my_logger.h"
#include "my_redis.h"
#include "ventora_utils.h"
#include "zarn_json.h"

#include <algorithm>
#include <optional>

namespace {

// A decimal integer the way the standard conversion reads one; nullopt when it is none.
std::optional<int> integerOf(const std::map<std::string, std::string> &unit, const char *name)
{
    auto it = unit.find(name);
    if (it == unit.end())
        return std::nullopt;
    try {
        return std::stoi(it->second);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Only a MasIDUMod that reads as 1 means heating. A missing or unreadable value counts as cooling.
bool heating(const std::map<std::string, std::string> &unit) { return integerOf(unit, "MasIDUMod") == 1; }

std::map<std::string, std::string> result(const std::map<std::string, std::string> &unit, bool heat)
{
    // Every unit that reaches here carries mac, set by hostIndoorAirConCheck.
    return {{"hostIndoorUnitMac", unit.at("mac")}, {"hostStatus", heat ? "heating" : "cooling"}};
}

} // namespace

std::map<std::string, std::string> getStatus(const std::string &mac, const std::vector<std::string> &keyVec)
{
    std::map<std::string, std::string> out;
    std::vector<std::string> ids{"Pmac_" + getHostMac() + "," + "Mac_" + mac};
    MyRedis redis;
    const auto records = redis.getKeysFromHash(ids, "device_status", {"pmac", "opt", "p"});
    zarn_json_ptr opt, p;
    // A missing status record, or a missing opt or p, leaves the JSON null and the result empty.
    if (!records.empty() && !records.front().empty()) {
        const auto &rec = records.front();
        auto o = rec.find("opt");
        auto v = rec.find("p");
        if (o != rec.end())
            opt.reset(cJSON_Parse(o->second.c_str()));
        if (v != rec.end())
            p.reset(cJSON_Parse(v->second.c_str()));
    }
    if (!opt || !p) {
        VLOGE("dbManager: error occur..." + mac);
        return out;
    }
    std::map<std::string, std::string> pairs;
    // Pairs are taken only when both are arrays of equal size. A text value is kept as it is and a
    // number goes through numberText. Other value types, and names that are not text, are dropped.
    if (cJSON_IsArray(opt.get()) && cJSON_IsArray(p.get()) &&
        cJSON_GetArraySize(opt.get()) == cJSON_GetArraySize(p.get())) {
        const cJSON *name = opt->child;
        const cJSON *value = p->child;
        for (; name && value; name = name->next, value = value->next) {
            if (!cJSON_IsString(name) || name->valuestring == nullptr)
                continue;
            if (cJSON_IsString(value) && value->valuestring)
                pairs[name->valuestring] = value->valuestring;
            else if (cJSON_IsNumber(value))
                pairs[name->valuestring] = numberText(value);
        }
        VLOGI("dbManager: opt:p get successful........");
    } else {
        VLOGI("dbManager: Error occur...... opt:p");
    }
    // Only the requested keys come back, so a mismatch between opt and p gives an empty map.
    for (const std::string &k : keyVec) {
        auto it = pairs.find(k);
        if (it != pairs.end())
            out[k] = it->second;
    }
    return out;
}

std::vector<std::map<std::string, std::string>> hostIndoorAirConCheck(const std::vector<std::string> &airConList)
{
    std::vector<std::map<std::string, std::string>> masters;
    for (const std::string &mac : airConList) {
        std::map<std::string, std::string> unit = getStatus(mac, {"MasSub", "MasIDUMod"});
        // MasSub must read as 1. A unit without MasIDUMod is still kept and later counts as
        // cooling.
        if (unit.empty() || integerOf(unit, "MasSub") != 1)
            continue;
        VLOGI("dbManager:[" + mac + "] is host indoor unit.....");
        unit["mac"] = mac;
        masters.push_back(std::move(unit));
    }
    return masters;
}

std::map<std::string, std::string> getHostIndoorInfo()
{
    zarn_json_ptr mids(cJSON_Parse(getMyConfig()->get("mid_type", "aircon").c_str()));
    if (!mids) {
        VLOGI("dbManager: Aircon JSON parse error........");
        return {};
    }
    std::vector<std::string> results;
    const std::vector<std::string> models = cJsonArrayToVector(mids.get());
    // Without a model id the scan would match every device, so no model means no air conditioner.
    if (!models.empty()) {
        std::multimap<std::string, std::string> conditions;
        for (const std::string &mid : models)
            conditions.emplace("mid", mid);
        MyRedis redis;
        results = redis.scanDataWithConditions(conditions, "device:*", {"mac"});
    }
    if (results.empty()) {
        VLOGI("dbManager: No aircon found");
        return {};
    }
    std::vector<std::string> macs;
    for (const std::string &text : results) {
        const auto record = cJsonStringToMap(text);
        auto it = record.find("mac");
        if (it != record.end())
            macs.push_back(it->second);
    }
    const auto masters = hostIndoorAirConCheck(macs);
    if (masters.empty()) {
        VLOGI("dbManager: NO host indoor unit......");
        return {};
    }
    if (masters.size() == 1) {
        VLOGI("dbManager: Only one host indoor unit......");
        return result(masters.front(), heating(masters.front()));
    }
    // When all units have the same MasIDUMod, including when none has one, the first unit is
    // returned. With mixed modes the side with more units wins and its first unit is returned, and
    // a tie goes to cooling. Modes 1, 1, 3 give the first heating unit; modes 1, 3 give the
    // cooling one. "First" follows the order of the Redis scan.
    const std::optional<int> firstMode = integerOf(masters.front(), "MasIDUMod");
    if (std::all_of(masters.begin(), masters.end(),
                    [&](const auto &u) { return integerOf(u, "MasIDUMod") == firstMode; }))
        return result(masters.front(), heating(masters.front()));
    std::vector<const std::map<std::string, std::string> *> heat, cool;
    for (const auto &u : masters)
        (heating(u) ? heat : cool).push_back(&u);
    if (heat.size() > cool.size())
        return result(*heat.front(), true);
    return result(*cool.front(), false);
}
