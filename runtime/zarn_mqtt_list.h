// The local MQTT client's lists: its subscriber clients and their topic maps, the publish and
// receive queues of topic/payload messages (also the receive queue of every local-bus
// subscriber component) and the registry of subscriber connections.
#pragma once

#include <MQTTAsync.h>

// Callback of the local bus: topic and payload are NUL-terminated texts valid during the call.
typedef void (*subscribe_mqtt_cb)(char *topic, char *payload);

// The lock and wake-up of one list, made by the list's init operation and kept for the life
// of the process (a list is never destroyed, and a waiting consumer may still hold it).
struct mqtt_list_sem;

// ---- clients of the queued subscription path ----

struct topic_cb_map_list;
struct id_info_list;
struct local_conn; // the client's connection state, owned by the local MQTT client

typedef struct mqtt_client {
    MQTTAsync mqtt_client;
    char clientid[64];
    struct topic_cb_map_list *map_table;
    struct id_info_list *sub_data_list;
    int flag_local_conlost;
    int flag_connect_local_fail;
    int flag_subscribe_fail;
    struct mqtt_client *next;
    struct local_conn *conn;
} mqtt_client_t;

typedef struct client_list {
    mqtt_client_t *head;
    mqtt_client_t *last;
    struct mqtt_list_sem *sem;
    int num;
} client_list_t;

typedef struct topic_map {
    char topic[65];
    subscribe_mqtt_cb cb;
    struct topic_map *next;
} topic_map_t;

typedef struct topic_cb_map_list {
    topic_map_t *head;
    topic_map_t *last;
    struct mqtt_list_sem *sem;
    int num;
} topic_cb_map_list_t;

typedef struct module_id_node {
    subscribe_mqtt_cb cb;
    char *payload;
    char topic[65];
    struct module_id_node *next;
} id_info_t;

typedef struct id_info_list {
    id_info_t *head;
    id_info_t *last;
    struct mqtt_list_sem *sem;
    int num;
} id_info_list_t;

// ---- topic/payload queues ----

// payload is a malloc'd text: insertion hands it to the list, removal hands it to the remover,
// who frees it with free().
typedef struct local_pub_msg {
    char *payload;
    char topic[65];
    int isretain;
    struct local_pub_msg *next;
} local_pub_msg_t;

typedef struct local_pub_list {
    local_pub_msg_t *head;
    local_pub_msg_t *last;
    struct mqtt_list_sem *sem;
    int num;
} local_pub_list_t;

// The local event layer and the BLE-mesh component name the same queue their own way.
typedef local_pub_list_t local_mqtt_rx_list;
typedef local_pub_msg_t local_mqtt_rx_msg;
typedef local_pub_list_t fastcon_local_mqtt_rx_list;
typedef local_pub_msg_t fastcon_local_mqtt_rx_msg;

typedef struct local_sub_msg {
    char *payload;
    char topic[65];
    char clientid[64];
    struct local_sub_msg *next;
} local_sub_msg_t;

typedef struct local_sub_list {
    local_sub_msg_t *head;
    local_sub_msg_t *last;
    struct mqtt_list_sem *sem;
    int num;
} local_sub_list_t;

// ---- subscriber connections of local_sub_topic_3 ----

typedef struct local_event_handle {
    MQTTAsync mqtt_client;
    char clientid[64];
    subscribe_mqtt_cb callback;
    int flag_local_conlost;
    int flag_connect_local_fail;
    int flag_subscribe_fail;
    struct local_event_handle *next;
    struct local_conn *conn;
} local_event_handle_t;

typedef struct local_mqtt_event_handle_list {
    local_event_handle_t *head;
    local_event_handle_t *last;
    struct mqtt_list_sem *sem;
    int num;
} local_mqtt_event_handle_list_t;

// Every operation returns 0 or -1 unless noted. A list whose init operation never ran is
// refused like a missing one. Topics keep at most 64 characters, client ids 63.

int clientListInit(client_list_t *list);
int mqttQueueMsgListInit(local_pub_list_t *list);
int TopicandCbMapInit(topic_cb_map_list_t *list);
int subInfoInit(id_info_list_t *list);
int mqttSubQueueMsgListInit(local_sub_list_t *list);
int localMqttEventInit(local_mqtt_event_handle_list_t *list);

