// Log lines that outside peers can make the host repeat, bounded per peer and for all of them
// together: a thread opens a zarn_log_peer_scope while it handles what a peer sent (a datagram, a
// read of its link, a packet, a connection), and every line that thread logs meanwhile, errors
// apart, prints only while both that peer's allowance and the one of all outside peers together
// last. The rest are left out and counted, and once an interval has passed one line says how
// many lines of a peer (and of all peers together) were left out, printed by a small thread of
// its own whether or not any peer speaks again. The box's own programs (loopback addresses) are
// no outside peers and are not limited.
//
// The lines that say what the host did about a peer (ZARN_LOGW_ACTION, zarn_log.h) stay out of
// both allowances: each call site prints at most one such line per peer and interval, and all of
// them together share a rate of their own, with its own summary line. The lines about the mini
// program, the owner's app (ZARN_LOGW_OWNER: its record or link moved, its kept address, its file
// channel refused), stay out of them too under a small rate of their own, which no other line
// spends and which each call site has whole, so hosts that make one site speak cannot silence
// another; within it every such line prints, so each move of the owner's record is told, and
// their summary says where the mini program is reached when it is printed and where its record
// moved in the interval, so moves past the rate are not lost.
#pragma once

#include "zarn_log.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>

// Defaults of the settings "log_peer_lines" (lines of one peer that print in an interval),
// "log_peer_interval_s" (the interval of every allowance here), "log_peers_max" (peers followed
// at once; past it the others share one allowance), "log_lines_total" (lines of all outside peers
// together in an interval), "log_action_lines" (lines on what the host did about peers, all
// call sites and peers together, in an interval) and "log_owner_lines" (lines about the mini
// program of one call site, all peers together, in an interval: each call site has it whole).
#define ZARN_LOG_PEER_LINES 200
#define ZARN_LOG_PEER_INTERVAL_S 60
#define ZARN_LOG_PEERS_MAX 64
#define ZARN_LOG_LINES_TOTAL 1000
#define ZARN_LOG_ACTION_LINES 200
#define ZARN_LOG_OWNER_LINES 20

// Lines on what the host did about the mini program, the owner's app (its record or link moved,
// its kept address, its file channel refused): outside the peers' allowances, under a small rate
// of their own that the action lines never spend, so peers that spend those cannot hide them.
// Each call site has that rate whole: the file channel's refusals, which any host can set off,
// never spend the lines of the owner's record moving. Unlike the action lines, every line prints
// while its site's rate lasts, also a second one about the same peer in an interval: the record
// that moves away and back is told each time.
// peer: the IPv4 address (network order) the line is about.
bool zarn_log_owner_pass(in_addr_t peer, const char *func, int line);
#define ZARN_LOG_OWNER_AT(level, peer, fmt, ...)                                                   \
    do {                                                                                           \
        if (zarn_set_log >= (level) && zarn_log_owner_pass((peer), __func__, __LINE__))            \
            zarn_log_line(level, __func__, __LINE__, fmt, ##__VA_ARGS__);                          \
    } while (0)
#define ZARN_LOGW_OWNER(peer, fmt, ...) ZARN_LOG_OWNER_AT(ZARN_LOG_WARN, peer, fmt, ##__VA_ARGS__)
#define ZARN_LOGI_OWNER(peer, fmt, ...) ZARN_LOG_OWNER_AT(ZARN_LOG_INFO, peer, fmt, ##__VA_ARGS__)

// The mini program's record moved from one LAN address to another (network order): the owner
// lines' summary of this interval says how often it moved and names the last four distinct
// addresses it was reached at, the one it left at its first move in the interval included, in
// the order it was last reached at them: "in those S s it moved M times and was reached at A, B"
// ("reached last at" when earlier ones fell off). That holds whether the line that tells the
// move printed or not; a flood of moves cannot lengthen the summary.
void zarn_log_owner_moved(in_addr_t was, in_addr_t now);

// Says where the mini program is reached now, as the end of the owner lines' summary ("the mini
// program is reached at ..."); called by the module's summary thread alone, which holds no lock
// then, so the hook may take any lock. Null (the default): the summary says only how many lines
// were left out.
void zarn_log_owner_where_set(std::string (*where)(void));

struct zarn_log_gate;

class zarn_log_peer_scope {
public:
    // peer: an IPv4 address in network order.
    explicit zarn_log_peer_scope(in_addr_t peer);
    explicit zarn_log_peer_scope(const struct sockaddr_in &peer) : zarn_log_peer_scope(peer.sin_addr.s_addr) {}
    ~zarn_log_peer_scope();
    zarn_log_peer_scope(const zarn_log_peer_scope &) = delete;
    zarn_log_peer_scope &operator=(const zarn_log_peer_scope &) = delete;

private:
    zarn_log_gate *gate_ = nullptr; // null for a peer that is not limited
    zarn_log_gate *outer_ = nullptr;
};

// Prints now the summary of every allowance whose interval has passed with lines left out (the
// module's thread does it by itself once an interval ends; a scope's opening does it too). How
// many lines were printed.
int zarn_log_peer_flush(void);
// Forgets every peer, the allowance of all peers and the action and owner lines printed (tests);
// a summary the module's thread took before it never prints after it returns.
void zarn_log_peer_reset_for_test(void);
// Ends every interval now running (tests): the module's thread prints what they left out, as at
// an interval's own end (the summary still names the interval's set length), and the next lines
// count in new intervals. A test counts lines within one long interval, which no load on the
// machine can end under it, and then ends it.
void zarn_log_peer_interval_end_for_test(void);
// Runs hook (null: nothing) on the thread that is about to take the limiter's lock where an
// interval may turn over (a scope opening, an action or owner line, the owner's record moving, a
// summary pass), just before it takes it (tests): a test changes the limits there and sees that
// the interval starts with the ones in force under the lock. It runs on the summary thread too,
// which holds there what a reset waits for: a hook that resets does so on its own thread alone.
void zarn_log_peer_lock_hook_set_for_test(void (*hook)(void));
