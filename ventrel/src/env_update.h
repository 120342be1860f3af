// The environment thread: one pass at start and another 300 s after each pass ends. A pass
// rebuilds the environment row of every room that holds devices from the status records of the
// room's online devices of the configured environment models: each reading takes the value set
// last (configured source properties count only when not zero), air conditioners set
// temperature and humidity, fresh-air boxes report through their "Gas0R" object, and three fixed
// corrections follow. No average is formed.
#pragma once

#include <string>
#include <vector>

void updateEnvironment(const std::string &mySqlitePth);
// One pass; an error it does not handle itself (a missing setting, a value that is no number)
// ends it and reaches the caller.
void updateEnv(const std::string &mySqlitePth);
// MACs of the online devices (kv:Key_online) in ascending order; empty when none is online or
// the record says nothing usable. A value that is not JSON or has no "Macs" raises.
std::vector<std::string> getOnlineMac();
