// Network monitor: link probes, network state and the daily clock re-sync.
#pragma once

int net_monitor_server(void);
