// Status forwarding to the cloud: every device status on the local bus ("/jsonStatus/#",
// "/fakeStatus/#") is re-keyed to the host random key, renamed to the cloud's cols/dat form and
// queued for the cloud client on the device's cloud topic, keeping only the newest per device.
#pragma once

// Subscribes the two local topic families under the client id "cloud_mqtt" and returns once
// the broker acknowledged them; 0.
int jsonstaus_sub_service(void);
// Called for every message on those topics (on the local bus client's thread): forwards the
// status or drops it with a log line.
void mqtt_event_callback(char *topic, char *payload);
