// The mesh component as the host runs it, for tests: a box with the product record, a real
// broker, the host's timer and the simulated mesh radio on the radio's port (a pty). A suite
// starts the box once; each test resets the component's state, adds its devices to the radio
// and the registry, starts the component and checks what the radio receives and what the bus
// carries back.
#pragma once

#include "corvel_testkit.h"
#include "mesh_testkit.h"

#include "mesh/fastcon_db.h"

#include "zarn_sim_radio.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mesh_test {

// A message on the bus opened with the host random key.
struct BusMessage {
    std::string topic, cid, inner;
};

struct MeshRadioBoxOptions {
    std::string host, random_key, mqtt_user, mqtt_psw;
    // Converter plug-ins installed as lib<mid>.so: the built plug-in's path and the model id.
    std::vector<std::pair<std::string, std::string>> plugins;
};

class MeshRadioFixture : public ::testing::Test {
protected:
    // For the suite's SetUpTestSuite / TearDownTestSuite (nothing outside the test namespaces).
    static void start_box(const MeshRadioBoxOptions &opt);
    static void stop_box();

    // The component's state back at its start and the radio's log recorded (SetUp).
    void reset_component_state();
    // Stops the component and the radio; the radio's log is printed after a failure.
    void TearDown() override;

    // Starts the radio on the box's radio port as the radio with this MAC.
    void start_radio(const std::string &mac12 = "a0b1c2d3e4f5");
    // A bus peer subscribed to topics.
    void connect_peer(const std::string &id, const std::vector<std::string> &topics);
    // Starts the component and waits for its first table rebuild (5 s) and online list.
    void start_component();

    std::optional<BusMessage> wait_message(const std::string &topic,
                                           std::chrono::milliseconds limit = std::chrono::seconds(8));
    // The inner JSON of the next message on the topic ("" after the limit).
    std::string wait_inner(const std::string &topic, std::chrono::milliseconds limit = std::chrono::seconds(8));
    // Publishes inner sealed with the host random key.
    bool publish_request(const std::string &topic, const std::string &inner);
    // The AT+IHG frames the radio received whose payload starts with tag.
    std::vector<zarn_sim::MeshFrame> ihg_with_tag(uint8_t tag);
    // The rows of the mesh device table.
    static std::vector<host_fastcon_devcie_info_t> devices();

    static zarn_sim::MeshDevice device(uint16_t addr, const char *mid, const char *mac);
    // A registered mesh sub-device of the registry with its mesh address and room.
    static void mesh_subdev(const char *mac, const char *mid, uint16_t macId, unsigned room = 0);

    static zarn_test::ProductBox *box_;
    static zarn_test::Mosquitto *broker_;
    static MeshRadioBoxOptions opt_;
    zarn_sim::MeshRadio radio_;
    std::unique_ptr<zarn_test::TestMqtt> peer_;
    std::mutex lines_lock_;
    std::vector<std::string> lines_;
};

} // namespace mesh_test
