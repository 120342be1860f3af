// The RS-485 side end to end: started in this process as the bridge starts it (lines opened
// through the box paths, discovery, maintenance, then the subscription), a real mosquitto in
// the test's own namespaces, and the simulated lines on pseudo-terminals with a 6400 unit and a
// gateway on line 1 (heard only with the polarity the search tries first) and an air monitor on
// line 2 (heard only at 38400 baud). A peer on the broker sends requests in envelopes under the
// host random key and reads what the side publishes. Shortened line timings keep the discovery
// short. (The search's second polarity is followed step by step in the devices test: here the
// maintenance sweep, which starts while discovery still scans as on the box, would flip the
// polarity of a line without devices under it.)
//
// The side cannot be stopped once started, so the suite starts it once and its tests run in
// order against it.
#include "test_kestrin_rs485_util.h"

#include "kestrin_log_capture.h"
#include "rs485_request.h"
#include "zarn_settings.h"
#include "zarn_test_end.h"
#include "zarn_testbox.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace rs485_test;
using kestrin_test::eventually;

namespace {

constexpr char kGateway[] = "c3d4e5f6091703";
constexpr char kMonitor[] = "c3d4e5f6091789";

std::unique_ptr<zarn_test::TestBox> g_box;
std::unique_ptr<zarn_sim::RtuBus> g_bus;
std::unique_ptr<zarn_test::TestMqtt> g_peer;
std::string g_setup_error;
bool g_subscribed_before_a_find = false;

std::string ctrl_topic(const std::string &id) { return std::string("/jsonRequest/") + kHost + "/" + id; }

// Waits for a message on the topic whose inner text contains needle.
std::optional<std::string> wait_inner(const std::string &topic, const std::string &needle,
                                      std::chrono::milliseconds t = 30s)
{
    const auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
        auto m = g_peer->wait_topic(topic, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (!m)
            break;
        const std::string inner = open_inner(m->payload);
        if (inner.find(needle) != std::string::npos)
            return inner;
    }
    return std::nullopt;
}

void drain()
{
    while (g_peer->wait(100ms)) {
    }
}

class Rs485Bridge : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace() || g_box)
            return;
        g_box = std::make_unique<zarn_test::TestBox>();
        auto &root = g_box->root();
        root.write("/data/taldero/data/MACFile.config", kHost);
        root.write("/data/taldero/data/zarn_params.json", std::string(R"({"mid":"70501","randomkey":")") + kKey + "\"}");
        for (int line = 1; line <= 2; line++)
            for (const char *f : {"inv", "en"})
                root.write(std::string("/sys/class/leds/rs485_") + std::to_string(line) + "_" + f + "/brightness", "0");
        zarn_settings_reload();

        g_bus = std::make_unique<zarn_sim::RtuBus>(root.path());
        for (auto [line, text] : {std::pair{1, "6400:5@9600/1"}, {1, "70801:3@9600/1"}, {2, "70901:9@38400"}})
            g_bus->add(zarn_sim::rtu_parse_device(text, line).value());
        if (!g_bus->start(&g_setup_error))
            return;

        g_peer = std::make_unique<zarn_test::TestMqtt>(g_box->mqtt().uri(), "rs485_peer");
        if (!g_peer->connect(g_box->mqtt().options().user, g_box->mqtt().options().password)) {
            g_setup_error = "peer login";
            return;
        }
        for (const char *f : {"/jsonStatus/#", "/airStatus/#", "/online", "Factory/485-1", "Factory/485-2"})
            g_peer->subscribe(f);

        strcpy(LOCAL_MAC, kHost);
        local_mqtt_key_poll_ms_set(100);
        local_mqtt_event_service();
        modbus_polarity_pause_us_set(200);
        // Silent intervals the simulated lines meet even on a loaded machine: an answer that
        // came after the interval would be no answer (and refused in the next exchange), and the
        // discovery would miss its device for a round.
        const modbus_timing_t slow = {9600, 1000, 1000, 60000};
        const modbus_timing_t fast = {38400, 500, 500, 25000};
        modbus_timing_profiles_set(&slow, &fast);
        rs485_start_pause_ms_set(500);
        zarn_can_set_queue(nullptr);
        rs485_main_thread();
        // Nothing subscribes before a device is found.
        std::this_thread::sleep_for(300ms);
        g_subscribed_before_a_find = local_mqtt_connect_count(RS485_REQUEST_CLIENTID) != 0 || temp_lock.load() != 0;
        if (local_mqtt_wait_subscribed(RS485_REQUEST_CLIENTID, 0, 240000) != 0)
            g_setup_error = "mqtt_485 never subscribed";
    }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        ASSERT_TRUE(g_box && g_peer && g_setup_error.empty()) << g_setup_error;
    }

    static device_ref find(const char *id)
    {
        for (const device_ref &d : devlist_snapshot(&my_devlist))
            if (strcmp(d->sub_mac_485, id) == 0)
                return d;
        return nullptr;
    }
    // Every device listed and the search over: only its end leaves line 1 at the slow timing
    // and line 2 at the fast one (while it runs, both lines change speed together; a command
    // sent then may go out at a speed its device does not hear, as on the box).
    static void await_devices()
    {
        ASSERT_TRUE(eventually([] { return find(kId5) && find(kGateway) && find(kMonitor); }, 120s))
            << "devices: " << my_devlist.count;
        ASSERT_TRUE(eventually([] { return modbus_read_timeout_fd1.load() == 60000 && modbus_read_timeout_fd2.load() == 25000; },
                               120s));
    }
    void send(const std::string &topic, const std::string &inner) { ASSERT_TRUE(g_peer->publish(topic, envelope(inner))); }
};

