// The one local-bus client of a process, made and connected on first use, and the helpers that
// subscribe a topic on it and publish a sealed pack envelope. The controller's client id is
// "ventora-host"; the scene library names its own before the first use.
#pragma once

#include "mqtt_client.h"

#include <atomic>
#include <string>

// Set when the client is made (before it connects); never reset.
extern std::atomic<mqttClient *> hostMqttClientPtr;

// Client id of the process's client; takes effect only before the client is made.
void hostMqttSetClientId(const std::string &clientId);
// Makes the client once (127.0.0.1:1883) and connects it with the parameter file's
// credentials; returns at once when the client already exists. (Each program names it
// hostMqttInit: an ordinary function in the controller, a C export in the library.)
void hostMqttStart();
// The client, made (hostMqttStart) when there is none; raises "MQTT客户端未初始化或初始化失败" when it
// still cannot be had.
mqttClient &getHostMqttClient();
// Registers cb for the exact topic and subscribes it (again at every new connection).
void hostMqttSub(mqttClient &client, const std::string &subTopic, Callback cb);
// Queues {"cid","i":0,"pack","t":"pack","tcid"} with pubMessage sealed under the host random key;
// 1, or -1 when the envelope cannot be made.
int hostMqttPub(mqttClient &client, const std::string &pubTopic, const std::string &pubMessage,
                const std::string &tcid);
