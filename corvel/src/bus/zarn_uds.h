// Local event layer: the "master_control" subscriber of the local bus, its receive list and
// handler thread, and the topic table that hands each decrypted message to its handler.
#pragma once

#include "core/zarn_registry.h"

#include <cjson/cJSON.h>

// ---- start-up ----

// Creates the receive list and starts the handler thread "envt_rx_data_handler"; 0 or the
// thread creation's error. Later calls change nothing and return 0.
int zarn_uds_init(void);
int envt_data_handler_run(void);
// Subscribes "master_control" to its 38 filters and returns once the broker has acknowledged
// them (retained state then arrives as ordinary messages). 0, or the thread creation's error.
int zarn_local_mqtt_sub(void);
// The body of zarn_local_mqtt_sub's thread; 0.
int master_control_sub_service(void *arg);
// Publishes the pairing state on "/host" ("matching": "matched" or "unmatch"); 1.
int evn_host_match_status_sync(void);

// ---- receiving ----

// The bus callback: copies the message onto the receive list (at most 64 characters of the
// topic are kept) and returns at once.
void local_env_receiver(char *topic, char *evt_data);
// Unwraps, decrypts and dispatches one envelope (a single JSON object text).
void envt_subscribe_data_handle(const char *topic, const char *evt_data);
// Runs the handler of the first row whose topic text begins topic: its result, or -1 when the
// topic is null or no row matches.
int event_dispatch_handle(const char *topic, cJSON *j_payload);

// ---- the topic table ----

// A handler gets the message topic and the decrypted inner JSON, which it must not keep.
// -1 refuses the message (logged by the dispatcher); 0 or 1 otherwise.
typedef int (*event_handle_cb_t)(const char *topic, cJSON *j_payload);

typedef struct event_handle_map_s {
    char topic[32];
    event_handle_cb_t handler;
} event_handle_map_t;

#define EVENT_HANDLE_MAP_ROWS 37
extern const event_handle_map_t event_handle_map[EVENT_HANDLE_MAP_ROWS];

// The plain per-type wrappers: "plaintext" and "sub" must be present (-1 otherwise); the type
// handler gets them with the topic, and the wrapper returns 0 whatever it answers.
// evnt_handler_cb_online returns 0 also when a member is missing; no row uses it.
int evnt_handler_cb_envType0(const char *topic, cJSON *j_payload);
int evnt_handler_cb_envType1(const char *topic, cJSON *j_payload);
int evnt_handler_cb_envType4(const char *topic, cJSON *j_payload);
int evnt_handler_cb_envType5(const char *topic, cJSON *j_payload);
int evnt_handler_cb_envType7(const char *topic, cJSON *j_payload);
int evnt_handler_cb_online(const char *topic, cJSON *j_payload);

// The handlers of the topic families (device status and presence, host state and pairing,
// device information, rooms, scenes and notices, app-service and persistence topics).
int env_type_0_handle(cJSON *plaintext, const char *sub, const char *topic);
int env_type_1_handle(cJSON *plaintext, const char *sub, const char *topic);
int env_type_4_handle(cJSON *plaintext, const char *sub, const char *topic);
int env_type_5_handle(cJSON *plaintext, const char *sub, const char *topic);
int env_type_7_handle(cJSON *plaintext, const char *sub, const char *topic);
// The older device records below "devinfo/<central id>/<device id>", with the positions of the
// "devInfoHttp" records: a device the registry holds already is left alone (0); any other is
// stored as a retained "devInfoHttp" record is. -1 for a refused record.
int env_devinfo_handle(cJSON *plaintext, const char *sub, const char *topic);
// Removes the registry record that the payload's "mac" names; 0, or -1 (no "mac", not a text,
// no such device).
int env_del_dev_handle(const cJSON *payload);
// A device just stored takes the sub-sub-device records that arrived before it (kept by
// env_type_7_handle while their parent was unknown).
void devinfo_waiting_children_adopt(const zarn_subdev_ref &parent);
int evnt_handler_cb_jsonStatus(const char *topic, cJSON *j_payload);
int evnt_handler_cb_frames(const char *topic, cJSON *j_payload);
int evnt_handler_cb_jsonReq(const char *topic, cJSON *j_payload);
int evnt_handler_cb_binStatus(const char *topic, cJSON *j_payload);
int evnt_handler_cb_jsonResp(const char *topic, cJSON *j_payload);
int evnt_handler_cb_linkBroc(const char *topic, cJSON *j_payload);
int evnt_handler_cb_envPersist(const char *topic, cJSON *j_payload);
int evnt_handler_cb_timeInfo(const char *topic, cJSON *j_payload);
int evnt_handler_cb_roomSet(const char *topic, cJSON *j_payload);
int evnt_handler_cb_sceneSet(const char *topic, cJSON *j_payload);
int evnt_handler_cb_soUpdate(const char *topic, cJSON *j_payload);
int evnt_handler_cb_hb(const char *topic, cJSON *j_payload);
int evnt_handler_cb_sceneBroc(const char *topic, cJSON *j_payload);
int evnt_handler_cb_notive(const char *topic, cJSON *j_payload);
int evnt_handler_cb_BindRsp(const char *topic, cJSON *j_payload);
int evnt_handler_cb_appInfo(const char *topic, cJSON *j_payload);
int evnt_handler_cb_mAppResore(const char *topic, cJSON *j_payload);
int evnt_handler_cb_mAppRequest(const char *topic, cJSON *j_payload);
