// The state that the host services share between threads, used from several threads at once (also
// run under ThreadSanitizer): the plug-in table and the model list of the plug-in updates, which
// device handlers feed while the dispatcher works, and the scene result that the bus answer
// leaves for a waiting file-channel connection.
#include "core/zarn_scene.h"
#include "services/zarn_so.h"

#include "corvel_testkit.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_product.h"
#include "zarn_testkit.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kHostId[] = "02fc000000011234";

class ServicesThreads : public ::testing::Test {
protected:
    ServicesThreads() : box_(kHostId) {}
    void SetUp() override
    {
        zarn_log_level_set(ZARN_LOG_ERROR);
        ASSERT_EQ(box_.start(), 0);
    }
    void TearDown() override
    {
        // A scene request starts the answer subscriptions; their bus threads must be gone
        // before the process tears down the settings they read.
        local_mqtt_stop();
        zarn_log_level_set(ZARN_LOG_INFO);
    }
    zarn_test::ProductBox box_;
};

TEST_F(ServicesThreads, TableTakesUpdatesFromManyThreadsWhole)
{
    zarn_so_reset();
    ASSERT_EQ(zarn_so_config_load(), 0);
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string mid = std::to_string(81000 + t * 100 + i);
                EXPECT_EQ(update_so_version(mid.c_str(), ("1.0." + std::to_string(i)).c_str()), 0);
                char out[16];
                EXPECT_EQ(get_soVersion_by_mid(mid.c_str(), out, sizeof out), 0);
                so_mqtt_sub_list_add(std::to_string(82000 + i).c_str(), nullptr); // the same models from every thread
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    zarn_json_ptr saved(cJSON_Parse(box_.root.read("/data/taldero/data/so_config.json").c_str()));
    ASSERT_TRUE(cJSON_IsObject(saved.get()));
    EXPECT_EQ(cJSON_GetArraySize(saved.get()), kThreads * kEach);
}

TEST_F(ServicesThreads, WaitingConnectionTakesTheAnswerOfTheBus)
{
    // No broker here: the request is not published, but it is the pending one all the same.
    zarn_json_ptr scene(cJSON_CreateObject());
    scene_request_publish(0, 1, "req-7", scene.get());
    ASSERT_EQ(scene_reply_id_get(), "req-7");
    scene_tcp_json_clear();
    std::atomic<bool> taken{false};
    std::string result;
    std::thread waiter([&] {
        zarn_json_ptr r = scene_tcp_json_take(10000);
        result = r ? zarn_json_print(r.get()) : "";
        taken = true;
    });
    const std::string inner = std::string(R"({"mac":")") + kHostId +
                              R"(","sub":"","mid":"70501","plaintext":{"reqId":"req-7","sceneId":9,"r":200}})";
    std::string answer = corvel_test::envelope(kHostId, kHostId, 1,
                                               corvel_test::seal(product_get_copy(product_get_default_key), inner));
    std::thread bus([&] { scene_create_resp(nullptr, answer.data()); });
    bus.join();
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(result, R"({"t":"sceneSingleSetRes","oper":0,"sceneid":9,"res":200,"fastconId":-1,"requestId":"req-7"})");

    // An id longer than its field is refused and the pending one stays.
    EXPECT_EQ(scene_request_publish(0, 1, std::string(31, 'r').c_str(), scene.get()), -1);
    EXPECT_EQ(scene_reply_id_get(), "req-7");
}

} // namespace
