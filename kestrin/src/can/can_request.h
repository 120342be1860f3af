// The CAN side's requests from the local bus: control of single units (answered at once, then
// converted into unit frames by the plug-in), presence and status checks, the all-on/all-off
// scene broadcast and factory command, and the report-frequency window of the air-box units.
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>

// Client id and topics of the CAN side's subscriber.
constexpr const char *CAN_REQUEST_CLIENTID = "mqtt_CAN";
constexpr const char *CAN_REQUEST_TOPIC_CTRL = "/jsonRequest/"; // + host id + "/#"
constexpr const char *CAN_REQUEST_TOPIC_CHECK = "can/check";
constexpr const char *CAN_REQUEST_TOPIC_SCENE = "/vexa2/scenebroadcast";
constexpr const char *CAN_REQUEST_TOPIC_FACTORY = "Factory/cmd/can";
// Length of the report-frequency window (ZCLOUD_FILTER_REPORT_FREQ_US).
constexpr uint64_t ZCLOUD_FILTER_REPORT_FREQ_US = 90000000;

// Body of the detached start-up thread: subscribes the four topics under "mqtt_CAN" with
// env_can_dev_common_callback_function, returns once the broker acknowledged them.
void *env_can_dev_common_subscribe(void *arg);
// The subscriber's callback: dispatches by topic prefix; a missing payload is ignored.
void env_can_dev_common_callback_function(char *topic, char *payload);

// The four handlers; each opens the envelope with the host random key.
void env_dev_ctrl_handle(const char *topic, const char *payload);
void env_dev_check_handle(const char *topic, const char *payload);
void env_dev_scenario_handle(const char *topic, const char *payload);
void env_dev_factory_test_handle(const char *topic, const char *payload);

// Opens (or moves the end of) the 90 s report-frequency window.
void CAN_Filter_Report_Freq(void);
// The window timer's callback: ends report-frequency mode.
void Filter_Report_freq_timeout_hdl(void *arg);

// Converts the command object for the unit with that id and queues its frames; 0, or the unit
// lookup's error code.
int _60_zcloud_dat_update_local(const char *sub, cJSON *cmd);
// Converts the command object for every unit (one broadcast at 50 kbit/s, else the first frame
// per unit) and queues the frames; 0.
int _60_zcloud_dat_update_all_local(cJSON *cmd);
// Publishes the answer to a control request (its "opt"/"p" with "AddCanStatus": 1); 0 or -1.
int control_res_status(const char *sub, const cJSON *request);

// One unit's status on its status topic / on "Factory/can"; 0 or -1.
int device_status_publish_when_check(const char *sub);
int device_status_publish_when_factory_test(const char *sub);
// The same for every id of the stored online list, in its order.
void all_status_publish_when_can_check(void);
void all_status_publish_when_factory_test(void);

// Test knob: the report-frequency window's length (ZCLOUD_FILTER_REPORT_FREQ_US restores).
void can_request_report_freq_window_us_set(uint64_t us);
