// Factory test on the local bus: a listener (client "factory") that runs from start-up and a
// test thread that walk a fixed sequence of checks (network, CAN and RS-485 through the bus
// bridge, BLE through the mesh component, the SD card) and publish the whole result record on
// "Factory/data" at every finished check. Also the SD card's factory-entry checker. The factory
// mode itself and the test node live in zarn_test_node.
#pragma once

#include "zarn_test_node.h"

#include <cjson/cJSON.h>
#include <cstdint>
#include <ctime>

typedef enum {
    Test_START = 0,
    Test_END = 1,
} FactoryTestStatus;

typedef enum {
    EVENT_NONE_TEST = 0,
    EVENT_START_TEST = 1,
    EVENT_STOP_TEST = 2,
} factory_event_t;

typedef enum {
    STATE_IDLE = 0,
    STATE_NET = 1,
    STATE_CAN_485_OPEN = 2,
    STATE_WAIT = 3,
    STATE_CAN_485_CLOSE = 4,
    STATE_TF = 5,
    STATE_END = 6,
} StateType;

// Subscribes "Factory/request" and "Factory/event" under the client "factory", waits until the
// parameter file holds "randomkey", then prepares the BLE check's topics.
void zarn_FactoryTest_init(void);
// The listener of the client "factory".
void FactoryTest_MqttEvent_handler(char *topic, char *payload);
// Publishes the host's event payload with a copy of object as its plaintext, in an envelope
// under the host random key addressed to the host, on topic (not retained); 0 or -1.
int MQTT_Send_Topic(const cJSON *object, const char *topic);
// Records one check (time -1: failed, else the seconds since the test's start) and publishes the
// whole record on "Factory/data". Results outside a running test are dropped.
void AssembleDataPacket(const char *key, time_t time);
// {"t":"factory"} as plain text on "Factory/request/resp".
void FactoryTest_ThreadReady(void);
// Starts the test thread MonitorDeviceStatus.
int Test_thread_init(void);
void *MonitorDeviceStatus(void *arg);
// Lights the factory LED pattern.
void test_node_start_led(void);

// Would start the thread "sd_factory_enter_checker_thread": up to 10 times, 1 s apart and only
// while the box is not in factory mode, it looks for "factory.enter" on the mounted SD card and
// on finding it publishes the host event "factory" "enter". Nothing in the system starts it.
int zarn_factory_enter_check_server(void);
void *sd_factory_enter_checker_thread(void *arg);

// ---- test hooks ----

// Length of one second of the bus test's waits in milliseconds (1000 on the box).
void zarn_factory_second_ms_set(unsigned ms);
// The bus test's record as published last ("" when none), and its thread's step.
StateType zarn_factory_state(void);
