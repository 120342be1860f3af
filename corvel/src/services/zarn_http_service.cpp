// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_http_service.h"

#include "zarn_log.h"

void http_so_and_host_pthread(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }
