#include "core/zarn_mid_config.h"
#include "zarn_log.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

using zarn_test::LogCapture;
using zarn_test::TempRoot;
using zarn_test::sh;

namespace {

// A box root with the data partition's folders, the log at INFO as corvel runs it.
struct Box : TempRoot {
    Box()
    {
        write("/data/taldero/data/lib/.keep", "");
        zarn_log_level_set(ZARN_LOG_INFO);
    }
    ~Box() { zarn_log_level_set(ZARN_LOG_WARN); }
};

int type_value(const char *mid)
{
    std::shared_ptr<const cJSON> tree = get_mid_config_json();
    const cJSON *m = tree ? cJSON_GetObjectItemCaseSensitive(tree.get(), mid) : nullptr;
    const cJSON *t = m ? cJSON_GetObjectItemCaseSensitive(m, "type_value") : nullptr;
    return cJSON_IsNumber(t) ? t->valueint : -1;
}

} // namespace

TEST(MidConfig, LoadReloadAndBrokenFiles)
{
    Box root;
    LogCapture cap;
    // Missing file: -1.
    EXPECT_EQ(zarn_mid_config_init(), -1);
    EXPECT_TRUE(cap.contains("read is fail form /data/taldero/data/mid_config.json"));

    root.write("/data/taldero/data/mid_config.json", R"({"60":{"type_value":1,"timers_max":8}})");
    ASSERT_EQ(zarn_mid_config_init(), 0);
    EXPECT_EQ(type_value("60"), 1);

    // A reader keeps its snapshot while a reload swaps the tree.
    std::shared_ptr<const cJSON> held = get_mid_config_json();
    root.write("/data/taldero/data/mid_config.json", R"({"60":{"type_value":2}})");
    ASSERT_EQ(zarn_mid_config_update(), 0);
    EXPECT_TRUE(cap.contains("mid configuration update successed\n\n"));
    EXPECT_EQ(type_value("60"), 2);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(held.get(), "60"), "type_value")->valueint,
              1);

    // A reload of a broken or vanished file keeps answering from the old tree.
    for (const char *bad : {"{not json", ""}) {
        root.write("/data/taldero/data/mid_config.json", bad);
        cap.clear();
        EXPECT_EQ(zarn_mid_config_update(), -1);
        EXPECT_TRUE(cap.contains("mid configuration update failed\n\n"));
        EXPECT_EQ(type_value("60"), 2);
    }

    // At start-up a file that is not JSON warns, leaves no tree, and start-up goes on.
    root.write("/data/taldero/data/mid_config.json", "{not json");
    cap.clear();
    EXPECT_EQ(zarn_mid_config_init(), 0);
    EXPECT_TRUE(cap.contains("!!!!mid config parse to json failed!!!!"));
    EXPECT_EQ(get_mid_config_json(), nullptr);
}

TEST(MidConfig, WaitingPackageIsAppliedOnce)
{
    Box root;
    LogCapture cap;
    EXPECT_EQ(zarn_subdev_config_upgrade_from_package(), 0);
    EXPECT_TRUE(cap.contains("Haven't devices config files need to upgrade!!!"));

    root.write("/pkg/mid_config.json", R"({"60":{"type_value":1}})");
    root.write("/pkg/lib60.so", "ELF");
    int st = 0;
    sh("tar -czf " + root.at("/data/taldero/taldero_config_V1.2.tar.gz") + " -C " + root.at("/pkg") +
           " mid_config.json lib60.so",
       &st);
    ASSERT_EQ(st, 0);
    cap.clear();
    EXPECT_EQ(zarn_subdev_config_upgrade_from_package(), 0);
    EXPECT_EQ(root.read("/data/taldero/data/mid_config.json"), R"({"60":{"type_value":1}})");
    EXPECT_EQ(root.read("/data/taldero/data/lib/lib60.so"), "ELF");
    EXPECT_FALSE(root.exists("/data/taldero/data/lib/mid_config.json"));
    EXPECT_FALSE(root.exists("/data/taldero/taldero_config_V1.2.tar.gz"));
    EXPECT_TRUE(cap.contains("executing command [tar -xzvf /data/taldero/taldero_config_V1.2.tar.gz -C "
                             "/data/taldero/data/lib/ && rm -rf /data/taldero/taldero_config_V1.2.tar.gz],result:"));
}

