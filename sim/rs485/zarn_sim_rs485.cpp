// One thread serves both lines. The bridge writes each request in one write, so a request
// arrives whole; bytes that do not make a request within a short silence are logged and dropped.
// The line's speed is what the bridge set on its end of the pseudo-terminal (its master shows
// it), its polarity and enables are the box's LED-class files, read when the request arrives.
// What the line returns (the echo, then a device's answer) goes back in one write, as a line
// delivers both within the bridge's silent interval; with wire time on, or from a late device, it
// goes back in timed pieces instead, which the serving thread writes when each is due (it polls
// until the next), in the order they fall due.
#include "zarn_sim_rs485.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace zarn_sim {

namespace {

using Clock = std::chrono::steady_clock;

// A partial request that gets no further bytes for this long is logged and dropped by run(), and
// the same deadline bounds run()'s poll while bytes are pending.
constexpr auto kPartialSilence = std::chrono::milliseconds(50);
// Bytes a line hands over at once when it takes wire time: 8 bytes last about 2.1 ms at 38400
// baud, well inside the bridge's shortest silent interval (4 ms).
constexpr size_t kWirePiece = 8;

// Reads the big-endian 16-bit field at offset at; the caller must have checked that at + 1 is
// inside b. For example, bytes 0x00 0x2A at offset 2 give 42.
uint16_t be16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Appends v high byte first, the order Modbus uses for register values: 260 becomes 0x01 0x04.
void put16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Turns a termios speed constant back into baud. Any speed not listed gives 0, which serve()
// passes on: respond() then matches only devices configured with baud 0, and send_back() does no
// wire timing.
int speed_of(speed_t s)
{
    switch (s) {
    case B300: return 300;
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    default: return 0;
    }
}

const char *box_tty(int line) { return line == 1 ? "/dev/ttyS4" : "/dev/ttyS3"; }

std::string led_file(int line, const char *what)
{
    return std::string("/sys/class/leds/rs485_") + std::to_string(line) + "_" + what + "/brightness";
}

// Loops over short writes and retries on EINTR; any other error, or a write of zero bytes, gives
// false. inject() ignores the result.
bool write_all(int fd, const std::vector<uint8_t> &b)
{
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = write(fd, b.data() + done, b.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// The Modbus RTU CRC-16: initial value 0xFFFF, reflected polynomial 0xA001, bits taken least
// significant first. rtu_frame() sends its low byte first.
uint16_t rtu_crc(const uint8_t *data, size_t len)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            const bool lsb = crc & 1;
            crc >>= 1;
            if (lsb)
                crc ^= 0xA001;
        }
    }
    return crc;
}

// Uppercase hex pairs separated by single spaces, e.g. {0x01, 0x03} gives "01 03". The 4-byte
// buffer holds a space, two digits and the terminator.
std::string rtu_hex(const uint8_t *data, size_t len)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < len; ++i) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
        s += b;
    }
    return s;
}

