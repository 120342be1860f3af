// The whole simulated box for end-to-end tests and benchmarks: the local broker, the cloud
// broker and dispatch server, corvel, kestrin and pontel as the box runs them, the CAN bus with
// its units and the RS-485 lines with their devices in this process, and a LAN sub-device and an
// Opple lighting gateway on the home network beyond eth0's veth pair, and the mesh radio on the
// pty at the radio's port with its lights.
#pragma once

#include "zarn_sim_can.h"
#include "zarn_sim_lansub.h"
#include "zarn_sim_opple.h"
#include "zarn_sim_radio.h"
#include "zarn_sim_rs485.h"
#include "zarn_testbox.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zarn_test {

struct RoadOptions {
    // CAN units, "can2:can1:mac" as the CAN simulator takes them.
    std::vector<std::string> units = {"0:12:a4c1380a0b01"};
    std::chrono::milliseconds can_period{1000};
    // RS-485 devices, "line:kind:address[@baud][/polarity]" as the RS-485 simulator takes them.
    std::vector<std::string> rs485 = {"1:6400:5@9600", "2:70901:9@38400"};
    bool lan = true;              // start the LAN sub-device
    int lan_silent = 0;           // its first N commands go unanswered
    std::string lan_id = "a1b2c3d4e5f6";
    std::string lan_key = "LanSubDevKey0001";
    bool opple = true;            // start the Opple gateway with one light, and pontel
    // Mesh devices behind the simulated radio, "addr:mid" as the radio program takes them (lights
    // of the model whose converter plug-in the road installs; addresses below 256).
    std::vector<std::string> mesh = {"5:70314", "6:70314"};
};

// The Opple side of the box: the gateway's id and its light's ids.
constexpr const char *ROAD_OPPLE_GATEWAY = "5c0272a0b0c1";
constexpr const char *ROAD_OPPLE_LIGHT = "5c0272fffe0a0101"; // the host's id of the light
constexpr const char *ROAD_OPPLE_APPLIANCE = "L0101";        // the gateway's id of it
constexpr const char *ROAD_OPPLE_MID = "70330";

class RoadBox {
public:
    explicit RoadBox(RoadOptions opt = {});
    ~RoadBox();
    RoadBox(const RoadBox &) = delete;
    RoadBox &operator=(const RoadBox &) = delete;

    // Brings the box up: brokers and the dispatch server, corvel (first boot), the devices'
    // records on the local bus, the CAN bus and kestrin, the LAN sub-device, the Opple gateway
    // and pontel; the mesh radio before corvel opens its port. True once every CAN unit has
    // reported its status, the host's mesh table holds the mesh devices (its online list names
    // them), the LAN device is known to the host and the Opple light's status is on the local
    // bus; else false with *err saying what did not come.
    bool start(std::string *err);

    TempRoot &root() { return box_->root(); }
    const std::string &host_id() const { return host_id_; }
    const std::string &random_key() const { return random_key_; }
    // The 14-character bus id of CAN unit i.
    std::string unit_id(size_t i) const;
    zarn_sim::CanHub &hub() { return *hub_; }
    zarn_sim::CanUnit &unit(size_t i) { return hub_->unit(i); }
    // The simulated RS-485 lines, and the bus id of RS-485 device i (as kestrin names it).
    zarn_sim::RtuBus &rtu() { return *rtu_; }
    std::string rs485_id(size_t i) const;
    // Waits until kestrin's first search of the RS-485 lines is over (line 1, which it tried at
    // 38400 baud, is back at 9600): before that, a command may go out at a speed its unit does
    // not hear. False after the timeout.
    bool wait_rs485_search_done(std::chrono::milliseconds timeout);
    zarn_sim::LanSubDevice &lan() { return *lan_; }
    zarn_sim::OppleGateway &opple() { return *opple_; }
    // The simulated mesh radio, and the host's id and the mesh address of mesh device i.
    zarn_sim::MeshRadio &radio() { return *radio_; }
    std::string mesh_id(size_t i) const;
    uint16_t mesh_addr(size_t i) const;
    const RoadOptions &options() const { return opt_; }

    // Clients of the two brokers, logged in (new client ids each time).
    std::unique_ptr<TestMqtt> local_client(const std::string &id);
    std::unique_ptr<TestMqtt> cloud_client(const std::string &id);
    std::string cloud_uri() const;
    std::string local_uri() const;

    // The app's request for a device (the host for dev == host id), sealed with key ("i" 0).
    std::string app_request(const std::string &dev, const std::string &inner, const std::string &key) const;
    std::string request_topic(const std::string &dev) const;

    std::string corvel_log() const;
    std::string kestrin_log() const;
    std::string pontel_log() const;
    std::string radio_log() const;

private:
    bool publish_records(std::string *err);
    bool start_lan(std::string *err);
    bool start_opple(std::string *err);
    bool start_radio(std::string *err);
    bool wait_mesh_table(TestMqtt &watch, std::string *err);

    RoadOptions opt_;
    std::unique_ptr<TestBox> box_;
    std::unique_ptr<Mosquitto> cloud_;
    std::unique_ptr<DispatchServer> dispatch_;
    std::unique_ptr<zarn_sim::CanHub> hub_;
    std::unique_ptr<zarn_sim::RtuBus> rtu_;
    std::unique_ptr<Child> corvel_, kestrin_, pontel_;
    std::unique_ptr<HomeLan> home_;
    std::unique_ptr<zarn_sim::LanSubDevice> lan_;
    std::unique_ptr<zarn_sim::OppleGateway> opple_;
    std::unique_ptr<zarn_sim::MeshRadio> radio_;
    std::string host_id_, random_key_, local_user_, local_password_;
};

// Opens a host envelope (pack under key); "" when it does not open.
std::string road_open(const std::string &payload, const std::string &key);

} // namespace zarn_test
