// Shared pieces of the RS-485 tests: the host's identity, what the publishers queued (opened
// with the host random key), envelopes as corvel sends them, an injected wall clock, the
// simulated lines in memory behind the Modbus worker, and a short reading of the requests the
// devices received.
#pragma once

#include "can2json.h"
#include "devlist_property_update.h"
#include "local_mqtt_event.h"
#include "modbus_queue.h"
#include "zarn_can.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_aes.h"
#include "zarn_local_mqtt.h"
#include "zarn_product.h"
#include "zarn_sim_rs485.h"
#include "zarn_testkit.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <termios.h>
#include <vector>

namespace rs485_test {

constexpr const char kHost[] = "a1b2c3d4e5f60917";
constexpr const char kKey[] = "Kq3vB8mN2xR5tY7w";
// Ids of address 5 on line 1 and line 2 under that host id.
constexpr const char kId5[] = "c3d4e5f6091705";
constexpr const char kId5Line2[] = "c3d4e5f6091785";

// ---- publishes ----

struct Queued {
    std::string topic;
    std::string text;
    std::string inner; // opened with the host random key ("" when it does not open)
};

inline std::mutex g_queued_lk;
inline std::vector<Queued> g_queued;

inline std::string open_inner(const std::string &text)
{
    zarn_json_ptr in(local_mqtt_get_pack_str(text.c_str(), kKey, false));
    return in ? zarn_json_print(in.get()) : std::string();
}

inline int capture(const char *topic, const char *text, int len, int isretain)
{
    (void)isretain;
    std::lock_guard<std::mutex> g(g_queued_lk);
    g_queued.push_back({topic, std::string(text, static_cast<size_t>(len)), open_inner(std::string(text, static_cast<size_t>(len)))});
    return 0;
}

inline std::vector<Queued> queued()
{
    std::lock_guard<std::mutex> g(g_queued_lk);
    return g_queued;
}

inline void queued_clear()
{
    std::lock_guard<std::mutex> g(g_queued_lk);
    g_queued.clear();
}

inline std::vector<Queued> queued_on(const std::string &topic)
{
    std::vector<Queued> out;
    for (const Queued &q : queued())
        if (q.topic == topic)
            out.push_back(q);
    return out;
}

inline std::string status_topic(const std::string &id) { return std::string("/jsonStatus/") + kHost + "/" + id; }

// ---- envelopes ----

inline std::string envelope(const std::string &inner, const char *key = kKey)
{
    zarn_envelope_keys_t keys;
    keys.random_key = key;
    zarn_json_ptr env(zarn_envelope_build(kHost, 0, "", 0, inner.c_str(), keys));
    return zarn_json_print(env.get());
}

// A host event payload as corvel's bus layer sends it ("sub" "0" names a whole bus).
inline std::string host_event(const std::string &plaintext, const char *mac = kHost, const char *sub = "")
{
    return std::string(R"({"mac":")") + mac + R"(","sub":")" + sub + R"(","mid":"70501","plaintext":)" + plaintext + "}";
}

// The host id, the bridge's cipher and the host random key (the product record's for sealing,
// the bus client's for opening, read from the parameter file under the current box root).
inline void identity_setup(const zarn_test::TempRoot &root)
{
    strcpy(LOCAL_MAC, kHost);
    zarn_aes_set_variant(ZARN_AES_BRIDGE);
    product_store_credential(PRODUCT_CRED_RANDOM_KEY, kKey);
    root.write("/data/taldero/data/zarn_params.json", std::string(R"({"randomkey":")") + kKey + "\"}");
    get_host_randomkey();
}

// ---- clock ----

inline std::atomic<uint32_t> g_now{1000000};
inline uint32_t fake_clock() { return g_now.load(); }

// ---- requests ----

// A request as a short text: "03@2" for a read (function@register), "0F@30=1" for a write
// (function@address=value), with "x" and the count for more than one item ("03@0x97").
inline std::string request_text(const std::vector<uint8_t> &b)
{
    if (b.size() < 8)
        return "?";
    char out[64];
    const unsigned fn = b[1], addr = static_cast<unsigned>(b[2] << 8 | b[3]), n = static_cast<unsigned>(b[4] << 8 | b[5]);
    if (fn == 0x01 || fn == 0x03) {
        if (n == 1 || n == 2)
            snprintf(out, sizeof out, "%02X@%u", fn, addr);
        else
            snprintf(out, sizeof out, "%02X@%ux%u", fn, addr, n);
    } else if (fn == 0x06) {
        snprintf(out, sizeof out, "%02X@%u=%u", fn, addr, n);
    } else if (b.size() >= 10) {
        const unsigned v = b[6] == 1 ? b[7] : static_cast<unsigned>(b[7] << 8 | b[8]);
        snprintf(out, sizeof out, "%02X@%u=%u", fn, addr, v);
    } else {
        return "?";
    }
    return out;
}

// The requests a bus received from index `from` on, as texts, for one address (0: all).
inline std::vector<std::string> request_texts(const zarn_sim::RtuBus &bus, size_t from, int address = 0,
                                              bool writes_only = false)
{
    std::vector<std::string> out;
    const std::vector<zarn_sim::RtuRequest> all = bus.requests();
    for (size_t i = from; i < all.size(); i++) {
        const auto &r = all[i];
        if (r.bytes.empty() || (address != 0 && r.bytes[0] != address))
            continue;
        if (writes_only && (r.bytes[1] == 0x01 || r.bytes[1] == 0x03))
            continue;
        out.push_back(request_text(r.bytes));
    }
    return out;
}

// ---- the lines in memory ----

// The simulated lines answer the Modbus worker directly: each line's requests reach the
// devices at the speed set here (0: the speed the line's descriptor, a real tty, was given) and
// the polarity the bridge holds now.
struct MemoryLines {
    explicit MemoryLines(const std::string &root) : bus(root) {}
    zarn_sim::RtuBus bus;
    std::atomic<int> baud[3] = {0, 9600, 9600};

    static int tty_baud(int fd)
    {
        struct termios t {};
        if (tcgetattr(fd, &t) != 0)
            return 0;
        switch (cfgetospeed(&t)) {
        case B9600: return 9600;
        case B38400: return 38400;
        default: return 0;
        }
    }
    std::atomic<bool> silent{false}; // nothing at all comes back, not even the echo

    static int wire(void *ctx, int fd, const uint8_t *frame, int len, uint8_t *resp, int *resp_len)
    {
        auto *self = static_cast<MemoryLines *>(ctx);
        const int line = fd == fd_1.load() ? 1 : fd == fd_2.load() ? 2 : 0;
        *resp_len = 0;
        if (line == 0)
            return -1;
        const int inv = line == 1 ? fd1_inv.load() : fd2_inv.load();
        const int baud = self->baud[line].load() != 0 ? self->baud[line].load() : tty_baud(fd);
        const std::vector<uint8_t> out = self->bus.exchange(line, baud, inv, frame, static_cast<size_t>(len));
        if (self->silent.load())
            return len;
        const size_t n = out.size() < MODBUS_RESPONSE_MAX ? out.size() : MODBUS_RESPONSE_MAX;
        memcpy(resp, out.data(), n);
        *resp_len = static_cast<int>(n);
        return len;
    }
};

// Descriptors the in-memory lines stand for.
constexpr int kFakeFd1 = 1001;
constexpr int kFakeFd2 = 1002;

} // namespace rs485_test
