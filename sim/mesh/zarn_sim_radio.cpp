/*
 * Simulates the mesh radio module behind a pseudo-terminal: start() opens the pair, puts the slave
 * in raw mode, optionally links a path to it and runs run() on a thread that cuts the host's bytes
 * into frames at each "AT+" marker for on_frame(). on_frame() acknowledges each frame, and for
 * AT+IHG payloads on_ihg() changes the simulated devices and has them reply. Every reply goes
 * through answer(), written at once under write_lk_ or queued in later_ and signalled through the
 * wake pipe; devices_, frames_, later_ and the flags are shared under lk_. stop() ends the thread,
 * closes every descriptor and removes the link.
 */
#include "zarn_sim_radio.h"

#include "zarn_mesh_payload.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace zarn_sim {

using namespace zarn_mesh;
using clock_type = std::chrono::steady_clock;

namespace {

std::vector<uint8_t> text_bytes(const char *t) { return std::vector<uint8_t>(t, t + strlen(t)); }

bool starts(const std::vector<uint8_t> &b, const char *t)
{
    const size_t n = strlen(t);
    return b.size() >= n && memcmp(b.data(), t, n) == 0;
}

// Index of the first "AT+" at or after from, or npos; a marker cut off at the end of b is not
// found yet.
size_t find_marker(const std::vector<uint8_t> &b, size_t from)
{
    for (size_t i = from; i + 3 <= b.size(); ++i)
        if (b[i] == 'A' && b[i + 1] == 'T' && b[i + 2] == '+')
            return i;
    return std::string::npos;
}

// The length of a host frame at the start of b: known, 0 while not yet known, or npos for a
// frame that only the next marker or a quiet line ends (AT+CTRL, AT+BYPASS).
size_t host_frame_length(const std::vector<uint8_t> &b)
{
    // Each length counts the name too: AT+TYPE is 7 characters plus 4 bytes, 11 in all.
    static const std::pair<const char *, size_t> fixed[] = {
        {"AT+TYPE", 11}, {"AT+SETINFO", 17}, {"AT+PAIRSTART", 14}, {"AT+PAIRSAVE", 11},
        {"AT+PAIRSTOP", 11}, {"AT+MONITOR", 12},
    };
    for (const auto &f : fixed)
        if (starts(b, f.first))
            return f.second;
    // Byte 6 holds the payload length, so a frame with 0x05 there is 12 bytes; until byte 6
    // arrives the length is unknown.
    if (starts(b, "AT+IHG"))
        return b.size() >= 7 ? 7 + b[6] : 0;
    // AT+PAIRSTART, the longest fixed name, has 12 characters, so a shorter buffer might still
    // grow into a fixed-length frame.
    if (b.size() < 12)
        return 0; // not yet enough to tell
    return std::string::npos;
}

bool is_light(const std::string &mid)
{
    return mid == "70314" || mid == "70315" || mid == "70361" || mid == "70362";
}

// The keys of a switch panel (payload 40 M X 17 01) or a scene panel (20 M X): M the mask of
// its keys, X the keys that are on. Null for any other device.
uint8_t *panel_keys(MeshDevice &d)
{
    // The pointer points into the device's own payload, so writes through it change what
    // status_payload() reports; it stays valid only while that payload is not resized.
    const bool switch_panel = d.mid == "80401" && d.payload.size() >= 5 && d.payload[0] == 0x40;
    const bool scene_panel = (d.mid == "70720" || d.mid == "70721" || d.mid == "70726") && d.payload.size() >= 3 &&
                             d.payload[0] == 0x20;
    return switch_panel || scene_panel ? &d.payload[2] : nullptr;
}

// The position byte of a curtain's status (70 00 P 00 00 00 00 21), null for any other device.
uint8_t *curtain_position(MeshDevice &d)
{
    const bool curtain = (d.mid == "80501" || d.mid == "70711" || d.mid == "70713") && d.payload.size() >= 8 &&
                         d.payload[0] == 0x70;
    return curtain ? &d.payload[2] : nullptr;
}

// A light switched on comes on at its last level, at full when it never had one.
void light_power(MeshDevice &d, bool on)
{
    d.on = on;
    if (on && d.level == 0)
        d.level = 127;
}

// A light's brightness: 1 to 127 switches it on at that level, 0 switches it off.
void light_level(MeshDevice &d, uint8_t level)
{
    // Only the low 7 bits count: 0x85 sets level 5, and 0x80 switches the light off.
    level &= 0x7F;
    if (level == 0) {
        d.on = false;
        return;
    }
    d.level = level;
    d.on = true;
}

// Reads cmd as (what, value) pairs, ignoring an odd last byte. Panel keys and a curtain's position
// are tried before the light commands, so a curtain takes CMD_LEVEL as its position, not as
// brightness.
void apply_commands(MeshDevice &d, const uint8_t *cmd, size_t n)
{
    uint8_t *keys = panel_keys(d);
    uint8_t *position = curtain_position(d);
    for (size_t i = 0; i + 1 < n; i += 2) {
        const uint8_t what = cmd[i], value = cmd[i + 1];
        if (keys != nullptr && what >= 0x10 && what <= 0x13) {
            // A what of 0x12 is bit 2, the third key.
            const uint8_t bit = static_cast<uint8_t>(1u << (what - 0x10));
            *keys = static_cast<uint8_t>(value != 0 ? (*keys | bit) : (*keys & ~bit));
            continue;
        }
        if (position != nullptr && what == CMD_LEVEL) {
            *position = value <= 100 ? value : 100;
            continue;
        }
        // Other models change only through their keys or position.
        if (!is_light(d.mid))
            continue;
        switch (what) {
        case CMD_POWER:
            light_power(d, value != 0);
            break;
        case CMD_LEVEL:
            light_level(d, value);
            break;
        case CMD_WARM:
            d.warm = value;
            break;
        default:
            break;
        }
    }
}

// On or off (true/false) for every kind of device: a light's power, all keys of a panel, a
// curtain fully open or closed.
void switch_all(MeshDevice &d, bool on)
{
    // All on sets exactly the keys of the mask in the low four bits of payload byte 1.
    if (uint8_t *keys = panel_keys(d))
        *keys = on ? static_cast<uint8_t>(d.payload[1] & 0x0F) : 0;
    else if (uint8_t *position = curtain_position(d))
        *position = on ? 100 : 0;
    else if (is_light(d.mid))
        light_power(d, on);
}

// What a device does when scene s runs on the mesh (a panel key, or the host's activation): the
// action stored in it for s, else the scenes every device knows by their id: 1 all on, 2 all
// off, and the room scenes room << 16 | kind << 8 | action (room 0: the whole house) of lights
// (kind 8: 1 on, 2 off), switch panels (kind 3: 1 on, 2 off) and curtains (kind 7: the action
// is the position). False when s is none of these for the device.
bool run_scene(MeshDevice &d, uint32_t s)
{
    // An action stored for the scene wins over the built-in meanings below.
    if (auto stored = d.scenes.find(s); stored != d.scenes.end()) {
        apply_commands(d, stored->second.data(), stored->second.size());
        return true;
    }
    // Only the low 24 bits count, as a scene id on the mesh is three bytes.
    const uint32_t low = s & 0xFFFFFF;
    if (low == 1 || low == 2) {
        switch_all(d, low == 1);
        return true;
    }
    // For example, 0x030801 is room 3, kind 8, action 1, which switches the lights of room 3 on;
    // 0x000732 moves every curtain to position 50.
    const uint8_t room = (low >> 16) & 0xFF, kind = (low >> 8) & 0xFF, action = low & 0xFF;
    if (room != 0 && d.room != room)
        return false;
    if (kind == 8 && is_light(d.mid) && (action == 1 || action == 2)) {
        light_power(d, action == 1);
        return true;
    }
    // Only the switch panel model answers kind 3; scene panels are left alone.
    if (kind == 3 && d.mid == "80401" && panel_keys(d) != nullptr && (action == 1 || action == 2)) {
        switch_all(d, action == 1);
        return true;
    }
    if (kind == 7 && action <= 100) {
        if (uint8_t *position = curtain_position(d)) {
            *position = action;
            return true;
        }
    }
    return false;
}

} // namespace

