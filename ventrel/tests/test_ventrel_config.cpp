// The INI reader and the process-wide settings: the file's rules, its errors with their texts,
// the start-up wait for a file that comes late or never, and the missing-key error.
#include "app_config.h"
#include "ventrel_main.h"
#include "ventrel_testkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using ventrel_test::LogLines;

namespace {

// Returns the parse error's text, or "(no error)" when the text parses.
std::string errorOf(const std::string &text)
{
    try {
        std::istringstream in(text);
        Config c(in);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Config, ReadsTheFileByItsRules)
{
    std::istringstream in("top = before any section\n"
                          "  ; a comment\n"
                          "# another\n"
                          "\n"
                          "[ url_host ] trailing text is ignored\n"
                          "  sit  =  https://a.example/p?x=1;y=2  \n"
                          "prod=https://b.example ; not a comment\n"
                          "[scene]\n"
                          "k = first\n"
                          "k = second\n"
                          "empty =\n"
                          "\tinner = a  b\t c \r\n");
    // Shown rules: keys before any section belong to "", and only lines starting with ';' or '#'
    // are comments. Text after ']' is ignored and section names are trimmed. An inline ';' stays
    // in the value, and a repeated key keeps the last value. An empty value is allowed, and tabs
    // and a trailing \r are trimmed while inner spaces remain.
    Config c(in);
    struct Row {
        const char *section, *key, *value;
    } rows[] = {
        {"", "top", "before any section"},
        {"url_host", "sit", "https://a.example/p?x=1;y=2"},
        {"url_host", "prod", "https://b.example ; not a comment"},
        {"scene", "k", "second"},
        {"scene", "empty", ""},
        {"scene", "inner", "a  b\t c"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(c.get(r.section, r.key), r.value) << r.section << "." << r.key;
}

TEST(Config, ErrorsCarryTheirText)
{
    EXPECT_EQ(errorOf("[good]\n[broken section\nk = v\n"), "Invalid section header: [broken section");
    EXPECT_EQ(errorOf("[s]\n  no equals sign here  \n"), "Invalid line: no equals sign here");
    try {
        // A file that cannot be opened raises at construction, not at the first get.
        Config c(std::string("/nonexistent/app.conf"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Unable to open file: /nonexistent/app.conf");
    }
    std::istringstream in("[url_host]\nsit = x\n");
    Config c(in);
    try {
        c.get("url_host", "prod");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Option not found: url_host.prod");
    }
}

TEST(Config, TrimAndFileExists)
{
    EXPECT_EQ(Config::trim(" \t\r\n"), "");
    EXPECT_EQ(Config::trim("\t a b \n"), "a b");
    zarn_test::TempRoot root;
    root.write("/f", "x");
    EXPECT_TRUE(fileExists(root.at("/f")));
    // fileExists only checks that the path opens for reading, so a directory counts.
    EXPECT_TRUE(fileExists(root.path())); // a directory opens for reading too
    EXPECT_FALSE(fileExists(root.at("/missing")));
}

class Settings : public ::testing::Test {
protected:
    // Forgetting the settings before and after keeps each test starting unloaded and leaves no
    // loaded settings behind.
    void SetUp() override { hostConfigForget(); }
    void TearDown() override { hostConfigForget(); }
    // Whole at once, as the package installation puts it in place (a reader never sees a part).
    void writeAppConf(const std::string &text)
    {
        root_.write("/data/taldero/ventora/app.conf.new", text);
        // On one file system rename replaces the file in a single step.
        std::filesystem::rename(root_.at("/data/taldero/ventora/app.conf.new"), appConfPath());
    }
    zarn_test::TempRoot root_;
    LogLines log_;
};

TEST_F(Settings, NotLoadedYetIsAnError)
{
    try {
        getMyConfig();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "g_config未初始化，无法获取配置");
    }
}

TEST_F(Settings, LateFileIsLoadedAtTheNextLookAndOnlyOnce)
{
    std::thread writer([this] {
        std::this_thread::sleep_for(300ms);
        writeAppConf("[ver]\nscene = V1\n");
    });
    const auto start = std::chrono::steady_clock::now();
    // Up to 300 looks 100 ms apart; the file appears after about 300 ms, so the call returns well
    // under 2 s.
    hostConfigLoad(appConfPath(), 300, 100ms);
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(getMyConfig()->get("ver", "scene"), "V1");
    EXPECT_EQ(log_.count("配置文件加载成功，myConfig可用"), 1u);

    // A second load leaves the loaded copy as it is, whatever the file says now.
    Config *first = getMyConfig();
    root_.write("/data/taldero/ventora/app.conf", "[ver]\nscene = V2\n");
    hostConfigLoad(appConfPath(), 300, 100ms);
    // Neither a second load nor hostConfigInit replaces loaded settings; the same object and the
    // old value remain.
    hostConfigInit();
    EXPECT_EQ(getMyConfig(), first);
    EXPECT_EQ(getMyConfig()->get("ver", "scene"), "V1");
}

TEST_F(Settings, BrokenFileIsReadAgainUntilMendedOrTimedOut)
{
    root_.write("/data/taldero/ventora/app.conf", "[ver\nscene = V1\n");
    try {
        hostConfigLoad(appConfPath(), 3, 10ms);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "配置文件等待超时，myConfig无法初始化");
    }
    // Four looks: the first and one after each of the three waits.
    EXPECT_EQ(log_.count("配置文件解析失败，重试: Invalid section header: [ver"), 4u);
    // A parse failure is logged at WARNING level.
    EXPECT_NE(log_.text().find("[WARNING]"), std::string::npos);

    std::thread mend([this] {
        std::this_thread::sleep_for(200ms);
        writeAppConf("[ver]\nscene = V1\n");
    });
    // Up to 100 looks 50 ms apart; the file is mended after about 200 ms, so the wait ends with it
    // loaded.
    hostConfigLoad(appConfPath(), 100, 50ms);
    mend.join();
    EXPECT_EQ(getMyConfig()->get("ver", "scene"), "V1");
}

TEST_F(Settings, MissingFileTimesOut)
{
    try {
        hostConfigLoad(appConfPath(), 2, 10ms);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "配置文件等待超时，myConfig无法初始化");
    }
    // A missing file is waited for without any parse attempt, so no parse-failure line appears.
    EXPECT_FALSE(log_.contains("配置文件解析失败"));
}

} // namespace
