// The plug-in table and plug-in updates in a test namespace: the table file, the version order
// and the targeted-build check on their own, then announcements as the cloud link republishes
// them on a real broker, with packs served by the simulated cloud's HTTPS server (a test CA made
// by the openssl command line) and the installed plug-ins loaded by the next conversion.
#include "services/json_hex_transfer.h"
#include "services/zarn_so.h"

#include "corvel_testkit.h"
#include "services_testkit.h"
#include "zarn_archive.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testfiles.h"
#include "zarn_testkit.h"
#include "zarn_utils.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::count_of;
using corvel_test::wait_log;
using zarn_test::LogCapture;
namespace fs = std::filesystem;

namespace {

using namespace services_test;

constexpr char kTable[] = "/data/taldero/data/so_config.json";
constexpr char kLib[] = "/data/taldero/data/lib";

std::string md5_of(const std::string &path) { return md5_hex(slurp(path)); }

// ---- the suite: one box, broker, file server and plug-in service for the whole program ----

class SoUpdate : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SuiteOptions o;
        o.file_server = ZARN_SIM_FILES;
        if (suite_open(o) == nullptr)
            return;
        files_ = suite().files.get();
        zarn_so_timing_set(200, 50);
        zarn_so_config_load();
        zarn_so_refresh_server();
        peer_ = corvel_test::mqtt_peer(*suite().broker, "so-peer", kMqttUser, kMqttPsw, {}).release();
    }
    static void TearDownTestSuite()
    {
        delete peer_;
        peer_ = nullptr;
        suite_close();
    }
    void SetUp() override { ZARN_REQUIRE_NS(); }

    static zarn_test::TempRoot &root() { return suite().root(); }

    // A gzip tar of (content, member name) pairs, written to a box path.
    static std::string pack(const std::string &box_path, const std::vector<std::pair<std::string, std::string>> &members)
    {
        std::vector<std::pair<std::string, std::string>> files;
        int n = 0;
        for (const auto &[content, name] : members) {
            const std::string src = "/var/tmp/member" + std::to_string(n++);
            root().write(src, content);
            files.emplace_back(root().at(src), name);
        }
        fs::create_directories(fs::path(root().at(box_path)).parent_path());
        EXPECT_EQ(zarn_archive_create_tgz(root().at(box_path), files), 0);
        return root().at(box_path);
    }

    // Serves a pack and returns its URL with the MD5 query (or the given one).
    static std::string serve(const std::string &name, const std::string &host_file, const std::string &md5 = "")
    {
        files_->put(name, slurp(host_file));
        return files_->url("/files/" + name) + "?m=" + (md5.empty() ? md5_of(host_file) : md5);
    }

    // What the cloud link republishes: the announcement sealed with the default key, as it is.
    static void announce(const std::string &mid, const std::string &rest, const std::string &json)
    {
        const std::string topic = "firmware/" + mid + "_880000000002/" + rest;
        ASSERT_TRUE(peer_->publish(topic, corvel_test::seal(product_get_copy(product_get_default_key), json)));
    }
    static std::string info(const std::string &mid, const std::string &url, const std::string &version,
                            const std::string &extension = "")
    {
        zarn_json_ptr j(cJSON_CreateObject());
        cJSON_AddStringToObject(j.get(), "mid", mid.c_str());
        cJSON_AddStringToObject(j.get(), "code", "880000000002");
        cJSON *so = cJSON_AddObjectToObject(j.get(), "so");
        cJSON_AddStringToObject(so, "fileHttps", url.c_str());
        cJSON_AddStringToObject(so, "version", version.c_str());
        if (!extension.empty())
            cJSON_AddStringToObject(so, "extention", extension.c_str());
        return zarn_json_print(j.get());
    }

    // Subscribes a model's numbered topic n (as a "number" message would) and waits until done.
    static void subscribe_number(LogCapture &log, const std::string &mid, int n)
    {
        const std::string topic = "firmware/" + mid + "_880000000002/" + std::to_string(n);
        if (log.contains("will subscribe topic " + topic))
            return;
        const int before = zarn_so_subscribed_count();
        zarn_json_ptr numbers(cJSON_CreateIntArray(&n, 1));
        so_mqtt_sub_list_add(mid.c_str(), numbers.get());
        ASSERT_TRUE(corvel_test::eventually([&] { return zarn_so_subscribed_count() > before; }, 10s));
        ASSERT_TRUE(wait_log(log, "will subscribe topic " + topic, 5s));
    }

    // Announces and waits until the dispatcher is done with the message.
    static void announce_handled(LogCapture &log, const std::string &mid, int n, const std::string &json)
    {
        subscribe_number(log, mid, n);
        const size_t done = count_of(log.text(), "json package analytic done!");
        announce(mid, std::to_string(n), json);
        ASSERT_TRUE(wait_log(log, "json package analytic done!", 20s, done + 1)) << log.text();
    }

    static std::string table_ver(const char *mid, const char *key = "ver")
    {
        zarn_json_ptr v(get_jsonValue_from_soConfg(mid, key));
        return cJSON_IsString(v.get()) ? std::string(v->valuestring) : "<none>";
    }

    static std::string convert(const char *mid)
    {
        char out[ZARN_PLUGIN_LAN_STATUS_BUF] = {0};
        return hex_to_json(mid, "x", out) < 0 ? "<fails>" : std::string(out);
    }

    static zarn_test::FileServer *files_;
    static zarn_test::TestMqtt *peer_;
};

