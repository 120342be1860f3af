// The RS-485 side as a whole: its start, the discovery that finds devices and chooses each
// line's speed and polarity, the maintenance thread that polls every device and sweeps the
// addresses for newcomers, and the local-bus subscription with its four request handlers
// (control, presence check, scene broadcast, factory test).
#pragma once

#include <cstdint>

// Client id and topics of the RS-485 side's subscriber.
constexpr const char *RS485_REQUEST_CLIENTID = "mqtt_485";
constexpr const char *RS485_REQUEST_TOPIC_CTRL = "/jsonRequest/"; // + host id + "/#"
constexpr const char *RS485_REQUEST_TOPIC_CHECK = "485/check";
constexpr const char *RS485_REQUEST_TOPIC_SCENE = "/vexa2/scenebroadcast";
constexpr const char *RS485_REQUEST_TOPIC_FACTORY = "Factory/cmd/485";

// Starts the RS-485 side on a detached thread; 0, or the thread-creation error.
int rs485_main_thread(void);
// The side's main thread: opens the lines at 9600 baud, starts the Modbus worker and the
// discovery, waits for the first device (and 6 s more), then starts the maintenance and the
// subscription and idles.
void *rs485_thread_function(void *arg);

// Discovery: scans every kind on both lines, flipping polarity and switching speed, until
// something answers; leaves each line at the speed and polarity that found something. 0.
int dev_list_find(void);
// One sweep window of the maintenance thread; both values in and out.
void address_poll_with_status_checks(int *address_start_check, int *address_len_once_check);
// The maintenance thread's body (never returns).
void *dev_status_maintenance(void *arg);

// Subscribes the four topics under "mqtt_485" and returns once the broker acknowledged them.
void *env_485_dev_common_subscribe(void *arg);
// Dispatches by topic prefix; a message without payload is ignored.
void env_485_dev_common_callback_function(char *topic, char *payload);
void env_485_dev_ctrl_handle(const char *topic, const char *payload);
void env_485_dev_check_handle(const char *topic, const char *payload);
void env_485_dev_scenario_handle(const char *topic, const char *payload);
void env_dev_485_factory_test_handle(const char *topic, const char *payload);

// ---- test knobs ----

// The pause between the first find and the start of maintenance and subscription (6000 ms).
void rs485_start_pause_ms_set(unsigned ms);
// The pause after a failed speed change in discovery (1000 ms).
void rs485_speed_retry_ms_set(unsigned ms);
