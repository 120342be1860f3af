// Room, scene and notice handlers of the local event layer. They run on its receive thread;
// the room change also serves the device-list handlers of the request engine and the device
// record handler. A LAN device keeps its room's two default scenes in itself, so a move takes
// it out of the old room's scenes (on, then off) and puts it into the new room's (on with the
// power-on command, then off with the power-off command); room 0 has no scenes.
#include "bus/zarn_uds_room.h"

#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds.h"
#include "core/device_handle.h"
#include "core/zarn_registry.h"
#include "core/zarn_scene.h"
#include "core/zarn_subdev_udp.h"
#include "core/zarn_udpdev_cmd.h"
#include "mesh/fastcon_main.h"
#include "services/zarn_redis.h"
#include "services/zarn_timer_app.h"

#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <atomic>
#include <cstring>
#include <string>

namespace {

// The default scene id that host_default_scene_ctrl or scene_id_default_set last stored. It is
// atomic because those setters and scene_id_default_get may run on different threads. It holds -1
// until the first store.
std::atomic<int> g_scene_id_default{-1};

// Packs a room and a scene number into one scene id, with the room in the upper 16 bits and the
// scene in the lower 16. For example, room 3 with ZARN_ROOM_SCENE_OFF (2) gives (3 << 16) + 2 =
// 196610.
int room_scene(unsigned int room, int which) { return static_cast<int>((room << 16) + static_cast<unsigned>(which)); }

// A room number from a message: a whole number the scene ids can carry.
bool room_number(const cJSON *item, unsigned int *out)
{
    unsigned int v = 0;
    // zarn_json_int_as checks the range 0..ZARN_ROOM_NUMBER_MAX. The comparison with valuedouble
    // then refuses a value whose converted integer differs from the number sent, so 2.5 is not
    // taken as room 2.
    if (!zarn_json_int_as(item, &v, 0, ZARN_ROOM_NUMBER_MAX) || static_cast<double>(v) != item->valuedouble)
        return false;
    *out = v;
    return true;
}

// Removes the old room's two default scenes with mode 2 and no command. It then sets the new
// room's two scenes with mode 1 and the power-on and power-off commands. Room 0 is skipped on
// either side, so a move from 0 to 5 only adds (5 << 16) + 1 and (5 << 16) + 2. The results of the
// scene settings are not checked.
void lan_room_scenes(const zarn_subdev_ref &dev, const std::string &mac, unsigned int old_room, unsigned int new_room)
{
    if (old_room != 0) {
        ZARN_LOGI("the device %s change the room %u to %u [0x%x],delete the old room default scene %d", mac.c_str(),
                  old_room, new_room, new_room, room_scene(old_room, ZARN_ROOM_SCENE_ON));
        zarn_udpdev_set_scene(dev, false, room_scene(old_room, ZARN_ROOM_SCENE_ON), 2, nullptr, nullptr);
        zarn_udpdev_set_scene(dev, false, room_scene(old_room, ZARN_ROOM_SCENE_OFF), 2, nullptr, nullptr);
    }
    if (new_room != 0) {
        zarn_udpdev_set_scene(dev, false, room_scene(new_room, ZARN_ROOM_SCENE_ON), 1, ZARN_ROOM_SCENE_ON_CMD,
                              nullptr);
        zarn_udpdev_set_scene(dev, false, room_scene(new_room, ZARN_ROOM_SCENE_OFF), 1, ZARN_ROOM_SCENE_OFF_CMD,
                              nullptr);
    }
}

// ---- notices ----

int notice_device_moved(const cJSON *detail, const char *topic)
{
    // The notice's "detail" member holds a further "detail" object that carries "mac" and
    // "roomId".
    const cJSON *inner = cJSON_GetObjectItem(detail, "detail");
    if (!cJSON_IsObject(inner)) {
        ZARN_LOGW("jdetail is null");
        return -1;
    }
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItem(inner, "mac"));
    unsigned int room_id = 0;
    if (mac == nullptr || !zarn_json_int_as(cJSON_GetObjectItem(inner, "roomId"), &room_id)) {
        ZARN_LOGW("json_submac or json_roomid is null");
        return -1;
    }
    zarn_subdev_ref dev = product_get_subdev_form_host(mac);
    if (!dev)
        return -1;
    // A device already in the requested room is refused with -1, so no room change and no
    // republication follow.
    if (product_subdev_fields(dev).roomId == room_id) {
        ZARN_LOGI("%s dev roomid is equal -->%u", mac, room_id);
        return -1;
    }
    // Rebuilds the {"subMac", "roomid"} payload that env_device_room_set_handle expects. The
    // notice's own topic is passed through, so a "/notice" topic also republishes the record. The
    // result is 1 whatever that handler returns.
    zarn_json_ptr change(cJSON_CreateObject());
    cJSON_AddStringToObject(change.get(), "subMac", mac);
    cJSON_AddNumberToObject(change.get(), "roomid", roomId_to_sId(room_id));
    env_device_room_set_handle(change.get(), topic);
    return 1;
}

