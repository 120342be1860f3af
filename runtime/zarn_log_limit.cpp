// How the limits work. Each peer followed has an entry: its allowance left in the current
// interval and the lines left out in it, both atomics, so the threads that log for one peer at
// once (its link's reader and the request engine, say) share one allowance without a lock per
// line. One more such entry is the allowance of all outside peers together. A scope installs a
// gate on its thread that points at its peer's entry; the log macros ask the gate, which takes
// one line from the peer's allowance and one from the common one, or counts the line as left out
// where the allowance was spent (a line the common allowance refuses gives its peer's back).
//
// Entries live in a table bounded by "log_peers_max"; when it is full, entries whose interval has
// passed make room, and past that the other peers share one overflow entry. Whatever address a
// line comes from, the common allowance bounds what all of them print together.
//
// Intervals turn over under the table's mutex: when a scope opens, and in the summary thread. The
// first line an entry leaves out in an interval wakes that thread (started with the first scope),
// which sleeps until the earliest interval end of an entry with something left out, turns over
// what has passed, prints the summaries and sleeps again; with nothing left out anywhere it waits
// without a deadline, so a quiet box wakes nobody. Summary lines are printed after the mutex is
// released, through zarn_log_line itself, so no gate (of this thread or another) holds them back.
//
// Action lines (zarn_log_action_pass) and owner lines (zarn_log_owner_pass) never touch a gate.
// Each kind keeps, under the same mutex, the rate left in the current interval: to all action
// lines together, to each call site of the owner's lines. Action lines keep the set of (call
// site, peer) pairs printed in the interval, a pair entering it only when its line prints, so the
// set stays within the rate; owner lines print every time while their site's rate lasts (the
// owner's record moving back to an address told earlier is told again). The two kinds spend
// nothing of each other's rate: peers that spend the action lines cannot silence what is told
// about the owner. The owner lines' summary ends with where the mini program is reached, asked
// of the hook zarn_log_owner_where_set installs by the summary thread alone, which holds no lock
// when it asks: the hook takes its own program's locks, and a thread that logs an owner line may
// hold some of those (asking there, or under this module's mutex, could deadlock). Past the rate
// a move of the owner's record is not told, so the owner lines also keep, under the mutex, where
// the record moved in the interval (zarn_log_owner_moved): the last few distinct addresses and
// the number of moves, which the summary names, so a forged flood of moves that spends the rate
// cannot hide the address that held the record meanwhile, and cannot lengthen the summary either.
//
// The limits are read from the settings under the mutex, where an interval turns over: an
// interval never starts with limits read before a reset (tests change the settings and reset
// while the host's threads still log for the previous test's peers). Every place that takes the
// mutex to turn an interval over takes it through one helper, where a test's hook can change the
// limits just before.
#include "zarn_log_limit.h"

#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_settings.h"
#include "zarn_utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

thread_local constinit zarn_log_gate *zarn_log_gate_current = nullptr;

struct zarn_log_gate {
    std::atomic<long> left{0};
    std::atomic<unsigned long> left_out{0};
    // Under the table's mutex.
    std::chrono::steady_clock::time_point ends{};
    long interval_s = 0;
};

