// The configuration key and the LEDs as the host starts them, on the box's real broker: the key
// service reads its FIFO device and publishes its decisions on "/key", the LED service takes
// them from the bus and shows their patterns in the LED files, and a factory-reset hold ends in
// the reset's events, the reset LEDs and one recorded reboot. The key machine and the LEDs are
// stepped by the test.
#include "services/zarn_key.h"
#include "services/zarn_leds.h"
#include "services/zarn_test_node.h"

#include "corvel_testkit.h"
#include "selmo_testkit.h"

#include "zarn_local_mqtt.h"
#include "zarn_product.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace selmo_test;
using namespace std::chrono_literals;

namespace {

struct Suite {
    std::unique_ptr<KeyFifo> fifo;
};
Suite *g_suite = nullptr;

class KeyBus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        services_test::suite_open(bus_suite());
        zarn_test::TempRoot &root = services_test::suite().root();
        make_led_files(root);
        zarn_leds_reset();
        zarn_leds_manual_set(true);
        zarn_key_reset();
        zarn_key_manual_set(true);
        zarn_key_second_ms_set(10);
        g_suite = new Suite();
        g_suite->fifo = std::make_unique<KeyFifo>(root, false);
        // As the host starts them: the key, then the LEDs; then the end of the start-up. The host
        // is paired (an unpaired one opens pairing as its LED service comes up).
        product_set_match_status(1);
        server_key();
        server_leds();
        ASSERT_EQ(local_mqtt_wait_subscribed("key_server", 0, 10000), 0);
        ASSERT_EQ(local_mqtt_wait_subscribed("leds_server", 0, 10000), 0);
        ASSERT_TRUE(corvel_test::eventually([] { return led_events_get(0, HOST_STARTING) == 0; }));
        ticks(1);
        EXPECT_EQ(leds(root), "0011");
        host_led_started_api();
        ticks(3);
        EXPECT_EQ(leds(root), "0001");
    }
    static void TearDownTestSuite()
    {
        if (g_suite == nullptr)
            return;
        delete g_suite;
        g_suite = nullptr;
        zarn_key_second_ms_set(1000);
        services_test::suite_close();
    }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        fifo_ = g_suite->fifo.get();
        peer_ = corvel_test::mqtt_peer(*services_test::suite().broker, "key_watch", kMqttUser, kMqttPsw, {"/key", "/host"});
    }
    zarn_test::TempRoot &root() { return services_test::suite().root(); }
    zarn_test::ProductBox &box() { return *services_test::suite().box; }
    void press(int held) { fifo_->press(held); }
    // The next key event on topic, "col=value", opened with the host's key of the moment.
    std::string next_on(const std::string &topic)
    {
        auto m = peer_->wait_topic(topic, 10s);
        if (!m)
            return "<none>";
        const std::string inner = zarn_test::open_pack(m->payload, product_get_copy(product_get_random_key));
        zarn_json_ptr payload(cJSON_Parse(inner.c_str()));
        const cJSON *plain = cJSON_GetObjectItem(payload.get(), "plaintext");
        const char *col = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "cols"), 0));
        const char *dat = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "dat"), 0));
        return std::string(col != nullptr ? col : "?") + "=" + (dat != nullptr ? dat : "?");
    }
    // Steps the LEDs until the LED service has taken a state from the bus.
    void until_queued(led_host_state_t state)
    {
        ASSERT_TRUE(corvel_test::eventually([state] {
            ticks(1);
            return led_events_get(0, state) >= 0;
        }));
    }

    KeyFifo *fifo_ = nullptr;
    std::unique_ptr<zarn_test::TestMqtt> peer_;
};

TEST_F(KeyBus, ClicksAndHoldsReachTheBusAndTheLeds)
{
    // Key bounce inside the debounce time: nothing.
    press(4);
    press(5);
    key_steps(250);
    EXPECT_FALSE(peer_->wait_topic("/key", 300ms));

    // Two clicks: the backup window, shown by LED 1 blinking 100/100.
    press(10);
    key_steps(20);
    press(10);
    key_steps(200);
    EXPECT_EQ(next_on("/key"), "key=readyBackup");
    until_queued(HOST_BACKUP_COMFIRM);
    ticks(1);
    std::vector<int> r = runs(trace(root(), LED_YELLOW, 101 * 4));
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[1], 101);
    EXPECT_EQ(r[2], 101);
    // One more click confirms it: the backup runs, LED 1 blinks fast.
    press(10);
    key_steps(200);
    EXPECT_EQ(next_on("/key"), "key=backup");
    until_queued(HOST_BACKUPING);
    ticks(2);
    r = runs(trace(root(), LED_YELLOW, 11 * 5));
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[1], 11);
    EXPECT_EQ(r[2], 11);

    // Three clicks and a hold of 3 s: the restore from the card.
    led_events_queue_rm(0, HOST_BACKUPING);
    for (int i = 0; i < 3; ++i) {
        press(10);
        key_steps(20);
    }
    key_steps(200);
    EXPECT_EQ(next_on("/key"), "key=readyRestore");
    fifo_->level(1);
    key_steps(7 + 300);
    EXPECT_EQ(next_on("/key"), "key=sdRestore");
    fifo_->level(0);
    key_steps(3);
    until_queued(HOST_RESTORING);
}

TEST_F(KeyBus, TenSecondHoldResetsTheBox)
{
    root().write("/data/taldero/host.db", "x");
    root().write("/var/commands.log", "");
    zarn_test::LogCapture log;
    fifo_->level(1);
    key_steps(7 + 999);
    std::string during;
    std::thread releaser([this, &during] {
        // The LEDs show the reset while the key waits for its release: LEDs 2 and 3 take turns.
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 24; ++i) {
            leds_tick();
            during += leds(root()).substr(LED_RED_SYS, 2) + " ";
        }
        fifo_->level(0);
    });
    key_steps(1); // the reset, up to the reboot
    releaser.join();
    EXPECT_NE(during.find("10 "), std::string::npos) << during;
    EXPECT_NE(during.find("01 "), std::string::npos) << during;
    EXPECT_EQ(during.find("11 "), std::string::npos) << during;
    // The reset went to the bus before the data was erased; the reset's end after it, under the
    // new host random key the reset made (the old broker login is gone with the old settings,
    // so the events are read from the publisher's lines).
    auto reset = corvel_test::published_on(log.text(), "/key", kRandomKey);
    ASSERT_TRUE(reset);
    EXPECT_NE(reset->inner.find("\"dat\":[\"reset\"]"), std::string::npos);
    auto done = corvel_test::published_on(log.text(), "/host", product_get_copy(product_get_random_key));
    ASSERT_TRUE(done);
    EXPECT_NE(done->inner.find("\"cols\":[\"reset\"],\"dat\":[\"done\"]"), std::string::npos);
    EXPECT_FALSE(root().exists("/data/taldero/host.db"));
    const std::string cmds = box().commands();
    EXPECT_EQ(corvel_test::count_of(cmds, "reboot\n"), 1u) << cmds;
    EXPECT_LT(cmds.find("systemctl stop mosquitto"), cmds.find("reboot"));
}

} // namespace
