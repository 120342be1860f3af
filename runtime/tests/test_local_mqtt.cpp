/*
 * Checks that starting the local MQTT service blocks until a random key has been saved, polling
 * every 50 ms, and then exposes that key. With no mqttUser or mqttPsw saved, the defaults are
 * used; credentials saved later take effect only once get_local_connect_info reads them again.
 */
#include "zarn_settings.h"
#include "zarn_local_mqtt.h"
#include "zarn_params.h"
#include "zarn_testkit.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;
using zarn_test::TempRoot;

TEST(LocalMqttStart, WaitsUntilTheRandomKeyCanBeRead)
{
    TempRoot root;
    root.write("/data/taldero/data/.keep", "");
    local_mqtt_key_poll_ms_set(50);
    std::atomic<bool> done{false};
    std::thread t([&] {
        local_mqtt_service();
        done = true;
    });
    // 300 ms covers six 50 ms polls, so the thread has looked for the key several times and found
    // none.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done) << "no key yet: start-up must wait";
    ASSERT_EQ(zarn_info_save("randomkey", "0123456789abcdef", 16, TYPE_STRING), 0);
    // Waits at most 100 × 20 ms, 2 s, for the service to return before joining.
    for (int i = 0; i < 100 && !done; ++i)
        std::this_thread::sleep_for(20ms);
    t.join();
    EXPECT_EQ(local_mqtt_host_randomkey(), "0123456789abcdef");
    // No broker credentials in the file: the defaults.
    EXPECT_EQ(local_mqtt_user(), zarn_default_mqtt_user());
    EXPECT_EQ(local_mqtt_password(), zarn_default_mqtt_password());

    ASSERT_EQ(zarn_info_save("mqttUser", "host0001", 8, TYPE_STRING), 0);
    ASSERT_EQ(zarn_info_save("mqttPsw", "PSW", 3, TYPE_STRING), 0);
    // Credentials saved after start-up are not picked up until the connection info is read again
    // here.
    get_local_connect_info();
    EXPECT_EQ(local_mqtt_user(), "host0001");
    EXPECT_EQ(local_mqtt_password(), "PSW");
}