namespace {

using clock_type = std::chrono::steady_clock;
using gate_ref = std::shared_ptr<zarn_log_gate>;

constexpr in_addr_t kOverflowPeer = 0;

struct summary {
    std::string who;
    unsigned long lines;
    long interval_s;
    bool where = false; // ends with where the mini program is reached
    std::string moves;  // where the owner's record moved in the interval; empty: it did not
};

// The distinct addresses the owner's record was reached at that an owner summary names.
constexpr size_t kOwnerReachedMax = 4;

struct action_site {
    const char *func; // the call site's __func__: one text per function
    int line;
    in_addr_t peer;
    bool operator==(const action_site &) const = default;
};

struct action_site_hash {
    size_t operator()(const action_site &s) const
    {
        size_t h = std::hash<const void *>()(s.func);
        h = h * 31 + std::hash<int>()(s.line);
        return h * 31 + std::hash<in_addr_t>()(s.peer);
    }
};

// The lines of one kind told outside the peers' allowances, in the current interval. The owner's
// lines give each call site the whole rate (keyed with no peer), since any host can make the
// file channel's refusal speak from one address after another, and that must not spend what is
// left for the owner's record moving; and they print every time within it, so each move of the
// record is told. The action lines share one rate and print once per site and peer.
struct told_rate {
    told_rate(const char *name, bool owner_lines) : who(name), owner(owner_lines) {}
    const char *who; // the name of the kind in its summary line
    bool owner;
    clock_type::time_point ends{};
    long interval_s = 0;
    long left = 0;
    unsigned long left_out = 0;
    std::unordered_set<action_site, action_site_hash> printed;
    std::unordered_map<action_site, long, action_site_hash> site_left; // owner: what each site has left
    // Owner: where the record was reached in the interval, from before its first move on, the
    // last kOwnerReachedMax distinct addresses in the order last reached; how many moves; whether
    // earlier addresses fell off the list.
    std::vector<in_addr_t> reached;
    unsigned long moves = 0;
    bool reached_cut = false;

