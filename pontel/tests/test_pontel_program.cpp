// The program as a black box in the test's own namespaces, on its real one-second pace: it waits
// for the host random key, then for a host id of exactly 16 characters, subscribes its eight
// topics, keeps UDP port 26666 closed until the host's first gateway event, and then finds the
// simulated gateway on the home network and links to it.
#include "pontel_testkit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace pontel_test;

constexpr char kParams[] = "/data/taldero/data/zarn_params.json";
constexpr char kHostIdFile[] = "/data/taldero/data/MACFile.config";

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Whether a UDP socket of this namespace is bound to the port.
bool udp_port_bound(int port)
{
    std::ifstream in("/proc/net/udp");
    std::string line;
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X ", port);
    while (std::getline(in, line))
        if (line.find(hex) != std::string::npos && line.find(hex) < 20)
            return true;
    return false;
}

class PontelProgram : public ::testing::Test {
protected:
    void SetUp() override { ZARN_REQUIRE_NS(); }
    void TearDown() override
    {
        if (HasFailure() && box) {
            const std::string text = out();
            printf("---- pontel's output (end) ----\n%s\n", text.substr(text.size() > 6000 ? text.size() - 6000 : 0).c_str());
        }
    }
    std::string out() const { return box->root().read("/var/pontel.out"); }
    bool out_shows(const std::string &text, std::chrono::milliseconds t = 10s) const
    {
        return eventually([&] { return out().find(text) != std::string::npos; }, t);
    }
    bool broker_shows(const std::string &text, std::chrono::milliseconds t = 10s) const
    {
        return eventually([&] { return box->mqtt().log().find(text) != std::string::npos; }, t);
    }

    // The box with this parameter file and the test light's plug-in, and the simulated gateway
    // on the home network.
    void start_box(const std::string &params)
    {
        box = std::make_unique<zarn_test::TestBox>();
        auto &root = box->root();
        root.write("/var/.keep", "");
        root.write(kParams, params);
        install_plugin(root);
        lan = std::make_unique<zarn_test::HomeLan>();
        std::string err;
        ASSERT_TRUE(lan->add_device("opple", std::string(kGatewayIp) + "/24", &err)) << err;
        cfg.ip = kGatewayIp;
        cfg.tcp_port = kGatewayPort;
        cfg.log = zarn_test::line_log(root.at("/var/opple.log"));
        gateway = std::make_unique<zarn_sim::OppleGateway>(cfg);
        bool started = false;
        ASSERT_TRUE(lan->run_in("opple", [&] { started = gateway->start(&err); }) && started) << err;
    }

    std::unique_ptr<zarn_test::TestBox> box;
    std::unique_ptr<zarn_test::HomeLan> lan;
    zarn_sim::OppleConfig cfg;
    std::unique_ptr<zarn_sim::OppleGateway> gateway;
};

