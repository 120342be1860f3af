#include "zarn_settings.h"

#include "zarn_json.h"
#include "zarn_json_number.h"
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
// The settings document. Made on first use (settings are read from other files' static
// initialisers) and never freed at exit: threads that run until the process ends (the local
// bus's publisher reconnecting, for one) may still read a setting while the exit handlers run.
zarn_json_ptr &settings_doc()
{
    static auto *doc = new zarn_json_ptr;
    return *doc;
}

// Caller holds g_lock.
const cJSON *lookup(const char *key)
{
    zarn_json_ptr &doc = settings_doc();
    if (!g_loaded) {
        g_loaded = true;
        std::string path = zarn_path("/etc/zarn/settings.json");
        std::ifstream in(path);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            doc.reset(cJSON_Parse(ss.str().c_str()));
            if (!doc || !cJSON_IsObject(doc.get())) {
                ZARN_LOGW("%s is not a JSON object, using built-in settings\n", "/etc/zarn/settings.json");
                doc.reset();
            }
        }
    }
    if (!doc || key == nullptr)
        return nullptr;
    return cJSON_GetObjectItemCaseSensitive(doc.get(), key);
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
    long v = 0;
    if (zarn_json_int_as(item, &v))
        return v;
    if (cJSON_IsNumber(item))
        ZARN_LOGW("%s is out of range, using %ld\n", key, def);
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
    settings_doc().reset();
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
