// One thread serves everything: it polls the UDP socket, the listening socket, every open link
// and a wake-up pipe, so a test's calls (silence, drop, stop) take effect at once. Received
// bytes of a link are cut into frames here (anything before a 0xAA, such as the "\n" the bridge
// sends after each frame, is skipped; a frame with a wrong check byte is logged and its first
// byte dropped so the cut finds the next frame). State that tests read sits behind one mutex.
#include "zarn_sim_opple.h"

#include "zarn_box_listen.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

namespace zarn_sim {

namespace {

// Group numbers that targets() treats as every light, whatever groups the lights list.
constexpr const char kWholeHouse[] = "4294955007";
constexpr const char kWholeHouseLink[] = "68719280127";

struct JsonDel {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDel>;

// Serialises without whitespace and frees cJSON's buffer; a null tree or a failed print gives an
// empty string.
std::string print(const cJSON *j)
{
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s != nullptr ? s : "";
    cJSON_free(s);
    return out;
}

// Accepts the Value as a number or as a numeric string, so {"Value":"70"} and {"Value":70} both
// give 70; a missing or other-typed Value gives 0.
int value_of(const cJSON *obj)
{
    const cJSON *v = cJSON_GetObjectItem(obj, "Value");
    if (cJSON_IsNumber(v))
        return v->valueint;
    if (cJSON_IsString(v))
        return atoi(v->valuestring);
    return 0;
}

// Returns the first IPv4 interface address not starting with 127., or an empty string when
// getifaddrs fails or no such address exists.
std::string first_local_ipv4()
{
    ifaddrs *list = nullptr;
    std::string out;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *a = list; a != nullptr && out.empty(); a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, ip, sizeof ip);
        if (strncmp(ip, "127.", 4) != 0)
            out = ip;
    }
    freeifaddrs(list);
    return out;
}

} // namespace

