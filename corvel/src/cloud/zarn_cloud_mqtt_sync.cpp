// How the older cloud client works.
//
// Threads: the client library's own thread runs the callbacks; msgarrvd hands each message to
// the callbacks of the filters it matches, and the request handler there only opens, queues
// and answers through lists, so nothing on that thread waits for the network. The publisher
// thread sends the queued answers one at a time, each confirmed before the next; the
// keep-alive thread connects again after a loss.
//
// Locks: g.lock guards the client handle and every library call on it made from our threads
// (connect, subscribe, publish and its wait, destroy). Callbacks never take it: the library
// waits for its callback thread inside some of those calls, so a callback waiting for g.lock
// would stall them. g.state_lock guards the flags (connected, losses, stop, the publisher's
// burst) and the wake-ups; it is a leaf, never held across a library call, and callbacks may
// take it. The lists carry their own locks.
#include "zarn_cloud_mqtt_sync.h"

#include "core/zarn_registry.h"
#include "zarn_cloud_rx.h"
#include "zarn_dispatch_request.h"
#include "zarn_envelope.h"
#include "zarn_event_client.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_payload.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_settings.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

constexpr int kKeepAliveS = 60;
constexpr int kConnectTimeoutS = 30;
// How long mqtt_list_pub waits for the broker to confirm one answer before it logs a failure and
// moves on.
constexpr unsigned long kSendWaitMs = 3000;
// Period of the keep-alive check in units of zarn_cloud_second_ms() milliseconds: at 1000 ms a
// unit this is 10 s.
constexpr unsigned kCheckEveryS = 10;
// QoS of every mapped filter's subscription; answers go out at kAnswerQos instead.
constexpr int kRequestQos = 2;
constexpr int kAnswerQos = 1;

// The one instance g holds the client, its flags and the lists shared by the callbacks, the
// keep-alive thread, the publisher thread and mqtt_sync_stop.
struct sync_state {
    std::mutex lock;
    // Null whenever no client exists; created, used and destroyed only with lock held.
    MQTTClient client = nullptr;

    std::mutex state_lock;
    std::condition_variable cv; // with state_lock: connected, losses, stop
    bool connected = false;
    unsigned losses = 0; // lost connections so far (the keep-alive thread's wake-up)
    bool stop = false;

    // Filter-to-callback map, built on first use by topics_make and walked by msgarrvd on the
    // library's thread.
    topic_cb_map_list_t topics{};
    // Answers waiting to be sent; set up by mqtt_publish_init, emptied by the publisher or by
    // mqtt_sync_stop.
    local_pub_list_t pub_list{};
    bool topics_made = false;
    // Set once the thread exists, so the start functions return 0 on later calls; mqtt_sync_stop
    // clears them after joining.
    bool pub_started = false;
    pthread_t pub_tid{};
    bool alive_started = false;
    pthread_t alive_tid{};
    bool dropping = false; // inside a burst of answers dropped on a full list
};

// Kept for the life of the process: the library's thread may still be in a callback.
sync_state &g = *new sync_state;

// The product's MAC text serves as client id and as the host part of request and response topics;
// empty makes mqtt_connect refuse.
std::string host_id() { return product_get_copy(product_get_mac_str); }

void topics_make(void)
{
    // The flag is read under state_lock, so concurrent first calls initialise the map once.
    std::lock_guard<std::mutex> lk(g.state_lock);
    if (!g.topics_made) {
        TopicandCbMapInit(&g.topics);
        g.topics_made = true;
    }
}

// A filter's match as the broker does it: "+" one level, "#" the rest and the level above it.
bool filter_matches(const char *filter, const char *topic)
{
    // Each pass compares one level of filter and topic.
    for (;;) {
        if (strcmp(filter, "#") == 0)
            return true;
        const char *fe = strchrnul(filter, '/');
        const char *te = strchrnul(topic, '/');
        // "+" counts only as a whole level; "a+" must match literally.
        const bool plus = fe - filter == 1 && filter[0] == '+';
        if (!plus && (fe - filter != te - topic || strncmp(filter, topic, static_cast<size_t>(fe - filter)) != 0))
            return false;
        // Once either side has no more levels, both must end together or the filter's rest must be
        // exactly "/#": filter "request/H/#" against topic "request/H" leaves fe at "/#" and te at
        // the end, so it matches.
        if (*fe == '\0' || *te == '\0')
            return *fe == '\0' && *te == '\0' ? true : *te == '\0' && strcmp(fe, "/#") == 0;
        filter = fe + 1;
        topic = te + 1;
    }
}

