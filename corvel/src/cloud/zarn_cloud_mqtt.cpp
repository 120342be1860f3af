// How the cloud client works.
//
// Threads: the service thread (dispatch, then it starts the others and ends), the
// connection thread (the first connection procedure, then it ends), the monitor (tears a lost
// or failing connection down, dispatches again and runs the procedure), the publisher (drains
// the control list before the status list, one message at a time) and the receive thread
// (zarn_cloud_rx), and the notice thread that publishes the callbacks' local-bus messages.
// The library runs every callback on its own threads.
//
// Locks. The library runs callbacks while it holds its process-wide lock, which every client
// of the process (the local bus's among them) takes inside each library call. So a callback
// only sets flags, takes leaf locks and queues; whatever it has to say on the local bus goes
// through the notice thread (cloud_outbox_post). g_client_lock is held around every library
// call on the handle made from our threads and around its creation and destruction; callbacks
// never take it. sem_mqtt makes sends one at a time and keeps teardown out while a send waits
// for its completion. g_list_lock guards the lists, g_wait_lock the wake-ups; both are leaves,
// never held across a library call.
//
// Completion. A send waits for its own completion callback (up to 3 s) on a condition variable
// instead of the library's waitForCompletion, which polls in 100 ms steps and would cap the
// link at ten messages a second. The callback finds the waiting send by a sequence number
// carried as its context, so a late callback for a send that gave up finds nothing to touch.
// Only the success callback confirms a send: a failure callback or a lost connection ends the
// wait unconfirmed, and the sender is told so.
//
// Ordering. The publisher takes entries only while the connection can send: an entry is never
// taken just to be dropped on a connection that is known to be lost. The status list holds one
// entry per exact topic (a 12-character device id and the 14-character id of a channel of it are
// different devices) and at most MQTT_PUB_STATUS_MAX entries. A direct publication goes out
// only once no control entry waits or is being sent.
#include "zarn_cloud_mqtt.h"

#include "core/device_handle.h"
#include "core/zarn_host_status.h"
#include "zarn_cloud_rx.h"
#include "zarn_cloud_status.h"
#include "zarn_dispatch_request.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_payload.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_utils.h"

#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The locks, wake-ups and lists below serve threads that run for the life of the process; they
// are never destroyed, so no thread meets a destroyed lock while the process exits.

// ---- connection state ----

std::atomic<int> subscribed{INITAL_STATE};
std::atomic<int> flag_connect_fail{INITAL_STATE};
std::atomic<int> flag_conlost{0};
std::atomic<int> flag_disc{0};
std::atomic<int> first_connect{0};
std::atomic<int> flag_sendloss{0};
std::atomic<int> flag_timeout{0};
std::atomic<int> flag_sendfail{0};
std::atomic<uint32_t> mqtt_connect_state{0};
std::atomic<int> g_session_present{0};

std::mutex &g_client_lock = *new std::mutex;
MQTTAsync async_client = nullptr;
std::atomic<bool> g_have_client{false};

std::mutex &sem_mqtt = *new std::mutex;

// Wake-ups of the connection procedure, the monitor and a waiting send.
std::mutex &g_wait_lock = *new std::mutex;
std::condition_variable &g_wait_cv = *new std::condition_variable;
uint64_t g_send_seq = 0;     // the send waiting for completion (0: none)
bool g_send_done = false;    // its wait is over
bool g_send_ok = false;      // and the broker confirmed it
bool g_send_cut = false;     // or the connection went first
bool g_disc_done = false;

// ---- lists ----

std::mutex &g_list_lock = *new std::mutex;
std::condition_variable &g_list_cv = *new std::condition_variable;
std::deque<mqtt_pub_msg_t> &mqtt_pub_list = *new std::deque<mqtt_pub_msg_t>;
std::deque<mqtt_pub_msg_t> &mqtt_pub_status_list = *new std::deque<mqtt_pub_msg_t>;
bool g_hold = false;
bool g_ctrl_sending = false; // the publisher is sending an entry of the control list

// ---- plug-in subscriptions ----

std::mutex &g_api_lock = *new std::mutex;
std::vector<std::string> &g_api_topics = *new std::vector<std::string>;

std::atomic<bool> g_started{false};
std::atomic<unsigned> g_pub_pause_us{1000};
std::atomic<bool> g_outbox_inline{false};

// Local-bus work of the library's callbacks, done on a thread of ours (see the top).
struct outbox_t {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::once_flag started;
};
outbox_t &outbox()
{
    static outbox_t *o = new outbox_t;
    return *o;
}

constexpr int kSendWaitMs = 3000;
constexpr int kDisconnectMs = 3000;
constexpr unsigned kSubscribeWaitS = 31;
constexpr size_t kConnectTopics = 4;

// Subscription contexts: the connect-time subscription or a plug-in request.
char g_tag_connect_topics;
char g_tag_api;

std::string host_id() { return product_get_copy(product_get_mac_str); }

void wake_waiters()
{
    {
        std::lock_guard<std::mutex> lk(g_wait_lock);
    }
    g_wait_cv.notify_all();
}

