// Local MQTT bus client.
//
// Connections. Every client id has one Paho MQTTAsync handle at a time, kept in a local_conn
// with its state (down, connecting, up), the filters subscribed on it and what its callbacks
// reported. The library runs the callbacks of all clients one at a time on its own thread, so
// they only record what happened (connect result, loss, subscribe acknowledgement, a copy of a
// message) under the connection's mutex and signal its condition variable; logging, library
// calls and the components' callbacks run on our threads. Library calls on a handle are made
// under the connection's `api` mutex and never with `mu` held (lock order api -> mu; the
// library thread takes only mu), so a handle is never replaced while another thread uses it.
//
// Reconnecting. The library's automatic reconnect stays off: when it reconnects it does not
// say whether the broker kept the session, and a broker restarted without persistence forgets
// every subscription. Instead each subscriber connection has a worker thread that connects
// again itself (3 s after a loss, then 6, 12 ... up to 60 s, as the library would) and, when
// the CONNACK reports no session, subscribes all the connection's filters again. This holds for
// every program, also those whose subscribers would otherwise stay down. A kept session is
// left alone, so retained messages are not delivered twice. The same worker delivers the
// messages of local_sub_topic_3 connections to their callback, in arrival order.
//
// Publishing. mqtt_event_publish appends to the control queue or, for topics containing
// "jsonStatus", to the status queue. The publishers (a pool of ten, or one) take from the
// status queue only while the control queue is empty. To keep each topic's messages in queue
// order with ten senders, a publisher takes the oldest entry whose topic no other publisher is
// sending at that moment: an entry waits until its predecessor on the same topic has completed
// (or failed), and each send waits for its QoS 2 completion. Publishers sleep on one condition
// variable, signalled by producers and by every finished send.
//
// The single publisher (kestrin's and pontel's form) may also carry subscriptions
// (local_sub_topic_2): its messages go to the queued path's receive queue, and since a lost
// connection would take those subscriptions with it, a loss wakes the publisher even when it
// has nothing to send; it connects again and, when the broker kept no session, subscribes its
// filters again before it sends anything more.
#include "zarn_local_mqtt.h"

#include "zarn_settings.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_path.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr const char kDefaultUri[] = "tcp://127.0.0.1:1883";
constexpr const char kParamsFile[] = "/data/taldero/data/zarn_params.json";
constexpr const char kParamsName[] = "zarn_params.json";
constexpr int kQos = 2;
constexpr int kKeepAlive = 60;
constexpr int kTimeoutSub3 = 5;   // connect time-out of local_sub_topic_3 connections, s
constexpr int kTimeoutOther = 30; // every other connection, s
constexpr int kRetryMin = 3;      // reconnect after a loss: 3 s, doubling ...
constexpr int kRetryMax = 60;     // ... up to 60 s
constexpr int kPoolSize = 10;
constexpr int kMaxStartRefusals = 19;
constexpr auto kStep = 500ms;     // subscribe retry and wait step
constexpr auto kSubAckWait = 5s;  // a subscription without answer is sent again
constexpr int kSendWaitMs = 3000;

enum class Kind { Sub3, Queued, Pub };
enum class ConnState { Down, Connecting, Up };

} // namespace

struct local_conn {
    local_conn(const char *id, Kind k)
        : clientid(id), kind(k), connect_timeout(k == Kind::Sub3 ? kTimeoutSub3 : kTimeoutOther)
    {
    }

    const std::string clientid;
    const Kind kind;
    const int connect_timeout;
    // A publisher whose connection also carries subscriptions (the single publisher): its
    // messages take the queued path's receive queue. Set before the connection is first made.
    bool receives = false;
    // The record this connection belongs to (its flags and handle mirror are kept current).
    int *flag_connect_local_fail = nullptr;
    int *flag_local_conlost = nullptr;
    int *flag_subscribe_fail = nullptr;
    MQTTAsync *record_client = nullptr;
    subscribe_mqtt_cb cb = nullptr;

    std::mutex api;             // held around every library call on `client`
    MQTTAsync client = nullptr; // written under api and mu
    int start_refusals = 0;     // under api

    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    ConnState state = ConnState::Down;
    unsigned connects = 0;
    bool ev_up = false, ev_fail = false, lost = false; // reported by the library, not yet handled
    int fail_rc = 0;
    std::vector<std::string> filters; // every filter ever subscribed, once each
    bool resub_needed = false;        // the broker has lost filters: subscribe them again
    // The broker's session of this client is known to hold every filter: they were acknowledged
    // in it, and no connection attempt has failed or been given up since (such an attempt may
    // have begun a fresh session at the broker, which a later connection then finds present).
    bool filters_held = false;
    int subs_pending = 0;             // conn_subscribe calls not yet acknowledged
    std::map<MQTTAsync_token, int> sub_results; // token -> 1 acknowledged, else the failure code
    std::deque<std::pair<std::string, std::string>> inbox; // local_sub_topic_3 messages
    bool disconnected = false;
    int waiters = 0; // caller threads waiting on cv; the record is freed only once they have left
    std::thread worker;
};

namespace {

struct Publisher {
    int n = 0; // 1..10 in the pool, 0 for the single form
    bool single = false;
    std::string clientid;
    mqtt_client_t record{};
    std::unique_ptr<local_conn> conn;
    std::thread thread;
};

struct State {
    State()
    {
        clientListInit(&local_client_list);
        mqttQueueMsgListInit(&local_event_mqtt_pub_list);
        mqttQueueMsgListInit(&local_event_mqtt_pub_status_list);
        mqttSubQueueMsgListInit(&local_event_mqtt_sub_list);
        localMqttEventInit(&local_event_sub_list_3);
    }

    std::mutex life; // start and stop
    bool started = false;
    std::mutex options_mu;
    std::string uri = kDefaultUri;
    std::string single_id;

    client_list_t local_client_list{};
    local_pub_list_t local_event_mqtt_pub_list{};
    local_pub_list_t local_event_mqtt_pub_status_list{};
    local_sub_list_t local_event_mqtt_sub_list{};
    local_mqtt_event_handle_list_t local_event_sub_list_3{};
    std::mutex local_mqtt_sub_lock; // creation of local_sub_topic_3 connections
    std::mutex queued_lock;         // creation of queued-path clients

    std::mutex pub_mu; // publishers' wake-up, the in-flight topics and `stopping`
    std::condition_variable pub_cv;
    std::set<std::string> in_flight;
    bool stopping = false;
    std::vector<std::unique_ptr<Publisher>> publishers;

    std::mutex threads_mu;
    std::condition_variable threads_cv; // a publisher was added, or the client stops
    unsigned stops = 0;                 // under threads_mu: how many times the client stopped
    std::thread receiver;
    std::vector<std::thread> dispatchers;
    std::vector<local_conn *> conns; // subscriber connections, for the hooks and stop
};

// Process-lifetime state: never destroyed, so threads still running at exit find it intact.
State &st()
{
    static State *s = new State;
    return *s;
}

std::mutex g_lock;
char host_randomkey[17];
char mqtt_user[20];
char mqtt_psw[64];
std::atomic<unsigned> g_key_poll_ms{1000};
std::atomic<void (*)(const char *)> g_handle_destroyed_hook{nullptr};

bool stopping()
{
    std::lock_guard<std::mutex> lk(st().pub_mu);
    return st().stopping;
}

std::string masked(const char *text) { return zarn_log_mask_json(text); }

void set_flag(int *flag, int v)
{
    if (flag != nullptr)
        *flag = v;
}

// ---- completions of single sends ----
//
// A send's completion callback may come after its waiter gave up; results are therefore kept
// by (handle, token) in a table, and a waiter that gives up marks its key so a late result is
// dropped instead of kept.

struct SendTable {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::pair<MQTTAsync, MQTTAsync_token>, int> done; // 0 delivered, else the error code
    std::set<std::pair<MQTTAsync, MQTTAsync_token>> abandoned;
};

SendTable &sends()
{
    static SendTable *t = new SendTable;
    return *t;
}

void send_record(void *ctx, MQTTAsync_token token, int code)
{
    SendTable &t = sends();
    {
        std::lock_guard<std::mutex> lk(t.mu);
        auto key = std::make_pair(static_cast<MQTTAsync>(ctx), token);
        if (t.abandoned.erase(key) > 0)
            return;
        t.done[key] = code;
    }
    t.cv.notify_all();
}

void sends_forget(MQTTAsync handle)
{
    SendTable &t = sends();
    std::lock_guard<std::mutex> lk(t.mu);
    for (auto it = t.done.begin(); it != t.done.end();)
        it = it->first.first == handle ? t.done.erase(it) : std::next(it);
    for (auto it = t.abandoned.begin(); it != t.abandoned.end();)
        it = it->first == handle ? t.abandoned.erase(it) : std::next(it);
}

} // namespace