zarn_test::FileServer *SoUpdate::files_ = nullptr;
zarn_test::TestMqtt *SoUpdate::peer_ = nullptr;

// ---- the table and the rules on their own ----

TEST_F(SoUpdate, TableIsCreatedSavedWholeAndNeverWrittenOverWhenItDidNotParse)
{
    LogCapture log;
    root().write(kTable, "");
    zarn_so_reset();
    ASSERT_EQ(zarn_so_config_load(), 0);
    EXPECT_TRUE(log.contains("read is fail form /data/taldero/data/so_config.json"));
    EXPECT_EQ(root().read(kTable), "{\n}");

    ASSERT_EQ(update_so_version("80001", "1.2.3"), 0);
    ASSERT_EQ(update_so_special_version("80001", "4"), 0);
    EXPECT_TRUE(log.contains("update  so version to 1.2.3 successfully!"));
    EXPECT_EQ(root().read(kTable), "{\n\t\"80001\":\t{\n\t\t\"ver\":\t\"1.2.3\",\n\t\t\"specialVer\":\t\"4\"\n\t}\n}");
    char out[16];
    EXPECT_EQ(get_soVersion_by_mid("80001", out, sizeof out), 0);
    EXPECT_STREQ(out, "1.2.3");
    EXPECT_EQ(get_soVersion_by_mid("80001", out, 5), -1); // does not fit
    EXPECT_EQ(get_soVersion_by_mid("80002", out, sizeof out), -1);
    EXPECT_TRUE(log.contains("so_config.json have not 80002 so  info"));
    EXPECT_NE(root().read("/var/commands.log").find("sync"), std::string::npos);

    // A reload reads back what was saved.
    zarn_so_reset();
    ASSERT_EQ(zarn_so_config_load(), 0);
    EXPECT_EQ(table_ver("80001", "specialVer"), "4");

    // Text that does not parse leaves no table; updates are refused and the file stays as it was.
    root().write(kTable, "{\"80001\": {\"ver\": ");
    zarn_so_reset();
    ASSERT_EQ(zarn_so_config_load(), 0);
    EXPECT_TRUE(log.contains("!!!!so config parse to json failed!!!!"));
    EXPECT_EQ(update_so_version("80001", "9.9.9"), -1);
    EXPECT_EQ(root().read(kTable), "{\"80001\": {\"ver\": ");

    root().write(kTable, "{}");
    zarn_so_reset();
    ASSERT_EQ(zarn_so_config_load(), 0);
}

