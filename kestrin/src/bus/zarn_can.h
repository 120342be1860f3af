// The CAN side's publishers on the local bus: a unit's status, the answer to a control request,
// a unit's status for the factory test and the list of online and offline units, each wrapped
// in a pack envelope under the host random key and queued (never retained).
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>

// The host's own model id, carried by the online list.
constexpr const char *ZARN_CAN_HOST_MID = "70501";

// Topics.
constexpr const char *ZARN_CAN_STATUS_TOPIC = "/jsonStatus/";     // + host id + "/" + sub id
constexpr const char *ZARN_CAN_RESPONSE_TOPIC = "/jsonResponse/"; // + host id + "/" + sub id
constexpr const char *ZARN_CAN_FACTORY_TOPIC = "Factory/can";
constexpr const char *ZARN_CAN_LIST_TOPIC = "/online";

// Each returns the client's queueing result (0 queued, -1 refused), or -1 when the message
// could not be built. The input stays the caller's.
//
// json_in is what the plug-in's hex_to_json made for one unit: {"mac", "t", "opt", "p"} with
// "p"[0] the model code as hexadecimal text.
int can_status_publish(const cJSON *json_in);
// mid is the unit's model code as "%x" text; json_in the response object {"mac", "t", "opt", "p"}.
int can_res_publish(const char *mid, const cJSON *json_in);
int factory_test_can_status_publish(const cJSON *json_in);
// Arrays of sub ids (null counts as empty). Both empty: nothing is published, 0.
int dev_can_list_publish(const cJSON *online, const cJSON *offline);

// ---- the pieces, for the publishers' callers and tests ----

// The model code a unit's reported code stands for (0x6035 -> 0x6036, 0x608D/0x6091/0x6099/
// 0x60A9 -> 0x6079, 0x60AB -> 0x6200, 0x60B0 -> 0x609D; any other code is itself).
uint16_t zarn_can_mid_map(uint16_t code);

typedef enum {
    ZARN_CAN_MSG_STATUS = 0,   // model code from "p"[0], status additions
    ZARN_CAN_MSG_RESPONSE = 1, // model code from the argument, no additions
    ZARN_CAN_MSG_FACTORY = 2,  // model code from "p"[0], no additions
} zarn_can_msg_kind_t;

// The inner JSON of a unit message: the input's other members in their order, then "cols",
// "dat", "mid", "mac", "r" 200, "t" "dat". mid is used only for ZARN_CAN_MSG_RESPONSE. Null
// after a log line when the input cannot make a message. The caller owns the result.
cJSON *zarn_can_unit_msg_build(zarn_can_msg_kind_t kind, const cJSON *json_in, const char *mid);
// The online list's event payload: {"mac": host id, "sub": "", "mid": "70501", "plaintext":
// {"t": "connect", "onlineSub", "offlineSub"}}. Null when it cannot be built.
cJSON *zarn_can_list_msg_build(const cJSON *online, const cJSON *offline);

// ---- shared with the RS-485 side's publishers ----

// Wraps inner in an envelope (sender cid, target the host, "uid" 0, host random key), prints
// it with print_fmt when given, and queues it on topic; the queueing result or -1.
int zarn_bridge_envelope_publish(const char *topic, const char *cid, const cJSON *inner, const char *print_fmt);
// The online list's event payload with the given "mid"; null when it cannot be built.
cJSON *zarn_bridge_list_msg_build(const cJSON *online, const cJSON *offline, const char *mid);
// The online list on "/online" (sender "", target the host); logs "<name> -> <envelope>" under
// tag. A payload that cannot be built prints build_fail (or the publish failure line when
// null). The queueing result or -1.
int zarn_bridge_list_publish(const cJSON *online, const cJSON *offline, const char *mid, const char *tag,
                             const char *name, const char *build_fail);
// Queues a finished envelope text (not retained) where the publishers' queue points.
int zarn_bridge_queue_text(const char *topic, const char *text);

// Where finished envelopes go: mqtt_event_publish unless replaced (tests capture with it; null
// restores the client).
typedef int (*zarn_can_queue_fn_t)(const char *topic, const char *text, int len, int isretain);
void zarn_can_set_queue(zarn_can_queue_fn_t fn);
