/*
 * Tests for the logging layer, each reading what it printed through a LogCapture: the stamp
 * format, the level gate on the E/W/I/D/V macros, the category mask, hex dumps, the level-file
 * poller, the record log and JSON secret masking. Tests that change the global level or mask
 * create a LevelGuard first, so zarn_set_log, log_level and the host style are restored before the
 * next test. The out-of-memory case runs in a death-test child whose sink writes to standard
 * error.
 */
#include "zarn_log.h"
#include "zarn_testkit.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

// 2024-01-04 19:04:05 UTC, which the host prints as UTC+8.
constexpr time_t kStampTime = 1704395045;

// Takes a snapshot of the global level and category mask through its default member initialisers;
// declared first in a test, it is destroyed last, after the captures.
struct LevelGuard {
    int level = zarn_set_log;
    int mask = log_level;
    ~LevelGuard()
    {
        zarn_set_log = level;
        log_level = mask;
        // The style is reset to host rather than saved, so a test that switches to the bridge
        // style needs no cleanup of its own.
        zarn_log_style_set(ZARN_LOG_STYLE_HOST);
    }
};

} // namespace

TEST(Log, StampIsUtcPlusEightWithBlankPaddingWhateverTheTimeZone)
{
    LevelGuard g;
    for (const char *tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        setenv("TZ", tz, 1);
        tzset();
        // The clock is refreshed after each tzset so the stamp is rebuilt under the new zone. One
        // expected string for all three zones shows the stamp ignores TZ, and fields below ten are
        // padded with a space, not a zero.
        zarn_time_refresh_at(kStampTime);
        LogCapture cap;
        zarn_log_level_set(ZARN_LOG_INFO);
        zarn_log_line(ZARN_LOG_INFO, "func", 42, "text");
        EXPECT_EQ(cap.text(), "[2024- 1- 5  3: 4: 5][I][func][42]: text\n") << tz;
    }
    // Clearing TZ returns later tests to the system zone.
    unsetenv("TZ");
    tzset();
}

TEST(Log, MacrosCarryFunctionAndLine)
{
    LevelGuard g;
    zarn_log_level_set(ZARN_LOG_DEBUG);
    LogCapture cap;
    // The expected number is the macro's own line, so this must stay directly above ZARN_LOGW. The
    // function shows as TestBody because gtest puts the test body in that method.
    int line = __LINE__ + 1;
    ZARN_LOGW("value %d\n", 7);
    EXPECT_NE(cap.text().find("[W][TestBody][" + std::to_string(line) + "]: value 7\n"), std::string::npos)
        << cap.text();
}

TEST(Log, LevelGate)
{
    LevelGuard g;
    struct Case {
        int set;
        const char *expect; // tags that print, in E W I D V order
    } cases[] = {
        {ZARN_LOG_NONE, ""},      {ZARN_LOG_ERROR, "E"},     {ZARN_LOG_WARN, "EW"},
        {ZARN_LOG_INFO, "EWI"},   {ZARN_LOG_DEBUG, "EWID"},  {ZARN_LOG_VERBOSE, "EWIDV"},
    };
    for (const Case &c : cases) {
        zarn_log_level_set(static_cast<zarn_log_level_t>(c.set));
        LogCapture cap;
        ZARN_LOGE("e");
        ZARN_LOGW("w");
        ZARN_LOGI("i");
        ZARN_LOGD("d");
        ZARN_LOGV("v");
        std::string got;
        for (char t : std::string("EWIDV"))
            if (cap.contains(std::string("[") + t + "]"))
                got += t;
        EXPECT_EQ(got, c.expect) << "level " << c.set;
    }
}

TEST(Log, VerboseLinesHaveNoStamp)
{
    LevelGuard g;
    zarn_log_level_set(ZARN_LOG_VERBOSE);
    LogCapture cap;
    zarn_log_line(ZARN_LOG_VERBOSE, "f", 3, "x");
    // Verbose lines begin with a newline, a carriage return and a space in place of the bracketed
    // stamp.
    EXPECT_EQ(cap.text(), "\n\r [V][f][3]: x\n");
}

