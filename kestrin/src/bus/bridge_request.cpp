#include "bridge_request.h"

#include "can2json.h"

#include <cstring>
#include <string>

namespace {

// Both sides share the control and scene topics; a message on them reaches both.
constexpr const char *kCtrlTopic = "/jsonRequest/";
constexpr const char *kSceneTopic = "/vexa2/scenebroadcast";

} // namespace

void bridge_request_subscribe(const char *clientid, const char *check_topic, const char *factory_topic,
                              subscribe_mqtt_cb cb)
{
    const std::string ctrl = std::string(kCtrlTopic) + LOCAL_MAC + "/#";
    const char *topics[] = {ctrl.c_str(), check_topic, kSceneTopic, factory_topic};
    local_sub_topic_3(clientid, topics, 4, cb);
}

void bridge_request_dispatch(const bridge_request_route_t *routes, size_t count, const char *topic,
                             const char *payload)
{
    if (topic == nullptr || payload == nullptr)
        return;
    for (size_t i = 0; i < count; i++) {
        if (strncmp(topic, routes[i].prefix, strlen(routes[i].prefix)) == 0) {
            routes[i].handle(topic, payload);
            return;
        }
    }
}

const char *bridge_text_of(const cJSON *item)
{
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

bool bridge_is_this_host(const char *mac) { return strcmp(mac, LOCAL_MAC) == 0; }
