// The test namespaces and the box's broker: every integration test stands on these.
#include "zarn_testbox.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace std::chrono_literals;
using zarn_test::TestBox;
using zarn_test::TestMqtt;

TEST(TestNamespace, HasItsOwnEth0AndStubs)
{
    ZARN_REQUIRE_NS();
    // The MAC read here is the fixed address the namespace gives its eth0, so a host's own
    // interface would not match.
    std::ifstream mac("/sys/class/net/eth0/address");
    std::string text;
    std::getline(mac, text);
    EXPECT_EQ(text, "02:00:5e:10:20:30");
    EXPECT_EQ(getpid(), 1) << "the test is PID 1 of its own namespace";
    TestBox box;
    // A machine-changing command resolves to the recording stub.
    std::string where = zarn_test::sh("command -v reboot");
    // command -v prints the path the shell would run, so finding the sim bin directory in it shows
    // the stub is chosen over any real reboot.
    EXPECT_NE(where.find("/sim/bin/reboot"), std::string::npos) << where;
}

TEST(TestNamespace, PublishAndReceiveThroughTheBroker)
{
    ZARN_REQUIRE_NS();
    TestBox box;
    TestMqtt sub(box.mqtt().uri(), "sub-1");
    // Subscribing first means the message published below has a receiver; the # wildcard covers
    // /jsonStatus/h/d.
    ASSERT_TRUE(sub.connect("test", "907381"));
    ASSERT_TRUE(sub.subscribe("/jsonStatus/#", 2));

    TestMqtt pub(box.mqtt().uri(), "pub-1");
    ASSERT_TRUE(pub.connect("test", "907381"));
    ASSERT_TRUE(pub.publish("/jsonStatus/h/d", "{\"t\":\"pack\"}", 2, false));
    auto m = sub.wait_topic("/jsonStatus/h/d");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "{\"t\":\"pack\"}");
    // MQTT delivers at the lower of the publish and subscribe QoS, both 2 here.
    EXPECT_EQ(m->qos, 2);

    // Anonymous access is off: a wrong password is refused.
    TestMqtt bad(box.mqtt().uri(), "bad-1");
    EXPECT_FALSE(bad.connect("test", "wrong", true, 2000ms));

    // A restarted broker serves again.
    box.mqtt().restart();
    TestMqtt again(box.mqtt().uri(), "pub-2");
    ASSERT_TRUE(again.connect("test", "907381"));
    EXPECT_TRUE(again.publish("x/y", "z", 1, false));
    // The broker's log names client id pub-2, showing this connect reached the restarted broker.
    EXPECT_NE(box.mqtt().log().find("pub-2"), std::string::npos);
}

TEST(TestNamespace, RedisWithPasswordAndAppendOnly)
{
    ZARN_REQUIRE_NS();
    zarn_test::BoxOptions opt;
    opt.redis = true;
    TestBox box(opt);
    EXPECT_EQ(box.redis().cli("SET k v"), "OK\n");
    EXPECT_EQ(box.redis().cli("GET k"), "v\n");
    EXPECT_EQ(box.redis().cli("CONFIG GET appendonly"), "appendonly\nyes\n");
    // Without a password the same GET is refused; 2>&1 keeps the NOAUTH error in the captured
    // text.
    std::string noauth = zarn_test::sh("redis-cli -p 6379 GET k 2>&1");
    EXPECT_NE(noauth.find("NOAUTH"), std::string::npos) << noauth;
}
