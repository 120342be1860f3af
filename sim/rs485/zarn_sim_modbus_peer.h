// An independent Modbus peer for the tests: a libmodbus RTU server on a pseudo-terminal of its
// own, behind one line of the simulated bus (which echoes the bridge's requests and relays the
// ones at the server's speed to it, and its answers back). It checks our framing and CRC
// against a library we did not write; it speaks only the standard function codes. Requests
// for other addresses are not relayed: no other slave on the line would answer them, and the
// library would take the next request for that silent slave's answer.
#pragma once

#include "zarn_sim_rs485.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace zarn_sim {

class ModbusPeer {
public:
    // Serves slave address `slave` on the bus's line, hearing requests sent at `baud`.
    ModbusPeer(RtuBus &bus, int line, int slave, int baud = 9600);
    ~ModbusPeer();
    ModbusPeer(const ModbusPeer &) = delete;
    ModbusPeer &operator=(const ModbusPeer &) = delete;

    // Starts the server and the relay; false with *err when it cannot. The bus must be started.
    bool start(std::string *err);
    void stop();

    // The server's holding registers (0..799) and coils (0..127).
    uint16_t reg(int address);
    void set_reg(int address, uint16_t value);
    bool coil(int address);
    // Requests the server answered.
    int replies() const { return replies_.load(); }

private:
    void serve();
    void relay();

    RtuBus &bus_;
    int line_;
    int slave_;
    int baud_;
    int master_ = -1;
    int slave_fd_ = -1;
    std::string slave_path_;
    void *ctx_ = nullptr;     // modbus_t
    void *mapping_ = nullptr; // modbus_mapping_t
    std::mutex map_lk_;
    std::mutex fwd_lk_; // the relay's writes against closing the pty
    std::atomic<bool> running_{false};
    std::atomic<int> replies_{0};
    std::thread server_, relay_;
};

} // namespace zarn_sim