// XORs each byte with the key, cycling it, then base64-encodes the result. The buffer holds 4
// output characters per started 3-byte group plus the NUL that EVP_EncodeBlock writes: 2 bytes
// give 4 * 1 + 1 = 5, and the returned 4 trims it.
std::string opple_sim_encipher(const std::string &plain, const std::string &key)
{
    std::string x = plain;
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<char>(x[i] ^ key[i % key.size()]);
    std::string out(4 * ((x.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(x.data()), static_cast<int>(x.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Reverses opple_sim_encipher. Input that is empty or not a multiple of 4 long gives an empty
// string. EVP_DecodeBlock counts padding as output bytes, so one byte is taken off per trailing
// '=': 8 characters ending in "==" decode to 6, kept as 4.
std::string opple_sim_decipher(const std::string &b64, const std::string &key)
{
    if (b64.empty() || b64.size() % 4 != 0)
        return "";
    std::string out(b64.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0)
        return "";
    size_t len = static_cast<size_t>(n);
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i)
        --len;
    out.resize(len);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    return out;
}

// Wire frame: the 0xAA marker, the text length as two big-endian bytes, the text, then one check
// byte that XORs every byte after the marker. A 7-byte text gives 00 07 as the length and 11 bytes
// in all.
std::string opple_sim_frame(const std::string &text)
{
    std::string f;
    f += static_cast<char>(0xAA);
    f += static_cast<char>((text.size() >> 8) & 0xFF);
    f += static_cast<char>(text.size() & 0xFF);
    f += text;
    unsigned char x = 0;
    for (size_t i = 1; i < f.size(); ++i)
        x ^= static_cast<unsigned char>(f[i]);
    f += static_cast<char>(x);
    return f;
}

// Per-connection state owned by the run() thread: the socket and the received bytes that do not
// yet make a whole frame.
struct OppleGateway::Link {
    int fd = -1;
    std::string buf;
};

// Copies the configured lights into a map keyed by id; a repeated id keeps the last entry.
OppleGateway::OppleGateway(OppleConfig cfg) : cfg_(std::move(cfg))
{
    for (const OppleLight &l : cfg_.lights)
        lights_[l.id] = l;
}

OppleGateway::~OppleGateway() { stop(); }

// Most callers hold mu_, so a configured sink must not call back into the gateway's locking
// methods.
void OppleGateway::log(const std::string &line) const
{
    if (cfg_.log)
        cfg_.log(line);
    else
        std::cout << "opple: " << line << std::endl;
}

// Creates both sockets and the wake-up pipe, binds UDP, binds and listens on TCP, and only then
// starts the thread, so run() never sees a socket that is not ready. On any failure it returns
// false with err filled, and the sockets already made are closed later by stop().
bool OppleGateway::start(std::string *err)
{
    auto fail = [&](const std::string &why) {
        if (err != nullptr)
            *err = why + ": " + strerror(errno);
        return false;
    };
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (udp_ < 0 || listen_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("socket");
    const int one = 1;
    setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(udp_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, cfg_.bind_addr.c_str(), &a.sin_addr) != 1)
        return fail("bind address " + cfg_.bind_addr);
    auto listen_failed = [&](int port, const char *kind) {
        if (err != nullptr)
            *err = zarn_box::cannot_listen(cfg_.bind_addr + ":" + std::to_string(port) + kind, errno);
        return false;
    };
    a.sin_port = htons(static_cast<uint16_t>(cfg_.udp_port));
    if (bind(udp_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return listen_failed(cfg_.udp_port, " (UDP)");
    a.sin_port = htons(static_cast<uint16_t>(cfg_.tcp_port));
    if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 4) != 0)
        return listen_failed(cfg_.tcp_port, "");
    // Address announced in discovery answers: cfg.ip if set, else the bind address unless it is
    // the wildcard, else the first non-loopback interface address.
    announced_ip_ = !cfg_.ip.empty() ? cfg_.ip : cfg_.bind_addr != "0.0.0.0" ? cfg_.bind_addr : first_local_ipv4();
    log("listening: udp " + std::to_string(cfg_.udp_port) + ", tcp " + announced_ip_ + ":" +
        std::to_string(cfg_.tcp_port) + ", project " + cfg_.project_code + ", " + std::to_string(lights_.size()) +
        " lights");
    thread_ = std::thread([this] { run(); });
    return true;
}

// Sets the flag under the lock, then writes to the pipe so the thread leaves poll at once instead
// of after its 500 ms timeout. Calling it twice is harmless: the thread is no longer joinable and
// closed fds are set to -1.
void OppleGateway::stop()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    if (wake_[1] >= 0)
        (void)!write(wake_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    for (int *fd : {&udp_, &listen_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// Silence affects both UDP and TCP answers; incoming messages are still recorded and counted.
void OppleGateway::set_silent(bool silent)
{
    std::lock_guard<std::mutex> lk(mu_);
    silent_ = silent;
    log(silent ? "silent" : "answering again");
}

void OppleGateway::set_light_silent(const std::string &id, bool silent)
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = lights_.find(id);
    if (it != lights_.end())
        it->second.silent = silent;
}

void OppleGateway::set_connectivity(const std::string &id, int connectivity)
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = lights_.find(id);
    if (it != lights_.end())
        it->second.connectivity = connectivity;
}

void OppleGateway::set_rssi(const std::string &rssi)
{
    std::lock_guard<std::mutex> lk(mu_);
    cfg_.rssi = rssi;
}

// Only raises a flag; the run() thread closes the links itself at the top of its next round. The
// pipe write makes that happen at once.
void OppleGateway::drop_links()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        drop_ = true;
    }
    if (wake_[1] >= 0)
        (void)!write(wake_[1], "x", 1);
}

std::vector<OppleReceived> OppleGateway::received() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
}

int OppleGateway::count(const std::string &name) const
{
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(std::count_if(received_.begin(), received_.end(),
                                          [&](const OppleReceived &r) { return r.name == name; }));
}

// Returns a copy taken under the lock, or a default OppleLight for an unknown id.
OppleLight OppleGateway::light(const std::string &id) const
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = lights_.find(id);
    return it != lights_.end() ? it->second : OppleLight{};
}

int OppleGateway::links_accepted() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return accepted_;
}

int OppleGateway::links_open() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return open_;
}

