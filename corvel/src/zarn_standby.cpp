#include "zarn_standby.h"

#include <atomic>

namespace {
std::atomic<int> zarn_cmd_standby{0};
} // namespace

void zarn_set_standby_flag(int value) { zarn_cmd_standby = value; }
int zarn_get_standby_flag(void) { return zarn_cmd_standby.load(); }