// body is taken by value, so the caller's vector is left as it was. The CRC is appended low byte
// first.
std::vector<uint8_t> rtu_frame(std::vector<uint8_t> body)
{
    const uint16_t crc = rtu_crc(body.data(), body.size());
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

// Returns the request's full length once enough bytes are buffered, 0 while more are needed, and
// -1 for a function code it does not know. run() drops the buffer on -1.
int rtu_request_length(const uint8_t *data, size_t len)
{
    if (len < 2)
        return 0;
    switch (data[1]) {
    // Fixed-size requests: address, function, 2-byte start, 2-byte count or value, and 2 CRC
    // bytes, which makes 8.
    case 0x01:
    case 0x03:
    case 0x05:
    case 0x06:
    case 0x44:
    case 0x45:
        return len >= 8 ? 8 : 0;
    // Variable-size requests carry a byte count at index 6: 7 header bytes, then the data, then 2
    // CRC bytes. For example, 0x10 writing two registers has data[6] = 4, so the length is 13.
    case 0x0F:
    case 0x10:
    case 0x46:
    case 0x47:
        if (len < 7)
            return 0;
        return len >= 9u + data[6] ? 9 + data[6] : 0;
    default:
        return -1;
    }
}

// text here begins with the kind ("6400:5@9600/1"). line must be 1 or 2. Any part that does not
// parse gives nullopt rather than a partial config.
std::optional<RtuDeviceConfig> rtu_parse_device(const std::string &text, int line)
{
    RtuDeviceConfig cfg;
    cfg.line = line;
    const size_t colon = text.find(':');
    if (colon == std::string::npos || (line != 1 && line != 2))
        return std::nullopt;
    const std::string kind = text.substr(0, colon);
    if (kind == "6400")
        cfg.kind = RtuKind::Unit6400;
    else if (kind == "70801")
        cfg.kind = RtuKind::Gateway70801;
    else if (kind == "70802")
        cfg.kind = RtuKind::Gateway70802;
    else if (kind == "70901")
        cfg.kind = RtuKind::AirMonitor70901;
    else
        return std::nullopt;
    // The parts are taken from the right: polarity after '/', then baud after '@', then the
    // address. For example, "6400:5@9600/1" gives polarity 1, baud 9600 and address 5.
    std::string rest = text.substr(colon + 1);
    // Only 1 to 6 plain digits are accepted, so signs, spaces and values that could overflow
    // strtol are refused before the range check.
    auto number = [](const std::string &s, long lo, long hi, long *out) {
        if (s.empty() || s.size() > 6 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        *out = strtol(s.c_str(), nullptr, 10);
        return *out >= lo && *out <= hi;
    };
    long v = 0;
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        if (!number(rest.substr(slash + 1), 0, 1, &v))
            return std::nullopt;
        cfg.polarity = static_cast<int>(v);
        rest = rest.substr(0, slash);
    }
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        // Baud 0 is allowed. respond() treats a device with baud 0 as hearing every speed, while
        // 9600 or 38400 pin it to one.
        if (!number(rest.substr(at + 1), 0, 38400, &v) || (v != 0 && v != 9600 && v != 38400))
            return std::nullopt;
        cfg.baud = static_cast<int>(v);
        rest = rest.substr(0, at);
    }
    // The address must be between 1 and 127; 0 and anything larger are refused.
    if (!number(rest, 1, 127, &v))
        return std::nullopt;
    cfg.address = static_cast<uint8_t>(v);
    return cfg;
}

// ---- device ----------------------------------------------------------------------------

RtuDevice::RtuDevice(const RtuDeviceConfig &cfg) : cfg_(cfg)
{
    // Each kind starts with its own register map. A 6400 unit has all 97 registers present as zero
    // before the listed ones are set, and only it gets coils. Registers another kind never set
    // read as zero, as long as register_exists() allows them.
    switch (cfg.kind) {
    case RtuKind::Unit6400:
        coils_.assign(128, false);
        for (uint16_t r = 0; r < 97; ++r)
            regs_[r] = 0;
        regs_[2] = 0x55; // off
        regs_[17] = 1;   // mode
        regs_[19] = 1;   // fan speed
        regs_[20] = 26;  // set temperature
        regs_[35] = 16;
        regs_[36] = 30;
        regs_[42] = 260; // set temperature in tenths
        coils_[15] = true; // half degrees enabled
        break;
    case RtuKind::Gateway70801:
        regs_[131] = 16;
        regs_[262] = 0;
        break;
    case RtuKind::Gateway70802:
        regs_[131] = 14;
        regs_[781] = 0;
        regs_[783] = 0;
        break;
    case RtuKind::AirMonitor70901: {
        const std::pair<uint16_t, uint16_t> values[] = {{10, 253}, {11, 45}, {12, 12}, {13, 20},
                                                         {14, 30}, {15, 600}, {26, 3}, {27, 5}};
        for (auto [r, v] : values)
            regs_[r] = v;
        break;
    }
    }
}

