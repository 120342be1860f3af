// The Redis store against a real redis-server with a password and append-only persistence in
// the box's data folder: the start-up check and repair of a damaged append-only file (the data
// before the damage kept), the room list reloaded through the host's Lua reader, the repeated
// scan step, and a triggered scene's predicted mesh status, read by a peer on the real broker.
#include "services/zarn_redis.h"

#include "core/device_handle.h"
#include "corvel_testkit.h"
#include "selmo_testkit.h"

#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_product.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>

using namespace selmo_test;
using namespace std::chrono_literals;
using zarn_test::LogCapture;
namespace fs = std::filesystem;

namespace {

// The test server is started with this password in redis(), and the store's own connection is
// expected to authenticate with the same value; the wrong-password case checks that it never
// reaches the log.
constexpr char kRedisPsw[] = "0123456789ABCDEF0123456789ABCDEF"; // the box parameters' "redisPsw"
// Redis keeps the manifest and the incremental files here, under the dir that redis() sets; SetUp
// removes the folder so each test starts with no manifest, which redis_checking treats as nothing
// to check.
constexpr char kAofDir[] = "/data/taldero/data/appendonlydir";

// The event loop records what it is given and frees the texts.
int recorder_cb(zarn_event_loop_t event, void *ctx)
{
    // The record is taken before the context is handed back, because the take releases the texts
    // the record reads.
    corvel_test::record_event(event, ctx);
    zarn_event_ctx_take(ctx);
    return 0;
}

// The suite opens the recording event loop, the bus suite and the predicted-status push thread
// once. Each test gets an empty append-only folder, a fresh copy of the host's Lua reader, a fresh
// registry, an empty room table and no recorded events. The server starts only when a test first
// asks for it, and it is dropped after each test.
class Redis : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Outside the test namespace nothing is opened, and ZARN_REQUIRE_NS in SetUp then skips
        // each test.
        if (!zarn_test::in_test_namespace())
            return;
        corvel_test::event_loop_suite_open(recorder_cb);
        services_test::suite_open(bus_suite());
        // This thread sends the predicted statuses that the SceneStatus cases wait for on the
        // broker.
        false_status_push_thread();
    }
    static void TearDownTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        // Teardown runs in the reverse order of setup, so the push thread stops while the bus it
        // publishes on is still open.
        false_status_push_stop();
        services_test::suite_close();
        corvel_test::event_loop_suite_close();
    }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        fs::remove_all(root().at("/data/taldero/data/appendonlydir"));
        // RoomReloadFillsTheTableFromTheStore deletes this script, so each test puts it back.
        root().write("/data/taldero/host.lua", zarn_test::sh("cat " ZARN_HOST_LUA));
        corvel_test::fresh_registry(kHostId);
        product_clear_rooms();
        // Draining here keeps events from earlier tests out of the counts each test checks.
        corvel_test::take_recorded();
    }
    // Dropping the object ends the server; the wrong-password case relies on this, since it
    // expects "Connection error" afterwards.
    void TearDown() override { redis_.reset(); }

    zarn_test::TempRoot &root() { return services_test::suite().root(); }
    zarn_test::Redis &redis()
    {
        // Lazy creation lets a test skip the server entirely, or build its own with other options
        // as WrongPasswordIsRefusedWithoutShowingIt does, before anything calls redis().
        if (!redis_) {
            zarn_test::RedisOptions opt;
            opt.password = kRedisPsw;
            opt.dir = "/data/taldero/data";
            // With this name Redis writes host.aof.manifest and incremental files whose names
            // contain ".incr.aof", which incr_file and the manifest checks look for.
            opt.appendfilename = "host.aof";
            // The cases below cut the file at a size read right after a write.
            opt.appendfsync = "always";
            redis_ = std::make_unique<zarn_test::Redis>(root(), opt);
        }
        return *redis_;
    }
    std::string cli(const std::string &args) { return redis().cli(args); }
    // Room records as the app service writes them, rooms first to last named prefix + number,
    // in one client run.
    void rooms(int first, int last, const std::string &prefix)
    {
        // Every SET goes into one file that a single client run reads through "<". For example,
        // rooms(205, 205, "R") writes SET room:205 with room_name "R205", fake_id 205 and room_id
        // 1205; n = 250 would give fake_id 0.
        std::string cmds;
        for (int n = first; n <= last; ++n)
            cmds += "SET room:" + std::to_string(n) + " '{\"room_name\":\"" + prefix + std::to_string(n) +
                    "\",\"fake_id\":" + std::to_string(n % 250) + ",\"room_id\":" + std::to_string(1000 + n) + "}'\n";
        root().write("/var/rooms.redis", cmds);
        cli("< " + root().at("/var/rooms.redis"));
    }
    // The number is appended to the name, so room(1, "Only") stores "Only1".
    void room(int n, const std::string &name) { rooms(n, n, name); }
    int rooms_in_table()
    {
        int n = 0;
        dev_roomlist_t r{};
        // Slots are counted from 0 up to the first one that fails to read or has an empty name,
        // never past PRODUCT_ROOM_MAX.
        while (n < PRODUCT_ROOM_MAX && product_get_room(n, &r) == 0 && r.name[0] != '\0')
            ++n;
        return n;
    }
    // The append-only file that takes new writes.
    std::string incr_file()
    {
        // This returns the first match in directory order, or "" when the folder holds no
        // incremental file.
        for (const auto &e : fs::directory_iterator(root().at(kAofDir)))
            if (e.path().string().find(".incr.aof") != std::string::npos)
                return e.path().string();
        return "";
    }
    std::unique_ptr<zarn_test::Redis> redis_;
};

