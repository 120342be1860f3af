// A simulated Opple lighting gateway, for tests and the simulated box. It answers discovery
// requests on UDP 26666 by unicast to the asker, serves the TCP link with the gateway's framed
// JSON messages (heartbeats, attribute requests for one or many lights, controls of lights,
// groups and scenes), keeps virtual lights in groups, reports their changes, can go silent,
// and logs every message it received with its payload deciphered.
//
// It speaks its side of the protocol with code of its own (OpenSSL's Base64, cJSON), never with
// the bridge's builders, so a test sees the bridge's wire format as a real gateway would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn_sim {

struct OppleLight {
    std::string id;          // "ApplianceId"
    std::string type = "Light";
    int on = 0;              // "TurnOnState"
    int brightness = 50;     // "Brightness", percent
    int cct = 4000;          // "CCT", kelvin
    int connectivity = 1;    // "Connectivity"
    std::vector<std::string> groups; // group numbers (the gateway's room ids) it belongs to
    bool silent = false;     // attribute requests for it stay unanswered
};

struct OppleConfig {
    std::string bind_addr = "0.0.0.0";
    int udp_port = 26666;
    std::string ip;            // "Ip" it announces; "" takes the address the request reached
    int tcp_port = 26667;      // "Port" it announces and listens on
    std::string mac = "5c0272a0b0c1";
    std::string sn = "OPGW00000001";
    std::string model = "OP-GW10";
    std::string soft_ver = "2.1.7";
    std::string project_code = "88001";
    std::string token = "OppleTok-7f3a91";
    std::string rssi = "-45";
    std::string status = "1";
    int clients = 1;
    std::string key = "plokmijnuhbygv7tfcrd"; // the payload key
    std::vector<OppleLight> lights;
    bool report_changes = true; // a "DeviceStatusReport" after every control that changed a light
    bool newline_after_frame = true;
    // Where log lines go (default: standard output with an "opple: " prefix).
    std::function<void(const std::string &)> log;
};

// One message the gateway received.
struct OppleReceived {
    std::string transport; // "udp" or "tcp"
    std::string name;      // Header.Name
    std::string payload;   // the payload object, deciphered, as unformatted JSON ("" when none)
    std::string json;      // the whole message as it came
};

class OppleGateway {
public:
    explicit OppleGateway(OppleConfig cfg);
    ~OppleGateway();
    OppleGateway(const OppleGateway &) = delete;
    OppleGateway &operator=(const OppleGateway &) = delete;

    // Binds its sockets and runs on a thread of its own until stop(); false with *err set.
    bool start(std::string *err);
    void stop();

    // Silent: nothing received is answered (discovery and heartbeats included); the link stays.
    void set_silent(bool silent);
    void set_light_silent(const std::string &id, bool silent);
    void set_connectivity(const std::string &id, int connectivity);
    void set_rssi(const std::string &rssi);
    // Closes every TCP link now.
    void drop_links();

    // Observations, safe from any thread.
    std::vector<OppleReceived> received() const;
    int count(const std::string &name) const;
    OppleLight light(const std::string &id) const;
    int links_accepted() const;
    int links_open() const;
    // Waits until pred() holds (checked after every message and every 50 ms).
    bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout) const;

private:
    struct Link;
    void run();
    void on_datagram(const std::string &text, const void *from, unsigned from_len);
    void on_frame(Link &link, const std::string &text);
    void answer(Link &link, const char *ns, const char *name, const std::string &payload_json);
    std::string status_item(const OppleLight &l, const std::vector<std::string> &names) const;
    std::vector<OppleLight *> targets(const std::string &id);
    void log(const std::string &line) const;

    OppleConfig cfg_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<OppleReceived> received_;
    std::map<std::string, OppleLight> lights_;
    bool silent_ = false;
    bool stop_ = false;
    bool drop_ = false;
    int accepted_ = 0;
    int open_ = 0;
    int udp_ = -1, listen_ = -1, wake_[2] = {-1, -1};
    std::string announced_ip_;
    std::thread thread_;
};

// The protocol's pieces, written from its description: the payload cipher (XOR with the
// repeating key, then standard Base64) and the frame (0xAA, big-endian length, text, XOR check).
std::string opple_sim_encipher(const std::string &plain, const std::string &key);
std::string opple_sim_decipher(const std::string &b64, const std::string &key);
std::string opple_sim_frame(const std::string &text);

} // namespace zarn_sim