TEST_F(SoUpdate, VersionsCompareAsThreeNumbers)
{
    struct Case {
        const char *first, *second;
        int want;
    } cases[] = {
        {"1.2.10", "1.2.9", 1}, {"1.2.9", "1.2.10", -1}, {"V1.0.0", "v1.0.0", 0}, {"2.0.0", "10.0.0", -1},
        {"1.0", "1.0.0", -2},   {"1.0.0", "1.0", -2},    {"x.1.2", "1.0.0", -2},  {"1.1.0", "1.0.99", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(so_version_compare(c.first, c.second), c.want) << c.first << " vs " << c.second;
}

TEST_F(SoUpdate, TargetedBuildCheckRefusalsWinOverSupport)
{
    struct Case {
        const char *ext;
        int want;
    } cases[] = {
        {R"({"supportMac":["02005e1020301234"],"unsupportMac":[],"supportVer":[]})", 0},
        {R"({"supportMac":[],"unsupportMac":[],"supportVer":["V2.011"]})", 0},
        {R"({"supportMac":["02005e1020301234"],"unsupportMac":["02005e1020301234"],"supportVer":[]})", -1},
        {R"({"supportMac":[],"unsupportMac":["v2.011"],"supportVer":["2.011"]})", -1}, // refused versions
        {R"({"supportMac":["0000"],"unsupportMac":[],"supportVer":["2.012"]})", -1},
        {"not json", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(soFile_update_extension_verify(c.ext, kHostId, "2.011"), c.want) << c.ext;
}

// ---- announcements over the bus ----

TEST_F(SoUpdate, NumberMessagesSubscribeEachNumberedTopicOnce)
{
    LogCapture log;
    // The host's own model was added at start.
    ASSERT_TRUE(corvel_test::eventually(
        [&] { return zarn_so_subscribed_count() > 0; }, 10s));
    const size_t done = count_of(log.text(), "json package analytic done!");
    int before = zarn_so_subscribed_count();
    so_mqtt_sub_list_add("30777", nullptr);
    ASSERT_TRUE(corvel_test::eventually([&] { return zarn_so_subscribed_count() > before; }, 10s));
    EXPECT_TRUE(log.contains("will subscribe topic firmware/30777_880000000002/number"));
    before = zarn_so_subscribed_count();
    announce("30777", "number", "[3,5]");
    ASSERT_TRUE(wait_log(log, "will subscribe topic firmware/30777_880000000002/5", 10s)) << log.text();
    EXPECT_TRUE(log.contains("will subscribe topic firmware/30777_880000000002/3"));
    announce("30777", "number", "[3,5,7,\"x\"]");
    ASSERT_TRUE(wait_log(log, "will subscribe topic firmware/30777_880000000002/7", 10s));
    ASSERT_TRUE(wait_log(log, "json package analytic done!", 5s, done + 2));
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "will subscribe topic firmware/30777_880000000002/3 , insert"), 1u);
    EXPECT_EQ(count_of(text, "will subscribe topic firmware/30777_880000000002/5 , insert"), 1u);

    // Refused: a model id that could name another topic, a payload not under the default key.
    so_mqtt_sub_list_add("30+#", nullptr);
    EXPECT_TRUE(log.contains("mid '30+#' is not a model id"));
    ASSERT_TRUE(peer_->publish("firmware/30777_880000000002/number", "[9]"));
    ASSERT_TRUE(wait_log(log, "decrypt failed!", 10s));
}

TEST_F(SoUpdate, AnnouncementInstallsACheckedPackAndANewerVersionReplacesIt)
{
    LogCapture log;
    const std::string lib = root().at(std::string(kLib) + "/lib70314.so");
    // Version 1.0.9 brings the plug-in that only converts statuses.
    const std::string v1 = serve("70314-a.tar.gz", pack("/var/packs/70314-a.tar.gz", {{slurp(ZARN_TEST_PLUGIN_PARTIAL), "lib70314.so"}}));
    announce_handled(log, "70314", 3, info("70314", v1, "1.0.9"));
    EXPECT_TRUE(log.contains("Version configuration information for the 70314 MID SO library does not exist."));
    EXPECT_TRUE(log.contains("so file md5 verify successfully!")) << log.text();
    EXPECT_EQ(table_ver("70314"), "1.0.9");
    EXPECT_EQ(convert("70314"), "partial");

    // A pack whose MD5 differs from the announced one stays in the temp folder, uninstalled.
    const std::string bad = serve("70314-b.tar.gz", pack("/var/packs/70314-b.tar.gz", {{slurp(ZARN_TEST_PLUGIN_ECHO), "lib70314.so"}}),
                                  std::string(32, 'a'));
    announce_handled(log, "70314", 3, info("70314", bad, "1.1.0"));
    EXPECT_TRUE(log.contains("so file md5 verify failed! file md5:"));
    EXPECT_EQ(table_ver("70314"), "1.0.9");
    EXPECT_EQ(convert("70314"), "partial");
    EXPECT_TRUE(root().exists("/data/taldero/data/so_file/temp/70314.tar.gz"));

    // 1.0.10 is newer than 1.0.9 (numbers, not text): the echoing plug-in replaces the first.
    const std::string v2 = serve("70314-c.tar.gz", pack("/var/packs/70314-c.tar.gz", {{slurp(ZARN_TEST_PLUGIN_ECHO), "lib70314.so"}}));
    announce_handled(log, "70314", 3, info("70314", v2, "1.0.10"));
    EXPECT_TRUE(log.contains("so version have newly,update"));
    EXPECT_EQ(table_ver("70314"), "1.0.10");
    EXPECT_EQ(convert("70314"), "hex_to_json|x");
    EXPECT_EQ(md5_of(lib), md5_of(ZARN_TEST_PLUGIN_ECHO));

    // Older and equal versions download nothing; nor does a URL without its MD5.
    const size_t gets = count_of(files_->log(), "GET /files/");
    announce_handled(log, "70314", 3, info("70314", v1, "1.0.2"));
    EXPECT_TRUE(log.contains("config version keeping "));
    announce_handled(log, "70314", 3, info("70314", v2, "1.0.10"));
    EXPECT_TRUE(log.contains("config version is compare"));
    announce_handled(log, "70314", 3, info("70314", files_->url("/files/70314-c.tar.gz"), "1.2.0"));
    EXPECT_TRUE(log.contains("get md5 value from url failed!!"));
    announce_handled(log, "70314", 3, info("70314", v2, "1.0"));
    EXPECT_TRUE(log.contains("version compare failed! ver1:1.0.10 ver2:1.0"));
    EXPECT_EQ(count_of(files_->log(), "GET /files/"), gets);
    EXPECT_EQ(table_ver("70314"), "1.0.10");
}

TEST_F(SoUpdate, PackOnlyOverVerifiedHttpsWithPlainMembers)
{
    LogCapture log;
    // A pack with a member in a folder, a link or a ".." name installs nothing.
    root().write("/var/tmp/x", "escaped");
    const std::string nested = serve("70315-a.tar.gz",
                                     pack("/var/packs/70315-a.tar.gz", {{slurp(ZARN_TEST_PLUGIN_ECHO), "lib70315.so"},
                                                                        {"evil", "../x"}}));
    announce_handled(log, "70315", 2, info("70315", nested, "1.0.0"));
    EXPECT_FALSE(root().exists(std::string(kLib) + "/lib70315.so"));
    EXPECT_FALSE(root().exists("/data/taldero/data/so_file/x"));
    EXPECT_EQ(table_ver("70315"), "<none>");

    // Plain http is never fetched.
    announce_handled(log, "70315", 2, info("70315", "http://localhost:8443/files/70315-a.tar.gz?m=" + std::string(32, 'b'),
                                           "1.0.0"));
    EXPECT_TRUE(log.contains("is no https URL, not downloaded"));
    EXPECT_EQ(table_ver("70315"), "<none>");
}

// A pack carries what its announcement names and nothing else: a model's pack its lib<mid>.so,
// a bundle's part for a model that model's plug-in, a bundle's configuration part the two
// tables. Any other member (another model's plug-in, kestrin's lib60.so among them) refuses the
// whole pack, and a model's pack without its plug-in installs nothing either.
TEST_F(SoUpdate, APackInstallsOnlyTheMembersItsAnnouncementNames)
{
    LogCapture log;
    root().write(std::string(kLib) + "/lib60.so", "kestrin's plug-in");
    root().write(std::string(kLib) + "/lib70399.so", "another model's plug-in");
    const std::string echo = slurp(ZARN_TEST_PLUGIN_ECHO);
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> members;
        const char *log;
    } refused[] = {
        {"kestrin's plug-in beside", {{echo, "lib70320.so"}, {"evil", "lib60.so"}},
         "member lib60.so is none of the pack's announced members, the pack is refused"},
        {"another model's plug-in only", {{"evil", "lib70399.so"}},
         "member lib70399.so is none of the pack's announced members"},
        {"a file of no plug-in", {{echo, "lib70320.so"}, {"{}", "mid_config.json"}},
         "member mid_config.json is none of the pack's announced members"},
        {"nothing at all", {}, "holds no lib70320.so, refused"},
    };
    int n = 0;
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        const std::string name = "70320-" + std::to_string(n++) + ".tar.gz";
        announce_handled(log, "70320", 5, info("70320", serve(name, pack("/var/packs/" + name, c.members)), "1.0.0"));
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        EXPECT_FALSE(root().exists(std::string(kLib) + "/lib70320.so"));
        EXPECT_EQ(table_ver("70320"), "<none>");
    }
    EXPECT_EQ(root().read(std::string(kLib) + "/lib60.so"), "kestrin's plug-in");
    EXPECT_EQ(root().read(std::string(kLib) + "/lib70399.so"), "another model's plug-in");

    // The plug-in alone installs, written plainly or as tar writes a folder's content.
    const std::string good = serve("70320-ok.tar.gz", pack("/var/packs/70320-ok.tar.gz", {{echo, "./lib70320.so"}}));
    announce_handled(log, "70320", 5, info("70320", good, "1.0.0"));
    EXPECT_EQ(table_ver("70320"), "1.0.0");
    EXPECT_EQ(convert("70320"), "hex_to_json|x");

    // In a host bundle a part for one model that carries another's plug-in, or a configuration
    // part with more than the two tables, refuses the bundle.
    const std::string host_before = table_ver("70501");
    const std::string cfg_ok = pack("/var/parts/m_cfg.tar.gz", {{R"({"70321":{"ver":"2.0.0"}})", "so_config.json"}});
    const std::string lib_ok = pack("/var/parts/lib70321.tar.gz", {{echo, "lib70321.so"}});
    struct Bundle {
        const char *what;
        std::string lib_part, cfg_part;
        const char *log;
    } bundles[] = {
        {"a model's part with lib60.so", pack("/var/parts/lib70321-60.tar.gz", {{echo, "lib70321.so"}, {"evil", "lib60.so"}}),
         cfg_ok, "member lib60.so is none of the pack's announced members"},
        {"a configuration part with a plug-in", lib_ok,
         pack("/var/parts/m_cfg-lib.tar.gz", {{R"({"70321":{"ver":"2.0.0"}})", "so_config.json"}, {"evil", "lib60.so"}}),
         "member lib60.so is none of the pack's announced members"},
    };
    for (const Bundle &b : bundles) {
        SCOPED_TRACE(b.what);
        const std::string name = "70501-m" + std::to_string(n++) + ".tar.gz";
        const std::string url = serve(name, pack("/var/packs/" + name, {{slurp(b.lib_part), "lib70321.tar.gz"},
                                                                       {slurp(b.cfg_part), "m_cfg.tar.gz"}}));
        announce_handled(log, "70501", 12, info("70501", url, "6.0." + std::to_string(n)));
        EXPECT_TRUE(log.contains(b.log)) << log.text();
        EXPECT_FALSE(root().exists(std::string(kLib) + "/lib70321.so"));
        EXPECT_EQ(table_ver("70501"), host_before);
    }
    EXPECT_EQ(root().read(std::string(kLib) + "/lib60.so"), "kestrin's plug-in");
}

