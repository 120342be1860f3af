// Factory test node: in factory mode the box opens a TCP server on port 9010 and serves one
// test tool at a time, reporting its network, CAN, RS-485, BLE and TF-card checks as messages
// encrypted with the default key on that connection.
#pragma once

#include <atomic>
#include <cstdint>

#define ZARN_TEST_NODE_PORT 9010
#define ZARN_TEST_NODE_BACKLOG 20

typedef enum {
    TEST_IDLE = 0,
    TEST_STOP = 1,
    TEST_START = 2,
    TEST_END = 3,
} test_node_state_t;

// The node's test state (test_node_state_t); the bus factory test also sets TEST_START.
extern std::atomic<int> flag_test_node;
// 1 once the factory switch "exit" arrived, 0 after "enter".
extern std::atomic<int> topicOfExitFactory;

// Factory mode: 1 in factory mode, else 0. Enter and exit return the new value.
int factory_mode_enter(void);
int factory_mode_exit(void);
int status_factory_mode(void);

// Starts the node thread (detached), which waits for factory mode and then serves the tool.
int test_node_init(void);
void *monitor_node_test(void *arg);
// The check thread of one "start".
void *monitor_node_correspondence(void *arg);

// Switches every CAN and RS-485 unit on (action 1) or off (action 2) through the whole home's
// default scene on the scene broadcast both bridges serve (scene only names the step in the
// log); 0, or -1 for another action or when the broadcast could not be queued.
int test_send_default_scene(uint32_t scene, int action);
// Pauses 0.8 s, then sends {"t": t, "opt": item, "p": result} ("opt" and "p" only with an item
// and a result other than -1) to the tool, encrypted with the default key, as its Base64 text.
// 0, or -1 when the message could not be built, encrypted or sent.
int pub_data_fun(const char *t, const char *item, int result);

// The socket event bus callbacks of the check thread.
void node_can_status_cb(const char *msg);
void node_485_status_cb(const char *msg);
void node_ble_pair_cb(const char *msg);

// ---- test hooks ----

// Length of one second of the node's waits in milliseconds (1000 on the box); the 50 ms steps
// and the 0.8 s pause scale with it.
void zarn_test_node_second_ms_set(unsigned ms);
// Waits until the node thread has ended (true) or ms passed (false).
bool zarn_test_node_wait_ended(unsigned ms);
