// Rooms, timers and scenes end to end in a test namespace: the box's own broker and Redis
// (requirepass), the request engine, the event-loop dispatcher, the LAN sockets, the local event
// layer subscribed as "master_control", and the simulated scene engine as a program of its own.
// Peers are a plain MQTT client (the app service and the bridges), a UDP socket (the mini
// program), redis-cli (the writer of the device store) and the openssl command line.
#include "bus/zarn_uds.h"
#include "core/device_handle.h"
#include "core/zarn_registry.h"
#include "core/zarn_request_engine.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_miniapp.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_scene.h"
#include "core/zarn_socket.h"
#include "services/zarn_redis.h"
#include "services/zarn_app_clock.h"
#include "services/zarn_timer_app.h"

#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_event_loop.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace corvel_test;
using zarn_test::LogCapture;
using zarn_test::MqttMessage;
using zarn_test::TestMqtt;

namespace {

constexpr char kHostId[] = "02005e1020301234";
constexpr char kRandomKey[] = "AbCdEfGhIjKlMnOp";
constexpr char kMqttPsw[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kRedisPsw[] = "0123456789ABCDEF0123456789ABCDEF"; // the parameter file's "redisPsw"
constexpr char kCan[] = "a4c1380a0b0100";
constexpr char kCanKey[] = "CanUnitKey000001";
constexpr char kMiniKey[] = "MiniAppKey000001";
constexpr char kMiniIp[] = "127.0.0.31";

// Monday 2024-01-01 10:00 on the scheduling clock.
constexpr time_t kMonday1000 = 1704074400;
std::atomic<time_t> g_now{kMonday1000};
time_t test_clock() { return g_now.load(); }
const zarn_app_clock_t kTestClock{test_clock, nullptr};

int swallow_cloud(const char *, const char *, int, int, int) { return 0; }

std::string host(const std::string &family) { return family + kHostId; }

// The pack of a bus envelope opened by the openssl command line.
std::string opened(const std::string &envelope, const char *key)
{
    zarn_json_ptr env(cJSON_Parse(envelope.c_str()));
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
    if (pack == nullptr)
        return "<no pack>";
    zarn_test::OpensslCli openssl;
    int status = -1;
    std::string plain = openssl.decrypt(key, pack, &status);
    return status == 0 ? plain : "<does not open>";
}

// A message of the app service: an event payload of the host in an envelope under the host key.
std::string app_message(const std::string &sub, const std::string &plaintext)
{
    const std::string payload = std::string(R"({"mac":")") + kHostId + R"(","sub":")" + sub +
                                R"(","mid":"6036","plaintext":)" + plaintext + "}";
    return envelope("appService", kHostId, 0, seal(kRandomKey, payload));
}

