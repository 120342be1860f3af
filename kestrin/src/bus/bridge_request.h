// What the CAN and RS-485 sides' request subscribers share: the subscription of their four
// topics under a client id of their own, the dispatch of a message by topic prefix, and the
// checks every handler makes of text members and of the named host.
#pragma once

#include "zarn_local_mqtt.h"

#include <cjson/cJSON.h>
#include <cstddef>

typedef void (*bridge_request_handle_t)(const char *topic, const char *payload);
typedef struct bridge_request_route_t {
    const char *prefix;
    bridge_request_handle_t handle;
} bridge_request_route_t;

// Subscribes "/jsonRequest/" + host id + "/#", the side's check topic, "/vexa2/scenebroadcast"
// and its factory topic under clientid; returns once the broker acknowledged them.
void bridge_request_subscribe(const char *clientid, const char *check_topic, const char *factory_topic,
                              subscribe_mqtt_cb cb);
// Runs the handler of the first route whose prefix begins the topic; a message without topic
// or payload, or on no route, is ignored.
void bridge_request_dispatch(const bridge_request_route_t *routes, size_t count, const char *topic,
                             const char *payload);

// The member's text, or null when it is not a text.
const char *bridge_text_of(const cJSON *item);
// Whether a "mac" names this host.
bool bridge_is_this_host(const char *mac);
