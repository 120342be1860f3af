// Log lines that one outside peer can make the host repeat, limited per peer: a thread opens a
// zarn_log_peer_scope while it handles what a peer sent (a datagram, a read of its link, a
// packet, a connection), and every line that thread logs meanwhile, errors apart, counts against
// that peer's allowance. The first lines of an interval print as ever; the rest are left out and
// counted, and once the interval has passed one line says how many of the peer's lines were left
// out. The box's own programs (loopback addresses) are no outside peers and are not limited.
#pragma once

#include <cstdint>
#include <netinet/in.h>

// Defaults of the settings "log_peer_lines" (lines of one peer that print in an interval),
// "log_peer_interval_s" (the interval) and "log_peers_max" (peers followed at once; past it the
// others share one allowance).
#define ZARN_LOG_PEER_LINES 200
#define ZARN_LOG_PEER_INTERVAL_S 60
#define ZARN_LOG_PEERS_MAX 64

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

// Prints the line of every peer whose interval has passed with lines left out (a scope's
// opening does it too, so a peer that has gone quiet is summed up at the next peer's event).
// How many lines were printed.
int zarn_log_peer_flush(void);
// Forgets every peer (tests).
void zarn_log_peer_reset_for_test(void);
