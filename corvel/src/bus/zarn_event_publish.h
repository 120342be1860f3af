// Event publishers of the local event layer: how the host announces its state, its devices and
// the results of app requests on the local bus. Three generic shapes (plaintext object,
// cols/dat parameter list, device information record) and the named publishers built on them.
#pragma once

#include "core/zarn_registry.h"

#include <cjson/cJSON.h>
#include <string>

// Every publisher returns the result of mqtt_event_publish (0: queued, which is not delivery)
// or -1 after its log line, unless its comment says otherwise. Texts, trees and records passed
// in stay the caller's. A device id that would become a topic level must be a valid one (no
// '/', '+' or '#', at most 16 characters): anything else is refused with a log line.

// ---- the three shapes ----

// {"mac": parent's id or the host id, "sub": dev's id or "", "mid": dev's mid or the host
// model id, "plaintext": the parsed text}, in envelope (that "mac", mode, that "sub"); mode 1
// (default key) on "soUpdateRes" only, else 0 (host random key).
int event_type_0_publish(const char *topic, const zarn_subdev_ref &parent, const zarn_subdev_ref &dev,
                         const char *plaintext, bool retain);
// {"cols": [...], "dat": [...]} of the host, not retained. Two plain values make one-element
// lists (a dat text wins over dat_int); two JSON array texts are published as they are.
int event_type_1_publish(const char *topic, const char *cols, const char *dat, int dat_int, const char *dev_id);
// The same with the envelope's "tcid" given apart from "sub" (the key's events go to the host
// itself with "sub" empty).
int event_type_1_publish_to(const char *topic, const char *cols, const char *dat, int dat_int, const char *dev_id,
                            const char *tcid);
// The device information record {"t":"devinfo","newly","infolist":[13 values]} of dev. With a
// topic: that topic, host random key; without: "devinfo/<mac>/<id>", default key.
int event_type_7_publish(const zarn_subdev_ref &parent, const zarn_subdev_ref &dev, bool newly, const char *topic,
                         bool retain);

// Reading that shape back: the envelope opened with key, then the first entries of "cols" and
// "dat" (texts). The first part found missing, or EVENT_TYPE_1_OK with both copied out.
typedef enum {
    EVENT_TYPE_1_OK = 0,
    EVENT_TYPE_1_NO_PLAINTEXT,
    EVENT_TYPE_1_NO_COLS,
    EVENT_TYPE_1_NO_DAT,
    EVENT_TYPE_1_NO_NAME,
    EVENT_TYPE_1_NO_VALUE,
} event_type_1_read_t;
event_type_1_read_t event_type_1_read(const char *envelope, const char *key, std::string *name,
                                      std::string *value);

// ---- parameter lists ----

// One name and one value on "/host", "/parameter" and "/subDevList".
int event_host_publish(const char *name, const char *text_value, int value);
int event_parameter_publish(const char *name, const char *text_value, int value);
int event_subDevList_publish(const char *name, const char *text_value, int value);
// A state check for a bridge on the check topic of its device type ("status" or "online";
// device id "0" for a whole bus). A type without a check topic publishes nothing: 0.
int uds_subdev_status_check_publish(int dev_type, const char *kind, const char *dev_id);
// The ids of the online sub-devices joined by "|" on "/onlineSub".
int event_host_onlinesub_publish(void);

// ---- device information records ----

// "devinfo/<host>/<id>", default key, retained.
int event_sub_devinfo_publish(const zarn_subdev_ref &dev, int newly);
// The same, newly 1, not retained.
int event_virtual_devinfo_publish(const zarn_subdev_ref &dev);
// "devInfoHttp/<host>/<id>", retained.
int event_pub_http_devinfo_publish(const zarn_subdev_ref &dev, int newly);
// The child's record on "devInfoHttp/<parent id>/<child id>" with "mac" the parent's id,
// retained.
int event_subsub_devinfo_publish(const zarn_subdev_ref &parent, const zarn_subdev_ref &child);
// Lighting-bridge records: type 12 "opGateway/subInfo", type 13 "opDevices/subInfo/<id>";
// retained. Any other type: -1, nothing published.
int event_opDevices_info_publish(const zarn_subdev_ref &parent, const zarn_subdev_ref &dev, int dev_type, int newly);
// "syncAckHttp/<id>", newly always 0.
int event_syncAckHttp_devListPush_publish(const zarn_subdev_ref &dev, int newly);
// The same for a linking-list entry (its fields make the record; the others stay empty).
int event_syncAckHttp_subdev_info_publish(const zarn_subdev_info_t *entry, int newly);
// Every device of the registry (registry_mode non-zero) or of the linking list whose type
// the sync type covers, one "syncAckHttp" message each. 0 (single results are not collected).
int event_syncAckHttp_send(int registry_mode, zarn_subdev_info_list_t *list, int sync_type);

// ---- device events ----

// The child's stored events, oldest first, on "store4massage/event/<id>", retained; the host
// sends them as its own message (the payload names the parent) so that it can read them back.
int event_event_persistent_publish(const zarn_subdev_ref &parent, const zarn_subdev_ref &child);
// One event (a JSON text) on "device/event/<id>", retained.
int event_device_event_publish(const zarn_subdev_ref &parent, const zarn_subdev_ref &dev, const char *event);

// ---- rooms, scenes, app-service answers ----

// The installer settings on "/appInsInfo", retained.
void publish_cbackup_restart_event(void);
// The room list (a JSON text) on "roominfo/<host>" and "roomInfoHttp/<host>", retained.
int event_roomListInfo_publish(const char *roomlist);
int event_roomInfoHttp_publish(const char *roomlist);
// {"mac": host, "subMac", "mid", "roomid"} on "room/set".
int event_room_set_publish(const char *mid, const char *dev_id, unsigned int room_id);
// Collects a device (dev_id null: none) for a later "room/set" of its room; send_now publishes
// every collected device still registered and forgets them.
int event_room_set_delay_publish(const char *dev_id, int send_now);
// The object on "/updateRoomId".
int event_update_roomId_publish(const cJSON *update);
// A copy of the object on "switchBindRes"; 0 once handed to the bus.
int event_switch_bind_publish(const cJSON *result);
// {"reqId": the "reqId" of dev's pending command, "r": 500 or 200} on "scene/resp".
int event_scene_rsp_publish(const zarn_subdev_ref &dev, int failed);
// The same answer for a request id the caller names (the device's command stays untouched).
int event_scene_rsp_publish_reqid(const zarn_subdev_ref &dev, const char *reqId, int failed);
// The JSON text on "/GroupCtrl".
void publish_groupCtrl_event(const char *text);
// The device check answer on "checkDevAckHttp": kind 0 online and offline ids, any other kind
// the offline ids as "failDev".
int event_failDevHttp_publish(int kind, const char *request_id);
// The activation answer on "activationResHttp".
int event_activationResHttp_send(const char *net_key, int result);
// {"r": result} on "soUpdateRes" under the default key; 0.
int event_soUpdateRes_publish(int result);
// {"r", "fileId", "t":"cloudReplaceRes"} on "restore/cloud/result".
int cloud_backup_result(int result, int file_id);

// ---- shared with the device publisher ----

// True when id can be a topic level (a device id); otherwise a log line and false.
bool uds_topic_id_ok(const char *id);
// Prints the envelope, logs "publish package:%d; %s --> %s" (arrow as given) and publishes.
// A null envelope: -1.
int uds_envelope_publish(cJSON *envelope, const char *topic, bool retain, const char *arrow);