TEST(Log, InvalidArgumentLine)
{
    LevelGuard g;
    zarn_log_level_set(ZARN_LOG_ERROR);
    LogCapture cap;
    auto check = [](const char *name) -> int {
        ZARN_CHECK_ARG(name);
        return 0;
    };
    // On a null argument ZARN_CHECK_ARG returns -2 from the enclosing lambda and logs the failed
    // condition at error level.
    EXPECT_EQ(check(nullptr), -2);
    EXPECT_TRUE(cap.contains("[E]")) << cap.text();
    EXPECT_TRUE(cap.contains("]: <ZARN_ERR_INVALID_ARG> !(name)\n")) << cap.text();
}

TEST(Log, CategoryLinesFollowTheMask)
{
    LevelGuard g;
    zarn_time_refresh_at(kStampTime);
    zarn_set_log = ZARN_LOG_NONE; // the mask gates these lines, not the level
    log_level = LOGLEVEL_LED | LOGLEVEL_MQTT;
    LogCapture cap;
    zarn_log_category(LOGLEVEL_MQTT, "pub", 9, "sent\n");
    // LOGLEVEL_EVENT is not in the mask, so only the MQTT line prints. Its header is the stamp,
    // then function and line in one bracket, then the text __func__ and the function again.
    zarn_log_category(LOGLEVEL_EVENT, "ev", 10, "hidden\n");
    EXPECT_EQ(cap.text(), "[2024- 1- 5  3: 4: 5][pub 9]__func__[pub]:\nsent\n");
}

TEST(Log, BridgeStyleTag)
{
    LevelGuard g;
    zarn_log_style_set(ZARN_LOG_STYLE_BRIDGE);
    zarn_log_level_set(ZARN_LOG_INFO);
    LogCapture cap;
    zarn_log_line(ZARN_LOG_INFO, "f", 1, "x");
    // The bridge style keeps the stamp but follows it with the newline, carriage return and space
    // seen on verbose lines.
    EXPECT_TRUE(zarn_test::re_match(cap.text(), R"(\[\d{4}-[ \d]\d-[ \d]\d [ \d]\d:[ \d]\d:[ \d]\d\]\n\r \[I\]\[f\]\[1\]: x)"))
        << cap.text();
}

TEST(Log, HexDump)
{
    LevelGuard g;
    zarn_log_level_set(ZARN_LOG_INFO);
    LogCapture cap;
    const uint8_t bytes[] = {0x00, 0xab, 0x7f};
    zarn_log_buffer_hex("tag", bytes, 3);
    zarn_log_buffer_hex(nullptr, bytes, 1);
    // Each byte prints as two lowercase hex digits and a space, and each line ends with CR LF. A
    // null tag drops the "tag -> " prefix.
    EXPECT_EQ(cap.text(), "tag -> 00 ab 7f \r\n00 \r\n");
    zarn_log_level_set(ZARN_LOG_WARN);
    cap.clear();
    zarn_log_buffer_hex("tag", bytes, 3);
    // Hex dumps are gated at info, so with the level at warn nothing prints.
    EXPECT_EQ(cap.text(), "");
}

TEST(Log, LongMessagesAreNotCut)
{
    LevelGuard g;
    zarn_log_level_set(ZARN_LOG_INFO);
    LogCapture cap;
    std::string big(3000, 'x');
    ZARN_LOGI("%s|end", big.c_str());
    // The whole 3000-byte argument, followed by its suffix, must appear in a single capture.
    EXPECT_TRUE(cap.contains(big + "|end"));
}