// Decides which addresses are valid for each kind. Reads and writes outside this range get
// exception code 0x02.
bool RtuDevice::register_exists(uint16_t address) const
{
    switch (cfg_.kind) {
    case RtuKind::Unit6400: return address < 97;
    case RtuKind::AirMonitor70901: return address < 64;
    default: return address < 1000;
    }
}

// The exception frame is the address, the function with its high bit set, and the code. For
// address 5, function 0x03 and code 0x02, the body is 05 83 02.
std::vector<uint8_t> RtuDevice::exception(uint8_t fn, uint8_t code) const
{
    return rtu_frame({cfg_.address, static_cast<uint8_t>(fn | 0x80), code});
}

// The count must be 1 to 125. The uint32_t loop avoids wrapping when start + count passes 65535.
// One missing register anywhere in the range fails the whole read: on a 6400 unit, start 95 with
// count 3 reaches register 97 and gets 0x02.
std::vector<uint8_t> RtuDevice::read_registers(uint8_t fn, uint16_t start, uint16_t count) const
{
    if (count == 0 || count > 125)
        return exception(fn, 0x03);
    std::vector<uint8_t> out = {cfg_.address, fn, static_cast<uint8_t>(2 * count)};
    for (uint32_t r = start; r < static_cast<uint32_t>(start) + count; ++r) {
        if (!register_exists(static_cast<uint16_t>(r)))
            return exception(fn, 0x02);
        auto it = regs_.find(static_cast<uint16_t>(r));
        put16(out, it != regs_.end() ? it->second : 0);
    }
    return rtu_frame(out);
}

// Coils are packed least significant bit first, 8 to a byte. For count 10 that is 2 data bytes,
// and coil start + 9 lands in bit 1 of the second byte.
std::vector<uint8_t> RtuDevice::read_coils(uint16_t start, uint16_t count) const
{
    if (count == 0 || static_cast<uint32_t>(start) + count > coils_.size())
        return exception(0x01, 0x02);
    std::vector<uint8_t> out = {cfg_.address, 0x01, static_cast<uint8_t>((count + 7) / 8)};
    out.resize(3 + (count + 7) / 8, 0);
    for (uint16_t c = 0; c < count; ++c)
        if (coils_[start + c])
            out[3 + c / 8] |= static_cast<uint8_t>(1u << (c % 8));
    return rtu_frame(out);
}

