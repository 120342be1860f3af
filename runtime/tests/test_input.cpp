/*
 * Exercises the input checks that guard text taken from outside: model ids, device ids with a
 * caller's length limit, interface names, text that may stand between JSON quotes, a bounded copy,
 * and a search for cJSON items whose decoded text held a NUL. Most tests walk a table of cases,
 * comparing each zarn_input_* result and printing the text, or "(null)", when one fails.
 * LevelGuard holds the log level for a test, and LogCapture collects what gets logged so the
 * bounded copy's refusal line can be checked.
 */
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_testkit.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using zarn_test::LogCapture;

namespace {

// The member initializer reads the old level before the constructor body overwrites it, so the
// destructor restores whatever level was there before the scope began.
struct LevelGuard {
    int level = zarn_set_log;
    explicit LevelGuard(int l = ZARN_LOG_WARN) { zarn_set_log = l; }
    ~LevelGuard() { zarn_set_log = level; }
};

} // namespace

// Accepted ids here are 1 to 15 decimal digits and nothing else; signs, spaces at either end,
// underscores, letters and path pieces are refused.
TEST(Input, ModelIds)
{
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"0", true},
        {"70501", true},
        {"123456789012345", true},   // 15 digits
        {"1234567890123456", false}, // 16 digits
        {"", false},
        {nullptr, false},
        {"8050_1", false}, // virtual model ids never name a plug-in
        {"80a01", false},
        {" 80501", false},
        {"80501 ", false},
        {"-1", false},
        {"../60", false},
        {"60/..", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zarn_input_mid_ok(c.text), c.ok) << (c.text ? c.text : "(null)");
}

// Length is measured against max: with max 16, a 16-character id passes and a 17-character one
// fails. '/', '+', '#', whitespace, DEL and non-ASCII bytes are refused, while the punctuation in
// the last case is accepted.
TEST(Input, DeviceIds)
{
    struct Case {
        const char *text;
        size_t max;
        bool ok;
    } cases[] = {
        {"a1b2c3d4e5f61234", 16, true},
        {"a1b2c3d4e5f612345", 16, false}, // one too many
        {"miniApp", 16, true},
        {"x", 1, true},
        {"", 16, false},
        {nullptr, 16, false},
        {"dev/1", 16, false},
        {"dev+", 16, false},
        {"#", 16, false},
        {"dev 1", 16, false},
        {"dev\t1", 16, false},
        {"dev\n", 16, false},
        {"dev\x7f", 16, false},
        {"d\xc3\xa9v", 16, false}, // non-ASCII
        {"a-b_c.d:e~!", 16, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zarn_input_id_ok(c.text, c.max), c.ok) << (c.text ? c.text : "(null)") << " max " << c.max;
}

// Names of up to 15 characters pass; "." and ".." alone, spaces, '/', ':' and shell characters
// such as ';', '$', '`' and newline are refused.
TEST(Input, InterfaceNames)
{
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"main_mcan0", true},
        {"eth0.100", true},
        {"br-lan", true},
        {"abcdefghijklmno", true},   // 15, the kernel's longest
        {"abcdefghijklmnop", false}, // 16
        {"", false},
        {nullptr, false},
        {".", false},
        {"..", false},
        {"can0;reboot", false}, // a name the kernel takes but a shell would not
        {"can0 up", false},
        {"a/b", false},
        {"eth0:1", false},
        {"$(id)", false},
        {"can`x`", false},
        {"can\n0", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zarn_input_ifname_ok(c.text), c.ok) << (c.text ? c.text : "(null)");
}

