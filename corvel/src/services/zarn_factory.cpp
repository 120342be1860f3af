// Placeholder bodies: each logs its name and returns what its callers rely on until the
// service itself is built.
#include "zarn_factory.h"

#include "zarn_log.h"

int status_factory_mode(void) { return 0; }

void zarn_FactoryTest_init(void) { ZARN_LOGI("[placeholder] %s\n", __func__); }

int test_send_default_scene(uint32_t, int)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int MQTT_Send_Topic(const cJSON *, const char *topic)
{
    ZARN_LOGI("[placeholder] %s %s\n", __func__, topic != nullptr ? topic : "");
    return 0;
}
