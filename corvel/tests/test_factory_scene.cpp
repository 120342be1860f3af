// The factory check's default-scene steps end to end: the host's side in this process on the
// box's broker, kestrin as the box runs it, two simulated CAN units on the user-space CAN bus
// and a 6400 unit on RS-485 line 1. The "on" step must switch every unit on and the "off" step
// every unit off; a step that could not be sent says so.
#include "services/zarn_test_node.h"

#include "corvel_testkit.h"
#include "selmo_testkit.h"

#include "zarn_local_mqtt.h"
#include "zarn_product.h"
#include "zarn_sim_can.h"
#include "zarn_sim_rs485.h"
#include "zarn_testbox.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace selmo_test;
using namespace std::chrono_literals;
using corvel_test::eventually;
using zarn_test::LogCapture;

namespace {

constexpr const char *kUnits[] = {"0:12:a4c1380a0b01", "0:13:a4c1380a0b02"};
constexpr uint8_t kPowRow = 0;
constexpr int kRs485PowReg = 2;
constexpr uint16_t kRs485On = 0xAA, kRs485Off = 0x55;

// The bus ids kestrin gives them: a CAN unit's MAC digits and "00"; an RS-485 device the host
// id's characters 5 to 16, then the line bit and the address.
std::string can_id(const char *unit) { return std::string(unit).substr(5) + "00"; }
std::string rs485_id() { return std::string(kHostId).substr(4, 12) + "05"; }

struct Rig {
    std::unique_ptr<zarn_test::ProductBox> box;
    std::unique_ptr<zarn_test::Mosquitto> broker;
    std::unique_ptr<zarn_sim::CanHub> hub;
    std::unique_ptr<zarn_sim::RtuBus> rtu;
    std::unique_ptr<zarn_test::Child> kestrin;
    std::string error;

    zarn_test::TempRoot &root() { return box->root; }
    std::string kestrin_log() const
    {
        const std::string text = zarn_test::file_text(box->root.at("/var/log/kestrin.log"));
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }

    // The box up with kestrin; true once every unit's status is on the bus and both of
    // kestrin's sides listen for the scene broadcast. A status alone does not say the second:
    // kestrin starts the RS-485 side's walk, which publishes the unit's first status, together
    // with its subscription, and a broadcast sent before that subscription holds never reaches
    // the RS-485 side.
    bool start()
    {
        box = std::make_unique<zarn_test::ProductBox>(kHostId);
        zarn_test::TempRoot &r = box->root;
        corvel_test::write_box_params(r, kRandomKey, kMqttUser, kMqttPsw);
        if (box->start() != 0)
            return fail("product record");
        r.write("/etc/zarn/settings.json", "{\"can_transport\":\"user\"}\n");
        r.write("/data/taldero/data/lib/lib60.so", zarn_test::file_text(ZARN_LIB60), 0755);
        for (int line = 1; line <= 2; ++line)
            for (const char *f : {"inv", "en"})
                r.write(std::string("/sys/class/leds/rs485_") + std::to_string(line) + "_" + f + "/brightness", "0");
        zarn_test::sh("mkdir -p '" + r.at("/var/log") + "' '" + r.at("/run/zarn/can") + "'");
        broker.reset(corvel_test::start_broker(r, kMqttUser, kMqttPsw));

        hub = std::make_unique<zarn_sim::CanHub>(r.at("/run/zarn/can"), 1000ms);
        for (const char *u : kUnits)
            hub->add_unit(zarn_sim::can_sim_parse_unit(u).value());
        if (!hub->start())
            return fail("the CAN hub did not start");
        rtu = std::make_unique<zarn_sim::RtuBus>(r.path());
        rtu->add(zarn_sim::rtu_parse_device("6400:5", 1).value());
        if (std::string why; !rtu->start(&why))
            return fail("the RS-485 lines did not start: " + why);

        local_mqtt_service();
        auto watch = corvel_test::mqtt_peer(*broker, "scene_watch", kMqttUser, kMqttPsw,
                                            {std::string("/jsonStatus/") + kHostId + "/#"});
        kestrin = std::make_unique<zarn_test::Child>(std::vector<std::string>{KESTRIN_BIN},
                                                     r.at("/var/log/kestrin.log"));
        std::vector<std::string> ids = {rs485_id()};
        for (const char *u : kUnits)
            ids.push_back(can_id(u));
        for (const std::string &id : ids)
            if (!watch->wait_topic(std::string("/jsonStatus/") + kHostId + "/" + id, 120s))
                return fail("no status of " + id + " from kestrin:\n" + kestrin_log());
        for (const char *client : {"mqtt_CAN", "mqtt_485"}) {
            const std::string subscribed = std::string("[LOCAL]:Subscribe succeeded -->") + client;
            const std::string log = r.at("/var/log/kestrin.log");
            if (!eventually([&] { return zarn_test::file_text(log).find(subscribed) != std::string::npos; }, 60s))
                return fail(std::string("kestrin's ") + client + " never subscribed:\n" + kestrin_log());
        }
        return true;
    }
    bool fail(const std::string &why)
    {
        error = why;
        return false;
    }
    ~Rig()
    {
        kestrin.reset();
        if (hub)
            hub->stop();
        if (rtu)
            rtu->stop();
    }
};

Rig *g_rig = nullptr;

class FactoryScene : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        g_rig = new Rig;
        g_rig->start();
    }
    static void TearDownTestSuite()
    {
        delete g_rig;
        g_rig = nullptr;
    }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        ASSERT_TRUE(g_rig != nullptr && g_rig->error.empty()) << (g_rig ? g_rig->error : "");
    }
    static bool all_units(int can_value, uint16_t rs485_value)
    {
        for (size_t i = 0; i < std::size(kUnits); ++i)
            if (g_rig->hub->unit(i).value(zarn_sim::CAN_SIM_TYPE_SWITCH, kPowRow) != can_value)
                return false;
        return g_rig->rtu->device(0).reg(kRs485PowReg) == rs485_value;
    }
};

} // namespace