void wake_publisher()
{
    {
        std::lock_guard<std::mutex> lk(g_list_lock);
    }
    g_list_cv.notify_all();
}

bool can_send(void)
{
    return subscribed.load() == SUCCESS_STATE && g_have_client.load() && flag_connect_fail.load() == SUCCESS_STATE &&
           flag_conlost.load() != -1 && flag_disc.load() == 0;
}

// A topic of at most MQTT_TOPIC_MAX characters; a longer one is refused with a log line (cut,
// it would publish on another device's topic).
bool topic_fits(const char *topic)
{
    if (strlen(topic) <= MQTT_TOPIC_MAX)
        return true;
    ZARN_LOGW("topic %.*s... is longer than %d characters, dropped!", MQTT_TOPIC_MAX, topic, MQTT_TOPIC_MAX);
    return false;
}

void request_reconnect(void)
{
    flag_disc = 1;
    wake_waiters();
}

// A thread with explicit scheduling attributes (detached: nothing waits for these threads);
// 0 or the error number.
int cloud_thread_start(void *(*fn)(void *), void *arg, bool detach)
{
    pthread_t tid;
    return zarn_pthread_create_sched(&tid, fn, arg, detach);
}

// ---- callbacks ----

void async_connlost(void *context, char *cause)
{
    (void)context;
    {
        // A send waiting for its completion will not get it on this connection: its wait ends
        // now, unconfirmed.
        std::lock_guard<std::mutex> lk(g_wait_lock);
        if (g_send_seq != 0) {
            g_send_done = true;
            g_send_cut = true;
        }
    }
    g_wait_cv.notify_all();
    if (flag_disc.load() != 0) {
        ZARN_LOGW("[C_Reconnect]:flag_disc is %d", flag_disc.load());
        return;
    }
    flag_conlost = -1;
    wake_waiters();
    cloud_outbox_post([] { evn_mqtt_connect_publish(0); });
    ZARN_LOGW("[C_Reconnect]:Connection lost");
    ZARN_LOGW("[C_Reconnect]:cause: %s", cause != nullptr ? cause : "(null)");
    ZARN_LOGW("[C_Reconnect]:Reconnecting");
}

void onConnect(void *context, MQTTAsync_successData *response)
{
    (void)context;
    ZARN_LOGC(LOGLEVEL_MQTT, "[Connect]:MQTT's connection was successful");
    g_session_present = response != nullptr ? response->alt.connect.sessionPresent : 0;
    flag_connect_fail = SUCCESS_STATE;
    wake_waiters();
}

void onConnectFailure(void *context, MQTTAsync_failureData *response)
{
    (void)context;
    ZARN_LOGC(LOGLEVEL_MQTT, "[Connect]:Connect failed, rc %d", response != nullptr ? response->code : 0);
    flag_connect_fail = FAILE_STATE;
    wake_waiters();
}

void onSubscribe(void *context, MQTTAsync_successData *response)
{
    (void)response;
    ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:Subscribe succeeded");
    cloud_outbox_post([] { evn_mqtt_connect_publish(1); });
    if (context == &g_tag_connect_topics) {
        for (size_t i = 0; i < kConnectTopics; ++i)
            ZARN_LOGI("free i = %zu", i);
        subscribed = SUCCESS_STATE;
        wake_waiters();
        wake_publisher();
    } else {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:API CALL Subscribe succeeded");
    }
}

void onSubscribeFailure(void *context, MQTTAsync_failureData *response)
{
    ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:Subscribe failed, rc %d", response != nullptr ? response->code : 0);
    cloud_outbox_post([] { evn_mqtt_connect_publish(0); });
    if (context == &g_tag_connect_topics) {
        for (size_t i = 0; i < kConnectTopics; ++i)
            ZARN_LOGI("free i = %zu", i);
        subscribed = FAILE_STATE;
        wake_waiters();
    } else {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:API CALL Subscribe failed");
    }
}

void finish_send(void *context, bool ok)
{
    const uint64_t seq = reinterpret_cast<uintptr_t>(context);
    {
        std::lock_guard<std::mutex> lk(g_wait_lock);
        if (seq == 0 || seq != g_send_seq)
            return;
        g_send_done = true;
        g_send_ok = ok;
    }
    g_wait_cv.notify_all();
}

void onSend(void *context, MQTTAsync_successData *response)
{
    if (response != nullptr) {
        const MQTTAsync_message &m = response->alt.pub.message;
        ZARN_LOGC(LOGLEVEL_MQTT, "[Publish]:MQTT publish successfully with payload %.*s  --> %s",
                  m.payload != nullptr ? m.payloadlen : 0, m.payload != nullptr ? static_cast<const char *>(m.payload) : "",
                  response->alt.pub.destinationName != nullptr ? response->alt.pub.destinationName : "");
    }
    flag_sendloss = 0;
    flag_timeout = 0;
    flag_sendfail = 0;
    finish_send(context, true);
}

