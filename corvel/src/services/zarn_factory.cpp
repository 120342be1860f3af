// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_factory.h"

#include "zarn_log.h"

int status_factory_mode(void) { return 0; }

void zarn_FactoryTest_init(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }
