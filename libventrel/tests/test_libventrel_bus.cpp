// The shared library on the box's broker, loaded by a scene script's loader (the probe program):
// a publish arrives as one pack envelope with its members in order, under the library's client
// id, and opens with the openssl command line to the text sent; a scene script that lists its
// room's devices and commands one of them under the device's own key shows both calls on the
// bus. The library's standard output holds logger lines, no key and no plain text. The probe
// says what a call without a result did (a publish, a sync) from the lines the library printed,
// and ends with status 1 when a call failed.
#include "my_database.h"
#include "ventrel_testkit.h"
#include "zarn_json.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace {

constexpr const char kHost[] = "a1b2c3d4e5f61234";
constexpr const char kRandomKey[] = "Kq3vB8mN2xR5tY7w"; // the host-info file of ventrel_test::hostJson

zarn_test::BoxOptions brokerAndRedis()
{
    zarn_test::BoxOptions o;
    o.redis = true;
    o.mqtt.user = kHost; // the host id is the broker user of the parameter file
    return o;
}

std::vector<std::string> memberNames(const cJSON *object)
{
    std::vector<std::string> names;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, object) names.emplace_back(item->string);
    return names;
}

class Bus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        box_ = std::make_unique<zarn_test::TestBox>(brokerAndRedis());
        conf_ = std::make_unique<ventrel_test::ConfBox>(ventrel_test::hostJson(kHost));
        ventrel_test::installLuaScripts(conf_->root);
        watcher_ = std::make_unique<zarn_test::TestMqtt>(box_->mqtt().uri(), "watcher");
        ASSERT_TRUE(watcher_->connect(kHost, "907381"));
        ASSERT_TRUE(watcher_->subscribe("#"));
    }
    // Runs the probe as a scene script would; its standard output, once it has ended with the
    // exit status expected.
    std::string probe(const std::vector<std::string> &args, int status = 0)
    {
        std::vector<std::string> argv{SCENE_PROBE, "--lib", LIBVENTREL_SO, "--linger", "2000"};
        argv.insert(argv.end(), args.begin(), args.end());
        conf_->root.write("/var/probe.out", "");
        zarn_test::Child child(argv, conf_->root.at("/var/probe.out"));
        const int ended = child.wait_exit(60s);
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == status) << ended;
        return conf_->root.read("/var/probe.out");
    }
    // The envelope's members in order, and its pack opened with the openssl command line.
    void expectEnvelope(const zarn_test::MqttMessage &m, const std::string &tcid, const std::string &key,
                        const std::string &plain)
    {
        EXPECT_EQ(m.qos, 2);
        EXPECT_FALSE(m.retained);
        zarn_json_ptr env(cJSON_Parse(m.payload.c_str()));
        ASSERT_TRUE(cJSON_IsObject(env.get())) << m.payload;
        EXPECT_EQ(memberNames(env.get()), (std::vector<std::string>{"cid", "i", "pack", "t", "tcid"}));
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "cid")), kHost);
        const cJSON *i = cJSON_GetObjectItem(env.get(), "i");
        ASSERT_TRUE(cJSON_IsNumber(i));
        EXPECT_EQ(i->valuedouble, 0);
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "t")), "pack");
        EXPECT_EQ(std::string(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "tcid"))), tcid);
        const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
        ASSERT_NE(pack, nullptr);
        zarn_test::OpensslCli openssl;
        int status = -1;
        EXPECT_EQ(openssl.decrypt(key.c_str(), pack, &status), plain + "\n");
        EXPECT_EQ(status, 0);
    }

    std::unique_ptr<zarn_test::TestBox> box_;
    std::unique_ptr<ventrel_test::ConfBox> conf_;
    std::unique_ptr<zarn_test::TestMqtt> watcher_;
};

} // namespace

