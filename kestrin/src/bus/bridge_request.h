// What the CAN and RS-485 sides' request subscribers share: the subscription of their four
// topics under a client id of their own, the dispatch of a message by topic prefix, and the
// checks every handler makes of text and number members and of the named host.
#pragma once

#include "zarn_local_mqtt.h"

#include <cjson/cJSON.h>
#include <cstddef>
#include <string>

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

// What a control request's name does to its command list.
typedef enum {
    BRIDGE_CMD_KEEP = 0,
    BRIDGE_CMD_SKIP = 1, // left out of the list
    BRIDGE_CMD_STOP = 2, // the whole request ends here
} bridge_cmd_name_t;
typedef bridge_cmd_name_t (*bridge_cmd_filter_t)(const char *name);
// The command list {name: integer, ...} of a control request's "opt" and "p" (arrays of one
// size), in order: a WdSpd of 6 leaves every later Quiet out, and filter (when given) may skip
// a name or stop the request (*stopped set). A value without an integer (bridge_int_of) is left
// out with a warning. Null when a name is not a text, the filter stopped or the list could not
// be made. The caller owns the list.
cJSON *bridge_cmd_list(const cJSON *opt, const cJSON *p, bridge_cmd_filter_t filter, bool *stopped);

// The member's text, or null when it is not a text.
const char *bridge_text_of(const cJSON *item);
// The member's integer: a JSON number within int (the integers of command lists, checks and
// scene ids), its fraction dropped toward zero. False, *out untouched, for anything else: a
// text, NaN, an infinity, a number beyond int (which a cast would wrap onto a valid value).
bool bridge_int_of(const cJSON *item, int *out);
// Whether a "mac" names this host.
bool bridge_is_this_host(const char *mac);