void onSendFailure(void *context, MQTTAsync_failureData *response)
{
    ZARN_LOGC(LOGLEVEL_MQTT, "[Publish]:MQTTAsync_sendMessage API is called failed");
    if (response != nullptr)
        ZARN_LOGC(LOGLEVEL_MQTT, "[Publish]:error code:%d ,error message:%s", response->code,
                  response->message != nullptr ? response->message : "");
    if (++flag_sendfail > 10) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Publish]:MQTT send failure size is more than 10");
        request_reconnect();
    }
    finish_send(context, false);
}

void onDisconnect(void *context, MQTTAsync_successData *response)
{
    (void)context;
    (void)response;
    {
        std::lock_guard<std::mutex> lk(g_wait_lock);
        g_disc_done = true;
    }
    g_wait_cv.notify_all();
}

void onDisconnectFailure(void *context, MQTTAsync_failureData *response)
{
    (void)response;
    onDisconnect(context, nullptr);
}

// ---- the handle ----

bool client_connected(void)
{
    std::lock_guard<std::mutex> lk(g_client_lock);
    return async_client != nullptr && MQTTAsync_isConnected(async_client) != 0;
}

// Disconnects a connected client (waiting up to 3 s), destroys it and clears the connection
// result. No send is in progress meanwhile.
void client_teardown(void)
{
    std::lock_guard<std::mutex> send_lk(sem_mqtt);
    std::lock_guard<std::mutex> lk(g_client_lock);
    if (async_client != nullptr) {
        if (MQTTAsync_isConnected(async_client)) {
            MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
            d.timeout = kDisconnectMs;
            d.onSuccess = onDisconnect;
            d.onFailure = onDisconnectFailure;
            {
                std::lock_guard<std::mutex> wk(g_wait_lock);
                g_disc_done = false;
            }
            if (MQTTAsync_disconnect(async_client, &d) == MQTTASYNC_SUCCESS) {
                std::unique_lock<std::mutex> wk(g_wait_lock);
                g_wait_cv.wait_for(wk, std::chrono::milliseconds(kDisconnectMs + 500), [] { return g_disc_done; });
            }
        }
        MQTTAsync_destroy(&async_client);
        async_client = nullptr;
    }
    g_have_client = false;
    subscribed = INITAL_STATE;
    flag_connect_fail = INITAL_STATE;
}

// Starts a connection attempt; 0 when started, -1 create, -2 callbacks, -3 connect failed.
int mqttAsyn_connect(const MQTT_Info_t &info, const char *client_id)
{
    std::lock_guard<std::mutex> lk(g_client_lock);
    int rc;
    if (async_client == nullptr) {
        rc = MQTTAsync_create(&async_client, info.host, client_id, MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        if (rc != MQTTASYNC_SUCCESS) {
            ZARN_LOGC(LOGLEVEL_MQTT, "[Connect]:Failed to create async_client, return code %d", rc);
            async_client = nullptr;
            return -1;
        }
    }
    rc = MQTTAsync_setCallbacks(async_client, nullptr, async_connlost, async_msgarrvd, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Connect]:Failed to set callback function, return code %d", rc);
        MQTTAsync_destroy(&async_client);
        async_client = nullptr;
        return -2;
    }
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
    o.keepAliveInterval = 60;
    if (first_connect.load() == 0) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Connect]:program first start, cleansession set true");
        o.cleansession = 1;
    } else {
        o.cleansession = 0;
    }
    o.maxInflight = 65535;
    o.connectTimeout = 30;
    o.retryInterval = 0;
    o.will = nullptr;
    o.ssl = nullptr;
    o.username = info.username;
    o.password = info.password;
    o.automaticReconnect = 0;
    o.onSuccess = onConnect;
    o.onFailure = onConnectFailure;
    o.context = nullptr;
    flag_connect_fail = INITAL_STATE;
    subscribed = INITAL_STATE;
    rc = MQTTAsync_connect(async_client, &o);
    if (rc != MQTTASYNC_SUCCESS) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Connect]:Failed to start connect, return code %d", rc);
        MQTTAsync_destroy(&async_client);
        async_client = nullptr;
        return -3;
    }
    g_have_client = true;
    return 0;
}

// Subscribes topics at the given QoS values in one request; the library's result.
int subscribe_many(const std::vector<std::string> &topics, const std::vector<int> &qos, void *context)
{
    std::vector<char *> names;
    for (const auto &t : topics)
        names.push_back(const_cast<char *>(t.c_str()));
    std::vector<int> q = qos;
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = onSubscribe;
    r.onFailure = onSubscribeFailure;
    r.context = context;
    std::lock_guard<std::mutex> lk(g_client_lock);
    if (async_client == nullptr)
        return MQTTASYNC_FAILURE;
    return MQTTAsync_subscribeMany(async_client, static_cast<int>(names.size()), names.data(), q.data(), &r);
}

