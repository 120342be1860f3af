// Converter plug-in calls: each entry loads the model's lib<mid>.so from the box's plug-in
// folder for one call of its export and unloads it again. Test plug-ins (plugins/) are copied
// into a temporary box root under the model ids the tests give them; whether a library is still
// loaded is read from this process's memory map.
#include "services/json_hex_transfer.h"

#include "corvel_testkit.h"
#include "zarn_log.h"
#include "zarn_testkit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using zarn_test::LevelGuard;
using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

namespace fs = std::filesystem;

constexpr char kEcho[] = "90001";
constexpr char kGate[] = "90003";
constexpr char kPartial[] = "90004";

class PluginCalls : public ::testing::Test {
protected:
    TempRoot root_;
    LevelGuard level_{ZARN_LOG_INFO};

    // Puts a built plug-in in place as lib<mid>.so.
    void install(const char *built, const std::string &mid)
    {
        corvel_test::install_plugin(root_.at("/data/taldero/data/lib"), built, mid);
    }
    std::string lib_path(const std::string &mid) const
    {
        return root_.at("/data/taldero/data/lib/lib" + mid + ".so");
    }
    // Whether a file of that path is mapped into this process.
    static bool loaded(const std::string &path)
    {
        std::ifstream maps("/proc/self/maps");
        std::stringstream all;
        all << maps.rdbuf();
        return all.str().find(path) != std::string::npos;
    }
};

// An output buffer filled with '#', to see whether a call wrote into it.
struct Out {
    std::vector<char> buf = std::vector<char>(1024, '#');
    char *c() { return buf.data(); }
    unsigned char *u() { return reinterpret_cast<unsigned char *>(buf.data()); }
    std::string text() const { return std::string(buf.data()); }
    bool untouched() const { return std::string(buf.begin(), buf.end()) == std::string(buf.size(), '#'); }
};

} // namespace

TEST_F(PluginCalls, EachEntryCallsItsExportOnceAndUnloads)
{
    install(ZARN_TEST_PLUGIN_ECHO, kEcho);
    struct Case {
        const char *name;
        int (*call)(Out &, const char *);
    } cases[] = {
        {"hex_to_json", [](Out &o, const char *in) { return hex_to_json(kEcho, in, o.c()); }},
        {"json_to_hex", [](Out &o, const char *in) { return json_to_hex(kEcho, in, o.u()); }},
        {"json_to_rawjson", [](Out &o, const char *in) { return json_to_rawjson(kEcho, in, o.c()); }},
        {"rawjson_to_json", [](Out &o, const char *in) { return rawjson_to_json(kEcho, in, o.u()); }},
    };
    const char *input = R"({"t":"cmd","opt":["Pow"],"p":[1]})";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Out out;
        const std::string want = std::string(c.name) + "|" + input;
        EXPECT_EQ(c.call(out, input), static_cast<int>(want.size()));
        EXPECT_EQ(out.text(), want);
        EXPECT_TRUE(log.contains(std::string("[I][") + c.name + "][")) << log.text();
        EXPECT_TRUE(log.contains("]: use " + lib_path(kEcho) + "\n")) << log.text();
        EXPECT_FALSE(log.contains("[W]")) << log.text();
        EXPECT_FALSE(loaded(lib_path(kEcho))) << "the plug-in stays loaded after the call";
    }
    // The probe itself sees a library this test holds.
    void *held = dlopen(lib_path(kEcho).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(held, nullptr) << dlerror();
    EXPECT_TRUE(loaded(lib_path(kEcho)));
    dlclose(held);
}

TEST_F(PluginCalls, ModelWithoutPluginFileFailsWithOneWarning)
{
    LogCapture log;
    Out out;
    EXPECT_EQ(json_to_hex("70999", "{}", out.u()), -1);
    EXPECT_TRUE(out.untouched());
    const std::string text = log.text();
    EXPECT_EQ(text.find("[W]"), text.rfind("[W]")) << text;
    EXPECT_TRUE(log.contains("[W][json_to_hex][")) << text;
    EXPECT_TRUE(log.contains(lib_path("70999") + ": cannot open shared object file")) << text;
}

