// Deployment settings: one optional JSON object in /etc/zarn/settings.json (under the box
// root), read once at first use. Every key falls back to the caller's default, which is the
// value the program has always used, so a box without the file behaves as before. The box's
// built-in keys and passwords live here and nowhere else: callers ask for them below.
#pragma once

#include <string>

std::string zarn_setting_str(const char *key, const char *def);
long zarn_setting_int(const char *key, long def);
bool zarn_setting_bool(const char *key, bool def);
// Forgets the loaded file so the next lookup reads it again (tests, and a changed root).
void zarn_settings_reload(void);

// The built-in defaults, each overridable by its setting:
// the fixed 16-character key of "i" 1 envelopes ("default_aes_key"; a value of another length
// is refused with a warning and the built-in key stays);
std::string zarn_default_aes_key(void);
// the local broker login and the Redis password of programs that find none in the parameter
// file ("mqtt_user_default", "mqtt_password_default", "redis_password_default").
std::string zarn_default_mqtt_user(void);
std::string zarn_default_mqtt_password(void);
std::string zarn_default_redis_password(void);