// ---- library callbacks: record and signal only ----

static void onsend_local_success(void *context, MQTTAsync_successData *response)
{
    send_record(context, response != nullptr ? response->token : 0, 0);
}

static void onsendfailure_local_fail(void *context, MQTTAsync_failureData *response)
{
    int code = response != nullptr && response->code != 0 ? response->code : MQTTASYNC_FAILURE;
    send_record(context, response != nullptr ? response->token : 0, code);
}

static void conn_lost(void *context)
{
    auto *c = static_cast<local_conn *>(context);
    {
        std::lock_guard<std::mutex> lk(c->mu);
        c->state = ConnState::Down;
        c->lost = true;
        set_flag(c->flag_local_conlost, 1);
    }
    c->cv.notify_all();
    if (c->receives) {
        // A publisher that carries subscriptions may be idle: wake it to connect again.
        {
            std::lock_guard<std::mutex> lk(st().pub_mu);
        }
        st().pub_cv.notify_all();
    }
}

static void conn_up(void *context, MQTTAsync_successData *response)
{
    auto *c = static_cast<local_conn *>(context);
    bool session = response != nullptr && response->alt.connect.sessionPresent != 0;
    {
        std::lock_guard<std::mutex> lk(c->mu);
        c->state = ConnState::Up;
        c->connects++;
        c->ev_up = true;
        set_flag(c->flag_connect_local_fail, 0);
        set_flag(c->flag_local_conlost, 0);
        // Requests of the previous connection will not be answered any more.
        c->sub_results.clear();
        // A session that is present holds the filters only when it is the one they were
        // acknowledged in.
        if (!session)
            c->filters_held = false;
        if (!c->filters.empty() && !c->filters_held)
            c->resub_needed = true;
    }
    c->cv.notify_all();
}

static void conn_fail(void *context, MQTTAsync_failureData *response)
{
    auto *c = static_cast<local_conn *>(context);
    {
        std::lock_guard<std::mutex> lk(c->mu);
        c->state = ConnState::Down;
        c->ev_fail = true;
        c->filters_held = false;
        c->fail_rc = response != nullptr ? response->code : MQTTASYNC_FAILURE;
        set_flag(c->flag_connect_local_fail, 1);
    }
    c->cv.notify_all();
}

static void sub_result(void *context, MQTTAsync_token token, int result)
{
    auto *c = static_cast<local_conn *>(context);
    {
        std::lock_guard<std::mutex> lk(c->mu);
        // Answers nobody waits for any more (a request sent again) must not pile up.
        while (c->sub_results.size() >= 64)
            c->sub_results.erase(c->sub_results.begin());
        c->sub_results[token] = result;
        set_flag(c->flag_subscribe_fail, result == 1 ? 0 : 1);
    }
    c->cv.notify_all();
}

static void async_local_connlost_3(void *context, char *) { conn_lost(context); }
static void async_local_connlost(void *context, char *) { conn_lost(context); }
static void onConnect_local_3(void *context, MQTTAsync_successData *response) { conn_up(context, response); }
static void onConnect_local(void *context, MQTTAsync_successData *response) { conn_up(context, response); }
static void onConnectFailure_local_3(void *context, MQTTAsync_failureData *response) { conn_fail(context, response); }
static void onConnectFailure_local(void *context, MQTTAsync_failureData *response) { conn_fail(context, response); }

static void onSubscribe_local_3(void *context, MQTTAsync_successData *response)
{
    sub_result(context, response != nullptr ? response->token : 0, 1);
}
static void onSubscribe_local(void *context, MQTTAsync_successData *response)
{
    // A single filter refused by the broker comes back as granted QoS 0x80.
    int granted = response != nullptr ? response->alt.qos : 0;
    sub_result(context, response != nullptr ? response->token : 0, granted == 0x80 ? 0x80 : 1);
}
static void onSubscribeFailure_local_3(void *context, MQTTAsync_failureData *response)
{
    int code = response != nullptr && response->code != 0 ? response->code : MQTTASYNC_FAILURE;
    sub_result(context, response != nullptr ? response->token : 0, code);
}
static void onSubscribeFailure_local(void *context, MQTTAsync_failureData *response)
{
    onSubscribeFailure_local_3(context, response);
}

static void on_disconnected(void *context)
{
    auto *c = static_cast<local_conn *>(context);
    {
        std::lock_guard<std::mutex> lk(c->mu);
        c->disconnected = true;
    }
    c->cv.notify_all();
}

// local_sub_topic_3 connections: the message goes to the connection's worker.
static int async_local_msgarrvd_3(void *context, char *topicName, int topicLen, MQTTAsync_message *message)
{
    auto *c = static_cast<local_conn *>(context);
    std::string topic = topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen)) : std::string(topicName);
    const char *p = static_cast<const char *>(message->payload);
    size_t n = message->payloadlen > 0 && p != nullptr ? strnlen(p, static_cast<size_t>(message->payloadlen)) : 0;
    {
        std::lock_guard<std::mutex> lk(c->mu);
        c->inbox.emplace_back(std::move(topic), std::string(p != nullptr ? p : "", n));
    }
    c->cv.notify_all();
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    return 1;
}

// Queued-path clients: the message goes to the shared receive queue, status topics behind
// everything else.
static int async_local_msgarrvd(void *context, char *topicName, int topicLen, MQTTAsync_message *message)
{
    auto *c = static_cast<local_conn *>(context);
    char topic[64];
    size_t tn = topicLen > 0 ? static_cast<size_t>(topicLen) : strlen(topicName);
    tn = std::min(tn, sizeof topic - 1);
    memcpy(topic, topicName, tn);
    topic[tn] = '\0';
    const char *p = static_cast<const char *>(message->payload);
    size_t n = message->payloadlen > 0 && p != nullptr ? strnlen(p, static_cast<size_t>(message->payloadlen)) : 0;
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy == nullptr)
        ZARN_NOMEM(n + 1);
    memcpy(copy, p != nullptr ? p : "", n);
    copy[n] = '\0';
    local_sub_list_t *list = &st().local_event_mqtt_sub_list;
    const char *id = c->clientid.c_str();
    int rc = strstr(topic, "jsonStatus") != nullptr ? insertMqttSubMsgNodeToList(list, topic, copy, id)
                                                     : insertMqttSubMsgNodeToListHead(list, topic, copy, id);
    if (rc != 0)
        free(copy);
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    return 1;
}

// Publishers subscribe nothing; the library insists on a message callback all the same.
static int pub_msgarrvd(void *, char *topicName, int, MQTTAsync_message *message)
{
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    return 1;
}