// A model id names a file that is run as code: only 1 to 15 decimal digits may name one, so
// a plug-in planted where "../x" would lead is never loaded.
TEST_F(PluginCalls, ModelIdsThatAreNotDigitsNameNoFile)
{
    const fs::path planted = root_.at("/data/taldero/data/lib/lib..");
    fs::create_directories(planted);
    fs::copy_file(ZARN_TEST_PLUGIN_ECHO, planted / "x.so");
    install(ZARN_TEST_PLUGIN_ECHO, "123456789012345");
    install(ZARN_TEST_PLUGIN_ECHO, "1234567890123456");

    const char *refused[] = {"../x", "", "12a", " 1", "-1", "1234567890123456", nullptr};
    for (const char *mid : refused) {
        SCOPED_TRACE(mid ? mid : "(null)");
        LogCapture log;
        Out out;
        EXPECT_EQ(hex_to_json(mid, "{}", out.c()), -1);
        EXPECT_EQ(json_to_hex(mid, "{}", out.u()), -1);
        EXPECT_TRUE(out.untouched());
        EXPECT_TRUE(log.contains("is not a model id, no plug-in for it")) << log.text();
        EXPECT_FALSE(log.contains("]: use ")) << log.text();
    }
    EXPECT_FALSE(loaded((planted / "x.so").string()));

    Out out;
    EXPECT_GT(json_to_hex("123456789012345", "{}", out.u()), 0) << "15 digits name a plug-in";
}

TEST_F(PluginCalls, MissingArgumentsAreRefusedBeforeLoading)
{
    install(ZARN_TEST_PLUGIN_ECHO, kEcho);
    LogCapture log;
    Out out;
    EXPECT_EQ(hex_to_json(kEcho, nullptr, out.c()), -1);
    EXPECT_EQ(json_to_hex(kEcho, "{}", nullptr), -1);
    EXPECT_TRUE(out.untouched());
    EXPECT_TRUE(log.contains("json_to_hex of mid 90001 without input or output buffer")) << log.text();
    EXPECT_FALSE(log.contains("]: use ")) << log.text();
}

// A plug-in without the export is unloaded again: once the file is replaced, the next call
// loads the new one (a library still loaded under the same name would be reused instead).
TEST_F(PluginCalls, MissingExportFailsAndTheLibraryIsUnloaded)
{
    install(ZARN_TEST_PLUGIN_PARTIAL, kPartial);
    LogCapture log;
    Out out;
    EXPECT_EQ(json_to_hex(kPartial, "{}", out.u()), -1);
    EXPECT_TRUE(out.untouched());
    EXPECT_TRUE(log.contains("undefined symbol: json_to_hex")) << log.text();
    EXPECT_FALSE(loaded(lib_path(kPartial)));
    EXPECT_EQ(hex_to_json(kPartial, "{}", out.c()), 7);
    EXPECT_EQ(out.text(), "partial");

    install(ZARN_TEST_PLUGIN_ECHO, kPartial);
    Out again;
    EXPECT_EQ(json_to_hex(kPartial, "{}", again.u()), static_cast<int>(strlen("json_to_hex|{}")));
    EXPECT_EQ(again.text(), "json_to_hex|{}");
}

TEST_F(PluginCalls, TwoCallsAtOnceBothSucceedAndTheLastUnloads)
{
    install(ZARN_TEST_PLUGIN_GATE, kGate);
    int rc[2] = {0, 0};
    Out out[2];
    {
        std::vector<std::jthread> callers;
        for (int k = 0; k < 2; ++k)
            callers.emplace_back([&, k] { rc[k] = json_to_hex(kGate, "{}", out[k].u()); });
    }
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(rc[k], 4) << "call " << k << " did not meet the other inside the plug-in";
        EXPECT_EQ(out[k].text(), "gate");
    }
    EXPECT_FALSE(loaded(lib_path(kGate)));
}
