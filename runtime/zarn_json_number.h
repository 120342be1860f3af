// Reads a JSON number that came from outside as an integer of a given range. A double from the
// parser may be NaN, an infinity or far outside any integer type, and a cast of such a value is
// undefined: every conversion of an outside number to an integer goes through here instead.
#pragma once

#include <cjson/cJSON.h>
#include <limits>
#include <string>
#include <type_traits>

// The number in item as an integer in [lo, hi], its fraction dropped toward zero as a cast
// would. False, *out untouched, when item is not a number, or is NaN, an infinity or (after the
// fraction is dropped) outside [lo, hi].
bool zarn_json_int(const cJSON *item, long long lo, long long hi, long long *out);

// The same, clamped: a value below lo gives lo, above hi gives hi (an infinity too); a
// non-number or NaN gives def. For the places whose message says what a too-large value does.
long long zarn_json_int_clamped(const cJSON *item, long long lo, long long hi, long long def);

// The number as an integer of type T, over T's whole range (or [lo, hi] when given).
template <typename T>
bool zarn_json_int_as(const cJSON *item, T *out, long long lo = (long long)std::numeric_limits<T>::min(),
                      long long hi = (long long)std::numeric_limits<T>::max())
{
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(long long) &&
                      !(std::is_unsigned_v<T> && sizeof(T) == sizeof(long long)),
                  "the range must fit a long long");
    long long v = 0;
    if (!zarn_json_int(item, lo, hi, &v))
        return false;
    *out = static_cast<T>(v);
    return true;
}

// A value from outside as a log line shows it: a number as "%.15g" (cJSON would print an
// infinity as null), anything else as its JSON text, at most 32 characters of it.
std::string zarn_json_value_text(const cJSON *item);
