// A simulated LAN sub-device of the maker's protocol (a LAN UDP device), for tests and the
// simulated box: it binds itself to the host with "UBind", beats with "hb", answers the
// host's commands with "res" and reports its state with "binStatus" and "dat", all in pack
// envelopes under its own key, over UDP (its port 5001 to the host's 5000) or over a kept TCP
// link to the host's port 1813.
//
// The host's broadcast "scan" asks every device to report itself: an unbound device binds, a
// bound one reports all its values when "allRange" is 1 (the host's first scan after its start)
// and otherwise only what changed since its last report, which at rest is nothing (every
// command it carries out is reported at once).
//
// The device's state is a list of named values ("Pow", "SetTem", ...). Its binary status, the
// "binStatus" text the model's converter plug-in reads, is the Base64 of the JSON object
// {"opt":[names],"p":[values]}. Commands it carries out ("binCmd", a JSON "cmd", the host's
// "scan" and "reset") may hold the values to set as "opt"/"p" or "cols"/"dat" lists, or as
// "requestParam", the Base64 of a JSON command with such lists; "roomId", "sceneId" and
// "operType" are taken as settings of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn_sim {

enum class LanStatusForm {
    Bin,  // "binStatus" only (what the maker's LAN devices send)
    Dat,  // "dat" with "opt"/"p" only
    Both, // "binStatus", then "dat"
};

struct LanSubConfig {
    std::string id = "a1b2c3d4e5f6";      // 12 hex digits, as LAN device ids are
    std::string key = "LanSubDevKey0001"; // its own 16-character key ("devkey")
    std::string mid = "30001";            // model id; the host's model table must type it 3
    std::string ver = "V1.0.0";
    std::string hid = "lansub-1";
    long mac_id = -1;                     // sent as "GnetID" (the short id) when 0 to 65535

    std::string bind_addr = "0.0.0.0";   // address of the device's UDP socket
    int port = 5001;                      // the device's UDP port (the host sends to it)
    std::string host_addr;                // "": broadcast until the host is heard, then its address
    int host_port = 5000;
    bool tcp = false;                     // keep a TCP link to the host and send on it
    int tcp_port = 1813;

    std::chrono::milliseconds hb_interval{30000};
    std::chrono::milliseconds announce_interval{5000}; // "UBind" repeat while unbound
    std::chrono::milliseconds rebind_after{5000};      // after a "reset"; negative: stay unbound
    int missed_hb_limit = 3;              // unanswered beats after which the device binds anew
    bool bound_at_start = false;          // already registered with the host: heartbeats first

    int silent_commands = 0;              // the first N commands get no answer (they look lost)
    bool log_datagrams = false;           // log every packet received, raw and opened
    LanStatusForm status_form = LanStatusForm::Bin; // as the maker's LAN devices report
    std::string state = "{\"Pow\":0,\"SetTem\":26}"; // initial values, a JSON object

    std::string default_key;              // "": the product's default key
    // Where log lines go (default: standard output with a "lansub[<id>]: " prefix).
    std::function<void(const std::string &)> log;
};

// One device. start() binds its sockets and runs it on a thread of its own until stop().
class LanSubDevice {
public:
    explicit LanSubDevice(LanSubConfig cfg);
    ~LanSubDevice();
    LanSubDevice(const LanSubDevice &) = delete;
    LanSubDevice &operator=(const LanSubDevice &) = delete;

    // False with *err set when a socket cannot be made or the configuration is unusable.
    bool start(std::string *err);
    void stop();

    // Observations, safe from any thread.
    bool bound() const;
    std::string host_id() const;       // from "UBindok" ("" before)
    int room_id() const;
    int commands_seen() const;         // commands received, the silent ones included
    int commands_answered() const;
    int heartbeats_answered() const;
    std::string state_json() const;    // {"opt":[...],"p":[...]}
    std::vector<std::string> received() const; // inner texts of the host's packets, in order
    // Waits until pred() holds (checked after every packet and timer step) or the time runs out.
    bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout) const;

    // The next n commands are left unanswered, as if they were lost.
    void silence_next(int n);

    // Sends at once what the timers would send later.
    void announce_now();
    void heartbeat_now();
    void status_now();

    struct Impl;

private:
    Impl *impl_;
};

// Parses "bin", "dat" or "both".
bool lan_status_form_parse(const std::string &text, LanStatusForm *out);

} // namespace zarn_sim
