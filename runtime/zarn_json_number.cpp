/*
 * Converts cJSON numbers to integers only after the double is known to truncate into a long long,
 * and renders outside values briefly for logs.
 */
#include "zarn_json_number.h"

#include "zarn_json.h"

#include <cmath>
#include <cstdio>

namespace {

// 2^63: the doubles in [-2^63, 2^63) are exactly those whose truncation fits a long long.
constexpr double k_two_63 = 9223372036854775808.0;

bool truncate_fits(double d, long long *out)
{
    // NaN compares false with everything, so it is refused explicitly; infinities fail the range
    // test.
    if (std::isnan(d) || d < -k_two_63 || d >= k_two_63)
        return false;
    *out = static_cast<long long>(d);
    return true;
}

} // namespace

bool zarn_json_int(const cJSON *item, long long lo, long long hi, long long *out)
{
    long long v = 0;
    if (!cJSON_IsNumber(item) || !truncate_fits(item->valuedouble, &v) || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

long long zarn_json_int_clamped(const cJSON *item, long long lo, long long hi, long long def)
{
    if (!cJSON_IsNumber(item) || std::isnan(item->valuedouble))
        return def;
    const double d = item->valuedouble;
    long long v = 0;
    if (!truncate_fits(d, &v))
        return d < 0 ? lo : hi;
    return v < lo ? lo : v > hi ? hi : v;
}

std::string zarn_json_value_text(const cJSON *item)
{
    if (cJSON_IsNumber(item)) {
        char number[32];
        snprintf(number, sizeof number, "%.15g", item->valuedouble);
        return number;
    }
    std::string text = zarn_json_print(item);
    // Texts longer than 32 characters are cut to their first 32.
    if (text.size() > 32)
        text.resize(32);
    return text;
}