    // Forgets what the interval counted: what was left out, printed or spent, and where the
    // owner's record went.
    void forget_counts()
    {
        left_out = 0;
        printed.clear();
        site_left.clear();
        reached.clear();
        moves = 0;
        reached_cut = false;
    }
};

struct limiter {
    std::mutex lock;
    std::unordered_map<in_addr_t, gate_ref> peers;
    // The scopes in use hold their gate; a gate dropped from the table meanwhile lives on until
    // they close.
    zarn_log_gate total; // all outside peers together
    told_rate actions{"what the host did about peers", false};
    told_rate owner{"what the host did about the mini program", true};
};

limiter &state()
{
    static auto *s = new limiter(); // used by threads that run until the process ends
    return *s;
}

std::atomic<void (*)(void)> g_lock_hook{nullptr};

// Takes the table's lock where an interval may turn over. A test's hook runs just before: the
// limits read under the lock are the ones in force then, whatever it changed.
std::unique_lock<std::mutex> table_lock(limiter &s)
{
    if (void (*const hook)(void) = g_lock_hook.load())
        hook();
    return std::unique_lock<std::mutex>(s.lock);
}

// The summary thread's wake-up: set when an entry leaves out its first line of an interval.
struct summary_wake {
    std::mutex lock;
    std::condition_variable cv;
    bool due = false;
    std::once_flag started;
    std::vector<summary> handed; // summaries another thread left to this one to print
    // Held by the summary thread from taking the summaries to printing them, and by a reset
    // (tests): what was summed up before a reset never prints after it.
    std::mutex printing;
};

summary_wake &wake()
{
    static auto *w = new summary_wake();
    return *w;
}

bool outside_peer(in_addr_t peer) { return peer != INADDR_ANY && (ntohl(peer) >> 24) != 127; }

std::string peer_text(in_addr_t peer) { return peer == kOverflowPeer ? "other peers" : zarn_ipv4_text(peer); }

struct limits {
    long lines;
    long interval_s;
    long peers_max;
    long total;
    long actions;
    long owner;
};

limits read_limits(void)
{
    limits l{zarn_setting_int("log_peer_lines", ZARN_LOG_PEER_LINES),
             zarn_setting_int("log_peer_interval_s", ZARN_LOG_PEER_INTERVAL_S),
             zarn_setting_int("log_peers_max", ZARN_LOG_PEERS_MAX),
             zarn_setting_int("log_lines_total", ZARN_LOG_LINES_TOTAL),
             zarn_setting_int("log_action_lines", ZARN_LOG_ACTION_LINES),
             zarn_setting_int("log_owner_lines", ZARN_LOG_OWNER_LINES)};
    l.lines = std::max(l.lines, 0L);
    l.interval_s = std::max(l.interval_s, 1L);
    l.peers_max = std::max(l.peers_max, 1L);
    l.total = std::max(l.total, 0L);
    l.actions = std::max(l.actions, 0L);
    l.owner = std::max(l.owner, 0L);
    return l;
}

// A new interval for the gate with this allowance (caller holds the table's lock); what the last
// one left out goes into out under who's name.
void turn_over(const std::string &who, zarn_log_gate &g, long allowance, const limits &l, clock_type::time_point now,
               std::vector<summary> &out)
{
    const unsigned long left_out = g.left_out.exchange(0, std::memory_order_relaxed);
    if (left_out > 0)
        out.push_back({who, left_out, g.interval_s, false, std::string()});
    g.left.store(allowance, std::memory_order_relaxed);
    g.interval_s = l.interval_s;
    g.ends = now + std::chrono::seconds(l.interval_s);
}

// The end of an owner summary that says where the record moved in the interval: "in those S s
// it moved M times and was reached at A, B" ("reached last at" when earlier addresses fell off
// the list); empty when it did not move.
std::string moves_text(const told_rate &t)
{
    if (t.moves == 0)
        return std::string();
    std::string text = "in those " + std::to_string(t.interval_s) + " s it moved " + std::to_string(t.moves) +
                       " times and was reached " + (t.reached_cut ? "last at " : "at ");
    for (size_t k = 0; k < t.reached.size(); ++k)
        text += (k == 0 ? "" : ", ") + zarn_ipv4_text(t.reached[k]);
    return text;
}

void turn_over_told(told_rate &t, long rate, const limits &l, clock_type::time_point now, std::vector<summary> &out)
{
    if (t.left_out > 0)
        out.push_back({t.who, t.left_out, t.interval_s, t.owner, moves_text(t)});
    t.forget_counts();
    t.left = rate;
    t.interval_s = l.interval_s;
    t.ends = now + std::chrono::seconds(l.interval_s);
}

// Turns over every interval that has passed and drops those peer entries that no scope holds and
// that have nothing to tell, while the table is over its bound (caller holds the lock).
void sweep(limiter &s, const limits &l, clock_type::time_point now, std::vector<summary> &out)
{
    for (auto it = s.peers.begin(); it != s.peers.end();) {
        zarn_log_gate &g = *it->second;
        if (now < g.ends) {
            ++it;
            continue;
        }
        turn_over(peer_text(it->first), g, l.lines, l, now, out);
        if (static_cast<long>(s.peers.size()) >= l.peers_max && it->second.use_count() == 1)
            it = s.peers.erase(it);
        else
            ++it;
    }
    if (now >= s.total.ends)
        turn_over("all outside peers", s.total, l.total, l, now, out);
    if (now >= s.actions.ends)
        turn_over_told(s.actions, l.actions, l, now, out);
    if (now >= s.owner.ends)
        turn_over_told(s.owner, l.owner, l, now, out);
}

// The earliest interval end of an allowance with lines left out; none when nothing waits to be
// told (caller holds the lock).
std::optional<clock_type::time_point> next_summary(const limiter &s)
{
    std::optional<clock_type::time_point> next;
    auto consider = [&next](bool pending, clock_type::time_point ends) {
        if (pending && (!next || ends < *next))
            next = ends;
    };
    for (const auto &entry : s.peers)
        consider(entry.second->left_out.load(std::memory_order_relaxed) > 0, entry.second->ends);
    consider(s.total.left_out.load(std::memory_order_relaxed) > 0, s.total.ends);
    consider(s.actions.left_out > 0, s.actions.ends);
    consider(s.owner.left_out > 0, s.owner.ends);
    return next;
}

std::atomic<std::string (*)(void)> g_owner_where{nullptr};

// Set on the summary thread, which holds no lock of anyone's when it prints.
thread_local bool t_summary_thread = false;

void summary_thread_start(void);

// Prints the summaries; the caller holds no lock of this module. One that ends with where the
// mini program is reached is left to the summary thread when another thread has it: that thread
// may hold locks of its own (the line that was left out can come from under one), and the hook
// takes others.
void print(const std::vector<summary> &done)
{
    std::vector<summary> handed;
    for (const summary &s : done) {
        std::string (*const where)(void) = s.where ? g_owner_where.load() : nullptr;
        if (where != nullptr && !t_summary_thread) {
            handed.push_back(s);
            continue;
        }
        std::string tail = where != nullptr ? "; " + where() : std::string();
        if (!s.moves.empty())
            tail += "; " + s.moves;
        zarn_log_line(ZARN_LOG_WARN, __func__, __LINE__, "%s: %lu log lines left out in the last %ld s%s",
                      s.who.c_str(), s.lines, s.interval_s, tail.c_str());
    }
    if (handed.empty())
        return;
    summary_thread_start();
    summary_wake &w = wake();
    {
        std::lock_guard<std::mutex> lk(w.lock);
        w.handed.insert(w.handed.end(), handed.begin(), handed.end());
        w.due = true;
    }
    w.cv.notify_one();
}

// Turns over what has passed; the summaries go into done. The next interval end to wake for.
std::optional<clock_type::time_point> collect(std::vector<summary> &done)
{
    limiter &s = state();
    const std::unique_lock<std::mutex> lk = table_lock(s);
    sweep(s, read_limits(), clock_type::now(), done);
    return next_summary(s);
}

void *summary_thread(void *)
{
    t_summary_thread = true;
    summary_wake &w = wake();
    std::optional<clock_type::time_point> next;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(w.lock);
            if (next)
                w.cv.wait_until(lk, *next, [&w] { return w.due; });
            else
                w.cv.wait(lk, [&w] { return w.due; });
        }
        std::lock_guard<std::mutex> printing(w.printing);
        std::vector<summary> done;
        {
            std::lock_guard<std::mutex> lk(w.lock);
            w.due = false;
            done.swap(w.handed);
        }
        next = collect(done);
        print(done);
    }
    return nullptr;
}

