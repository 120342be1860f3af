// Local-bus publishers the device registry calls. Placeholders until the publishers are
// built: each logs its name and reports the message as queued (0).
#pragma once

#include "core/zarn_registry.h"

// A state check for a bridge on the check topic of its device type ("status" or "online").
int uds_subdev_status_check_publish(int dev_type, const char *kind, const char *dev_id);
// The device information of a sub-sub-device, retained.
int event_subsub_devinfo_publish(const zarn_subdev_ref &subdev, const zarn_subdev_ref &subsubdev);
// The stored events of a sub-sub-device, retained.
int event_event_persistent_publish(const zarn_subdev_ref &subdev, const zarn_subdev_ref &subsubdev);

// What even_dev_ctrl_publish sends for a device: topic, content and key by kind.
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

// A device's status, calculated values or request, by kind (the kinds whose context is a
// device record).
int even_dev_ctrl_publish(const zarn_subdev_ref &dev, uds_type_t kind);
// The host's online sub-devices on "/onlineSub".
int event_host_onlinesub_publish(void);

// ---- what the event-loop dispatcher and the mini-app senders call ----
// Texts are the caller's: a publisher copies what it keeps.

// The device information record on "devinfo/<host>/<id>", retained (newly: 1 or 0).
int event_sub_devinfo_publish(const zarn_subdev_ref &dev, int newly);
// The same on "devInfoHttp/<host>/<id>".
int event_pub_http_devinfo_publish(const zarn_subdev_ref &dev, int newly);
// Collects a device for the delayed "room/set" publication (mac null: none); send_now flushes.
int event_room_set_delay_publish(const char *mac, int send_now);
// One name and value (a text value wins over the number) on "/subDevList".
int event_subDevList_publish(const char *name, const char *text_value, int value);
// The room list JSON text on "roominfo/<host>" and "roomInfoHttp/<host>", retained.
int event_roomListInfo_publish(const char *roomlist);
int event_roomInfoHttp_publish(const char *roomlist);
// A linking-list entry on "syncAckHttp/<id>".
int event_syncAckHttp_subdev_info_publish(const zarn_subdev_info_t *entry, int newly);
// The kinds whose context is a text: 3 the deletion notice of a device id, 6 the timer
// broadcast, 7 the timer information. No text: 0, nothing published.
int even_dev_ctrl_publish(const char *text, uds_type_t kind);
// Clears the message retained on a local topic (an empty retained message).
int delete_mqtt_retain(const char *topic);

// Local event layer: the delayed re-check of a line bus's device status or presence
// (events 4118 and 4119 run the "again" halves), and the end of a pairing that timed out.
int sub_dev_status_sync_delay(int delay_ms, dev_type_t type);
void sub_dev_status_sync_again(dev_type_t type);
void sub_dev_online_sync_again(dev_type_t type);
void matching_timeout_handler(void);