void subscribe_connect_topics(void)
{
    const std::string hid = host_id();
    const std::vector<std::string> topics = {"request/" + hid + "/#", "time", "airManageDevice/" + hid,
                                             "thirdRoomMap/" + hid + "/opple"};
    int rc = subscribe_many(topics, {2, 0, 2, 2}, &g_tag_connect_topics);
    if (rc != MQTTASYNC_SUCCESS)
        ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:Failed to start subscribe, return code %d", rc);
    else
        ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:Success to start subscribe!");

    // A broker that kept no session forgot the plug-in subscriptions too: ask for them again.
    if (first_connect.load() == 1 && g_session_present.load() == 0) {
        std::vector<std::string> api;
        {
            std::lock_guard<std::mutex> lk(g_api_lock);
            api = g_api_topics;
        }
        if (!api.empty()) {
            rc = subscribe_many(api, std::vector<int>(api.size(), 1), &g_tag_api);
            if (rc != MQTTASYNC_SUCCESS)
                ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:API Failed to start subscribe, return code %d", rc);
            else
                ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:API Success to start subscribe!");
        }
    }
}

typedef enum { WAIT_SUCCESS, WAIT_FAILURE, WAIT_TIMEOUT } sub_wait_t;

// Waits up to 31 s for the connect-time subscriptions; subscribes them once the connection
// is confirmed.
sub_wait_t wait_subscription(void)
{
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<uint64_t>(kSubscribeWaitS) * zarn_cloud_second_ms());
    bool subscribing = false;
    std::unique_lock<std::mutex> lk(g_wait_lock);
    for (;;) {
        if (subscribed.load() == SUCCESS_STATE)
            return WAIT_SUCCESS;
        if (subscribed.load() == FAILE_STATE || flag_connect_fail.load() == FAILE_STATE)
            return WAIT_FAILURE;
        if (!subscribing && flag_connect_fail.load() == SUCCESS_STATE) {
            subscribing = true;
            lk.unlock();
            subscribe_connect_topics();
            lk.lock();
            continue;
        }
        if (g_wait_cv.wait_until(lk, end) == std::cv_status::timeout)
            return WAIT_TIMEOUT;
    }
}

// The connection procedure: returns once a connection with its subscriptions stands.
int async_mqtt_init(void)
{
    char client_id[64] = {0};
    get_mqtt_client_id(client_id, sizeof client_id);
    ZARN_LOGC(LOGLEVEL_MQTT, "[Inital]: MQTT Client start to connect");
    for (bool again = false;; again = true) {
        if (again) {
            zarn_cloud_sleep_s(1);
            get_paras_from_dis();
        }
        MQTT_Info_t info{};
        MQTT_Info_get(&info);
        while (mqttAsyn_connect(info, client_id) != 0) {
            zarn_cloud_sleep_s(1);
            get_paras_from_dis();
            MQTT_Info_get(&info);
        }
        memset(&info, 0, sizeof info);
        sub_wait_t r = wait_subscription();
        if (r == WAIT_SUCCESS) {
            first_connect = 1;
            ZARN_LOGC(LOGLEVEL_MQTT, "[Inital]:MQTT firstly connect successfully!");
            wake_publisher();
            return 0;
        }
        client_teardown();
        if (r == WAIT_FAILURE)
            // Nothing can answer now: the wait runs its full length before the next attempt.
            zarn_cloud_sleep_s(kSubscribeWaitS);
    }
}

// Sends one entry (under sem_mqtt); 0 only when the broker confirmed it, -1 when it was not
// sent, its delivery failed, the connection went while it waited, or no confirmation came in
// time.
int async_mqtt_publish(const mqtt_pub_msg_t &m)
{
    std::lock_guard<std::mutex> send_lk(sem_mqtt);
    if (!(flag_connect_fail.load() == SUCCESS_STATE && flag_conlost.load() != -1 && flag_disc.load() == 0 &&
          g_have_client.load())) {
        if (!g_have_client.load())
            ZARN_LOGW("async_client is NULL");
        return -1;
    }
    uint64_t seq;
    {
        static uint64_t next_seq = 0;
        std::lock_guard<std::mutex> lk(g_wait_lock);
        seq = ++next_seq;
        g_send_seq = seq;
        g_send_done = false;
        g_send_ok = false;
        g_send_cut = false;
    }
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char *>(m.payload.c_str());
    msg.payloadlen = static_cast<int>(strlen(m.payload.c_str()));
    msg.qos = m.qos;
    msg.retained = m.retain_flag;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onSend;
    opts.onFailure = onSendFailure;
    opts.context = reinterpret_cast<void *>(static_cast<uintptr_t>(seq));
    int rc;
    {
        std::lock_guard<std::mutex> lk(g_client_lock);
        rc = async_client != nullptr ? MQTTAsync_sendMessage(async_client, m.topic.c_str(), &msg, &opts)
                                     : MQTTASYNC_FAILURE;
    }
    bool confirmed = false;
    if (rc != MQTTASYNC_SUCCESS) {
        ZARN_LOGW("[Publish]:Failed to sendMessage, return code %d", rc);
        if (++flag_sendloss > 10) {
            ZARN_LOGW("[Publish]:size of MQTTAsync_sendMessage function is called failed is more than 10");
            request_reconnect();
        }
    } else {
        std::unique_lock<std::mutex> lk(g_wait_lock);
        const bool done = g_wait_cv.wait_for(lk, std::chrono::milliseconds(kSendWaitMs), [] { return g_send_done; });
        confirmed = done && g_send_ok;
        if (!done) {
            int n = ++flag_timeout;
            lk.unlock();
            ZARN_LOGW("[Publish]:MQTTAsync_waitForCompletion  Time's Out,%d", n);
            if (n > 9) {
                ZARN_LOGW("[Publish]:Number of timeout is %d", n);
                request_reconnect();
            }
        } else if (!g_send_ok && g_send_cut) {
            // Not confirmed before the connection went: the broker may never have had it.
            lk.unlock();
            ZARN_LOGW("[Publish]:connection lost before the message was confirmed --> %s", m.topic.c_str());
        }
    }
    std::lock_guard<std::mutex> lk(g_wait_lock);
    g_send_seq = 0;
    return confirmed ? 0 : -1;
}

