// The bridge's side of the host's events: three subscriber clients and their eight topics, the
// topic table with its prefix match, and the handlers of gateway and device events.
#pragma once

#include <cjson/cJSON.h>

// Makes the eight subscriptions in order, each acknowledged before the next; 0.
int zarn_opple_event_service(void);

// Topic callbacks of the three clients.
void env_opple_receiver_mqtt(char *topic, char *payload);
void env_opple_device_ctrl_mqtt(char *topic, char *payload);
void env_dev_scenario_handle(char *topic, char *payload);

// Checks an opened event and dispatches it: 0 or the handler's result, -1 when refused.
int env_opple_handler(const char *topic, cJSON *inner);
// The first row of the topic table whose topic begins the message's; -1 when none does.
int event_dispatch_handle(const char *topic, cJSON *payload, cJSON *mac, cJSON *mid, cJSON *sub, cJSON *plaintext);

// Handlers of the table.
int event_opGateway_check_handler(const char *topic, cJSON *payload, cJSON *mac, cJSON *mid, cJSON *sub,
                                  cJSON *plaintext);
int event_opGateway_subInfo_handler(const char *topic, cJSON *payload, cJSON *mac, cJSON *mid, cJSON *sub,
                                    cJSON *plaintext);
int event_opDevices_subInfo_handler(const char *topic, cJSON *payload, cJSON *mac, cJSON *mid, cJSON *sub,
                                    cJSON *plaintext);
int event_op_devCheck_handler(const char *topic, cJSON *payload, cJSON *mac, cJSON *mid, cJSON *sub,
                              cJSON *plaintext);