class RoomsBus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        box_ = product_box_open(kHostId, kRandomKey, kMqttPsw);
        box_->root.write("/data/taldero/data/mid_config.json", R"({"6036":{"type_value":1},"30001":{"type_value":3}})");
        install_plugin(box_->root.at("/data/taldero/data/lib/"), ZARN_LANSUB_PLUGIN, "30001");
        box_->root.write(ZARN_REDIS_LUA_FILE, file_text(ZARN_HOST_LUA));
        broker_ = start_broker(box_->root, kHostId, kMqttPsw);
        zarn_test::RedisOptions ropt;
        ropt.password = kRedisPsw;
        redis_ = new zarn_test::Redis(box_->root, ropt);
        redis_->start();
        local_mqtt_service();
        ASSERT_EQ(zarn_timer_init(), 0);
        ASSERT_EQ(zarn_event_loop_init(zarn_event_loop_cb), 0);
        ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
        ASSERT_EQ(zarn_socket_handle(), 0);
        ASSERT_EQ(request_engine_start(), 0);
        socket_connect_publishers_set(swallow_cloud, nullptr);
        ASSERT_EQ(bincmd_retry_thread(), 0);
        ASSERT_EQ(zarn_uds_init(), 0);
        ASSERT_EQ(zarn_local_mqtt_sub(), 0);
        zarn_app_clock_set_for_test(&kTestClock);
        start_engine("answer");
    }
    static void TearDownTestSuite()
    {
        // The host's threads live until the process ends; the peers and services are stopped.
        delete engine_;
        engine_ = nullptr;
        delete redis_;
        redis_ = nullptr;
        delete broker_;
        broker_ = nullptr;
    }

    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_log_level_set(ZARN_LOG_INFO);
        ASSERT_TRUE(zarn_mid_config_ready());
        product_registry_reset_for_test();
        timer_app_reset_for_test();
        zarn_app_clock_set_for_test(&kTestClock);
        g_now = kMonday1000;
        ASSERT_TRUE(add_subdev(kCan, "6036", DEV_TYPE_CAN, 1, SERVER_REGISTERED, kCanKey));
    }

    static bool zarn_mid_config_ready() { return zarn_mid_config_refresh() == 0; }

    static std::string file_text(const char *path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static void start_engine(const std::string &mode)
    {
        delete engine_;
        engine_ = new zarn_test::Child({ZARN_SIM_SCENE, "--root", box_->root.path(), "--mode", mode},
                                       box_->root.at("/var/scene-" + mode + ".log"));
        // The engine is up once its subscriptions stand on the broker.
        auto end = std::chrono::steady_clock::now() + 10s;
        while (box_->root.read("/var/scene-" + mode + ".log").find("subscribed") == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
    }

    static std::unique_ptr<TestMqtt> peer(const std::string &id, const std::vector<std::string> &filters)
    {
        return mqtt_peer(*broker_, id, kHostId, kMqttPsw, filters);
    }

    static zarn_test::ProductBox *box_;
    static zarn_test::Mosquitto *broker_;
    static zarn_test::Redis *redis_;
    static zarn_test::Child *engine_;
};

zarn_test::ProductBox *RoomsBus::box_ = nullptr;
zarn_test::Mosquitto *RoomsBus::broker_ = nullptr;
zarn_test::Redis *RoomsBus::redis_ = nullptr;
zarn_test::Child *RoomsBus::engine_ = nullptr;

} // namespace

// ---- user timers ----

