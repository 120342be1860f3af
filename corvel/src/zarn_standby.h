// The host's standby flag, set and read by the host-state handling of the local bus, and a wait
// on it for the standby functions that block until peers report a level.
#pragma once

#include <functional>

void zarn_set_standby_flag(int value);
int zarn_get_standby_flag(void);
// Blocks until done(level) is true; done is asked again at every change of the flag and at
// every zarn_standby_notify, under the flag's lock (it must not call back into this module).
void zarn_standby_wait(const std::function<bool(int level)> &done);
// Wakes the waiters so they ask their condition again (something else it reads has changed).
void zarn_standby_notify(void);
// How many threads wait in zarn_standby_wait now (tests).
int zarn_standby_waiters(void);