TEST(Input, BoundedCopyRefusesInsteadOfCutting)
{
    LevelGuard g;
    LogCapture cap;
    // Nine bytes hold eight characters plus the terminator. The 'z' fill lets the later loop prove
    // the copy zeroes the tail rather than leaving old bytes.
    char field[9];
    memset(field, 'z', sizeof field);

    // Fits exactly: copied, terminated, the rest zeroed.
    ASSERT_EQ(zarn_copy_bounded(field, "12345678", "Gnetkey"), 0);
    EXPECT_STREQ(field, "12345678");
    ASSERT_EQ(zarn_copy_bounded(field, "ab", "Gnetkey"), 0);
    EXPECT_STREQ(field, "ab");
    for (size_t i = 2; i < sizeof field; ++i)
        EXPECT_EQ(field[i], '\0');
    EXPECT_EQ(cap.text(), "");

    // One too many: refused with the line, the field keeps its value.
    EXPECT_EQ(zarn_copy_bounded(field, "123456789", "Gnetkey"), -1);
    EXPECT_STREQ(field, "ab");
    EXPECT_TRUE(cap.contains("Gnetkey is too long (9 > 8)")) << cap.text();

    // Empty text and bad arguments.
    ASSERT_EQ(zarn_copy_bounded(field, "", "Gnetkey"), 0);
    EXPECT_STREQ(field, "");
    EXPECT_EQ(zarn_copy_bounded(field, nullptr, "Gnetkey"), -1);
    // A null destination or a zero size is refused even when the text would fit.
    EXPECT_EQ(zarn_copy_bounded(nullptr, 4, "a", "x"), -1);
    EXPECT_EQ(zarn_copy_bounded(field, 0, "", "x"), -1);
}

// Quote, backslash and control characters would need escaping, so they are refused; empty text is
// accepted and null is not.
TEST(Input, TextBetweenQuotes)
{
    const struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"eyJvcHQiOlsiUG93Il19", true}, {"", true},  {"V1.0.0", true},     {"a\"b", false},
        {"a\\b", false},               {"a\nb", false}, {"tab\tin", false}, {nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zarn_input_fits_between_quotes(c.text), c.ok) << (c.text ? c.text : "(null)");
}

// cJSON keeps a string cut at a NUL it decodes; the texts that held one are told apart from the
// shorter text by walking the source beside the tree.
TEST(Input, JsonTextsHoldingANul)
{
    // Subtracting one from sizeof drops only the literal's final terminator, so the NUL inside the
    // value stays in the std::string.
    static const char kRawNul[] = "{\"a\":\"x\0y\",\"b\":\"z\"}";
    const struct {
        const char *what;
        std::string json;
        std::vector<std::string> found; // the items found, by member name or array place
    } cases[] = {
        {"a value", R"({"a":"x","Gnetkey":"ab\u0000cdefg"})", {"Gnetkey"}},
        {"a member name", R"({"Gnetkey\u0000zz":"abcdefgh","b":1})", {"Gnetkey"}},
        {"nested in an array", R"({"rooms":[{"name":"a"},{"name":"b\u0000"}],"c":"\u00001"})", {"name", "c"}},
        {"a raw NUL byte", std::string(kRawNul, sizeof kRawNul - 1), {"a"}},
        {"a top-level text", R"("ab\u0000")", {"<root>"}},
        {"an escaped backslash before u0000", R"({"a":"\\u0000","b":"\"\u0000"})", {"b"}},
        {"other escapes", R"({"a":"\u0001\u00e9\ud83d\ude00\n","b":[1,true,null,"\u1000"]})", {}},
        {"trailing text after the value", R"({"a":"x"} "\u0000")", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Parsing by length rather than by terminator keeps the whole source, raw NUL included, in
        // front of the parser.
        zarn_json_ptr root(cJSON_ParseWithLength(c.json.data(), c.json.size()));
        ASSERT_TRUE(root);
        std::vector<std::string> found;
        for (const cJSON *item : zarn_input_json_nul_items(root.get(), c.json))
            found.emplace_back(item->string != nullptr ? item->string : "<root>");
        EXPECT_EQ(found, c.found);
    }
    // A tree without its text finds nothing (a handler called without the engine's text).
    zarn_json_ptr root(cJSON_Parse(R"({"a":"b\u0000c"})"));
    // With empty source text there is nothing to walk beside the tree, so the NUL-cut "b" is not
    // reported.
    EXPECT_TRUE(zarn_input_json_nul_items(root.get(), "").empty());
    EXPECT_TRUE(zarn_input_json_nul_items(nullptr, "{}").empty());
}