// What the cloud can grow stays within its bound (a setting each): the numbers of one
// announcement, the topics subscribed on the two brokers, a pack's bytes.
TEST_F(SoUpdate, AnnouncementsAndPacksStayWithinTheirBounds)
{
    LogCapture log;
    // 33 numbers in one announcement are refused whole (32 unless "so_announce_numbers_max").
    const int before = zarn_so_subscribed_count();
    so_mqtt_sub_list_add("70330", nullptr);
    ASSERT_TRUE(wait_log(log, "will subscribe topic firmware/70330_880000000002/number", 10s));
    ASSERT_TRUE(corvel_test::eventually([&] { return zarn_so_subscribed_count() > before; }, 10s));
    std::string many = "[1";
    for (int i = 2; i <= 33; ++i)
        many += "," + std::to_string(i);
    many += "]";
    const size_t done = count_of(log.text(), "json package analytic done!");
    announce("70330", "number", many);
    ASSERT_TRUE(wait_log(log, "json package analytic done!", 20s, done + 1));
    EXPECT_TRUE(log.contains("firmware/70330_880000000002/number lists 33 numbers, more than 32 (so_announce_numbers_max), refused"));
    EXPECT_FALSE(log.contains("will subscribe topic firmware/70330_880000000002/1 "));

    // The topics: two more fit, the rest of the call is dropped with one line, and a further
    // model is not taken at all.
    const int now = zarn_so_topic_count();
    zarn_test::box_trust_ca(root(), *suite().pki, "\"so_subscriptions_max\": " + std::to_string(now + 2));
    const int three[] = {7, 8, 9};
    zarn_json_ptr numbers(cJSON_CreateIntArray(three, 3));
    so_mqtt_sub_list_add("70331", numbers.get());
    EXPECT_TRUE(log.contains("plug-in update topics at their bound of " + std::to_string(now + 2) +
                             " (so_subscriptions_max): 2 numbers of model 70331 dropped"));
    so_mqtt_sub_list_add("70332", nullptr);
    EXPECT_TRUE(log.contains("(so_subscriptions_max): model 70332 not subscribed"));
    EXPECT_EQ(zarn_so_topic_count(), now + 2);
    ASSERT_TRUE(wait_log(log, "will subscribe topic firmware/70331_880000000002/7", 10s));
    EXPECT_FALSE(log.contains("will subscribe topic firmware/70331_880000000002/8"));
    EXPECT_FALSE(log.contains("will subscribe topic firmware/70332_880000000002/number"));

    // A pack larger than "so_download_max_bytes" is cut off and installs nothing.
    const std::string echo = slurp(ZARN_TEST_PLUGIN_ECHO);
    const std::string url = serve("70331-a.tar.gz", pack("/var/packs/70331-a.tar.gz", {{echo, "lib70331.so"}}));
    const std::string big_enough = std::to_string(fs::file_size(root().at("/var/packs/70331-a.tar.gz")));
    zarn_test::box_trust_ca(root(), *suite().pki, "\"so_download_max_bytes\": 1000");
    announce_handled(log, "70331", 7, info("70331", url, "1.0.0"));
    EXPECT_TRUE(log.contains("the answer is larger than 1000 bytes, refused")) << log.text();
    EXPECT_TRUE(log.contains("download failed!"));
    EXPECT_FALSE(root().exists(std::string(kLib) + "/lib70331.so"));
    EXPECT_EQ(table_ver("70331"), "<none>");
    // At its exact size the same pack passes.
    zarn_test::box_trust_ca(root(), *suite().pki, "\"so_download_max_bytes\": " + big_enough);
    announce_handled(log, "70331", 7, info("70331", url, "1.0.0"));
    EXPECT_EQ(table_ver("70331"), "1.0.0");
    zarn_test::box_trust_ca(root(), *suite().pki, "");
}