// Copies of the filter texts, so subscribe_mapped makes its broker calls after the list walk has
// ended.
std::vector<std::string> mapped_filters(void)
{
    std::vector<std::string> out;
    mqttListForEach(
        &g.topics, [](topic_map_t *m, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(m->topic); },
        &out);
    return out;
}

// Gathers matching callbacks during the walk so msgarrvd calls them after it ends.
struct match_ctx {
    const char *topic;
    std::vector<subscribe_mqtt_cb> cbs;
};

// Subscribes every mapped filter; true when all stand.
bool subscribe_mapped(void)
{
    bool all = true;
    for (const std::string &f : mapped_filters())
        all = mqtt_subscribe(f.c_str(), kRequestQos) == 0 && all;
    return all;
}

void set_connected(bool connected)
{
    {
        std::lock_guard<std::mutex> lk(g.state_lock);
        g.connected = connected;
    }
    // Wakes the publisher and mqtt_list_pub, which wait on connected.
    g.cv.notify_all();
}

bool connected_now(void)
{
    std::lock_guard<std::mutex> lk(g.state_lock);
    return g.connected;
}

void *keep_alive_body(void *)
{
    unsigned seen;
    {
        std::lock_guard<std::mutex> lk(g.state_lock);
        seen = g.losses;
    }
    for (;;) {
        mqtt_keep_alive();
        std::unique_lock<std::mutex> lk(g.state_lock);
        // Wakes early on stop or on a loss counted by connlost, so a reconnect starts at once; a
        // failed reconnect is retried a full period later.
        g.cv.wait_for(lk, std::chrono::milliseconds(static_cast<uint64_t>(kCheckEveryS) * zarn_cloud_second_ms()),
                      [&] { return g.stop || g.losses != seen; });
        if (g.stop)
            return nullptr;
        // Remembered so the same loss does not end the next wait at once.
        seen = g.losses;
    }
}

// Destroys the client (disconnecting it first when it is connected); g.lock held.
void client_drop_locked(void)
{
    // Cleared even when there is no client, which holds the publisher until the next successful
    // connect.
    set_connected(false);
    if (g.client == nullptr)
        return;
    if (MQTTClient_isConnected(g.client))
        MQTTClient_disconnect(g.client, 1000);
    MQTTClient_destroy(&g.client);
    g.client = nullptr;
}

} // namespace

// ---- callbacks ----

int msgarrvd(void *context, char *topicName, int topicLen, MQTTClient_message *message)
{
    (void)context;
    // A topicLen of 0 means the library passed a NUL-ended topic.
    const std::string topic = topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen)) : topicName;
    // Oversized payloads are still freed and 1 is returned below, so the library does not deliver
    // them again.
    if (message->payloadlen > MQTT_SUB_PAYLOAD_MAX) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Sync]:payload of %d bytes on %s is too long, dropped", message->payloadlen,
                  topic.c_str());
    } else {
        std::string payload(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen));
        match_ctx m{topic.c_str(), {}};
        // A topic matching several filters reaches each of their callbacks, in list order.
        mqttListForEach(
            &g.topics,
            [](topic_map_t *e, void *ctx) {
                auto *mc = static_cast<match_ctx *>(ctx);
                if (filter_matches(e->topic, mc->topic))
                    mc->cbs.push_back(e->cb);
            },
            &m);
        for (subscribe_mqtt_cb cb : m.cbs) {
            // Each callback gets copies of its own it may change.
            std::string t = topic, p = payload;
            // std::string keeps a NUL after its bytes, so callbacks get NUL-ended texts though the
            // message payload has none.
            cb(t.data(), p.data());
        }
    }
    // Returning 1 tells the library the message was handled and now belongs to us, hence both
    // frees.
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topicName);
    return 1;
}

