/*
 * Holds the request side shared by both bridges: subscribing the four topics, dispatching a
 * message to the first route whose prefix matches, and turning a control request's parallel "opt"
 * names and "p" values into a command list. bridge_cmd_list relies on bridge_text_of and
 * bridge_int_of for each pair. LOCAL_MAC builds the per-host control topic and backs the host
 * check.
 */
#include "bridge_request.h"

#include "can2json.h"
#include "g_log.h"
#include "zarn_json.h"
#include "zarn_json_number.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char *TAG = "bridge_request";

// Both sides share the control and scene topics; a message on them reaches both.
constexpr const char *kCtrlTopic = "/jsonRequest/";
constexpr const char *kSceneTopic = "/vexa2/scenebroadcast";

} // namespace

void bridge_request_subscribe(const char *clientid, const char *check_topic, const char *factory_topic,
                              subscribe_mqtt_cb cb)
{
    // The control topic is per host. ctrl must live until the call returns, because topics holds
    // its c_str pointer.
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
        // Only as many characters as the prefix holds are compared, so the first match wins. An
        // empty prefix matches every topic, and a short prefix listed early shadows longer ones
        // after it.
        if (strncmp(topic, routes[i].prefix, strlen(routes[i].prefix)) == 0) {
            routes[i].handle(topic, payload);
            return;
        }
    }
}

cJSON *bridge_cmd_list(const cJSON *opt, const cJSON *p, bridge_cmd_filter_t filter, bool *stopped)
{
    *stopped = false;
    cJSON *list = cJSON_CreateObject();
    if (list == nullptr)
        return nullptr;
    bool wdspd_6 = false;
    // The loop runs over the length of opt. If p is shorter, the value comes back null and the
    // whole list is dropped; extra items in p are ignored.
    const int n = cJSON_GetArraySize(opt);
    for (int i = 0; i < n; i++) {
        const char *name = bridge_text_of(cJSON_GetArrayItem(opt, i));
        const cJSON *value = cJSON_GetArrayItem(p, i);
        if (name == nullptr || value == nullptr) {
            cJSON_Delete(list);
            return nullptr;
        }
        // A name the filter skips is never looked at again, so a skipped WdSpd of 6 does not set
        // the flag.
        const bridge_cmd_name_t what = filter != nullptr ? filter(name) : BRIDGE_CMD_KEEP;
        if (what == BRIDGE_CMD_STOP) {
            *stopped = true;
            cJSON_Delete(list);
            return nullptr;
        }
        if (what == BRIDGE_CMD_SKIP)
            continue;
        int v = 0;
        if (!bridge_int_of(value, &v)) {
            G_LOGW(TAG, "%s: %s is no integer, left out", name, zarn_json_value_text(value).c_str());
            continue;
        }
        // Order matters here. With opt [WdSpd, Quiet] and p [6, 1], Quiet is dropped; with [Quiet,
        // WdSpd] it is kept. Once the flag is set it stays set, even if a later WdSpd has another
        // value.
        if (strcmp(name, "WdSpd") == 0 && v == 6)
            wdspd_6 = true;
        else if (strcmp(name, "Quiet") == 0 && wdspd_6)
            continue;
        cJSON_AddNumberToObject(list, name, v);
    }
    return list;
}

const char *bridge_text_of(const cJSON *item)
{
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

bool bridge_int_of(const cJSON *item, int *out) { return zarn_json_int_as<int>(item, out); }

bool bridge_is_this_host(const char *mac) { return strcmp(mac, LOCAL_MAC) == 0; }
