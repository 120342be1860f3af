// corvel comes back after a restart with what the bus gave it: the device registry, the room
// list, the user timers and the installer settings are filled through the bus (device records
// as the app service publishes them, a room notice read from Redis, timer requests, the
// installer settings), corvel is stopped and started again, and it holds the same state, read
// back from the retained records on the broker (Redis is emptied in between, so the rooms can
// only come from there).
#include "corvel_testkit.h"
#include "zarn_json.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

using namespace std::chrono_literals;
using corvel_test::CorvelProcess;
using corvel_test::envelope;
using corvel_test::seal;
using zarn_test::MqttMessage;
using zarn_test::TestMqtt;

namespace {

constexpr char kHostId[] = "02005e1020301234";
constexpr char kRandomKey[] = "AbCdEfGhIjKlMnOp";
constexpr char kPsw[] = "0123456789ABCDEF0123456789ABCDEF"; // broker and Redis
constexpr char kUnit1[] = "a4c1380a0b0100";
constexpr char kUnit2[] = "a4c1380a0b0200";
constexpr char kStarted[] = "create zarn_basictimer_create thread success!!!";

std::string file_text(const char *path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string opened(const std::string &text)
{
    zarn_json_ptr env(cJSON_Parse(text.c_str()));
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
    return pack != nullptr ? zarn_aes_decrypt_str(kRandomKey, pack).value_or("") : "";
}

// A message of the app service under the host random key: an event payload, or (notices) the
// bare object.
std::string app_message(const std::string &sub, const std::string &plaintext)
{
    return envelope(kHostId, "", 0,
                    seal(kRandomKey, std::string(R"({"mac":")") + kHostId + R"(","sub":")" + sub +
                                         R"(","mid":"6036","plaintext":)" + plaintext + "}"));
}

std::string device_record(const char *id, int macId, const char *name)
{
    return std::string(R"({"t":"devinfo","newly":1,"infolist":[")") + id + R"(","6036",)" + std::to_string(macId) +
           R"(,1,0,"hid","V1.0.0","1",")" + kRandomKey + R"(",")" + name + R"(","","",1]})";
}

std::string timing(const char *t, const char *mac, int tid, int hour)
{
    return std::string(R"({"t":")") + t + R"(","mac":")" + mac + R"(","timeid":)" + std::to_string(tid) +
           R"(,"mday":31,"hour":)" + std::to_string(hour) +
           R"(,"min":30,"action":{"t":"cmd","opt":["Pow"],"p":[1]},"enable":1})";
}

class Restart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_test::BoxOptions opt;
        opt.redis = true;
        opt.mqtt.user = kHostId;
        opt.mqtt.password = kPsw;
        opt.redis_opt.password = kPsw;
        box_ = std::make_unique<zarn_test::TestBox>(opt);
        zarn_test::TempRoot &root = box_->root();
        corvel_test::box_image_files(root);
        root.write("/data/taldero/data/MACFile.config", kHostId);
        corvel_test::write_box_params(root, kRandomKey, kHostId, kPsw);
        root.write("/data/taldero/data/mid_config.json", R"({"6036":{"type_value":1,"timers_max":3}})");
        root.write("/data/taldero/host.lua", file_text(ZARN_HOST_LUA));
        box_->redis().cli("SET room:1 '{\"room_name\":\"hall\",\"fake_id\":1,\"room_id\":1001}'");
        box_->redis().cli("SET room:2 '{\"room_name\":\"kitchen\",\"fake_id\":2,\"room_id\":1002}'");
    }

    // The app service on the broker.
    std::unique_ptr<TestMqtt> app(const std::string &id)
    {
        return corvel_test::mqtt_peer(box_->mqtt(), id, kHostId, kPsw,
                                      {"TimerRsp/#", "TimerInfo/#", "roomInfoHttp/#"});
    }

    // "tres" "r" of a timer request.
    static int tres(TestMqtt &peer, const char *dev, const std::string &message)
    {
        EXPECT_TRUE(peer.publish(std::string("Timer/set/") + dev, app_message(dev, message)));
        std::optional<MqttMessage> m = peer.wait_topic(std::string("TimerRsp/") + kHostId + "/" + dev, 15s);
        if (!m)
            return -1;
        zarn_json_ptr payload(cJSON_Parse(opened(m->payload).c_str()));
        const cJSON *r = cJSON_GetObjectItem(cJSON_GetObjectItem(payload.get(), "plaintext"), "r");
        return cJSON_IsNumber(r) ? r->valueint : -1;
    }

    std::unique_ptr<zarn_test::TestBox> box_;
};

} // namespace

TEST_F(Restart, RegistryRoomsTimersAndInstallerSettingsComeBack)
{
    zarn_test::TempRoot &root = box_->root();
    const std::string timer_info = std::string("TimerInfo/") + kHostId;
    std::string timers_before;
    {
        CorvelProcess corvel(root, CORVEL_BIN, "corvel-1.log");
        ASSERT_TRUE(corvel.wait_for(kStarted, 30s)) << corvel.log();
        auto peer = app("restart-app-1");

        // The registry: two units as the app service records them (retained).
        ASSERT_TRUE(peer->publish(std::string("devInfoHttp/") + kHostId + "/" + kUnit1,
                                  app_message(kUnit1, device_record(kUnit1, 301, "unit 1")), 2, true));
        ASSERT_TRUE(peer->publish(std::string("devInfoHttp/") + kHostId + "/" + kUnit2,
                                  app_message(kUnit2, device_record(kUnit2, 302, "unit 2")), 2, true));
        ASSERT_TRUE(corvel.wait_for(std::string("; ") + kUnit2, 15s)) << corvel.log();

        // The rooms: the app service's notice makes corvel read them from Redis.
        ASSERT_TRUE(peer->publish("/notice", envelope(kHostId, "", 0,
                                                      seal(kRandomKey, R"({"type":1,"action":0,"detail":{}})"))));
        ASSERT_TRUE(peer->wait_topic(std::string("roomInfoHttp/") + kHostId, 15s)) << corvel.log();

        // The timers.
        EXPECT_EQ(tres(*peer, kUnit1, timing("AddTiming", kUnit1, 1, 7)), 200) << corvel.log();
        EXPECT_EQ(tres(*peer, kUnit1, timing("AddTiming", kUnit1, 2, 8)), 200);
        EXPECT_EQ(tres(*peer, kUnit2, timing("AddTiming", kUnit2, 1, 9)), 200);
        // The installer settings, as the host publishes them (retained).
        ASSERT_TRUE(peer->publish(
            "/appInsInfo",
            app_message("", R"({"t":"appInfo","cloudBackup":{"cloud_backup_sw":1,"cloud_backup_time":""},)"
                            R"("restart":{"restart_timer_sw":1,"restart_timer_info":{"restart_month":3,)"
                            R"("restart_day":9,"restart_hour":4,"restart_min":30,"restart_interval":7}}})"),
            2, true));
        ASSERT_TRUE(corvel.wait_for("installer settings: cloud backup 1, restart 1 at 03-09 04:30 every 7 days"));

        // The list as it stands, read back as the broker keeps it.
        auto reader = corvel_test::mqtt_peer(box_->mqtt(), "restart-reader-1", kHostId, kPsw, {timer_info});
        std::optional<MqttMessage> info;
        for (int i = 0; i < 10 && timers_before.find(kUnit2) == std::string::npos; ++i) {
            info = reader->wait_topic(timer_info, 5s);
            timers_before = info ? opened(info->payload) : "";
        }
        ASSERT_NE(timers_before.find(kUnit2), std::string::npos) << corvel.log();
        corvel.proc().stop();
    }

    // Redis forgets its rooms: whatever comes back now comes from the broker.
    box_->redis().cli("FLUSHALL");
    {
        CorvelProcess corvel(root, CORVEL_BIN, "corvel-2.log");
        ASSERT_TRUE(corvel.wait_for(kStarted, 30s)) << corvel.log();
        // Rooms and installer settings from their retained records.
        ASSERT_TRUE(corvel.wait_for("id:1001,sId:1,name:hall", 15s)) << corvel.log();
        EXPECT_TRUE(corvel.wait_for("id:1002,sId:2,name:kitchen"));
        EXPECT_TRUE(corvel.wait_for("installer settings: cloud backup 1, restart 1 at 03-09 04:30 every 7 days"));

        auto peer = app("restart-app-2");
        // The registry and the timers: the same timer is there (501), a unit at its limit of
        // three takes one more only, an update is made and the list is whole.
        EXPECT_EQ(tres(*peer, kUnit1, timing("AddTiming", kUnit1, 1, 7)), 501) << corvel.log();
        EXPECT_EQ(tres(*peer, kUnit1, timing("AddTiming", kUnit1, 3, 10)), 200);
        EXPECT_EQ(tres(*peer, kUnit1, timing("AddTiming", kUnit1, 4, 11)), 503);
        EXPECT_EQ(tres(*peer, kUnit2, timing("UpdateTiming", kUnit2, 1, 9)), 200);
        std::optional<MqttMessage> info;
        std::string now;
        for (int i = 0; i < 10 && now.find(R"("timeid":3)") == std::string::npos; ++i) {
            info = peer->wait_topic(timer_info, 5s);
            now = info ? opened(info->payload) : "";
        }
        // Every timer of before is still listed, the new one after them.
        zarn_json_ptr before(cJSON_Parse(timers_before.c_str()));
        const cJSON *list = cJSON_GetObjectItem(cJSON_GetObjectItem(before.get(), "plaintext"), "list");
        ASSERT_EQ(cJSON_GetArraySize(list), 3);
        for (const cJSON *timer = list->child; timer != nullptr; timer = timer->next)
            EXPECT_NE(now.find(zarn_json_print(timer)), std::string::npos) << zarn_json_print(timer) << "\n" << now;
        EXPECT_NE(now.find(R"("timeid":3)"), std::string::npos) << now;
    }
}