TEST_F(Redis, SoundOrAbsentAppendOnlyFilesAreLeftAlone)
{
    LogCapture log;
    // A passing check must run no repair tool, which the absence of "execute" in the log confirms.
    EXPECT_EQ(redis_checking(), 0); // no manifest: no tool runs
    EXPECT_FALSE(log.contains("redis  aof  file is error!!!"));
    redis().start();
    room(1, "Living");
    redis().stop();
    ASSERT_TRUE(root().exists("/data/taldero/data/appendonlydir/host.aof.manifest"));
    EXPECT_EQ(redis_checking(), 0);
    EXPECT_FALSE(log.contains("redis  aof  file is error!!!"));
    EXPECT_FALSE(log.contains("execute"));
}

TEST_F(Redis, DamagedAppendOnlyFileIsRepairedAndTheRoomsBeforeTheDamageReload)
{
    redis().start();
    rooms(1, 20, "Room ");
    // Because appendfsync is "always", this size already holds all 20 room records, so damage
    // placed past it hits only room 21's record or later ones.
    const size_t good = fs::file_size(incr_file());
    room(21, "Lost in the damage");
    room(22, "Lost after the damage");
    redis().stop();

    struct damage {
        const char *what;
        std::function<void(const std::string &)> apply;
        int rooms_left;
    };
    const std::string file = incr_file();
    // Every case starts again from this undamaged copy of the file.
    const std::string whole = zarn_test::sh("cat '" + file + "'");
    const damage cases[] = {
        // A write cut short by a power loss.
        {"truncated", [good](const std::string &f) { fs::resize_file(f, good + 10); }, 20},
        // Bytes overwritten in the middle of a record.
        {"overwritten",
         [good](const std::string &f) {
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             // Writing at good + 4 lands inside room 21's record, so the repair keeps only the 20
             // rooms written before it.
             io.seekp(static_cast<std::streamoff>(good + 4));
             io.write("XXXX", 4);
         },
         20},
    };
    for (const damage &d : cases) {
        {
            std::ofstream restore(file, std::ios::binary | std::ios::trunc);
            restore << whole;
        }
        d.apply(file);
        LogCapture log;
        EXPECT_EQ(redis_checking(), 0) << d.what;
        EXPECT_TRUE(log.contains("redis  aof  file is error!!!")) << d.what;
        EXPECT_TRUE(log.contains("fix successful")) << d.what;
        redis().start();
        // Each reload after a repair must start from a table whose first slot holds a "Room "
        // name, which shows that the rooms before the damage survived.
        EXPECT_EQ(get_roomlist_from_reids(), 0) << d.what;
        EXPECT_EQ(rooms_in_table(), d.rooms_left) << d.what;
        dev_roomlist_t r{};
        product_get_room(0, &r);
        EXPECT_EQ(std::string(r.name).rfind("Room ", 0), 0u) << d.what;
        redis().stop();
    }
    corvel_test::recorded_sync();
    const std::vector<corvel_test::RecordedEvent> events = corvel_test::take_recorded();
    // Each of the two cases reloads once, and each reload records one event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, static_cast<uint32_t>(EVENT_HTTP_ROOMINFO));
}