TEST_F(RoomsBus, TimerRequestsAreAnsweredAndADueTimerSwitchesTheDevice)
{
    auto app = peer("timer-app", {"TimerRsp/#", "TimerBroadcast/#", "TimerInfo/#", "/jsonRequest/#"});
    const std::string add = R"({"t":"AddTiming","mac":")" + std::string(kCan) +
                            R"(","timeid":3,"mday":0,"hour":10,"min":1,"action":{"t":"cmd","opt":["Pow"],"p":[1]},)"
                            R"("enable":1})";
    const std::string rsp_topic = host("TimerRsp/") + "/" + kCan;
    auto tres = [&](const std::string &message) {
        EXPECT_TRUE(app->publish("Timer/set/" + std::string(kCan), app_message(kCan, message)));
        std::optional<MqttMessage> m = app->wait_topic(rsp_topic, 10s);
        EXPECT_TRUE(m);
        if (!m)
            return std::string();
        zarn_json_ptr env(cJSON_Parse(m->payload.c_str()));
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "cid")), kHostId);
        EXPECT_EQ(cJSON_GetObjectItem(env.get(), "i")->valueint, 0);
        return opened(m->payload, kRandomKey);
    };
    auto want = [](int r) {
        return std::string(R"({"mac":")") + kHostId + R"(","sub":"","mid":"","plaintext":{"t":"tres","r":)" +
               std::to_string(r) + R"(,"timeid":3,"mac":")" + kCan + "\"}}\n";
    };

    EXPECT_EQ(tres(add), want(200));
    std::optional<MqttMessage> b = app->wait_topic(host("TimerBroadcast/"), 10s);
    ASSERT_TRUE(b);
    EXPECT_NE(opened(b->payload, kRandomKey).find(R"("plaintext":{"t":"AddTiming")"), std::string::npos);
    std::optional<MqttMessage> info = app->wait_topic(host("TimerInfo/"), 10s);
    ASSERT_TRUE(info);
    EXPECT_NE(opened(info->payload, kRandomKey).find(R"("list":[{"mac":")" + std::string(kCan) + R"(","timeid":3,)"),
              std::string::npos);

    EXPECT_EQ(tres(add), want(501));
    std::string bad = add;
    bad.replace(bad.find(R"("mday":0)"), 8, R"("mday":128)");
    EXPECT_EQ(tres(bad), want(500));

    // The next minute: the once-timer switches the unit through its device request, then is
    // disabled, announced and the list published again.
    g_now = kMonday1000 + 65;
    timer_node_refresh(&timer_app_list);
    std::optional<MqttMessage> cmd = app->wait_topic(host("/jsonRequest/") + "/" + kCan, 10s);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(opened(cmd->payload, kCanKey), std::string(R"({"t":"cmd","opt":["Pow"],"p":[1],"mac":")") + kCan +
                                                 R"(","sub":")" + kCan + R"(","mid":"6036"})" + "\n");
    b = app->wait_topic(host("TimerBroadcast/"), 10s);
    ASSERT_TRUE(b);
    EXPECT_NE(opened(b->payload, kRandomKey).find(R"("plaintext":{"t":"UpdateTiming","mac":")" + std::string(kCan) +
                                                  R"(","timeid":3,"mday":0,"hour":10,"min":1,"enable":0,)"),
              std::string::npos);
    info = app->wait_topic(host("TimerInfo/"), 10s);
    ASSERT_TRUE(info);
    EXPECT_NE(opened(info->payload, kRandomKey).find(R"("enable":0)"), std::string::npos);
    // A second pass of the minute sends nothing more.
    timer_node_refresh(&timer_app_list);
    EXPECT_FALSE(app->wait_topic(host("/jsonRequest/") + "/" + kCan, 1500ms));
}

// ---- rooms ----

TEST_F(RoomsBus, ALanDeviceMovingRoomsGetsItsSceneCommandsInOrder)
{
    constexpr char kLan[] = "a1b2c3d4e5f6";
    constexpr char kLanKey[] = "LanSubDevKey0001";
    constexpr char kLanIp[] = "127.0.0.32";
    int fd = udp_peer(kLanIp, ZARN_UDP_SEND_PORT);
    ASSERT_GE(fd, 0);
    zarn_subdev_ref lan = add_subdev(kLan, "30001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, kLanKey);
    ASSERT_TRUE(lan);
    product_subdev_with(lan, [&](zarn_subdev_list_t &d) {
        d.roomId = 3;
        d.dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
        d.dev_socket.ip_addr = addr_of(kLanIp, ZARN_UDP_SEND_PORT);
        d.binParam = R"({"base64Param":"AQI="})";
    });

    // The app service moves the device from room 3 to room 5; the device answers each command.
    auto app = peer("room-move-app", {});
    const std::string move = std::string(R"({"mac":")") + kHostId + R"(","subMac":")" + kLan +
                             R"(","mid":"30001","roomid":5})";
    ASSERT_TRUE(app->publish(std::string("room/set/") + kLan, envelope(kHostId, kLan, 0, seal(kRandomKey, move))));
    std::vector<std::string> got;
    char buf[4096];
    for (int n = 0; n < 4; ++n) {
        struct pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t len = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(len, 0);
        zarn_json_ptr env(cJSON_Parse(std::string(buf, static_cast<size_t>(len)).c_str()));
        got.push_back(opened(std::string(buf, static_cast<size_t>(len)), kLanKey));
        const cJSON *msgId = cJSON_GetObjectItem(env.get(), "msgId");
        const std::string res = lan_envelope(kLan, kHostId, 0, cJSON_IsNumber(msgId) ? msgId->valueint : 0,
                                             seal(kLanKey, R"({"t":"res","r":200})"));
        struct sockaddr_in to = addr_of("127.0.0.1", ZARN_UDP_RECV_PORT);
        sendto(fd, res.data(), res.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    }
    close(fd);
    auto setting = [](int scene, int oper, const char *pow) {
        return std::string(oper == 2 ? R"({"t":"binCmd",)" : std::string(R"({"t":"binCmd","opt":["Pow"],"p":[)") + pow + "],") +
               R"("sceneId":)" + std::to_string(scene) + R"(,"operType":)" + std::to_string(oper) + R"(,"roomId":5})" +
               "\n";
    };
    EXPECT_EQ(got, (std::vector<std::string>{setting(3 * 65536 + 1, 2, ""), setting(3 * 65536 + 2, 2, ""),
                                             setting(5 * 65536 + 1, 1, "1"), setting(5 * 65536 + 2, 1, "0")}));
    EXPECT_EQ(product_subdev_fields(product_get_subdev_form_host(kLan)).roomId, 5u);
}

// ---- rooms from the device store ----

namespace {

// Every replacement of the room table as it is made, wherever in the host it comes from: how
// many there were, and how many of them left the table empty. A reader sampling the table
// finds an emptying only when it happens to read in between; these see each one. The test
// program is linked so that the host's calls reach these first (--wrap, rooms.cmake); they go on
// to the table's own functions.
std::atomic<int> g_room_writes{0};
std::atomic<int> g_room_emptyings{0};

void room_write_seen(bool empties)
{
    ++g_room_writes;
    if (empties)
        ++g_room_emptyings;
}

// SET commands for redis-cli's standard input, one a line.
std::string room_record(int n)
{
    return "SET room:" + std::to_string(n) + " '{\"room_name\":\"room" + std::to_string(n) + "\",\"fake_id\":" +
           std::to_string(n) + ",\"room_id\":" + std::to_string(1000 + n) + "}'\n";
}

} // namespace

// The linker's names of product_set_rooms and product_clear_rooms (C++ functions).
extern "C" {
int __real__Z17product_set_roomsPK14dev_roomlist_ti(const dev_roomlist_t *rooms, int count);
void __real__Z19product_clear_roomsv(void);

int __wrap__Z17product_set_roomsPK14dev_roomlist_ti(const dev_roomlist_t *rooms, int count)
{
    room_write_seen(rooms == nullptr || count <= 0 || rooms[0].name[0] == '\0');
    return __real__Z17product_set_roomsPK14dev_roomlist_ti(rooms, count);
}

void __wrap__Z19product_clear_roomsv(void)
{
    room_write_seen(true);
    __real__Z19product_clear_roomsv();
}
}

