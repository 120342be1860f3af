// How the per-peer limit works. Each peer followed has an entry: its allowance left in the
// current interval and the lines left out in it, both atomics, so the threads that log for one
// peer at once (its link's reader and the request engine, say) share one allowance without a
// lock per line. A scope installs a gate on its thread that points at the entry; the log macros
// ask the gate, which takes one line from the allowance or counts the line as left out.
//
// Intervals turn over when a scope opens (or at a flush): an entry whose interval has passed
// gives its summary line, if anything was left out, and starts a new interval. Entries live in a
// table bounded by "log_peers_max"; when it is full, entries whose interval has passed make room,
// and past that the other peers share one overflow entry. The table's mutex is held only while a
// scope opens; summary lines are printed after it is released, through zarn_log_line itself, so
// no gate (of this thread or another) ever holds them back.
#include "zarn_log_limit.h"

#include "zarn_log.h"
#include "zarn_settings.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

thread_local constinit zarn_log_gate *zarn_log_gate_current = nullptr;

struct zarn_log_gate {
    std::atomic<long> left{0};
    std::atomic<unsigned long> left_out{0};
    std::chrono::steady_clock::time_point ends{};
    long interval_s = 0;
};

bool zarn_log_gate_pass(zarn_log_gate *gate)
{
    if (gate->left.fetch_sub(1, std::memory_order_relaxed) > 0)
        return true;
    gate->left_out.fetch_add(1, std::memory_order_relaxed);
    return false;
}

namespace {

using clock_type = std::chrono::steady_clock;
using gate_ref = std::shared_ptr<zarn_log_gate>;

constexpr in_addr_t kOverflowPeer = 0;

struct summary {
    in_addr_t peer;
    unsigned long lines;
    long interval_s;
};

struct peer_table {
    std::mutex lock;
    std::unordered_map<in_addr_t, gate_ref> peers;
    // The scopes in use hold their gate; a gate dropped from the table meanwhile lives on until
    // they close.
};

peer_table &table()
{
    static auto *t = new peer_table(); // used by threads that run until the process ends
    return *t;
}

bool loopback(in_addr_t peer) { return (ntohl(peer) >> 24) == 127; }

std::string peer_text(in_addr_t peer)
{
    if (peer == kOverflowPeer)
        return "other peers";
    struct in_addr a {};
    a.s_addr = peer;
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    return ip;
}

struct limits {
    long lines;
    long interval_s;
    long peers_max;
};

limits read_limits(void)
{
    limits l{zarn_setting_int("log_peer_lines", ZARN_LOG_PEER_LINES),
             zarn_setting_int("log_peer_interval_s", ZARN_LOG_PEER_INTERVAL_S),
             zarn_setting_int("log_peers_max", ZARN_LOG_PEERS_MAX)};
    if (l.lines < 0)
        l.lines = 0;
    if (l.interval_s < 1)
        l.interval_s = 1;
    if (l.peers_max < 1)
        l.peers_max = 1;
    return l;
}

// A new interval for the gate (caller holds the table's lock); what the last one left out goes
// into out.
void turn_over(in_addr_t peer, zarn_log_gate &g, const limits &l, clock_type::time_point now,
               std::vector<summary> &out)
{
    const unsigned long left_out = g.left_out.exchange(0, std::memory_order_relaxed);
    if (left_out > 0)
        out.push_back({peer, left_out, g.interval_s});
    g.left.store(l.lines, std::memory_order_relaxed);
    g.interval_s = l.interval_s;
    g.ends = now + std::chrono::seconds(l.interval_s);
}

// Turns over every interval that has passed and drops those entries that no scope holds and
// that have nothing to tell, while the table is over its bound (caller holds the lock).
void sweep(peer_table &t, const limits &l, clock_type::time_point now, std::vector<summary> &out)
{
    for (auto it = t.peers.begin(); it != t.peers.end();) {
        zarn_log_gate &g = *it->second;
        if (now < g.ends) {
            ++it;
            continue;
        }
        turn_over(it->first, g, l, now, out);
        if (static_cast<long>(t.peers.size()) >= l.peers_max && it->second.use_count() == 1)
            it = t.peers.erase(it);
        else
            ++it;
    }
}

void print(const std::vector<summary> &done)
{
    for (const summary &s : done)
        zarn_log_line(ZARN_LOG_WARN, __func__, __LINE__, "%s: %lu log lines left out in the last %ld s",
                      peer_text(s.peer).c_str(), s.lines, s.interval_s);
}

// The gate of peer, its interval turned over when it has passed.
gate_ref gate_of(in_addr_t peer, std::vector<summary> &done)
{
    const limits l = read_limits();
    const clock_type::time_point now = clock_type::now();
    peer_table &t = table();
    std::lock_guard<std::mutex> lk(t.lock);
    sweep(t, l, now, done);
    auto it = t.peers.find(peer);
    if (it == t.peers.end()) {
        if (static_cast<long>(t.peers.size()) >= l.peers_max)
            peer = kOverflowPeer;
        it = t.peers.find(peer);
        if (it == t.peers.end()) {
            it = t.peers.emplace(peer, std::make_shared<zarn_log_gate>()).first;
            turn_over(peer, *it->second, l, now, done);
        }
    }
    return it->second;
}

// What each thread's scopes hold: a gate stays alive while a scope points at it.
thread_local std::vector<gate_ref> t_held;

} // namespace

zarn_log_peer_scope::zarn_log_peer_scope(in_addr_t peer)
{
    if (peer == INADDR_ANY || loopback(peer))
        return;
    std::vector<summary> done;
    gate_ref g = gate_of(peer, done);
    print(done);
    gate_ = g.get();
    t_held.push_back(std::move(g));
    outer_ = zarn_log_gate_current;
    zarn_log_gate_current = gate_;
}

zarn_log_peer_scope::~zarn_log_peer_scope()
{
    if (gate_ == nullptr)
        return;
    zarn_log_gate_current = outer_;
    for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
        if (it->get() == gate_) {
            t_held.erase(std::next(it).base());
            break;
        }
    }
}

bool zarn_log_action_pass(in_addr_t, const char *, int) { return true; }

int zarn_log_peer_flush(void)
{
    std::vector<summary> done;
    {
        const limits l = read_limits();
        peer_table &t = table();
        std::lock_guard<std::mutex> lk(t.lock);
        sweep(t, l, clock_type::now(), done);
    }
    print(done);
    return static_cast<int>(done.size());
}

void zarn_log_peer_reset_for_test(void)
{
    peer_table &t = table();
    std::lock_guard<std::mutex> lk(t.lock);
    t.peers.clear();
}
