#include "zarn_settings.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_path.h"

#include <cjson/cJSON.h>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

// What the box has always used where no setting says otherwise.
constexpr const char kBuiltinDefaultKey[] = "Tq5vN9wP!m2Zr6Lc";
constexpr const char kBuiltinMqttUser[] = "test";
constexpr const char kBuiltinMqttPassword[] = "907381";
constexpr const char kBuiltinRedisPassword[] = "cueveSwo";

std::mutex g_lock;
bool g_loaded = false;
zarn_json_ptr g_doc;

// Caller holds g_lock.
const cJSON *lookup(const char *key)
{
    if (!g_loaded) {
        g_loaded = true;
        std::string path = zarn_path("/etc/zarn/settings.json");
        std::ifstream in(path);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            g_doc.reset(cJSON_Parse(ss.str().c_str()));
            if (!g_doc || !cJSON_IsObject(g_doc.get())) {
                ZARN_LOGW("%s is not a JSON object, using built-in settings\n", "/etc/zarn/settings.json");
                g_doc.reset();
            }
        }
    }
    if (!g_doc || key == nullptr)
        return nullptr;
    return cJSON_GetObjectItemCaseSensitive(g_doc.get(), key);
}

} // namespace

std::string zarn_setting_str(const char *key, const char *def)
{
    std::lock_guard<std::mutex> lk(g_lock);
    const cJSON *item = lookup(key);
    if (cJSON_IsString(item) && item->valuestring)
        return item->valuestring;
    return def ? std::string(def) : std::string();
}

long zarn_setting_int(const char *key, long def)
{
    std::lock_guard<std::mutex> lk(g_lock);
    const cJSON *item = lookup(key);
    if (cJSON_IsNumber(item))
        return static_cast<long>(item->valuedouble);
    return def;
}

bool zarn_setting_bool(const char *key, bool def)
{
    std::lock_guard<std::mutex> lk(g_lock);
    const cJSON *item = lookup(key);
    if (cJSON_IsBool(item))
        return cJSON_IsTrue(item);
    if (cJSON_IsNumber(item))
        return item->valueint != 0;
    return def;
}

void zarn_settings_reload(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_loaded = false;
    g_doc.reset();
}

std::string zarn_default_aes_key(void)
{
    std::string key = zarn_setting_str("default_aes_key", kBuiltinDefaultKey);
    if (key.size() != 16) {
        ZARN_LOGW("default_aes_key must hold 16 characters, using the built-in key\n");
        key = kBuiltinDefaultKey;
    }
    return key;
}

std::string zarn_default_mqtt_user(void) { return zarn_setting_str("mqtt_user_default", kBuiltinMqttUser); }
std::string zarn_default_mqtt_password(void)
{
    return zarn_setting_str("mqtt_password_default", kBuiltinMqttPassword);
}
std::string zarn_default_redis_password(void)
{
    return zarn_setting_str("redis_password_default", kBuiltinRedisPassword);
}
