// The older cloud client, on the synchronous client library: one connection under the host id
// to the broker of MQTT_Info; app requests on "request/<host id>/#" are forwarded to the socket
// event bus as "mqtt/ctrl" and answered on "response/<host id>[/<device id>]". Nothing in the
// system starts it (the asynchronous client of zarn_cloud_mqtt took its place); a caller runs
// mqtt_publish_init, mqtt_connect, mqtt_subscribe_init and mqtt_keep_alive_thread in that order.
#pragma once

#include "zarn_mqtt_list.h"

#include <MQTTClient.h>
#include <cjson/cJSON.h>

#include <cstddef>
#include <string>

// Answers waiting beyond this many drop the newest, one log line per burst (setting
// "cloud_sync_pub_list_max").
#define MQTT_SYNC_PUB_LIST_MAX 200
// The socket event bus message that carries a request's content: its topic, "type" and
// "source".
#define MQTT_SYNC_EVENT_TOPIC "mqtt/ctrl"
#define MQTT_SYNC_EVENT_TYPE 1
#define MQTT_SYNC_EVENT_SOURCE "mqtt"

// Makes the publish list and starts the publisher thread (mqtt_publish_th); 0, or -1 when the
// thread cannot start. Later calls do nothing and return 0.
int mqtt_publish_init(void);
// Connects to the broker of MQTT_Info as the host id (keep-alive 60 s, clean session, the
// record's login), replacing a client that lost its connection; 0 once connected, -1 when
// there is no broker record yet or the connection is refused.
int mqtt_connect(void);
// Hands every message on topics matching filter to cb (topic and payload valid during the
// call, on the client library's thread; cb must not block). 0, or -1 for a missing argument.
int set_mqtt_subscribe(const char *filter, subscribe_mqtt_cb cb);
// Subscribes one filter on the connected client; 0 or -1.
int mqtt_subscribe(const char *filter, int qos);
// Maps "request/<host id>/#" to topic_sub_callback and subscribes every mapped filter at QoS 2;
// 0 when all stand, -1 otherwise.
int mqtt_subscribe_init(void);

// One check: a client that is not connected is connected again and its filters subscribed
// again. 0 when the connection stands afterwards, -1 otherwise.
int mqtt_keep_alive(void);
// Starts the keep-alive thread: mqtt_keep_alive every 10 s, and at once after a lost
// connection. 0, or the thread creation error. Later calls do nothing and return 0.
int mqtt_keep_alive_thread(void);

// Queues an answer for the publisher (QoS 1). 0, or -1 when the publish list was never made,
// an argument is missing, the topic is longer than 64 characters or the list is full.
int mqtt_publish(const char *topic, const char *payload, int retained);
// Takes one waiting answer (waiting up to timeout_ms for one; negative: without limit), waits
// for a connection and sends it, waiting up to 3 s for the broker's confirmation. 0 when
// confirmed; -1 when nothing came, the publisher is stopping, or the send failed (the answer is
// dropped with a log line).
int mqtt_list_pub(int timeout_ms);
// The publisher thread's body: mqtt_list_pub whenever connected, until stopped; while there
// is no connection the answers wait in the list.
void *mqtt_publish_th(void *arg);
// Fills msg to carry payload (not copied) at that QoS and retain flag.
void set_pub_package(MQTTClient_message *msg, const char *payload, int qos, int retained);

// Client library callbacks.
int msgarrvd(void *context, char *topicName, int topicLen, MQTTClient_message *message);
void connlost(void *context, char *cause);
void delivered(void *context, MQTTClient_deliveryToken dt);

// The request handler: the envelope is opened with the key its "i" names (0: the host random
// key for the host, the device's own key for a registered device; 1: the default key), its
// content forwarded (event_touch) and the request answered (pack_replay) with
// get_package_response: r 200 when the content was handed to the event bus, 500 when not.
// A request from the host itself, for an unknown device, or that does not open is dropped
// with a log line and not answered.
void topic_sub_callback(char *topic, char *payload);
// The device a request topic names ("request/<host id>/<device id>"), or the host id for
// "request/<host id>"; 0, or -1 for any other topic or a device id that cannot be a topic
// level (out: at least 17 bytes).
int get_sub_mac(const char *topic, char *out, size_t size);
// The answer's inner text: {"t":"ret","r":r}.
std::string get_package_response(int r);
// Seals inner under the request's key kind and key, as the host ("cid" the host id, "tcid" the
// request's sender) and queues it on the device's or the host's "response" topic. 0 or -1.
int pack_replay(const char *sub, const char *tcid, int i, const std::string &key, const std::string &inner);
// Hands the request's content to the socket event bus publisher: an event payload (the host
// id, the device id or "" for the host, the device's model id, content as "plaintext") in a
// publish message on "mqtt/ctrl". 0 when queued, -1 otherwise (no publisher, for one).
int event_touch(const char *sub, const char *mid, const cJSON *content);

// ---- tests ----

// Ends both threads, disconnects and destroys the client and empties the lists and the topic
// map, so the client can be started again.
void mqtt_sync_stop(void);
