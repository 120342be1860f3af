// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_key.h"

#include "zarn_log.h"

void server_key(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }
