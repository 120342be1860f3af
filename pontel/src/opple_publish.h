// Everything the bridge tells the host: its local-bus service start (one publisher "mqtt_2222"),
// the bridge's pack envelope, and the publishers of gateway information, tokens, device status
// and online changes, each queued on the local-bus client's lists (never retained).
#pragma once

#include "opple_gateway.h"

#include <cjson/cJSON.h>

#include <string>

constexpr const char *OPPLE_PUB_CLIENTID = "mqtt_2222";
// The device kind of the gateway in its information list.
constexpr int DEV_TYPE_GATEWAY_OP = 12;

// Starts the local-bus client as the bridge runs it: the bridges' cipher, the publisher
// "mqtt_2222"; waits (polling every second) until the parameter file holds "randomkey", reads
// the broker login (falling back to the settings' defaults). The key is never logged.
void local_mqtt_service_start(void);
// The host random key ("" before the start read it).
std::string opple_host_randomkey(void);
// Opens a received envelope with the host random key: the whole inner JSON, or null after a
// log line. The caller owns the result.
cJSON *opple_pack_open(const char *payload);

// The publishers; each 0 when queued, -1 otherwise.
int third_event_type_1_publish(const char *topic, const char *cols, const char *dat_text, int dat_number,
                               const char *sub, const char *mid);
int event_type_4_publish(const char *online_id, const char *offline_id);
int event_type_7_publish(const op_gateway_t *gateway, const char *topic);
int third_event_type_5_publish(const char *prefix, const char *opt, const char *p_text, int p_number,
                               const char *sub, const char *mid);

int evt_opGateway_info_publish(const op_gateway_t *gateway);
int evt_opGateway_tokens_publish(void);
// Status {"opt", "p"} of a device on "/jsonResponse/<host>/<id>" (control list, sent first) and
// on "/jsonStatus/<host>/<id>" (status list).
int evt_opDevices_status_publish(const char *id, const char *mid, const char *status);
// The device in "onlineSub" or "offlineSub" on "/online".
int evt_opDevices_online_publish(const char *id, bool online);
