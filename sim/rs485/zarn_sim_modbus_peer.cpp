// The server thread blocks in modbus_receive with a short indication timeout so it can notice
// the stop; the relay thread copies whatever the server writes on its pty back onto the bus's
// line. The register map is shared with the test thread under one lock.
#include "zarn_sim_modbus_peer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace zarn_sim {

namespace {

modbus_t *ctx_of(void *p) { return static_cast<modbus_t *>(p); }
modbus_mapping_t *map_of(void *p) { return static_cast<modbus_mapping_t *>(p); }

} // namespace

ModbusPeer::ModbusPeer(RtuBus &bus, int line, int slave, int baud) : bus_(bus), line_(line), slave_(slave), baud_(baud) {}

ModbusPeer::~ModbusPeer() { stop(); }

bool ModbusPeer::start(std::string *err)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {0};
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        *err = std::string("pty: ") + strerror(errno);
        return false;
    }
    slave_path_ = name;
    slave_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    modbus_t *ctx = modbus_new_rtu(name, baud_, 'N', 8, 1);
    if (ctx == nullptr || slave_fd_ < 0) {
        *err = "modbus_new_rtu failed";
        return false;
    }
    ctx_ = ctx;
    modbus_set_slave(ctx, slave_);
    // Protocol recovery only: a malformed frame is flushed, but an idle line (the indication
    // time-out below) must not make the library sleep and flush the next request away.
    modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_PROTOCOL);
    modbus_set_indication_timeout(ctx, 0, 200000);
    if (getenv("ZARN_SIM_MODBUS_DEBUG") != nullptr)
        modbus_set_debug(ctx, TRUE);
    if (modbus_connect(ctx) != 0) {
        *err = std::string("modbus_connect: ") + modbus_strerror(errno);
        return false;
    }
    modbus_mapping_t *map = modbus_mapping_new(128, 0, 800, 0);
    if (map == nullptr) {
        *err = "modbus_mapping_new failed";
        return false;
    }
    mapping_ = map;
    map->tab_registers[2] = 0x55; // a 6400 unit, switched off
    map->tab_registers[17] = 1;
    map->tab_registers[20] = 26;
    running_ = true;
    server_ = std::thread([this] { serve(); });
    relay_ = std::thread([this] { relay(); });
    bus_.set_forward(line_, baud_, [this](const std::vector<uint8_t> &req) {
        std::lock_guard<std::mutex> g(fwd_lk_);
        // libmodbus takes the frame after a request for another slave as that slave's answer
        // and ignores it; on this line no other slave answers, so only its own requests go in.
        if (!running_ || req.empty() || req[0] != slave_)
            return;
        size_t done = 0;
        while (done < req.size()) {
            ssize_t n = write(master_, req.data() + done, req.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    });
    return true;
}

void ModbusPeer::stop()
{
    if (running_.exchange(false)) {
        bus_.set_forward(line_, baud_, nullptr);
        if (server_.joinable())
            server_.join();
        if (relay_.joinable())
            relay_.join();
    }
    if (ctx_ != nullptr) {
        modbus_close(ctx_of(ctx_));
        modbus_free(ctx_of(ctx_));
        ctx_ = nullptr;
    }
    if (mapping_ != nullptr) {
        modbus_mapping_free(map_of(mapping_));
        mapping_ = nullptr;
    }
    std::lock_guard<std::mutex> g(fwd_lk_);
    if (slave_fd_ >= 0)
        close(slave_fd_);
    if (master_ >= 0)
        close(master_);
    slave_fd_ = master_ = -1;
}

void ModbusPeer::serve()
{
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (running_) {
        const int rc = modbus_receive(ctx_of(ctx_), query);
        if (rc <= 0)
            continue;
        std::lock_guard<std::mutex> g(map_lk_);
        if (modbus_reply(ctx_of(ctx_), query, rc, map_of(mapping_)) > 0)
            replies_++;
    }
}

void ModbusPeer::relay()
{
    while (running_) {
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        uint8_t buf[512];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0)
            bus_.inject(line_, std::vector<uint8_t>(buf, buf + n));
    }
}

uint16_t ModbusPeer::reg(int address)
{
    std::lock_guard<std::mutex> g(map_lk_);
    return map_of(mapping_)->tab_registers[address];
}

void ModbusPeer::set_reg(int address, uint16_t value)
{
    std::lock_guard<std::mutex> g(map_lk_);
    map_of(mapping_)->tab_registers[address] = value;
}

bool ModbusPeer::coil(int address)
{
    std::lock_guard<std::mutex> g(map_lk_);
    return map_of(mapping_)->tab_bits[address] != 0;
}

} // namespace zarn_sim