TEST_F(Redis, AppendOnlyFileThatCannotBeRepairedFails)
{
    fs::create_directories(root().at(kAofDir));
    // The manifest names an incremental file that does not exist, so the repair cannot succeed and
    // the check returns -1.
    root().write("/data/taldero/data/appendonlydir/host.aof.manifest", "file host.aof.1.incr.aof seq 1 type i\n");
    LogCapture log;
    EXPECT_EQ(redis_checking(), -1);
    EXPECT_TRUE(log.contains("redis  aof  file is error!!!"));
    EXPECT_TRUE(log.contains("fix failure"));
}

TEST_F(Redis, RoomReloadFillsTheTableFromTheStore)
{
    redis().start();
    // 205 valid rooms exceed the table, plus one room without ids, one with a 200-character name
    // and one scene key that the "room*" match leaves out.
    rooms(1, 205, "R");
    cli("SET room:bad '{\"room_name\":\"no ids\"}'");
    cli("SET room:long '{\"room_name\":\"" + std::string(200, 'n') + "\",\"fake_id\":9,\"room_id\":9}'");
    cli("SET scene:1 '{\"sub_scenes\":[]}'");
    LogCapture log;
    ASSERT_EQ(get_roomlist_from_reids(), 0);
    EXPECT_EQ(rooms_in_table(), PRODUCT_ROOM_MAX);
    EXPECT_TRUE(log.contains("json_name or json_id or json_sid is null"));
    corvel_test::recorded_sync();
    const auto events = corvel_test::take_recorded();
    ASSERT_EQ(events.size(), 1u);
    // The room list starts five characters into the recorded text.
    zarn_json_ptr list(cJSON_Parse(events[0].what.substr(5).c_str()));
    EXPECT_EQ(cJSON_GetArraySize(list.get()), PRODUCT_ROOM_MAX) << events[0].what.substr(0, 80);
    for (int slot = 0; slot < PRODUCT_ROOM_MAX; ++slot) {
        dev_roomlist_t r{};
        product_get_room(slot, &r);
        // The 200-character name must be cut to fit the name field, which leaves at most 127
        // characters.
        EXPECT_LE(strlen(r.name), 127u);
    }

    // Without the store or the script, the table stays as it was.
    redis().stop();
    // With the server stopped and then the script removed, each reload fails with -1 and leaves
    // the full table as it was.
    EXPECT_EQ(get_roomlist_from_reids(), -1);
    EXPECT_TRUE(log.contains("redis_handle is null"));
    redis().start();
    std::remove(root().at("/data/taldero/host.lua").c_str());
    EXPECT_EQ(get_roomlist_from_reids(), -1);
    EXPECT_TRUE(log.contains("Couldn't open file -->/data/taldero/host.lua"));
    EXPECT_TRUE(log.contains("script is null"));
    EXPECT_EQ(rooms_in_table(), PRODUCT_ROOM_MAX);
}

TEST_F(Redis, RoomsWhoseIdsNoRoomCanHaveAreSkipped)
{
    redis().start();
    // A negative fake_id, a room_id of 1e19 and an infinite fake_id each make the entry skipped,
    // which the three null-field warnings count.
    cli("SET room:neg '{\"room_name\":\"neg\",\"fake_id\":-1,\"room_id\":5}'");
    cli("SET room:big '{\"room_name\":\"big\",\"fake_id\":3,\"room_id\":1e19}'");
    cli("SET room:inf '{\"room_name\":\"inf\",\"fake_id\":1e999,\"room_id\":6}'");
    // 255 and 4294967295 are the largest values kept; fake_id becomes sId and room_id becomes id.
    cli("SET room:top '{\"room_name\":\"top\",\"fake_id\":255,\"room_id\":4294967295}'");
    LogCapture log;
    ASSERT_EQ(get_roomlist_from_reids(), 0);
    EXPECT_EQ(corvel_test::count_of(log.text(), "json_name or json_id or json_sid is null"), 3u) << log.text();
    ASSERT_EQ(rooms_in_table(), 1);
    dev_roomlist_t r{};
    product_get_room(0, &r);
    EXPECT_STREQ(r.name, "top");
    EXPECT_EQ(r.id, 4294967295u);
    EXPECT_EQ(r.sId, 255u);
}

