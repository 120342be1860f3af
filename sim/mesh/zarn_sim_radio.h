// The simulated mesh radio of the box: the far end of a pty that stands in for the radio's
// serial port. It reads the host's AT frames (the frame formats of the radio link), answers
// them with the radio's acknowledgements, and keeps virtual mesh devices (lights, panels,
// sensors) that obey the payloads of the stand-in payload library and report their status as
// AT+MDATA frames, confirm scene operations, run the scenes stored in them (and those every
// device knows by id) when a panel key or the host activates one, pair, and press panel keys. Any device can be made
// silent or slow. Every frame in either direction is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zarn_sim {

struct MeshDevice {
    uint16_t addr = 0;
    std::string mid = "70314"; // a light unless told otherwise
    std::string mac;           // 12 hex digits
    uint8_t room = 0;
    // A light's state: off at start, as after a power cut.
    bool on = false;
    uint8_t level = 0; // 0..127, the level it comes on at (0: never set, full)
    uint8_t warm = 0;  // 0 cold .. 255 warm
    // What a device that is not a light reports (its whole status payload).
    std::vector<uint8_t> payload;
    bool silent = false; // never answers
    int silent_frames = 0; // leaves this many further frames unanswered, then answers again
    int delay_ms = 0;    // answers this late
    std::map<uint32_t, std::vector<uint8_t>> scenes; // scene id -> command bytes
    int resets = 0;
};

// A device as the radio program takes it: "addr:mid[:room][:silent|:delay=<ms>|:payload=<hex>]"
// (address 1 to 65534, decimal; the payload is the status a device that is no light reports).
// Nothing when the address, the model or the payload is missing or out of range.
std::optional<MeshDevice> mesh_parse_device(const std::string &text);

// One frame seen on the line, with the time since the radio started.
struct MeshFrame {
    std::chrono::milliseconds at;
    bool from_host;
    std::vector<uint8_t> bytes;
    // The command text of the frame ("AT+IHG", "AT+ACKTYPE", ...).
    std::string command() const;
};

// "RX 41 54 2b ..." (from the host) or "TX ..." (to the host) with the time.
std::string mesh_frame_line(const MeshFrame &f);

class MeshRadio {
public:
    MeshRadio();
    ~MeshRadio();
    MeshRadio(const MeshRadio &) = delete;
    MeshRadio &operator=(const MeshRadio &) = delete;

    // Opens the pty (raw mode), links link_path (when given, replacing what is there) to its
    // far end and starts reading. The radio's own MAC is mac12. False when the pty cannot open.
    bool start(const std::string &link_path = "", const std::string &mac12 = "a0b1c2d3e4f5");
    void stop();
    // The far end's path (/dev/pts/N).
    std::string port_path() const;

    MeshDevice &add_device(const MeshDevice &d);
    // Runs fn on the device of addr under the radio's lock; false when there is none.
    bool with_device(uint16_t addr, const std::function<void(MeshDevice &)> &fn);
    // Whether the radio acknowledges frames (it does unless told).
    void set_acks(bool on);
    // A device waiting to be paired: the next AT+PAIRSTART pairs it.
    void set_pairing_ready(bool ready);

    // Frames the radio sends on its own.
    void send_frame(const std::vector<uint8_t> &bytes);
    void report_status(uint16_t addr);
    // A panel key: AT+SCENE with key type 2 and the 24-bit scene id, then the scene runs on the
    // mesh (run_scene_on_mesh).
    void press_key(uint32_t scene_id);
    // Every device that knows the scene runs it and reports its new status: the action the host
    // stored in it for that id, else the scenes all devices know by id (1 all on, 2 all off,
    // room << 16 | kind << 8 | action for lights 8, switch panels 3 and curtains 7, room 0 the
    // whole house). A switched-on light comes on at its last level (full when it had none).
    void run_scene_on_mesh(uint32_t scene_id);

    // One control line of the radio program: "press <scene id>" (a panel key), "report <addr>"
    // (a device reports its status), "silent <addr> 0|1". False with *why for any other line.
    bool control(const std::string &line, std::string *why);

    std::vector<MeshFrame> frames() const;
    // The time since the radio started, on the clock of MeshFrame::at.
    std::chrono::milliseconds elapsed() const;
    // The frames from the host whose command is cmd ("" for all).
    std::vector<MeshFrame> received(const std::string &cmd = "") const;
    void clear_frames();
    // Called with every log line (the program prints them).
    void set_log(std::function<void(const std::string &)> log);

    // The status payload the device reports.
    static std::vector<uint8_t> status_payload(const MeshDevice &d);
    // The AT+MDATA frame of a payload from addr.
    static std::vector<uint8_t> mdata_frame(uint16_t addr, const std::vector<uint8_t> &payload);

private:
    void run();
    void on_frame(const std::vector<uint8_t> &f);
    void on_ihg(const std::vector<uint8_t> &payload);
    void answer(const std::vector<uint8_t> &bytes, int delay_ms = 0);
    void device_reply(uint16_t addr, const std::function<std::vector<uint8_t>(MeshDevice &)> &reply);
    void log(const std::string &line);
    void record(bool from_host, const std::vector<uint8_t> &bytes);

    int master_ = -1;
    int slave_ = -1; // kept open so the line never hangs up while the host reopens it
    std::string port_;
    std::string link_;
    std::string mac_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::chrono::steady_clock::time_point t0_;

    mutable std::mutex lk_;
    std::map<uint16_t, MeshDevice> devices_;
    std::vector<MeshFrame> frames_;
    bool acks_ = true;
    bool pairing_ready_ = false;
    std::function<void(const std::string &)> log_fn_;
    std::mutex write_lk_;
    // Late answers wait here until their time.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> later_;
};

} // namespace zarn_sim
