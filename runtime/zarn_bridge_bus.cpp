/*
 * Runs the bridges' side of the local bus: a one-time start configures and launches the local MQTT
 * service and copies its host random key into the product record, then envelopes are opened and
 * published through that service.
 */
#include "zarn_bridge_bus.h"

#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <cstring>
#include <string>

void zarn_bridge_bus_start(const char *publisher_id)
{
    // The variant and the options are set before local_mqtt_service is called, so the service
    // starts with them.
    zarn_aes_set_variant(ZARN_AES_BRIDGE);
    local_mqtt_options_t options{};
    options.single_publisher_id = publisher_id;
    local_mqtt_options_set(&options);

    local_mqtt_service();

    const std::string key = local_mqtt_host_randomkey();
    // A key the record cannot hold is only logged, and start still returns.
    if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, key.c_str()) != 0)
        ZARN_LOGW("host_randomkey does not fit the product record\n");
}

cJSON *zarn_bridge_bus_open(const char *payload, bool isplain)
{
    const std::string key = local_mqtt_host_randomkey();
    return local_mqtt_get_pack_str(payload, key.c_str(), isplain);
}

int zarn_bridge_bus_publish(const char *topic, const char *cid, int i, const char *tcid, int uid,
                            const char *text, int isretain)
{
    zarn_json_ptr env(event_msg_package_aseemble(cid, i, tcid, uid, text));
    if (!env)
        return -1;
    zarn_cstr_ptr out(cJSON_PrintUnformatted(env.get()));
    if (!out) {
        ZARN_LOGW("package_json print fail!!!\n");
        return -1;
    }
    return mqtt_event_publish(topic, out.get(), static_cast<int>(strlen(out.get())), isretain);
}