TEST_F(Redis, ScanStepThatFailsOnceIsSentAgain)
{
    redis().start();
    room(1, "Only");
    // A reader that fails its first call, then answers the room.
    const std::string flaky = "if redis.call('INCR', 'calls') == 1 then return redis.error_reply('first call fails') end\n"
                              "return {'0', '[' .. redis.call('GET', 'room:1') .. ']'}\n";
    zarn_redis_ctx c = connect_local_redis_service(ZARN_REDIS_HOST, ZARN_REDIS_PORT);
    ASSERT_TRUE(c);
    LogCapture log;
    std::vector<std::string> steps;
    EXPECT_EQ(zarn_redis_scan(c.get(), flaky, "room*", [&steps](const char *json) {
                  steps.emplace_back(json);
                  return true;
              }),
              0);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_NE(steps[0].find("\"Only1\""), std::string::npos);
    EXPECT_TRUE(log.contains("first call fails"));
    // A reader that always fails ends the scan after its second try.
    steps.clear();
    EXPECT_EQ(zarn_redis_scan(c.get(), "return redis.error_reply('always')", "room*",
                              [&steps](const char *json) {
                                  steps.emplace_back(json);
                                  return true;
                              }),
              -1);
    EXPECT_TRUE(steps.empty());
    // Each of the two tries logs the error once before the scan gives up with -1.
    EXPECT_EQ(corvel_test::count_of(log.text(), "always"), 2u);
}

TEST_F(Redis, WrongPasswordIsRefusedWithoutShowingIt)
{
    zarn_test::RedisOptions opt;
    // This server's password differs from kRedisPsw, so authentication fails.
    opt.password = "AnotherPassword1";
    opt.dir = "/data/taldero/data";
    redis_ = std::make_unique<zarn_test::Redis>(root(), opt);
    redis_->start();
    LogCapture log;
    EXPECT_FALSE(connect_local_redis_service(ZARN_REDIS_HOST, ZARN_REDIS_PORT));
    EXPECT_TRUE(log.contains("AUTH failed"));
    EXPECT_FALSE(log.contains(kRedisPsw));
    redis_.reset();
    EXPECT_FALSE(connect_local_redis_service(ZARN_REDIS_HOST, ZARN_REDIS_PORT));
    EXPECT_TRUE(log.contains("Connection error"));
}

// Scene 4660 lists two 70314 mesh lights, one 70711 mesh light, one CAN device, one MAC that was
// never registered and one item without a command. Only the two 70314 lights get a status
// published. Scene FakeId 1 is treated as the default, and FakeId 77 has no SceneItems.
class SceneStatus : public Redis {
protected:
    void SetUp() override
    {
        Redis::SetUp();
        if (IsSkipped())
            return;
        corvel_test::add_subdev("a4c138000001", "70314", DEV_TYPE_FASTCON, 1);
        corvel_test::add_subdev("a4c138000002", "70711", DEV_TYPE_FASTCON, 1);
        corvel_test::add_subdev("a4c138000003", "6036", DEV_TYPE_CAN, 1);
        corvel_test::add_subdev("a4c138000004", "70314", DEV_TYPE_FASTCON, 1);
        redis().start();
        cli("SET scene:other '{\"sub_scenes\":[{\"FakeId\":1,\"SceneItems\":[]}]}'");
        cli("SET scene:noitems '{\"sub_scenes\":[{\"FakeId\":77}]}'");
        cli(R"(SET scene:home '{"sub_scenes":[{"FakeId":4660,"SceneItems":[)"
            R"({"CmdPlaintext":{"sub":"a4c138000001","opt":["Pow","Lum"],"p":[1,80]}},)"
            R"({"CmdPlaintext":{"sub":"a4c138000002","opt":["Pow"],"p":[1]}},)"
            R"({"CmdPlaintext":{"sub":"a4c138000003","opt":["Pow"],"p":[1]}},)"
            R"({"CmdPlaintext":{"sub":"a4c138000009","opt":["Pow"],"p":[1]}},)"
            R"({"NoCmd":1},)"
            R"({"CmdPlaintext":{"sub":"a4c138000004","opt":["Pow"],"p":[0]}}]}]}')");
        // The peer subscribes before any trigger so it sees every status that is sent.
        peer_ = corvel_test::mqtt_peer(*services_test::suite().broker, "fake_status_peer", kMqttUser, kMqttPsw, {"/fakeStatus/#"});
        ASSERT_TRUE(peer_);
    }
    int trigger(const std::string &json)
    {
        zarn_json_ptr obj(cJSON_Parse(json.c_str()));
        // The parsed object is freed when the handler returns.
        return scene_touch_status_push_handle(obj.get());
    }
    std::unique_ptr<zarn_test::TestMqtt> peer_;
};

