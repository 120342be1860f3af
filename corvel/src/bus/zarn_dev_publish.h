// Device control and status publisher of the local event layer: commands for devices that
// other processes serve, forwarded status, deletion notices, calculated values and user-timer
// messages, chosen by kind; and the two answers the layer sends to devices (heartbeat, lock).
#pragma once

#include "core/zarn_registry.h"

#include <cjson/cJSON.h>

// What even_dev_ctrl_publish sends: topic, content and key by kind.
typedef enum {
    UDS_TYPE_NONE = 0,
    UDS_TYPE_STATUS = 1,
    UDS_TYPE_CTRL = 2,
    UDS_TYPE_DELETEDEVINFO = 3,
    UDS_TYPE_CALCULATIONSTATUS = 4,
    UDS_TYPE_STATUS_MQTT = 5,
    UDS_TYPE_TIMER_BROACSAST = 6,
    UDS_TYPE_TIMERINFO = 7,
} uds_type_t;

// The kinds whose context is a device record: 1 its status on "/jsonStatus/<host>/<id>", 2 its
// pending command on "/jsonRequest/<host>/<id>" under its own key (never sent otherwise), 4 its
// calculated values on "calculationstatus/<id>", 5 its status for the cloud link ("/jsonStatus/
// <host>" for the host's own record). The result of mqtt_event_publish, -1 after a log line
// (also for a kind that takes a text), 0 with nothing done for a null record.
int even_dev_ctrl_publish(const zarn_subdev_ref &dev, uds_type_t kind);
// The kinds whose context is a text, which stays the caller's: 3 the deletion notice of a
// device id on "/notice/<id>", 6 the timer broadcast on "TimerBroadcast/<host>", 7 the timer
// information on "TimerInfo/<host>" (retained). A null text: 0, nothing published.
int even_dev_ctrl_publish(const char *text, uds_type_t kind);

// Answers a device's heartbeat {"cid", "RSSI"?} when it is a LAN UDP device or a central
// controller: its heartbeat time and RSSI are noted and {"t":"hbok"} goes to
// "/hbok/<host>/<cid>" under the device's own key. 0 (also for other types); -1 without "cid",
// for an unknown device or when the answer cannot be built.
int event_hb_handle(const cJSON *hb);

// The child's status as the parent's message on "lock/status".
int event_sub_subdev_status_publish(const zarn_subdev_ref &parent, const zarn_subdev_ref &child);
