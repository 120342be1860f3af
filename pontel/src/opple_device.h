// The Opple lights the host announced, in one list, and the control of lights, groups and
// scenes: host commands are converted by the model's plug-in into the Opple command form and
// sent as control messages (per device, per room group, scene calls, brightness and colour-
// temperature steps, the scene-link panel's whole-house on and off).
#pragma once

#include "zarn_json.h"

#include <cjson/cJSON.h>

#include <functional>
#include <string>

// A group id is "GP[<project code>-<group number>]"; the scene-link panel addresses this one.
constexpr long long OPPLE_WHOLE_HOUSE_LINK = 68719280127LL; // 0xFFFFCFFFF
// Group and scene messages are queued this many times.
constexpr int OPPLE_GROUP_REPEAT = 3;

struct op_device_t {
    char mac[17] = {};            // device id, the key of the list
    char mid[16] = {};            // model id: names the converter plug-in
    int online = 0;
    char applianceId[16] = {};
    char applianceType[16] = {};
    zarn_json_ptr channelIdsJsArray;
    zarn_json_ptr attributesJsArray; // objects with "Name"
    zarn_json_ptr jshadow_status;    // last known status (host form), null while none is known
    char ifCheck = 0;                // a status check is pending
    unsigned char counterCheck = 0;  // status requests sent for it
    unsigned char delayCheckTimer = 0; // seconds until the next one
};

// ---- the list (devices are never removed while the program runs) ----

void dev_op_list_init(void);
int dev_op_list_count(void);
// Creates a device from id, model id, gateway mac and its information text (from the first
// "{", every "\" removed), online, and appends it. 0, or -1 after a warning (missing argument,
// information that does not load, an id of another length than 16 or a model id longer than
// 15 characters).
int dev_opple_item_add(const char *id, const char *mid, const char *gw_mac, const char *info);
// Loads information text into dev: 0, or -1 after a warning.
int dev_opple_deinit(op_device_t *dev, const char *info);
bool dev_op_exists(const char *id);
// Runs fn on the device with this id (or appliance id) under the list lock; false when there
// is none. fn must not call back into this module nor queue or publish.
bool dev_op_with(const char *id, const std::function<void(op_device_t &)> &fn);
bool dev_op_with_appId(const char *appId, const std::function<void(op_device_t &)> &fn);
// Runs fn on every device in list order under the list lock (same rule).
void dev_op_for_each(const std::function<void(op_device_t &)> &fn);
// The model id of a listed device ("" when none).
std::string dev_op_mid_of(const char *id);

// ---- control ----

// The control handler of "opGateway/ctrl", "/jsonRequest/#" and "/vexa2/scenebroadcast": a
// scene link ("linksceneid") or a device command ("opt"/"p", converted by the plug-in of mid,
// sent to "sub"). command stays the caller's.
int event_opDevices_ctrl_handler(const char *topic, cJSON *payload, const char *mac, const char *mid,
                                 const char *sub, const cJSON *command);
// Carries out a converted command {"t": [names], "opt": [state attributes], "p": [values]} for
// a device id, or for the gateway itself (a 12-character id: groups and scenes).
int dev_op_control(const char *id, const char *command, const char *roomId);
// Each returns the result of its last queueing, -1 when nothing was queued.
int zarn_opGateway_controlMsg_send(const char *appId, const char *appType, long long channel, const char *name,
                                   const char *state, double value);
int zarn_opGateway_sceneMsg_send(const char *appId, const char *appType, long long channel, const char *name,
                                 const char *state, const char *text_value, double value, const char *roomId);
int zarn_opGateway_crementMsg_send(const char *appId, const char *appType, long long channel, const char *name,
                                   const char *roomId);

// ---- test hooks ----

// Forgets every device.
void opple_device_stop(void);