void summary_thread_start(void)
{
    std::call_once(wake().started, [] {
        // The thread's own start line goes out unlimited: no gate counts it, and none can ask
        // for the thread again while it starts.
        zarn_log_gate *const gate = zarn_log_gate_current;
        zarn_log_gate_current = nullptr;
        pthread_t tid;
        zarn_pthread_create_detach(&tid, nullptr, summary_thread, nullptr, "log_summary");
        zarn_log_gate_current = gate;
    });
}

// Something was left out for the first time in an interval: the summary thread looks again.
void summary_due(void)
{
    summary_wake &w = wake();
    {
        std::lock_guard<std::mutex> lk(w.lock);
        w.due = true;
    }
    w.cv.notify_one();
}

void count_left_out(zarn_log_gate &g)
{
    if (g.left_out.fetch_add(1, std::memory_order_relaxed) == 0)
        summary_due();
}

// The gate of peer, its interval turned over when it has passed.
gate_ref gate_of(in_addr_t peer, std::vector<summary> &done)
{
    limiter &s = state();
    const std::unique_lock<std::mutex> lk = table_lock(s);
    const limits l = read_limits();
    const clock_type::time_point now = clock_type::now();
    sweep(s, l, now, done);
    auto it = s.peers.find(peer);
    if (it == s.peers.end()) {
        if (static_cast<long>(s.peers.size()) >= l.peers_max)
            peer = kOverflowPeer;
        it = s.peers.find(peer);
        if (it == s.peers.end()) {
            it = s.peers.emplace(peer, std::make_shared<zarn_log_gate>()).first;
            turn_over(peer_text(peer), *it->second, l.lines, l, now, done);
        }
    }
    return it->second;
}

// What each thread's scopes hold: a gate stays alive while a scope points at it.
thread_local std::vector<gate_ref> t_held;

} // namespace

bool zarn_log_gate_pass(zarn_log_gate *gate)
{
    if (gate->left.fetch_sub(1, std::memory_order_relaxed) <= 0) {
        count_left_out(*gate);
        return false;
    }
    zarn_log_gate &all = state().total;
    if (all.left.fetch_sub(1, std::memory_order_relaxed) > 0)
        return true;
    gate->left.fetch_add(1, std::memory_order_relaxed);
    count_left_out(all);
    return false;
}