bool take_next(mqtt_pub_msg_t *out, int *left, bool *control)
{
    std::deque<mqtt_pub_msg_t> *list = !mqtt_pub_list.empty()          ? &mqtt_pub_list
                                       : !mqtt_pub_status_list.empty() ? &mqtt_pub_status_list
                                                                       : nullptr;
    if (list == nullptr)
        return false;
    *left = static_cast<int>(list->size());
    *control = list == &mqtt_pub_list;
    *out = std::move(list->front());
    list->pop_front();
    return true;
}

void *async_mqtt_list_pub(void *)
{
    for (;;) {
        mqtt_pub_msg_t m;
        int left = 0;
        bool control = false;
        {
            std::unique_lock<std::mutex> lk(g_list_lock);
            if (g_hold || !can_send()) {
                g_list_cv.wait_for(lk, std::chrono::milliseconds(zarn_cloud_second_ms()));
                continue;
            }
            if (!take_next(&m, &left, &control)) {
                // Every insertion wakes it.
                g_list_cv.wait(lk);
                continue;
            }
            g_ctrl_sending = control;
        }
        if (control)
            ZARN_LOGI("[Publish]MQTT ctrl publish node number is %d", left);
        else
            ZARN_LOGI("[Publish]MQTT status publish node number is %d", left);
        async_mqtt_publish(m);
        if (control) {
            // A direct publication waits until every control entry is out.
            {
                std::lock_guard<std::mutex> lk(g_list_lock);
                g_ctrl_sending = false;
            }
            g_list_cv.notify_all();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(g_pub_pause_us.load()));
    }
    return nullptr;
}

void *async_mqtt_monitor(void *)
{
    while (first_connect.load() != 1)
        zarn_cloud_sleep_s(1);
    for (;;) {
        if (flag_disc.load() == 1 || flag_conlost.load() == -1) {
            if (client_connected())
                ZARN_LOGI("[Monitor]:MQTT actively disconnects");
            else
                ZARN_LOGC(LOGLEVEL_MQTT, "[Monitor]:MQTT loses connection and can't reconnect");
            client_teardown();
            flag_conlost = 0;
            flag_disc = 0;
            get_paras_from_dis();
            ZARN_LOGI("[Monitor]:get the parameters successfully");
            async_mqtt_init();
        }
        // Whoever sets a flag wakes it (wake_waiters).
        std::unique_lock<std::mutex> lk(g_wait_lock);
        g_wait_cv.wait(lk, [] { return flag_disc.load() == 1 || flag_conlost.load() == -1; });
    }
    return nullptr;
}

void *async_mqtt_connect_thread(void *)
{
    async_mqtt_init();
    return nullptr;
}

void start_named(void *(*fn)(void *), const char *name)
{
    if (cloud_thread_start(fn, nullptr, true) == 0)
        ZARN_LOGI("%s thread ceated successfully!", name);
    else
        ZARN_LOGW("%s thread ceated fail!", name);
}

void *MQTT_service_init(void *)
{
    get_paras_from_dis();
    ZARN_LOGC(LOGLEVEL_MQTT, "[Inital]:get the parameters successfully");
    start_named(async_mqtt_connect_thread, "async_mqtt_connect_thread");
    start_named(async_mqtt_monitor, "async_mqtt_monitor_thread");
    start_named(async_mqtt_list_pub, "async_mqtt_publish_thread");
    if (cloud_thread_start(mqtt_submessage_rx_handler, nullptr, true) == 0)
        ZARN_LOGI("mqtt_submessage_rx_handler thread is success!");
    else
        ZARN_LOGW("mqtt_submessage_rx_handler thread is fail!");
    return nullptr;
}

void *zarn_jsonstatus_sub_thread(void *)
{
    jsonstaus_sub_service();
    return nullptr;
}

// Called once the local status subscription stands. The link does not wait for it (the host
// stays reachable from the cloud while the local broker is down), so the link may have come
// first: the host status that its connection notice sends on the local bus may then have left
// before the forwarding listened, and never reached the cloud. When the link has told its
// connection by now, the host status is asked for once more, alone: the devices' statuses of
// that notice went to the cloud without the local bus and are not uploaded again. A notice
// still to come sends the host status after this point, so nothing is missed in between.
void status_forwarding_listens(void)
{
    if (mqtt_connect_state.load() != 2)
        return;
    ZARN_LOGC(LOGLEVEL_MQTT, "[Status]:the local status forwarding came after the link, host status sent again");
    zarn_host_status_upload_mqtt();
}

