#include "zarn_settings.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

using zarn_test::LogCapture;
using zarn_test::TempRoot;

TEST(Settings, AbsentFileGivesTheDefaults)
{
    TempRoot root;
    EXPECT_EQ(zarn_setting_str("default_aes_key", "Tq5vN9wP!m2Zr6Lc"), "Tq5vN9wP!m2Zr6Lc");
    EXPECT_EQ(zarn_setting_int("n", 5), 5);
    EXPECT_TRUE(zarn_setting_bool("b", true));
}

TEST(Settings, FileValuesWinByType)
{
    TempRoot root;
    root.write("/etc/zarn/settings.json",
               R"({"mqtt_user":"box","can_transport":"userspace","port":1884,"verify":false,"n":"text"})");
    zarn_settings_reload();
    EXPECT_EQ(zarn_setting_str("mqtt_user", "test"), "box");
    EXPECT_EQ(zarn_setting_str("can_transport", "socketcan"), "userspace");
    EXPECT_EQ(zarn_setting_int("port", 1883), 1884);
    EXPECT_FALSE(zarn_setting_bool("verify", true));
    // A value of the wrong type falls back to the default rather than guessing.
    EXPECT_EQ(zarn_setting_int("n", 9), 9);
    EXPECT_EQ(zarn_setting_str("port", "d"), "d");
}

TEST(Settings, NumbersNoLongHoldsFallBackToTheDefault)
{
    TempRoot root;
    root.write("/etc/zarn/settings.json", R"({"big":1e19,"inf":1e999,"low":-1e19,"frac":2.9})");
    zarn_settings_reload();
    LogCapture cap;
    EXPECT_EQ(zarn_setting_int("big", 7), 7);
    EXPECT_EQ(zarn_setting_int("inf", 7), 7);
    EXPECT_EQ(zarn_setting_int("low", 7), 7);
    EXPECT_EQ(zarn_test::count_of(cap.text(), "is out of range, using 7"), 3u) << cap.text();
    EXPECT_EQ(zarn_setting_int("frac", 7), 2); // the fraction goes, as it always did
}

TEST(Settings, BrokenFileIsReportedAndIgnored)
{
    TempRoot root;
    root.write("/etc/zarn/settings.json", "{\"a\":");
    zarn_settings_reload();
    LogCapture cap;
    EXPECT_EQ(zarn_setting_str("a", "dflt"), "dflt");
    EXPECT_TRUE(cap.contains("is not a JSON object, using built-in settings"));
}

// The box's built-in keys and passwords: the settings module gives them, with the values the
// box has always used unless the settings file names others.
TEST(Settings, BuiltinDefaultsAndTheirSettings)
{
    {
        TempRoot root;
        EXPECT_EQ(zarn_default_aes_key(), "Tq5vN9wP!m2Zr6Lc");
        EXPECT_EQ(zarn_default_mqtt_user(), "test");
        EXPECT_EQ(zarn_default_mqtt_password(), "907381");
        EXPECT_EQ(zarn_default_redis_password(), "cueveSwo");
    }
    {
        TempRoot root;
        root.write("/etc/zarn/settings.json", R"({"default_aes_key": "0123456789abcdef", "mqtt_user_default": "u1",
            "mqtt_password_default": "p1", "redis_password_default": "r1"})");
        EXPECT_EQ(zarn_default_aes_key(), "0123456789abcdef");
        EXPECT_EQ(zarn_default_mqtt_user(), "u1");
        EXPECT_EQ(zarn_default_mqtt_password(), "p1");
        EXPECT_EQ(zarn_default_redis_password(), "r1");
    }
    // A default key of another length would break every "i" 1 envelope: the built-in one stays.
    TempRoot root;
    root.write("/etc/zarn/settings.json", R"({"default_aes_key": "short"})");
    LogCapture cap;
    EXPECT_EQ(zarn_default_aes_key(), "Tq5vN9wP!m2Zr6Lc");
    EXPECT_TRUE(cap.contains("default_aes_key must hold 16 characters, using the built-in key")) << cap.text();
}