TEST_F(SoUpdate, HostBundleInstallsNewerPartsAndIsRefusedWholeForOneBadMember)
{
    LogCapture log;
    const std::string cfg_table = R"({"70316":{"ver":"2.0.0"},"70317":{"ver":"1.0.0"}})";
    const std::string part_a = pack("/var/parts/lib70316.tar.gz", {{slurp(ZARN_TEST_PLUGIN_ECHO), "lib70316.so"}});
    const std::string part_b = pack("/var/parts/lib70317.tar.gz", {{slurp(ZARN_TEST_PLUGIN_PARTIAL), "lib70317.so"}});
    const std::string part_bad = pack("/var/parts/lib70318.tar.gz", {{"evil", "../../../x"}});
    const std::string cfg = pack("/var/parts/host_cfg.tar.gz", {{cfg_table, "so_config.json"}, {"{\"70316\":{\"type_value\":3}}", "mid_config.json"}});

    // One bad part: nothing of the bundle is installed and no version changes.
    const std::string bad = serve("70501-a.tar.gz", pack("/var/packs/70501-a.tar.gz", {{slurp(part_a), "lib70316.tar.gz"},
                                                                                        {slurp(part_bad), "lib70318.tar.gz"},
                                                                                        {slurp(cfg), "host_cfg.tar.gz"}}));
    const std::string host_before = table_ver("70501");
    announce_handled(log, "70501", 11, info("70501", bad, "5.0.0"));
    EXPECT_FALSE(root().exists(std::string(kLib) + "/lib70316.so"));
    EXPECT_FALSE(root().exists("/x"));
    EXPECT_EQ(table_ver("70316"), "<none>");
    EXPECT_EQ(table_ver("70501"), host_before);

    // A bundle member that leaves its folder refuses the bundle too.
    const std::string escaping =
        serve("70501-b.tar.gz", pack("/var/packs/70501-b.tar.gz", {{slurp(part_a), "lib70316.tar.gz"}, {"evil", "../x"}}));
    announce_handled(log, "70501", 11, info("70501", escaping, "5.0.1"));
    EXPECT_FALSE(root().exists(std::string(kLib) + "/lib70316.so"));
    EXPECT_FALSE(root().exists("/data/taldero/data/so_file/x"));
    EXPECT_EQ(table_ver("70501"), host_before);

    // A sound bundle: the parts its table names newer are installed, its settings replace the
    // per-model settings, and the host's model records the announced version.
    ASSERT_EQ(update_so_version("70317", "1.0.0"), 0);
    const std::string good = serve("70501-c.tar.gz", pack("/var/packs/70501-c.tar.gz", {{slurp(part_a), "lib70316.tar.gz"},
                                                                                         {slurp(part_b), "lib70317.tar.gz"},
                                                                                         {slurp(cfg), "host_cfg.tar.gz"}}));
    announce_handled(log, "70501", 11, info("70501", good, "5.0.2"));
    EXPECT_TRUE(log.contains("so config parse successfully ,waitting to update library"));
    EXPECT_EQ(table_ver("70316"), "2.0.0");
    EXPECT_EQ(convert("70316"), "hex_to_json|x");
    EXPECT_FALSE(root().exists(std::string(kLib) + "/lib70317.so")); // 1.0.0 is not newer
    EXPECT_EQ(table_ver("70501"), "5.0.2");
    EXPECT_EQ(root().read("/data/taldero/data/mid_config.json"), "{\"70316\":{\"type_value\":3}}");
}