// A frame that is too short, is for another address or has a bad CRC gets an empty result, so the
// device stays silent. Everything else gets a reply or an exception. The device lock is held for
// the whole request because tests read and set registers from other threads.
std::vector<uint8_t> RtuDevice::answer(const std::vector<uint8_t> &req)
{
    if (req.size() < 4 || req[0] != cfg_.address)
        return {};
    const uint16_t crc = rtu_crc(req.data(), req.size() - 2);
    if (req[req.size() - 2] != (crc & 0xFF) || req[req.size() - 1] != (crc >> 8))
        return {};
    const uint8_t fn = req[1];
    const bool unit = cfg_.kind == RtuKind::Unit6400;
    const bool gateway = cfg_.kind == RtuKind::Gateway70801 || cfg_.kind == RtuKind::Gateway70802;
    std::lock_guard<std::mutex> g(lk_);
    // Function 0x03 is served for every kind, 0x01 only by the 6400 unit, and 0x06 only by
    // gateways.
    if (fn == 0x03 && req.size() == 8)
        return read_registers(fn, be16(req, 2), be16(req, 4));
    if (fn == 0x01 && unit && req.size() == 8)
        return read_coils(be16(req, 2), be16(req, 4));
    if (fn == 0x06 && gateway && req.size() == 8) {
        if (!register_exists(be16(req, 2)))
            return exception(fn, 0x02);
        regs_[be16(req, 2)] = be16(req, 4);
        writes_++;
        // A single-register write is answered with the request itself, unchanged.
        return req;
    }
    // 0x10 writes registers on every kind except gateways, 0x47 only on the unit, and coil writes
    // 0x0F and 0x46 only on the unit. A gateway's 0x10 falls through to illegal function 0x01.
    const bool reg_write = fn == 0x10 || (unit && fn == 0x47);
    const bool coil_write = unit && (fn == 0x0F || fn == 0x46);
    if ((reg_write && !gateway) || coil_write) {
        // The frame length must match its byte count exactly: 9 bytes plus req[6].
        if (req.size() < 9 || req.size() != 9u + req[6])
            return exception(fn, 0x03);
        const uint16_t start = be16(req, 2), count = be16(req, 4);
        const uint8_t bytes = req[6];
        if (reg_write) {
            // The byte count must be 2 per register, or a single byte for a single register, which
            // is stored as that byte's value. For example, count 1, byte count 1 and data 0x1A set
            // the register to 26.
            if (!(bytes == 2 * count || (count == 1 && bytes == 1)))
                return exception(fn, 0x03);
            for (uint16_t k = 0; k < count; ++k) {
                if (!register_exists(static_cast<uint16_t>(start + k)))
                    return exception(fn, 0x02);
                regs_[static_cast<uint16_t>(start + k)] = bytes == 1 ? req[7] : be16(req, 7 + 2 * k);
            }
        } else {
            // The byte count must be ceil(count / 8), and the whole range must lie within the
            // coils.
            if (bytes != (count + 7) / 8 || static_cast<uint32_t>(start) + count > coils_.size())
                return exception(fn, 0x02);
            for (uint16_t k = 0; k < count; ++k)
                coils_[start + k] = (req[7 + k / 8] >> (k % 8)) & 1;
        }
        // writes_ counts accepted write requests, not registers or coils. The reply repeats the
        // address, function, start and count.
        writes_++;
        return rtu_frame({cfg_.address, fn, req[2], req[3], req[4], req[5]});
    }
    // Any other function, or a known one with the wrong length or sent to the wrong kind, gets
    // illegal function 0x01.
    return exception(fn, 0x01);
}

// An address that was never set reads as 0. set_reg() can create any address, even one that
// register_exists() refuses over the wire.
uint16_t RtuDevice::reg(uint16_t address) const
{
    std::lock_guard<std::mutex> g(lk_);
    auto it = regs_.find(address);
    return it != regs_.end() ? it->second : 0;
}

void RtuDevice::set_reg(uint16_t address, uint16_t value)
{
    std::lock_guard<std::mutex> g(lk_);
    regs_[address] = value;
}

// Out-of-range coils read as false, and set_coil() ignores them.
bool RtuDevice::coil(uint16_t address) const
{
    std::lock_guard<std::mutex> g(lk_);
    return address < coils_.size() && coils_[address];
}

void RtuDevice::set_coil(uint16_t address, bool on)
{
    std::lock_guard<std::mutex> g(lk_);
    if (address < coils_.size())
        coils_[address] = on;
}

int RtuDevice::writes() const
{
    std::lock_guard<std::mutex> g(lk_);
    return writes_;
}

// ---- bus -------------------------------------------------------------------------------

RtuBus::RtuBus(std::string root) : root_(std::move(root)) {}

RtuBus::~RtuBus() { stop(); }

// Each device is held by a unique_ptr, so the reference returned stays valid as the vector grows.
// The lock lets devices be added while the serving thread runs.
RtuDevice &RtuBus::add(const RtuDeviceConfig &cfg)
{
    std::lock_guard<std::mutex> g(lk_);
    devices_.push_back(std::make_unique<RtuDevice>(cfg));
    return *devices_.back();
}

// at() throws std::out_of_range for an index past the devices added.
RtuDevice &RtuBus::device(size_t i)
{
    std::lock_guard<std::mutex> g(lk_);
    return *devices_.at(i);
}