TEST(MidConfig, UnsafeOrBrokenPackageStaysAndFails)
{
    Box root;
    root.write("/pkg/x.json", "{}");
    int st = 0;
    sh("tar -czf " + root.at("/data/taldero/taldero_config_V2.tar.gz") + " -C " + root.at("/pkg") +
           " --transform='s,^,../../,' x.json",
       &st);
    ASSERT_EQ(st, 0);
    LogCapture cap;
    EXPECT_EQ(zarn_subdev_config_upgrade_from_package(), -1);
    EXPECT_TRUE(cap.contains("failed!!!"));
    EXPECT_TRUE(root.exists("/data/taldero/taldero_config_V2.tar.gz")) << "tried again at the next start";
    EXPECT_FALSE(root.exists("/data/x.json"));
}

// The package's JSON members move into the data folder: one named like a file the host keeps
// there would replace it (the parameter file holds the host's key and logins). Such a package
// is refused whole and changes nothing; it stays for the maintainer to see.
TEST(MidConfig, PackageThatWouldReplaceAHostFileIsRefusedWhole)
{
    const std::string params = "{\n\t\"randomkey\":\t\"OwnKeyOfTheHost1\"\n}";
    const char *names[] = {"zarn_params.json", "params_file_bk_3", "zarn_params_bk.json", "MACFile.config",
                           "so_config.json", "host.rdb", "fastcon_info.db", "appendonlydir/host.aof.manifest",
                           "sub/zarn_params.json"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        Box root;
        root.write("/data/taldero/data/zarn_params.json", params);
        root.write("/data/taldero/data/mid_config.json", "{\"old\":{}}");
        root.write("/pkg/mid_config.json", "{\"60\":{\"type_value\":1}}");
        root.write("/pkg/lib60.so", "ELF");
        root.write(std::string("/pkg/") + name, "{\"randomkey\":\"TakenOverKey0000\"}");
        int st = 0;
        sh("tar -czf " + root.at("/data/taldero/taldero_config_V3.tar.gz") + " -C " + root.at("/pkg") +
               " mid_config.json lib60.so " + name,
           &st);
        ASSERT_EQ(st, 0);
        LogCapture cap;
        EXPECT_EQ(zarn_subdev_config_upgrade_from_package(), -1);
        EXPECT_TRUE(cap.contains(std::string(name) + " would replace a file the host keeps itself")) << cap.text();
        EXPECT_EQ(root.read("/data/taldero/data/zarn_params.json"), params);
        EXPECT_EQ(root.read("/data/taldero/data/mid_config.json"), "{\"old\":{}}");
        EXPECT_FALSE(root.exists("/data/taldero/data/lib/lib60.so"));
        EXPECT_FALSE(root.exists("/data/taldero/data/lib/mid_config.json"));
        EXPECT_TRUE(root.exists("/data/taldero/taldero_config_V3.tar.gz"));
    }
}

