// The simulated RS-485 lines of the box: two pseudo-terminals standing in for the serial
// devices (the bridge opens their other ends through the box paths of its ttys), the
// half-duplex echo of everything the bridge sends, and Modbus RTU devices by line and address:
// air-conditioning units of model 6400, bus gateways (70801, 70802) and air monitors (70901).
// A device may hear its line only at its own speed and polarity, so the bridge's search has
// something to find. Every request is logged in hex with the line's state when it arrived.
//
// The frames are read and written here from the protocol itself (own CRC, own layouts), never
// with the bridge's code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarn_sim {

// The standard Modbus CRC-16 (low byte first on the wire).
uint16_t rtu_crc(const uint8_t *data, size_t len);
// "05 03 00 02"
std::string rtu_hex(const uint8_t *data, size_t len);
inline std::string rtu_hex(const std::vector<uint8_t> &b) { return rtu_hex(b.data(), b.size()); }
// Appends the CRC.
std::vector<uint8_t> rtu_frame(std::vector<uint8_t> body);
// Length of the request at the head of a buffer, taken from its function code: 8 for the reads
// (the maker's 0x44 and 0x45 among them) and single writes, 9 + byte count for the multiple
// writes (0x0F, 0x10 and the maker's 0x46, 0x47); 0 when more bytes are needed, -1 for a function
// code no device here speaks.
int rtu_request_length(const uint8_t *data, size_t len);

enum class RtuKind { Unit6400, Gateway70801, Gateway70802, AirMonitor70901 };

struct RtuDeviceConfig {
    RtuKind kind = RtuKind::Unit6400;
    int line = 1;        // 1 (ttyS4) or 2 (ttyS3)
    uint8_t address = 1; // 1..127
    int baud = 0;        // 0: hears every speed; else 9600 or 38400
    int polarity = -1;   // -1: either; else the value (0 or 1) the line's polarity output must hold
    // How much later than a prompt device it answers on the lines (0: promptly), as a slow device
    // whose answer may come after the bridge has given up on it. Not applied by exchange().
    std::chrono::microseconds late{0};
};
// "6400:5", "70801:3@9600", "70901:9@38400/1" (kind:address[@baud][/polarity]) on a line.
std::optional<RtuDeviceConfig> rtu_parse_device(const std::string &text, int line);

// One device's registers and coils and its side of the protocol. Thread-safe.
class RtuDevice {
public:
    explicit RtuDevice(const RtuDeviceConfig &cfg);
    const RtuDeviceConfig &config() const { return cfg_; }
    // The answer to a request addressed to it with a good CRC (an exception answer for what it
    // does not support); nothing for anything else.
    std::vector<uint8_t> answer(const std::vector<uint8_t> &request);
    uint16_t reg(uint16_t address) const;
    void set_reg(uint16_t address, uint16_t value);
    bool coil(uint16_t address) const;
    void set_coil(uint16_t address, bool on);
    // Writes applied so far.
    int writes() const;

private:
    std::vector<uint8_t> read_registers(uint8_t fn, uint16_t start, uint16_t count) const;
    std::vector<uint8_t> read_coils(uint16_t start, uint16_t count) const;
    std::vector<uint8_t> exception(uint8_t fn, uint8_t code) const;
    bool register_exists(uint16_t address) const;

    RtuDeviceConfig cfg_;
    mutable std::mutex lk_;
    std::map<uint16_t, uint16_t> regs_;
    std::vector<bool> coils_;
    int writes_ = 0;
};

// One request as the bus saw it.
struct RtuRequest {
    int line = 0;
    int baud = 0;
    int inv = -1;              // the line's polarity output (-1: unreadable)
    int en1 = -1, en2 = -1;    // both driver-enable outputs
    std::vector<uint8_t> bytes;
    bool answered = false;
};

class RtuBus {
public:
    // root: the box root (host path) that holds the box's /dev and /sys/class/leds.
    explicit RtuBus(std::string root);
    ~RtuBus();
    RtuBus(const RtuBus &) = delete;
    RtuBus &operator=(const RtuBus &) = delete;