std::string RtuBus::tty_path(int line) const { return root_ + box_tty(line); }

// For each line this opens a pseudo-terminal pair, keeps the slave end open, and links the box's
// tty path under the root to it. The thread starts only after both lines and the wake pipe exist.
// On failure, the descriptors opened so far stay open until stop(), which the destructor calls.
bool RtuBus::start(std::string *err)
{
    for (int l = 1; l <= 2; ++l) {
        Line &ln = lines_[l - 1];
        ln.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {0};
        if (ln.master < 0 || grantpt(ln.master) != 0 || unlockpt(ln.master) != 0 ||
            ptsname_r(ln.master, name, sizeof name) != 0) {
            *err = std::string("pty: ") + strerror(errno);
            return false;
        }
        ln.slave_path = name;
        ln.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ln.slave < 0) {
            *err = std::string("pty slave: ") + strerror(errno);
            return false;
        }
        // Raw until the bridge sets its own mode: nothing is echoed or translated meanwhile.
        struct termios t {};
        if (tcgetattr(ln.slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(ln.slave, TCSANOW, &t);
        }
        // Each filesystem call resets ec, so only a create_symlink failure is reported; a
        // directory that could not be made shows up as that failure.
        std::error_code ec;
        const std::string link = tty_path(l);
        std::filesystem::create_directories(std::filesystem::path(link).parent_path(), ec);
        std::filesystem::remove(link, ec);
        std::filesystem::create_symlink(name, link, ec);
        if (ec) {
            *err = "link " + link + ": " + ec.message();
            return false;
        }
    }
    // stop() writes a byte to this pipe so run()'s ppoll returns at once.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        return false;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void RtuBus::stop()
{
    // The thread is joined before any descriptor is closed, so run() never polls a closed line.
    // All descriptors are set to -1, so a second call finds nothing to close.
    if (running_.exchange(false)) {
        if (write(wake_[1], "x", 1) < 0) {
        }
        if (thread_.joinable())
            thread_.join();
    }
    for (Line &ln : lines_) {
        if (ln.slave >= 0)
            close(ln.slave);
        if (ln.master >= 0)
            close(ln.master);
        ln.slave = ln.master = -1;
    }
    for (int &fd : wake_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

// The speed the bridge set on its end of the pty is read through the master. It is 0 when
// tcgetattr fails or the speed is not one speed_of() lists.
int RtuBus::line_baud(int line) const
{
    struct termios t {};
    if (tcgetattr(lines_[line - 1].master, &t) != 0)
        return 0;
    return speed_of(cfgetospeed(&t));
}

// Gives 0 or 1 for a first character '0' or '1', and -1 for a missing file or anything else. An
// inv of -1 matches only devices with no polarity set.
int RtuBus::file_value(const std::string &box_path) const
{
    std::ifstream in(root_ + box_path);
    char c = 0;
    if (!in.get(c))
        return -1;
    return c == '0' ? 0 : c == '1' ? 1 : -1;
}

std::vector<uint8_t> RtuBus::respond(int line, int baud, int inv, const std::vector<uint8_t> &request,
                                     RtuRequest *seen, std::chrono::microseconds *late)
{
    seen->line = line;
    seen->baud = baud;
    seen->inv = inv;
    seen->en1 = file_value(led_file(1, "en"));
    seen->en2 = file_value(led_file(2, "en"));
    seen->bytes = request;
    std::vector<uint8_t> out;
    if (echo_)
        out = request;
    std::vector<RtuDevice *> here;
    {
        std::lock_guard<std::mutex> g(lk_);
        for (auto &d : devices_) {
            const RtuDeviceConfig &c = d->config();
            if (c.line == line && (c.baud == 0 || c.baud == baud) && (c.polarity < 0 || c.polarity == inv))
                here.push_back(d.get());
        }
    }
    for (RtuDevice *d : here) {
        std::vector<uint8_t> a = d->answer(request);
        if (!a.empty()) {
            out.insert(out.end(), a.begin(), a.end());
            seen->answered = true;
            // The delay comes only from the device that answered.
            if (late != nullptr)
                *late = d->config().late;
            log("TX line=" + std::to_string(line) + ": " + rtu_hex(a));
            break;
        }
    }
    return out;
}

void RtuBus::log_request(int line, int baud, int inv, const std::vector<uint8_t> &request)
{
    char head[96];
    snprintf(head, sizeof head, "RX line=%d baud=%d inv=%d: ", line, baud, inv);
    log(head + rtu_hex(request));
}

// Every request is kept in the history, but on_request_ is called only for answered ones. The
// callback is copied under lk_ and run outside it, so it can call back into the bus without
// deadlocking on the same mutex.
void RtuBus::record(const RtuRequest &seen)
{
    std::function<void(const RtuRequest &)> cb;
    {
        std::lock_guard<std::mutex> g(lk_);
        requests_.push_back(seen);
        trim(requests_);
        cb = on_request_;
    }
    if (cb && seen.answered)
        cb(seen);
}

// A direct path with no pty: echo and answer come back as the return value, with no forward, wire
// time or delay.
std::vector<uint8_t> RtuBus::exchange(int line, int baud, int inv, const uint8_t *request, size_t len)
{
    RtuRequest seen;
    const std::vector<uint8_t> req(request, request + len);
    log_request(line, baud, inv, req);
    std::vector<uint8_t> out = respond(line, baud, inv, req, &seen);
    record(seen);
    return out;
}

// run() calls this for each complete request; speed and polarity are read as the request arrives.
// With a forward set, the echo goes out at once and the request is handed on only at the forward's
// speed. seen.answered stays false then, so on_request_ is not called, and answers arrive through
// inject() from the forward's owner.
void RtuBus::serve(int line, const std::vector<uint8_t> &request)
{
    Line &ln = lines_[line - 1];
    const int baud = line_baud(line);
    const int inv = file_value(led_file(line, "inv"));
    log_request(line, baud, inv, request);
    RtuRequest seen;
    std::function<void(const std::vector<uint8_t> &)> forward;
    int forward_baud = 0;
    {
        std::lock_guard<std::mutex> g(lk_);
        forward = ln.forward;
        forward_baud = ln.forward_baud;
    }
    if (forward) {
        seen.line = line;
        seen.baud = baud;
        seen.inv = inv;
        seen.bytes = request;
        if (echo_)
            inject(line, request);
        if (baud == forward_baud)
            forward(request);
    } else {
        std::chrono::microseconds late{0};
        std::vector<uint8_t> out = respond(line, baud, inv, request, &seen, &late);
        // The timed path is used when wire time is on and the speed is known, or when the device
        // answers late; otherwise everything goes back in one write.
        if ((wire_time_ && baud > 0) || late.count() > 0)
            send_back(line, baud, out, request.size(), echo_ ? request.size() : 0, late);
        else if (!out.empty())
            inject(line, out);
    }
    record(seen);
}

// Only the serving thread calls this: the pieces are its own to write. Without wire time (or
// without a speed to time it by) everything comes back at once, a late answer after its delay.
// The pieces are kept in the order they fall due, so a late answer goes out among the pieces of
// the requests that followed it as its time says.
void RtuBus::send_back(int line, int baud, const std::vector<uint8_t> &out, size_t request_len, size_t echo_len,
                       std::chrono::microseconds late)
{
    Line &ln = lines_[line - 1];
    const Clock::time_point sent = Clock::now(); // the bridge writes a request in one go
    auto piece = [&](Clock::time_point due, size_t from, size_t to) {
        auto at = ln.returning.end();
        // The scan from the back stops after the last piece due no later than the new one, so
        // pieces with equal due times keep the order they were queued in.
        while (at != ln.returning.begin() && std::prev(at)->first > due)
            --at;
        ln.returning.emplace(at, due, std::vector<uint8_t>(out.begin() + static_cast<long>(from),
                                                           out.begin() + static_cast<long>(to)));
    };
    // Untimed: the echo is due when the request arrived, and the answer after the device's delay.
    if (!wire_time_ || baud <= 0) {
        if (echo_len > 0)
            piece(sent, 0, echo_len);
        if (out.size() > echo_len)
            piece(std::chrono::time_point_cast<Clock::duration>(sent + late), echo_len, out.size());
        return;
    }
    // One byte of 8N1 is 10 bits.
    const auto byte = std::chrono::nanoseconds(10'000'000'000LL / baud);
    // Each piece falls due when its last byte would have finished. For example, a 13-byte echo at
    // 9600 goes out as bytes 0–8 at about +8.3 ms and bytes 8–13 at about +13.5 ms.
    auto queue = [&](size_t from, size_t to, Clock::time_point start) {
        for (size_t at = from; at < to; at += kWirePiece) {
            const size_t end = std::min(to, at + kWirePiece);
            piece(std::chrono::time_point_cast<Clock::duration>(start + byte * static_cast<long>(end - from)), at, end);
        }
    };
    queue(0, echo_len, sent);
    // A device answers once it has heard 3.5 characters of silence after the request.
    queue(echo_len, out.size(),
          std::chrono::time_point_cast<Clock::duration>(sent + byte * static_cast<long>(request_len) + byte * 7 / 2 + late));
}

// Runs only on the serving thread. On each line it writes, in order, every piece whose time has
// come.
void RtuBus::flush_returning(Clock::time_point now)
{
    for (int l = 1; l <= 2; ++l) {
        Line &ln = lines_[l - 1];
        while (!ln.returning.empty() && ln.returning.front().first <= now) {
            inject(l, ln.returning.front().second);
            ln.returning.pop_front();
        }
    }
}

// write_lk_ keeps writes from the serving thread, test threads and a forward's relay from
// interleaving within a frame. Nothing is written once the line's master is -1.
void RtuBus::inject(int line, const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> g(write_lk_);
    if (lines_[line - 1].master >= 0)
        write_all(lines_[line - 1].master, bytes);
}

void RtuBus::run()
{
    for (;;) {
        // The poll ends at the first of: a line's partial request going stale, a returning piece
        // falling due; without either it waits for bytes.
        std::optional<Clock::time_point> until;
        // until ends up holding the earliest deadline over both lines.
        auto sooner = [&](Clock::time_point t) {
            if (!until || t < *until)
                until = t;
        };
        for (const Line &ln : lines_) {
            if (!ln.pending.empty())
                sooner(ln.last_rx + kPartialSilence);
            if (!ln.returning.empty())
                sooner(ln.returning.front().first);
        }
        struct timespec wait {};
        if (until) {
            // The wait is clamped to zero, so a deadline already past makes ppoll return at once.
            const auto left = std::max(Clock::duration::zero(), *until - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        struct pollfd p[3] = {{lines_[0].master, POLLIN, 0}, {lines_[1].master, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // With no deadline the timeout is null, and ppoll waits until bytes arrive or stop()
        // writes to the wake pipe.
        const int r = ppoll(p, 3, until ? &wait : nullptr, nullptr);
        // The loop returns here after stop()'s wake byte, so the pipe is never drained.
        if (!running_)
            return;
        // EINTR carries on through the loop; any other poll error ends the thread.
        if (r < 0 && errno != EINTR)
            return;
        const Clock::time_point now = Clock::now();
        // Due pieces are sent and stale partial requests dropped on every pass, including
        // timeouts, before new bytes are read.
        flush_returning(now);
        for (int l = 1; l <= 2; ++l) {
            Line &ln = lines_[l - 1];
            if (!ln.pending.empty() && now - ln.last_rx >= kPartialSilence) {
                log("RX line=" + std::to_string(l) + " incomplete, dropped: " + rtu_hex(ln.pending));
                ln.pending.clear();
            }
        }
        // On a timeout or an interrupted poll there is nothing to read.
        if (r <= 0)
            continue;
        for (int l = 1; l <= 2; ++l) {
            if (!(p[l - 1].revents & POLLIN))
                continue;
            Line &ln = lines_[l - 1];
            uint8_t buf[512];
            const ssize_t n = read(ln.master, buf, sizeof buf);
            if (n <= 0)
                continue;
            // Silence is measured from the newest bytes, so a request that trickles in stays
            // pending as long as its gaps stay below the limit.
            ln.last_rx = Clock::now();
            ln.pending.insert(ln.pending.end(), buf, buf + n);
            // One read can hold several requests, and they are split off while each is complete.
            // For example, 16 bytes holding two 8-byte 0x03 requests make two serve() calls. An
            // unknown function code drops the whole buffer, echoing it first when echo_ is on.
            while (!ln.pending.empty()) {
                const int len = rtu_request_length(ln.pending.data(), ln.pending.size());
                if (len == 0)
                    break;
                if (len < 0) {
                    log("RX line=" + std::to_string(l) + " not a request, dropped: " + rtu_hex(ln.pending));
                    if (echo_)
                        inject(l, ln.pending);
                    ln.pending.clear();
                    break;
                }
                std::vector<uint8_t> req(ln.pending.begin(), ln.pending.begin() + len);
                ln.pending.erase(ln.pending.begin(), ln.pending.begin() + len);
                serve(l, req);
            }
        }
    }
}

// A null forward removes the line's forward. baud is the only speed at which requests are handed
// on.
void RtuBus::set_forward(int line, int baud, std::function<void(const std::vector<uint8_t> &)> forward)
{
    std::lock_guard<std::mutex> g(lk_);
    lines_[line - 1].forward = std::move(forward);
    lines_[line - 1].forward_baud = baud;
}

void RtuBus::set_log(std::function<void(const std::string &)> log)
{
    std::lock_guard<std::mutex> g(lk_);
    log_fn_ = std::move(log);
}

// The callback is invoked from record(), outside the lock, and only for answered requests.
void RtuBus::set_on_request(std::function<void(const RtuRequest &)> fn)
{
    std::lock_guard<std::mutex> g(lk_);
    on_request_ = std::move(fn);
}

// The line is kept in the history, and log_fn_ is called outside the lock.
void RtuBus::log(const std::string &line)
{
    std::function<void(const std::string &)> fn;
    {
        std::lock_guard<std::mutex> g(lk_);
        log_.push_back(line);
        trim(log_);
        fn = log_fn_;
    }
    if (fn)
        fn(line);
}

// Under lk_. Drops the older half at once, so the cost of keeping a limit stays small.
template <typename T> void RtuBus::trim(std::vector<T> &v)
{
    // A limit of 0 keeps everything. Above the limit, only the newest limit / 2 entries remain:
    // with limit 1000 and 1001 entries, 501 are erased and 500 remain.
    const size_t limit = history_limit_.load();
    if (limit > 0 && v.size() > limit)
        v.erase(v.begin(), v.begin() + static_cast<long>(v.size() - limit / 2));
}

// Returns a copy taken under the lock, so the caller can use it while the serving thread goes on
// logging.
std::vector<std::string> RtuBus::log_lines() const
{
    std::lock_guard<std::mutex> g(lk_);
    return log_;
}

std::vector<RtuRequest> RtuBus::requests() const
{
    std::lock_guard<std::mutex> g(lk_);
    return requests_;
}

size_t RtuBus::request_count() const
{
    std::lock_guard<std::mutex> g(lk_);
    return requests_.size();
}

} // namespace zarn_sim
