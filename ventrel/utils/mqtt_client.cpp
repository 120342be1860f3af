// Threads: the receiver, the dispatcher, the publisher, and a keeper that owns every reconnect
// started by a lost connection. No Paho callback is installed, so the library starts no thread of
// its own (its callback thread looks at the socket ten times a second whether or not anything
// arrives); the receiver instead waits in MQTTClient_receive for up to a second at a time, which
// also serves the keep-alive, hands each message to messageArrived and a failed connection to
// connectLost, which clears the connection flag and wakes the keeper. The keeper destroys and
// re-creates the handle, subscribes every registered topic again (a broker without persistence
// forgets them) and, while connected, looks at the parameter file every few seconds so new
// credentials lead to a new connection. Every Paho call runs under apiMutex_ (the synchronous
// client is not thread-safe), taken through ApiTurn so that a publish or subscribe waits at
// most for the receive under way; reconnects are serialised by reconnectMutex_ and counted, so
// a publisher and the keeper that both see one loss reconnect once. A connection attempt is
// made of 2 s tries within the 30 s that one attempt may last, so a client being destroyed
// while a broker does not answer ends within a try.
#include "mqtt_client.h"

#include "my_logger.h"
#include "ventora_utils.h"
#include "zarn_settings.h"

#include <cstring>

namespace {

// Process-wide: both the pause between connection attempts and the keeper's polling period.
// setRetryPause changes it for every client.
std::atomic<long long> g_retryPauseMs{5000};
// Optional generator for default client ids. When it is null, generateRandomString is used.
std::atomic<mqttClient::RandomText> g_idSource{nullptr};
// One connection attempt lasts up to the library's default connect time-out, tried in short steps.
constexpr auto kConnectAttempt = std::chrono::seconds(30);
// Each MQTTClient_connect try is limited to 2 s, so an unanswered broker gets up to about 15 tries
// within kConnectAttempt.
constexpr int kConnectTryS = 2;
constexpr long kReceiveMaxDefault = 1000;

// Eight generated characters followed by "1".
std::string defaultClientId()
{
    const mqttClient::RandomText source = g_idSource.load();
    return (source ? source(8) : generateRandomString(8UL)) + "1";
}

} // namespace

// apiMutex_ for one stretch of Paho calls, taken ahead of the receiver's next receive.
class ApiTurn {
public:
    // apiWaiters_ stays raised while this caller waits for the mutex. The receiver starts a
    // receive only when apiWaiters_ is 0, so once the current receive ends, the waiting caller
    // gets the lock before another receive starts.
    explicit ApiTurn(mqttClient &c) : c_(c)
    {
        ++c_.apiWaiters_;
        lock_ = std::unique_lock<std::mutex>(c_.apiMutex_);
        --c_.apiWaiters_;
    }
    ~ApiTurn() { unlock(); }
    ApiTurn(const ApiTurn &) = delete;
    ApiTurn &operator=(const ApiTurn &) = delete;
    // May be called early to drop the lock before logging or sleeping; the destructor then does
    // nothing. The notify lets the receiver re-check its wait condition.
    void unlock()
    {
        if (!lock_.owns_lock())
            return;
        lock_.unlock();
        c_.apiCv_.notify_all();
    }

private:
    mqttClient &c_;
    std::unique_lock<std::mutex> lock_;
};

// A pause between two attempts that ends early when the client is being destroyed.
void mqttClient::retryPause()
{
    std::unique_lock<std::mutex> lk(keeperMutex_);
    keeperCv_.wait_for(lk, std::chrono::milliseconds(g_retryPauseMs.load()), [this] { return stopping_.load(); });
}

// ---- mqttDataHandle ----

namespace {

// A setting of 0 or below falls back to 1000.
size_t receiveMax()
{
    const long max = zarn_setting_int("ventora_bus_receive_max", kReceiveMaxDefault);
    return max > 0 ? static_cast<size_t>(max) : static_cast<size_t>(kReceiveMaxDefault);
}

} // namespace

mqttDataHandle::mqttDataHandle() : subMax_(receiveMax())
{
    workerSub = std::thread([this] { subDataConsumer(); });
    workerPub = std::thread([this] { pubDataConsumer(); });
}