namespace {

// ---- connections ----

void conn_set_client(local_conn *c, MQTTAsync h)
{
    std::lock_guard<std::mutex> lk(c->mu);
    c->client = h;
    if (c->record_client != nullptr)
        *c->record_client = h;
}

// Caller holds c->api.
void conn_destroy_handle(local_conn *c)
{
    MQTTAsync h = c->client;
    if (h == nullptr)
        return;
    conn_set_client(c, nullptr);
    MQTTAsync old = h;
    MQTTAsync_destroy(&h);
    sends_forget(old);
    if (auto hook = g_handle_destroyed_hook.load())
        hook(c->clientid.c_str());
}

// The library keeps state that all its clients share (its trace buffer among it) and tears it
// down whenever the process's last client is destroyed, racing with its own background
// threads: it frees the trace buffer as soon as they say they have stopped, while they still
// write their last trace lines; such a line makes a fresh buffer, which the next client's
// creation then overwrites and loses (a leak, seen at exit). Handles here are replaced on every
// reconnection and local_mqtt_stop destroys them all, so the count can fall to zero and rise
// again: one client that never connects is kept for the life of the process, so the library
// sets up once and never tears down.
void library_hold(void)
{
    static MQTTAsync held = [] {
        MQTTAsync h = nullptr;
        if (MQTTAsync_create(&h, kDefaultUri, "zarn_library_hold", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
            MQTTASYNC_SUCCESS)
            ZARN_LOGW("[LOCAL]:the library's hold client could not be made\n");
        return h;
    }();
    (void)held;
}

// Creates the handle with this connection's callbacks. Caller holds c->api.
MQTTAsync conn_create(local_conn *c)
{
    library_hold();
    MQTTAsync h = nullptr;
    std::string uri;
    {
        std::lock_guard<std::mutex> lk(st().options_mu);
        uri = st().uri;
    }
    int rc = MQTTAsync_create(&h, uri.c_str(), c->clientid.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        if (c->kind == Kind::Sub3)
            ZARN_LOGW("[LOCAL]:Failed to create async_client, return code %d\n", rc);
        else
            ZARN_LOGW("[LOCAL]:Failed to create async_client, return code %d[%s]\n", rc, c->clientid.c_str());
        return nullptr;
    }
    switch (c->kind) {
    case Kind::Sub3:
        rc = MQTTAsync_setCallbacks(h, c, async_local_connlost_3, async_local_msgarrvd_3, nullptr);
        break;
    case Kind::Queued:
        rc = MQTTAsync_setCallbacks(h, c, async_local_connlost, async_local_msgarrvd, nullptr);
        break;
    case Kind::Pub:
        rc = MQTTAsync_setCallbacks(h, c, async_local_connlost, c->receives ? async_local_msgarrvd : pub_msgarrvd,
                                    nullptr);
        break;
    }
    if (rc != MQTTASYNC_SUCCESS) {
        if (c->kind == Kind::Sub3)
            ZARN_LOGW("[LOCAL]:Failed to set callback function, return code %d\n", rc);
        else
            ZARN_LOGW("[LOCAL]:Failed to set callback function, return code %d[%s]\n", rc, c->clientid.c_str());
        MQTTAsync_destroy(&h);
        return nullptr;
    }
    return h;
}

// Starts one connection attempt on a new handle (the previous one is destroyed first: the
// library does not always report the outcome of a second connect on a handle that lost its
// connection, and two handles with one client id would take the session from each other).
// The outcome arrives through the callbacks. 0 when started.
int conn_start(local_conn *c)
{
    std::lock_guard<std::mutex> api(c->api);
    conn_destroy_handle(c);
    MQTTAsync h = conn_create(c);
    if (h == nullptr)
        return MQTTASYNC_FAILURE;
    conn_set_client(c, h);
    // corvel writes new broker credentials into the parameter file and then restarts the
    // broker: every connection attempt logs in with what the file holds now.
    get_local_connect_info();
    std::string user = local_mqtt_user();
    std::string psw = local_mqtt_password();
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
    o.keepAliveInterval = kKeepAlive;
    o.cleansession = 0;
    o.username = user.c_str();
    o.password = psw.c_str();
    o.connectTimeout = c->connect_timeout;
    o.automaticReconnect = 0;
    // One protocol: the library's default would retry a refused or slow attempt as MQTT 3.1 on a
    // connection of its own, leaving the broker a session that this client never hears of.
    o.MQTTVersion = MQTTVERSION_3_1_1;
    o.minRetryInterval = kRetryMin;
    o.maxRetryInterval = kRetryMax;
    o.context = c;
    if (c->kind == Kind::Sub3) {
        o.onSuccess = onConnect_local_3;
        o.onFailure = onConnectFailure_local_3;
    } else {
        o.onSuccess = onConnect_local;
        o.onFailure = onConnectFailure_local;
    }
    {
        std::lock_guard<std::mutex> lk(c->mu);
        c->state = ConnState::Connecting;
    }
    int rc = MQTTAsync_connect(c->client, &o);
    if (rc == MQTTASYNC_SUCCESS) {
        c->start_refusals = 0;
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(c->mu);
        if (c->state == ConnState::Connecting)
            c->state = ConnState::Down;
    }
    if (c->kind == Kind::Sub3)
        ZARN_LOGW("[LOCAL]:MQTT Connecting callback\n");
    else
        ZARN_LOGW("[LOCAL]:MQTT Connecting --> %s\n", c->clientid.c_str());
    if (++c->start_refusals >= kMaxStartRefusals) {
        if (c->kind == Kind::Sub3)
            ZARN_LOGW("[LOCAL]:Failed to start connect, return code %d\n\n", rc);
        else
            ZARN_LOGW("[LOCAL]:Failed to start connect, return code %d[%s]\n", rc, c->clientid.c_str());
        c->start_refusals = 0;
    }
    return rc;
}

bool conn_is_connected(local_conn *c)
{
    std::lock_guard<std::mutex> api(c->api);
    return c->client != nullptr && MQTTAsync_isConnected(c->client);
}

// One subscribe request for the filters (one packet, QoS 2 each); 0 when started, *token the
// request's token.
int local_client_subscribe_3(local_conn *c, const std::vector<std::string> &filters, MQTTAsync_token *token)
{
    std::lock_guard<std::mutex> api(c->api);
    if (c->client == nullptr)
        return MQTTASYNC_DISCONNECTED;
    std::vector<char *> topics;
    std::vector<int> qos(filters.size(), kQos);
    for (const auto &f : filters)
        topics.push_back(const_cast<char *>(f.c_str()));
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = onSubscribe_local_3;
    r.onFailure = onSubscribeFailure_local_3;
    r.context = c;
    int rc = MQTTAsync_subscribeMany(c->client, static_cast<int>(topics.size()), topics.data(), qos.data(), &r);
    *token = r.token;
    return rc;
}

int local_client_subscribe(local_conn *c, const std::string &filter, MQTTAsync_token *token)
{
    std::lock_guard<std::mutex> api(c->api);
    if (c->client == nullptr)
        return MQTTASYNC_DISCONNECTED;
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = onSubscribe_local;
    r.onFailure = onSubscribeFailure_local;
    r.context = c;
    int rc = MQTTAsync_subscribe(c->client, filter.c_str(), kQos, &r);
    *token = r.token;
    return rc;
}

int conn_request(local_conn *c, const std::vector<std::string> &filters, MQTTAsync_token *token)
{
    if (c->kind == Kind::Sub3 || filters.size() != 1)
        return local_client_subscribe_3(c, filters, token);
    return local_client_subscribe(c, filters[0], token);
}

// Marks a caller thread (not the worker) as waiting on c->cv for as long as it lives, so that
// local_mqtt_stop frees the connection only after the caller has woken and left. Holds c->mu
// whenever it counts.
class conn_waiter {
public:
    conn_waiter(local_conn *c, std::unique_lock<std::mutex> &lk) : c_(c), lk_(lk) { ++c_->waiters; }
    ~conn_waiter()
    {
        if (!lk_.owns_lock())
            lk_.lock();
        if (--c_->waiters == 0 && c_->stop)
            c_->cv.notify_all();
    }
    conn_waiter(const conn_waiter &) = delete;
    conn_waiter &operator=(const conn_waiter &) = delete;

private:
    local_conn *c_;
    std::unique_lock<std::mutex> &lk_;
};

// Frees a stopped connection once no caller thread waits on it any more.
void conn_free(local_conn *c)
{
    {
        std::unique_lock<std::mutex> lk(c->mu);
        c->cv.wait(lk, [&] { return c->waiters == 0; });
    }
    delete c;
}

// Waits on c->cv for up to d; false when the connection is being stopped.
bool conn_pause(local_conn *c, std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lk(c->mu);
    conn_waiter w(c, lk);
    c->cv.wait_for(lk, d, [&] { return c->stop; });
    return !c->stop;
}

// Subscribes the filters on the connection, keeps them for later reconnects and waits for the
// broker's acknowledgement: a refused request is repeated every 0.5 s, an unanswered or
// refused one after 5 s. false when the connection is being stopped.
bool conn_subscribe(local_conn *c, const std::vector<std::string> &filters)
{
    {
        std::lock_guard<std::mutex> lk(c->mu);
        for (const auto &f : filters) {
            bool known = false;
            for (const auto &g : c->filters)
                known = known || g == f;
            if (!known)
                c->filters.push_back(f);
        }
        // Counted until acknowledged (a stopped connection is never waited on again, so only
        // the success path takes it back).
        ++c->subs_pending;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(c->mu);
            set_flag(c->flag_subscribe_fail, 1);
        }
        MQTTAsync_token token = 0;
        int rc;
        while ((rc = conn_request(c, filters, &token)) != MQTTASYNC_SUCCESS) {
            ZARN_LOGW("[LOCAL]:Failed to start local subscribe, return code %d\n", rc);
            if (!conn_pause(c, kStep))
                return false;
        }
        std::unique_lock<std::mutex> lk(c->mu);
        conn_waiter w(c, lk);
        auto deadline = steady::now() + kSubAckWait;
        for (;;) {
            if (c->stop)
                return false;
            auto it = c->sub_results.find(token);
            if (it != c->sub_results.end()) {
                int result = it->second;
                c->sub_results.erase(it);
                if (result == 1) {
                    --c->subs_pending;
                    // The others are held already unless they wait to be subscribed again.
                    if (!c->resub_needed)
                        c->filters_held = true;
                    lk.unlock();
                    c->cv.notify_all();
                    ZARN_LOGI("[LOCAL]:Subscribe succeeded -->%s\n", c->clientid.c_str());
                    return true;
                }
                lk.unlock();
                ZARN_LOGW("[LOCAL]:Subscribe failed -->%s, rc %d\n", c->clientid.c_str(), result);
                lk.lock();
            }
            if (steady::now() >= deadline)
                break;
            c->cv.wait_until(lk, deadline);
        }
    }
}

// Delivers one local_sub_topic_3 message to the connection's callback.
void conn_deliver(local_conn *c, std::pair<std::string, std::string> &m)
{
    ZARN_LOGI("[%s] message payload: %s --> %s\n", c->clientid.c_str(), masked(m.second.c_str()).c_str(),
              m.first.c_str());
    if (c->cb != nullptr)
        c->cb(m.first.data(), m.second.data());
}

// The worker of a subscriber connection: connects (and connects again after a loss),
// subscribes the filters again when the broker lost them, and delivers local_sub_topic_3
// messages. Its only blocking point is the connection's condition variable.
void conn_worker(local_conn *c)
{
    const bool sub3 = c->kind == Kind::Sub3;
    bool ever_up = false;
    int backoff = kRetryMin;
    steady::time_point retry_at = steady::now();
    steady::time_point attempt_at{}, deadline{}, resub_at{};
    MQTTAsync_token resub_token = 0;
    bool resub_sent = false;

    std::unique_lock<std::mutex> lk(c->mu);
    while (!c->stop) {
        if (!c->inbox.empty()) {
            auto m = std::move(c->inbox.front());
            c->inbox.pop_front();
            lk.unlock();
            conn_deliver(c, m);
            lk.lock();
            continue;
        }
        auto now = steady::now();
        if (c->ev_up) {
            c->ev_up = false;
            resub_sent = false;
            resub_at = now;
            lk.unlock();
            ZARN_LOGI("[LOCAL]:MQTT's local connection was successful-->%s\n", c->clientid.c_str());
            lk.lock();
            ever_up = true;
            backoff = kRetryMin;
            continue;
        }
        if (c->ev_fail) {
            c->ev_fail = false;
            int rc = c->fail_rc;
            lk.unlock();
            ZARN_LOGW("[LOCAL]:Local Connect failed, rc %d -->%s\n", rc, c->clientid.c_str());
            lk.lock();
            if (!ever_up) {
                // First connection: sub3 tries every 5 s, the queued path 1 s after a failure.
                retry_at = sub3 ? attempt_at + std::chrono::seconds(kTimeoutSub3) : now + 1s;
            } else {
                retry_at = now + std::chrono::seconds(backoff);
                backoff = std::min(backoff * 2, kRetryMax);
            }
            continue;
        }
        if (c->lost) {
            c->lost = false;
            lk.unlock();
            ZARN_LOGW("[%s]Local mqtt connection lost......\n", c->clientid.c_str());
            ZARN_LOGW("[%s]Local cause: %s\n", c->clientid.c_str(), "connection lost");
            lk.lock();
            retry_at = now + std::chrono::seconds(backoff);
            backoff = std::min(backoff * 2, kRetryMax);
            continue;
        }
        switch (c->state) {
        case ConnState::Down:
            if (now < retry_at) {
                c->cv.wait_until(lk, retry_at);
                break;
            }
            lk.unlock();
            {
                int rc = conn_start(c);
                lk.lock();
                attempt_at = now;
                if (rc == 0) {
                    deadline = now + std::chrono::seconds(c->connect_timeout + 5);
                } else {
                    int pause = ever_up ? backoff : (sub3 ? kTimeoutSub3 : 1);
                    retry_at = now + std::chrono::seconds(pause);
                }
            }
            break;
        case ConnState::Connecting:
            if (now < deadline) {
                c->cv.wait_until(lk, deadline);
                break;
            }
            // The library reports every attempt's outcome within its time-out; a handle that
            // did not is replaced.
            lk.unlock();
            {
                std::lock_guard<std::mutex> api(c->api);
                conn_destroy_handle(c);
            }
            lk.lock();
            if (c->state == ConnState::Connecting)
                c->state = ConnState::Down;
            c->filters_held = false;
            retry_at = now;
            break;
        case ConnState::Up:
            if (!c->resub_needed) {
                c->cv.wait(lk);
                break;
            }
            if (resub_sent) {
                auto it = c->sub_results.find(resub_token);
                if (it != c->sub_results.end()) {
                    int result = it->second;
                    c->sub_results.erase(it);
                    resub_sent = false;
                    lk.unlock();
                    if (result == 1)
                        ZARN_LOGI("[LOCAL]:Subscribe succeeded -->%s\n", c->clientid.c_str());
                    else
                        ZARN_LOGW("[LOCAL]:Subscribe failed -->%s, rc %d\n", c->clientid.c_str(), result);
                    lk.lock();
                    if (result == 1) {
                        c->resub_needed = false;
                        c->filters_held = true;
                        c->cv.notify_all();
                    } else {
                        resub_at = now + kStep;
                    }
                    break;
                }
            }
            if (now < resub_at) {
                c->cv.wait_until(lk, resub_at);
                break;
            }
            {
                std::vector<std::string> filters = c->filters;
                lk.unlock();
                MQTTAsync_token token = 0;
                int rc = local_client_subscribe_3(c, filters, &token);
                if (rc != MQTTASYNC_SUCCESS)
                    ZARN_LOGW("[LOCAL]:Failed to start local subscribe, return code %d\n", rc);
                lk.lock();
                resub_sent = rc == MQTTASYNC_SUCCESS;
                resub_token = token;
                resub_at = now + (resub_sent ? std::chrono::milliseconds(kSubAckWait) : kStep);
            }
            break;
        }
    }
}

void conn_register(local_conn *c)
{
    std::lock_guard<std::mutex> lk(st().threads_mu);
    st().conns.push_back(c);
}

local_conn *conn_find(const char *clientid)
{
    std::lock_guard<std::mutex> lk(st().threads_mu);
    for (local_conn *c : st().conns)
        if (c->clientid == clientid)
            return c;
    for (const auto &p : st().publishers)
        if (p->conn->clientid == clientid)
            return p->conn.get();
    return nullptr;
}

// Waits until the connection is up; false when it is being stopped. Logs a line every 0.5 s
// step when asked to.
bool conn_wait_up(local_conn *c, bool log_steps)
{
    std::unique_lock<std::mutex> lk(c->mu);
    conn_waiter w(c, lk);
    while (c->state != ConnState::Up && !c->stop) {
        if (!c->cv.wait_for(lk, kStep, [&] { return c->state == ConnState::Up || c->stop; }) && log_steps)
            ZARN_LOGI("local client is connecting......\n");
    }
    return !c->stop;
}

void conn_shutdown(local_conn *c)
{
    {
        std::lock_guard<std::mutex> lk(c->mu);
        c->stop = true;
        c->disconnected = false;
    }
    c->cv.notify_all();
    if (c->worker.joinable())
        c->worker.join();
    std::lock_guard<std::mutex> api(c->api);
    if (c->client != nullptr && MQTTAsync_isConnected(c->client)) {
        MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
        d.timeout = 1000;
        d.context = c;
        d.onSuccess = [](void *ctx, MQTTAsync_successData *) { on_disconnected(ctx); };
        d.onFailure = [](void *ctx, MQTTAsync_failureData *) { on_disconnected(ctx); };
        if (MQTTAsync_disconnect(c->client, &d) == MQTTASYNC_SUCCESS) {
            std::unique_lock<std::mutex> lk(c->mu);
            c->cv.wait_for(lk, 2s, [&] { return c->disconnected; });
        }
    }
    conn_destroy_handle(c);
}

// ---- queued subscription path ----

bool topic_matches(const char *filter, const char *topic)
{
    const char *hash = strchr(filter, '#');
    if (hash != nullptr)
        return strncmp(topic, filter, static_cast<size_t>(hash - filter)) == 0;
    return strcmp(filter, topic) == 0;
}

struct DispatchCtx {
    const local_sub_msg_t *msg;
    mqtt_client_t *client;
};

void dispatch_mapping(topic_map_t *m, void *ctx)
{
    auto *d = static_cast<DispatchCtx *>(ctx);
    if (topic_matches(m->topic, d->msg->topic))
        insertSubInfo(d->client->sub_data_list, m->cb, d->msg->topic, d->msg->payload);
}

void dispatch_client(mqtt_client_t *client, void *ctx)
{
    DispatchCtx d{static_cast<DispatchCtx *>(ctx)->msg, client};
    mqttListForEach(client->map_table, dispatch_mapping, &d);
}

// Offers the message to every mapping of every queued-path client, whichever client received
// it (clients may share a connection).
void local_mqtt_sub_data_handle(const local_sub_msg_t *msg)
{
    ZARN_LOGI("[waiting payload] is %s,topic is %s\n", masked(msg->payload).c_str(), msg->topic);
    DispatchCtx d{msg, nullptr};
    mqttListForEach(&st().local_client_list, dispatch_client, &d);
}

void sub_event_handle()
{
    for (;;) {
        local_sub_msg_t msg{};
        if (waitTheMqttSubMsgInList(&st().local_event_mqtt_sub_list, &msg, -1) != 0) {
            if (stopping())
                return;
            continue;
        }
        local_mqtt_sub_data_handle(&msg);
        free(msg.payload);
        std::this_thread::sleep_for(10ms);
    }
}

void sub_handle_service(mqtt_client_t *client)
{
    for (;;) {
        id_info_t e{};
        if (waitSubInfoFromList(client->sub_data_list, &e, -1) != 0) {
            if (stopping())
                return;
            continue;
        }
        if (e.payload != nullptr) {
            e.cb(e.topic, e.payload);
            free(e.payload);
        }
        std::this_thread::sleep_for(1ms);
    }
}

// ---- publishers ----

bool topic_in_flight(const char *topic, void *) { return st().in_flight.count(topic) > 0; }

// One request for every filter of a publisher's connection and its answer (or 5 s); true when
// acknowledged, which ends the need to subscribe again.
bool pub_resubscribe(local_conn *c)
{
    std::vector<std::string> filters;
    {
        std::lock_guard<std::mutex> lk(c->mu);
        filters = c->filters;
    }
    MQTTAsync_token token = 0;
    const int rc = local_client_subscribe_3(c, filters, &token);
    if (rc != MQTTASYNC_SUCCESS) {
        ZARN_LOGW("[LOCAL]:Failed to start local subscribe, return code %d\n", rc);
        return false;
    }
    std::unique_lock<std::mutex> lk(c->mu);
    c->cv.wait_for(lk, kSubAckWait,
                   [&] { return c->stop || c->state != ConnState::Up || c->sub_results.count(token) > 0; });
    auto it = c->sub_results.find(token);
    if (it == c->sub_results.end())
        return false;
    const int result = it->second;
    c->sub_results.erase(it);
    if (result != 1) {
        lk.unlock();
        ZARN_LOGW("[LOCAL]:Subscribe failed -->%s, rc %d\n", c->clientid.c_str(), result);
        return false;
    }
    c->resub_needed = false;
    c->filters_held = true;
    lk.unlock();
    c->cv.notify_all();
    ZARN_LOGI("[LOCAL]:Subscribe succeeded -->%s\n", c->clientid.c_str());
    return true;
}

// Connects the publisher: an attempt, then its outcome; 1 s between failed attempts.
// false when stopping.
bool pub_connect(Publisher *p)
{
    local_conn *c = p->conn.get();
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(c->mu);
            if (c->stop)
                return false;
            if (c->lost) {
                c->lost = false;
                lk.unlock();
                ZARN_LOGW("Local mqtt connection lost......\n");
                ZARN_LOGW("     cause: %s\n", "connection lost");
            }
        }
        if (conn_is_connected(c)) {
            std::unique_lock<std::mutex> lk(c->mu);
            if (c->state == ConnState::Up) {
                if (!c->resub_needed)
                    return true;
                lk.unlock();
                // The broker kept no session: the subscriptions this connection carries are
                // made again before anything more is sent.
                if (!pub_resubscribe(c) && !conn_pause(c, kStep))
                    return false;
                continue;
            }
        }
        if (conn_start(c) == 0) {
            std::unique_lock<std::mutex> lk(c->mu);
            c->cv.wait_for(lk, std::chrono::seconds(c->connect_timeout + 5),
                           [&] { return c->state != ConnState::Connecting || c->stop; });
            // A stop that comes while the attempt runs is no hang: the handle stays for
            // conn_shutdown once this thread has left. Destroyed here, as the stop wakes every
            // publisher at once, handles went while the library's own threads still worked on
            // their connects, which broke the command list all its clients share.
            bool up = c->ev_up, failed = c->ev_fail, hung = c->state == ConnState::Connecting && !c->stop;
            int rc = c->fail_rc;
            c->ev_up = c->ev_fail = false;
            lk.unlock();
            if (up)
                ZARN_LOGI("[LOCAL]:MQTT's local pub connection was successful\n");
            if (failed)
                ZARN_LOGW("[LOCAL]:Local Pub Connect failed, rc %d\n", rc);
            if (hung) {
                std::lock_guard<std::mutex> api(c->api);
                conn_destroy_handle(c);
                std::lock_guard<std::mutex> lk2(c->mu);
                c->state = ConnState::Down;
                c->filters_held = false;
            }
            if (up)
                continue; // confirmed above on the next turn
        }
        if (!conn_pause(c, 1s))
            return false;
    }
}