    RtuDevice &add(const RtuDeviceConfig &cfg);
    RtuDevice &device(size_t i);
    // Whether the line hears its own transmission (on unless told).
    void set_echo(bool on) { echo_ = on; }
    // Whether what a line returns takes the wire time of its bytes at the line's speed, as a real
    // line does (10 bits a byte at 8N1: about 1.04 ms at 9600 baud): the echo comes back as the
    // request goes out, a device answers 3.5 characters after the request has ended, and the bytes
    // arrive in pieces of at most 8, each when its last byte is through. Off unless told: the line
    // then returns everything at once.
    void set_wire_time(bool on) { wire_time_ = on; }
    // Keeps at most this many log lines and requests (the oldest go first; 0, the default: all).
    void set_history_limit(size_t n) { history_limit_ = n; }

    // Makes both lines' pseudo-terminals, links the box paths /dev/ttyS4 and /dev/ttyS3 to them
    // and starts serving; false with *err when it cannot.
    bool start(std::string *err);
    void stop();
    // The host path of a line's serial device as the bridge opens it.
    std::string tty_path(int line) const;

    // What a line returns for one request, without any pty: the echo and the answer of the
    // device that hears it at that speed and polarity. Logged like the lines' requests.
    std::vector<uint8_t> exchange(int line, int baud, int inv, const uint8_t *request, size_t len);

    // Hands a line's requests (after the echo) to an outside peer instead of the devices here;
    // the peer answers through inject. Only requests at the given speed are forwarded.
    void set_forward(int line, int baud, std::function<void(const std::vector<uint8_t> &)> forward);
    // Writes bytes on a line as a device's answer.
    void inject(int line, const std::vector<uint8_t> &bytes);

    // Where log lines go besides log_lines() (the program prints them).
    void set_log(std::function<void(const std::string &)> log);
    std::vector<std::string> log_lines() const;
    std::vector<RtuRequest> requests() const;
    size_t request_count() const;
    // Called (outside the bus's lock) after every request with a good CRC that a device here
    // answered; the benchmark waits on it.
    void set_on_request(std::function<void(const RtuRequest &)> fn);

private:
    struct Line {
        int master = -1;
        int slave = -1; // kept open so the master never sees a hang-up
        std::string slave_path;
        std::vector<uint8_t> pending;
        int forward_baud = 0;
        std::function<void(const std::vector<uint8_t> &)> forward;
        std::chrono::steady_clock::time_point last_rx;
        // Bytes on their way back over the wire, each piece with the time it is through.
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> returning;
    };

    void run();
    void serve(int line, const std::vector<uint8_t> &request);
    void log_request(int line, int baud, int inv, const std::vector<uint8_t> &request);
    void record(const RtuRequest &seen);
    // The echo and the answer of the device that hears the request; *late: that device's delay.
    std::vector<uint8_t> respond(int line, int baud, int inv, const std::vector<uint8_t> &request,
                                 RtuRequest *seen, std::chrono::microseconds *late = nullptr);
    int line_baud(int line) const;
    int file_value(const std::string &box_path) const;
    void log(const std::string &line);
    void send_back(int line, int baud, const std::vector<uint8_t> &out, size_t request_len, size_t echo_len,
                   std::chrono::microseconds late);
    void flush_returning(std::chrono::steady_clock::time_point now);
    template <typename T> void trim(std::vector<T> &v);

    std::string root_;
    std::atomic<bool> echo_{true};
    std::atomic<bool> wire_time_{false};
    std::atomic<size_t> history_limit_{0};
    Line lines_[2];
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> running_{false};

    mutable std::mutex lk_;
    std::vector<std::unique_ptr<RtuDevice>> devices_;
    std::vector<std::string> log_;
    std::vector<RtuRequest> requests_;
    std::function<void(const std::string &)> log_fn_;
    std::function<void(const RtuRequest &)> on_request_;
    std::mutex write_lk_;
};

} // namespace zarn_sim