mqttDataHandle::mqttDataHandle(pubCallback func) : subMax_(receiveMax()), pubFunction(std::move(func))
{
    workerSub = std::thread([this] { subDataConsumer(); });
    workerPub = std::thread([this] { pubDataConsumer(); });
}

mqttDataHandle::~mqttDataHandle()
{
    stop();
    VLOGI("mqttDataHandle destructor called.");
}

// Each flag is set under its queue's mutex, so a worker cannot check its condition and then miss
// the wake-up. Queued items are not processed. Calling it again finds nothing joinable and only
// sets the flags.
void mqttDataHandle::stop()
{
    {
        std::lock_guard<std::mutex> a(mtx_sub);
        stopWorkerSub = true;
    }
    {
        std::lock_guard<std::mutex> b(mtx_pub);
        stopWorkerPub = true;
    }
    cv_sub.notify_all();
    cv_pub.notify_all();
    if (workerSub.joinable())
        workerSub.join();
    if (workerPub.joinable())
        workerPub.join();
}

void mqttDataHandle::registerPubFunction(pubCallback func)
{
    std::lock_guard<std::mutex> lk(mtx_pub);
    pubFunction = std::move(func);
}

// The callback is copied under the lock and called outside it, so a slow publish does not block
// producers. With no callback it returns -1, which halts the publisher.
int mqttDataHandle::usePubFunction(const std::string &topic, const std::string &payload, int retain)
{
    pubCallback func;
    {
        std::lock_guard<std::mutex> lk(mtx_pub);
        func = pubFunction;
    }
    return func ? func(topic, payload, retain) : -1;
}

// With overwrite, queued messages for the same topic are dropped first. A full queue drops its
// oldest entries. Only the first drop of a burst is logged; subDropping_ is reset when the
// consumer empties the queue. With subMax_ 1000 and 1000 queued, one entry is popped, the new one
// pushed, and one WARN is written.
void mqttDataHandle::subDataProducer(const std::string &topic, const std::string &payload, bool overwrite)
{
    bool warn = false;
    {
        std::lock_guard<std::mutex> lk(mtx_sub);
        if (overwrite)
            topic_payload_sub.remove_if([&](const subMsg_t &m) { return m.topic == topic; });
        while (topic_payload_sub.size() >= subMax_) {
            topic_payload_sub.pop_front();
            warn = !subDropping_;
            subDropping_ = true;
        }
        topic_payload_sub.push_back(subMsg_t{topic, payload, 0});
    }
    cv_sub.notify_one();
    if (warn)
        VLOGW("mqtt receive queue is full (" + std::to_string(subMax_) + "), discard oldest data......");
}

// Unlike the receive queue, this queue has no size bound.
void mqttDataHandle::pubDataProducer(const std::string &topic, const std::string &payload, int retain, bool overwrite)
{
    size_t size;
    {
        std::lock_guard<std::mutex> lk(mtx_pub);
        if (overwrite)
            topic_payload_pub.remove_if([&](const pubMsg_t &m) { return m.topic == topic; });
        topic_payload_pub.push_back(pubMsg_t{topic, payload, retain});
        size = topic_payload_pub.size();
    }
    cv_pub.notify_one();
    VLOGI("mqtt pub size is " + std::to_string(size) + " --> " + topic);
}

void mqttDataHandle::cbProducer(const std::string &topic, Callback cb)
{
    std::lock_guard<std::mutex> lk(mtx_cb);
    topic_cb_sub[topic] = std::move(cb);
}

void mqttDataHandle::cbConsumer(const std::string &topic)
{
    std::lock_guard<std::mutex> lk(mtx_cb);
    topic_cb_sub.erase(topic);
}

std::vector<std::string> mqttDataHandle::registeredTopics()
{
    std::lock_guard<std::mutex> lk(mtx_cb);
    std::vector<std::string> topics;
    for (const auto &kv : topic_cb_sub)
        topics.push_back(kv.first);
    return topics;
}

size_t mqttDataHandle::pendingPublishes()
{
    std::lock_guard<std::mutex> lk(mtx_pub);
    return topic_payload_pub.size();
}