struct api_request {
    std::vector<std::string> topics;
};

void *cloud_sub_topic_thread(void *arg)
{
    std::unique_ptr<api_request> req(static_cast<api_request *>(arg));
    while (!client_connected()) {
        ZARN_LOGC(LOGLEVEL_MQTT, "API waiting for connecting");
        zarn_cloud_sleep_s(3);
    }
    int rc = subscribe_many(req->topics, std::vector<int>(req->topics.size(), 1), &g_tag_api);
    if (rc == MQTTASYNC_SUCCESS)
        ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:API Success to start subscribe!");
    else
        ZARN_LOGC(LOGLEVEL_MQTT, "[Subscribe]:API Failed to start subscribe, return code %d", rc);
    return nullptr;
}

void on_unsubscribe_success(void *context, MQTTAsync_successData *response)
{
    (void)context;
    (void)response;
    ZARN_LOGC(LOGLEVEL_MQTT, "[Unsubscribe]: Unsubscribe success");
}

void on_unsubscribe_failure(void *context, MQTTAsync_failureData *response)
{
    (void)context;
    ZARN_LOGC(LOGLEVEL_MQTT, "[Unsubscribe]: Unsubscribe failed,rc %d", response != nullptr ? response->code : 0);
}

// Unsubscribes the topics in one request; the library's result.
int unsubscribe_many(const std::vector<std::string> &topics)
{
    std::vector<char *> names;
    for (const auto &t : topics)
        names.push_back(const_cast<char *>(t.c_str()));
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = on_unsubscribe_success;
    r.onFailure = on_unsubscribe_failure;
    std::lock_guard<std::mutex> lk(g_client_lock);
    if (async_client == nullptr)
        return MQTTASYNC_FAILURE;
    return MQTTAsync_unsubscribeMany(async_client, static_cast<int>(names.size()), names.data(), &r);
}

void *cancel_cloud_sub_thread(void *arg)
{
    std::unique_ptr<api_request> req(static_cast<api_request *>(arg));
    while (!client_connected()) {
        ZARN_LOGC(LOGLEVEL_MQTT, "API waiting for connecting");
        zarn_cloud_sleep_s(3);
    }
    std::vector<const char *> names;
    for (const auto &t : req->topics)
        names.push_back(t.c_str());
    unsub_cloud_mqtt(names.data(), static_cast<int>(names.size()));
    return nullptr;
}

// Copies the non-null texts of topics; empty when there are none.
std::unique_ptr<api_request> api_request_of(const char *const *topics, int count)
{
    auto req = std::make_unique<api_request>();
    if (topics != nullptr)
        for (int i = 0; i < count; ++i)
            if (topics[i] != nullptr)
                req->topics.emplace_back(topics[i]);
    return req;
}

// Runs fn on a thread of its own for the request; the thread creation result, logged under
// name.
int api_thread_start(void *(*fn)(void *), std::unique_ptr<api_request> req, const char *name)
{
    api_request *raw = req.release();
    int rc = cloud_thread_start(fn, raw, true);
    if (rc == 0) {
        ZARN_LOGI("%s thread ceated successfully!", name);
    } else {
        delete raw;
        ZARN_LOGW("%s thread ceated fail!", name);
    }
    return rc;
}

void *cloud_outbox_thread(void *)
{
    outbox_t &o = outbox();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lk(o.lock);
            o.cv.wait(lk, [&] { return !o.jobs.empty(); });
            job = std::move(o.jobs.front());
            o.jobs.pop_front();
        }
        job();
    }
    return nullptr;
}

} // namespace

namespace {

void outbox_start(void)
{
    std::call_once(outbox().started, [] {
        if (cloud_thread_start(cloud_outbox_thread, nullptr, true) != 0)
            ZARN_LOGW("cloud_outbox thread ceated fail!");
    });
}

} // namespace

void cloud_outbox_post(std::function<void()> job)
{
    if (g_outbox_inline.load()) {
        job();
        return;
    }
    outbox_t &o = outbox();
    outbox_start();
    {
        std::lock_guard<std::mutex> lk(o.lock);
        o.jobs.push_back(std::move(job));
    }
    o.cv.notify_one();
}

// ---- lists ----

int cloud_pub_list_put(bool to_status, const char *topic, std::string payload, int qos, int retained,
                       const char *cap_log)
{
    if (topic == nullptr || topic[0] == '\0' || payload.empty())
        return -1;
    if (!topic_fits(topic))
        return -1;
    mqtt_pub_msg_t m;
    m.topic = topic;
    m.qos = qos < 0 ? 0 : qos > 2 ? 2 : qos;
    m.retain_flag = retained == 1 ? 1 : 0;
    m.payload = std::move(payload);
    bool capped = false;
    {
        std::lock_guard<std::mutex> lk(g_list_lock);
        if (to_status) {
            for (auto it = mqtt_pub_status_list.begin(); it != mqtt_pub_status_list.end(); ++it) {
                if (it->topic == m.topic) {
                    mqtt_pub_status_list.erase(it);
                    break;
                }
            }
            if (mqtt_pub_status_list.size() >= MQTT_PUB_STATUS_MAX) {
                mqtt_pub_status_list.pop_back();
                capped = true;
            }
            mqtt_pub_status_list.push_back(std::move(m));
        } else {
            mqtt_pub_list.push_back(std::move(m));
        }
    }
    g_list_cv.notify_all();
    if (capped)
        ZARN_LOGC(LOGLEVEL_MQTT, "%s", cap_log != nullptr ? cap_log : "");
    return 0;
}