// Reads "addr:mid" followed by optional fields: "silent", "delay=ms", "payload=hex", or, as the
// third field, a room number. The keyword forms are recognised in any position from the third on,
// and unknown later fields are ignored. For example, "12:70314:3:delay=200" gives address 12, room
// 3 and replies 200 ms late.
std::optional<MeshDevice> mesh_parse_device(const std::string &text)
{
    MeshDevice d;
    size_t start = 0;
    int field = 0;
    for (;;) {
        const size_t end = text.find(':', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        char *stop = nullptr;
        if (field == 0) {
            const unsigned long addr = strtoul(part.c_str(), &stop, 10);
            // Addresses 0 and 65535 are refused, as is an empty part or anything with characters
            // after the digits.
            if (part.empty() || *stop != '\0' || addr == 0 || addr > 65534)
                return std::nullopt;
            d.addr = static_cast<uint16_t>(addr);
        } else if (field == 1) {
            d.mid = part;
        } else if (part == "silent") {
            d.silent = true;
        } else if (part.rfind("delay=", 0) == 0) {
            // A value that is no number gives a delay of 0.
            d.delay_ms = atoi(part.c_str() + 6);
        } else if (part.rfind("payload=", 0) == 0) {
            const std::string hex = part.substr(8);
            // Refused unless it is an even count of hex digits, at most 46, so the payload stays
            // within MESH_PAYLOAD_MAX bytes.
            if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * MESH_PAYLOAD_MAX ||
                hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return std::nullopt;
            for (size_t i = 0; i < hex.size(); i += 2)
                d.payload.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        } else if (field == 2) {
            // Kept to 8 bits: room 300 becomes 44.
            d.room = static_cast<uint8_t>(atoi(part.c_str()));
        }
        ++field;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // A text without a model id, such as "12" or "12:", is refused.
    if (field < 2 || d.mid.empty())
        return std::nullopt;
    return d;
}

// The leading run of capital letters and '+', used as the frame's name in logs and filters.
std::string MeshFrame::command() const
{
    std::string cmd;
    for (uint8_t b : bytes) {
        if (!((b >= 'A' && b <= 'Z') || b == '+'))
            break;
        cmd += static_cast<char>(b);
    }
    return cmd;
}

std::string mesh_frame_line(const MeshFrame &f)
{
    char head[48];
    // For example "[    123 ms] RX AT+TYPE", followed by every byte of the frame in hex, the
    // name's bytes included.
    snprintf(head, sizeof head, "[%7lld ms] %s ", static_cast<long long>(f.at.count()), f.from_host ? "RX" : "TX");
    std::string line = head + f.command();
    char byte[4];
    for (uint8_t b : f.bytes) {
        snprintf(byte, sizeof byte, " %02x", b);
        line += byte;
    }
    return line;
}

MeshRadio::MeshRadio() = default;

MeshRadio::~MeshRadio() { stop(); }

// Each failure returns false and leaves what was opened so far for stop() to close; the destructor
// also calls stop().
bool MeshRadio::start(const std::string &link_path, const std::string &mac12)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        return false;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0)
        return false;
    port_ = name;
    // The slave end is opened and set raw so bytes pass through the terminal unchanged.
    slave_ = open(port_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        return false;
    struct termios t {};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    // The master is non-blocking: run() reads only after poll reports data, and answer() retries
    // its writes.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (!link_path.empty()) {
        // An old file at the link path is removed so the link can be made again.
        unlink(link_path.c_str());
        if (symlink(port_.c_str(), link_path.c_str()) != 0)
            return false;
        link_ = link_path;
    }
    mac_ = mac12;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // t0_ is set before the thread starts, as every frame time is measured from it.
    t0_ = clock_type::now();
    running_ = true;
    thread_ = std::thread(&MeshRadio::run, this);
    log("radio on " + port_ + (link_.empty() ? "" : " (" + link_ + ")"));
    return true;
}

