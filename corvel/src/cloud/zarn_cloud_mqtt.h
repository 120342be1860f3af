// Cloud MQTT service: dispatch request, cloud connection and status forwarding.
#pragma once

int service_mqtt(void);
// Publishes on the cloud link; 0, or -1 when nothing was published.
int mqtt_publish_api(const char *topic, const char *payload, int len, int qos, int retained);