zarn_log_peer_scope::zarn_log_peer_scope(in_addr_t peer)
{
    if (!outside_peer(peer))
        return;
    summary_thread_start();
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

namespace {

// The limits now, with the kind's interval turned over when it has passed (its summary into
// done). The caller holds the limiter's lock, under which the limits are read.
limits told_current(told_rate &t, long limits::*rate, std::vector<summary> &done)
{
    const limits l = read_limits();
    const clock_type::time_point now = clock_type::now();
    if (now >= t.ends)
        turn_over_told(t, l.*rate, l, now, done);
    return l;
}

// Whether a told line of a call site about a peer prints: while the kind's rate lasts, once per
// pair and interval for the action lines; what it leaves out is summed up as the peers' lines
// are.
bool told_pass(told_rate limiter::*kind, long limits::*rate, in_addr_t peer, const char *func, int line)
{
    if (!outside_peer(peer))
        return true;
    std::vector<summary> done;
    bool pass = false;
    bool first_left_out = false;
    {
        limiter &s = state();
        told_rate &t = s.*kind;
        const std::unique_lock<std::mutex> lk = table_lock(s);
        const limits l = told_current(t, rate, done);
        long &left = t.owner ? t.site_left.try_emplace(action_site{func, line, 0}, l.*rate).first->second : t.left;
        if (left > 0 && (t.owner || t.printed.insert(action_site{func, line, peer}).second)) {
            --left;
            pass = true;
        } else {
            first_left_out = t.left_out++ == 0;
        }
    }
    print(done);
    if (first_left_out) {
        summary_thread_start();
        summary_due();
    }
    return pass;
}

} // namespace

bool zarn_log_action_pass(in_addr_t peer, const char *func, int line)
{
    return told_pass(&limiter::actions, &limits::actions, peer, func, line);
}

bool zarn_log_owner_pass(in_addr_t peer, const char *func, int line)
{
    return told_pass(&limiter::owner, &limits::owner, peer, func, line);
}

void zarn_log_owner_moved(in_addr_t was, in_addr_t now)
{
    std::vector<summary> done;
    {
        limiter &s = state();
        told_rate &t = s.owner;
        const std::unique_lock<std::mutex> lk = table_lock(s);
        told_current(t, &limits::owner, done);
        if (t.reached.empty())
            t.reached.push_back(was);
        std::erase(t.reached, now);
        t.reached.push_back(now);
        if (t.reached.size() > kOwnerReachedMax) {
            t.reached.erase(t.reached.begin());
            t.reached_cut = true;
        }
        ++t.moves;
    }
    print(done);
}

void zarn_log_owner_where_set(std::string (*where)(void)) { g_owner_where.store(where); }

int zarn_log_peer_flush(void)
{
    std::vector<summary> done;
    collect(done);
    print(done);
    return static_cast<int>(done.size());
}

void zarn_log_peer_interval_end_for_test(void)
{
    {
        limiter &s = state();
        std::lock_guard<std::mutex> lk(s.lock);
        const clock_type::time_point end = clock_type::now();
        auto end_by = [end](clock_type::time_point &ends) { ends = std::min(ends, end); };
        for (auto &entry : s.peers)
            end_by(entry.second->ends);
        end_by(s.total.ends);
        end_by(s.actions.ends);
        end_by(s.owner.ends);
    }
    summary_thread_start();
    summary_due();
}

void zarn_log_peer_lock_hook_set_for_test(void (*hook)(void)) { g_lock_hook.store(hook); }

void zarn_log_peer_reset_for_test(void)
{
    summary_wake &w = wake();
    std::lock_guard<std::mutex> printing(w.printing);
    {
        std::lock_guard<std::mutex> lk(w.lock);
        w.handed.clear();
    }
    limiter &s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    s.peers.clear();
    s.total.left.store(0);
    s.total.left_out.store(0);
    s.total.ends = {};
    for (told_rate *t : {&s.actions, &s.owner}) {
        t->ends = {};
        t->left = 0;
        t->forget_counts();
    }
}