// Returns 1 for an unknown mac, treating the notice as handled. The device's user timers are
// emptied before any record change.
int notice_device_deleted(const cJSON *detail)
{
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItem(detail, "mac"));
    if (mac == nullptr) {
        ZARN_LOGW("json_mac is null or type is error");
        return -1;
    }
    zarn_subdev_ref dev = product_get_subdev_form_host(mac);
    if (!dev)
        return 1;
    // v is a value copy of the fields, so v.mac stays usable after product_delete_subdev_form_host
    // removes the record below.
    const zarn_subdev_fields_t v = product_subdev_fields(dev);
    zarn_timer_app_empty(v.mac.c_str());
    // LAN and central-control devices are not deleted here. Their name is cleared and they are
    // marked SERVER_RELEASE, and a LAN device also gets macId 65535. The record is republished
    // (EVENT_HTTP_DEVINFO) and a reset command is sent.
    if (v.dev_type == DEV_TYPE_UDP || v.dev_type == DEV_TYPE_CENTCTRL) {
        // The record stays, released, until the device acknowledges its reset.
        product_subdev_with(dev, [](zarn_subdev_list_t &rec) {
            memset(rec.name, 0, sizeof rec.name);
            rec.f_register = SERVER_RELEASE;
            if (rec.dev_type == DEV_TYPE_UDP)
                rec.macId = 65535;
        });
        zarn_event_post_dev(EVENT_HTTP_DEVINFO, dev);
        subdev_udp_reset_command_send(dev);
        return 1;
    }
    // Every other kind is deleted from the host. A mesh device is also removed from the mesh
    // component, and the deletion is announced with the mac as text.
    product_delete_subdev_form_host(v.mac.c_str());
    if (v.dev_type == DEV_TYPE_FASTCON)
        fastcon_device_applet_delete_handle(v.mac.c_str());
    zarn_event_post_text(EVENT_HTTP_DEVINFO_DELETE, v.mac.c_str());
    return 1;
}

} // namespace

// ---- room change ----

int env_device_room_set_handle(cJSON *payload, const char *topic)
{
    if (payload == nullptr) {
        ZARN_LOGW("payload  is null!");
        return -1;
    }
    const char *sub = cJSON_GetStringValue(cJSON_GetObjectItem(payload, "subMac"));
    const cJSON *roomid = cJSON_GetObjectItem(payload, "roomid");
    if (sub == nullptr || roomid == nullptr) {
        ZARN_LOGW("json_sub or json_roomid  is null!");
        return -1;
    }
    unsigned int new_room = 0;
    if (!room_number(roomid, &new_room)) {
        ZARN_LOGW("%s roomid is not a room number!", sub);
        return -1;
    }
    zarn_subdev_ref dev = product_get_subdev_form_host(sub);
    if (!dev) {
        ZARN_LOGW("%s sub device is not exist!", sub);
        return -1;
    }
    const zarn_subdev_fields_t v = product_subdev_fields(dev);
    // The lookup can return a record whose mac differs from the id given, such as a multi-channel
    // record found by a 12-character id. Only an exact match is changed.
    if (v.mac != sub) {
        ZARN_LOGW("%s isn't pair compelete with %s!", sub, v.mac.c_str());
        return -1;
    }
    ZARN_LOGI("%s sub device roomid %u change to %u", v.mac.c_str(), v.roomId, new_room);
    // The old room is taken from the copy before the record is written, so the comparison below
    // sees the previous value.
    const unsigned int old_room = v.roomId;
    // The record is written even when the room is unchanged. Scene and mesh work happen only on a
    // real change.
    product_subdev_with(dev, [new_room](zarn_subdev_list_t &rec) { rec.roomId = new_room; });
    if (old_room != new_room) {
        if (v.dev_type == DEV_TYPE_UDP)
            lan_room_scenes(dev, v.mac, old_room, new_room);
        else if (v.dev_type == DEV_TYPE_FASTCON)
            fastcon_room_set_handle(v.mac.c_str(), v.mid.c_str(), static_cast<int>(new_room));
    }
    // A prefix comparison, so "room/set" followed by anything, or "/notice" followed by anything,
    // republishes the record. A null topic or any other topic, as used by query rebuilds, does
    // not.
    if (topic != nullptr && (strncmp(topic, "room/set", 8) == 0 || strncmp(topic, "/notice", 7) == 0))
        zarn_event_post_dev(EVENT_HTTP_DEVINFO, dev);
    return 0;
}

// ---- scene setting ----