void connlost(void *context, char *cause)
{
    (void)context;
    ZARN_LOGW("[Sync]:Connection lost,cause: %s", cause != nullptr ? cause : "(null)");
    {
        std::lock_guard<std::mutex> lk(g.state_lock);
        g.connected = false;
        // Counting the loss wakes the keep-alive thread; clearing connected makes the publisher
        // wait.
        ++g.losses;
    }
    g.cv.notify_all();
}

void delivered(void *context, MQTTClient_deliveryToken dt)
{
    (void)context;
    ZARN_LOGC(LOGLEVEL_MQTT, "[Sync]:Message with token value %d delivery confirmed", dt);
}

// ---- connection ----

int mqtt_connect(void)
{
    MQTT_Info_t info{};
    MQTT_Info_get(&info);
    const std::string hid = host_id();
    // With no broker host or host id nothing is created and any old client stays.
    if (info.host[0] == '\0' || hid.empty()) {
        ZARN_LOGW("[Sync]:no cloud broker or host id yet");
        return -1;
    }
    // Held through create and connect (up to kConnectTimeoutS), so publishes and subscribes wait
    // for the attempt.
    std::lock_guard<std::mutex> lk(g.lock);
    // Both our flag and the library must agree the link stands; otherwise the old client is
    // dropped and a new one made.
    if (g.client != nullptr && connected_now() && MQTTClient_isConnected(g.client))
        return 0;
    client_drop_locked();
    int rc = MQTTClient_create(&g.client, info.host, hid.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTCLIENT_SUCCESS) {
        ZARN_LOGW("[Sync]:Failed to create client, return code %d", rc);
        g.client = nullptr;
        return -1;
    }
    // Callbacks are set on each new client before connect, as the library requires.
    rc = MQTTClient_setCallbacks(g.client, nullptr, connlost, msgarrvd, delivered);
    if (rc != MQTTCLIENT_SUCCESS) {
        ZARN_LOGW("[Sync]:Failed to set callbacks, return code %d", rc);
        client_drop_locked();
        return -1;
    }
    MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
    o.keepAliveInterval = kKeepAliveS;
    // With a clean session the broker forgets subscriptions on each connection, which is why
    // mqtt_keep_alive subscribes every mapped filter again.
    o.cleansession = 1;
    o.connectTimeout = kConnectTimeoutS;
    o.username = info.username;
    o.password = info.password;
    rc = MQTTClient_connect(g.client, &o);
    // The credentials are wiped from this frame on both outcomes once connect has returned.
    memset(&info, 0, sizeof info);
    if (rc != MQTTCLIENT_SUCCESS) {
        ZARN_LOGW("[Sync]:Failed to connect, return code %d", rc);
        client_drop_locked();
        return -1;
    }
    set_connected(true);
    ZARN_LOGI("[Sync]:connected as %s", hid.c_str());
    return 0;
}

int set_mqtt_subscribe(const char *filter, subscribe_mqtt_cb cb)
{
    // Records the filter's callback only; the broker subscription happens in subscribe_mapped.
    if (filter == nullptr || filter[0] == '\0' || cb == nullptr)
        return -1;
    topics_make();
    // A filter already mapped keeps its first callback and counts as success.
    if (searchMapping(&g.topics, filter, nullptr) == 0)
        return 0;
    return insertMapNodeToList(&g.topics, filter, cb);
}