TEST(LogLevelPoller, AppliesEachWrittenValueOnce)
{
    LevelGuard g;
    TempRoot root;
    std::string path = root.at("/loglevel.config");
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    struct Case {
        const char *text;
        int mask_after;
    } cases[] = {{"0", 0}, {"63\n", 63}, {"-1", 63}, {"abc", 0}, {"16", 16}};
    for (const Case &c : cases) {
        ASSERT_EQ(pwrite(fd, c.text, strlen(c.text), 0), static_cast<ssize_t>(strlen(c.text)));
        LogCapture cap;
        zarn_log_level_poll_once(fd);
        EXPECT_EQ(log_level, c.mask_after) << c.text;
        // Each poll logs the raw text it read and then truncates the file. A second poll with
        // nothing written therefore leaves the mask unchanged.
        EXPECT_TRUE(cap.contains(std::string("get char done read_ret:") + c.text)) << cap.text();
        struct stat st {};
        fstat(fd, &st);
        EXPECT_EQ(st.st_size, 0) << "the file is emptied after each read";
        // Nothing written: nothing changes.
        zarn_log_level_poll_once(fd);
        EXPECT_EQ(log_level, c.mask_after);
    }
    // Thirty-two characters or more never run past the buffer.
    std::string longtext(40, '7');
    ASSERT_EQ(pwrite(fd, longtext.data(), longtext.size(), 0), 40);
    zarn_log_level_poll_once(fd);
    close(fd);
}

TEST(RecordLog, AppendsStampTextAndNewline)
{
    TempRoot root;
    // A length of 6 includes the terminating NUL and 5 excludes it. Both calls must write the same
    // bytes, which the NUL search below checks.
    ASSERT_EQ(zarn_record_log("/rec.log", "reset", 6), 0);
    ASSERT_EQ(zarn_record_log("/rec.log", "reset", 5), 0);
    std::string text = root.read("/rec.log");
    // "[" ctime "\n" "]" text "\n", twice; the length with or without the NUL gives the same.
    EXPECT_EQ(zarn_test::re_all(text, R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n\]reset\n)").size(), 2u) << text;
    EXPECT_EQ(text.find('\0'), std::string::npos);

    LogCapture cap;
    zarn_set_log = ZARN_LOG_WARN;
    // A failed open returns -1 and logs the path at warn, which prints because zarn_set_log was
    // just raised to warn.
    EXPECT_EQ(zarn_record_log("/no/such/dir/x.log", "a", 1), -1);
    EXPECT_TRUE(cap.contains("/no/such/dir/x.log open fail!"));
}

// In the child the level is none, yet the out-of-memory line still prints with a W tag and the
// process exits with code 1.
TEST(LogDeath, OutOfMemoryLinePrintsWhateverTheLevelAndExits)
{
    // Death tests match standard error, so the child sends its log there.
    EXPECT_EXIT(
        {
            zarn_log_set_sink([](const char *t, size_t n) { (void)!write(2, t, n); });
            zarn_set_log = ZARN_LOG_NONE;
            ZARN_NOMEM(64);
        },
        testing::ExitedWithCode(1),
        R"(\[W\]\[TestBody\]\[[0-9]+\]:<ZARN_ERR_NO_MEM> Malloc size: 64, ptr: \(nil\))");
}

TEST(LogMask, SecretValuesNeverAppearWhole)
{
    // A plain string becomes eight asterisks whatever its length, and an empty string stays empty.
    EXPECT_STREQ(zarn_log_mask("Tq5vN9wP!m2Zr6Lc"), "********");
    EXPECT_STREQ(zarn_log_mask(""), "");
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {R"({"t":"bind","key":"abcdefgh12345678","mac":"x"})", R"({"t":"bind","key":"********","mac":"x"})"},
        {"{\n\t\"randomkey\":\t\"k1\",\n\t\"mqttPsw\":\t\"AB\\\"CD\",\n\t\"ts\":\t1\n}",
         "{\n\t\"randomkey\":\t\"********\",\n\t\"mqttPsw\":\t\"********\",\n\t\"ts\":\t1\n}"},
        {R"({"GnetKey":12345678,"n":[1,2]})", R"({"GnetKey":"********","n":[1,2]})"},
        {R"({"name":"key","v":"key"})", R"({"name":"key","v":"key"})"},
        {R"({"opToken":"tok)", R"({"opToken":"********")"},
        {R"({"Payload":{"AccessToken":"t0k3n","ApplianceId":"12"}})",
         R"({"Payload":{"AccessToken":"********","ApplianceId":"12"}})"},
        {"", ""},
    };
    // Values of key-like fields at any nesting depth become a quoted "********", even when the
    // value was a number, held an escaped quote or was unterminated. The same word used as a value
    // is left alone.
    for (const Case &c : cases)
        EXPECT_EQ(zarn_log_mask_json(c.in), c.out) << c.in;
}