TEST_F(RoomsBus, ANoticeOfType1RebuildsTheRoomsFromTheStore)
{
    // Rooms as JSON text and as hashes listed in "all:room" (the form the air scene programs
    // read); a hash's id fields become numbers, its other fields stay text.
    std::string cmds = "FLUSHALL\n" + room_record(1) + room_record(2);
    cmds += "HSET room:1003 room_id 1003 room_name room3 fake_id 3\nZADD all:room 3 1003\n";
    cmds += "HSET room:1004 room_id 1004 room_name 2024 fake_id 4\nZADD all:room 4 1004\n";
    cmds += "SET room:bad 'not json'\nHSET roomhash a b\nSET room:half '{\"room_name\":\"half\"}'\n";
    cmds += "HSET room:1005 room_id x1 room_name odd fake_id 5\n";
    cmds += "SET scene:1 '{\"sub_scenes\":[]}'\n";
    box_->root.write("/var/redis-cmds", cmds);
    redis_->cli("< " + box_->root.at("/var/redis-cmds"));
    redis_->cli("CONFIG RESETSTAT");

    auto app = peer("room-app", {host("roomInfoHttp/")});
    app->wait(1s); // the retained list of an earlier test, if any
    LogCapture log;
    // Notices carry their members in the message itself, not in an event payload.
    ASSERT_TRUE(app->publish("/notice", envelope("appService", "", 0,
                                                 seal(kRandomKey, R"({"type":1,"action":0,"detail":{}})"))));
    std::optional<MqttMessage> m = app->wait_topic(host("roomInfoHttp/"), 10s);
    ASSERT_TRUE(m) << log.text();
    zarn_json_ptr payload(cJSON_Parse(opened(m->payload, kRandomKey).c_str()));
    const cJSON *plaintext = cJSON_GetObjectItem(payload.get(), "plaintext");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(plaintext, "t")), "roomList");
    std::set<std::string> rooms;
    const cJSON *list = cJSON_GetObjectItem(plaintext, "roomList");
    for (const cJSON *r = list != nullptr ? list->child : nullptr; r != nullptr; r = r->next)
        rooms.insert(zarn_json_print(r));
    EXPECT_EQ(rooms, (std::set<std::string>{R"({"id":1001,"sId":1,"name":"room1"})",
                                            R"({"id":1002,"sId":2,"name":"room2"})",
                                            R"({"id":1003,"sId":3,"name":"room3"})",
                                            R"({"id":1004,"sId":4,"name":"2024"})"}));
    EXPECT_TRUE(log.contains("json_name or json_id or json_sid is null"));
    EXPECT_EQ(roomId_to_sId(1002), 2u);
    EXPECT_EQ(log.text().find(kRedisPsw), std::string::npos);

    // The script went to the server once; later reloads name it by its digest.
    ASSERT_EQ(get_roomlist_from_reids(), 0);
    const std::string stats = redis_->cli("INFO commandstats");
    EXPECT_NE(stats.find("cmdstat_eval:calls=1,"), std::string::npos) << stats;
    EXPECT_NE(stats.find("cmdstat_evalsha:calls="), std::string::npos) << stats;
}

TEST_F(RoomsBus, AReloadKeepsTwoHundredRoomsAndAnUnreachableStoreChangesNothing)
{
    std::string cmds = "FLUSHALL\n";
    for (int n = 1; n <= 205; ++n)
        cmds += room_record(n);
    box_->root.write("/var/redis-cmds", cmds);
    redis_->cli("< " + box_->root.at("/var/redis-cmds"));
    auto stored = [] {
        dev_roomlist_t r{};
        int n = 0;
        while (n < PRODUCT_ROOM_MAX && product_get_room(n, &r) == 0 && r.name[0] != '\0')
            ++n;
        return n;
    };
    LogCapture back;
    const int writes = g_room_writes.load();
    const int emptyings = g_room_emptyings.load();
    ASSERT_EQ(get_roomlist_from_reids(), 0);

    // The reload put the list on the bus, and the list comes back to the host as one of the app
    // service does, after any list still on its way, replacing the table with the same rooms: no
    // replacement on the way empties the table, so a reader never finds it empty meanwhile. The
    // refused reloads below come after it.
    auto rooms_back = [&back] {
        const std::string text = back.text();
        const size_t list = text.rfind("the roomlist is :");
        return list == std::string::npos ? 0u : corvel_test::count_of(text.substr(list), ",sId:");
    };
    for (const auto end = std::chrono::steady_clock::now() + 15s; rooms_back() < 200;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the host's own room list never came back";
        std::this_thread::sleep_for(1ms);
    }
    // The reload's replacement and the returning list's were both seen.
    EXPECT_GE(g_room_writes.load() - writes, 2);
    EXPECT_EQ(g_room_emptyings.load() - emptyings, 0);
    EXPECT_EQ(stored(), 200);
    dev_roomlist_t room{};
    ASSERT_EQ(product_get_room(199, &room), 0);

    // Wrong password, no script: -1, the table as it was, no secret in the log.
    LogCapture log;
    ASSERT_EQ(product_store_credential(PRODUCT_CRED_REDIS_PSW, "wrong-password-0000000000000000"), 0);
    EXPECT_EQ(get_roomlist_from_reids(), -1);
    EXPECT_TRUE(log.contains("AUTH failed"));
    EXPECT_TRUE(log.contains("redis_handle is null"));
    EXPECT_EQ(log.text().find("wrong-password"), std::string::npos);
    ASSERT_EQ(product_store_credential(PRODUCT_CRED_REDIS_PSW, kRedisPsw), 0);
    const std::string script = box_->root.read(ZARN_REDIS_LUA_FILE);
    std::filesystem::remove(box_->root.at(ZARN_REDIS_LUA_FILE));
    EXPECT_EQ(get_roomlist_from_reids(), -1);
    EXPECT_TRUE(log.contains("script is null"));
    box_->root.write(ZARN_REDIS_LUA_FILE, script);
    EXPECT_EQ(g_room_emptyings.load() - emptyings, 0);
    EXPECT_EQ(stored(), 200);
    dev_roomlist_t still{};
    ASSERT_EQ(product_get_room(199, &still), 0);
    EXPECT_STREQ(still.name, room.name);
}