// The connection has gone down since it last came up (the loss not handled yet).
bool conn_lost_since_up(local_conn *c)
{
    std::lock_guard<std::mutex> lk(c->mu);
    return c->state == ConnState::Down;
}

// Takes the next message for this publisher: a control message, or a status message when no
// control message waits, whose topic no other publisher is sending. false when the publisher
// must connect first (the message stays queued) or is stopping; *stop tells which.
bool pub_take(Publisher *p, local_pub_msg_t *msg, bool *status, bool *stop)
{
    State &s = st();
    std::unique_lock<std::mutex> lk(s.pub_mu);
    for (;;) {
        if (s.stopping) {
            *stop = true;
            return false;
        }
        bool ctrl = getTheMqttMsgNodeNumInList(&s.local_event_mqtt_pub_list) > 0;
        bool stat = !ctrl && getTheMqttMsgNodeNumInList(&s.local_event_mqtt_pub_status_list) > 0;
        if (!ctrl && !stat) {
            if (p->conn->receives && conn_lost_since_up(p->conn.get())) {
                // Its subscriptions are down with it: connect again now, not at the next message.
                *stop = false;
                return false;
            }
            s.pub_cv.wait(lk);
            continue;
        }
        // The library's own lock is taken by its connection check, and its callbacks may be
        // queueing messages under pub_mu: never hold pub_mu across a library call.
        lk.unlock();
        const bool connected = conn_is_connected(p->conn.get());
        if (!connected) {
            if (p->single)
                ZARN_LOGW("[LOCAL]:mqtt client is not connected\n");
            else if (ctrl)
                ZARN_LOGW("[LOCAL]:mqttPub client is not connected -->%s\n", p->clientid.c_str());
            else
                ZARN_LOGW("[LOCAL]:mqtt client is not connected-->%s\n", p->clientid.c_str());
            {
                std::lock_guard<std::mutex> clk(p->conn->mu);
                p->conn->state = ConnState::Down;
                set_flag(p->conn->flag_connect_local_fail, 1);
            }
            *stop = false;
            return false;
        }
        lk.lock();
        if (s.stopping)
            continue;
        // The lists may have changed while the lock was free: decide again.
        ctrl = getTheMqttMsgNodeNumInList(&s.local_event_mqtt_pub_list) > 0;
        stat = !ctrl && getTheMqttMsgNodeNumInList(&s.local_event_mqtt_pub_status_list) > 0;
        if (!ctrl && !stat)
            continue;
        local_pub_list_t *list = ctrl ? &s.local_event_mqtt_pub_list : &s.local_event_mqtt_pub_status_list;
        if (getTheMqttMsgInListExcept(list, msg, topic_in_flight, nullptr) == 0) {
            s.in_flight.insert(msg->topic);
            *status = !ctrl;
            return true;
        }
        // Every waiting entry's topic is being sent by another publisher.
        s.pub_cv.wait(lk);
    }
}