void MeshRadio::stop()
{
    // Only the call that clears running_ joins the thread; the byte on the wake pipe ends run()'s
    // poll at once.
    if (running_.exchange(false)) {
        if (write(wake_[1], "x", 1) < 0) {
            // the thread sees running_ within its next wait
        }
        thread_.join();
    }
    // Closes every descriptor still open, also after a start() that failed part way.
    for (int *fd : {&master_, &slave_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (!link_.empty()) {
        unlink(link_.c_str());
        link_.clear();
    }
}

std::string MeshRadio::port_path() const { return port_; }

// A device at the same address is replaced, its scenes and state included.
MeshDevice &MeshRadio::add_device(const MeshDevice &d)
{
    std::lock_guard<std::mutex> lk(lk_);
    return devices_[d.addr] = d;
}

// fn runs under lk_, which is not recursive, so it must not call any method of the radio that
// takes lk_.
bool MeshRadio::with_device(uint16_t addr, const std::function<void(MeshDevice &)> &fn)
{
    std::lock_guard<std::mutex> lk(lk_);
    auto it = devices_.find(addr);
    if (it == devices_.end())
        return false;
    fn(it->second);
    return true;
}

void MeshRadio::set_acks(bool on)
{
    std::lock_guard<std::mutex> lk(lk_);
    acks_ = on;
}

void MeshRadio::set_pairing_ready(bool ready)
{
    std::lock_guard<std::mutex> lk(lk_);
    pairing_ready_ = ready;
}

void MeshRadio::set_log(std::function<void(const std::string &)> log)
{
    std::lock_guard<std::mutex> lk(lk_);
    log_fn_ = std::move(log);
}

std::vector<MeshFrame> MeshRadio::frames() const
{
    std::lock_guard<std::mutex> lk(lk_);
    return frames_;
}

std::chrono::milliseconds MeshRadio::elapsed() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0_);
}