TEST_F(Rs485Bridge, DiscoveryFindsEachLinesPolarityAndSpeedAndThenSubscribes)
{
    EXPECT_FALSE(g_subscribed_before_a_find) << "the side subscribes only after its first find";
    await_devices();
    EXPECT_EQ(find(kId5)->mid, RS485_MID_6400);
    EXPECT_EQ(find(kGateway)->mid, RS485_MID_QXGATEWAY_70801);
    EXPECT_EQ(find(kMonitor)->mid, RS485_MID_AIRMONITOR_70901);
    // The search has ended with line 1 at its devices' polarity and the slow timing, line 2 at
    // the fast timing of the monitor it found.
    EXPECT_EQ(fd1_inv.load(), 1) << "line 1's devices hear polarity 1 only";
    // The first pass publishes the unit's status.
    EXPECT_TRUE(wait_inner(status_topic(kId5), "\"mid\":\"6400\"", 60s));
    // The monitor is polled at 38400 baud, the speed line 2 kept.
    auto monitor_polled_fast = [] {
        const auto all = g_bus->requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->line == 2 && it->bytes[0] == 9 && it->answered)
                return it->baud == 38400;
        return false;
    };
    EXPECT_TRUE(eventually(monitor_polled_fast, 120s));
}

TEST_F(Rs485Bridge, AnAppCommandIsWrittenAndItsStatusFollows)
{
    await_devices();
    drain();
    zarn_sim::RtuDevice &unit = g_bus->device(0);
    send(ctrl_topic(kId5), std::string(R"({"mac":")") + kHost + R"(","sub":")" + kId5 +
                               R"(","t":"cmd","opt":["Pow","SetTem"],"p":[1,22]})");
    // The command waits its turn behind the sweep of the line; a loaded machine stretches that.
    ASSERT_TRUE(eventually([&] { return unit.reg(2) == 0xAA && unit.reg(20) == 22; }, 45s));
    auto status = wait_inner(status_topic(kId5), "\"mac\":\"c3d4e5f6091705\"", 45s);
    ASSERT_TRUE(status);
    zarn_json_ptr j(cJSON_Parse(status->c_str()));
    const cJSON *dat = cJSON_GetObjectItemCaseSensitive(j.get(), "dat");
    EXPECT_EQ(cJSON_GetArrayItem(dat, MID6400_ROW_POW)->valueint, 1);
    EXPECT_EQ(cJSON_GetArrayItem(dat, 31)->valueint, 22);
    EXPECT_EQ(unit.reg(42), 220) << "SetDeciTem follows SetTem";
}

TEST_F(Rs485Bridge, ScenesChecksAndFactoryCommandsReachEveryDevice)
{
    await_devices();
    drain();
    zarn_sim::RtuDevice &unit = g_bus->device(0);
    zarn_sim::RtuDevice &gateway = g_bus->device(1);
    send("/vexa2/scenebroadcast", host_event(R"({"linksceneid":1})"));
    ASSERT_TRUE(eventually([&] { return unit.reg(2) == 0xAA && gateway.reg(262) == 1; }, 30s));

    send("485/check", host_event(R"({"cols":["online"],"dat":[1]})", kHost, "0"));
    auto list = wait_inner("/online", "\"mid\":\"6400\"", 20s);
    ASSERT_TRUE(list);
    for (const char *id : {kId5, kGateway, kMonitor})
        EXPECT_NE(list->find(id), std::string::npos) << id;

    drain();
    send("Factory/cmd/485", host_event(R"({"t":"off"})"));
    ASSERT_TRUE(eventually([&] { return unit.reg(2) == 0x55 && gateway.reg(262) == 0; }, 30s));
    EXPECT_TRUE(wait_inner("Factory/485-2", kMonitor, 20s));
    EXPECT_TRUE(wait_inner("Factory/485-1", kId5, 20s));
}

} // namespace

// The side's threads run until the process ends: once the broker is down, the end every test
// program has (flush, leak check, _exit), so no static destructor runs under them.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    g_peer.reset();
    g_box.reset();
    zarn_test_end(rc);
}