// ---- predicted status of a broadcast scene ----

TEST_F(RoomsBus, SceneBroadcastsGiveTheMeshLightsOfTheSceneTheirPredictedStatus)
{
    false_status_push_thread();
    // The push thread ends with the test: it must not outlive the list at the process's exit.
    struct PushStop {
        ~PushStop() { false_status_push_stop(); }
    } push_stop;
    ASSERT_TRUE(add_subdev("a4c1380c0d01", "70314", DEV_TYPE_FASTCON, 1));
    std::string cmds = "FLUSHALL\n";
    cmds += R"(SET scene:evening '{"sub_scenes":[{"FakeId":4661,"SceneItems":[)"
            R"({"CmdPlaintext":{"sub":"a4c1380c0d01","opt":["Pow","Lum"],"p":[1,40]}},)"
            R"({"CmdPlaintext":{"sub":")" + std::string(kCan) + R"(","opt":["Pow"],"p":[1]}}]}]}')" "\n";
    box_->root.write("/var/redis-cmds", cmds);
    redis_->cli("< " + box_->root.at("/var/redis-cmds"));

    auto app = peer("scene-status-app", {"/fakeStatus/#"});
    const std::string topic = std::string("/fakeStatus/") + kHostId + "/a4c1380c0d01";
    struct Trigger {
        const char *topic;
        const char *pack;
    } triggers[] = {
        {"scene/broadcast", R"({"subSceneID":4661})"},
        {"/vexa2/scenebroadcast", R"({"plaintext":{"linksceneid":4661}})"},
    };
    for (const Trigger &t : triggers) {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(app->publish(t.topic, envelope("appService", kHostId, 0, seal(kRandomKey, t.pack))));
        std::optional<MqttMessage> m = app->wait(10s);
        ASSERT_TRUE(m) << t.topic;
        EXPECT_GE(std::chrono::steady_clock::now() - sent, 2900ms) << t.topic;
        EXPECT_EQ(m->topic, topic);
        EXPECT_EQ(opened(m->payload, kRandomKey),
                  R"({"cols":["Pow","Lum"],"dat":[1,40],"mac":"a4c1380c0d01","mid":"70314","r":200,)"
                  R"("t":"dat","fakeStatus":1})" "\n");
        EXPECT_FALSE(app->wait(1s)) << t.topic; // the CAN unit of the scene gets none
    }
}

// ---- scenes of the mini program ----

