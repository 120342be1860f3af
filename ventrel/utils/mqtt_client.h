// The air scene local-bus client: Paho's synchronous MQTTClient at QoS 2, with a send queue
// served by a publisher thread, a receive queue (bounded by the setting "ventora_bus_receive_max",
// 1000: past it the oldest message goes, with one warning per burst) served by a dispatcher
// thread that calls the callback registered for a message's exact topic, and a connection that
// comes back by itself (after a broker restart, a failed publish, or new credentials in the
// parameter file) with every registered topic subscribed again.
#pragma once

#include <MQTTClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct pubMessage {
    std::string topic;
    std::string payload; // any bytes
    int retain = 0;
};
typedef pubMessage pubMsg_t;
typedef pubMessage subMsg_t;

using Callback = std::function<void(const std::string &topic, const std::string &payload)>;
using pubCallback = std::function<int(const std::string &topic, const std::string &payload, int retain)>;

// Two queues and their worker threads (started on construction, joined on destruction). Messages
// leave in queueing order, one at a time, with a 50 ms pause between two. The receive queue holds
// at most the setting "ventora_bus_receive_max" (1000) messages: a flood pushes out the oldest,
// with one warning per burst (until the queue has been drained); the send queue is filled by the
// program's own callers only.
class mqttDataHandle {
public:
    mqttDataHandle();
    explicit mqttDataHandle(pubCallback func);
    ~mqttDataHandle();
    mqttDataHandle(const mqttDataHandle &) = delete;
    mqttDataHandle &operator=(const mqttDataHandle &) = delete;

    void registerPubFunction(pubCallback func);
    int usePubFunction(const std::string &topic, const std::string &payload, int retain);
    // Queue a received / an outgoing message; overwrite first drops the queued ones of the topic.
    void subDataProducer(const std::string &topic, const std::string &payload, bool overwrite);
    void pubDataProducer(const std::string &topic, const std::string &payload, int retain, bool overwrite);
    // Set or erase the callback of one topic.
    void cbProducer(const std::string &topic, Callback cb);
    void cbConsumer(const std::string &topic);
    // Thread bodies.
    void subDataConsumer();
    void pubDataConsumer();
    // Publishing allowed (it follows the connection).
    void setRunFlag(bool flag);
    bool getRunFlag() const { return runFlag.load(); }

    // Topics that have a callback (what a new connection subscribes).
    std::vector<std::string> registeredTopics();
    size_t pendingPublishes();
    // Ends both threads (the destructor does it too); queued messages are dropped.
    void stop();

private:
    size_t subMax_ = 1000;
    bool subDropping_ = false; // a burst is being cut, its warning given
    std::thread workerSub;
    std::thread workerPub;
    std::atomic<bool> stopWorkerSub{false};
    std::atomic<bool> stopWorkerPub{false};
    std::list<subMsg_t> topic_payload_sub;
    std::list<pubMsg_t> topic_payload_pub;
    std::map<std::string, Callback> topic_cb_sub;
    pubCallback pubFunction;
    std::atomic<bool> runFlag{false};
    std::mutex mtx_sub;
    std::mutex mtx_cb;
    std::mutex mtx_pub;
    std::condition_variable cv_sub;
    std::condition_variable cv_pub;
};

class mqttClient {
public:
    mqttClient(const std::string &clientId, const std::string &host, int port);
    // 127.0.0.1:1883 under 8 random characters + "1".
    mqttClient();
    // Where those 8 characters come from: generateRandomString (unsigned length) unless a
    // program names its own generator.
    using RandomText = std::string (*)(int length);
    static void setRandomIdSource(RandomText source);
    ~mqttClient();
    mqttClient(const mqttClient &) = delete;
    mqttClient &operator=(const mqttClient &) = delete;

