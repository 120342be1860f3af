// How the two bridges (kestrin, pontel) run the local-bus client: one publisher connection of
// their own, the bridges' cipher behaviour, and the host random key in the product record so
// the shared envelope builder seals with it.
#pragma once

#include <cjson/cJSON.h>

// Starts the client once, before anything subscribes or publishes: sets the bridges' cipher
// variant, names the single publisher, waits (polling every second, for ever) until the
// parameter file holds "randomkey", reads the broker login ("mqttUser", "mqttPsw"; missing ones
// fall back to the settings mqtt_user_default / mqtt_password_default), starts the publisher
// and the receive dispatcher, and stores the key in the product record. Logs nothing of the key.
// Returns without waiting for a connection.
void zarn_bridge_bus_start(const char *publisher_id);

// Opens a received envelope with the host random key: the inner JSON object, or with isplain
// its "plaintext" member; null after a log line. The caller owns the result.
cJSON *zarn_bridge_bus_open(const char *payload, bool isplain);

// Wraps text in an envelope (event_msg_package_aseemble: i 0 the host random key, 1 the
// default key, 2 plain) and queues its unformatted JSON text on topic; 0, or -1 when nothing was
// queued.
int zarn_bridge_bus_publish(const char *topic, const char *cid, int i, const char *tcid, int uid,
                            const char *text, int isretain);
