/*
 * Reads a JSON item as an on/off switch, from a number or whole decimal text, accepting only 0 or
 * 1.
 */
#include "core/zarn_installer_switch.h"

#include "zarn_json_number.h"
#include "zarn_log.h"

#include <cerrno>
#include <cstdlib>

bool zarn_decimal_text(const char *text, long *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    // Cleared first, since strtol sets errno only on overflow.
    errno = 0;
    const long v = strtol(text, &end, 10);
    // Refuses overflow, text without digits and anything trailing, so "1x" or "1 " fails.
    if (errno != 0 || end == text || *end != '\0')
        return false;
    *out = v;
    return true;
}

zarn_switch_read zarn_switch_value(const cJSON *item, const char *key, int *out)
{
    long text_value = 0;
    if (!cJSON_IsNumber(item) && !(cJSON_IsString(item) && zarn_decimal_text(item->valuestring, &text_value)))
        return zarn_switch_read::no_number;
    const bool is_switch = cJSON_IsNumber(item) ? zarn_json_int_as(item, out, 0, 1)
                                                : (text_value == 0 || text_value == 1);
    if (!is_switch) {
        ZARN_LOGW("%s: %s is no switch, left out", key, zarn_json_value_text(item).c_str());
        return zarn_switch_read::no_switch;
    }
    // Text values reach *out only after the 0/1 check, so a refused text leaves *out untouched.
    if (!cJSON_IsNumber(item))
        *out = static_cast<int>(text_value);
    return zarn_switch_read::value;
}