// An empty cmd gives every frame from the host.
std::vector<MeshFrame> MeshRadio::received(const std::string &cmd) const
{
    std::vector<MeshFrame> out;
    for (const MeshFrame &f : frames())
        if (f.from_host && (cmd.empty() || f.command() == cmd))
            out.push_back(f);
    return out;
}

void MeshRadio::clear_frames()
{
    std::lock_guard<std::mutex> lk(lk_);
    frames_.clear();
}

// For example, a light on at level 100 with warmth 200 gives 60 E4 00 00 00 37 C8; other models
// report their stored payload, or a single 00 when they have none.
std::vector<uint8_t> MeshRadio::status_payload(const MeshDevice &d)
{
    // A light: 60 B 00 00 00 W' W, B 0 when off, else bit 7 and the level; W its warmth and W'
    // the cold channel (the two add up to 255).
    if (is_light(d.mid))
        return {0x60, static_cast<uint8_t>(d.on ? 0x80 | (d.level & 0x7F) : 0x00), 0x00, 0x00, 0x00,
                static_cast<uint8_t>(255 - d.warm), d.warm};
    return d.payload.empty() ? std::vector<uint8_t>{0x00} : d.payload;
}

// Builds "AT+MDATA", the payload length, 0xC1 when the address has a high byte (else 0x00), three
// zero bytes, the address's low byte, 0x00 and the payload. For address 5 and seven payload bytes
// this gives 22 bytes, with the payload from index 15.
std::vector<uint8_t> MeshRadio::mdata_frame(uint16_t addr, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f = text_bytes("AT+MDATA");
    f.push_back(static_cast<uint8_t>(payload.size()));
    f.push_back(addr > 255 ? 0xC1 : 0x00);
    f.insert(f.end(), {0x00, 0x00, 0x00});
    f.push_back(static_cast<uint8_t>(addr & 0xFF));
    f.push_back(0x00);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Written at once and recorded, with no device's silence or delay applied.
void MeshRadio::send_frame(const std::vector<uint8_t> &bytes) { answer(bytes, 0); }

// Goes straight to answer(), so a silent device or its delay does not hold this report back; an
// unknown address sends nothing.
void MeshRadio::report_status(uint16_t addr)
{
    std::vector<uint8_t> f;
    if (!with_device(addr, [&f, addr](MeshDevice &d) { f = mdata_frame(addr, status_payload(d)); }))
        return;
    answer(f, 0);
}

void MeshRadio::press_key(uint32_t scene_id)
{
    // Three scene bytes follow the 0x02, high byte first; bits above 24 are dropped.
    std::vector<uint8_t> f = text_bytes("AT+SCENE");
    f.insert(f.end(), {0x02, static_cast<uint8_t>(scene_id >> 16), static_cast<uint8_t>(scene_id >> 8),
                       static_cast<uint8_t>(scene_id)});
    answer(f, 0);
    // Devices then act as they do for the host's activation, each replying through device_reply().
    run_scene_on_mesh(scene_id);
}

void MeshRadio::run_scene_on_mesh(uint32_t scene_id)
{
    // Members are gathered under lk_ and answered after it is released, since device_reply() takes
    // lk_ again.
    std::vector<uint16_t> members;
    {
        std::lock_guard<std::mutex> lk(lk_);
        for (auto &[a, d] : devices_)
            if (run_scene(d, scene_id))
                members.push_back(a);
    }
    for (uint16_t a : members)
        device_reply(a, [a](MeshDevice &d) { return mdata_frame(a, status_payload(d)); });
}

bool MeshRadio::control(const std::string &line, std::string *why)
{
    char verb[16] = {0};
    unsigned long a = 0, b = 0;
    char rest = 0;
    // A line with more numbers than its verb takes makes n too large and is refused: "report 5 1"
    // gives n 3.
    const int n = sscanf(line.c_str(), "%15s %lu %lu %c", verb, &a, &b, &rest);
    const std::string v = verb;
    if (v == "press" && n == 2 && a <= 0xFFFFFF) {
        press_key(static_cast<uint32_t>(a));
        return true;
    }
    if ((v == "report" && n == 2) || (v == "silent" && n == 3 && b <= 1)) {
        bool known = false;
        // Addresses outside 1 to 65534 are reported as unknown without a lookup.
        if (a >= 1 && a <= 65534)
            known = with_device(static_cast<uint16_t>(a), [&v, b](MeshDevice &d) {
                if (v == "silent")
                    d.silent = b == 1;
            });
        if (!known) {
            *why = "no device at address " + std::to_string(a);
            return false;
        }
        if (v == "report")
            report_status(static_cast<uint16_t>(a));
        return true;
    }
    *why = "not a control line (press <scene id> | report <addr> | silent <addr> 0|1)";
    return false;
}

void MeshRadio::log(const std::string &line)
{
    // The callback is copied under lk_ and called outside it, so it may call back into the radio.
    std::function<void(const std::string &)> fn;
    {
        std::lock_guard<std::mutex> lk(lk_);
        fn = log_fn_;
    }
    if (fn)
        fn(line);
}

void MeshRadio::record(bool from_host, const std::vector<uint8_t> &bytes)
{
    MeshFrame f{std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0_), from_host, bytes};
    {
        std::lock_guard<std::mutex> lk(lk_);
        frames_.push_back(f);
    }
    log(mesh_frame_line(f));
}

