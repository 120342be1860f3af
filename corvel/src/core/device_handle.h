// Request engine start-up and the event-loop dispatcher: threads post numbered events (4097 to
// 4124) and the loop's one thread turns each into a message sent by name or a publisher call;
// also the host's own timers (scan, heartbeat ageing, debounced connection-status upload), the
// default scene and the reaction to a change of the cloud link.
#pragma once

#include "zarn_dev_types.h"
#include "zarn_event_loop.h"
#include "zarn_registry.h"

#include <cjson/cJSON.h>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#define EVENT_SYSTEM_RESTORE 4097
#define EVENT_SCAN_BROADCAST 4098
#define EVENT_SYNC_DEV 4099
#define EVENT_JSON_STATUS 4100
#define EVENT_BIN_CMD 4101
#define EVENT_DEVINFO_PUBLISH 4102
#define EVENT_SYNC_DONE 4103
#define EVENT_DEFAULT_SCENE 4104
#define EVENT_MQTT_SERVER_CHANGE 4105
#define EVENT_MINIAPP_RESPONSE 4106
#define EVENT_JSON_STATUS_MQTT 4107
#define EVENT_BIN_STATUS 4108
#define EVENT_ROOMLIST_PUBLISH 4109
#define EVENT_DEVINFO_DELETE 4110
#define EVENT_UP_DEVLIST 4111
#define EVENT_DEV_CHECKING 4112
#define EVENT_MULTICAST_TEST 4113
#define EVENT_TIMER_BROADCAST 4114
#define EVENT_TIMER_INFO 4115
#define EVENT_DEV_CONNECT_UPLOAD 4116
#define EVENT_MATCHING_TIMEOUT 4117
#define EVENT_DEV_STATUS_SYNC 4118
#define EVENT_DEV_ONLINE_SYNC 4119
#define EVENT_DEVINFO_NEWLY 4120
#define EVENT_HTTP_DEVINFO 4121
#define EVENT_HTTP_DEVINFO_DELETE 4122
#define EVENT_HTTP_DEVINFO_NEWLY 4123
#define EVENT_HTTP_ROOMINFO 4124
#define EVENT_ID_MIN EVENT_SYSTEM_RESTORE
#define EVENT_ID_MAX EVENT_HTTP_ROOMINFO

// The hb_ticks of a device that never ages by heartbeat (central controllers).
#define ZARN_HB_TICKS_NEVER (~0UL)
// Heartbeat age (ticks, 100 a second) beyond which a device is taken as offline.
#define ZARN_HB_TIMEOUT_TICKS 9000UL

// ---- event contexts ----
//
// The loop carries one pointer per event. A context travels as a heap zarn_event_ctx_t that
// the dispatcher deletes once it has handled the event (or the poster, when the post is
// refused), so nothing a poster hands over can dangle or leak:
// - a registry reference (4099 to 4103, 4106 to 4108, 4111, 4120, 4121, 4123) keeps the record
//   alive until the event is handled; the registry still owns it;
// - a text (4109, 4110, 4114, 4115, 4122, 4124) is owned by the holder;
// - a number stands for itself: the scene id (4104), the cloud link state (4105), the device
//   kind to re-check (4118, 4119).
// A null context means "none"; posters use the zarn_event_post* functions below, never a raw
// pointer of their own.
using zarn_event_value_t = std::variant<std::monostate, zarn_subdev_ref, std::string, uint32_t>;

#define ZARN_EVENT_CTX_MAGIC 0x45564331u

typedef struct zarn_event_ctx {
    uint32_t magic = ZARN_EVENT_CTX_MAGIC;
    zarn_event_value_t value;
} zarn_event_ctx_t;

// Post without blocking; 0, or -1 when the loop refuses the event (not running, queue full).
int zarn_event_post(zarn_event_loop_t event);
// A null dev posts the event without a context.
int zarn_event_post_dev(zarn_event_loop_t event, const zarn_subdev_ref &dev);
// The text is copied; a null text posts the event without a context.
int zarn_event_post_text(zarn_event_loop_t event, const char *text);
int zarn_event_post_num(zarn_event_loop_t event, uint32_t value);
// Takes over an event's context pointer (null for none). A pointer that is not a holder made
// by the functions above is refused with a warning and left alone.
std::unique_ptr<zarn_event_ctx_t> zarn_event_ctx_take(void *ctx);

// ---- engine, dispatcher, timers ----

// Creates the request queue, then the event-loop queue, each unless it exists. From then on
// records and events wait for the engine and the loop instead of being refused, so the host
// makes both right after the queue key reset, before any thread that receives or posts runs.
// 0, or -1 when either cannot be made.
int device_handle_queues_create(void);
// Creates the queues if needed (device_handle_queues_create), starts the request engine, the
// event loop with zarn_event_loop_cb and the 46 s heartbeat timer; what waits in the queues
// goes to them first. 0, the engine's start result, or -1 when the heartbeat timer cannot be
// made.
int device_handle_create(void);
// The dispatcher: runs on the event loop's thread and owns ctx (see above).
int zarn_event_loop_cb(zarn_event_loop_t event, void *ctx);
// Queues a message by name (a DATA_TYPE_ONLY_SEND record) on the given link, with dev (or
// none) as its target. 0 or -1.
int zarn_send_packet(const char *name, connect_type_t type, const zarn_subdev_ref &dev);
// Queues {"t":"connect","onlineSub":[...],"offlineSub":[...]} as a received plain packet of
// the cloud link; the given arrays (null: empty) move into it. 0 or -1.
int zarn_send_udpdev_connect(cJSON *online, cJSON *offline);
// Asks for a connection-status upload, debounced: one upload 2 s after the last of a burst
// of requests, and one per 20 restarts while requests keep coming. 0.
int zarn_connect_upload_delay(void);
// Runs a room's or the whole home's default scene (scene id: bits 16-23 room, 8-15 class,
// which must be 0, 0-7 scene: 1 all on, 2 all off). 0 or -1.
int zarn_send_default_scene(uint32_t sceneId);
// Reaction to a change of the cloud link (state 0 disconnected, 2 just connected). 0 or -1.
int zarn_send_hoststatus_to_mqtt(const int *state);
// Whether the host status has been pushed since a cloud link event (read by the host status
// push).
uint8_t first_send_hostStatus_get(void);

void hb_timeout_timer_cb(void *ctx);
void scan_period_timer_cb(void *ctx);
void connect_upload_timer_cb(void *ctx);
// Creates the 50 s "scan_timeout" timer; 1.
int scan_period_timer_start(void);

// Back to the start state: the dispatcher's series state, the debounce and its timer, the
// heartbeat and scan timers deleted (tests).
void device_handle_reset_for_test(void);