void pub_done(const char *topic)
{
    State &s = st();
    {
        std::lock_guard<std::mutex> lk(s.pub_mu);
        s.in_flight.erase(topic);
    }
    s.pub_cv.notify_all();
}

void mqtt_publish_thread(Publisher *p)
{
    local_conn *c = p->conn.get();
    size_t last_len = static_cast<size_t>(-1);
    State &s = st();
    for (;;) {
        if (!pub_connect(p))
            return;
        local_pub_msg_t msg{};
        bool status = false, stop = false;
        if (!pub_take(p, &msg, &status, &stop)) {
            if (stop)
                return;
            continue;
        }
        local_pub_list_t *list = status ? &s.local_event_mqtt_pub_status_list : &s.local_event_mqtt_pub_list;
        int left = getTheMqttMsgNodeNumInList(list);
        if (p->single) {
            if (status)
                ZARN_LOGI("publish remaining status node is %d --> [%s]\n", left, msg.topic);
            else
                ZARN_LOGI("publish remaining node is %d --> [%s]\n", left, msg.topic);
        } else if (status) {
            ZARN_LOGI("[%s]publish remaining status node is %d --> [%s]\n", p->clientid.c_str(), left, msg.topic);
        } else {
            ZARN_LOGI("[%s]publish remaining ctrl node is %d --> [%s]%s\n", p->clientid.c_str(), left, msg.topic,
                      masked(msg.payload).c_str());
        }
        size_t len = strlen(msg.payload);
        // Pacing of the pool: a payload as long as this publisher's previous one waits 50 ms.
        if (!p->single && len == last_len)
            std::this_thread::sleep_for(50ms);
        MQTTAsync h;
        {
            std::lock_guard<std::mutex> api(c->api);
            h = c->client;
        }
        if (local_mqtt_event_pub_sync(h, msg.topic, msg.payload, kQos, msg.isretain) != 0) {
            std::lock_guard<std::mutex> api(c->api);
            if (c->client != nullptr && MQTTAsync_isConnected(c->client)) {
                if (p->single)
                    ZARN_LOGW("[LOCAL]:mqtt client is connected\n");
                else
                    ZARN_LOGW("[LOCAL]:mqtt client is connected-->%s\n", p->clientid.c_str());
                MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
                d.timeout = 1000;
                MQTTAsync_disconnect(c->client, &d);
            }
            std::lock_guard<std::mutex> lk(c->mu);
            c->state = ConnState::Down;
            set_flag(c->flag_connect_local_fail, 1);
        }
        pub_done(msg.topic);
        free(msg.payload);
        last_len = len;
        std::this_thread::sleep_for(p->single ? 1ms : 10ms);
    }
}