TEST_F(FactoryScene, OnStepSwitchesEveryUnitOnAndOffStepOff)
{
    ASSERT_TRUE(all_units(0, kRs485Off)) << "the units start switched off";
    struct Step {
        int action;
        int can_value;
        uint16_t rs485_value;
    } steps[] = {{1, 1, kRs485On}, {2, 0, kRs485Off}, {1, 1, kRs485On}, {2, 0, kRs485Off}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.action == 1 ? "on" : "off");
        LogCapture log;
        ASSERT_EQ(test_send_default_scene(2, s.action), 0);
        EXPECT_TRUE(log.contains("even_dev_ctrl_publish CAN is ok."));
        EXPECT_TRUE(log.contains("even_dev_ctrl_publish 485 ok."));
        EXPECT_TRUE(eventually([&s] { return all_units(s.can_value, s.rs485_value); }, 45s))
            << "CAN " << g_rig->hub->unit(0).value(zarn_sim::CAN_SIM_TYPE_SWITCH, kPowRow) << "/"
            << g_rig->hub->unit(1).value(zarn_sim::CAN_SIM_TYPE_SWITCH, kPowRow) << ", RS-485 "
            << g_rig->rtu->device(0).reg(kRs485PowReg) << "\n"
            << g_rig->kestrin_log();
    }
}

TEST_F(FactoryScene, StepsThatCannotBeSentFailAndSendNothing)
{
    auto peer = corvel_test::mqtt_peer(*g_rig->broker, "scene_peer", kMqttUser, kMqttPsw, {"/vexa2/scenebroadcast"});
    LogCapture log;
    EXPECT_EQ(test_send_default_scene(2, 3), -1);
    EXPECT_TRUE(log.contains("sceneId is err, 3!"));
    // Without the host random key no envelope can be sealed: the step reports it.
    ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, ""), 0);
    EXPECT_EQ(test_send_default_scene(2, 1), -1);
    ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey), 0);
    EXPECT_TRUE(log.contains("default scene 2 (on) was not sent"));
    EXPECT_FALSE(log.contains("even_dev_ctrl_publish CAN is ok."));
    EXPECT_FALSE(peer->wait(1s)) << "nothing went out";
    // With the key back the step goes out as the broadcast the bridges serve.
    ASSERT_EQ(test_send_default_scene(2, 2), 0);
    auto m = peer->wait_topic("/vexa2/scenebroadcast", 10s);
    ASSERT_TRUE(m);
    const std::string inner = zarn_test::open_pack(m->payload, kRandomKey);
    EXPECT_NE(inner.find(R"("plaintext":{"linksceneid":2})"), std::string::npos) << inner;
    EXPECT_NE(inner.find(std::string(R"("mac":")") + kHostId), std::string::npos) << inner;
    EXPECT_FALSE(m->retained);
}
