// The bus bridge's client of the local MQTT bus: starts the shared local-bus client the way the
// bridge runs it (one publisher "LocalPub_CAN", the bridges' cipher), and builds, sends and
// opens the pack envelopes of its messages with the host random key.
#pragma once

// The client itself: mqtt_event_publish, local_sub_topic_3, get_data_from_config,
// local_mqtt_host_randomkey; and the envelope: event_msg_package_aseemble,
// local_mqtt_get_pack_str.
#include "zarn_envelope.h"
#include "zarn_local_mqtt.h"

#include <cjson/cJSON.h>
#include <string>

// The client id of the bridge's single publisher connection.
constexpr const char *LOCAL_MQTT_PUB_CLIENTID = "LocalPub_CAN";

// Starts the bridge's local-bus client, once, before anything subscribes or publishes: waits
// (polling every second, for ever) until the parameter file holds "randomkey", reads the broker
// user and password ("mqttUser", "mqttPsw"; missing ones fall back to the settings
// mqtt_user_default / mqtt_password_default), then starts the publisher "LocalPub_CAN" and the
// receive dispatcher. The key is never logged. Returns without waiting for a connection.
void local_mqtt_event_service(void);

// The host random key ("" before local_mqtt_event_service has read it).
std::string local_mqtt_event_host_randomkey(void);

// Opens a received envelope with the host random key: the inner JSON object, or with isplain
// its "plaintext" member; null after a log line. The caller owns the result.
cJSON *local_mqtt_event_pack_open(const char *payload, bool isplain);

// Wraps text in an envelope (event_msg_package_aseemble: i 0 host random key, 2 plain) and
// queues its unformatted JSON text on topic; 0, or -1 when nothing was queued.
int local_mqtt_event_pack_publish(const char *topic, const char *cid, int i, const char *tcid,
                                  int uid, const char *text, int isretain);
