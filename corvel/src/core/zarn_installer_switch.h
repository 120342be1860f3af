// The installer switches (cloud backup, automatic restart): one rule of what sets one, for the
// host command and the app service's retained settings alike, and one warning for what does not.
#pragma once

#include <cjson/cJSON.h>

// A whole decimal number in a text: an optional sign, digits, nothing after them, within long.
bool zarn_decimal_text(const char *text, long *out);

enum class zarn_switch_read {
    value,     // 0 or 1, in *out
    no_switch, // a number of another value: warned "<key>: <value> is no switch, left out"
    no_number, // neither a number nor the text of one; nothing logged, the caller says its own
};

// item as a switch: a number (its fraction dropped) or the whole decimal text of one that is 0 or
// 1. Any other number is no switch; the warning shows it as it came (zarn_json_value_text).
zarn_switch_read zarn_switch_value(const cJSON *item, const char *key, int *out);
