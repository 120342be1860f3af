/*
 * Checks how cJSON numbers become integers: a range-checked read, a clamped read with a default,
 * reads bounded by a target type, and short value texts for log lines. number() parses one JSON
 * text into an owning zarn_json_ptr. A non-number, null input or NaN is refused, or falls back to
 * the default in the clamped form.
 */
#include "zarn_json.h"
#include "zarn_json_number.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>

namespace {

zarn_json_ptr number(const char *text)
{
    return zarn_json_ptr(cJSON_Parse(text));
}

} // namespace

// A fraction is truncated toward zero before the range test, so -0.5 becomes 0 and fits [0, 10].
// 2^63 lies above LLONG_MAX and is refused, while -2^63 is exactly LLONG_MIN and accepted.
TEST(JsonNumber, RangeCheckedReads)
{
    struct Case {
        const char *text; // parsed as JSON
        long long lo, hi;
        bool ok;
        long long value;
    } cases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"11", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"3.9", 0, 10, true, 3},   // the fraction goes toward zero, as a cast
        {"-0.5", 0, 10, true, 0},  // truncates to 0, inside the range
        {"-3.9", -10, 10, true, -3},
        {"1e19", LLONG_MIN, LLONG_MAX, false, 0},
        {"-1e19", LLONG_MIN, LLONG_MAX, false, 0},
        {"9223372036854775808", LLONG_MIN, LLONG_MAX, false, 0}, // 2^63
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, true, LLONG_MIN},
        {"9007199254740992", LLONG_MIN, LLONG_MAX, true, 9007199254740992LL}, // 2^53
        {"1e999", LLONG_MIN, LLONG_MAX, false, 0}, // the parser makes an infinity
        {"-1e999", LLONG_MIN, LLONG_MAX, false, 0},
        {"4294967295", 0, UINT32_MAX, true, 4294967295LL},
        {"4294967296", 0, UINT32_MAX, false, 0},
        {"\"12\"", 0, 100, false, 0}, // a string is not a number
        {"null", 0, 100, false, 0},
        {"true", 0, 100, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        zarn_json_ptr j = number(c.text);
        ASSERT_NE(j, nullptr);
        // -777 is a sentinel: seeing it afterwards proves a refused read did not write the output.
        long long v = -777;
        EXPECT_EQ(zarn_json_int(j.get(), c.lo, c.hi, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -777); // untouched when refused
    }
    long long v = -777;
    EXPECT_FALSE(zarn_json_int(nullptr, 0, 1, &v));
    zarn_json_ptr nan(cJSON_CreateNumber(std::nan("")));
    EXPECT_FALSE(zarn_json_int(nan.get(), LLONG_MIN, LLONG_MAX, &v));
    EXPECT_EQ(v, -777);
}

// Numbers outside [0, 255] are pinned to the nearer bound (256 gives 255, -3 gives 0, either
// infinity gives its bound); strings and null give the default -1.
TEST(JsonNumber, ClampedReads)
{
    struct Case {
        const char *text;
        long long expect; // range [0, 255], default -1
    } cases[] = {
        {"0", 0}, {"255", 255}, {"256", 255}, {"-3", 0}, {"7.5", 7},
        {"1e19", 255}, {"-1e19", 0}, {"1e999", 255}, {"-1e999", 0},
        {"\"9\"", -1}, {"null", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        zarn_json_ptr j = number(c.text);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(zarn_json_int_clamped(j.get(), 0, 255, -1), c.expect);
    }
    zarn_json_ptr nan(cJSON_CreateNumber(std::nan("")));
    EXPECT_EQ(zarn_json_int_clamped(nan.get(), 0, 255, -1), -1);
}

// The range comes from the target type unless bounds are passed: uint8_t takes 0 to 255, int takes
// INT_MIN to INT_MAX, and the port read narrows uint16_t to 1 to 65535, so 0 is refused and 1813
// is kept.
TEST(JsonNumber, TypedReadsUseTheTypesRange)
{
    uint8_t b = 9;
    EXPECT_TRUE(zarn_json_int_as(number("255").get(), &b));
    EXPECT_EQ(b, 255);
    EXPECT_FALSE(zarn_json_int_as(number("256").get(), &b));
    EXPECT_FALSE(zarn_json_int_as(number("-1").get(), &b));
    EXPECT_EQ(b, 255);
    int i = 0;
    EXPECT_FALSE(zarn_json_int_as(number("2147483648").get(), &i));
    EXPECT_TRUE(zarn_json_int_as(number("-2147483648").get(), &i));
    EXPECT_EQ(i, INT_MIN);
    uint16_t port = 0;
    EXPECT_TRUE(zarn_json_int_as(number("1813").get(), &port, 1, 65535));
    EXPECT_FALSE(zarn_json_int_as(number("0").get(), &port, 1, 65535));
    EXPECT_EQ(port, 1813);
}

// Whole numbers print without a fraction, -1e19 prints as "-1e+19" and infinity as "inf"; the long
// object is cut to its first 32 characters with no marker added.
TEST(JsonNumber, ValueTextsForLogLines)
{
    const struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {"3000000000", "3000000000"},
        {"-1e19", "-1e+19"},
        {"1e999", "inf"},
        {"12.5", "12.5"},
        {"\"on\"", "\"on\""},
        {"true", "true"},
        {R"({"a":"0123456789012345678901234567890123456789"})", R"({"a":"01234567890123456789012345)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        zarn_json_ptr j(cJSON_Parse(c.text));
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(zarn_json_value_text(j.get()), c.shown);
    }
}