Publisher *publisher_new(const std::string &clientid, int n, bool single)
{
    auto p = std::make_unique<Publisher>();
    p->n = n;
    p->single = single;
    p->clientid = clientid;
    snprintf(p->record.clientid, sizeof p->record.clientid, "%s", clientid.c_str());
    p->record.flag_connect_local_fail = 1;
    p->record.flag_local_conlost = 1;
    p->conn = std::make_unique<local_conn>(clientid.c_str(), Kind::Pub);
    p->conn->flag_connect_local_fail = &p->record.flag_connect_local_fail;
    p->conn->flag_local_conlost = &p->record.flag_local_conlost;
    p->conn->flag_subscribe_fail = &p->record.flag_subscribe_fail;
    p->conn->record_client = &p->record.mqtt_client;
    p->conn->receives = single;
    Publisher *raw = p.get();
    try {
        raw->thread = std::thread([raw] {
            if (!raw->single)
                ZARN_LOGI("pool clientid is %s\n", raw->clientid.c_str());
            mqtt_publish_thread(raw);
        });
    } catch (const std::system_error &) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(st().threads_mu);
        st().publishers.push_back(std::move(p));
    }
    st().threads_cv.notify_all();
    return raw;
}

// Waits until the single publisher has been started: its connection, or null when the client
// stops first.
local_conn *single_publisher_wait()
{
    State &s = st();
    std::unique_lock<std::mutex> lk(s.threads_mu);
    const unsigned stops = s.stops;
    local_conn *c = nullptr;
    s.threads_cv.wait(lk, [&] {
        for (const auto &p : s.publishers)
            if (p->single)
                c = p->conn.get();
        return c != nullptr || s.stops != stops;
    });
    return s.stops == stops ? c : nullptr;
}

void localPub_thread_pool()
{
    for (int n = 1; n <= kPoolSize; ++n) {
        char id[64];
        snprintf(id, sizeof id, "%s_%d", "LocalPub", n);
        if (publisher_new(id, n, false) == nullptr)
            ZARN_LOGW("%d localPub thread failed\n", n - 1);
    }
}

bool valid_clientid(const char *clientid)
{
    if (strlen(clientid) >= sizeof(mqtt_client_t{}.clientid)) {
        ZARN_LOGW("clientid is too long --> %s\n", clientid);
        return false;
    }
    return true;
}

template <class Record> void conn_attach(local_conn *c, Record *r)
{
    c->flag_connect_local_fail = &r->flag_connect_local_fail;
    c->flag_local_conlost = &r->flag_local_conlost;
    c->flag_subscribe_fail = &r->flag_subscribe_fail;
    c->record_client = &r->mqtt_client;
    r->conn = c;
}

// The queued path's argument check, with its log line.
bool queued_args_ok(const char *clientid, const char *topic, subscribe_mqtt_cb cb)
{
    if (clientid == nullptr || topic == nullptr || topic[0] == '\0' || cb == nullptr) {
        ZARN_LOGC(LOGLEVEL_MQTT, "clientid or topic is null\n");
        return false;
    }
    return valid_clientid(clientid);
}

// Maps cb to topic in the record: true when the record did not map the topic yet (so it is to
// be subscribed), false when the topic only got a further callback.
bool map_topic(mqtt_client_t *client, const char *topic, subscribe_mqtt_cb cb)
{
    const bool fresh = searchMapping(client->map_table, topic, nullptr) != 0;
    insertMapNodeToList(client->map_table, topic, cb);
    if (!fresh)
        ZARN_LOGI("%s resubscribe!!!, only insert client sub handle list -->[%s]\n", topic, client->clientid);
    return fresh;
}

// The queued path's record of a client id, created with its dispatcher thread when missing
// (*created then true). With own_connection the record gets a subscriber connection of its own
// (its worker starts connecting); without, its topics are subscribed on the single publisher's
// connection. Null when the record could not be listed. Caller holds queued_lock.
mqtt_client_t *queued_client(const char *clientid, bool own_connection, bool *created)
{
    State &s = st();
    *created = false;
    mqtt_client_t *client = serachListClient(&s.local_client_list, clientid);
    if (client != nullptr)
        return client;
    client = static_cast<mqtt_client_t *>(calloc(1, sizeof(mqtt_client_t)));
    if (client == nullptr)
        ZARN_NOMEM_CALLOC(sizeof(mqtt_client_t));
    snprintf(client->clientid, sizeof client->clientid, "%s", clientid);
    client->flag_connect_local_fail = 1;
    client->flag_local_conlost = 1;
    client->map_table = new topic_cb_map_list_t{};
    client->sub_data_list = new id_info_list_t{};
    TopicandCbMapInit(client->map_table);
    subInfoInit(client->sub_data_list);
    local_conn *c = own_connection ? new local_conn(clientid, Kind::Queued) : nullptr;
    if (c != nullptr)
        conn_attach(c, client);
    if (insertClientNodeToList(&s.local_client_list, client) != 0) {
        ZARN_LOGI("clientid is inserted failed -->[%s]\n", clientid);
        mqttListRelease(client->map_table);
        mqttListRelease(client->sub_data_list);
        delete client->map_table;
        delete client->sub_data_list;
        delete c;
        free(client);
        return nullptr;
    }
    ZARN_LOGI("clientid is inserted  ---> [%s]\n", clientid);
    {
        std::lock_guard<std::mutex> tl(s.threads_mu);
        s.dispatchers.emplace_back(sub_handle_service, client);
    }
    if (c != nullptr) {
        conn_register(c);
        c->worker = std::thread(conn_worker, c);
    }
    *created = true;
    return client;
}

} // namespace

// ---- parameter file and settings ----

