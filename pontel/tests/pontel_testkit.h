// Shared pieces of the bridge's tests: a reader of the frames the bridge writes on a link (cut
// and deciphered with the simulated gateway's own code), discovery answers, pack envelopes for
// the bridge's topics and an opener for those it publishes, and the bridge brought up in-process
// against the test's broker with the simulated gateway on the home network.
#pragma once

#include "zarn_sim_opple.h"
#include "zarn_testbox.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pontel_test {

using namespace std::chrono_literals;

constexpr const char kHostId[] = "a1b2c3d4e5f61234";
constexpr const char kRandomKey[] = "Rk7mQ2xV9pL4sT8w";
constexpr const char kLightMid[] = "70330";
constexpr const char kGatewayIp[] = "192.0.2.30";
constexpr int kGatewayPort = 26667;

bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds t = 10s);

// One frame the bridge wrote: its header name and its deciphered payload.
struct Frame {
    std::string name;
    std::string payload;
};

// Reads the frames the bridge writes on the test's end of a link.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}
    // The next frame, or nothing after the timeout.
    std::optional<Frame> next(std::chrono::milliseconds timeout = 3s);
    // Every frame that arrives within quiet of the last one.
    std::vector<Frame> drain(std::chrono::milliseconds quiet = 300ms);
    // Bytes that followed frames and were not a "\n" (should stay 0).
    int strays() const { return strays_; }

private:
    int fd_;
    std::string buf_;
    int strays_ = 0;
};

// The payload of a discovery answer with these values (the other keys filled in).
std::string discovery_payload(const std::string &mac, const std::string &rssi, const std::string &project,
                              const std::string &token, const std::string &ip = kGatewayIp, int port = kGatewayPort);
// The information text a host announcement carries for an Opple light.
std::string light_info(const std::string &appliance_id);
// The plaintext of the host's gateway record on "opGateway/subInfo": the gateway's information
// list, its discovery answer (a JSON text) as item 10.
std::string gateway_record(const std::string &mac, const std::string &answer);

// {"cid","tcid","uid","t","i","pack"} with pack the inner text under the key.
std::string envelope(const std::string &inner, const std::string &key = kRandomKey);
// The event payload {"mac","sub","mid","plaintext"} as text.
std::string event(const std::string &mac, const std::string &sub, const std::string &mid, const std::string &plaintext);
// The inner JSON of an envelope the bridge published ("" when it does not open).
std::string open_envelope(const std::string &payload, const std::string &key = kRandomKey);

// Installs the test light model's plug-in into the box root's plug-in folder.
void install_plugin(const zarn_test::TempRoot &root);

// An event of the host that the broker keeps (retained) and hands the bridge as it subscribes.
struct KeptEvent {
    std::string topic, sub, mid, plaintext;
};

struct BridgeOptions {
    bool gateway = true;               // the simulated gateway on the home network
    std::vector<zarn_sim::OppleLight> lights;
    bool manual_tasks = true;          // the test runs the link and server tasks' seconds
};

// The bridge in-process: the test's broker, the parameter and host-id files, the plug-in, the
// simulated gateway at 192.0.2.30 behind the home network, and the bridge started as its
// start-up does (manual tasks by default). Requires the test namespaces.
class Bridge {
public:
    explicit Bridge(BridgeOptions opt = {});
    ~Bridge();
    // kept: events published retained before the bridge starts.
    bool start(std::string *err, const std::vector<KeptEvent> &kept = {});

    zarn_test::TestBox &box() { return *box_; }
    zarn_sim::OppleGateway &gateway() { return *gateway_; }
    // A logged-in client of the test's broker.
    std::unique_ptr<zarn_test::TestMqtt> client(const std::string &id);
    // Publishes an event (an envelope of the event payload) on topic.
    bool publish_event(const std::string &topic, const std::string &sub, const std::string &mid,
                       const std::string &plaintext, const std::string &mac = kHostId);
    // Runs the link task's and the server task's one-second steps.
    void link_steps(int n);
    void server_steps(int n);
    // Steps the link task until pred holds (at most max steps, pausing between them).
    bool link_until(const std::function<bool()> &pred, int max = 40);

private:
    BridgeOptions opt_;
    std::unique_ptr<zarn_test::TestBox> box_;
    std::unique_ptr<zarn_test::HomeLan> lan_;
    std::unique_ptr<zarn_sim::OppleGateway> gateway_;
    std::unique_ptr<zarn_test::TestMqtt> publisher_;
    bool started_ = false;
};

} // namespace pontel_test