// Evaluates pred without holding mu_, so pred may call the locking getters. Between checks it
// waits on cv_ in slices of at most 50 ms, so a change that sends no notify is still seen. After
// the deadline pred gets one last check.
bool OppleGateway::wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout) const
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        std::unique_lock<std::mutex> lk(mu_);
        if (cv_.wait_until(lk, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= end) {
            lk.unlock();
            return pred();
        }
    }
}

void OppleGateway::run()
{
    std::vector<Link> links;
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (stop_)
                break;
            // Links are closed on this thread, which owns them, never from the caller of
            // drop_links.
            if (drop_) {
                drop_ = false;
                for (Link &l : links)
                    close(l.fd);
                if (!links.empty())
                    log("links dropped");
                links.clear();
                open_ = 0;
            }
        }
        std::vector<pollfd> p;
        // Fixed slots: 0 is the pipe, 1 is UDP, 2 is the listener, and link i sits at slot i + 3.
        // That index mapping is why closed links are only removed after the loop below.
        p.push_back({wake_[0], POLLIN, 0});
        p.push_back({udp_, POLLIN, 0});
        p.push_back({listen_, POLLIN, 0});
        for (const Link &l : links)
            p.push_back({l.fd, POLLIN, 0});
        // The 500 ms timeout bounds how long a flag set without a pipe write can wait; EINTR just
        // starts another round.
        if (poll(p.data(), p.size(), 500) < 0 && errno != EINTR)
            break;
        if (p[0].revents != 0) {
            char drain[16];
            // The pipe is non-blocking, so draining every pending wake byte ends when read fails
            // instead of blocking.
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (p[1].revents & POLLIN) {
            char buf[2048];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            // Reads one byte short of the buffer's size, so at most 2047 bytes of a datagram reach
            // on_datagram.
            ssize_t n = recvfrom(udp_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0)
                on_datagram(std::string(buf, static_cast<size_t>(n)), &from, fl);
        }
        if (p[2].revents & POLLIN) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // The new link has no pollfd in this round's array, so it is first polled next
                // round, and the slot mapping for older links stays intact.
                links.push_back(Link{fd, {}});
                std::lock_guard<std::mutex> lk(mu_);
                ++accepted_;
                open_ = static_cast<int>(links.size());
                log("link accepted (" + std::to_string(accepted_) + ")");
            }
        }
        for (size_t i = 3; i < p.size(); ++i) {
            if (p[i].revents == 0)
                continue;
            Link &l = links[i - 3];
            char buf[4096];
            ssize_t n = recv(l.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                // Marked with fd -1 rather than erased, so links[i - 3] keeps matching p[i] for
                // the rest of this loop.
                close(l.fd);
                l.fd = -1;
                log("link closed by the bridge");
                continue;
            }
            l.buf.append(buf, static_cast<size_t>(n));
            // Cuts as many complete frames as the buffer holds. With "\nAA 00 07" followed by 7
            // text bytes and the check byte, the newline is dropped, and the frame is taken once
            // all 11 bytes are present.
            for (;;) {
                size_t head = l.buf.find(static_cast<char>(0xAA));
                if (head == std::string::npos) {
                    l.buf.clear();
                    break;
                }
                l.buf.erase(0, head);
                // Fewer than 3 bytes, or fewer than len + 4, means the frame is incomplete; the
                // bytes stay for the next recv.
                if (l.buf.size() < 3)
                    break;
                const size_t len = static_cast<unsigned char>(l.buf[1]) << 8 | static_cast<unsigned char>(l.buf[2]);
                if (l.buf.size() < len + 4)
                    break;
                unsigned char x = 0;
                for (size_t k = 1; k < len + 3; ++k)
                    x ^= static_cast<unsigned char>(l.buf[k]);
                if (x != static_cast<unsigned char>(l.buf[len + 3])) {
                    log("frame with a wrong check byte");
                    // Dropping only the marker lets the next search find a 0xAA inside the
                    // rejected bytes, in case a real frame starts there.
                    l.buf.erase(0, 1);
                    continue;
                }
                const std::string text = l.buf.substr(3, len);
                l.buf.erase(0, len + 4);
                on_frame(l, text);
            }
        }
        // Removes the links closed by the bridge this round; open_ then follows the new size.
        links.erase(std::remove_if(links.begin(), links.end(), [](const Link &l) { return l.fd < 0; }), links.end());
        std::lock_guard<std::mutex> lk(mu_);
        open_ = static_cast<int>(links.size());
    }
    for (Link &l : links)
        if (l.fd >= 0)
            close(l.fd);
}

