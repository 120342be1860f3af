// The RS-485 side's publishers on the local bus: a device's status (its status topic, the
// factory-test topics of its line, the air-status topic) and the online list of all RS-485
// devices, each in a pack envelope under the host random key and queued, never retained.
#pragma once

#include <cjson/cJSON.h>

struct Device;

// The model id every RS-485 online list carries, whatever kinds it holds.
constexpr const char *ZARN_485_LIST_MID = "6400";
constexpr const char *ZARN_485_STATUS_TOPIC = "/jsonStatus/"; // + host id + "/" + device id
constexpr const char *ZARN_485_AIR_TOPIC = "/airStatus/";     // + host id + "/" + device id
constexpr const char *ZARN_485_FACTORY_TOPIC_1 = "Factory/485-1";
constexpr const char *ZARN_485_FACTORY_TOPIC_2 = "Factory/485-2";

// The published inner JSON of a status object ({"cols", "dat", "t"}): "cols", "dat" (an air
// monitor's first value divided by 10), "mid" as decimal text, "mac" the device id, "t" "dat".
// Null after a log line when "dat" is empty, or an air monitor's first value is no number.
cJSON *zarn_485_status_msg_build(const cJSON *status_485_json, const Device *device);

// Each returns the queueing result (0 queued, -1 refused) or -1 when nothing could be built;
// status_485_json stays the caller's.
int status_485_publish(const cJSON *status_485_json, const Device *device);
int factory_status_485_publish(const cJSON *status_485_json, const Device *device);
int factory_status_485_publish2(const cJSON *status_485_json, const Device *device);
int airstatus_485_publish(const cJSON *status_485_json, const Device *device);
// The two id arrays on "/online"; 0 with nothing published when both are empty.
int dev_485_list_publish(const cJSON *online, const cJSON *offline);
