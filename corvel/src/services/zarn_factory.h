// Factory mode and the factory-test listener.
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>

int status_factory_mode(void);
void zarn_FactoryTest_init(void);
// The default scene command of a scene id (action 1 on, 2 off) to the bus devices; 0 or -1.
int test_send_default_scene(uint32_t scene, int action);
// Publishes object (copied) as the host's event payload on topic; 0 or -1.
int MQTT_Send_Topic(const cJSON *object, const char *topic);