int mqtt_publish_api(const char *topic, const char *payload, int len, int qos, int retained)
{
    if (topic == nullptr || payload == nullptr || len <= 0)
        return -1;
    std::string text(payload, strnlen(payload, static_cast<size_t>(len)));
    const std::string hid = host_id();
    const bool status = strstr(topic, "jsonStatus") != nullptr && ("jsonStatus/" + hid) != topic;
    return cloud_pub_list_put(status, topic, std::move(text), qos, retained,
                              "status queue size more than 5000,last one is skipped");
}

// ---- service ----

int service_mqtt(void)
{
    if (g_started.exchange(true))
        return 0;
    // Started here, before any callback can need it.
    outbox_start();
    if (cloud_thread_start(MQTT_service_init, nullptr, true) != 0) {
        ZARN_LOGW("thread_mqtt thread is fail!");
        g_started = false;
        return -1;
    }
    ZARN_LOGI("thread_mqtt thread is success!");
    // The start-up goes on only once the local status subscription stands.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t tid;
    if (pthread_create(&tid, &attr, zarn_jsonstatus_sub_thread, nullptr) != 0)
        ZARN_LOGW("zarn_jsonstatus_sub_thread failed");
    else
        pthread_join(tid, nullptr);
    pthread_attr_destroy(&attr);
    status_forwarding_listens();
    return 0;
}

int cloud_sub_topic(const char *const *topics, int count)
{
    std::unique_ptr<api_request> req = api_request_of(topics, count);
    if (req->topics.empty())
        return -1;
    {
        std::lock_guard<std::mutex> lk(g_api_lock);
        for (const auto &t : req->topics)
            if (std::find(g_api_topics.begin(), g_api_topics.end(), t) == g_api_topics.end())
                g_api_topics.push_back(t);
    }
    return api_thread_start(cloud_sub_topic_thread, std::move(req), "cloud_sub_topic");
}

int cancel_cloud_sub(const char *const *topics, int count)
{
    std::unique_ptr<api_request> req = api_request_of(topics, count);
    if (req->topics.empty())
        return -1;
    {
        // Gone from the list first, so a reconnection meanwhile does not ask for them again.
        std::lock_guard<std::mutex> lk(g_api_lock);
        for (const auto &t : req->topics)
            g_api_topics.erase(std::remove(g_api_topics.begin(), g_api_topics.end(), t), g_api_topics.end());
    }
    return api_thread_start(cancel_cloud_sub_thread, std::move(req), "cancel_cloud_sub");
}

int unsub_cloud_mqtt(const char *const *topics, int count)
{
    std::unique_ptr<api_request> req = api_request_of(topics, count);
    if (req->topics.empty())
        return -1;
    int rc = unsubscribe_many(req->topics);
    if (rc != MQTTASYNC_SUCCESS) {
        ZARN_LOGC(LOGLEVEL_MQTT, "[Unsubscribe]: Unsubscribe failed,rc %d", rc);
        return -1;
    }
    return 0;
}

int cloud_mqtt_direct_publish(const char *topic, const char *payload)
{
    if (topic == nullptr || payload == nullptr || topic[0] == '\0' || payload[0] == '\0')
        return -1;
    if (!topic_fits(topic))
        return -1;
    {
        // Replies and notices waiting in the control list go first.
        std::unique_lock<std::mutex> lk(g_list_lock);
        g_list_cv.wait(lk, [] { return mqtt_pub_list.empty() && !g_ctrl_sending; });
    }
    mqtt_pub_msg_t m;
    m.topic = topic;
    m.qos = 1;
    m.retain_flag = 1;
    m.payload = payload;
    return async_mqtt_publish(m);
}

int cloud_mqtt_disconnect(void)
{
    bool had;
    {
        std::lock_guard<std::mutex> lk(g_client_lock);
        had = async_client != nullptr;
    }
    client_teardown();
    return had ? 0 : -1;
}

