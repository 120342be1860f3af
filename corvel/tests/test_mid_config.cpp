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