TEST_F(Bus, PublishIsOnePackEnvelopeThatOpensslOpens)
{
    const std::string plain = R"({"t":"scene","words":"plain words"})";
    const std::string out = probe({"pub", "/ventora/scene/1", plain, "dev01", "host"});
    auto m = watcher_->wait_topic("/ventora/scene/1", 15s);
    ASSERT_TRUE(m.has_value()) << out;
    expectEnvelope(*m, "dev01", kRandomKey, plain);
    EXPECT_FALSE(watcher_->wait_topic("/ventora/scene/1", 500ms).has_value()) << "sent once";

    // The library's client id, and its lines on standard output.
    EXPECT_TRUE(zarn_test::re_search(box_->mqtt().log(), "as ventora-scene-[A-Za-z0-9]{4}[ ,(]"))
        << box_->mqtt().log();
    EXPECT_TRUE(zarn_test::re_search(out, R"(\[INFO\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[ventora_interface\.cpp:\d+\])"
                                                  "推送mqtt消息成功，topic:/ventora/scene/1\n"))
        << out;
    EXPECT_NE(out.find("]Mqtt 客户端初始化完成\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(kRandomKey), std::string::npos) << out;
    EXPECT_EQ(out.find("plain words"), std::string::npos) << out;
}

TEST_F(Bus, SceneScriptCallsShowOnTheBus)
{
    box_->redis().cli("ZADD all:device 1 Mac_aa 2 Mac_bb 3 Mac_host");
    box_->redis().cli("HSET device:Mac_aa mac aa mid 6036 room_id 1 key AaDeviceKey00001");
    box_->redis().cli("HSET device:Mac_bb mac bb mid 6036 room_id 2");
    box_->redis().cli(std::string("HSET device:Mac_host mac ") + kHost + " mid 70501 room_id 0");
    // A scene script as the scene system starts it (script path, name, room, mode): it lists its
    // room's devices, reports them, and switches its air conditioner on under the unit's own key.
    conf_->root.write("/data/taldero/ventora/scene_scripts/probe_scene.sh", R"(#!/bin/sh
room=$3
devices=$("$PROBE" --lib "$LIB" devices "$room" | sed -n 's/^probe: //p')
"$PROBE" --lib "$LIB" --linger 1000 --bus pub "/ventora/scene/$room" "{\"devices\":$devices}" "" host
"$PROBE" --lib "$LIB" --linger 1000 pub "/jsonRequest/a1b2c3d4e5f61234/aa" '{"t":"cmd","opt":["Pow"],"p":[1]}' aa device:aa
)",
                      0755);
    const std::string script = conf_->root.at("/data/taldero/ventora/scene_scripts/probe_scene.sh");
    conf_->root.write("/var/scene.out", "");
    const std::string out = conf_->root.at("/var/scene.out");
    zarn_test::Child child({"/usr/bin/env", std::string("PROBE=") + SCENE_PROBE, std::string("LIB=") + LIBVENTREL_SO,
                            "/bin/sh", script, conf_->root.at("/data/taldero/ventora/scene_scripts"), "probe_scene",
                            "1", "1"},
                           out);
    ASSERT_EQ(child.wait_exit(60s), 0) << conf_->root.read("/var/scene.out");

    auto report = watcher_->wait_topic("/ventora/scene/1", 15s);
    ASSERT_TRUE(report.has_value()) << conf_->root.read("/var/scene.out");
    expectEnvelope(*report, "", kRandomKey, R"({"devices":[{"mac":"aa","mid":"6036"}]})");
    auto command = watcher_->wait_topic(std::string("/jsonRequest/") + kHost + "/aa", 15s);
    ASSERT_TRUE(command.has_value()) << conf_->root.read("/var/scene.out");
    expectEnvelope(*command, "aa", "AaDeviceKey00001", R"({"t":"cmd","opt":["Pow"],"p":[1]})");
    EXPECT_EQ(conf_->root.read("/var/scene.out").find("AaDeviceKey00001"), std::string::npos);
}

TEST_F(Bus, TheProbeSaysWhatTheCallsDid)
{
    box_->redis().cli("ZADD all:room 1 1");
    box_->redis().cli("HSET room:1 room_id 1");
    box_->redis().cli("HSET device:Mac_aa mac aa mid 6036 room_id 1 name AC connect_type 1 bind_time 1700000000");
    box_->redis().cli(std::string("HSET device_status:Pmac_") + kHost + ",Mac_aa pmac " + kHost +
                      " mac aa opt '[\"Pow\"]' p '[1]'");
    const auto table = [&](const std::string &room) {
        MyDatabase(conf_->database())
            .createTable("create table if not exists table_" + room +
                         "(pmac, mac, opt_p, name, mid, room_id, connect_type, bind_time)");
    };
    const auto rows = [&](const std::string &room) {
        return MyDatabase(conf_->database()).queryMany("select mac from table_" + room).size();
    };

    // Without the whole-home table (a store without a room "0"): the room's table gets its row,
    // the library logs its failure, and the probe says so.
    table("1");
    std::string out = probe({"sync", R"(["aa"])", "1"}, 1);
    EXPECT_TRUE(zarn_test::re_search(out, R"(\[ERROR\]\[[^\n]*\]Sqlite error: no such table: table_0 )")) << out;
    EXPECT_NE(out.find("sqlSeparation: operate device info mac aa failed......\n"), std::string::npos) << out;
    EXPECT_TRUE(zarn_test::re_search(out, R"(\nprobe: failed \([1-9][0-9]* errors logged\)\n$)")) << out;
    EXPECT_EQ(out.find("probe: synced"), std::string::npos) << out;
    EXPECT_EQ(rows("1"), 1u);

    table("0");
    const struct {
        const char *macs;
        int status;
        const char *said;
    } cases[] = {
        {R"(["aa","zz"])", 0, "probe: synced (1 written)\n"},
        {R"(["zz"])", 1, "probe: nothing synced\n"},
        {"not json", 1, "probe: nothing synced\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.macs);
        out = probe({"sync", c.macs, "1"}, c.status);
        EXPECT_EQ(out.size() >= strlen(c.said) ? out.substr(out.size() - strlen(c.said)) : out, c.said) << out;
    }
    EXPECT_EQ(rows("0"), 1u);
    EXPECT_EQ(rows("1"), 1u) << "updated in place";

    // Text results: an empty key is the library's failure result.
    out = probe({"devkey", "aa"}, 1);
    EXPECT_NE(out.find("Get aes key failed (mac: aa)"), std::string::npos) << out;
    EXPECT_NE(out.find("\nprobe: (empty)\n"), std::string::npos) << out;
    box_->redis().cli("HSET device:Mac_aa key AaDeviceKey00001");
    EXPECT_NE(probe({"devkey", "aa"}).find("\nprobe: AaDeviceKey00001\n"), std::string::npos);

    // A publish the library refuses is not sent.
    out = probe({"pub", "/ventora/scene/#", "{}", "", "host"}, 1);
    EXPECT_NE(out.find("mqttPub: topic refused: /ventora/scene/#"), std::string::npos) << out;
    EXPECT_NE(out.find("\nprobe: not sent\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("probe: sent"), std::string::npos) << out;
}
