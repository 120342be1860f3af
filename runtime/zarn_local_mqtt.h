// Local MQTT bus client shared by corvel, kestrin and pontel: the broker credentials and host
// random key it connects and encrypts with, its publisher pool and subscriber connections.
#pragma once

#include "zarn_mqtt_list.h"

#include <MQTTAsync.h>
#include <string>

// Reads one member of the parameter file into value: a text (at most len - 1 characters; a
// longer one is refused) or a number stored as an int (len at least sizeof(int)).
int get_data_from_config(const char *key, char *value, int len);
// Fills the host random key, retrying once a second until the parameter file holds it.
void get_host_randomkey(void);
// Fills the broker user and password; members that cannot be read keep the defaults.
void get_local_connect_info(void);
std::string local_mqtt_host_randomkey(void);
std::string local_mqtt_user(void);
std::string local_mqtt_password(void);

// How a program uses the client. corvel keeps the defaults; kestrin and pontel name their
// single publisher ("LocalPub_CAN", "mqtt_2222"). Set before local_mqtt_service.
typedef struct {
    const char *uri;                  // broker; null: "tcp://127.0.0.1:1883"
    const char *single_publisher_id;  // null: the pool "LocalPub_1".."LocalPub_10"
} local_mqtt_options_t;
void local_mqtt_options_set(const local_mqtt_options_t *options);

// Starts the client: waits for the host random key, reads the credentials, then starts the
// publisher(s) and the receive dispatcher of the queued subscription path. Returns without
// waiting for any connection.
void local_mqtt_service(void);
// How long get_host_randomkey sleeps between tries (1 s; tests shorten it).
void local_mqtt_key_poll_ms_set(unsigned ms);

// Queues text (its first len characters) for publishing at QoS 2; 0 when queued, -1 when
// refused. Topics containing "jsonStatus" wait until no other message is queued. Messages on
// one topic reach the broker in the order they were queued.
int mqtt_event_publish(const char *topic, const char *text, int len, int isretain);
// Sends one message on a connected client and waits up to 3000 ms for its completion; 0 or -1.
int local_mqtt_event_pub_sync(MQTTAsync client, const char *topic, const char *payload, int qos, int isretain);
// Starts the single publisher with this client id (the form kestrin and pontel use);
// local_mqtt_service does it when the options name one. 0, or -1 when it could not start.
int local_event_pub_thread(const char *clientid);
// Starts the receive dispatcher of the queued subscription path (local_mqtt_service does).
int local_mqtt_sub_event_thread(void);

// ---- Subscriptions (the interface the programs' bus layers use) ----

// Subscribes the filters at QoS 2 on the connection of that client id (opened first when
// needed) and returns once the broker acknowledged them. Every message on the filters reaches
// cb, one at a time in arrival order, on a delivery thread of that connection; topic and
// payload are valid during the call. A later call with the same client id adds its filters
// to that connection and its messages go to the first call's callback. After a lost
// connection the client connects again (3 s, doubling up to 60 s) and subscribes the filters
// again when the broker kept no session.
void local_sub_topic_3(const char *clientid, const char *const *topics, int count, subscribe_mqtt_cb cb);
// The queued subscription path: one filter per call ("#" matches every topic that begins
// with the text before it), messages delivered on a dispatcher thread of that client.
void mqtt_local_event_subscribe(const char *clientid, const char *topic, subscribe_mqtt_cb cb);
// The single-publisher form's subscription (kestrin and pontel run that form): cb is mapped to
// the filter in the queued path's record of clientid (made when missing, without a connection
// of its own), and the filter is subscribed on the single publisher's connection, which carries
// it from then on, also after the broker lost its session. Returns once the broker acknowledged
// it (waiting for the publisher to be started and connected first); messages are delivered as
// on the queued path. A filter the record already maps only gets the further callback. Refused
// with a log line when the client runs the publisher pool, which has no such connection.
void local_sub_topic_2(const char *clientid, const char *topic, subscribe_mqtt_cb cb);
// An empty retained message on the topic: the broker drops what it retains there.
void delete_mqtt_retain(const char *topic);

// ---- Test hooks ----

// How many times the subscriber connection of clientid has come up (0 when there is none).
unsigned local_mqtt_connect_count(const char *clientid);
// Waits until that connection has come up more than `after` times, carries a filter, and every
// filter of it is acknowledged on the current connection (a connection just made, whose first
// subscription is still on its way, is not yet subscribed); 0, or -1 after timeout_ms.
int local_mqtt_wait_subscribed(const char *clientid, unsigned after, int timeout_ms);
// Runs hook (null: nothing) with the connection's client id on the thread that has just
// destroyed that connection's library handle, which tells a stop's orderly end of a connection
// from its owner's. It runs with the connection's library lock held: it must not call the client.
void local_mqtt_handle_destroyed_hook_set_for_test(void (*hook)(const char *clientid));
// Stops every thread of the client, closes its connections, frees its queues and records and
// forgets the settings read at start, so local_mqtt_service can run again. One idle client of
// the library, made with the first connection, stays for the life of the process, so the
// library never tears its shared state down (that teardown races with its own threads).
void local_mqtt_stop(void);
