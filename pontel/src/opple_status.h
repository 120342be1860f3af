// Status of the Opple lights: the gateway's answers and reports are converted by the model's
// plug-in into the host's form, kept as each device's shadow and published when they change;
// single requests for devices that need a check (every 3 s, ten times, then offline) and a
// batch request for up to 16 devices every 11 s.
#pragma once

#include "opple_device.h"
#include "opple_request.h"

#include <cjson/cJSON.h>

#include <string>

// Seconds before a check's first request: delayed and quick.
constexpr int OPPLE_CHECK_DELAY_S = 3;
constexpr int OPPLE_CHECK_QUICK_S = 1;
// Requests of one check before the device counts as offline, and the pause between them.
constexpr int OPPLE_CHECK_TRIES = 10;
constexpr int OPPLE_CHECK_RETRY_S = 3;
// Devices per batch request, and calls of the batch poll per batch.
constexpr int OPPLE_BATCH_MAX = 16;
constexpr int OPPLE_BATCH_EVERY = 11;

// Marks a device for a status check; 0, or -1 for an id that is not listed.
int op_dev_status_check_delay(const char *id);
int op_dev_status_check_quick(const char *id);
int op_dev_status_check_disable(const char *id);
void zarn_opDevices_status_check_all(void);

// The two pollers, once a second each.
void opple_devices_status_delay_checker(void);
void opple_devices_status_period_checker(void);
// One batch from start index k: the index after the last device taken, or -1.
int opple_devices_status_check_batch(int k);

// Response handlers of the request queue.
int tcp_attributes_responese_handle(cJSON *root, request_data_t *req, void *device);
int tcp_devices_attributes_responese_handle(cJSON *root, request_data_t *req, void *device);
int tcp_deviceStatus_report_handle(cJSON *root, request_data_t *req, void *device);
// A bare array of status items.
int opple_status_response_handle(cJSON *items);

// Converts one status item through the plug-in of mid into dst (dst_size bytes): the
// plug-in's result, 0 when the item is incomplete (nothing written).
int opple_zarn_status_transport(const char *mid, const cJSON *item, char *dst, size_t dst_size);
// Merges a status in host form into the device's shadow: 0 when anything changed, else -1.
// Numbers are kept as ints (their fraction dropped); one past int is left out with a warning.
int opple_shadow_status_update(op_device_t &dev, const char *status);
// The shadow in host form {"opt": [...], "p": [...]}; "" without a shadow or when it does not
// fit dst_size.
std::string opple_shadow_status_zarn_transport(const op_device_t &dev, size_t dst_size);
// Publishes the device's whole shadow; 0, or -1.
int zarn_opple_devices_status_upload(const char *id);
// Publishes the device's online flag as it stands ("onlineSub" or "offlineSub" on "/online"),
// in order with the changes decided by the status handling; the publish result, or -1 for a
// device that is not listed.
int opple_online_publish_current(const char *id);

// ---- test hooks ----

void opple_status_stop(void);
