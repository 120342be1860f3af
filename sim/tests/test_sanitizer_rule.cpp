// The sanitizer builds' rule (sim/testkit/sanrun): a test fails when a sanitizer report was made
// by any program of its process tree, whatever the test's status, even where that program's
// output went to a log file nobody reads and it was killed rather than waited for. Shown with
// reports the build's own runtime makes in a started program and in a child of that one.
#include "zarn_testkit.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;

namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARN_RULE_TSAN 1
#endif
#endif

// The report zarn_san_report makes, and the status its runtime then ends it with.
#ifdef ZARN_RULE_TSAN
const char *const kReport = "WARNING: ThreadSanitizer: data race";
const int kReportStatus = 66;
#else
const char *const kReport = "runtime error: shift exponent 40 is too large for 32-bit type 'int'";
const int kReportStatus = 1;
#endif

struct RuleRun {
    int status = -1;
    std::string output;
};

class SanitizerRule : public ::testing::Test {
protected:
    // sanrun over zarn_san_report ARGS, as a test's registration runs it; its output is the run's
    // own and kept from this test's (which ctest checks for reports too).
    RuleRun run(const std::string &args)
    {
        RuleRun r;
        r.output = zarn_test::sh(std::string(ZARN_SANRUN) + " " + ZARN_SANITIZER_REPORTS_FILE + " " +
                                     folder_ + " " + ZARN_SAN_REPORT + " " + args + " 2>&1",
                                 &r.status);
        return r;
    }
    std::string log(const std::string &name) const { return root_.path() + "/" + name; }

    zarn_test::TempRoot root_;
    const std::string folder_ = root_.path() + "/reports";
};

TEST_F(SanitizerRule, AReportOfAStartedProgramOrItsChildFailsTheRun)
{
    for (const std::string &args : {"start " + log("child.log") + " report",
                                    "start " + log("outer.log") + " start " + log("inner.log") + " report"}) {
        SCOPED_TRACE(args);
        const RuleRun r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.output.find(kReport), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("== sanrun: a sanitizer report above"), std::string::npos) << r.output;
    }
    // The report went to the run's file, not to the log the program was given.
    EXPECT_EQ(zarn_test::file_text(log("child.log")).find(kReport), std::string::npos);
    EXPECT_EQ(zarn_test::file_text(log("inner.log")).find(kReport), std::string::npos);
}

#ifndef ZARN_RULE_TSAN
TEST_F(SanitizerRule, ALeakReportedAtAStartedProgramsExitFailsTheRun)
{
    const RuleRun r = run("start " + log("child.log") + " leak");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << r.output;
}
#endif

// A runtime stopped while it prints leaves only the report's first lines: each alone fails the
// run. Other output of a runtime (a warning that is no report) is shown and passes.
TEST_F(SanitizerRule, ALoneFirstLineOfAReportFailsTheRun)
{
    const struct {
        const char *line;
        bool fails;
    } rows[] = {
        {"==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010", true},
        {"==7==ERROR: LeakSanitizer: detected memory leaks", true},
        {"x.cpp:3:5: runtime error: signed integer overflow", true},
        {"WARNING: ThreadSanitizer: data race (pid=7)", true},
        {"AddressSanitizer:DEADLYSIGNAL", true},
        {"ThreadSanitizer:DEADLYSIGNAL", true},
        {"==7==AddressSanitizer: CHECK failed: asan_allocator.cpp:190 \"((res)) != (0)\"", true},
        {"FATAL: ThreadSanitizer: unexpected memory mapping 0x7f0000000000-0x7f0000001000", true},
        {"==7==WARNING: ASan is ignoring requested __asan_handle_no_return", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        const RuleRun r = run("start " + log("child.log") + " line '" + row.line + "'");
        EXPECT_EQ(r.status != 0, row.fails) << r.output;
        EXPECT_NE(r.output.find(row.line), std::string::npos) << r.output;
    }
}

TEST_F(SanitizerRule, ACleanRunPassesAndLeavesNoReportFolder)
{
    const RuleRun r = run("start " + log("child.log") + " clean");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    // Every run, failed or not, removes its own folder of report files.
    run("start " + log("child.log") + " report");
    EXPECT_TRUE(fs::is_directory(folder_));
    EXPECT_TRUE(fs::is_empty(folder_));
}

// The test's own status stays when it failed anyway.
TEST_F(SanitizerRule, AFailedRunKeepsItsStatus)
{
    EXPECT_EQ(run("nothing-to-do").status, 2);
    EXPECT_EQ(run("report").status, kReportStatus);
}

} // namespace
