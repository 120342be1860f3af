// Test hooks of the cloud link, for a developer at the box: load for the cloud publisher
// ("test/topic" through the lists, "test/topic1" sent directly) and a probe of the local bus
// ("test/topic", "test/topic1", "test/topic2" published and received by two subscriber
// clients). Nothing in the system calls them.
#pragma once

// Queues count messages {"virtual":<n>} on "test/topic" for the cloud (the control list);
// how many were queued.
int virtual_pub_list(int count);
// Sends one message {"pub_1":<n>} on "test/topic1" directly (cloud_mqtt_direct_publish, QoS 1,
// retained); its result.
int pub_1(void);
// With on 1: sets virtual_flag and starts test_thread (virtual_pub_list(1) once a second) and
// test1_thread (pub_1 once a second), each once; with on 0: clears the flag, and both end
// within a second ("test_thread exit", "test1_thread exit"). 0, or -1 when a thread cannot
// start.
int test_tool(int on);
// The flag the two threads run under.
int virtual_flag_get(void);

// Publishes {"test":"<topic>"} on the local bus on "test/topic", "test/topic1" and
// "test/topic2"; 0 when all three were queued, -1 otherwise.
int test_local_mqtt_publish(void);
// Starts the two subscriber threads: "test_sub_1" on the queued path ("test/topic" to
// callback, "test/topic1" to callback1, "test/topic2" to callback2), and "test_sub_2" and
// "test_sub_3" on acknowledged subscriptions ("test/topic1" to callback3, "test/topic2" to
// callback4). Each callback logs I "recv %s --> %s" (payload, topic). 0, or -1 when a thread
// cannot start.
int test_local_mqtt_subscribe(void);

void callback(char *topic, char *payload);
void callback1(char *topic, char *payload);
void callback2(char *topic, char *payload);
void callback3(char *topic, char *payload);
void callback4(char *topic, char *payload);
