// Placeholder bodies: each logs its name and returns what its callers rely on until the
// module itself is built.
#include "zarn_cloud_mqtt.h"

#include "zarn_log.h"

int service_mqtt(void)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int mqtt_publish_api(const char *topic, const char *payload, int len, int qos, int retained)
{
    (void)topic;
    (void)payload;
    (void)len;
    (void)qos;
    (void)retained;
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return -1;
}
