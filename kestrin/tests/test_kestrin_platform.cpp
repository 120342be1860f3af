// Error names, check lines, the coloured logger, the UTC+8 stamp, the hex dump and the clocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "g_err.h"
#include "g_log.h"
#include "g_platform.h"
#include "kestrin_log_capture.h"
#include "zarn_testkit.h"

using kestrin_test::GLogCapture;

// Each row pairs a code with the name g_err_to_name must give. Some constants are declared but
// have no name row, and 0x108 sits just past the last general code; these, and -2, must all fall
// back to "UNKNOWN ERROR".
TEST(KestrinErr, NamesEveryRowAndUnknownForTheRest)
{
    struct Case {
        g_err_t code;
        const char *name;
    };
    const Case cases[] = {
        {0, "G_OK"},
        {-1, "G_FAIL"},
        {0x101, "G_ERR_NO_MEM"},
        {0x102, "G_ERR_INVALID_ARG"},
        {0x103, "G_ERR_INVALID_STATE"},
        {0x104, "G_ERR_INVALID_SIZE"},
        {0x105, "G_ERR_NOT_FOUND"},
        {0x106, "G_ERR_NOT_SUPPORTED"},
        {0x107, "G_ERR_TIMEOUT"},
        {0x2001, "G_ERR_FSM_OUT_OF_NUM"},
        {0x2002, "G_ERR_FSM_PTHREAD_FAIL"},
        {0x2003, "G_ERR_FSM_HANDLE_RETRY"},
        {0x3002, "G_ERR_TOOL_BUF_EMPTY"},
        {0x3003, "G_ERR_TOOL_BUF_FULL"},
        // Codes without a row.
        {G_ERR_TOOL_BUF_END, "UNKNOWN ERROR"},
        {G_ERR_FSM_HANDLE_AGAIN, "UNKNOWN ERROR"},
        {G_ERR_FSM_INIT_FAIL, "UNKNOWN ERROR"},
        {G_GIO_NEXT_IDLE, "UNKNOWN ERROR"},
        {G_GIO_NEXT_LOOP, "UNKNOWN ERROR"},
        {0x108, "UNKNOWN ERROR"},
        {-2, "UNKNOWN ERROR"},
    };
    // The code is streamed in hex on failure, so a broken row shows the same number as the table.
    for (const Case &c : cases)
        EXPECT_STREQ(g_err_to_name(c.code), c.name) << std::hex << c.code;
}

TEST(KestrinLogStamp, IsUtcPlusEightWhateverTheZone)
{
    // 2023-12-31 20:30:00 UTC reads 04:30 of the next day (and the next year).
    const time_t t = 1704054600;
    // The old value is copied into saved because a later setenv on the same variable may
    // invalidate the pointer getenv returned.
    const char *old_tz = getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    // One zone without offset, one west of UTC with daylight rules and one east of it. The stamp
    // must read the same in all three, so the formatter cannot rest on the process's local zone.
    for (const char *tz : {"UTC0", "EST5EDT", "JST-9"}) {
        setenv("TZ", tz, 1);
        // tzset makes the C library reread TZ after setenv; without it, a conversion through the
        // local zone could keep the previous zone and the loop would test nothing.
        tzset();
        // Twenty bytes hold "YYYY-MM-DD HH:MM:SS", which is 19 characters, plus the terminator.
        char buf[20];
        g_log_beijing_time_str_at(t, buf, sizeof(buf));
        EXPECT_STREQ(buf, "2024-01-01 04:30:00") << tz;
    }
    // The zone is restored, or removed if it was unset, so later tests see the environment they
    // started with.
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    char now[20];
    get_beijing_time_str(now, sizeof(now));
    // Only the shape is checked, since the current time is not known.
    EXPECT_TRUE(zarn_test::re_match(now, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) << now;
}

// For each level one regex must match the whole capture: newline, bracketed stamp, "\r\n", the
// level's ANSI colour, its letter, the tag in braces, three numbers as [a:b|c], the calling
// function and line, the message and the colour reset. The colour strings are regex fragments,
// which is why their '[' is escaped.
TEST(KestrinLog, LinesCarryStampColourLetterTagCountAndPlace)
{
    struct Case {
        int level;
        const char *colour;
        const char *letter;
    };
    const Case cases[] = {
        {GLOG_VERBOSE, "\033\\[0m", "V"},
        {GLOG_DEBUG, "\033\\[0;34m", "D"},
        {GLOG_INFO, "\033\\[0;32m", "I"},
        {GLOG_WARN, "\033\\[0;33m", "W"},
        {GLOG_ERROR, "\033\\[0;31m", "E"},
    };
    for (const Case &c : cases) {
        // A fresh capture at the lowest level for every row lets each level through and leaves
        // exactly one line in the text.
        GLogCapture cap(GLOG_VERBOSE);
        // Each level has its own macro, so the switch maps the row's level onto the matching call;
        // the default branch serves GLOG_ERROR.
        switch (c.level) {
        case GLOG_VERBOSE: G_LOGV("platform", "over %d", 7); break;
        case GLOG_DEBUG: G_LOGD("platform", "over %d", 7); break;
        case GLOG_INFO: G_LOGI("platform", "over %d", 7); break;
        case GLOG_WARN: G_LOGW("platform", "over %d", 7); break;
        default: G_LOGE("platform", "over %d", 7); break;
        }
        // The place reads "TestBody" because the body of a gtest TEST is the method of that name.
        const std::string line = std::string(R"(\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \r\n)") + c.colour +
                        c.letter + R"( \{platform\}\[\d+:\d+\|\d+\]\(TestBody:\d+\): over 7\n\x1b\[0m)";
        EXPECT_TRUE(zarn_test::re_match(cap.text(), line)) << c.letter << ": " << cap.text();
    }
}

TEST(KestrinLog, CountRisesWithEveryMessage)
{
    // Each call of g_log_cnt yields one more than the call before, as nothing is logged between
    // these two reads.
    uint32_t a = g_log_cnt();
    uint32_t b = g_log_cnt();
    EXPECT_EQ(b, a + 1);
}

TEST(KestrinLog, LevelFilterKeepsWarningsErrorsAndCheckLines)
{
    {
        // With the filter at WARN the info line is dropped, while warnings, errors and the check's
        // "[code]NAME expression: text" line pass.
        GLogCapture cap(GLOG_WARN);
        G_LOGI("platform", "info-line");
        G_LOGW("platform", "warn-line");
        G_LOGE("platform", "error-line");
        G_ERROR_CHECK_WITHOUT_ABORT(G_ERR_TIMEOUT);
        EXPECT_FALSE(cap.contains("info-line"));
        EXPECT_TRUE(cap.contains("warn-line"));
        EXPECT_TRUE(cap.contains("error-line"));
        EXPECT_TRUE(cap.contains("[0x107]G_ERR_TIMEOUT expression: G_ERR_TIMEOUT"));
    }
    {
        // At GLOG_MAX even plain errors are filtered, yet the check line still appears, tagged
        // "err" and coloured as an error. A code without a name row prints "UNKNOWN ERROR" beside
        // its hex value 0x3001.
        GLogCapture cap(GLOG_MAX);
        G_LOGE("platform", "error-line");
        // The macro yields the code it checked, so it can stand inside an expression.
        g_err_t rc = G_ERROR_CHECK_WITHOUT_ABORT(G_ERR_TOOL_BUF_END);
        EXPECT_EQ(rc, G_ERR_TOOL_BUF_END);
        EXPECT_FALSE(cap.contains("error-line"));
        // The stamp is matched loosely as 19 characters of digits, dashes, colons and spaces.
        const std::string line = R"(\n\[[-0-9: ]{19}\] \r\n\x1b\[0;31mE \{err\}\[\d+:\d+\|\d+\]\(TestBody:\d+\): )"
                        R"(\[0x3001\]UNKNOWN ERROR expression: G_ERR_TOOL_BUF_END\x1b\[0m)";
        EXPECT_TRUE(zarn_test::re_match(cap.text(), line)) << cap.text();
    }
}

TEST(KestrinLog, LoggingCheckIsSilentOnSuccessAndYieldsTheResult)
{
    GLogCapture cap(GLOG_VERBOSE);
    // On G_OK both check variants give G_OK back, write nothing, and the aborting one does not end
    // the process.
    EXPECT_EQ(G_ERROR_CHECK_WITHOUT_ABORT(G_OK), G_OK);
    EXPECT_EQ(G_ERROR_CHECK(G_OK), G_OK);
    EXPECT_EQ(cap.text(), "");
}

TEST(KestrinLogDeathTest, AbortCheckPrintsTheLineAndEnds)
{
    // The threadsafe style runs the dying statement in a fresh execution of the test binary
    // instead of a bare fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The logger writes to standard output; the death test reads standard error.
    auto to_stderr = [](const char *text, size_t len, void *) { fwrite(text, 1, len, stderr); };
    // The sink is set inside the dying block, so only the child process is redirected and the
    // parent's logger keeps writing to standard output.
    EXPECT_DEATH(
        {
            g_log_set_sink(to_stderr, nullptr);
            G_ERROR_CHECK(G_ERR_NO_MEM);
        },
        R"(\{err\}.*\(TestBody:[0-9]+\): \[0x101\]G_ERR_NO_MEM expression: G_ERR_NO_MEM)");
}

TEST(KestrinLog, HexDumpHasColumnHeaderAndRowsOfSixteen)
{
    GLogCapture cap(GLOG_VERBOSE);
    // A zero-length dump prints nothing, not even the column header.
    g_log_hex_print(GLOG_INFO, "platform", "", 0);
    EXPECT_EQ(cap.text(), "");

    // Eighteen bytes make one full row of sixteen and a second row of two.
    uint8_t data[18];
    for (int i = 0; i < 18; i++)
        data[i] = (uint8_t)(0xA0 + i);
    g_log_hex_print(GLOG_INFO, "platform", data, sizeof(data));
    // The header counts columns 00 to 15 in decimal, and each row begins with its row number (00,
    // 01), not a byte offset; every line ends in " \r\n".
    std::string want = "r\\c 00 01 02 03 04 05 06 07 08 09 10 11 12 13 14 15 \r\n\r\n"
                       "00  A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF \r\n"
                       "01  B0 B1 \r\n";
    EXPECT_EQ(cap.text(), want);
}

TEST(KestrinLog, HexDumpMacroPrintsLengthLineThenDumpByLevel)
{
    uint8_t data[3] = {1, 2, 3};
    {
        GLogCapture cap(GLOG_VERBOSE);
        G_LOG_HEXDUMP(GLOG_VERBOSE, "platform", data, sizeof(data));
        // The macro first prints the byte count as "hexdump<3>", then the rows.
        EXPECT_TRUE(cap.contains("hexdump<3>\r\n"));
        EXPECT_TRUE(cap.contains("00  01 02 03 \r\n"));
    }
    {
        GLogCapture cap(GLOG_INFO);
        // At an INFO filter a VERBOSE dump is dropped whole, the length line included.
        G_LOG_HEXDUMP(GLOG_VERBOSE, "platform", data, sizeof(data));
        EXPECT_EQ(cap.text(), "");
    }
}

TEST(KestrinPlatform, ClocksAgree)
{
    uint32_t stored = 0;
    // g_platform_time returns the seconds and also stores them through the pointer; a null pointer
    // is accepted, as the next line shows.
    uint32_t t = g_platform_time(&stored);
    EXPECT_EQ(t, stored);
    // The subtraction is unsigned, so a clock that stepped backwards would wrap to a huge value
    // and fail the check.
    EXPECT_EQ(g_platform_time(nullptr) - t <= 2, true);
    uint64_t us = g_platform_utime();
    // The microsecond wall clock divided down to seconds must agree with t within two seconds.
    EXPECT_LE(us / 1000000 - t, 2u);

    uint64_t m0 = g_platform_monotonic_utime();
    g_platform_msleep(20);
    uint64_t m1 = g_platform_monotonic_utime();
    // A 20 ms sleep must advance the monotonic microsecond clock by at least 20000.
    EXPECT_GE(m1 - m0, 20000u);
    uint32_t ms = g_platform_monotonic_time();
    // Read after m1, this value must lie between m1's whole seconds and one more, so it counts
    // whole seconds of the same monotonic clock.
    EXPECT_LE((uint64_t)ms, m1 / 1000000 + 1);
    EXPECT_GE((uint64_t)ms, m1 / 1000000);
}
