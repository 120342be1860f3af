// The rotating logger: the line format, the level gate, when the flush thread writes, the roll
// at the cap (newest lines kept, in order, within the cap), a file that cannot be opened, and
// that nothing buffered is lost when the process ends.
#include "my_logger.h"
#include "ventrel_testkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using ventrel_test::eventually;
using ventrel_test::fileText;

namespace {

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST(MyLogger, LineFormatAndLevelNames)
{
    const std::string line = MyLogger::formatLine(LogLevel::WARNING, false, "hello", "/a/b/c/file.cpp", 28);
    EXPECT_TRUE(zarn_test::re_match(line, R"(\[WARNING\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[file\.cpp:28\]hello\n)"))
        << line;
    EXPECT_NE(MyLogger::formatLine(LogLevel::INFO, false, "m", "plain.cpp", 7).find("][plain.cpp:7]m\n"), std::string::npos);
    struct {
        LogLevel level;
        bool offAsUnknown;
        const char *name;
    } rows[] = {{LogLevel::DEBUG, false, "DEBUG"},   {LogLevel::INFO, false, "INFO"},
                {LogLevel::WARNING, false, "WARNING"}, {LogLevel::ERROR, false, "ERROR"},
                {LogLevel::OFF, false, "OFF"},       {LogLevel::OFF, true, "UNKNOWN"},
                {static_cast<LogLevel>(9), false, "UNKNOWN"}};
    for (const auto &r : rows)
        EXPECT_STREQ(MyLogger::levelName(r.level, r.offAsUnknown), r.name);
}

class FileLogger : public ::testing::Test {
protected:
    std::string path() const { return root_.at("/ventrel.log"); }
    zarn_test::TempRoot root_;
};

TEST_F(FileLogger, GateAndFlushTimes)
{
    MyLogger logger(LogLevel::INFO, path(), maxFileSize, 1);
    logger.log(LogLevel::DEBUG, "dropped", __FILE__, __LINE__);
    logger.log(LogLevel::INFO, "single", __FILE__, __LINE__);
    // Nothing is written by the caller; the flush thread writes it within its interval.
    EXPECT_EQ(fileText(path()), "");
    ASSERT_TRUE(eventually([&] { return fileText(path()).find("single") != std::string::npos; }, 5s));
    EXPECT_EQ(fileText(path()).find("dropped"), std::string::npos);
}

TEST_F(FileLogger, HundredWaitingLinesAreWrittenAtOnce)
{
    MyLogger logger(LogLevel::INFO, path(), maxFileSize, 3600);
    for (int i = 0; i < 99; ++i)
        logger.log(LogLevel::INFO, "line " + std::to_string(i), "f.cpp", i);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fileText(path()), "") << "99 lines wait for the interval";
    logger.log(LogLevel::ERROR, "line 99", "f.cpp", 99);
    ASSERT_TRUE(eventually([&] { return linesOf(fileText(path())).size() == 100; }, 5s));
    EXPECT_NE(linesOf(fileText(path())).back().find("[ERROR]"), std::string::npos);
}