namespace {

// Header name and the deciphered payload of a message.
struct Parsed {
    Json root;
    std::string name, ns, payload_text;
    Json payload;
};

// A string Payload is deciphered and parsed. Any other Payload value is taken as plain JSON: it is
// copied, and its printed form is recorded.
Parsed parse_message(const std::string &text, const std::string &key)
{
    Parsed m;
    m.root.reset(cJSON_Parse(text.c_str()));
    const cJSON *header = cJSON_GetObjectItem(m.root.get(), "Header");
    const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(header, "Name"));
    const char *ns = cJSON_GetStringValue(cJSON_GetObjectItem(header, "Namespace"));
    m.name = name != nullptr ? name : "";
    m.ns = ns != nullptr ? ns : "";
    const cJSON *payload = cJSON_GetObjectItem(m.root.get(), "Payload");
    if (cJSON_IsString(payload)) {
        m.payload_text = opple_sim_decipher(payload->valuestring, key);
        m.payload.reset(cJSON_Parse(m.payload_text.c_str()));
    } else if (payload != nullptr) {
        m.payload.reset(cJSON_Duplicate(payload, true));
        m.payload_text = print(payload);
    }
    return m;
}

} // namespace

// Records every datagram, even when the gateway is silent or the message is not a discovery
// request, then notifies waiters. The answer is built under the lock but sent after it is
// released, to the sender's own address.
void OppleGateway::on_datagram(const std::string &text, const void *from, unsigned from_len)
{
    Parsed m = parse_message(text, cfg_.key);
    std::string reply;
    {
        std::lock_guard<std::mutex> lk(mu_);
        received_.push_back(OppleReceived{"udp", m.name, m.payload_text, text});
        log("recv udp " + m.name + " " + m.payload_text);
        if (silent_ || m.name != "UdpDiscoveryRequest") {
            cv_.notify_all();
            return;
        }
        Json p(cJSON_CreateObject());
        cJSON_AddStringToObject(p.get(), "Ip", announced_ip_.c_str());
        // Every field is added as a string, numbers included, matching what the test checks with
        // cJSON_IsString.
        cJSON_AddStringToObject(p.get(), "Port", std::to_string(cfg_.tcp_port).c_str());
        cJSON_AddStringToObject(p.get(), "Client", std::to_string(cfg_.clients).c_str());
        cJSON_AddStringToObject(p.get(), "RSSI", cfg_.rssi.c_str());
        cJSON_AddStringToObject(p.get(), "Status", cfg_.status.c_str());
        cJSON_AddStringToObject(p.get(), "SN", cfg_.sn.c_str());
        cJSON_AddStringToObject(p.get(), "MAC", cfg_.mac.c_str());
        cJSON_AddStringToObject(p.get(), "Model", cfg_.model.c_str());
        cJSON_AddStringToObject(p.get(), "SoftVer", cfg_.soft_ver.c_str());
        cJSON_AddStringToObject(p.get(), "ProjectCode", cfg_.project_code.c_str());
        cJSON_AddStringToObject(p.get(), "AccessToken", cfg_.token.c_str());
        Json msg(cJSON_CreateObject());
        cJSON *h = cJSON_AddObjectToObject(msg.get(), "Header");
        cJSON_AddStringToObject(h, "Namespace", "OppleScreen.SmartHome.UdpDiscovery");
        cJSON_AddStringToObject(h, "Name", "UdpDiscoveryResponse");
        // MessageId is derived from the count of received messages, so it differs from one answer
        // to the next.
        cJSON_AddStringToObject(h, "MessageId", ("gw-" + std::to_string(received_.size())).c_str());
        cJSON_AddStringToObject(h, "PayloadVersion", "3");
        cJSON_AddStringToObject(msg.get(), "Payload", opple_sim_encipher(print(p.get()), cfg_.key).c_str());
        reply = print(msg.get());
        cv_.notify_all();
    }
    sendto(udp_, reply.data(), reply.size(), 0, static_cast<const sockaddr *>(from), static_cast<socklen_t>(from_len));
    log("sent UdpDiscoveryResponse");
}

