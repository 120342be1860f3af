// The earlier form of the local event layer on the socket event bus: one subscriber per topic
// filter whose messages are kept on uds_rx_msg_list, and start-up queries that read the bus's
// retained messages to rebuild the device registry, the room table, the installer settings and
// the user timers.
// The live path is the local MQTT bus (zarn_uds); nothing in the system starts these.
#pragma once

#include "zarn_msg_list.h"

#include <cjson/cJSON.h>
#include <string>

// What the subscribers receive: one entry per message, its text and length.
extern struct queue_msg_list uds_rx_msg_list;

// The subscribers' callback: appends a copy of the message to uds_rx_msg_list.
void env_receiver(const char *msg);

// ---- subscribers (argument ignored; each runs its subscription for ever) ----

#define ZARN_UDS_SUBSCRIBERS(X)                                                                    \
    X(env_can_dev_status_subscribe, "can/status")                                                  \
    X(env_can_online_subscribe, "/online")                                                         \
    X(env_485_status_subscribe, "485/status")                                                      \
    X(env_mqtt_ctrl_subscribe, "mqtt/ctrl")                                                        \
    X(env_dev_key_subscribe, "/key")                                                               \
    X(env_host_parameter_subscribe, "/parameter")                                                  \
    X(env_mqtt_connect_subscribe, "mqtt/connect")                                                  \
    X(env_udp_ctrl_subscribe, "udpdev/ctrl/#")                                                     \
    X(env_update_roomInfo_subscribe, "/upRoomInfo")                                                \
    X(env_roomset_subscribe, "room/set/#")                                                         \
    X(env_timerset_subscribe, "Timer/set/#")                                                       \
    X(env_centrlStatus_subscribe, "centrl/status")                                                 \
    X(env_wifidevStatus_subscribe, "wifidev/status/#")                                             \
    X(env_wifidev_ctrl_subscribe, "wifidev/ctrl/#")                                                \
    X(env_scene_set_subscribe, "scene/set/#")                                                      \
    X(env_host_subscribe, "/host")                                                                 \
    X(env_fastcon_pair_subscribe, "/fastcon/pair")                                                 \
    X(env_fastcon_status_subscribe, "fastcon/status")                                              \
    X(env_web_check_subscribe, "/check")                                                           \
    X(env_opGateway_info_subscribe, "opGateway/info")                                              \
    X(env_opDevices_status_subscribe, "opDevices/status")                                          \
    X(env_opGateway_tokens_subscribe, "opGateway/tokens")                                          \
    X(env_opDevices_update_subscribe, "opDevices/update/#")                                        \
    X(env_so_update_subscribe, "soUpdate")                                                         \
    X(env_devInfoHttp_subscribe, "devInfoHttp/#")                                                  \
    X(env_roomInfoHttp_subscribe, "roomInfoHttp/#")                                                \
    X(env_delDevInfoHttp_subscribe, "delDevInfoHttp/#")                                            \
    X(env_checkDevHttp_subscribe, "checkDevHttp")                                                  \
    X(env_syncPersistentHttp_subscribe, "syncPersistentHttp")                                      \
    X(env_activation_subscribe, "activationHttp")                                                  \
    X(env_switchbindpush_subscribe, "switchBindPush")                                              \
    X(env_restorecloud_subscribe, "restore/cloud/touch")                                           \
    X(env_hostInfo_request_subscribe, "host/info/request")

#define ZARN_UDS_DECLARE_SUBSCRIBER(name, filter) int name(void *arg);
ZARN_UDS_SUBSCRIBERS(ZARN_UDS_DECLARE_SUBSCRIBER)
#undef ZARN_UDS_DECLARE_SUBSCRIBER
// Its filter is "deletedev8app/<host id>/#".
int env_del_dev_subscribe(void *arg);

// ---- thread starters: one joinable thread per subscriber, never joined; the creation result ----

int sub_can_dev_data_thread(void); // "can/status" and "/online"
int sub_485_status_thread(void);
int sub_mqtt_ctrl_thread(void);
int sub_key_thread(void);
int sub_parameter_thread(void);
int sub_mqtt_connect_thread(void);
int sub_udpdev_ctrl_thread(void);
int sub_update_roomInfo_thread(void);
int sub_room_set_thread(void);
int sub_timer_set_thread(void);
int sub_centrl_status_thread(void);
int sub_wifidev_status_thread(void);
int sub_wifidev_ctrl_thread(void);
int sub_scene_set_thread(void);
int sub_del_dev_thread(void);
int sub_host_thread(void);
int sub_fastcon_pair_thread(void);
int sub_fastcon_status_thread(void);
int sub_web_check_thread(void);
int sub_opGateway_info_thread(void);
int sub_opDevices_status_thread(void);
int sub_opGateway_tokens_thread(void);
int sub_opDevices_update_thread(void);
int sub_so_update_thread(void);
int sub_devInfoHttp_thread(void);
int sub_delDevInfoHttp_thread(void);
int sub_roomInfoHttp_thread(void);
int sub_checkDevHttp_thread(void);
int sub_syncPersistentHttp_thread(void);
int sub_activation_thread(void);
int sub_switchBindPush_thread(void);
int sub_restore_cloud_thread(void);
int sub_hostInfo_request_thread(void);

// Starts every subscriber and runs the start-up queries, in the fixed order; the last starter's
// result.
int zarn_uds_server_sub(void);

// ---- queries ----

// The messages the bus holds for topic (a query of type "status"): a copy of the reply's
// "data"."data" array (the caller's), or null. A refused or unparsable reply is asked again
// 500 ms later, five attempts in all.
cJSON *zarn_event_select(const char *topic);
// One query message {"topic", "payload": Base64 of an event payload}: its topic must contain
// topic_part; "mac", "sub", "mid" and "plaintext" of the payload (all required) are copied out.
// 0, or -1.
int zarn_event_Message_payload_parse(const cJSON *message, const char *topic_part, std::string *mac,
                                     std::string *sub, std::string *mid, cJSON **plaintext);

// Each returns 0, or -1 when the query brought nothing (or failed).
int env_select_devinfohttp_handle(void);
int env_select_devinfo_handle(void);
int env_select_roomListhttp_handle(void);
int env_select_roomList_handle(void);
int env_select_subdev_event_get(const char *subsub_id);
int env_select_subdev_devinfohttp_handle(const char *subdev_id);
int env_select_subdev_devinfo_handle(const char *subdev_id);
int env_select_all_subdev_devinfohttp_get(void);
int env_select_all_subdev_devinfo_get(void);
int env_select_appinfo_handle(void);
// The host's retained user-timer list ("TimerInfo/<host id>"), added to the user timers as the
// local bus's "TimerInfo" row does (only while no device has timers). 0, or -1 when the query
// brought nothing or the list was refused or could not be added whole.
int env_select_timerList_handle(void);

// ---- test hooks ----

// The pause between query attempts in milliseconds (500 on the box).
void zarn_uds_select_retry_ms_set(unsigned ms);
