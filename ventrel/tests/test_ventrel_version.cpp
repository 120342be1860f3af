// The script version check: the version comparison table and the decision over the versions the
// host row keeps, in a real SQLite file.
#include "init_modules.h"
#include "my_database.h"
#include "ventrel_testkit.h"
#include "version_check.h"

#include <gtest/gtest.h>

namespace {

// Flag 1 expects true only when cloud is higher; flags 0 and 7 expect true when local equals or
// exceeds cloud; unequal part counts compare false, parts compare as numbers, and the leading
// letter is not compared.
TEST(Versions, CompareTable)
{
    struct Case {
        const char *local, *cloud;
        int flag;
        bool result;
    } cases[] = {
        {"V1.0.3", "V1.0.4", 1, true},  {"V1.0.4", "V1.0.4", 1, false}, {"V1.1.0", "V1.0.9", 1, false},
        {"V1.0.0", "V1.0.0", 0, true},  {"V1.0.0", "V1.0.1", 0, false}, {"V1.2.0", "V1.1.9", 0, true},
        {"V1.0", "V1.0.0", 0, false},   {"V1.0", "V1.0.0", 1, false},   {"X2.0", "V1.9", 0, true},
        {"V1.9.0", "V1.10.0", 1, true}, {"V1.10.0", "V1.9.0", 7, true}, {"V", "V", 1, false},
    };
    // Prints the row's inputs, so a failure names its case.
    for (const Case &c : cases)
        EXPECT_EQ(compareVersions(c.local, c.cloud, c.flag), c.result) << c.local << " " << c.cloud << " " << c.flag;
    // An empty version and a non-numeric part must throw, not compare.
    EXPECT_THROW(compareVersions("", "V1", 1), std::invalid_argument);
    EXPECT_THROW(compareVersions("V1.a", "V1.0", 1), std::invalid_argument);
}

TEST(Versions, UpdateCheckOverTheHostRow)
{
    ventrel_test::ConfBox conf;
    ventrel_test::LogLines log;
    { InitModules tables(conf.database()); }
    // The tables exist but hold no host row yet.
    EXPECT_FALSE(updateCheck("v1.0.0", "V1.0.4", conf.database())) << "no host row: no update";
    {
        MyDatabase db(conf.database());
        // Empty versions come first, so the check must skip this row and use the next.
        db.operateOne("insert into host_info (host_ver, scene_ver) values (?, ?)", {"", ""});
        db.operateOne("insert into host_info (host_ver, scene_ver) values (?, ?)", {"v1.2.0", "V1.0.3"});
    }
    // Cloud Air v1.1.9 below the row's v1.2.0 counts as an update.
    EXPECT_TRUE(updateCheck("v1.1.9", "V1.0.4", conf.database())) << "the first row with values counts";
    EXPECT_TRUE(log.contains("CommunicationServer: local Air version: v1.2.0, cloud Air version: v1.1.9, Start check script ver..........."));
    log.clear();
    // Cloud Air above local ends the check before the script versions are read.
    EXPECT_FALSE(updateCheck("v1.3.0", "V1.0.4", conf.database()));
    EXPECT_TRUE(log.contains("AirScripts don't need update........"));
    EXPECT_FALSE(log.contains("Script version")) << "the script versions are not looked at";
    // Equal Air versions hand over to the script versions, which are equal too.
    EXPECT_FALSE(updateCheck("v1.2.0", "V1.0.3", conf.database()));
    EXPECT_TRUE(log.contains("CommunicationServer: local Script version: V1.0.3, cloud Script version: V1.0.3, AirScripts don't need update........"));
}

} // namespace
