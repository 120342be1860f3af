// Network monitor: whether the host reaches the internet (ping probes of four public
// endpoints), the product record's network state, the "net" host event on the local bus, the
// DHCP client's restart when the network is lost or comes back, and the daily clock re-sync.
#pragma once

#include <string>

// The packet-loss figures in a ping's output: the seventh field of each line that mentions
// "loss" ("3 packets transmitted, 3 packets received, 0% packet loss" gives "0%"), one a line,
// at most 512 bytes. A probe's target is reachable when there is a figure and none is "100%".
std::string net_monitor_loss_figures(const std::string &output);
// Starts the monitor thread; 0, or -1 when it cannot start.
int net_monitor_server(void);
// One pass of the monitor without its pause: probes, state, events, DHCP restart, re-sync.
void net_monitor_pass(void);
// "killall udhcpc", a pause, the DHCP client started again in the background, a pause.
void exe_udhcpc_restart(void);
// Broadcasts the lighting gateway's discovery request to port 26666. 0 or -1.
int zarn_gateway_select_opple(void);

// Pauses of the DHCP restart (1 s after the kill, 5 s after the start) and between passes
// (10 s). Tests shorten them.
void net_monitor_pause_ms_set(unsigned after_kill_ms, unsigned after_start_ms, unsigned pass_ms);
// Back to the start state: no loss counted, nothing announced, the day counter at day_seconds
// (tests).
void net_monitor_reset_for_test(int day_seconds = 0);
