// Cloud message handling: what arrives on the cloud connection. Plug-in update notices go
// straight to the local bus; app requests become request records, the time calibrates the
// clock, air device events and lighting room maps are passed on to their local readers.
#pragma once

#include <MQTTAsync.h>

#include <string>

// Payloads longer than this are dropped.
#define MQTT_SUB_PAYLOAD_MAX 1984

// Message-arrived callback of the cloud client (runs on the client library's thread); always
// reports the message as consumed and releases it.
int async_msgarrvd(void *context, char *topicName, int topicLen, MQTTAsync_message *message);

// The receive thread's body: handles the received messages one at a time, in arrival order.
// Never returns.
void *mqtt_submessage_rx_handler(void *arg);

// Handles one received message by its topic, as the receive thread does (tests).
void mqtt_submessage_handle(const std::string &topic, const std::string &payload);
// Received messages waiting for the receive thread (tests).
int mqtt_sub_rx_list_count(void);
// Handles the waiting received messages on the calling thread, in arrival order, as the receive
// thread does (tests and fuzz targets, where no receive thread runs); how many were handled.
int mqtt_submessage_rx_drain(void);
