/*
 * Checks the command helpers: zarn_executeCommand and zarn_command_output run a shell line and
 * return its output, and zarn_executeCommand_nonret returns the exit status. zarn_run_argv runs a
 * program from an argument vector without a shell, optionally feeding standard input, and
 * zarn_path puts ZARN_ROOT in front of absolute paths. Logged failures are read through
 * LogCapture. The stub test relies on use_stub_bin so that each command asked for is recorded in
 * /var/commands.log below the root.
 */
#include "zarn_command.h"
#include "zarn_json.h"

#include <algorithm>
#include <cstring>
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_testkit.h"

#include <cstdlib>
#include <gtest/gtest.h>

using zarn_test::LogCapture;
using zarn_test::TempRoot;

TEST(ExecuteCommand, ReturnsTheWholeOutput)
{
    // One 300-character line and many lines come back whole.
    zarn_cstr_ptr one(zarn_executeCommand("printf '%0300d' 0"));
    ASSERT_TRUE(one);
    EXPECT_EQ(strlen(one.get()), 300u);
    zarn_cstr_ptr many(zarn_executeCommand("seq 1 20000"));
    ASSERT_TRUE(many);
    EXPECT_EQ(std::string(many.get()).substr(0, 4), "1\n2\n");
    // seq prints one number per line, so 20000 line ends mean no line was lost or cut.
    EXPECT_EQ(std::count(many.get(), many.get() + strlen(many.get()), '\n'), 20000);
}

TEST(ExecuteCommand, NothingWrittenGivesNull)
{
    // No output yields a null pointer, not an empty string, and a null command does the same.
    EXPECT_EQ(zarn_executeCommand("true"), nullptr);
    EXPECT_EQ(zarn_executeCommand(nullptr), nullptr);
    EXPECT_FALSE(zarn_command_output("exit 0").has_value());
}

TEST(ExecuteCommand, FailingStatusIsReportedAndOutputKept)
{
    LogCapture cap;
    zarn_cstr_ptr out(zarn_executeCommand("echo partial; exit 3"));
    ASSERT_TRUE(out);
    EXPECT_STREQ(out.get(), "partial\n");
    // The log line reports the close status 3 and the command, while the output written before the
    // exit is still returned.
    EXPECT_TRUE(cap.contains("-------- close fail 3 ,cmd :echo partial; exit 3----------!!!!! \n")) << cap.text();

    cap.clear();
    EXPECT_EQ(zarn_executeCommand_nonret("exit 4"), 4);
    EXPECT_TRUE(cap.contains("close fail 4"));
    EXPECT_EQ(zarn_executeCommand_nonret("true"), 0);
}

TEST(RunArgv, NoShellSeesTheArguments)
{
    TempRoot root;
    // Text that a shell would expand or split stays one literal argument.
    std::string hostile = "a b; touch " + root.at("/pwned") + " $(id) `id` *";
    std::string out;
    EXPECT_EQ(zarn_run_argv({"printf", "%s", hostile}, &out), 0);
    EXPECT_EQ(out, hostile);
    EXPECT_FALSE(root.exists("/pwned"));
}

TEST(RunArgv, StatusAndMissingProgram)
{
    EXPECT_EQ(zarn_run_argv({"sh", "-c", "exit 7"}), 7);
    // A child killed by signal 9 reports 128 + 9 = 137, the shell's convention.
    EXPECT_EQ(zarn_run_argv({"sh", "-c", "kill -9 $$"}), 128 + 9);
    LogCapture cap;
    EXPECT_EQ(zarn_run_argv({"zarn-no-such-program-xyz"}), -1);
    // A missing program and an empty vector both give -1.
    EXPECT_EQ(zarn_run_argv({}), -1);
    std::string out = "old";
    EXPECT_EQ(zarn_run_argv({"true"}, &out), 0);
    // The output is replaced, not appended to, so a silent command leaves it empty.
    EXPECT_EQ(out, "");
}

TEST(RunArgv, InputFeedsStandardInput)
{
    std::string out;
    const std::string answer = "y \nsecond line\n";
    // The fourth argument is written to the program's standard input.
    EXPECT_EQ(zarn_run_argv({"cat"}, &out, false, &answer), 0);
    EXPECT_EQ(out, answer);
    // A command that never reads its input neither blocks nor kills the caller.
    EXPECT_EQ(zarn_run_argv({"true"}, &out, false, &answer), 0);
    const std::string big(64 * 1024, 'x');
    EXPECT_EQ(zarn_run_argv({"wc", "-c"}, &out, false, &big), 0);
    EXPECT_EQ(std::stoul(out), big.size());
    const std::string too_big(64 * 1024 + 1, 'x');
    // 65536 bytes of input are accepted and 65537 refused, so the input bound is exactly 64 KiB.
    EXPECT_EQ(zarn_run_argv({"cat"}, &out, false, &too_big), -1);
    // Without input the command reads an empty standard input.
    EXPECT_EQ(zarn_run_argv({"cat"}, &out), 0);
    EXPECT_EQ(out, "");
}

TEST(RunArgv, StubsRecordWhatWasAsked)
{
    TempRoot root;
    zarn_test::use_stub_bin();
    EXPECT_EQ(zarn_run_argv({"systemctl", "restart", "mosquitto"}), 0);
    EXPECT_EQ(zarn_executeCommand_nonret("killall udhcpc"), 0);
    // Commands from both the argument-vector and the shell-line helpers go to one log, in call
    // order.
    EXPECT_EQ(root.read("/var/commands.log"), "systemctl restart mosquitto\nkillall udhcpc\n");
}

TEST(BoxPath, RootPrefix)
{
    {
        TempRoot root;
        // Inside the TempRoot's scope, absolute paths gain its path as a prefix.
        EXPECT_EQ(zarn_path("/data/taldero/x"), root.path() + "/data/taldero/x");
        EXPECT_EQ(zarn_path("relative"), "relative");
    }
    unsetenv("ZARN_ROOT");
    EXPECT_EQ(zarn_path("/data/taldero/x"), "/data/taldero/x");
    setenv("ZARN_ROOT", "/r/", 1);
    // A trailing slash on ZARN_ROOT does not double the slash in the result.
    EXPECT_EQ(zarn_path("/etc/a"), "/r/etc/a");
    unsetenv("ZARN_ROOT");
}