int mqtt_subscribe(const char *filter, int qos)
{
    if (filter == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(g.lock);
    // connected_now takes state_lock inside g.lock, the only order used; state_lock is never held
    // while g.lock is taken.
    if (g.client == nullptr || !connected_now()) {
        ZARN_LOGW("[Sync]:not connected, %s is not subscribed", filter);
        return -1;
    }
    int rc = MQTTClient_subscribe(g.client, filter, qos);
    if (rc != MQTTCLIENT_SUCCESS) {
        ZARN_LOGW("[Sync]:Failed to subscribe %s, return code %d", filter, rc);
        return -1;
    }
    ZARN_LOGC(LOGLEVEL_MQTT, "[Sync]:subscribed %s", filter);
    return 0;
}

int mqtt_subscribe_init(void)
{
    // For host id "H" the filter is "request/H/#", which by filter_matches also covers "request/H"
    // itself.
    const std::string request = "request/" + host_id() + "/#";
    if (set_mqtt_subscribe(request.c_str(), topic_sub_callback) != 0)
        return -1;
    // -1 when any mapped filter failed, though the others stay subscribed.
    return subscribe_mapped() ? 0 : -1;
}

int mqtt_keep_alive(void)
{
    if (connected_now())
        return 0;
    ZARN_LOGW("[Sync]:not connected, connecting again");
    if (mqtt_connect() != 0)
        return -1;
    // The map may not exist yet when this runs before mqtt_subscribe_init.
    topics_make();
    return subscribe_mapped() ? 0 : -1;
}

int mqtt_keep_alive_thread(void)
{
    std::lock_guard<std::mutex> lk(g.state_lock);
    if (g.alive_started)
        return 0;
    // stop is reset so a start after mqtt_sync_stop runs a fresh thread.
    g.stop = false;
    int rc = zarn_pthread_create_sched(&g.alive_tid, keep_alive_body, nullptr, false);
    if (rc == 0)
        g.alive_started = true;
    else
        ZARN_LOGW("mqtt_keep_alive_thread thread ceated fail!");
    return rc;
}

// ---- answers ----

int mqtt_publish_init(void)
{
    std::lock_guard<std::mutex> lk(g.state_lock);
    if (g.pub_started)
        return 0;
    g.stop = false;
    mqttQueueMsgListInit(&g.pub_list);
    int rc = zarn_pthread_create_sched(&g.pub_tid, mqtt_publish_th, nullptr, false);
    if (rc != 0) {
        ZARN_LOGW("mqtt_publish_th thread ceated fail!");
        return -1;
    }
    g.pub_started = true;
    return 0;
}

int mqtt_publish(const char *topic, const char *payload, int retained)
{
    if (topic == nullptr || payload == nullptr || topic[0] == '\0')
        return -1;
    // The topic must fit the list entry's fixed field with its terminator.
    if (strlen(topic) > sizeof(local_pub_msg_t::topic) - 1) {
        ZARN_LOGW("[Sync]:topic %s is too long, dropped", topic);
        return -1;
    }
    const long max = zarn_setting_int("cloud_sync_pub_list_max", MQTT_SYNC_PUB_LIST_MAX);
    {
        std::lock_guard<std::mutex> lk(g.state_lock);
        if (!g.pub_started)
            return -1;
        // With max 100 and 100 waiting the new answer is dropped; only the first drop of a run
        // logs, and the run ends with the next answer that fits.
        if (getTheMqttMsgNodeNumInList(&g.pub_list) >= max) {
            if (!g.dropping)
                ZARN_LOGW("[Sync]:%ld answers wait to be sent, newest dropped", max);
            g.dropping = true;
            return -1;
        }
        g.dropping = false;
    }
    // The list owns the copy once inserted; on a failed insert it is freed here.
    char *copy = strdup(payload);
    if (copy == nullptr)
        ZARN_NOMEM(strlen(payload) + 1);
    if (insertMqttMsgNodeToList(&g.pub_list, topic, copy, retained == 1 ? 1 : 0) != 0) {
        free(copy);
        return -1;
    }
    return 0;
}

void set_pub_package(MQTTClient_message *msg, const char *payload, int qos, int retained)
{
    *msg = MQTTClient_message_initializer;
    // Points at the caller's text without copying, so the text must outlive the publish; its
    // length stops at the first NUL.
    msg->payload = const_cast<char *>(payload);
    msg->payloadlen = static_cast<int>(strlen(payload));
    msg->qos = qos;
    msg->retained = retained;
}

int mqtt_list_pub(int timeout_ms)
{
    local_pub_msg_t m{};
    // The publisher passes -1; from here the entry is out of the list.
    if (waitTheMqttMsgInList(&g.pub_list, &m, timeout_ms) != 0)
        return -1;
    // Frees the payload on every return below, so a failed answer is not queued again.
    zarn_cstr_ptr payload(m.payload);
    {
        std::unique_lock<std::mutex> lk(g.state_lock);
        // Waits without g.lock so a reconnect can take it; on stop the taken entry is dropped.
        g.cv.wait(lk, [] { return g.stop || g.connected; });
        if (g.stop)
            return -1;
    }
    MQTTClient_message msg;
    set_pub_package(&msg, payload.get(), kAnswerQos, m.isretain);
    int rc = MQTTCLIENT_DISCONNECTED;
    {
        // Held through the wait for confirmation, so one answer completes before anything else
        // uses the client.
        std::lock_guard<std::mutex> lk(g.lock);
        MQTTClient_deliveryToken token = 0;
        if (g.client != nullptr)
            rc = MQTTClient_publishMessage(g.client, m.topic, &msg, &token);
        if (rc == MQTTCLIENT_SUCCESS)
            rc = MQTTClient_waitForCompletion(g.client, token, kSendWaitMs);
    }
    if (rc != MQTTCLIENT_SUCCESS) {
        ZARN_LOGW("[Sync]:publish failed, return code %d --> %s", rc, m.topic);
        return -1;
    }
    ZARN_LOGC(LOGLEVEL_MQTT, "[Sync]:published --> %s", m.topic);
    return 0;
}

void *mqtt_publish_th(void *)
{
    // mqtt_list_pub's result is ignored: after a failure the loop moves to the next entry.
    for (;;) {
        {
            // Answers wait in the list (where its bound counts them) while there is no
            // connection.
            std::unique_lock<std::mutex> lk(g.state_lock);
            g.cv.wait(lk, [] { return g.stop || g.connected; });
            if (g.stop)
                return nullptr;
        }
        mqtt_list_pub(-1);
    }
}

// ---- requests ----

int get_sub_mac(const char *topic, char *out, size_t size)
{
    // out must hold ZARN_ENVELOPE_ID_MAX characters plus a terminator.
    if (topic == nullptr || out == nullptr || size < ZARN_ENVELOPE_ID_MAX + 1)
        return -1;
    const std::string prefix = "request/" + host_id();
    // For host id "H": "request/H" gives "H", "request/H/D1" gives "D1" when zarn_input_id_ok
    // accepts it, and "request/HX" is refused.
    if (strncmp(topic, prefix.c_str(), prefix.size()) != 0)
        return -1;
    const char *rest = topic + prefix.size();
    if (*rest == '\0') {
        snprintf(out, size, "%s", host_id().c_str());
        return 0;
    }
    if (*rest != '/' || !zarn_input_id_ok(rest + 1, ZARN_ENVELOPE_ID_MAX))
        return -1;
    snprintf(out, size, "%s", rest + 1);
    return 0;
}

// For 200 this gives {"t":"ret","r":200}.
std::string get_package_response(int r) { return "{\"t\":\"ret\",\"r\":" + std::to_string(r) + "}"; }

int pack_replay(const char *sub, const char *tcid, int i, const std::string &key, const std::string &inner)
{
    const std::string hid = host_id();
    const std::string dk = product_get_copy(product_get_default_key);
    zarn_envelope_keys_t keys;
    keys.random_key = key.c_str();
    keys.default_key = dk.c_str();
    // Sealed with the key the request was opened with and the request's "i", addressed to its cid.
    zarn_json_ptr env(zarn_envelope_build(hid.c_str(), i, tcid, 0, inner.c_str(), keys));
    if (!env)
        return -1;
    // The host's answer goes to "response/<host id>", a device's to "response/<host id>/<device>";
    // neither is retained.
    const std::string topic = hid == sub ? "response/" + hid : "response/" + hid + "/" + sub;
    return mqtt_publish(topic.c_str(), zarn_json_print(env.get()).c_str(), 0);
}

int event_touch(const char *sub, const char *mid, const cJSON *content)
{
    // A copy, because each release below passes ownership to the builder that just returned
    // non-null.
    zarn_json_ptr plain(cJSON_Duplicate(content, 1));
    if (!plain)
        return -1;
    const std::string hid = host_id();
    zarn_json_ptr payload(event_msg_payload_aseemble(hid.c_str(), hid == sub ? "" : sub, mid, plain.get()));
    if (!payload)
        return -1;
    plain.release();
    zarn_json_ptr msg(event_msg_send_aseemble(MQTT_SYNC_EVENT_TYPE, MQTT_SYNC_EVENT_TOPIC, payload.get(),
                                              MQTT_SYNC_EVENT_SOURCE, "data", 0));
    if (!msg)
        return -1;
    payload.release();
    const std::string text = zarn_json_print(msg.get());
    return text.empty() ? -1 : event_publish(text.c_str(), static_cast<int>(text.size()));
}

void topic_sub_callback(char *topic, char *payload)
{
    // Runs on the library's callback thread: it opens, posts on the local bus and queues, never
    // waiting for the network.
    if (topic == nullptr || payload == nullptr)
        return;
    char sub[ZARN_ENVELOPE_ID_MAX + 1] = {0};
    if (get_sub_mac(topic, sub, sizeof sub) != 0) {
        ZARN_LOGW("[Sync]:%s names no device, dropped", topic);
        return;
    }
    const std::string hid = host_id();
    std::string dev_key;
    // The host's mid unless the request names a device, whose record supplies its own key and mid.
    std::string mid = product_get_copy(product_get_mid_str);
    if (hid != sub) {
        zarn_subdev_ref dev = product_get_subdev_form_host(sub);
        bool present = dev != nullptr && product_subdev_with(dev, [&](zarn_subdev_list_t &rec) {
                           // strnlen bounds each copy by the record's array, which need not hold a
                           // terminator.
                           dev_key.assign(rec.key, strnlen(rec.key, sizeof rec.key));
                           mid.assign(rec.mid, strnlen(rec.mid, sizeof rec.mid));
                       });
        if (!present) {
            ZARN_LOGI("%s dev is not exist", sub);
            return;
        }
    }
    // "i" 0: the addressee's own key; 1: the default key; nothing else opens.
    std::string key;
    // Also keeps the chosen key so the answer is sealed with it; any other "i" leaves key empty.
    auto choose = [&](const zarn_envelope_t &f) -> std::string {
        if (f.i == 0)
            key = hid == sub ? product_get_copy(product_get_random_key) : dev_key;
        else if (f.i == 1)
            key = product_get_copy(product_get_default_key);
        else
            key.clear();
        return key;
    };
    zarn_envelope_open_opts_t opts;
    opts.log = false;
    opts.max_text = MQTT_SUB_PAYLOAD_MAX + 1;
    zarn_envelope_t env;
    zarn_envelope_err_t err = zarn_envelope_open_with_chooser(payload, choose, &env, opts);
    if (err != ZARN_ENV_OK) {
        ZARN_LOGW("[Sync]:request on %s refused: %s", topic, zarn_envelope_strerror(err));
        return;
    }
    if (hid == env.cid) {
        ZARN_LOGW("[Sync]:request on %s comes from the host itself, dropped", topic);
        return;
    }
    zarn_json_ptr content(cJSON_Parse(env.inner.c_str()));
    if (!content || !cJSON_IsObject(content.get())) {
        ZARN_LOGW("[Sync]:request on %s holds no JSON object, dropped", topic);
        return;
    }
    // The answer goes out either way: 200 when the event was posted, 500 otherwise.
    const int r = event_touch(sub, mid.c_str(), content.get()) == 0 ? 200 : 500;
    if (pack_replay(sub, env.cid, env.i, key, get_package_response(r)) != 0)
        ZARN_LOGW("[Sync]:answer on %s is not queued", topic);
}

// ---- tests ----

void mqtt_sync_stop(void)
{
    pthread_t pub{}, alive{};
    bool had_pub, had_alive;
    {
        std::lock_guard<std::mutex> lk(g.state_lock);
        // stop ends both threads' waits and makes mqtt_list_pub drop what it took.
        g.stop = true;
        had_pub = g.pub_started;
        had_alive = g.alive_started;
        pub = g.pub_tid;
        alive = g.alive_tid;
    }
    g.cv.notify_all();
    if (had_pub) {
        // Wakes the publisher from its unbounded list wait; entries left are freed after the join.
        mqttListWake(g.pub_list.sem);
        pthread_join(pub, nullptr);
        mqttListDrain(&g.pub_list);
    }
    if (had_alive)
        pthread_join(alive, nullptr);
    {
        // Dropped only after both threads are joined, so no reconnect or publish is in flight.
        std::lock_guard<std::mutex> lk(g.lock);
        client_drop_locked();
    }
    std::lock_guard<std::mutex> lk(g.state_lock);
    if (g.topics_made)
        mqttListDrain(&g.topics);
    g.pub_started = false;
    g.alive_started = false;
    g.dropping = false;
}
