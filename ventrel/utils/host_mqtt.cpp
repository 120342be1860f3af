/*
 * Keeps one mqttClient per process as a function-local static made under call_once. The pointer is
 * published through hostMqttClientPtr before the client connects, so every later caller gets the
 * same object even if connecting failed. The client id is read only when the client is made, so
 * hostMqttSetClientId must run before the first hostMqttStart. hostMqttPub seals a message into an
 * envelope with the host's random key and queues it on the client's publisher thread.
 */
#include "host_mqtt.h"

#include "host_info.h"
#include "my_logger.h"
#include "zarn_envelope.h"
#include "zarn_json.h"

#include <mutex>
#include <stdexcept>

std::atomic<mqttClient *> hostMqttClientPtr{nullptr};

namespace {

// Guards g_clientId against a set racing the first start.
std::mutex g_idLock;
std::string g_clientId = "ventora-host";

std::string clientIdNow()
{
    std::lock_guard<std::mutex> lk(g_idLock);
    return g_clientId;
}

} // namespace

void hostMqttSetClientId(const std::string &clientId)
{
    std::lock_guard<std::mutex> lk(g_idLock);
    g_clientId = clientId;
}

void hostMqttStart()
{
    if (hostMqttClientPtr.load() != nullptr)
        return;
    static std::once_flag initFlag;
    // call_once also covers two threads making their first call at the same moment.
    std::call_once(initFlag, [] {
        static mqttClient client(clientIdNow(), "127.0.0.1", 1883);
        hostMqttClientPtr = &client;
        // connectServer keeps retrying until it connects or the client is stopping, so the first
        // call can block for a long time.
        client.connectServer();
        if (client.getMqttClientConnectFlag())
            VLOGI("Mqtt 客户端初始化完成");
        else
            VLOGE("Mqtt 客户端连接失败......");
    });
}

mqttClient &getHostMqttClient()
{
    if (hostMqttClientPtr.load() == nullptr)
        hostMqttStart();
    mqttClient *client = hostMqttClientPtr.load();
    // Still null only when making the client threw inside call_once.
    if (client == nullptr)
        throw std::runtime_error("MQTT客户端未初始化或初始化失败");
    return *client;
}

void hostMqttSub(mqttClient &client, const std::string &subTopic, Callback cb)
{
    // The subscribe is still attempted while disconnected. mqtt_subscribe registers the callback
    // anyway, and the next connection subscribes it.
    if (!client.getMqttClientConnectFlag())
        VLOGE("Mqtt 客户端未连接......");
    const char *topics[] = {subTopic.c_str()};
    if (client.mqtt_subscribe(topics, 1, std::move(cb)) == 0)
        VLOGI("订阅mqtt主题成功，topic:" + subTopic);
}

int hostMqttPub(mqttClient &client, const std::string &pubTopic, const std::string &pubMessage, const std::string &tcid)
{
    // random_key points into key, which outlives the envelope build below.
    const std::string key = getHostInfo("randomkey");
    zarn_envelope_keys_t keys;
    keys.random_key = key.c_str();
    zarn_envelope_build_opts_t opts;
    opts.with_uid = false;
    opts.by_name = true;
    zarn_json_ptr env(zarn_envelope_build(getHostMac().c_str(), AES_KEY_TYPE_RANDOM, tcid.c_str(), 0,
                                          pubMessage.c_str(), keys, opts));
    if (!env) {
        VLOGE("create pub object failed,message:");
        return -1;
    }
    // Only queues the message; delivery happens later on the publisher thread. So 1 means queued,
    // not delivered.
    client.mqtt_publish_api(pubTopic, zarn_json_print(env.get()), false, 0);
    return 1;
}
