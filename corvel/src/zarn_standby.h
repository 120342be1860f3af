// The host's standby flag, set and read by the host-state handling of the local bus.
#pragma once

void zarn_set_standby_flag(int value);
int zarn_get_standby_flag(void);