// JSON files that were already in the plug-in folder move up too, as they always did, but one
// named like a host file stays where it is.
TEST(MidConfig, StrayHostFileInThePluginFolderIsNotMovedUp)
{
    Box root;
    root.write("/data/taldero/data/zarn_params.json", "{\"randomkey\":\"OwnKeyOfTheHost1\"}");
    root.write("/data/taldero/data/lib/zarn_params.json", "{\"randomkey\":\"TakenOverKey0000\"}");
    root.write("/data/taldero/data/lib/70317.json", "{\"model\":1}");
    root.write("/pkg/mid_config.json", "{\"60\":{}}");
    sh("tar -czf " + root.at("/data/taldero/taldero_config_V4.tar.gz") + " -C " + root.at("/pkg") + " mid_config.json");
    LogCapture cap;
    EXPECT_EQ(zarn_subdev_config_upgrade_from_package(), 0);
    EXPECT_EQ(root.read("/data/taldero/data/zarn_params.json"), "{\"randomkey\":\"OwnKeyOfTheHost1\"}");
    EXPECT_TRUE(root.exists("/data/taldero/data/lib/zarn_params.json"));
    EXPECT_TRUE(cap.contains("zarn_params.json stays in /data/taldero/data/lib/")) << cap.text();
    EXPECT_EQ(root.read("/data/taldero/data/mid_config.json"), "{\"60\":{}}");
    EXPECT_EQ(root.read("/data/taldero/data/70317.json"), "{\"model\":1}");
}

TEST(MidConfig, TwoPackagesTheNewestWins)
{
    Box root;
    root.write("/a/mid_config.json", "{\"v\":1}");
    root.write("/b/mid_config.json", "{\"v\":2}");
    sh("tar -czf " + root.at("/data/taldero/taldero_config_V1.0.tar.gz") + " -C " + root.at("/a") + " mid_config.json");
    sh("tar -czf " + root.at("/data/taldero/taldero_config_V1.1.tar.gz") + " -C " + root.at("/b") + " mid_config.json");
    LogCapture cap;
    EXPECT_EQ(zarn_subdev_config_upgrade_from_package(), 0);
    EXPECT_EQ(root.read("/data/taldero/data/mid_config.json"), "{\"v\":2}");
    EXPECT_TRUE(root.exists("/data/taldero/taldero_config_V1.0.tar.gz"));
    EXPECT_TRUE(cap.contains("taldero_config_V1.0.tar.gz ignored"));
}

// The piecewise reader gives the file back byte for byte whatever its length against the
// 100-byte pieces (zero bytes included), from where the file stands, and leaves it open.
TEST(MidConfig, PiecewiseReaderReturnsTheWholeRest)
{
    Box root;
    const std::string bytes = zarn_test::random_bytes(1037, 7) + std::string("\0tail", 5);
    for (size_t len : {size_t{0}, size_t{1}, size_t{100}, size_t{250}, bytes.size()}) {
        SCOPED_TRACE(len);
        root.write("/f.bin", bytes.substr(0, len));
        FILE *fp = fopen(root.at("/f.bin").c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        std::optional<std::string> text = zarn_mid_config_load(fp);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, bytes.substr(0, len));
        if (len > 10) {
            ASSERT_EQ(fseek(fp, 10, SEEK_SET), 0) << "the file is still open";
            EXPECT_EQ(zarn_mid_config_load(fp), bytes.substr(10, len - 10));
        }
        fclose(fp);
    }
    LogCapture cap;
    EXPECT_FALSE(zarn_mid_config_load(nullptr));
    // A stream that cannot be read (opened for writing only) is a failure, not an empty text.
    FILE *wo = fopen(root.at("/w.bin").c_str(), "wb");
    ASSERT_NE(wo, nullptr);
    EXPECT_FALSE(zarn_mid_config_load(wo));
    fclose(wo);
    EXPECT_TRUE(cap.contains("read file failed"));
}

TEST(MidConfig, BackupFolderListing)
{
    Box root;
    std::vector<std::string> names{"stale"};
    int count = -5;
    EXPECT_EQ(get_filenames(&names, &count), -1) << "no folder yet";
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(count, 0);

    const std::string longest(255, 'n');
    for (const std::string &n : {std::string("log_2.tar.gz"), std::string("log_1.tar.gz"), longest})
        root.write("/data/taldero/logs/backup/" + n, "x");
    sh("mkdir -p " + root.at("/data/taldero/logs/backup/sub"));
    ASSERT_EQ(get_filenames(&names, &count), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"log_1.tar.gz", "log_2.tar.gz", longest, "sub"}));
    EXPECT_EQ(count, 4);
    EXPECT_EQ(get_filenames(nullptr, &count), -1);
}