    void setConnectParams(const std::string &hostip, int hostPort);
    void setConnectUserPasswd(const std::string &user, const std::string &passwd);
    void setClientid(const std::string &clientid);
    void setMqttClientParmas(const std::string &hostip, int hostPort, const std::string &clientid);
    bool getMqttClientConnectFlag() const { return clientConnectFlag.load(); }
    MQTTClient getMqttClientHandle();
    void setClientConnectFlag(bool flag);
    std::string getClientId();

    // Connects, trying again every 5 s until it succeeds; 0 (or -1 when the client is being
    // destroyed meanwhile). Registered topics are subscribed once connected.
    int connectServer(const std::string &user, const std::string &passwd);
    // The same with "mqttUser"/"mqttPsw" of the parameter file (waiting, 5 s steps, until both
    // are there); they are read again for every reconnect and watched for changes.
    int connectServer();
    // Sends now and waits for the QoS 2 exchange (3000 ms per attempt), reconnecting and sending
    // again until it is done; 0 (-1 only when the client is being destroyed).
    int mqtt_publish(const std::string &topic, const std::string &payload, int retain);
    // Queues for the publisher thread; 0.
    int mqtt_publish_api(const std::string &topic, const std::string &payload, bool overwrite, int retain);
    // Registers cb for every topic, then subscribes them at QoS 2; 0, or -1 when not connected
    // or refused (the callbacks stay and are subscribed at the next connection).
    int mqtt_subscribe(const char *const topic[], int size, Callback cb);
    int mqtt_unsubscribe(const std::string &topic);
    void insertMqttSubMap(const std::string &topic, const std::string &payload, bool overwrite);
    // Re-creates the connection (unless another reconnect has just done so).
    static void client_reconnect(mqttClient *client);

    // Pause between connection attempts and parameter-file reads (5 s; tests shorten it).
    static void setRetryPause(std::chrono::milliseconds pause);
    // Longest a receive waits before it looks at the connection again (1 s).
    static constexpr int kReceiveWaitMs = 1000;
    size_t pendingPublishes() { return clientDataHandler.pendingPublishes(); }

private:
    friend void connectLost(void *context, char *cause);
    friend int messageArrived(void *context, char *topicName, int topicLen, MQTTClient_message *message);
    friend class ApiTurn;

    int connectLoop();
    // One connection attempt of up to 30 s on a new handle (which stays only when it succeeds),
    // made of short tries so that a client being destroyed never waits the whole time.
    int connectAttempt(const std::string &uri, const std::string &id, const std::string &user,
                       const std::string &passwd);
    void reconnect(unsigned seenGeneration);
    void resubscribe();
    void keeperLoop();
    void receiverLoop();
    void notifyLost(unsigned generation);
    bool readParamsCredentials(std::string &user, std::string &passwd);
    void retryPause();

    std::string host;
    int port = 1883;
    std::string username;
    std::string password;
    std::string clientId;
    MQTTClient clientHand = nullptr;
    std::atomic<bool> clientConnectFlag{false};
    mqttDataHandle clientDataHandler;

    // Paho's synchronous client may not be called from two threads at once. The receiver holds
    // it during a receive (up to kReceiveWaitMs) and lets every other caller go first: a caller
    // counts itself in apiWaiters_ before it locks, and the receiver waits on apiCv_ while any
    // is counted.
    std::mutex apiMutex_;
    std::condition_variable apiCv_;
    std::atomic<int> apiWaiters_{0};
    // host, port, credentials and client id.
    std::mutex fieldsMutex_;
    std::mutex reconnectMutex_;
    std::atomic<unsigned> generation_{0};
    std::atomic<bool> credsFromParams_{false};
    std::atomic<bool> stopping_{false};
    std::mutex keeperMutex_;
    std::condition_variable keeperCv_;
    bool lost_ = false;
    unsigned lostGeneration_ = 0;
    std::thread keeper_;
    std::thread receiver_;
};

void connectLost(void *context, char *cause);
int messageArrived(void *context, char *topicName, int topicLen, MQTTClient_message *message);
