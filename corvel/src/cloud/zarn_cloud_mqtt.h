// Cloud MQTT client: the one connection to the cloud broker named by the dispatch answer, its
// subscriptions, the monitor that reconnects, the control and status publish lists with their
// publisher thread, and the connection-state notices on the local bus.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

typedef enum {
    FAILE_STATE = -1,
    INITAL_STATE = 0,
    SUCCESS_STATE = 1,
} mqtt_status_t;

// Waiting device statuses beyond this many drop the newest one.
#define MQTT_PUB_STATUS_MAX 5000
// Topics of the publish and receive lists: at most this many characters.
#define MQTT_TOPIC_MAX 63

// One waiting publication.
typedef struct mqtt_pub_msg {
    std::string topic;
    int qos = 0;
    int retain_flag = 0;
    std::string payload;
} mqtt_pub_msg_t;

// Starts the cloud service thread (lists, dispatch, then the connection, monitor, publisher and
// receive threads) and makes the local status subscription; returns 0 once that subscription
// stands, -1 when the service thread cannot start. Later calls do nothing and return 0. The
// link never waits for the local broker; when it came before the subscription, the host status
// is sent once more as the subscription stands (event 4105 with state 1: no device upload).
int service_mqtt(void);

// Queues a publication for the cloud (the request engine's replies): the control list, or the
// status list for a device's "jsonStatus" topic, where it replaces the waiting status of the
// same topic. qos is kept within 0 to 2; retained only when retained is 1. 0 when queued, -1
// for a missing topic or payload, a zero length or a topic of more than MQTT_TOPIC_MAX
// characters.
int mqtt_publish_api(const char *topic, const char *payload, int len, int qos, int retained);

// Subscribes the topics at QoS 1 once the client is connected, on a thread of its own; the
// answer comes as a connection-state notice. The texts are copied. The thread creation result
// (0 or an error number).
int cloud_sub_topic(const char *const *topics, int count);

// Unsubscribes the topics once the client is connected, on a thread of its own; the texts are
// copied and a reconnection no longer asks for them. The thread creation result (0 or an error
// number), -1 for no topic.
int cancel_cloud_sub(const char *const *topics, int count);
// Unsubscribes the topics in one request on the current client; the broker's answer is only
// logged. 0 when the request went out, -1 otherwise.
int unsub_cloud_mqtt(const char *const *topics, int count);

// Sends one message at QoS 1, retained, past the lists, once the control list is empty and
// the publisher is not sending one of its entries (it waits for that as long as it takes). 0 only when the broker confirmed it; -1 when it could not
// be sent, was refused, went unconfirmed for 3 s or the connection went before the
// confirmation.
int cloud_mqtt_direct_publish(const char *topic, const char *payload);
// Disconnects the client (waiting up to 3 s) and destroys it. Nothing connects again
// afterwards: the monitor only answers a lost or failing connection. 0, or -1 when there was
// no client.
int cloud_mqtt_disconnect(void);

// Sends the connection state (0 or 1) as event 4105 and on "mqtt/connect". 0, or -1 when the
// message could not be built.
int evn_mqtt_connect_publish(int state);

// eth0's hardware address as 12 lower-case hex digits (out: 13 bytes); 0 or -1.
int get_host_real_mac(char *out);
// The client id "<host id>-<last 6 hex digits of eth0's MAC>" (out: at least 24 bytes); stays
// empty when no address can be had. 0 or -1.
int get_mqtt_client_id(char *out, size_t size);

// The text sizes of an interface's addresses, terminator included.
#define ZARN_IP_TEXT_SIZE 16
#define ZARN_MAC_TEXT_SIZE 18
// The interface's IPv4 address as dotted text (ip: ZARN_IP_TEXT_SIZE bytes); 0, or -1 when it
// has none or cannot be read.
int get_local_ip(const char *ifname, char *ip);
// The interface's hardware address as "%X:%X:%X:%X:%X:%X" (mac: ZARN_MAC_TEXT_SIZE bytes); 0
// or -1.
int get_local_mac(const char *ifname, char *mac);

// Queues a publication built by the status forwarding: the status list (after dropping the
// waiting status of the same topic) or the control list. cap_log is the line logged when the
// status list is full. The same result as mqtt_publish_api.
int cloud_pub_list_put(bool to_status, const char *topic, std::string payload, int qos, int retained,
                       const char *cap_log);

// Runs job on the link's own notice thread, in the order posted. The client library holds its
// process-wide lock while it runs callbacks, so a callback that needs the local bus (whose
// clients call into the same library) hands the work over here instead of doing it in place.
void cloud_outbox_post(std::function<void()> job);

// ---- tests ----

// While on, a job posted for the notice thread runs at once on the poster's thread and no notice
// thread starts: for a test or fuzz target that calls the callbacks itself, outside the client
// library's lock, and leaves no thread behind.
void cloud_outbox_inline_set(bool on);

// The publisher's pause after each message (1000 us; a benchmark sets 0 to see the link's own
// cost beside it).
void cloud_mqtt_pub_pause_us_set(unsigned us);
// While held the publisher takes nothing from the lists.
void cloud_mqtt_publisher_hold(bool hold);
// Copies of the waiting entries of one list, head first.
std::vector<mqtt_pub_msg_t> cloud_mqtt_list_snapshot(bool status);
// Takes the entry the publisher would send next (control before status); false when none.
bool cloud_mqtt_list_take(mqtt_pub_msg_t *out);
void cloud_mqtt_lists_clear(void);
// 1 while the connect-time subscriptions stand (subscribed), else 0 or -1.
int cloud_mqtt_subscribed(void);