int get_data_from_config(const char *key, char *value, int len)
{
    if (key == nullptr || value == nullptr) {
        ZARN_LOGW("key or value is NULL!\n");
        return -1;
    }
    std::ifstream f(zarn_path(kParamsFile), std::ios::binary);
    if (!f) {
        ZARN_LOGW("%s is not exist!\n", kParamsName);
        return -1;
    }
    // The whole file, whatever its length: a file that grew past a fixed buffer would never
    // parse again and every reader would wait for ever.
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (text.empty()) {
        ZARN_LOGW("%s key read is fail from %s\n", key, kParamsName);
        return -1;
    }
    const char *buf = text.c_str();
    zarn_json_ptr root(cJSON_Parse(buf));
    if (!root) {
        // The file holds the box's secrets: the line keeps its text, never the file's.
        ZARN_LOGW("the zarn_config file haven't json data:%s\n", "(parameter file, not shown)");
        return -1;
    }
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), key);
    if (item == nullptr) {
        ZARN_LOGW("%s key is not exist in %s\n", key, kParamsName);
        return -1;
    }
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
        size_t sl = strlen(item->valuestring);
        if (len <= 0 || sl >= static_cast<size_t>(len)) {
            ZARN_LOGW("%s key is too long for its buffer in %s\n", key, kParamsName);
            return -1;
        }
        memcpy(value, item->valuestring, sl + 1);
    } else if (cJSON_IsNumber(item)) {
        if (len < static_cast<int>(sizeof(int))) {
            ZARN_LOGW("%s key is too long for its buffer in %s\n", key, kParamsName);
            return -1;
        }
        int v = item->valueint;
        memcpy(value, &v, sizeof v);
    }
    return 0;
}

void local_mqtt_key_poll_ms_set(unsigned ms) { g_key_poll_ms = ms; }

void get_host_randomkey(void)
{
    char key[sizeof host_randomkey] = {0};
    while (get_data_from_config("randomkey", key, sizeof key) != 0 || key[0] == '\0')
        std::this_thread::sleep_for(std::chrono::milliseconds(g_key_poll_ms.load()));
    std::lock_guard<std::mutex> lk(g_lock);
    memcpy(host_randomkey, key, sizeof host_randomkey);
}

void get_local_connect_info(void)
{
    char user[sizeof mqtt_user] = {0};
    char psw[sizeof mqtt_psw] = {0};
    if (get_data_from_config("mqttUser", user, sizeof user) != 0 || user[0] == '\0')
        snprintf(user, sizeof user, "%s", zarn_default_mqtt_user().c_str());
    if (get_data_from_config("mqttPsw", psw, sizeof psw) != 0 || psw[0] == '\0')
        snprintf(psw, sizeof psw, "%s", zarn_default_mqtt_password().c_str());
    std::lock_guard<std::mutex> lk(g_lock);
    memcpy(mqtt_user, user, sizeof mqtt_user);
    memcpy(mqtt_psw, psw, sizeof mqtt_psw);
}

std::string local_mqtt_host_randomkey(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return host_randomkey;
}

std::string local_mqtt_user(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return mqtt_user;
}

std::string local_mqtt_password(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return mqtt_psw;
}

void local_mqtt_options_set(const local_mqtt_options_t *options)
{
    std::lock_guard<std::mutex> lk(st().options_mu);
    st().uri = options != nullptr && options->uri != nullptr ? options->uri : kDefaultUri;
    st().single_id = options != nullptr && options->single_publisher_id != nullptr ? options->single_publisher_id : "";
}

// ---- start ----

int local_mqtt_sub_event_thread(void)
{
    State &s = st();
    std::lock_guard<std::mutex> lk(s.threads_mu);
    if (s.receiver.joinable())
        return 0;
    try {
        s.receiver = std::thread(sub_event_handle);
    } catch (const std::system_error &) {
        ZARN_LOGW("local_mqtt_sub_event_thread is failed\n");
        return -1;
    }
    return 0;
}

int local_event_pub_thread(const char *clientid)
{
    if (clientid == nullptr || publisher_new(clientid, 0, true) == nullptr) {
        ZARN_LOGW("local_pub_all_service thread is fail!\n");
        return -1;
    }
    return 0;
}

void local_mqtt_service(void)
{
    State &s = st();
    std::string single;
    {
        std::lock_guard<std::mutex> lk(s.life);
        if (s.started)
            return;
        s.started = true;
    }
    {
        std::lock_guard<std::mutex> lk(s.options_mu);
        single = s.single_id;
    }
    get_host_randomkey();
    get_local_connect_info();
    local_mqtt_sub_event_thread();
    if (single.empty())
        localPub_thread_pool();
    else
        local_event_pub_thread(single.c_str());
}

// ---- publishing ----

int mqtt_event_publish(const char *topic, const char *text, int len, int isretain)
{
    if (topic == nullptr || topic[0] == '\0') {
        ZARN_LOGW("topic is null or topic len is too small,sendmessage is %s\n",
                  text != nullptr ? masked(text).c_str() : "(null)");
        return -1;
    }
    if (text == nullptr) {
        ZARN_LOGW("sendmessage is null\n");
        return -1;
    }
    if (len < 0) {
        ZARN_LOGW("sendmessage length %d is invalid\n", len);
        return -1;
    }
    // The text may be shorter than len claims: never read past its end.
    size_t n = strnlen(text, static_cast<size_t>(len));
    char *copy = static_cast<char *>(calloc(n + 1, 1));
    if (copy == nullptr)
        ZARN_NOMEM_CALLOC(n + 1);
    memcpy(copy, text, n);
    State &s = st();
    bool status = strstr(topic, "jsonStatus") != nullptr;
    local_pub_list_t *list = status ? &s.local_event_mqtt_pub_status_list : &s.local_event_mqtt_pub_list;
    if (insertMqttMsgNodeToList(list, topic, copy, isretain) != 0) {
        if (status)
            ZARN_LOGC(LOGLEVEL_MQTT, "insert message to publish status message list fail,list node numbers is %d!!!\n",
                      getTheMqttMsgNodeNumInList(list));
        else
            ZARN_LOGC(LOGLEVEL_MQTT, "insert message to publish message list fail,list node numbers is %d!!!\n",
                      getTheMqttMsgNodeNumInList(list));
        free(copy);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(s.pub_mu);
    }
    s.pub_cv.notify_all();
    return 0;
}

void delete_mqtt_retain(const char *topic) { mqtt_event_publish(topic, "", 0, 1); }

int local_mqtt_event_pub_sync(MQTTAsync client, const char *topic, const char *payload, int qos, int isretain)
{
    if (client == nullptr || topic == nullptr || payload == nullptr) {
        ZARN_LOGW("MQTTAsync_sendMessage failed,rc : %d\n", MQTTASYNC_FAILURE);
        return -1;
    }
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<char *>(payload);
    m.payloadlen = static_cast<int>(strlen(payload));
    m.qos = qos;
    m.retained = isretain;
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = onsend_local_success;
    r.onFailure = onsendfailure_local_fail;
    r.context = client;
    int rc = MQTTAsync_sendMessage(client, topic, &m, &r);
    if (rc != MQTTASYNC_SUCCESS) {
        ZARN_LOGW("MQTTAsync_sendMessage failed,rc : %d\n", rc);
        return -1;
    }
    SendTable &t = sends();
    auto key = std::make_pair(client, r.token);
    std::unique_lock<std::mutex> lk(t.mu);
    if (!t.cv.wait_for(lk, std::chrono::milliseconds(kSendWaitMs), [&] { return t.done.count(key) > 0; })) {
        t.abandoned.insert(key);
        lk.unlock();
        ZARN_LOGW("MQTTAsync_waitForCompletion failed,rc :%d\n", MQTTASYNC_FAILURE);
        return -1;
    }
    int code = t.done[key];
    t.done.erase(key);
    lk.unlock();
    if (code != 0) {
        // A completed but failed delivery is a failure, not a success.
        ZARN_LOGW("Message delivery failed, token %d, error code %d\n\n", r.token, code);
        return -1;
    }
    return 0;
}

// ---- subscribing ----

