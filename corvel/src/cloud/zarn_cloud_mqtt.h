// Cloud MQTT service: dispatch request, cloud connection and status forwarding.
#pragma once

int service_mqtt(void);