namespace {

struct MiniApp {
    int fd = -1;
    long msgId = 1;
    MiniApp() { fd = udp_peer(kMiniIp, 40031); }
    ~MiniApp() { close(fd); }
    void send(const std::string &inner)
    {
        const std::string text = lan_envelope("miniApp", kHostId, 0, msgId++, seal(kMiniKey, inner));
        struct sockaddr_in to = addr_of("127.0.0.1", ZARN_UDP_RECV_PORT);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    }
    // The next answer whose inner text holds needle, opened with the mini program's key.
    std::optional<std::string> wait(const std::string &needle, std::chrono::milliseconds limit = 10s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        char buf[8192];
        while (std::chrono::steady_clock::now() < end) {
            struct pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                continue;
            zarn_json_ptr env(cJSON_Parse(std::string(buf, static_cast<size_t>(n)).c_str()));
            const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
            std::string inner = pack != nullptr ? zarn_aes_decrypt_str(kMiniKey, pack).value_or("") : "";
            if (inner.find(needle) != std::string::npos)
                return inner;
        }
        return std::nullopt;
    }
};

// The result the engine's answer left for the mini program.
std::string scene_result()
{
    std::string text;
    eventually([&text] {
        zarn_json_ptr r = scene_tcp_json_take();
        if (r)
            text = zarn_json_print(r.get());
        return !text.empty();
    });
    return text;
}

} // namespace

TEST_F(RoomsBus, SceneRequestsOfTheMiniProgramReachTheEngineAndComeBack)
{
    ASSERT_TRUE(add_subdev("miniApp", "1", DEV_TYPE_MINIPRO, 0, SERVER_REGISTERED, kMiniKey));
    zarn_scene_reset_for_test();
    MiniApp mini;
    ASSERT_GE(mini.fd, 0);
    auto bus = peer("scene-watch", {"scene/#"});

    mini.send(R"({"t":"sceneSinglepush","scene":{"name":"evening"},"oper":0,"type":1,"requestId":"req-1"})");
    EXPECT_TRUE(mini.wait(R"({"t":"sceneSinglepushRes","res":200})"));
    std::optional<MqttMessage> request = bus->wait_topic("scene/create/scene", 10s);
    ASSERT_TRUE(request);
    EXPECT_EQ(opened(request->payload, kRandomKey),
              std::string(R"({"mac":")") + kHostId +
                  R"(","sub":"","mid":"70501","plaintext":{"reqId":"req-1","data":{"name":"evening"}}})" + "\n");
    const std::string created = scene_result();
    EXPECT_EQ(created, R"({"t":"sceneSingleSetRes","oper":0,"sceneid":1001,"res":200,"fastconId":1,"requestId":"req-1"})");

    // Can it run? The answer comes back through the mini program's resend.
    mini.send(R"({"t":"CheckSceneExe","reqId":"chk-1","sceneId":1001})");
    std::optional<std::string> check = mini.wait("CheckSceneExeRes");
    ASSERT_TRUE(check);
    EXPECT_NE(check->find(R"({"t":"CheckSceneExeRes","reqId":"chk-1","sceneId":1001,"canExe":1})"),
              std::string::npos)
        << *check;

    mini.send(R"({"t":"sceneSinglepush","scene":{},"oper":1,"type":0,"sceneid":1001,"requestId":"req-2"})");
    EXPECT_TRUE(mini.wait("sceneSinglepushRes"));
    EXPECT_EQ(scene_result(), R"({"t":"sceneSingleSetRes","oper":1,"sceneid":1001,"res":200,"fastconId":-1,"requestId":"req-2"})");

    // A type the engine does not know is refused and nothing is published.
    LogCapture log;
    mini.send(R"({"t":"sceneSinglepush","scene":{},"oper":0,"type":2,"requestId":"req-3"})");
    ASSERT_TRUE(wait_log(log, "scene_type is error"));
    EXPECT_FALSE(bus->wait_topic("scene/create/interactive", 1s));

    // An engine that answers for another request: the pending one fails.
    start_engine("other-reqid");
    mini.send(R"({"t":"sceneSinglepush","scene":{"name":"night"},"oper":0,"type":0,"requestId":"req-4"})");
    EXPECT_TRUE(mini.wait("sceneSinglepushRes"));
    EXPECT_EQ(scene_result(), R"({"t":"sceneSingleSetRes","oper":0,"sceneid":-1,"res":500,"fastconId":-1,"requestId":"req-4"})");
    EXPECT_TRUE(wait_log(log, "scene/create/resp data is error , reqId:[req-4-other]"));
    start_engine("answer");
    checkRes_send_retry_cansle();
}
