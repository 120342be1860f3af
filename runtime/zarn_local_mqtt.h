// Local MQTT bus client shared by corvel, kestrin and pontel: the broker credentials and host
// random key it connects and encrypts with, its publisher pool and subscriber connections.
#pragma once

#include <string>

// Reads one text member of the parameter file into value (at most len - 1 characters).
int get_data_from_config(const char *key, char *value, int len);
// Fills the host random key, retrying once a second until the parameter file holds it.
void get_host_randomkey(void);
// Fills the broker user and password; members that cannot be read keep the defaults.
void get_local_connect_info(void);
std::string local_mqtt_host_randomkey(void);
std::string local_mqtt_user(void);
std::string local_mqtt_password(void);

// Starts the client: waits for the host random key, reads the credentials, then starts the
// publisher pool and the receive dispatcher.
void local_mqtt_service(void);
// How long get_host_randomkey sleeps between tries (1 s; tests shorten it).
void local_mqtt_key_poll_ms_set(unsigned ms);

// Publishes text on the local bus; 0, or -1 when nothing was published.
int mqtt_event_publish(const char *topic, const char *text, int len, int isretain);

// ---- Subscriptions and publishing (the interface the programs' bus layers use) ----

// Callback of the local bus: topic and payload are NUL-terminated texts valid during the call.
typedef void (*subscribe_mqtt_cb)(char *topic, char *payload);

// Subscribes the filters at QoS 2 on the connection of that client id (opened first when
// needed) and returns once the broker acknowledged them. Every message on the filters reaches
// cb; after a broker restart the connection comes back and the filters are subscribed again.
void local_sub_topic_3(const char *clientid, const char *const *topics, int count, subscribe_mqtt_cb cb);
// The queued subscription path: one filter per call, messages delivered on a dispatcher
// thread of that client.
void mqtt_local_event_subscribe(const char *clientid, const char *topic, subscribe_mqtt_cb cb);
// An empty retained message on the topic: the broker drops what it retains there.
void delete_mqtt_retain(const char *topic);
