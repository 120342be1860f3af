#include "zarn_cloud_status.h"

#include "core/zarn_registry.h"
#include "zarn_aes.h"
#include "zarn_cloud_mqtt.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <cstring>
#include <strings.h>
#include <string>

namespace {

// Removes every member of obj named `name` (in the lookup's case rule) but `keep`, in one pass.
// The parser keeps repeated keys, and removing by name takes only the first: a second copy would
// reach the cloud as the sender wrote it.
void delete_every(cJSON *obj, const char *name, const cJSON *keep = nullptr)
{
    cJSON *item = obj != nullptr ? obj->child : nullptr;
    while (item != nullptr) {
        cJSON *next = item->next;
        if (item != keep && item->string != nullptr && strcasecmp(item->string, name) == 0)
            cJSON_Delete(cJSON_DetachItemViaPointer(obj, item));
        item = next;
    }
}

// Moves member `from` (its first copy; the others go) to the end of obj under the name `to`. A
// status may carry both forms (the mesh component publishes "opt"/"p" and "cols"/"dat" side by
// side): the moved member takes the place of any `to` already there, so the cloud gets one of
// each name. Without `from`, the first `to` stays where it is and its repeats go.
void rename_to_end(cJSON *obj, const char *from, const char *to)
{
    cJSON *item = cJSON_DetachItemFromObject(obj, from);
    if (item == nullptr) {
        delete_every(obj, to, cJSON_GetObjectItem(obj, to));
        return;
    }
    delete_every(obj, from);
    delete_every(obj, to);
    cJSON_AddItemToObject(obj, to, item);
}

} // namespace

int jsonstaus_sub_service(void)
{
    static const char *const topics[] = {"/jsonStatus/#", "/fakeStatus/#"};
    local_sub_topic_3("cloud_mqtt", topics, 2, mqtt_event_callback);
    return 0;
}

void mqtt_event_callback(char *topic, char *payload)
{
    if (topic == nullptr || payload == nullptr)
        return;
    ZARN_LOGI("recv %s --> %s", payload, topic);

    zarn_json_ptr env(cJSON_Parse(payload));
    if (!env) {
        ZARN_LOGC(LOGLEVEL_MQTT, "jdata is NULL");
        return;
    }
    const cJSON *jcid = cJSON_GetObjectItem(env.get(), "cid");
    if (jcid == nullptr) {
        ZARN_LOGC(LOGLEVEL_MQTT, "jcid is NULL");
        return;
    }

    const std::string hid = product_get_copy(product_get_mac_str);
    const char *slash = strrchr(topic, '/');
    const std::string dev_id = slash != nullptr ? slash + 1 : topic;
    const bool host_topic = dev_id == hid;
    std::string dev_key;
    if (!host_topic) {
        zarn_subdev_ref dev = product_get_subdev_form_host(dev_id.c_str());
        dev_type_t type = DEV_TYPE_NONE;
        bool present = dev != nullptr && product_subdev_with(dev, [&](zarn_subdev_list_t &rec) {
                           type = rec.dev_type;
                           dev_key.assign(rec.key, strnlen(rec.key, sizeof rec.key));
                       });
        if (!present || type == DEV_TYPE_UDP) {
            ZARN_LOGI("%s dev is not exist or dev_type is udp", dev_id.c_str());
            return;
        }
    }
    const char *cid = cJSON_GetStringValue(jcid);
    const bool from_host = cid != nullptr && hid == cid;

    const cJSON *jpack = cJSON_GetObjectItem(env.get(), "pack");
    const cJSON *ji = cJSON_GetObjectItem(env.get(), "i");
    if (jpack == nullptr || ji == nullptr) {
        ZARN_LOGC(LOGLEVEL_MQTT, "jpack or ji is null");
        return;
    }
    if (!cJSON_IsNumber(ji)) {
        ZARN_LOGC(LOGLEVEL_MQTT, "ji type is error type");
        return;
    }
    if (!cJSON_IsString(jpack))
        return;

    // The key the sender used: "i" 0 is the device's own key, or the host random key when the
    // host sent it; any other "i" the default key. The host's topic has no device key to offer.
    std::string key;
    if (ji->valueint == 0) {
        if (from_host)
            key = product_get_copy(product_get_random_key);
        else if (!host_topic)
            key = dev_key;
        else
            return;
    } else {
        key = product_get_copy(product_get_default_key);
    }
    auto plain = zarn_aes_decrypt_str(key.c_str(), jpack->valuestring);
    if (!plain) {
        ZARN_LOGW("mqtt aes decrypt fail");
        return;
    }
    zarn_json_ptr inner(cJSON_Parse(plain->c_str()));
    if (!inner) {
        ZARN_LOGC(LOGLEVEL_MQTT, "jpack_de_mid is null");
        return;
    }
    delete_every(inner.get(), "mid");
    rename_to_end(inner.get(), "opt", "cols");
    rename_to_end(inner.get(), "p", "dat");

    const std::string random_key = product_get_copy(product_get_random_key);
    auto sealed = zarn_aes_encrypt_str(random_key.c_str(), zarn_json_print(inner.get()));
    if (!sealed) {
        ZARN_LOGW("mqtt aes encrypt fail");
        return;
    }
    delete_every(env.get(), "pack");
    delete_every(env.get(), "cid");
    delete_every(env.get(), "i");
    if (!cJSON_AddStringToObject(env.get(), "pack", sealed->c_str()) ||
        !cJSON_AddStringToObject(env.get(), "cid", hid.c_str()) || !cJSON_AddNumberToObject(env.get(), "i", 0))
        return;
    std::string text = zarn_json_print(env.get());
    if (text.empty())
        return;

    const std::string cloud_topic = host_topic ? "jsonStatus/" + hid : "jsonStatus/" + hid + "/" + dev_id;
    cloud_pub_list_put(!host_topic, cloud_topic.c_str(), std::move(text), 2, 1,
                       "status Queue size more than 5000,last one is skipped");
}