TEST_F(SoUpdate, TargetedBuildsFollowTheirNumber)
{
    LogCapture log;
    ASSERT_EQ(update_so_version("70319", "1.0.0"), 0);
    ASSERT_EQ(update_so_special_version("70319", "4"), 0);
    const std::string url =
        serve("70319-a.tar.gz", pack("/var/packs/70319-a.tar.gz", {{slurp(ZARN_TEST_PLUGIN_ECHO), "lib70319.so"}}));
    const std::string allowed = std::string(R"({"supportMac":[")") + kHostId + R"("],"unsupportMac":[],"supportVer":[]})";
    const std::string refused = R"({"supportMac":[],"unsupportMac":[],"supportVer":["9.999"]})";

    announce_handled(log, "70319", 4, info("70319", url, "3.0.0"));
    EXPECT_TRUE(log.contains("this mid so config is special config,the input config is nornally ,ignore!"));
    announce_handled(log, "70319", 4, info("70319", url, "3.0.0", allowed));
    EXPECT_TRUE(log.contains("config version is compare"));
    announce_handled(log, "70319", 8, info("70319", url, "3.0.0", refused));
    EXPECT_TRUE(log.contains("exten verify failed!"));
    EXPECT_EQ(table_ver("70319", "specialVer"), "4");
    EXPECT_FALSE(root().exists(std::string(kLib) + "/lib70319.so"));

    announce_handled(log, "70319", 6, info("70319", url, "3.0.0", allowed));
    EXPECT_TRUE(log.contains("exten verify pass!"));
    EXPECT_EQ(table_ver("70319", "specialVer"), "6");
    EXPECT_EQ(table_ver("70319"), "3.0.0");
    EXPECT_EQ(convert("70319"), "hex_to_json|x");
}

} // namespace
