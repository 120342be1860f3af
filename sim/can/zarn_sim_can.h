// The simulated CAN bus of the box: a hub on a UNIX datagram socket that stands in for the
// wire (every 16-byte struct can_frame from one peer reaches all others), and simulated
// air-conditioning units on it that report their status, obey control frames and, when told to,
// hear the bus only at their own bit rate and line polarity.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <linux/can.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarn_sim {

// Function codes of the maker's frames that the units speak.
constexpr uint8_t CAN_SIM_FUN_NSV_CTRL = 0xE5; // set values under a mask
constexpr uint8_t CAN_SIM_FUN_NSI_CTRL = 0xE7; // set values
constexpr uint8_t CAN_SIM_FUN_N_STA = 0xF7;    // status

// Data types and rows of the sample model (model code 0x0101).
constexpr uint16_t CAN_SIM_MODEL = 0x0101;
constexpr uint8_t CAN_SIM_TYPE_ID = 16;     // identification: rows 4/5 model, 7..12 MAC
constexpr uint8_t CAN_SIM_TYPE_SETTEM = 17; // BYTE row 0
constexpr uint8_t CAN_SIM_TYPE_WDSPD = 18;  // BYTE row 0
constexpr uint8_t CAN_SIM_TYPE_SWITCH = 19; // BIT row 0 "Pow", row 1 "Quiet"

// Value widths of the data types 0..127 (as the units' protocol fixes them).
enum class CanWidth { None, Bit, Byte, Word };
CanWidth can_sim_width(uint8_t data_type);

// The identifier fields of a frame (extended identifier, flag bits ignored).
struct CanId {
    uint8_t fun = 0;
    uint8_t can2 = 0; // the 7-bit field as carried (127: no CAN2 address)
    uint8_t can1 = 0;
    uint8_t type = 0;
};
CanId can_sim_id_fields(uint32_t can_id);
can_frame can_sim_frame(const CanId &id, const std::vector<uint8_t> &data);
// "RX id=0x%08X len=%d data=01 02 ..."
std::string can_sim_rx_line(const can_frame &f);

struct CanUnitConfig {
    uint8_t can2 = 0; // 0: no CAN2 address, 127 on the wire
    uint8_t can1 = 12;
    std::array<uint8_t, 6> mac{};
    uint16_t model = CAN_SIM_MODEL;
    int bitrate = 0;   // 0: hears every rate; else 20000 or 50000
    int polarity = -1; // -1: either; else the polarity file's first character ('0' or '1')
};
// "can2:can1:mac" with decimal addresses and 12 hex digits of MAC; nullopt when malformed.
std::optional<CanUnitConfig> can_sim_parse_unit(const std::string &text);

// One unit's values and its side of the protocol. Thread-safe.
class CanUnit {
public:
    explicit CanUnit(const CanUnitConfig &cfg);
    const CanUnitConfig &config() const { return cfg_; }

    // One period's status: two identification frames (type 16 rows 4..12), then every value
    // type the unit holds.
    std::vector<can_frame> status_frames() const;
    // Status frames of one data type.
    std::vector<can_frame> type_frames(uint8_t type) const;
    // Applies a control frame addressed to this unit and returns its answer (a status of the
    // data type it changed); anything else gives no answer.
    std::vector<can_frame> receive(const can_frame &f);
    bool addressed(const CanId &id) const;

    uint16_t value(uint8_t type, uint8_t row) const;
    void set_value(uint8_t type, uint8_t row, uint16_t value);
    // Control frames applied so far.
    int controls() const;

private:
    CanUnitConfig cfg_;
    mutable std::mutex lk_;
    std::map<std::pair<uint8_t, uint8_t>, uint16_t> values_;
    int controls_ = 0;
};

// The hub and its units. The units live in the hub's process; the hub's thread sends their
// status every period and delivers frames to them.
class CanHub {
public:
    // dir holds bus.sock; polarity_file is the host path of the line-polarity file (empty: the
    // box path under ZARN_ROOT).
    explicit CanHub(std::string dir, std::chrono::milliseconds period = std::chrono::seconds(1),
                    std::string polarity_file = "");
    ~CanHub();
    CanHub(const CanHub &) = delete;
    CanHub &operator=(const CanHub &) = delete;

    // Creates the directory and the socket and starts the thread; false when it cannot.
    bool start();
    void stop();

    CanUnit &add_unit(const CanUnitConfig &cfg);
    CanUnit &unit(size_t i);

    // Where log lines go besides rx_log() (the program prints them).
    void set_log(std::function<void(const std::string &)> log);
    std::vector<std::string> log_lines() const;
    // Every "RX ..." line so far.
    std::vector<std::string> rx_log() const;
    // The last "ip link" text received and the rate it set (0: unknown or link down).
    std::string last_link_command() const;
    int bitrate() const;
    // Whether a unit hears the bus as it is set now.
    bool hears(const CanUnit &u) const;
    // Number of socket peers known.
    size_t peers() const;
    // Sends every hearing unit's status now.
    void send_status_now();
    // How often the units report from now on (after the report already due).
    void set_period(std::chrono::milliseconds period);
    std::string bus_path() const { return dir_ + "/bus.sock"; }

private:
    void run();
    void on_datagram(const uint8_t *data, size_t len, const std::string &from);
    void send_to_peers(const can_frame &f, const std::string &except);
    void log(const std::string &line);
    int polarity() const;

    std::string dir_;
    std::atomic<std::chrono::milliseconds> period_;
    std::string polarity_file_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> running_{false};

    mutable std::mutex lk_;
    std::vector<std::unique_ptr<CanUnit>> units_;
    std::vector<std::string> peers_;
    std::vector<std::string> log_;
    std::vector<std::string> rx_;
    std::string last_link_;
    int bitrate_ = 0;
    std::function<void(const std::string &)> log_fn_;
};

} // namespace zarn_sim