// A delay queues the bytes in later_ and writes a byte to the wake pipe, so run() shortens its
// poll to the new deadline.
void MeshRadio::answer(const std::vector<uint8_t> &bytes, int delay_ms)
{
    if (delay_ms > 0) {
        std::lock_guard<std::mutex> lk(lk_);
        later_.emplace_back(clock_type::now() + std::chrono::milliseconds(delay_ms), bytes);
        if (write(wake_[1], "x", 1) < 0) {
            // nothing to wake: the thread looks at the late answers at its next wait
        }
        return;
    }
    {
        // write_lk_ keeps answers from two threads from mixing their bytes on the port; EAGAIN and
        // EINTR just try the write again.
        std::lock_guard<std::mutex> lk(write_lk_);
        size_t done = 0;
        while (master_ >= 0 && done < bytes.size()) {
            ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
    }
    record(false, bytes);
}

// The reply function runs even for a silent device, so a command still changes its state; only the
// frame is dropped. An unknown address leaves silent true and sends nothing. Each pending
// silent_frames count drops one reply of a device that is not silent.
void MeshRadio::device_reply(uint16_t addr, const std::function<std::vector<uint8_t>(MeshDevice &)> &reply)
{
    std::vector<uint8_t> frame;
    int delay = 0;
    bool silent = true;
    with_device(addr, [&](MeshDevice &d) {
        frame = reply(d);
        delay = d.delay_ms;
        silent = d.silent;
        if (!silent && d.silent_frames > 0) {
            --d.silent_frames;
            silent = true;
        }
    });
    if (!silent && !frame.empty())
        answer(frame, delay);
}

// p is the AT+IHG payload without its 7-byte header, tag first, in the layout of
// zarn_mesh_payload.h.
void MeshRadio::on_ihg(const std::vector<uint8_t> &p)
{
    if (p.empty())
        return;
    auto addr_at = [&p](size_t i) { return static_cast<uint16_t>(p[i] | p[i + 1] << 8); };
    auto scene_at = [&p](size_t i) { return static_cast<uint32_t>(p[i] << 16 | p[i + 1] << 8 | p[i + 2]); };
    auto status = [](uint16_t a) {
        return [a](MeshDevice &d) { return mdata_frame(a, status_payload(d)); };
    };
    auto scene_ack = [](uint16_t a) {
        return [a](MeshDevice &d) {
            // The acknowledgement payload is 0x22 followed by zeros: seven bytes for a light,
            // otherwise the device's payload length but at least five.
            std::vector<uint8_t> payload(is_light(d.mid) ? 7 : std::max<size_t>(d.payload.size(), 5), 0x00);
            payload[0] = 0x22;
            return mdata_frame(a, payload);
        };
    };
    switch (p[0]) {
    case TAG_DEVICE_CONTROL:
        if (p.size() >= 4) {
            // Command bytes start at index 4, after the tag, the address and the flag.
            const uint16_t a = addr_at(1);
            device_reply(a, [&p, a](MeshDevice &d) {
                apply_commands(d, p.data() + 4, p.size() - 4);
                return mdata_frame(a, status_payload(d));
            });
        }
        break;
    case TAG_BACKLIGHT:
    case TAG_COLOR_MODE:
        if (p.size() >= 3)
            device_reply(addr_at(1), status(addr_at(1)));
        break;
    case TAG_ROOM:
        // A room change is stored without any reply.
        if (p.size() >= 4)
            with_device(addr_at(1), [&p](MeshDevice &d) { d.room = p[3]; });
        break;
    case TAG_GROUP_CONTROL:
        if (p.size() >= 5) {
            std::vector<uint16_t> members;
            {
                std::lock_guard<std::mutex> lk(lk_);
                // Room 0 takes every light; the group bytes p[2] and p[3] are not looked at.
                for (auto &[a, d] : devices_)
                    if (is_light(d.mid) && (p[1] == 0 || d.room == p[1]))
                        members.push_back(a);
            }
            // The group command is the light's status byte: 0x00 off, 0x80 on, a level on at
            // that level; with six bytes 0x80 and the cold and warm channels.
            for (uint16_t a : members)
                device_reply(a, [&p, a](MeshDevice &d) {
                    const size_t n = p.size() - 4;
                    if (n == 1 && (p[4] == 0x00 || p[4] == 0x80)) {
                        light_power(d, p[4] == 0x80);
                    } else if (n == 1) {
                        light_level(d, p[4]);
                    } else if (n >= 6) {
                        light_power(d, true);
                        // With six or more command bytes the light goes on and the sixth byte,
                        // p[9], becomes its warmth; the cold channel is not read.
                        d.warm = p[9];
                    }
                    return mdata_frame(a, status_payload(d));
                });
        }
        break;
    case TAG_QUERY:
        // Bounded both by the count byte and by the bytes present: a count of 3 with only two
        // addresses gives two replies.
        for (size_t i = 0; p.size() >= 3 && i < p[2] && 3 + 2 * i + 1 < p.size(); ++i)
            device_reply(addr_at(3 + 2 * i), status(addr_at(3 + 2 * i)));
        break;
    case TAG_SCENE_BIND:
        if (p.size() >= 7) {
            const uint16_t a = addr_at(4);
            const uint32_t s = scene_at(1);
            // Everything after the flag is the scene's action; binding the same scene again
            // replaces it.
            std::vector<uint8_t> cmd(p.begin() + 7, p.end());
            with_device(a, [s, &cmd](MeshDevice &d) { d.scenes[s] = cmd; });
            device_reply(a, scene_ack(a));
        }
        break;
    case TAG_SCENE_REMOVE:
        if (p.size() >= 6) {
            const uint16_t a = addr_at(4);
            const uint32_t s = scene_at(1);
            with_device(a, [s](MeshDevice &d) { d.scenes.erase(s); });
            device_reply(a, scene_ack(a));
        }
        break;
    case TAG_PANEL_BIND:
    case TAG_PANEL_UNBIND:
    case TAG_SUPER_PANEL_BIND:
        // Panel bindings change nothing in the device and are only acknowledged.
        if (p.size() >= 6)
            device_reply(addr_at(4), scene_ack(addr_at(4)));
        break;
    case TAG_SCENE_CONTROL:
        if (p.size() >= 4)
            run_scene_on_mesh(scene_at(1));
        break;
    default:
        break;
    }
}

void MeshRadio::on_frame(const std::vector<uint8_t> &f)
{
    // Recorded before any answer, so frames() lists the host's frame ahead of its replies.
    record(true, f);
    bool acks, pairing;
    {
        std::lock_guard<std::mutex> lk(lk_);
        acks = acks_;
        pairing = pairing_ready_;
    }
    // set_acks(false) drops only these acknowledgement texts; AT+RSPC, AT+PAIRSUCC and status
    // replies still go out.
    auto ack = [this, acks](const char *text, bool extra_byte = false) {
        if (!acks)
            return;
        std::vector<uint8_t> a = text_bytes(text);
        if (extra_byte)
            a.push_back(0x00);
        answer(a, 0);
    };
    if (starts(f, "AT+TYPE")) {
        ack("AT+ACKTYPE");
        std::vector<uint8_t> rspc = text_bytes("AT+RSPC");
        rspc.insert(rspc.end(), {0x00, 0x00, 0x00});
        // After "AT+RSPC" and three zero bytes, the MAC's hex pairs fill the frame up to 16 bytes,
        // which leaves room for six address bytes.
        for (size_t i = 0; i + 1 < mac_.size() && rspc.size() < 16; i += 2)
            rspc.push_back(static_cast<uint8_t>(std::stoi(mac_.substr(i, 2), nullptr, 16)));
        answer(rspc, 0);
    } else if (starts(f, "AT+SETINFO")) {
        ack("AT+ACKSET");
    } else if (starts(f, "AT+PAIRSTART")) {
        ack("AT+ACKSTART");
        // Pairing succeeds once per set_pairing_ready(true): the flag is cleared and AT+PAIRSUCC
        // follows 300 ms later.
        if (pairing) {
            set_pairing_ready(false);
            answer(text_bytes("AT+PAIRSUCC"), 300);
        }
    } else if (starts(f, "AT+PAIRSAVE")) {
        ack("AT+ACKSAVE");
    } else if (starts(f, "AT+PAIRSTOP")) {
        // Only this acknowledgement carries a trailing 0x00.
        ack("AT+ACKSTOP", true);
    } else if (starts(f, "AT+MONITOR")) {
        ack("AT+ACKMON");
    } else if (starts(f, "AT+CTRL")) {
        ack("AT+ACKCTRL");
        const uint8_t *p = f.data() + 7;
        const size_t n = f.size() - 7;
        // Both forms are matched by their exact bytes. p[2] is compared with the low byte of every
        // device address, so devices that share a low byte all count a reset or all take room
        // p[5].
        if (n >= 4 && p[0] == 0x04 && p[1] == 0x02 && p[3] == 0x90) {
            std::lock_guard<std::mutex> lk(lk_);
            for (auto &[a, d] : devices_)
                if ((a & 0xFF) == p[2])
                    ++d.resets;
        } else if (n >= 6 && p[0] == 0x05 && p[1] == 0x02 && p[3] == 0x80) {
            std::lock_guard<std::mutex> lk(lk_);
            for (auto &[a, d] : devices_)
                if ((a & 0xFF) == p[2])
                    d.room = p[5];
        }
    } else if (starts(f, "AT+BYPASS")) {
        ack("AT+ACKBYP");
        const uint8_t *p = f.data() + 9;
        const size_t n = f.size() - 9;
        if (n >= 6) {
            // From p[5] on, each set bit names the low address byte p[4] + 8 * (byte - 5) + bit:
            // with p[4] 0x10 and p[5] 0x05, the devices with low bytes 0x10 and 0x12 report their
            // status. The sum wraps at 256.
            for (size_t byte = 5; byte < n; ++byte)
                for (int bit = 0; bit < 8; ++bit)
                    if (p[byte] & (1u << bit)) {
                        const uint8_t low = static_cast<uint8_t>(p[4] + (byte - 5) * 8 + bit);
                        std::vector<uint16_t> hits;
                        {
                            std::lock_guard<std::mutex> lk(lk_);
                            for (auto &[a, d] : devices_)
                                if ((a & 0xFF) == low)
                                    hits.push_back(a);
                        }
                        for (uint16_t a : hits)
                            device_reply(a, [a](MeshDevice &d) { return mdata_frame(a, status_payload(d)); });
                    }
        }
    } else if (starts(f, "AT+IHG")) {
        ack("AT+ACKIHG");
        // The payload is everything after the 7-byte header, as far as run() cut the frame.
        if (f.size() > 7)
            on_ihg(std::vector<uint8_t>(f.begin() + 7, f.end()));
    }
}

void MeshRadio::run()
{
    std::vector<uint8_t> buf;
    clock_type::time_point last_byte = clock_type::now();
    while (running_) {
        // Poll waits at most 500 ms, less when a queued answer is due sooner, and 20 ms while a
        // partial frame is held so that a quiet line is noticed.
        int timeout = 500;
        {
            std::lock_guard<std::mutex> lk(lk_);
            for (const auto &l : later_)
                timeout = std::min<int>(
                    timeout, static_cast<int>(std::max<long long>(
                                 0, std::chrono::duration_cast<std::chrono::milliseconds>(l.first - clock_type::now())
                                        .count())));
        }
        if (!buf.empty())
            timeout = std::min(timeout, 20);
        struct pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int rc = poll(fds, 2, timeout);
        // stop() may have ended the wait; nothing more is read or sent then.
        if (!running_)
            break;
        if (rc > 0 && (fds[1].revents & POLLIN)) {
            char drain[16];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (rc > 0 && (fds[0].revents & POLLIN)) {
            uint8_t chunk[512];
            ssize_t n = read(master_, chunk, sizeof chunk);
            if (n > 0) {
                buf.insert(buf.end(), chunk, chunk + n);
                last_byte = clock_type::now();
            }
        }
        // 20 ms with no new byte ends a frame whose length is not yet known.
        const bool quiet = clock_type::now() - last_byte >= std::chrono::milliseconds(20);
        for (;;) {
            size_t at = find_marker(buf, 0);
            if (at == std::string::npos) {
                // Bytes without a marker are kept until the line is quiet, so an "AT+" split
                // across two reads still joins up.
                if (quiet)
                    buf.clear();
                break;
            }
            // Anything before the marker is dropped.
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
            size_t len = host_frame_length(buf);
            if (len == std::string::npos) {
                // An open-ended frame runs to the next marker, searched from 3 so that the frame's
                // own marker is skipped; without a next marker it waits for a quiet line and then
                // takes the rest.
                size_t next = find_marker(buf, 3);
                if (next == std::string::npos && !quiet)
                    break;
                len = next == std::string::npos ? buf.size() : next;
            } else if (len == 0 || len > buf.size()) {
                if (!quiet)
                    break;
                len = buf.size(); // cut short by a quiet line: taken as it came
            }
            std::vector<uint8_t> frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
            on_frame(frame);
        }
        // Due answers are taken out under lk_ and written after it is released, since answer()
        // records under lk_ again.
        std::vector<std::vector<uint8_t>> due;
        {
            std::lock_guard<std::mutex> lk(lk_);
            const clock_type::time_point now = clock_type::now();
            for (auto it = later_.begin(); it != later_.end();) {
                if (it->first <= now) {
                    due.push_back(std::move(it->second));
                    it = later_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const std::vector<uint8_t> &f : due)
            answer(f, 0);
    }
}

} // namespace zarn_sim