// The publisher takes messages only while runFlag is set. The notify lets it resume after a
// reconnect.
void mqttDataHandle::setRunFlag(bool flag)
{
    {
        std::lock_guard<std::mutex> lk(mtx_pub);
        runFlag = flag;
    }
    cv_pub.notify_all();
}

// The callback is looked up when the message is handled, so a topic unsubscribed meanwhile is
// logged and dropped. Callbacks run one at a time on this thread, and their exceptions are logged.
// The 50 ms pause limits handling to about 20 messages a second.
void mqttDataHandle::subDataConsumer()
{
    for (;;) {
        subMsg_t msg;
        size_t left;
        {
            std::unique_lock<std::mutex> lk(mtx_sub);
            cv_sub.wait(lk, [this] { return stopWorkerSub.load() || !topic_payload_sub.empty(); });
            if (stopWorkerSub)
                return;
            msg = std::move(topic_payload_sub.front());
            topic_payload_sub.pop_front();
            left = topic_payload_sub.size();
            if (left == 0)
                subDropping_ = false; // the burst is over: the next one is reported again
        }
        VLOGI("sub data handle size is " + std::to_string(left));
        Callback cb;
        {
            std::lock_guard<std::mutex> lk(mtx_cb);
            auto it = topic_cb_sub.find(msg.topic);
            if (it != topic_cb_sub.end())
                cb = it->second;
        }
        if (cb) {
            try {
                cb(msg.topic, msg.payload);
            } catch (const std::exception &e) {
                VLOGE(std::string("Error: ") + e.what() + " ...");
            }
        } else {
            VLOGI("can't find " + msg.topic + "callback");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void mqttDataHandle::pubDataConsumer()
{
    for (;;) {
        pubMsg_t msg;
        {
            std::unique_lock<std::mutex> lk(mtx_pub);
            // Messages wait here while runFlag is false. A stop request ends the thread even with
            // messages still queued.
            cv_pub.wait(lk, [this] { return stopWorkerPub.load() || (runFlag.load() && !topic_payload_pub.empty()); });
            if (stopWorkerPub)
                return;
            msg = std::move(topic_payload_pub.front());
            topic_payload_pub.pop_front();
        }
        int rc = -1;
        try {
            rc = usePubFunction(msg.topic, msg.payload, msg.retain);
        } catch (const std::exception &e) {
            VLOGE(std::string("Error: ") + e.what() + " ...");
        }
        // mqtt_publish returns -1 only while the client is stopping, and a missing callback also
        // gives -1. Either way the publisher then waits until setRunFlag(true); the message
        // already taken is not queued again.
        if (rc == -1)
            runFlag = false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// ---- mqttClient ----

mqttClient::mqttClient(const std::string &clientId_, const std::string &host_, int port_)
    : host(host_), port(port_), clientId(clientId_)
{
    // mqtt_publish runs on the publisher thread, so a disconnected client holds up the rest of the
    // publish queue.
    clientDataHandler.registerPubFunction(
        [this](const std::string &t, const std::string &p, int r) { return mqtt_publish(t, p, r); });
    // Both threads start at once but stay idle until a connection exists: the receiver waits for a
    // handle and the connected flag.
    keeper_ = std::thread([this] { keeperLoop(); });
    receiver_ = std::thread([this] { receiverLoop(); });
}

mqttClient::mqttClient() : mqttClient(defaultClientId(), "127.0.0.1", 1883) {}

void mqttClient::setRandomIdSource(RandomText source) { g_idSource = source; }

mqttClient::~mqttClient()
{
    // stopping_ is set first. Taking and releasing keeperMutex_ and apiMutex_ before notifying
    // makes a thread that is about to wait see stopping_ rather than sleep through the wake-up.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lk(keeperMutex_);
    }
    keeperCv_.notify_all();
    {
        std::lock_guard<std::mutex> lk(apiMutex_);
    }
    apiCv_.notify_all();
    if (keeper_.joinable())
        keeper_.join();
    if (receiver_.joinable())
        receiver_.join();
    // The handler stops only after the keeper and receiver are joined. A publisher inside
    // mqtt_publish sees stopping_ and returns -1.
    clientDataHandler.stop();
    ApiTurn api(*this);
    if (clientHand != nullptr) {
        if (clientConnectFlag)
            MQTTClient_disconnect(clientHand, 3000);
        MQTTClient_destroy(&clientHand);
    }
}

void mqttClient::setRetryPause(std::chrono::milliseconds p) { g_retryPauseMs = p.count(); }

// Host, port and credentials are read at each round of connectLoop, so changes apply from the next
// connection attempt.
void mqttClient::setConnectParams(const std::string &hostip, int hostPort)
{
    std::lock_guard<std::mutex> lk(fieldsMutex_);
    host = hostip;
    port = hostPort;
}

void mqttClient::setConnectUserPasswd(const std::string &user, const std::string &passwd)
{
    std::lock_guard<std::mutex> lk(fieldsMutex_);
    username = user;
    password = passwd;
}

// connectLoop reads the id once, when it starts.
void mqttClient::setClientid(const std::string &clientid)
{
    std::lock_guard<std::mutex> lk(fieldsMutex_);
    clientId = clientid;
}

void mqttClient::setMqttClientParmas(const std::string &hostip, int hostPort, const std::string &clientid)
{
    setConnectParams(hostip, hostPort);
    setClientid(clientid);
}

// A reconnect can destroy and replace the returned handle at any time after this returns.
MQTTClient mqttClient::getMqttClientHandle()
{
    ApiTurn api(*this);
    return clientHand;
}

// Called both with and without apiMutex_ held. The publisher's run flag follows the connection.
void mqttClient::setClientConnectFlag(bool flag)
{
    clientConnectFlag = flag;
    clientDataHandler.setRunFlag(flag);
    // The receiver waits for a connection under apiMutex_'s condition.
    apiCv_.notify_all();
}

std::string mqttClient::getClientId()
{
    std::lock_guard<std::mutex> lk(fieldsMutex_);
    return clientId;
}

bool mqttClient::readParamsCredentials(std::string &user, std::string &passwd)
{
    user = paramsStringNow("mqttUser");
    passwd = paramsStringNow("mqttPsw");
    // True only when both values are non-empty; otherwise the stored credentials stay in use.
    return !user.empty() && !passwd.empty();
}

// Makes a fresh handle for each attempt, with keep-alive 60 s and cleansession 0. The ApiTurn is
// held across every try, up to 30 s, so publish and subscribe wait meanwhile. On success the lock
// is released when api goes out of scope.
int mqttClient::connectAttempt(const std::string &uri, const std::string &id, const std::string &user,
                               const std::string &passwd)
{
    ApiTurn api(*this);
    int rc = MQTTClient_create(&clientHand, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTCLIENT_SUCCESS) {
        clientHand = nullptr;
        api.unlock();
        VLOGE(id + "mqtt client fail, rc -->" + std::to_string(rc));
        return rc;
    }
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.keepAliveInterval = 60;
    opts.cleansession = 0;
    opts.username = user.c_str();
    opts.password = passwd.c_str();
    opts.connectTimeout = kConnectTryS;
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
        const auto tryBegin = std::chrono::steady_clock::now();
        rc = MQTTClient_connect(clientHand, &opts);
        if (rc == MQTTCLIENT_SUCCESS) {
            // The count names this connection before anyone can see it: a loss reported for it
            // is never mistaken for one of an earlier connection.
            ++generation_;
            setClientConnectFlag(true);
            return rc;
        }
        // A try that used its whole time found a broker that does not answer: try again while the
        // attempt's time lasts (a refusal, or a client being destroyed, ends the attempt).
        const auto now = std::chrono::steady_clock::now();
        // A try lasting at least 1800 ms counts as a time-out and is retried. For example, a
        // refusal after 5 ms ends the attempt, while a 2 s time-out repeats until 30 s have passed
        // since begin.
        const bool unanswered = now - tryBegin >= std::chrono::milliseconds(kConnectTryS * 1000 - 200);
        if (!unanswered || stopping_ || now - begin >= kConnectAttempt)
            break;
    }
    MQTTClient_destroy(&clientHand);
    clientHand = nullptr;
    api.unlock();
    if (!stopping_)
        VLOGI(id + ":Failed to connect, return code " + std::to_string(rc));
    return rc;
}

// Loops until connected or stopping, pausing retryPause (5 s by default) between rounds. While
// credsFromParams_ is set, each round first refreshes the credentials from the parameter file when
// both values are present.
int mqttClient::connectLoop()
{
    const std::string id = getClientId();
    for (;;) {
        if (stopping_)
            return -1;
        std::string user, passwd;
        if (credsFromParams_ && readParamsCredentials(user, passwd))
            setConnectUserPasswd(user, passwd);
        std::string uri;
        {
            std::lock_guard<std::mutex> lk(fieldsMutex_);
            uri = "tcp://" + host + ":" + std::to_string(port);
            user = username;
            passwd = password;
        }
        if (connectAttempt(uri, id, user, passwd) == MQTTCLIENT_SUCCESS) {
            VLOGI(id + ": connect server successfully");
            return 0;
        }
        retryPause();
    }
}

int mqttClient::connectServer(const std::string &user, const std::string &passwd)
{
    setConnectUserPasswd(user, passwd);
    // Holding reconnectMutex_ for the whole connect makes a reconnect from the keeper or publisher
    // wait. That reconnect then finds a newer generation and returns.
    std::lock_guard<std::mutex> lk(reconnectMutex_);
    if (connectLoop() != 0)
        return -1;
    resubscribe();
    return 0;
}

// Waits for both credentials, pausing between looks. When the client is stopping, it goes on with
// whatever it has, and connectLoop returns -1 at once. credsFromParams_ makes later attempts and
// the keeper read the parameter file.
int mqttClient::connectServer()
{
    std::string user = getStringFromLocalHostPath("mqttUser");
    while (user.empty() && !stopping_) {
        retryPause();
        user = getStringFromLocalHostPath("mqttUser");
    }
    std::string passwd = getStringFromLocalHostPath("mqttPsw");
    while (passwd.empty() && !stopping_) {
        retryPause();
        passwd = getStringFromLocalHostPath("mqttPsw");
    }
    credsFromParams_ = true;
    return connectServer(user, passwd);
}

// Subscribes all registered topics at QoS 2 in one call. A granted QoS of 0x80 is the broker's
// per-topic refusal under MQTT. The char pointers point into topics, which lives through the call.
// It returns silently when not connected.
void mqttClient::resubscribe()
{
    const std::vector<std::string> topics = clientDataHandler.registeredTopics();
    if (topics.empty())
        return;
    std::vector<char *> names;
    std::vector<int> qos(topics.size(), 2);
    for (const std::string &t : topics)
        names.push_back(const_cast<char *>(t.c_str()));
    const std::string id = getClientId();
    int rc;
    {
        ApiTurn api(*this);
        if (clientHand == nullptr || !clientConnectFlag)
            return;
        rc = MQTTClient_subscribeMany(clientHand, static_cast<int>(names.size()), names.data(), qos.data());
    }
    for (size_t i = 0; i < topics.size(); ++i)
        if (rc == MQTTCLIENT_SUCCESS && qos[i] != 0x80)
            VLOGI(id + ": " + topics[i] + " is been sub successfully");
        else
            VLOGI(id + ": subscribe failed, rc " + std::to_string(rc));
}

// The generation check makes one loss lead to one reconnect. If the publisher and the keeper both
// saw generation 3 fail, the first reconnects and raises it to 4; the second then sees 4 ≠ 3 and
// returns. The old handle is destroyed and the flag cleared before connectLoop, which keeps
// reconnectMutex_ for as long as it takes.
void mqttClient::reconnect(unsigned seenGeneration)
{
    std::lock_guard<std::mutex> lk(reconnectMutex_);
    if (generation_ != seenGeneration || stopping_)
        return;
    {
        ApiTurn api(*this);
        if (clientHand != nullptr) {
            if (clientConnectFlag)
                MQTTClient_disconnect(clientHand, 3000);
            MQTTClient_destroy(&clientHand);
            clientHand = nullptr;
        }
        setClientConnectFlag(false);
    }
    if (connectLoop() != 0)
        return;
    resubscribe();
    VLOGI("mqtt client reconnect successfully");
}

// Passes the current generation, so it reconnects unless another reconnect finishes while this one
// waits for the lock.
void mqttClient::client_reconnect(mqttClient *client)
{
    if (client != nullptr)
        client->reconnect(client->generation_.load());
}

// Only the latest lost generation is kept for the keeper.
void mqttClient::notifyLost(unsigned generation)
{
    {
        std::lock_guard<std::mutex> lk(keeperMutex_);
        lost_ = true;
        lostGeneration_ = generation;
    }
    keeperCv_.notify_all();
}

// Wakes on a loss or every g_retryPauseMs. It releases keeperMutex_ while reconnecting, so
// notifyLost and the destructor are not blocked. When connected and the parameter file's
// credentials differ from the stored ones, it reconnects; connectLoop then reads the new values.
void mqttClient::keeperLoop()
{
    std::unique_lock<std::mutex> lk(keeperMutex_);
    while (!stopping_) {
        keeperCv_.wait_for(lk, std::chrono::milliseconds(g_retryPauseMs.load()),
                           [this] { return stopping_.load() || lost_; });
        if (stopping_)
            return;
        const bool lost = lost_;
        const unsigned seen = lostGeneration_;
        lost_ = false;
        lk.unlock();
        if (lost) {
            reconnect(seen);
        } else if (credsFromParams_ && clientConnectFlag) {
            std::string user, passwd;
            bool changed = false;
            if (readParamsCredentials(user, passwd)) {
                std::lock_guard<std::mutex> f(fieldsMutex_);
                changed = user != username || passwd != password;
            }
            if (changed) {
                VLOGI(getClientId() + ": broker credentials changed, connecting again");
                reconnect(generation_.load());
            }
        }
        lk.lock();
    }
}

// Receives only while connected and while no ApiTurn is waiting, each receive lasting up to
// kReceiveWaitMs. A successful receive with no message is a time-out. The generation is read
// before the receive, so a loss found here is charged to that connection.
void mqttClient::receiverLoop()
{
    for (;;) {
        char *topic = nullptr;
        int topicLen = 0;
        MQTTClient_message *message = nullptr;
        int rc;
        unsigned generation;
        {
            std::unique_lock<std::mutex> api(apiMutex_);
            apiCv_.wait(api, [this] {
                return stopping_.load() || (clientHand != nullptr && clientConnectFlag.load() && apiWaiters_.load() == 0);
            });
            if (stopping_)
                return;
            generation = generation_.load();
            rc = MQTTClient_receive(clientHand, &topic, &topicLen, &message, kReceiveWaitMs);
            // A truncated topic name still carries a message and is delivered.
            if (rc != MQTTCLIENT_SUCCESS && rc != MQTTCLIENT_TOPICNAME_TRUNCATED && message == nullptr)
                setClientConnectFlag(false); // the library has closed the connection
        }
        // The message is handled after apiMutex_ is released, so callers waiting for Paho are not
        // held up by queuing.
        if (message != nullptr) {
            messageArrived(this, topic, topicLen, message);
        } else {
            if (topic != nullptr)
                MQTTClient_free(topic);
            if (!clientConnectFlag && !stopping_) {
                connectLost(this, nullptr);
                notifyLost(generation);
            }
        }
    }
}

// Retries the same message until it is delivered or the client stops. While disconnected, it polls
// every 100 ms and logs once per wait. Each send is QoS 2 with up to 3 s for completion. A failure
// reconnects, unless that connection was already replaced, and then sends the message again.
int mqttClient::mqtt_publish(const std::string &topic, const std::string &payload, int retain)
{
    const std::string id = getClientId();
    bool waitLogged = false;
    for (;;) {
        if (stopping_)
            return -1;
        // Read before taking the lock, so a connection replaced in between shows as a newer
        // generation and reconnect leaves it alone.
        const unsigned seen = generation_.load();
        ApiTurn api(*this);
        if (clientHand == nullptr || !clientConnectFlag) {
            api.unlock();
            if (!waitLogged)
                VLOGI(id + ":clent handle is null or clent handle is connect lost");
            waitLogged = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        waitLogged = false;
        MQTTClient_message msg = MQTTClient_message_initializer;
        msg.payload = const_cast<char *>(payload.data());
        msg.payloadlen = static_cast<int>(payload.size());
        msg.qos = 2;
        msg.retained = retain;
        MQTTClient_deliveryToken token = 0;
        int rc = MQTTClient_publishMessage(clientHand, topic.c_str(), &msg, &token);
        if (rc != MQTTCLIENT_SUCCESS) {
            api.unlock();
            VLOGI(id + ":clent handle publish callback fail,rc " + std::to_string(rc));
            reconnect(seen);
            continue;
        }
        rc = MQTTClient_waitForCompletion(clientHand, token, 3000);
        api.unlock();
        if (rc != MQTTCLIENT_SUCCESS) {
            VLOGI(id + ":clent handle publish fail,rc " + std::to_string(rc));
            reconnect(seen);
            continue;
        }
        VLOGI(id + ":clent handle publish success: " + payload + "--> " + topic);
        return 0;
    }
}

// Always returns 0 because it only queues the message. With overwrite, queued messages for the
// same topic are replaced.
int mqttClient::mqtt_publish_api(const std::string &topic, const std::string &payload, bool overwrite, int retain)
{
    clientDataHandler.pubDataProducer(topic, payload, retain, overwrite);
    return 0;
}

// Callbacks are registered before any connection check, so a subscribe made while disconnected
// still takes effect at the next connect through resubscribe. Null names are skipped. The result
// is -1 when disconnected, when there is no handle, when the call fails, or when any topic is
// refused with 0x80.
int mqttClient::mqtt_subscribe(const char *const topic[], int size, Callback cb)
{
    const std::string id = getClientId();
    std::vector<std::string> topics;
    for (int i = 0; i < size; ++i)
        if (topic[i] != nullptr) {
            topics.emplace_back(topic[i]);
            clientDataHandler.cbProducer(topic[i], cb);
        }
    if (!clientConnectFlag) {
        VLOGI(id + ": mqtt connect lost ");
        return -1;
    }
    std::vector<char *> names;
    std::vector<int> qos(topics.size(), 2);
    for (const std::string &t : topics)
        names.push_back(const_cast<char *>(t.c_str()));
    int rc;
    {
        ApiTurn api(*this);
        if (clientHand == nullptr)
            rc = MQTTCLIENT_DISCONNECTED;
        else
            rc = MQTTClient_subscribeMany(clientHand, static_cast<int>(names.size()), names.data(), qos.data());
    }
    bool refused = rc != MQTTCLIENT_SUCCESS;
    for (int q : qos)
        refused = refused || q == 0x80;
    if (refused) {
        VLOGI(id + ": subscribe failed, rc " + std::to_string(rc));
        return -1;
    }
    for (const std::string &t : topics)
        VLOGI(id + ": " + t + " is been sub successfully");
    return 0;
}

// The callback is removed only after the broker accepts the unsubscribe. On failure it stays
// registered and is subscribed again at the next connection.
int mqttClient::mqtt_unsubscribe(const std::string &topic)
{
    int rc;
    {
        ApiTurn api(*this);
        rc = clientHand ? MQTTClient_unsubscribe(clientHand, topic.c_str()) : MQTTCLIENT_DISCONNECTED;
    }
    if (rc != MQTTCLIENT_SUCCESS) {
        VLOGI(getClientId() + ": unsubscribe failed, rc " + std::to_string(rc));
        return -1;
    }
    clientDataHandler.cbConsumer(topic);
    return 0;
}

void mqttClient::insertMqttSubMap(const std::string &topic, const std::string &payload, bool overwrite)
{
    clientDataHandler.subDataProducer(topic, payload, overwrite);
}

// The receiver calls it with a null cause.
void connectLost(void *context, char *cause)
{
    auto *client = static_cast<mqttClient *>(context);
    client->setClientConnectFlag(false);
    VLOGI(client->getClientId() + ": mqtt client connect lost,rc " + (cause ? cause : "(no cause given)"));
}

// A topicLen of 0 means a NUL-terminated name. Payload and topic are copied before the Paho
// buffers are freed. The message is queued without overwrite, so every arrival is kept until the
// queue bound. The return value 1 tells Paho the message was taken.
int messageArrived(void *context, char *topicName, int topicLen, MQTTClient_message *message)
{
    auto *client = static_cast<mqttClient *>(context);
    const std::string topic = topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen)) : std::string(topicName);
    const std::string payload(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen));
    VLOGI(client->getClientId() + ":recv mqtt data: " + payload + "--> " + topic);
    client->insertMqttSubMap(topic, payload, false);
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topicName);
    return 1;
}