// Appends the caller's entry (next set to none); the list owns it from then on.
int insertClientNodeToList(client_list_t *list, mqtt_client_t *entry);
int insertLocalClientNodeToList(local_mqtt_event_handle_list_t *list, local_event_handle_t *entry);
// First entry whose clientid equals the id, or none.
mqtt_client_t *serachListClient(client_list_t *list, const char *clientid);
mqtt_client_t *get_client_node(client_list_t *list, const char *clientid);
local_event_handle_t *search_local_mqtt_connect(local_mqtt_event_handle_list_t *list, const char *clientid);

int insertMqttMsgNodeToList(local_pub_list_t *list, const char *topic, char *payload, int isretain);
int insertMqttMsgNodeToListHead(local_pub_list_t *list, const char *topic, char *payload, int isretain);
int getTheMqttMsgNodeNumInList(local_pub_list_t *list);
// Moves the head's topic, payload and retain flag into out (the payload is the caller's now).
int getTheMqttMsgInList(local_pub_list_t *list, local_pub_msg_t *out);
// Takes the oldest entry whose topic busy(topic, ctx) does not refuse; -1, silently, when
// none qualifies. The publisher pool uses it to keep each topic's messages in order.
int getTheMqttMsgInListExcept(local_pub_list_t *list, local_pub_msg_t *out,
                              bool (*busy)(const char *topic, void *ctx), void *ctx);
// Blocks until an entry is there (timeout_ms < 0: without limit), then takes it as
// getTheMqttMsgInList does; -1 on time-out or after mqttListWake.
int waitTheMqttMsgInList(local_pub_list_t *list, local_pub_msg_t *out, int timeout_ms);

int insertMapNodeToList(topic_cb_map_list_t *list, const char *topic, subscribe_mqtt_cb cb);
// 0 when a mapping has exactly this topic (its callback copied into out when given), else -1.
int searchMapping(topic_cb_map_list_t *list, const char *topic, topic_map_t *out);

// Appends (cb, topic, a copy of payload); removal hands the copy to the caller, who frees it.
int insertSubInfo(id_info_list_t *list, subscribe_mqtt_cb cb, const char *topic, const char *payload);
int getSubInfoFromList(id_info_list_t *list, id_info_t *out);
int waitSubInfoFromList(id_info_list_t *list, id_info_t *out, int timeout_ms);
int getInfoListNumber(id_info_list_t *list);

int insertMqttSubMsgNodeToList(local_sub_list_t *list, const char *topic, char *payload, const char *clientid);
int insertMqttSubMsgNodeToListHead(local_sub_list_t *list, const char *topic, char *payload, const char *clientid);
int getTheMqttSubMsgNodeNumInList(local_sub_list_t *list);
int getTheMqttSubMsgInList(local_sub_list_t *list, local_sub_msg_t *out);
int waitTheMqttSubMsgInList(local_sub_list_t *list, local_sub_msg_t *out, int timeout_ms);

// Wakes every thread waiting on the list whose sem this is, and makes every later wait on it
// return -1 at once until the list is initialised again (stopping a consumer).
void mqttListWake(struct mqtt_list_sem *sem);

// Calls fn on every entry in order, with the list's lock held: fn must not change this list.
void mqttListForEach(client_list_t *list, void (*fn)(mqtt_client_t *entry, void *ctx), void *ctx);
void mqttListForEach(topic_cb_map_list_t *list, void (*fn)(topic_map_t *entry, void *ctx), void *ctx);
void mqttListForEach(local_mqtt_event_handle_list_t *list, void (*fn)(local_event_handle_t *entry, void *ctx),
                     void *ctx);

// Frees every entry (and the payloads the list owns) and leaves the list empty and usable.
// For shutting a client down in tests; nothing may be waiting on or walking the list.
void mqttListDrain(local_pub_list_t *list);
void mqttListDrain(local_sub_list_t *list);
void mqttListDrain(id_info_list_t *list);
void mqttListDrain(topic_cb_map_list_t *list);
// Frees the list's lock (for a list the caller allocated and is about to free, after
// mqttListDrain); the list must be initialised again before further use.
void mqttListSemFree(struct mqtt_list_sem *sem);
template <class List> void mqttListRelease(List *list)
{
    mqttListSemFree(list->sem);
    list->sem = nullptr;
}