void local_sub_topic_3(const char *clientid, const char *const *topics, int count, subscribe_mqtt_cb cb)
{
    if (clientid == nullptr || cb == nullptr) {
        ZARN_LOGW("clientid or callback is null\n");
        return;
    }
    if (topics == nullptr || count <= 0) {
        ZARN_LOGW("clientid [%s] has no topic to subscribe\n", clientid);
        return;
    }
    std::vector<std::string> filters;
    for (int i = 0; i < count; ++i) {
        if (topics[i] == nullptr || topics[i][0] == '\0') {
            ZARN_LOGW("clientid [%s] has no topic to subscribe\n", clientid);
            return;
        }
        filters.emplace_back(topics[i]);
    }
    if (!valid_clientid(clientid))
        return;
    State &s = st();
    local_conn *c;
    {
        std::unique_lock<std::mutex> lk(s.local_mqtt_sub_lock);
        local_event_handle_t *h = search_local_mqtt_connect(&s.local_event_sub_list_3, clientid);
        if (h != nullptr) {
            c = h->conn;
        } else {
            h = static_cast<local_event_handle_t *>(calloc(1, sizeof(local_event_handle_t)));
            if (h == nullptr)
                ZARN_NOMEM_CALLOC(sizeof(local_event_handle_t));
            snprintf(h->clientid, sizeof h->clientid, "%s", clientid);
            h->callback = cb;
            h->flag_connect_local_fail = 1;
            c = new local_conn(clientid, Kind::Sub3);
            c->cb = cb;
            conn_attach(c, h);
            insertLocalClientNodeToList(&s.local_event_sub_list_3, h);
            ZARN_LOGI("clientid is inserted  ---> [%s]\n", clientid);
            conn_register(c);
            c->worker = std::thread(conn_worker, c);
            if (!conn_wait_up(c, true))
                return;
            ZARN_LOGI("clientid have been connected --> %s\n", clientid);
        }
    }
    if (!conn_subscribe(c, filters))
        return;
    ZARN_LOGI("clientid [%s] sub %d successfully --> :\n", clientid, count);
    for (const auto &f : filters)
        zarn_log_raw("      [%s]\r\n", f.c_str());
}

void mqtt_local_event_subscribe(const char *clientid, const char *topic, subscribe_mqtt_cb cb)
{
    if (!queued_args_ok(clientid, topic, cb))
        return;
    State &s = st();
    mqtt_client_t *client;
    {
        std::unique_lock<std::mutex> lk(s.queued_lock);
        bool created = false;
        client = queued_client(clientid, true, &created);
        if (client == nullptr)
            return;
        if (created && !conn_wait_up(client->conn, false))
            return;
    }
    local_conn *c = client->conn;
    if (c == nullptr) {
        ZARN_LOGW("clientid [%s] shares the publisher's connection, %s not subscribed\n", clientid, topic);
        return;
    }
    if (map_topic(client, topic, cb) && conn_subscribe(c, {topic}))
        ZARN_LOGI("topic is subscribed --> %s\n", topic);
}

void local_sub_topic_2(const char *clientid, const char *topic, subscribe_mqtt_cb cb)
{
    if (!queued_args_ok(clientid, topic, cb))
        return;
    State &s = st();
    {
        std::lock_guard<std::mutex> lk(s.options_mu);
        if (s.single_id.empty()) {
            // The pool form has no connection that subscribes for others: waiting would be for ever.
            ZARN_LOGW("no single publisher to subscribe %s on for [%s]\n", topic, clientid);
            return;
        }
    }
    mqtt_client_t *client;
    {
        std::lock_guard<std::mutex> lk(s.queued_lock);
        bool created = false;
        client = queued_client(clientid, false, &created);
    }
    if (client == nullptr)
        return;
    local_conn *c = single_publisher_wait();
    if (c == nullptr)
        return;
    if (map_topic(client, topic, cb) && conn_wait_up(c, false) && conn_subscribe(c, {topic}))
        ZARN_LOGI("%s is been insered.......\n", topic);
}

// ---- test hooks ----

unsigned local_mqtt_connect_count(const char *clientid)
{
    local_conn *c = clientid != nullptr ? conn_find(clientid) : nullptr;
    if (c == nullptr)
        return 0;
    std::lock_guard<std::mutex> lk(c->mu);
    return c->connects;
}

int local_mqtt_wait_subscribed(const char *clientid, unsigned after, int timeout_ms)
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    local_conn *c = nullptr;
    while ((c = conn_find(clientid)) == nullptr) {
        if (steady::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(10ms);
    }
    std::unique_lock<std::mutex> lk(c->mu);
    conn_waiter w(c, lk);
    bool ok = c->cv.wait_until(lk, deadline, [&] {
        return c->stop || (c->connects > after && c->state == ConnState::Up && !c->resub_needed &&
                           !c->filters.empty() && c->subs_pending == 0);
    });
    return ok && !c->stop ? 0 : -1;
}

void local_mqtt_handle_destroyed_hook_set_for_test(void (*hook)(const char *clientid))
{
    g_handle_destroyed_hook.store(hook);
}

namespace {

void collect_handle(local_event_handle_t *h, void *ctx)
{
    static_cast<std::vector<local_event_handle_t *> *>(ctx)->push_back(h);
}

void collect_client(mqtt_client_t *cl, void *ctx) { static_cast<std::vector<mqtt_client_t *> *>(ctx)->push_back(cl); }

} // namespace

void local_mqtt_stop(void)
{
    State &s = st();
    std::lock_guard<std::mutex> life_guard(s.life);
    {
        std::lock_guard<std::mutex> lk(s.pub_mu);
        s.stopping = true;
    }
    s.pub_cv.notify_all();
    {
        std::lock_guard<std::mutex> lk(s.threads_mu);
        ++s.stops;
    }
    s.threads_cv.notify_all();

    std::vector<local_event_handle_t *> handles;
    std::vector<mqtt_client_t *> clients;
    mqttListForEach(&s.local_event_sub_list_3, collect_handle, &handles);
    mqttListForEach(&s.local_client_list, collect_client, &clients);

    // Wake every waiting thread before joining any.
    std::vector<std::unique_ptr<Publisher>> publishers;
    std::thread receiver;
    std::vector<std::thread> dispatchers;
    std::vector<local_conn *> conns;
    {
        std::lock_guard<std::mutex> lk(s.threads_mu);
        publishers.swap(s.publishers);
        receiver.swap(s.receiver);
        dispatchers.swap(s.dispatchers);
        conns.swap(s.conns);
    }
    for (auto &p : publishers) {
        {
            std::lock_guard<std::mutex> lk(p->conn->mu);
            p->conn->stop = true;
        }
        p->conn->cv.notify_all();
    }
    mqttListWake(s.local_event_mqtt_sub_list.sem);
    for (mqtt_client_t *cl : clients)
        mqttListWake(cl->sub_data_list->sem);

    for (auto &p : publishers)
        if (p->thread.joinable())
            p->thread.join();
    if (receiver.joinable())
        receiver.join();
    for (auto &t : dispatchers)
        if (t.joinable())
            t.join();
    for (local_conn *c : conns)
        conn_shutdown(c);
    for (auto &p : publishers) {
        conn_shutdown(p->conn.get());
        // Callers of local_sub_topic_2 may still be leaving a wait on the connection.
        std::unique_lock<std::mutex> lk(p->conn->mu);
        p->conn->cv.wait(lk, [&] { return p->conn->waiters == 0; });
    }
    publishers.clear();

    for (local_event_handle_t *h : handles) {
        conn_free(h->conn);
        free(h);
    }
    for (mqtt_client_t *cl : clients) {
        mqttListDrain(cl->map_table);
        mqttListDrain(cl->sub_data_list);
        mqttListRelease(cl->map_table);
        mqttListRelease(cl->sub_data_list);
        delete cl->map_table;
        delete cl->sub_data_list;
        if (cl->conn != nullptr)
            conn_free(cl->conn);
        free(cl);
    }
    mqttListDrain(&s.local_event_mqtt_pub_list);
    mqttListDrain(&s.local_event_mqtt_pub_status_list);
    mqttListDrain(&s.local_event_mqtt_sub_list);
    clientListInit(&s.local_client_list);
    mqttQueueMsgListInit(&s.local_event_mqtt_pub_list);
    mqttQueueMsgListInit(&s.local_event_mqtt_pub_status_list);
    mqttSubQueueMsgListInit(&s.local_event_mqtt_sub_list);
    localMqttEventInit(&s.local_event_sub_list_3);
    {
        std::lock_guard<std::mutex> lk(s.pub_mu);
        s.in_flight.clear();
        s.stopping = false;
    }
    {
        SendTable &t = sends();
        std::lock_guard<std::mutex> lk(t.mu);
        t.done.clear();
        t.abandoned.clear();
    }
    s.started = false;
    std::lock_guard<std::mutex> lk(g_lock);
    memset(host_randomkey, 0, sizeof host_randomkey);
    memset(mqtt_user, 0, sizeof mqtt_user);
    memset(mqtt_psw, 0, sizeof mqtt_psw);
}