// Builds one item with a single Values entry holding the requested attributes in the order asked;
// names it does not know are skipped. L1 asked for TurnOnState and CCT gives the two-entry object
// the link test expects.
std::string OppleGateway::status_item(const OppleLight &l, const std::vector<std::string> &names) const
{
    Json item(cJSON_CreateObject());
    cJSON_AddStringToObject(item.get(), "ApplianceId", l.id.c_str());
    cJSON *values = cJSON_AddArrayToObject(item.get(), "Values");
    cJSON *v = cJSON_CreateObject();
    cJSON_AddItemToArray(values, v);
    cJSON *attrs = cJSON_AddArrayToObject(v, "Attributes");
    for (const std::string &n : names) {
        int value;
        if (n == "TurnOnState")
            value = l.on;
        else if (n == "Brightness")
            value = l.brightness;
        else if (n == "CCT")
            value = l.cct;
        else if (n == "Connectivity")
            value = l.connectivity;
        else
            continue;
        cJSON *a = cJSON_CreateObject();
        cJSON_AddStringToObject(a, "Name", n.c_str());
        cJSON_AddNumberToObject(a, "Value", value);
        cJSON_AddItemToArray(attrs, a);
    }
    return print(item.get());
}

// Resolves a target id. "GP[project-number]" splits at its last dash: "GP[88001-1005]" gives
// project 88001 and number 1005, so it reaches every light listing group 1005. A wrong project
// gives no lights, and a plain id gives that light or none. The pointers point into lights_ and
// are used while mu_ is held.
std::vector<OppleLight *> OppleGateway::targets(const std::string &id)
{
    std::vector<OppleLight *> out;
    if (id.rfind("GP[", 0) == 0 && id.back() == ']') {
        const std::string inner = id.substr(3, id.size() - 4);
        const size_t dash = inner.rfind('-');
        if (dash == std::string::npos || inner.substr(0, dash) != cfg_.project_code) {
            log("group " + id + " is not of project " + cfg_.project_code);
            return out;
        }
        const std::string number = inner.substr(dash + 1);
        for (auto &[k, l] : lights_)
            if (number == kWholeHouse || number == kWholeHouseLink ||
                std::find(l.groups.begin(), l.groups.end(), number) != l.groups.end())
                out.push_back(&l);
        return out;
    }
    auto it = lights_.find(id);
    if (it != lights_.end())
        out.push_back(&it->second);
    return out;
}

// Caller must hold mu_, because the MessageId reads received_. Partial sends are retried until
// everything is written; on a send error the rest of the frame is dropped without notice.
void OppleGateway::answer(Link &link, const char *ns, const char *name, const std::string &payload_json)
{
    Json msg(cJSON_CreateObject());
    cJSON *h = cJSON_AddObjectToObject(msg.get(), "Header");
    cJSON_AddStringToObject(h, "Namespace", ns);
    cJSON_AddStringToObject(h, "Name", name);
    cJSON_AddStringToObject(h, "MessageId", ("gw-" + std::to_string(received_.size())).c_str());
    cJSON_AddStringToObject(h, "PayloadVersion", "3");
    cJSON_AddStringToObject(msg.get(), "Payload", opple_sim_encipher(payload_json, cfg_.key).c_str());
    std::string wire = opple_sim_frame(print(msg.get()));
    if (cfg_.newline_after_frame)
        wire += '\n';
    const char *d = wire.data();
    size_t n = wire.size();
    while (n > 0) {
        ssize_t w = send(link.fd, d, n, MSG_NOSIGNAL);
        if (w <= 0)
            break;
        d += w;
        n -= static_cast<size_t>(w);
    }
    log(std::string("sent ") + name + " " + payload_json);
}

