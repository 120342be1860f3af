/*
 * Answers the scenes share: both conflict functions ignore their arguments and return the same
 * printed one-item number array built from the text "111". getWeather opens its own MyRedis
 * connection, reads one record and returns only that record's "now" object.
 */
#include "scene_common.h"

#include "my_logger.h"
#include "my_redis.h"
#include "ventora_utils.h"
#include "zarn_json.h"

namespace {

constexpr size_t kWeatherMax = 1023;

std::string firstConflictList()
{
    zarn_json_ptr list(convertVectorToCJson({"111"}, "int"));
    return list ? zarn_json_print(list.get()) : std::string();
}

} // namespace

std::string roomConflictsCheck(const std::string &, const std::vector<std::string> &) { return firstConflictList(); }

std::string homeConflictsInit(const std::string &, const std::vector<std::string> &) { return firstConflictList(); }

std::string getWeather()
{
    std::vector<std::string> ids{"Key_weather"};
    MyRedis redis;
    // The id becomes the key kv:Key_weather. An empty result covers a failed connection, a missing
    // record, and a record without "value", because getKeysFromHash leaves such records out.
    const auto records = redis.getKeysFromHash(ids, "kv", {"value"});
    if (records.empty())
        return std::string();
    auto it = records.front().find("value");
    if (it == records.front().end() || it->second.empty())
        return std::string();
    zarn_json_ptr weather(cJSON_Parse(it->second.c_str()));
    const cJSON *now = weather ? cJSON_GetObjectItemCaseSensitive(weather.get(), "now") : nullptr;
    if (now == nullptr)
        return std::string();
    std::string text = zarn_json_print(now);
    // A text of exactly 1023 characters passes; 1024 is dropped.
    if (text.size() > kWeatherMax) {
        VLOGE("dbManager: weather text over 1023 characters, not used......");
        return std::string();
    }
    return text;
}
