// The hub is a single thread around one unbound-to-anyone UNIX datagram socket. A peer becomes
// known by sending anything from a bound address; from then on it receives every frame the
// others send. A datagram of exactly 16 bytes is a struct can_frame; anything else is a text
// (an empty one only announces the sender; an "ip link" text is the link command the box just
// ran, from which the hub learns the bit rate it set; a "sync ..." text goes back to its sender
// alone, after everything received before it has been handled and every frame sent before it
// has gone out, which lets the link know that nothing sent at an old setting is still on its
// way). Units live inside the hub: they hear the bus only while the last link command set their
// bit rate and the polarity file holds their polarity, which is all a mismatched controller
// would see of the wire: nothing.
#include "zarn_sim_can.h"

#include "zarn_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zarn_sim {

namespace {

// Maps each data type 0 to 127 to its value width; types not listed stay None, which receive
// ignores and type_frames sends nothing for.
struct WidthTable {
    CanWidth w[128];
    WidthTable()
    {
        std::fill(std::begin(w), std::end(w), CanWidth::None);
        auto set = [this](CanWidth width, std::initializer_list<std::pair<int, int>> ranges) {
            for (auto [lo, hi] : ranges)
                for (int t = lo; t <= hi; t++)
                    w[t] = width;
        };
        set(CanWidth::Bit, {{19, 19}, {28, 31}, {34, 35}, {41, 41}, {44, 45}, {51, 51}, {54, 55},
                            {61, 63}, {67, 68}, {79, 79}, {81, 84}, {90, 90}, {93, 93}, {95, 97},
                            {103, 103}, {106, 106}, {109, 111}, {123, 123}});
        set(CanWidth::Byte, {{16, 18}, {21, 24}, {26, 26}, {32, 33}, {36, 40}, {47, 48}, {52, 52},
                             {64, 65}, {69, 69}, {71, 71}, {80, 80}, {85, 87}, {91, 91}, {94, 94},
                             {99, 100}, {104, 104}, {108, 108}, {112, 113}, {120, 122},
                             {124, 125}});
        set(CanWidth::Word, {{20, 20}, {25, 25}, {46, 46}, {49, 50}, {53, 53}, {70, 70}, {77, 77},
                             {88, 89}, {92, 92}, {102, 102}, {105, 105}, {107, 107}, {114, 115},
                             {126, 126}});
    }
};

const WidthTable s_widths;

// CAN2 0 means the unit has none and goes on the wire as 127; any other value keeps its low 7
// bits, so 5 stays 5.
uint8_t wire_can2(uint8_t can2)
{
    return can2 == 0 ? 127 : static_cast<uint8_t>(can2 & 0x7F);
}

bool unix_address(const std::string &path, sockaddr_un *addr)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    // The path must fit in sun_path with its terminating NUL, so a path of sizeof sun_path bytes
    // or more is refused.
    if (path.empty() || path.size() >= sizeof addr->sun_path)
        return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse_small(const std::string &s, int max, uint8_t *out)
{
    // At most three digits and no sign, so stoi cannot overflow or throw; "16" with max 15 fails.
    if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    int v = std::stoi(s);
    if (v > max)
        return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

} // namespace

CanWidth can_sim_width(uint8_t data_type)
{
    return data_type < 128 ? s_widths.w[data_type] : CanWidth::None;
}

// Bits 0-6 are the type, 7-13 CAN1, 14-20 CAN2 and 21-28 the function; for example 0x185 gives
// type 5 and CAN1 3.
CanId can_sim_id_fields(uint32_t can_id)
{
    CanId id;
    id.type = can_id & 0x7F;
    id.can1 = (can_id >> 7) & 0x7F;
    id.can2 = (can_id >> 14) & 0x7F;
    id.fun = (can_id >> 21) & 0xFF;
    return id;
}

can_frame can_sim_frame(const CanId &id, const std::vector<uint8_t> &data)
{
    can_frame f{};
    // Each field is masked to its width before shifting so that a value too large cannot spill
    // into its neighbour; the extended-frame flag is always set.
    f.can_id = CAN_EFF_FLAG | (id.type & 0x7Fu) | ((id.can1 & 0x7Fu) << 7) |
               ((id.can2 & 0x7Fu) << 14) | (static_cast<uint32_t>(id.fun) << 21);
    // Data longer than CAN_MAX_DLEN is cut to that length.
    f.can_dlc = static_cast<uint8_t>(std::min<size_t>(data.size(), CAN_MAX_DLEN));
    memcpy(f.data, data.data(), f.can_dlc);
    return f;
}

std::string can_sim_rx_line(const can_frame &f)
{
    char head[64];
    snprintf(head, sizeof head, "RX id=0x%08X len=%d data=", f.can_id, f.can_dlc);
    std::string line = head;
    // The dlc of a raw datagram can exceed CAN_MAX_DLEN, so the loop is bounded by both.
    for (int i = 0; i < f.can_dlc && i < CAN_MAX_DLEN; i++) {
        char b[4];
        snprintf(b, sizeof b, i ? " %02X" : "%02X", f.data[i]);
        line += b;
    }
    return line;
}

// The text is "can2:can1:mac", e.g. "0:12:a1b2c3d4e5f6"; CAN2 is at most 15, CAN1 at most 127, and
// the MAC exactly 12 hex digits, so a third colon makes it fail.
std::optional<CanUnitConfig> can_sim_parse_unit(const std::string &text)
{
    size_t a = text.find(':');
    size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos)
        return std::nullopt;
    CanUnitConfig cfg;
    std::string mac = text.substr(b + 1);
    if (!parse_small(text.substr(0, a), 15, &cfg.can2) ||
        !parse_small(text.substr(a + 1, b - a - 1), 127, &cfg.can1) || mac.size() != 12)
        return std::nullopt;
    for (size_t i = 0; i < 6; i++) {
        int hi = hex_digit(mac[2 * i]), lo = hex_digit(mac[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        cfg.mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return cfg;
}

// ---- unit ------------------------------------------------------------------------------

CanUnit::CanUnit(const CanUnitConfig &cfg) : cfg_(cfg)
{
    // These seeded rows make status_frames report their types from the start.
    values_[{CAN_SIM_TYPE_SWITCH, 0}] = 0; // Pow
    values_[{CAN_SIM_TYPE_SWITCH, 1}] = 0; // Quiet
    values_[{CAN_SIM_TYPE_SETTEM, 0}] = 26;
    values_[{CAN_SIM_TYPE_WDSPD, 0}] = 1;
}

bool CanUnit::addressed(const CanId &id) const
{
    if (id.can1 != cfg_.can1)
        return false;
    // A unit without CAN2 address answers to field 127, and to 0 from a sender that does not
    // know it has none.
    return id.can2 == wire_can2(cfg_.can2) || (cfg_.can2 == 0 && id.can2 == 0);
}

// Two identity frames come first, then one run of frames per type that holds a value; the types
// are collected under the lock and the lock is released before type_frames, which takes the same
// non-recursive mutex.
std::vector<can_frame> CanUnit::status_frames() const
{
    CanId id{CAN_SIM_FUN_N_STA, wire_can2(cfg_.can2), cfg_.can1, CAN_SIM_TYPE_ID};
    const auto &m = cfg_.mac;
    std::vector<can_frame> out;
    out.push_back(can_sim_frame(id, {4, static_cast<uint8_t>(cfg_.model & 0xFF),
                                     static_cast<uint8_t>(cfg_.model >> 8), 0, m[0], m[1], m[2],
                                     m[3]}));
    out.push_back(can_sim_frame(id, {11, m[4], m[5]}));
    std::set<uint8_t> types;
    {
        std::lock_guard<std::mutex> lock(lk_);
        for (const auto &kv : values_)
            types.insert(kv.first.first);
    }
    for (uint8_t t : types) {
        std::vector<can_frame> f = type_frames(t);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Packs a type's rows into as many frames as needed, each with its first row in byte 0; every pass
// erases at least that row, so the loop ends.
std::vector<can_frame> CanUnit::type_frames(uint8_t type) const
{
    CanWidth w = can_sim_width(type);
    std::map<int, uint16_t> rows;
    {
        std::lock_guard<std::mutex> lock(lk_);
        for (const auto &kv : values_)
            if (kv.first.first == type)
                rows[kv.first.second] = kv.second;
    }
    std::vector<can_frame> out;
    CanId id{CAN_SIM_FUN_N_STA, wire_can2(cfg_.can2), cfg_.can1, type};
    while (!rows.empty() && w != CanWidth::None) {
        int r0 = rows.begin()->first;
        std::vector<uint8_t> d{static_cast<uint8_t>(r0)};
        if (w == CanWidth::Bit) {
            int last = r0;
            // A bit frame covers at most 56 rows, r0 to r0+55, which fill the 7 data bytes.
            for (auto it = rows.begin(); it != rows.end() && it->first <= r0 + 55;)
                last = it->first, it = std::next(it);
            // Example: rows 0 and 9 give 1 + 9/8 + 1 = 3 bytes, row 0 in bit 0 of d[1] and row 9
            // in bit 1 of d[2]; unset rows in between stay 0.
            d.resize(1 + (last - r0) / 8 + 1, 0);
            for (int r = r0; r <= last; r++) {
                auto it = rows.find(r);
                if (it == rows.end())
                    continue;
                if (it->second & 1)
                    d[1 + (r - r0) / 8] |= static_cast<uint8_t>(1u << ((r - r0) % 8));
                rows.erase(it);
            }
        } else {
            // BYTE rows follow each other; WORD rows advance by 2 per value. Gaps go out as 0.
            int step = w == CanWidth::Word ? 2 : 1;
            int span = w == CanWidth::Word ? 4 : 6;
            int last = r0;
            // A byte frame spans rows r0 to r0+6 (7 bytes) and a word frame r0, r0+2 and r0+4 (6
            // bytes); a word row at an odd offset is left for a later frame.
            for (const auto &kv : rows)
                if (kv.first <= r0 + span && (kv.first - r0) % step == 0)
                    last = kv.first;
            for (int r = r0; r <= last; r += step) {
                auto it = rows.find(r);
                uint16_t v = it == rows.end() ? 0 : it->second;
                d.push_back(static_cast<uint8_t>(v & 0xFF));
                if (w == CanWidth::Word)
                    d.push_back(static_cast<uint8_t>(v >> 8));
                if (it != rows.end())
                    rows.erase(it);
            }
        }
        out.push_back(can_sim_frame(id, d));
    }
    return out;
}

// Only control frames for this unit with a row byte and at least one data byte are taken; the
// answer is the type's current frames, and an ignored frame gets none.
std::vector<can_frame> CanUnit::receive(const can_frame &f)
{
    CanId id = can_sim_id_fields(f.can_id);
    int n = std::min<int>(f.can_dlc, CAN_MAX_DLEN);
    CanWidth w = can_sim_width(id.type);
    if (!addressed(id) || n < 2 || w == CanWidth::None || id.type == CAN_SIM_TYPE_ID ||
        (id.fun != CAN_SIM_FUN_NSV_CTRL && id.fun != CAN_SIM_FUN_NSI_CTRL))
        return {};
    const uint8_t *d = f.data;
    auto at = [&](int i) -> uint8_t { return i < n ? d[i] : 0; };
    bool masked = id.fun == CAN_SIM_FUN_NSV_CTRL;
    {
        std::lock_guard<std::mutex> lock(lk_);
        auto store = [&](int row, uint16_t v) { values_[{id.type, static_cast<uint8_t>(row)}] = v; };
        if (w == CanWidth::Bit) {
            // With a mask, each data byte pair is a mask and its values for 8 rows; without, each
            // byte is 8 rows. Example masked {10, 0x03, 0x01}: row 10 becomes 1 and row 11 becomes
            // 0.
            int k = masked ? 2 : 1;
            for (int i = 1; i < n; i += k) {
                uint8_t mask = masked ? d[i] : 0xFF;
                // at returns 0 for a mask byte that has no value byte after it.
                uint8_t val = masked ? at(i + 1) : d[i];
                for (int b = 0; b < 8; b++)
                    if (mask & (1u << b))
                        store(d[0] + 8 * ((i - 1) / k) + b, (val >> b) & 1);
            }
        } else {
            // With a mask, d[1] holds one bit per data byte offset and the values start at d[2];
            // the row is d[0] plus that offset, so words land two rows apart, as type_frames
            // expects. Unmasked word example {20, 0x34, 0x12}: row 20 becomes 0x1234.
            int s = masked ? 2 : 1;
            int k = w == CanWidth::Word ? 2 : 1;
            for (int i = s; i < n; i += k) {
                if (masked && !(d[1] & (1u << (i - s))))
                    continue;
                uint16_t v = w == CanWidth::Word ? static_cast<uint16_t>(d[i] | at(i + 1) << 8) : d[i];
                store(d[0] + (i - s), v);
            }
        }
        // Counts every accepted control frame, even one whose mask selected nothing.
        controls_++;
    }
    return type_frames(id.type);
}

uint16_t CanUnit::value(uint8_t type, uint8_t row) const
{
    std::lock_guard<std::mutex> lock(lk_);
    auto it = values_.find({type, row});
    return it == values_.end() ? 0 : it->second;
}

void CanUnit::set_value(uint8_t type, uint8_t row, uint16_t value)
{
    std::lock_guard<std::mutex> lock(lk_);
    values_[{type, row}] = value;
}

int CanUnit::controls() const
{
    std::lock_guard<std::mutex> lock(lk_);
    return controls_;
}

// ---- hub -------------------------------------------------------------------------------

CanHub::CanHub(std::string dir, std::chrono::milliseconds period, std::string polarity_file)
    : dir_(std::move(dir)), period_(period), polarity_file_(std::move(polarity_file))
{
    if (polarity_file_.empty())
        polarity_file_ = zarn_path("/sys/class/leds/main_mcan0_inv/brightness");
}

CanHub::~CanHub()
{
    stop();
}

// A second start does nothing; an error in creating the directory is ignored here, and bind then
// fails with its own errno.
bool CanHub::start()
{
    if (running_)
        return true;
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    sockaddr_un addr;
    if (!unix_address(bus_path(), &addr)) {
        errno = ENAMETOOLONG;
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket file left by an earlier run would make bind fail, so it is removed first.
    unlink(addr.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) {
        // close may change errno, so the bind or pipe2 error is saved for the caller.
        int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    fd_ = fd;
    running_ = true;
    // fd_ and running_ are set before the thread starts, so run sees them from its first poll.
    thread_ = std::thread([this] { run(); });
    return true;
}

void CanHub::stop()
{
    // exchange makes only the first of concurrent or repeated stops do the work.
    if (!running_.exchange(false))
        return;
    if (write(wake_[1], "x", 1) < 0) {
        // The thread still sees running_ at its next wake-up.
    }
    // The thread is joined before the descriptors close so it never polls or reads a closed one.
    if (thread_.joinable())
        thread_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
    fd_ = wake_[0] = wake_[1] = -1;
    unlink(bus_path().c_str());
}

// Units are held by unique_ptr, so references returned here stay valid as the vector grows.
CanUnit &CanHub::add_unit(const CanUnitConfig &cfg)
{
    std::lock_guard<std::mutex> lock(lk_);
    units_.push_back(std::make_unique<CanUnit>(cfg));
    return *units_.back();
}

CanUnit &CanHub::unit(size_t i)
{
    std::lock_guard<std::mutex> lock(lk_);
    // at throws std::out_of_range for an index past the end.
    return *units_.at(i);
}

void CanHub::set_log(std::function<void(const std::string &)> log)
{
    std::lock_guard<std::mutex> lock(lk_);
    log_fn_ = std::move(log);
}

std::vector<std::string> CanHub::log_lines() const
{
    std::lock_guard<std::mutex> lock(lk_);
    return log_;
}

std::vector<std::string> CanHub::rx_log() const
{
    std::lock_guard<std::mutex> lock(lk_);
    return rx_;
}

std::string CanHub::last_link_command() const
{
    std::lock_guard<std::mutex> lock(lk_);
    return last_link_;
}

int CanHub::bitrate() const
{
    std::lock_guard<std::mutex> lock(lk_);
    return bitrate_;
}

size_t CanHub::peers() const
{
    std::lock_guard<std::mutex> lock(lk_);
    return peers_.size();
}

// The file is read on each call; the result is the code of its first character (49 for "1"), which
// hears compares with the configured polarity, and -1 when it is missing or empty.
int CanHub::polarity() const
{
    FILE *fp = fopen(polarity_file_.c_str(), "r");
    if (fp == nullptr)
        return -1;
    int c = fgetc(fp);
    fclose(fp);
    return c == EOF ? -1 : c;
}

bool CanHub::hears(const CanUnit &u) const
{
    const CanUnitConfig &cfg = u.config();
    // A configured bit rate of 0 or a negative polarity means the unit hears the bus whatever that
    // setting is.
    if (cfg.bitrate != 0 && cfg.bitrate != bitrate())
        return false;
    if (cfg.polarity >= 0 && cfg.polarity != polarity())
        return false;
    return true;
}

void CanHub::log(const std::string &line)
{
    std::function<void(const std::string &)> fn;
    {
        std::lock_guard<std::mutex> lock(lk_);
        log_.push_back(line);
        if (line.rfind("RX ", 0) == 0)
            rx_.push_back(line);
        // The callback is copied and called outside the lock, so it may call back into the hub
        // without deadlock.
        fn = log_fn_;
    }
    if (fn)
        fn(line);
}

void CanHub::send_to_peers(const can_frame &f, const std::string &except)
{
    // The list is copied so that the lock is not held across sendto.
    std::vector<std::string> peers;
    {
        std::lock_guard<std::mutex> lock(lk_);
        peers = peers_;
    }
    for (const std::string &p : peers) {
        if (p == except)
            continue;
        sockaddr_un addr;
        if (!unix_address(p, &addr))
            continue;
        if (sendto(fd_, &f, sizeof f, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr),
                   sizeof addr) == static_cast<ssize_t>(sizeof f))
            continue;
        int err = errno;
        // Those errors remove the peer, which is added again when it next sends; any other error,
        // such as a full receive buffer, drops only this frame.
        if (err == ECONNREFUSED || err == ENOENT || err == EPERM) {
            // Gone, or bound anew and talking to someone else.
            std::lock_guard<std::mutex> lock(lk_);
            peers_.erase(std::remove(peers_.begin(), peers_.end(), p), peers_.end());
        } else {
            log("drop frame to " + p + ": " + strerror(err));
        }
    }
}

void CanHub::send_status_now()
{
    // fd_ is -1 before start and after stop.
    if (fd_ < 0)
        return;
    std::vector<CanUnit *> units;
    {
        std::lock_guard<std::mutex> lock(lk_);
        for (auto &u : units_)
            units.push_back(u.get());
    }
    for (CanUnit *u : units) {
        if (!hears(*u))
            continue;
        for (const can_frame &f : u->status_frames())
            send_to_peers(f, "");
    }
}

void CanHub::on_datagram(const uint8_t *data, size_t len, const std::string &from)
{
    // A sender with no bound name (empty from) cannot be answered and is never added.
    if (!from.empty()) {
        std::lock_guard<std::mutex> lock(lk_);
        if (std::find(peers_.begin(), peers_.end(), from) == peers_.end())
            peers_.push_back(from);
    }
    if (len != sizeof(can_frame)) {
        std::string text(reinterpret_cast<const char *>(data), len);
        if (text.rfind("ip link", 0) == 0) {
            {
                std::lock_guard<std::mutex> lock(lk_);
                last_link_ = text;
                // The checks run in this order, and a command that matches none of them leaves the
                // bit rate as it was.
                if (text.find("tq 3125") != std::string::npos)
                    bitrate_ = 20000;
                else if (text.find("tq 1250") != std::string::npos)
                    bitrate_ = 50000;
                else if (text.find("down") != std::string::npos)
                    bitrate_ = 0;
            }
            log("CMD " + text);
        } else if (text.rfind("sync ", 0) == 0) {
            sockaddr_un addr;
            // The sync text goes back unchanged; since datagrams are handled one at a time on this
            // thread, everything received earlier has already been handled and sent.
            if (!from.empty() && unix_address(from, &addr) &&
                sendto(fd_, data, len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
                log("drop sync to " + from + ": " + strerror(errno));
        } else if (!text.empty()) {
            log("TEXT " + text);
        }
        return;
    }
    can_frame f;
    memcpy(&f, data, sizeof f);
    log(can_sim_rx_line(f));
    // The frame goes to every other peer before any unit answers; answers go to all peers, the
    // sender included.
    send_to_peers(f, from);
    std::vector<CanUnit *> units;
    {
        std::lock_guard<std::mutex> lock(lk_);
        for (auto &u : units_)
            units.push_back(u.get());
    }
    CanId id = can_sim_id_fields(f.can_id);
    for (CanUnit *u : units) {
        // A unit that does not hear the current bit rate or polarity neither stores the frame nor
        // answers.
        if (!u->addressed(id) || !hears(*u))
            continue;
        for (const can_frame &answer : u->receive(f))
            send_to_peers(answer, "");
    }
}

void CanHub::set_period(std::chrono::milliseconds period) { period_.store(period); }

void CanHub::run()
{
    // The first status round falls one period after the thread starts.
    auto next = std::chrono::steady_clock::now() + period_.load();
    while (running_) {
        // With a period of 0 or less, poll waits until a datagram or the wake-up byte arrives.
        int timeout = -1;
        const std::chrono::milliseconds period = period_.load();
        if (period.count() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                next - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int ret = poll(pfd, 2, timeout);
        if (!running_)
            break;
        if (ret > 0 && (pfd[0].revents & POLLIN)) {
            uint8_t buf[512];
            sockaddr_un from{};
            socklen_t from_len = sizeof from;
            ssize_t n;
            // The socket is non-blocking, so the loop drains every queued datagram and stops when
            // recvfrom fails; from_len is reset after each call because recvfrom overwrites it.
            while ((n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from),
                                 &from_len)) >= 0) {
                std::string peer;
                // An unnamed sender or one with an abstract address (first byte NUL) gets no peer
                // name.
                if (from_len > offsetof(sockaddr_un, sun_path) && from.sun_path[0] != '\0')
                    peer.assign(from.sun_path, strnlen(from.sun_path, sizeof from.sun_path));
                on_datagram(buf, static_cast<size_t>(n), peer);
                from_len = sizeof from;
            }
        }
        if (period.count() > 0 && std::chrono::steady_clock::now() >= next) {
            send_status_now();
            next += period;
            // After a stall longer than a period, the schedule restarts from now instead of
            // sending the missed rounds in a burst.
            if (next < std::chrono::steady_clock::now())
                next = std::chrono::steady_clock::now() + period;
        }
    }
}

} // namespace zarn_sim
