// Local event layer: the receive queue of the local bus, its topic table and handler thread.
#pragma once

int zarn_uds_init(void);
int zarn_local_mqtt_sub(void);
int evn_host_match_status_sync(void);