int evn_mqtt_connect_publish(int state)
{
    if (state == 1)
        mqtt_connect_state = 2;
    // A lost link is reported as disconnected (0): taken for "connected" it would upload every
    // device's status into the waiting list, to be sent again beside the upload of the
    // reconnection.
    zarn_event_post_num(EVENT_MQTT_SERVER_CHANGE, state == 1 ? mqtt_connect_state.load() : 0);

    zarn_json_ptr cols(cJSON_CreateArray());
    zarn_json_ptr dat(cJSON_CreateArray());
    if (!cols || !dat) {
        ZARN_LOGW("cJSON_CreateArray failed");
        return -1;
    }
    cJSON_AddItemToArray(cols.get(), cJSON_CreateString("connect"));
    cJSON_AddItemToArray(dat.get(), cJSON_CreateNumber(state));
    cJSON *plain = event_msg_plaintext_aseemble(cols.get(), dat.get());
    if (plain == nullptr) {
        ZARN_LOGW("cJSON_CreateArray failed");
        return -1;
    }
    cols.release();
    dat.release();
    zarn_json_ptr plaintext(plain);
    const std::string hid = host_id();
    const std::string mid = product_get_copy(product_get_mid_str);
    zarn_json_ptr payload(event_msg_payload_aseemble(hid.c_str(), "", mid.c_str(), plaintext.get()));
    if (!payload) {
        ZARN_LOGW("cjson_pack is NULL");
        return -1;
    }
    plaintext.release();
    const std::string inner = zarn_json_print(payload.get());
    zarn_json_ptr env(event_msg_package_aseemble(hid.c_str(), AES_KEY_TYPE_RANDOM, hid.c_str(), 0, inner.c_str()));
    if (!env) {
        ZARN_LOGW("cjson_pack is NULL");
        return -1;
    }
    const std::string text = zarn_json_print(env.get());
    ZARN_LOGI("package_str is %s", text.c_str());
    mqtt_event_publish("mqtt/connect", text.c_str(), static_cast<int>(text.size()), 0);
    return 0;
}

int get_host_real_mac(char *out)
{
    if (out == nullptr)
        return -1;
    char mac[13] = {0};
    if (phy_mac_get("eth0", mac) != 0 || strlen(mac) != 12)
        return -1;
    memcpy(out, mac, sizeof mac);
    ZARN_LOGI("host real mac is %s", out);
    return 0;
}

int get_mqtt_client_id(char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return -1;
    out[0] = '\0';
    const std::string hid = host_id();
    char mac[13] = {0};
    if (get_host_real_mac(mac) != 0) {
        // The host id begins with the same address: its digits stand in when eth0 cannot be read.
        if (hid.size() >= 12)
            memcpy(mac, hid.data(), 12);
    }
    if (strlen(mac) != 12) {
        ZARN_LOGW("host real mac is equal to 12");
        return -1;
    }
    int n = snprintf(out, size, "%s-%s", hid.c_str(), mac + 6);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    ZARN_LOGI("mqtt client_id=%s", out);
    return 0;
}

namespace {

// One address request about the interface on a datagram socket; false when the name does not
// fit or the kernel refuses.
bool interface_ioctl(const char *ifname, unsigned long request, struct ifreq *ifr)
{
    if (ifname == nullptr || ifname[0] == '\0' || strlen(ifname) >= IFNAMSIZ)
        return false;
    memset(ifr, 0, sizeof *ifr);
    memcpy(ifr->ifr_name, ifname, strlen(ifname));
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    const bool ok = ioctl(s, request, ifr) == 0;
    close(s);
    return ok;
}

} // namespace

int get_local_ip(const char *ifname, char *ip)
{
    struct ifreq ifr;
    if (ip == nullptr || !interface_ioctl(ifname, SIOCGIFADDR, &ifr) || ifr.ifr_addr.sa_family != AF_INET)
        return -1;
    const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(&ifr.ifr_addr);
    snprintf(ip, ZARN_IP_TEXT_SIZE, "%s", zarn_ipv4_text(*in).c_str());
    return 0;
}

int get_local_mac(const char *ifname, char *mac)
{
    struct ifreq ifr;
    if (mac == nullptr || !interface_ioctl(ifname, SIOCGIFHWADDR, &ifr))
        return -1;
    const unsigned char *a = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
    snprintf(mac, ZARN_MAC_TEXT_SIZE, "%X:%X:%X:%X:%X:%X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return 0;
}

// ---- tests ----

void cloud_outbox_inline_set(bool on) { g_outbox_inline = on; }

void cloud_mqtt_pub_pause_us_set(unsigned us) { g_pub_pause_us = us; }

void cloud_mqtt_publisher_hold(bool hold)
{
    {
        std::lock_guard<std::mutex> lk(g_list_lock);
        g_hold = hold;
    }
    g_list_cv.notify_all();
}

std::vector<mqtt_pub_msg_t> cloud_mqtt_list_snapshot(bool status)
{
    std::lock_guard<std::mutex> lk(g_list_lock);
    const auto &list = status ? mqtt_pub_status_list : mqtt_pub_list;
    return std::vector<mqtt_pub_msg_t>(list.begin(), list.end());
}

bool cloud_mqtt_list_take(mqtt_pub_msg_t *out)
{
    int left = 0;
    bool control = false;
    mqtt_pub_msg_t m;
    {
        std::lock_guard<std::mutex> lk(g_list_lock);
        if (!take_next(&m, &left, &control))
            return false;
    }
    g_list_cv.notify_all();
    if (out != nullptr)
        *out = std::move(m);
    return true;
}

void cloud_mqtt_lists_clear(void)
{
    {
        std::lock_guard<std::mutex> lk(g_list_lock);
        mqtt_pub_list.clear();
        mqtt_pub_status_list.clear();
    }
    g_list_cv.notify_all();
}

int cloud_mqtt_subscribed(void) { return subscribed.load(); }