TEST_F(PontelProgram, WaitsForKeyAndHostIdThenFindsTheGateway)
{
    ASSERT_NO_FATAL_FAILURE(start_box(R"({"mqttUser":"test","mqttPsw":"907381"})"));
    auto &root = box->root();
    zarn_test::Child pontel({PONTEL_BIN}, root.at("/var/pontel.out"));

    // The banner, then the key wait: nothing connects.
    ASSERT_TRUE(out_shows("--this is third-party device server,version:1.6--"));
    EXPECT_NE(out().find("\n\n\n---------------------------------------------------\n"), std::string::npos);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(box->mqtt().log().find("mqtt_2222"), std::string::npos) << "nothing connects before the key";
    EXPECT_EQ(out().find("read host mac"), std::string::npos);

    // The key: the publisher connects; then the host id wait.
    root.write(kParams, std::string(R"({"mqttUser":"test","mqttPsw":"907381","randomkey":")") + kRandomKey + "\"}");
    EXPECT_TRUE(broker_shows("as mqtt_2222"));
    ASSERT_TRUE(out_shows("read host mac error: "));
    for (const std::string &bad : {std::string(kHostId, 15), std::string(kHostId) + "9"}) {
        root.write(kHostIdFile, bad);
        EXPECT_TRUE(out_shows("read host mac error: " + bad, 5s)) << bad;
        EXPECT_EQ(out().find("read host mac success"), std::string::npos) << bad;
    }
    const size_t errors_before = count_of(out(), "read host mac error: ");
    std::this_thread::sleep_for(2200ms);
    const size_t errors = count_of(out(), "read host mac error: ") - errors_before;
    EXPECT_GE(errors, 1u);
    EXPECT_LE(errors, 4u) << "about once a second";
    root.write(kHostIdFile, kHostId);
    ASSERT_TRUE(out_shows(std::string("read host mac success: ") + kHostId));
    // The bridge's own line format: stamp, then "\n\r [I][function][line]: ".
    EXPECT_TRUE(zarn_test::re_search(out(), R"(\[[ 0-9]{4}-[ 0-9]{2}-[ 0-9]{2} [ 0-9]{2}:[ 0-9]{2}:[ 0-9]{2}\]\n\r )"
                                               R"(\[I\]\[zarn_host_mac_load\]\[[0-9]+\]: read host mac success)"));
    EXPECT_EQ(out().find(kRandomKey), std::string::npos) << "the key is never printed";

    // The eight subscriptions of three clients.
    for (const char *c : {"mqtt_1111", "mqtt_3333", "mqtt_4444"})
        EXPECT_TRUE(broker_shows(std::string("Received SUBSCRIBE from ") + c)) << c;
    EXPECT_TRUE(broker_shows("/vexa2/scenebroadcast (QoS 2)"));

    // No LAN socket before the host's first gateway event.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(udp_port_bound(26666));
    EXPECT_EQ(gateway->count("UdpDiscoveryRequest"), 0);

    auto host = std::make_unique<zarn_test::TestMqtt>(box->mqtt().uri(), "test-host");
    ASSERT_TRUE(host->connect("test", "907381"));
    ASSERT_TRUE(host->publish("opGateway/check", envelope(event(kHostId, "0", "70319", R"({"cols":["status"],"dat":[1]})"))));
    EXPECT_TRUE(eventually([] { return udp_port_bound(26666); }));
    EXPECT_TRUE(gateway->wait_for([&] { return gateway->count("UdpDiscoveryRequest") >= 1; }, 10s));
    EXPECT_TRUE(gateway->wait_for([&] { return gateway->links_open() == 1; }, 15s)) << "adopted and linked";
    EXPECT_TRUE(out_shows("tcp connect success!!!"));
    EXPECT_TRUE(pontel.running());
    gateway->stop();
}

TEST_F(PontelProgram, AGatewayRecordKeptByTheBrokerIsHandledAtStart)
{
    // The host's gateway record and its check are waiting at the broker when the program starts,
    // as after a reboot: nothing the handlers send to the gateway is refused at start.
    ASSERT_NO_FATAL_FAILURE(
        start_box(std::string(R"({"mqttUser":"test","mqttPsw":"907381","randomkey":")") + kRandomKey + "\"}"));
    auto &root = box->root();
    root.write(kHostIdFile, kHostId);

    auto host = std::make_unique<zarn_test::TestMqtt>(box->mqtt().uri(), "test-host");
    ASSERT_TRUE(host->connect("test", "907381"));
    const std::string answer = discovery_payload(cfg.mac, cfg.rssi, cfg.project_code, cfg.token);
    ASSERT_TRUE(host->publish("opGateway/subInfo",
                              envelope(event(kHostId, cfg.mac, "70319", gateway_record(cfg.mac, answer))), 2, true));
    ASSERT_TRUE(host->publish("opGateway/check", envelope(event(kHostId, "0", "70319", R"({"cols":["status"],"dat":[1]})")),
                              2, true));

    zarn_test::Child pontel({PONTEL_BIN}, root.at("/var/pontel.out"));
    ASSERT_TRUE(out_shows("tcp connect success!!!", 20s));
    EXPECT_TRUE(gateway->wait_for([&] { return gateway->links_open() == 1; }, 10s));
    const std::string text = out();
    const size_t made = text.find("/tmp/queue2 queue is success!");
    ASSERT_NE(made, std::string::npos);
    EXPECT_LT(made, text.find("Starting enter event_dispatch_handle function")) << "the queue before the first event";
    for (const char *refused : {"queue send is fail!", "request_read_queue send is failed!",
                                "zarn_send_packet queue send is fail!"})
        EXPECT_EQ(text.find(refused), std::string::npos) << refused;
    // The check's broadcast and the link task's first one.
    EXPECT_GE(gateway->count("UdpDiscoveryRequest"), 2);
    EXPECT_TRUE(pontel.running());
    gateway->stop();
}

} // namespace