// Records and notifies before any other check, so silent or wrong-token messages still count. The
// token is checked before the message name, so a bad token gets no answer of any kind.
void OppleGateway::on_frame(Link &link, const std::string &text)
{
    Parsed m = parse_message(text, cfg_.key);
    std::unique_lock<std::mutex> lk(mu_);
    received_.push_back(OppleReceived{"tcp", m.name, m.payload_text, text});
    log("recv tcp " + m.name + " " + m.payload_text);
    cv_.notify_all();
    if (silent_)
        return;
    const cJSON *p = m.payload.get();
    const char *token = cJSON_GetStringValue(cJSON_GetObjectItem(p, "AccessToken"));
    if (token == nullptr || cfg_.token != token) {
        log("wrong access token, ignored");
        return;
    }
    const cJSON *id = cJSON_GetObjectItem(p, "ApplianceId");
    if (m.name == "HeartbeatRequest") {
        answer(link, "OppleScreen.SmartHome.Heartbeat", "HeartbeatResponse", "{}");
        return;
    }
    if (m.name == "GetApplianceAttributesRequest" || m.name == "GetDevicesApplianceAttributesRequest") {
        std::vector<std::string> names;
        const cJSON *a = nullptr;
        cJSON_ArrayForEach(a, cJSON_GetObjectItem(p, "Attributes"))
        {
            if (cJSON_IsString(a))
                names.emplace_back(a->valuestring);
        }
        std::vector<std::string> ids;
        // ApplianceId may be one string or an array of strings; unknown and silent lights are
        // skipped, and if none remain no answer is sent.
        if (cJSON_IsString(id))
            ids.emplace_back(id->valuestring);
        if (cJSON_IsArray(id)) {
            cJSON_ArrayForEach(a, id)
            {
                if (cJSON_IsString(a))
                    ids.emplace_back(a->valuestring);
            }
        }
        std::string items;
        for (const std::string &i : ids) {
            auto it = lights_.find(i);
            if (it == lights_.end() || it->second.silent)
                continue;
            items += (items.empty() ? "" : ",") + status_item(it->second, names);
        }
        if (items.empty())
            return;
        // The single-light request gets its item bare, and the multi-light request gets the items
        // wrapped in an array.
        if (m.name == "GetApplianceAttributesRequest")
            answer(link, "OppleScreen.SmartHome.Discovery", "GetApplianceAttributesResponse", items);
        else
            answer(link, "OppleScreen.SmartHome.Discovery", "GetDevicesApplianceAttributesResponse", "[" + items + "]");
        return;
    }
    // Only Control messages change lights; other names that reach this point get no answer.
    if (m.ns != "OppleScreen.SmartHome.Control")
        return;
    std::vector<OppleLight *> lights = targets(cJSON_IsString(id) ? id->valuestring : "");
    std::vector<OppleLight *> changed;
    for (OppleLight *l : lights) {
        const OppleLight before = *l;
        if (m.name == "TurnOnRequest" || m.name == "TurnOffRequest")
            l->on = value_of(cJSON_GetObjectItem(p, "TurnOnState")) != 0 ? 1 : 0;
        else if (m.name == "SetBrightnessPercentageRequest")
            l->brightness = std::clamp(value_of(cJSON_GetObjectItem(p, "Brightness")), 0, 100);
        else if (m.name == "SetCCTRequest")
            l->cct = value_of(cJSON_GetObjectItem(p, "CCT"));
        else if (m.name == "IncrementBrightnessRequest")
            l->brightness = std::min(l->brightness + 10, 100);
        else if (m.name == "DecrementBrightnessRequest")
            l->brightness = std::max(l->brightness - 10, 0);
        else if (m.name == "IncrementCCTRequest")
            l->cct = std::min(l->cct + 500, 6500);
        else if (m.name == "DecrementCCTRequest")
            l->cct = std::max(l->cct - 500, 2700);
        // Connectivity is not compared, so repeating a value that is already set produces no
        // report.
        if (l->on != before.on || l->brightness != before.brightness || l->cct != before.cct)
            changed.push_back(l);
    }
    if (!cfg_.report_changes || changed.empty())
        return;
    std::string items;
    for (const OppleLight *l : changed)
        items += (items.empty() ? "" : ",") + status_item(*l, {"TurnOnState", "Brightness", "CCT", "Connectivity"});
    // The report goes back on the link that sent the control and lists only the lights that
    // changed, with all four attributes.
    answer(link, "OppleScreen.SmartHome.Discovery", "DeviceStatusReport", "{\"DeviceStatus\":[" + items + "]}");
}

} // namespace zarn_sim
