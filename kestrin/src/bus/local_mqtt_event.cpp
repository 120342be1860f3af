// The bridge runs the shared local-bus client the way both bridges do (zarn_bridge_bus.h). Its
// envelopes are built by the shared builder, which takes the host random key from the product
// record, where the start put it before anything is sent.
#include "local_mqtt_event.h"

#include "zarn_bridge_bus.h"
#include "zarn_log.h"

void local_mqtt_event_service(void)
{
    zarn_bridge_bus_start(LOCAL_MQTT_PUB_CLIENTID);
    ZARN_LOGI("host_randomkey is %s.......\n", zarn_log_mask(local_mqtt_host_randomkey().c_str()));
}

std::string local_mqtt_event_host_randomkey(void) { return local_mqtt_host_randomkey(); }

cJSON *local_mqtt_event_pack_open(const char *payload, bool isplain)
{
    return zarn_bridge_bus_open(payload, isplain);
}

int local_mqtt_event_pack_publish(const char *topic, const char *cid, int i, const char *tcid,
                                  int uid, const char *text, int isretain)
{
    return zarn_bridge_bus_publish(topic, cid, i, tcid, uid, text, isretain);
}
