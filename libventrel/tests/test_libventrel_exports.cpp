// The shared library as a scene script meets it: its dynamic symbol table holds the interface
// and nothing else, a C program finds every function with dlsym (and none of the names built
// into it), and the calls made before the settings are loaded give their failure results on
// standard output in the logger's layout instead of ending the process.
#include "zarn_testkit.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace {

const std::set<std::string> kInterface = {"hostConfigInit",   "hostMqttInit",      "mqttPub",
                                          "selectHostDevice", "getAesKey",         "ventoraAesEncrypt",
                                          "ventoraAesDecrypt", "http_post",        "get_token",
                                          "dataTransport",    "getDeviceKey"};

constexpr const char kRandomKey[] = "Kq3vB8mN2xR5tY7w";

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace

TEST(LibventrelExports, DynamicSymbolTableHoldsTheInterfaceAlone)
{
    int status = -1;
    const std::string out = zarn_test::sh(std::string("nm -D --defined-only ") + LIBVENTREL_SO, &status);
    ASSERT_EQ(status, 0) << out;
    std::set<std::string> defined;
    for (const std::string &line : linesOf(out)) {
        std::istringstream words(line);
        std::string address, kind, name;
        words >> address >> kind >> name;
        if (!name.empty())
            defined.insert(name);
        EXPECT_EQ(kind, "T") << line;
    }
    EXPECT_EQ(defined, kInterface);

    // The cipher module's data are in the library, local to it.
    const std::string all = zarn_test::sh(std::string("nm --defined-only ") + LIBVENTREL_SO, &status);
    ASSERT_EQ(status, 0);
    for (const char *data : {"userkey", "aes_key"}) {
        const std::string local = std::string(R"((^|\n)[0-9a-f]+ [bd] )") + data + "(\n|$)";
        EXPECT_TRUE(zarn_test::re_search(all, local)) << data;
    }
}

TEST(LibventrelExports, ScriptLoaderFindsEveryFunctionAndEarlyCallsFailSoftly)
{
    zarn_test::TempRoot root;
    root.write("/data/taldero/ventora/app.conf", "[sqlite_path]\nsqlite_own = /data/taldero/ventora/ventora.db\n"
                                                 "[json_path]\nhost_json = /data/taldero/data/zarn_params.json\n");
    root.write("/data/taldero/data/zarn_params.json",
               std::string("{\"mqttUser\":\"a1b2c3d4e5f61234\",\"randomkey\":\"") + kRandomKey + "\"}", 0600);
    int status = -1;
    const std::string out = zarn_test::sh(zarn_test::emulator_for(DLSYM_CHECK) + " " + DLSYM_CHECK + " " + LIBVENTREL_SO + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;

    const std::vector<std::string> lines = linesOf(out);
    auto has = [&](const std::string &line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    // The application key needs no settings; everything that reads them gives its failure result.
    EXPECT_TRUE(has("before air: Hx4kWe7YbQ2nVs9G")) << out;
    EXPECT_TRUE(has("before host: ")) << out;
    EXPECT_TRUE(has("before devices: ")) << out;
    EXPECT_TRUE(has("before devkey: ")) << out;
    EXPECT_TRUE(has("before sync: returned")) << out;
    EXPECT_TRUE(has("before pub: returned")) << out;
    EXPECT_TRUE(has("opened: abc")) << out;
    EXPECT_TRUE(has("after host: " + std::string(kRandomKey))) << out;

    // Each refusal is one logger line: [LEVEL][local time][file:line]message.
    const std::string layout = R"(\[ERROR\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[ventora_interface\.cpp:\d+\])"
                            R"((getAesKey|selectHostDevice|getDeviceKey|dataTransport|mqttPub): )"
                            "g_config未初始化，无法获取配置";
    size_t refusals = 0;
    for (const std::string &line : lines)
        refusals += zarn_test::re_match(line, layout);
    EXPECT_EQ(refusals, 5u) << out;
    EXPECT_NE(out.find("[INFO]"), std::string::npos) << "the success line of the settings";
    // The key appears once: the program's own print of the result.
    EXPECT_EQ(zarn_test::count_of(out, kRandomKey), 1u) << out;
}