TEST_F(SceneStatus, MeshDevicesOfTheSceneGetTheirPredictedStatusThreeSecondsLater)
{
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(trigger(R"({"subSceneID":4660})"), 0);
    std::map<std::string, zarn_test::MqttMessage> got;
    for (int i = 0; i < 2; ++i) {
        auto m = peer_->wait(10s);
        ASSERT_TRUE(m) << i;
        got[m->topic] = *m;
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    // Statuses are sent about three seconds after the trigger; the 6-second bound leaves room for
    // a slow run.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 6s);
    EXPECT_FALSE(peer_->wait(1s)); // the 70711 light and the bus device get none

    const std::string topic = std::string("/fakeStatus/") + kHostId + "/a4c138000001";
    ASSERT_EQ(got.count(topic), 1u);
    const zarn_test::MqttMessage &m = got[topic];
    EXPECT_FALSE(m.retained);
    zarn_json_ptr env(cJSON_Parse(m.payload.c_str()));
    ASSERT_TRUE(env);
    std::string order;
    for (const cJSON *k = env->child; k != nullptr; k = k->next)
        order += std::string(k->string) + ",";
    // The envelope keys are checked in the order they were sent, not only for being present.
    EXPECT_EQ(order, "cid,i,uid,pack,t,tcid,");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "tcid")), "0");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "cid")), kHostId);
    // The pack is decrypted with the openssl command line, so the check does not use the box's own
    // AES code.
    zarn_test::OpensslCli openssl;
    int status = -1;
    const std::string inner =
        openssl.decrypt(kRandomKey, cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack")), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(inner, "{\"cols\":[\"Pow\",\"Lum\"],\"dat\":[1,80],\"mac\":\"a4c138000001\",\"mid\":\"70314\",\"r\":200,"
                     "\"t\":\"dat\",\"fakeStatus\":1}\n");
    EXPECT_EQ(got.count(std::string("/fakeStatus/") + kHostId + "/a4c138000004"), 1u);
}

TEST_F(SceneStatus, TriggersWithoutASceneToShowPublishNothing)
{
    LogCapture log;
    struct row {
        const char *trigger;
        int result;
        const char *line;
    };
    const row rows[] = {
        {R"({"subSceneID":1})", 0, "default scene need ignore"},
        {R"({"linksceneid":2})", 0, "default scene need ignore"},
        {R"({"other":5})", 0, "timeamp is"},
        {R"({"subSceneID":9999})", 0, "9999 sceneId  not found"},
        {R"({"subSceneID":1e19})", 0, "timeamp is"}, // no int: no scene id
        {R"({"subSceneID":77})", -1, "json_subitem is null"},
    };
    for (const row &r : rows) {
        log.clear();
        EXPECT_EQ(trigger(r.trigger), r.result) << r.trigger;
        EXPECT_TRUE(log.contains(r.line)) << r.trigger;
    }
    // Without a scene id no connection is opened.
    log.clear();
    // Without a scene id no connection is opened, so the authentication line must not appear.
    trigger(R"({"other":5})");
    EXPECT_FALSE(log.contains("redis auth successful"));
    EXPECT_EQ(scene_touch_status_push_handle(nullptr), -1);
    // 3.5 s is longer than the three-second delay, so any status still queued would have arrived
    // by then.
    EXPECT_FALSE(peer_->wait(3500ms));
}

TEST_F(SceneStatus, ASecondTriggerForTheSameLightReplacesTheFirst)
{
    ASSERT_EQ(trigger(R"({"linksceneid":4660})"), 0);
    // Scene 4660 queues one entry for each of its two 70314 lights.
    EXPECT_EQ(getFalseStatusListSzie(&false_status_list), 2);
    std::this_thread::sleep_for(1500ms);
    const auto second = std::chrono::steady_clock::now();
    LogCapture log;
    ASSERT_EQ(trigger(R"({"subSceneID":4660})"), 0);
    EXPECT_TRUE(log.contains("device a4c138000001 status isreplaced"));
    // The second trigger replaces both entries rather than adding to them, so the list still holds
    // 2.
    EXPECT_EQ(getFalseStatusListSzie(&false_status_list), 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peer_->wait(5s)) << i;
        // Both statuses arrive at least 2.9 s after the second trigger, so its timing replaced the
        // first one's.
        EXPECT_GE(std::chrono::steady_clock::now() - second, 2900ms);
    }
    EXPECT_FALSE(peer_->wait(1s));
}

} // namespace
