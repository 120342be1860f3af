// The bridge runs the shared local-bus client with one publisher connection and the bridges'
// cipher behaviour. Its envelopes are built by the shared builder, which takes the host random
// key from the product record: the key read here is put there once, before anything is sent.
#include "local_mqtt_event.h"

#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <cstring>

void local_mqtt_event_service(void)
{
    zarn_aes_set_variant(ZARN_AES_BRIDGE);
    local_mqtt_options_t options{};
    options.single_publisher_id = LOCAL_MQTT_PUB_CLIENTID;
    local_mqtt_options_set(&options);

    local_mqtt_service();

    const std::string key = local_mqtt_host_randomkey();
    if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, key.c_str()) != 0)
        ZARN_LOGW("host_randomkey does not fit the product record\n");
    ZARN_LOGI("host_randomkey is %s.......\n", zarn_log_mask(key.c_str()));
}

std::string local_mqtt_event_host_randomkey(void) { return local_mqtt_host_randomkey(); }

cJSON *local_mqtt_event_pack_open(const char *payload, bool isplain)
{
    const std::string key = local_mqtt_host_randomkey();
    return local_mqtt_get_pack_str(payload, key.c_str(), isplain);
}

int local_mqtt_event_pack_publish(const char *topic, const char *cid, int i, const char *tcid,
                                  int uid, const char *text, int isretain)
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
