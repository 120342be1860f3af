// Deployment settings: one optional JSON object in /etc/zarn/settings.json (under the box
// root), read once at first use. Every key falls back to the caller's default, which is the
// value the program has always used, so a box without the file behaves as before.
#pragma once

#include <string>

std::string zarn_setting_str(const char *key, const char *def);
long zarn_setting_int(const char *key, long def);
bool zarn_setting_bool(const char *key, bool def);
// Forgets the loaded file so the next lookup reads it again (tests, and a changed root).
void zarn_settings_reload(void);