int env_scene_set_handle(cJSON *payload)
{
    if (payload == nullptr) {
        ZARN_LOGW("payload  is null!");
        return -1;
    }
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItem(payload, "mac"));
    const char *sub = cJSON_GetStringValue(cJSON_GetObjectItem(payload, "subMac"));
    const cJSON *type = cJSON_GetObjectItem(payload, "type");
    const cJSON *cmd = cJSON_GetObjectItem(payload, "cmd");
    const cJSON *scene = cJSON_GetObjectItem(payload, "subSceneID");
    const cJSON *req = cJSON_GetObjectItem(payload, "reqId");
    // A scene number no scene id can hold counts as no scene number.
    int scene_id = 0;
    // A "subSceneID" that is missing, not a number, or outside int range fails zarn_json_int_as
    // and is refused like a missing member.
    if (mac == nullptr || sub == nullptr || type == nullptr || cmd == nullptr || !zarn_json_int_as(scene, &scene_id)) {
        ZARN_LOGW("mac_json or subMac_json or type_json or cmd_json  or sceneId_json is null!");
        return -1;
    }
    // The "mac" member must equal this host's own mac string. A message addressed to another host
    // is refused with -1.
    if (product_get_copy(product_get_mac_str) != mac) {
        ZARN_LOGW("mac isn't this host:%s!", mac);
        return -1;
    }
    zarn_subdev_ref dev = product_get_subdev_form_host(sub);
    if (!dev) {
        ZARN_LOGW("the target device [%s] isn't exit!", sub);
        return -1;
    }
    // A device of another kind is accepted with 0, and nothing is sent.
    if (product_subdev_fields(dev).dev_type != DEV_TYPE_UDP) {
        ZARN_LOGI("the target device isn't UDP,ignore!");
        return 0;
    }
    // The command is the device's JSON command, sent as a text or as the object itself.
    const std::string cmd_text = cJSON_IsString(cmd) ? std::string(cmd->valuestring) : zarn_json_print(cmd);
    const char *reqId = cJSON_GetStringValue(req);
    const int r = zarn_udpdev_set_scene(dev, false, scene_id, 1, cmd_text.c_str(), reqId);
    // Only a result of exactly -1 with a "reqId" present gets the failure answer. Other results
    // are returned without one.
    if (reqId != nullptr && r == -1)
        event_scene_rsp_publish_reqid(dev, reqId, 1);
    return r;
}

// Stores the id before queueing, so scene_id_default_get already reports it while the control
// frame waits in the queue.
int host_default_scene_ctrl(unsigned int sceneId)
{
    g_scene_id_default.store(static_cast<int>(sceneId));
    at_scene_ctrl_msg_add_queue(sceneId);
    return 0;
}

int scene_id_default_get(void) { return g_scene_id_default.load(); }

void scene_id_default_set(int sceneId) { g_scene_id_default.store(sceneId); }

// ---- row handlers ----

int evnt_handler_cb_roomSet(const char *topic, cJSON *j_payload)
{
    env_device_room_set_handle(j_payload, topic);
    return 1;
}

int evnt_handler_cb_sceneSet(const char *topic, cJSON *j_payload)
{
    (void)topic;
    env_scene_set_handle(j_payload);
    return 1;
}

int evnt_handler_cb_sceneBroc(const char *topic, cJSON *j_payload)
{
    (void)topic;
    scene_touch_status_push_handle(j_payload);
    return 1;
}

// The broadcast carries the scene status inside "plaintext". A message without it is refused with
// -1, and otherwise the handler answers 0.
int evnt_handler_cb_linkBroc(const char *topic, cJSON *j_payload)
{
    (void)topic;
    cJSON *plaintext = cJSON_GetObjectItem(j_payload, "plaintext");
    if (plaintext == nullptr) {
        ZARN_LOGW("plaintext_json is null");
        return -1;
    }
    scene_touch_status_push_handle(plaintext);
    return 0;
}

// All three members must be present even for type 1, which does not read them. A non-numeric type,
// or a type or action with no case here, is accepted with 1.
int evnt_handler_cb_notive(const char *topic, cJSON *j_payload)
{
    const cJSON *type = cJSON_GetObjectItem(j_payload, "type");
    const cJSON *action = cJSON_GetObjectItem(j_payload, "action");
    const cJSON *detail = cJSON_GetObjectItem(j_payload, "detail");
    if (type == nullptr || action == nullptr || detail == nullptr) {
        ZARN_LOGW("type_json or action_json or detail_json is null");
        return -1;
    }
    if (!cJSON_IsNumber(type))
        return 1;
    // Type 1 reloads the room list from redis. Type 0 with action 0 is a device move and with
    // action 1 a deletion; these return their workers' results.
    if (type->valueint == 1) {
        get_roomlist_from_reids();
        return 1;
    }
    if (type->valueint == 0 && cJSON_IsNumber(action)) {
        if (action->valueint == 0)
            return notice_device_moved(detail, topic);
        if (action->valueint == 1)
            return notice_device_deleted(detail);
    }
    return 1;
}

// Only the exact topic "scene/bind/resp" goes to the bind answer. Every other topic, including
// null, is handled as an unbind answer. The result is 0 either way.
int evnt_handler_cb_BindRsp(const char *topic, cJSON *j_payload)
{
    if (topic != nullptr && strcmp(topic, "scene/bind/resp") == 0)
        magic_bind_resp_payload_handle(j_payload);
    else
        magic_unbind_resp_payload_handle(j_payload);
    return 0;
}