TEST_F(FileLogger, ExistingFileIsCountedAndAppended)
{
    root_.write("/ventrel.log", std::string(999, 'x') + "\n");
    {
        // A cap just above the old content: the first new line reaches it and rolls the file.
        MyLogger logger(LogLevel::INFO, path(), 1000 + 64, 3600);
        logger.log(LogLevel::INFO, "new", "f.cpp", 1);
        logger.flush();
        EXPECT_EQ(fileText(path()).substr(0, 1000), std::string(999, 'x') + "\n");
    }
    {
        MyLogger logger(LogLevel::INFO, path(), 1000 + 80, 3600);
        logger.log(LogLevel::INFO, std::string(40, 'y'), "f.cpp", 2);
        logger.flush();
    }
    // The roll cut the old 1000 bytes away and kept the newest lines whole.
    const auto lines = linesOf(fileText(path()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("]new"), std::string::npos);
    EXPECT_NE(lines[1].find(std::string(40, 'y')), std::string::npos);
}

TEST_F(FileLogger, RollKeepsTheNewestLinesWithinTheCap)
{
    constexpr size_t kCap = 8192;
    MyLogger logger(LogLevel::INFO, path(), kCap, 3600);
    for (int i = 0; i < 2000; ++i) {
        const std::string msg = "entry " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 50), '.');
        logger.log(LogLevel::INFO, msg, "roll.cpp", i);
        if (i % 37 == 0)
            logger.flush();
        ASSERT_LE(fileText(path()).size(), kCap) << "after entry " << i;
    }
    logger.flush();
    const std::string text = fileText(path());
    EXPECT_LE(text.size(), kCap);
    EXPECT_GT(text.size(), kCap / 2);
    const auto lines = linesOf(text);
    ASSERT_FALSE(lines.empty());
    // Whole lines only, newest last, consecutive entries.
    const std::string entry = R"(\[INFO\]\[[^\]]+\]\[roll\.cpp:(\d+)\]entry (\d+) \.*)";
    int previous = -1;
    for (const std::string &l : lines) {
        std::vector<std::string> m;
        ASSERT_TRUE(zarn_test::re_match(l, entry, &m)) << l;
        const int n = std::stoi(m[2]);
        if (previous >= 0) {
            EXPECT_EQ(n, previous + 1);
        }
        previous = n;
    }
    EXPECT_EQ(previous, 1999);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(FileLogger, RollDropsAtLeastTheTriggeringBytesOfOldLines)
{
    // Ten old lines of 99 characters (with line feeds 1000 bytes) and a cap of 1100: a line of
    // 120 bytes reaches the cap; the oldest lines go until at least 120 bytes are gone.
    std::string old;
    for (int i = 0; i < 10; ++i)
        old += std::string(99, static_cast<char>('a' + i)) + "\n";
    root_.write("/ventrel.log", old);
    MyLogger logger(LogLevel::INFO, path(), 1100, 3600);
    const std::string line = MyLogger::formatLine(LogLevel::INFO, false, "", "f.cpp", 1);
    logger.log(LogLevel::INFO, std::string(120 - line.size(), 'z'), "f.cpp", 1);
    logger.flush();
    const auto lines = linesOf(fileText(path()));
    // "a" and "b" (100 bytes each) are the fewest oldest lines that make 120 bytes.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines.front(), std::string(99, 'c'));
    EXPECT_NE(lines.back().find("zzz"), std::string::npos);
    EXPECT_LE(fileText(path()).size(), 1100u);
}

TEST_F(FileLogger, MissingDirectoryDropsLinesUntilItAppears)
{
    const std::string logPath = root_.at("/logs/ventrel.log");
    MyLogger logger(LogLevel::INFO, logPath, maxFileSize, 3600);
    logger.log(LogLevel::INFO, "lost", "f.cpp", 1);
    logger.flush();
    EXPECT_FALSE(std::filesystem::exists(logPath));
    std::filesystem::create_directories(root_.at("/logs"));
    logger.log(LogLevel::INFO, "kept", "f.cpp", 2);
    logger.flush();
    const std::string text = fileText(logPath);
    EXPECT_EQ(text.find("lost"), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST_F(FileLogger, NothingBufferedIsLostAtExit)
{
    // The program's logger in a child that logs and leaves at once, through exit().
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        MyLogger *l = MyLogger::getInstance(LogLevel::INFO, path());
        for (int i = 0; i < 50; ++i)
            l->log(LogLevel::INFO, "before exit " + std::to_string(i), "f.cpp", i);
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    const auto lines = linesOf(fileText(path()));
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_NE(lines.back().find("before exit 49"), std::string::npos);
}

TEST_F(FileLogger, ManyThreadsLineByLine)
{
    {
        MyLogger logger(LogLevel::INFO, path(), maxFileSize, 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < 500; ++i)
                    logger.log(LogLevel::INFO, "t" + std::to_string(t) + " " + std::to_string(i), "mt.cpp", i);
            });
        for (auto &th : threads)
            th.join();
    }
    const auto lines = linesOf(fileText(path()));
    EXPECT_EQ(lines.size(), 4000u);
    for (const std::string &l : lines)
        ASSERT_EQ(l.rfind("[INFO][", 0), 0u) << l;
}

TEST(MyLoggerDirect, WritesEachLineAtOnceToItsSink)
{
    std::vector<std::string> got;
    MyLogger logger(LogLevel::INFO, [&](const std::string &l) { got.push_back(l); }, true);
    logger.log(LogLevel::DEBUG, "no", "x.cpp", 1);
    logger.log(LogLevel::OFF, "off", "dir/x.cpp", 2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("[UNKNOWN]["), std::string::npos);
    EXPECT_NE(got[0].find("][x.cpp:2]off\n"), std::string::npos);
}

} // namespace
