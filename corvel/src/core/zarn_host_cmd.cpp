// Host commands. A command for the host names its settings in "opt" with the values at the same
// places in "p"; each handler finds its own names and reads only those. Handlers do not roll
// back: whatever one of them stored stays when a later name is refused.
#include "zarn_host_cmd.h"

#include "zarn_host_status.h"
#include "zarn_installer_switch.h"
#include "zarn_registry.h"
#include "zarn_send_handles.h"
#include "zarn_subdev_ctrl.h"

#include "bus/zarn_event_publish.h"
#include "bus/zarn_publish_stub.h"
#include "mesh/fastcon_main.h"
#include "services/zarn_file.h"

#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_utils.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Device classes as they arrive in the low byte of "DevType": class 7 gets the curtain actions in
// zarn_default_scene_id, and class 8 is also handed to the lighting gateway.
constexpr unsigned kClassCurtain = 7;
constexpr unsigned kClassLight = 8;

// Each of the three handlers checks this again, because the header exposes them and they can be
// called without host_cloud_cmd_handle's checks.
bool arrays(const cJSON *opt, const cJSON *p)
{
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        ZARN_LOGW("j_opt or j_p is NULL,or type is't jsonArray");
        return false;
    }
    return true;
}

// The value at a name's place in "opt" (index from array_contains_string), or null when the
// name is not there.
const cJSON *value_at(const cJSON *p, int index)
{
    // An index of -1 (the name is absent) gives null here, and an index past the end of p gives
    // null from cJSON_GetArrayItem. The callers' "value given" tests therefore also cover a name
    // whose value is missing.
    return index >= 0 ? cJSON_GetArrayItem(p, index) : nullptr;
}

// A number given as a number (one an int holds, as the settings it goes to) or as the text of one.
bool number_value(const cJSON *item, long *out)
{
    // Either 1 or "1" gives 1. On the number path the value is bounded to the int range, so the
    // later static_cast<int> of a restore id keeps the number as it was given.
    if (cJSON_IsNumber(item))
        return zarn_json_int_as(item, out, INT_MIN, INT_MAX);
    return cJSON_IsString(item) && zarn_decimal_text(item->valuestring, out);
}

// An installer switch of the command, as a number or a text; false, after a warning, for
// anything else.
bool switch_value(const cJSON *item, const char *key, int *out)
{
    // Only a no_number read is logged here. Any other outcome that is not a value still returns
    // false, and the caller then stores nothing.
    const zarn_switch_read read = zarn_switch_value(item, key, out);
    if (read == zarn_switch_read::no_number)
        ZARN_LOGW("%s type isn't number", key);
    return read == zarn_switch_read::value;
}

// The host status and the installer settings on the bus once a setting changed.
void push_settings(void)
{
    // This passes the current restore-download flag along. The backup handler calls it before it
    // sets that flag, so a command that holds both the switch and "restore_id" reports the flag as
    // it was before the command.
    update_host_mqtt_status(product_get_restore_download(), 0);
    publish_cbackup_restart_event();
}

// Hands the command to the first lighting gateway so that the lights behind it follow.
void forward_to_opgateway(const cJSON *opt, const cJSON *p)
{
    // The MAC and mid are copied out under zarn_subdev_access, and the command is then built
    // without holding the entry. opt and p are deep-copied because cJSON_AddItemToObject makes cmd
    // own what it is given: adding the caller's arrays would free them twice. Nothing is sent when
    // printing gives an empty text.
    int index = 0;
    zarn_subdev_ref gw = product_get_dev_by_type(&index, DEV_TYPE_OPGATEWAY);
    if (!gw) {
        ZARN_LOGW("opGateway not found!");
        return;
    }
    std::string id, mid;
    zarn_subdev_access(gw, [&](zarn_subdev_list_t &d) {
        id = d.mac;
        mid = d.mid;
    });
    zarn_json_ptr cmd(cJSON_CreateObject());
    if (!cmd)
        return;
    cJSON_AddStringToObject(cmd.get(), "t", "cmd");
    cJSON_AddItemToObject(cmd.get(), "opt", cJSON_Duplicate(opt, true));
    cJSON_AddItemToObject(cmd.get(), "p", cJSON_Duplicate(p, true));
    cJSON_AddStringToObject(cmd.get(), "sub", id.c_str());
    cJSON_AddStringToObject(cmd.get(), "mid", mid.c_str());
    const std::string text = zarn_json_print(cmd.get());
    if (!text.empty())
        product_subdev_ctrl_handle(gw, text.c_str(), text.size());
}

// The older form sends the caller's text unchanged instead of rebuilding it, so the gateway sees
// exactly what the host received.
void forward_text_to_opgateway(const char *text)
{
    int index = 0;
    zarn_subdev_ref gw = product_get_dev_by_type(&index, DEV_TYPE_OPGATEWAY);
    if (!gw) {
        ZARN_LOGW("opGateway not found!");
        return;
    }
    product_subdev_ctrl_handle(gw, text, strlen(text));
}

// A host command's parsed text with its "sub", "opt" and "p" (any of them may be missing).
struct host_command {
    // sub, opt and p point into root's tree. They are valid only while this struct, and with it
    // root, is alive.
    zarn_json_ptr root;
    const cJSON *sub = nullptr;
    const cJSON *opt = nullptr;
    const cJSON *p = nullptr;
};

// False, with its warning, for a missing text or one that is no JSON.
bool parse_command(const char *cmd, host_command *out)
{
    if (cmd == nullptr) {
        ZARN_LOGW("cmd is NULL");
        return false;
    }
    out->root.reset(cJSON_Parse(cmd));
    if (!out->root) {
        ZARN_LOGW("cmd parse failed:cmd:%s", cmd);
        return false;
    }
    out->sub = cJSON_GetObjectItem(out->root.get(), "sub");
    out->opt = cJSON_GetObjectItem(out->root.get(), "opt");
    out->p = cJSON_GetObjectItem(out->root.get(), "p");
    return true;
}

// A "sub" that is not a string, or is absent, is never this host.
bool for_this_host(const cJSON *sub)
{
    return cJSON_IsString(sub) && product_get_copy(product_get_mac_str) == sub->valuestring;
}

// "RoomID" (a text) and "DevType" (a number) of a group command: the room's short id and the
// class. False, with its warning, when either is missing or of the wrong type.
bool group_target(const cJSON *roomid, const cJSON *devtype, unsigned *sid, unsigned *cls)
{
    if (roomid == nullptr || devtype == nullptr) {
        ZARN_LOGW("The opt array doesn't have roomid and devtype fields. ");
        return false;
    }
    long long type = 0;
    if (!cJSON_IsString(roomid) || !zarn_json_int(devtype, LLONG_MIN, LLONG_MAX, &type)) {
        ZARN_LOGW("The roomid  type isn't string or the devtype  type isn't number. ");
        return false;
    }
    // The room text is read as decimal: "300" gives 300, text with no leading digits gives 0, and
    // anything past UINT_MAX is clamped before the short id is taken. Only the low byte of
    // "DevType" counts, so 264 gives class 8, a light.
    const unsigned long room = strtoul(roomid->valuestring, nullptr, 10);
    *sid = roomId_to_sId(room > UINT_MAX ? UINT_MAX : static_cast<unsigned>(room)) & 0xff;
    *cls = static_cast<unsigned>(type & 0xff);
    return true;
}

} // namespace

// Worked values: room 5, class 7, on gives 0x050764; room 5, class 8, off gives 0x050802.
uint32_t zarn_default_scene_id(unsigned room_sid, unsigned dev_class, int pow)
{
    unsigned action;
    if (dev_class == kClassCurtain)
        action = pow != 0 ? 100 : 0;
    else
        action = pow != 0 ? 1 : 2;
    return ((room_sid & 0xffu) << 16) | ((dev_class & 0xffu) << 8) | action;
}

void zarn_fastcon_scene_broadcast(uint32_t scene_id)
{
    scene_vexa2_status = scene_id;
    vexa2_send_flag_list();
    fastcon_vexa2_sceneid_send(scene_id);
    host_default_scene_ctrl(scene_id);
}

// Any mix of names may appear, and every handler whose names occur runs, in this fixed order.
// Their results are not checked, so 0 only means the command was well formed and addressed here.
// Example: opt ["RoomID","DevType","Pow","restart_timer_sw"] with four values runs both group
// control and the restart handler.
int host_cloud_cmd_handle(const char *cmd)
{
    host_command c;
    if (!parse_command(cmd, &c))
        return -1;
    const cJSON *sub = c.sub;
    const cJSON *opt = c.opt;
    const cJSON *p = c.p;
    if (sub == nullptr || opt == nullptr || p == nullptr) {
        ZARN_LOGW("jcmd_sub or jcmd_opt or jcmd_p is null");
        return -1;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        ZARN_LOGW("jcmd_opt or jcmd_p isn't array type ");
        return -1;
    }
    if (!for_this_host(sub)) {
        ZARN_LOGW("the target is not this host");
        return -1;
    }
    const int opt_size = cJSON_GetArraySize(opt);
    const int p_size = cJSON_GetArraySize(p);
    ZARN_LOGI("opt_size : %d , p_size : %d", opt_size, p_size);
    if (opt_size != p_size || opt_size == 0) {
        ZARN_LOGW("opt size or p size is invalid");
        return -1;
    }

    // One name is enough to call a handler. A command holding "Pow" without "RoomID" still reaches
    // group control, which refuses it, and that refusal is ignored.
    auto holds = [opt](std::initializer_list<const char *> names) {
        for (const char *n : names)
            if (array_contains_string(opt, n) >= 0)
                return true;
        return false;
    };
    if (holds({"RoomID", "Pow", "DevType"}))
        cmd_group_ctrl_handle(cmd, opt, p);
    if (holds({"restart_timer_sw", "restart_timer_time", "restart_interval"}))
        cmd_restart_handle(opt, p);
    if (holds({"cloud_backup_sw", "restore_id"}))
        cmd_web_backup_restore_handle(opt, p);
    return 0;
}

int cmd_group_ctrl_handle(const char *cmd, const cJSON *opt, const cJSON *p)
{
    if (!arrays(opt, p))
        return -1;
    const int roomid_index = array_contains_string(opt, "RoomID");
    const int pow_index = array_contains_string(opt, "Pow");
    const int groupid_index = array_contains_string(opt, "DevType");
    const int curtain_index = array_contains_string(opt, "CurPercent");
    const int lum_index = array_contains_string(opt, "Lum");
    const int temp_index = array_contains_string(opt, "ColorTemp");
    ZARN_LOGI("roomid_index:%d,pow_index:%d,groupid_index:%d", roomid_index, pow_index, groupid_index);

    unsigned sid = 0, cls = 0;
    if (!group_target(value_at(p, roomid_index), value_at(p, groupid_index), &sid, &cls))
        return -1;

    // The command goes on the bus, and to the gateway for lights, before any value is read. A
    // command with a room and class but no usable value is still published.
    publish_groupCtrl_event(cmd);
    if (cls == kClassLight)
        forward_to_opgateway(opt, p);

    // v is reused across the four settings. Each branch runs only when its own read succeeded, so
    // a value left from an earlier read is never sent.
    long v = 0;
    // The power value decides the scene's on/off action and is then also passed unchanged to the
    // mesh call. Values are narrowed to 8 bits, or 16 bits for ColorTemp, as they are passed.
    if (number_value(value_at(p, pow_index), &v)) {
        const uint32_t scene_id = zarn_default_scene_id(sid, cls, v != 0);
        zarn_fastcon_scene_broadcast(scene_id);
        fastcon_device_all_ctrl(static_cast<uint8_t>(sid), static_cast<uint8_t>(v), static_cast<uint8_t>(cls), 0, 0,
                                0);
        ZARN_LOGI("sceneid broadcast:0x%x", scene_id);
    }
    if (number_value(value_at(p, curtain_index), &v))
        fastcon_device_all_ctrl(static_cast<uint8_t>(sid), 2, static_cast<uint8_t>(cls), 0, 0, static_cast<uint8_t>(v));
    if (number_value(value_at(p, lum_index), &v))
        fastcon_device_all_ctrl(static_cast<uint8_t>(sid), 2, static_cast<uint8_t>(cls), static_cast<uint8_t>(v), 0, 0);
    if (number_value(value_at(p, temp_index), &v))
        fastcon_device_all_ctrl(static_cast<uint8_t>(sid), 3, static_cast<uint8_t>(cls), 0, static_cast<uint16_t>(v), 0);
    return 0;
}

// With no switch and no complete time-and-interval pair, the handler returns before anything is
// stored or pushed. Otherwise the settings are pushed even when every value given was refused.
int cmd_restart_handle(const cJSON *opt, const cJSON *p)
{
    if (!arrays(opt, p))
        return -1;
    const int sw_index = array_contains_string(opt, "restart_timer_sw");
    const int time_index = array_contains_string(opt, "restart_timer_time");
    const int interval_index = array_contains_string(opt, "restart_interval");
    ZARN_LOGI("timerSW:%d,time:%d,interval:%d", sw_index, time_index, interval_index);
    if (sw_index < 0 && (time_index < 0 || interval_index < 0))
        return 0;

    int sw = -1;
    if (sw_index >= 0) {
        if (switch_value(value_at(p, sw_index), "restart_timer_sw", &sw))
            product_set_restart_sw(sw);
    }
    // The switch is read back after it may have been set above. One command can therefore turn the
    // schedule on and give its date in the same message, and a schedule sent while the stored
    // switch is off is dropped.
    if (product_get_restart_sw() == 1 && time_index >= 0 && interval_index >= 0) {
        long interval = 0;
        const cJSON *jtime = value_at(p, time_index);
        int month = 0, day = 0, hour = -1, minute = -1;
        // extract_time_info must fill all four fields (a result of 4). Day 31 passes for any
        // month.
        const bool time_ok = cJSON_IsString(jtime) &&
                             extract_time_info(jtime->valuestring, &month, &day, &hour, &minute) == 4 && month >= 1 &&
                             month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour <= 23 && minute >= 0 &&
                             minute <= 59;
        // A restart every 0 days would reboot the box again as soon as it is back.
        if (!number_value(value_at(p, interval_index), &interval) || interval < 1 || interval > INT_MAX / 86400) {
            ZARN_LOGW("restart interval is invalid");
        } else if (!time_ok) {
            ZARN_LOGW("restart time is invalid");
        } else {
            // The interval and the four time parts are stored only together, once both the
            // interval and the time were accepted.
            product_set_restart_interval(static_cast<int>(interval));
            product_set_restart_time("month", month);
            product_set_restart_time("day", day);
            product_set_restart_time("hour", hour);
            product_set_restart_time("minutes", minute);
            ZARN_LOGI("host restart time is %d-%d-%d-%d", month, day, hour, minute);
        }
    }
    push_settings();
    ZARN_LOGI("host restart function ---> %d", sw);
    return 0;
}

int cmd_web_backup_restore_handle(const cJSON *opt, const cJSON *p)
{
    if (!arrays(opt, p))
        return -1;
    const int sw_index = array_contains_string(opt, "cloud_backup_sw");
    const int restore_index = array_contains_string(opt, "restore_id");
    ZARN_LOGI("backupSW:%d,restore_id:%d", sw_index, restore_index);
    // The switch is pushed only when it was read as a switch value; any other value leaves it
    // unchanged and silent apart from the warning.
    if (sw_index >= 0) {
        int sw = 0;
        if (switch_value(value_at(p, sw_index), "cloud_backup_sw", &sw)) {
            product_set_cloud_backup_sw(sw);
            push_settings();
        }
    }
    long v = 0;
    if (restore_index >= 0) {
        if (number_value(value_at(p, restore_index), &v)) {
            // Touch flag 2 marks a restore ordered by host command; zarn_cloudbackup_handle sets
            // 1. The restore fields are stored before the webRestore key event, and the status and
            // download flag are raised after it. A wrongly typed id still returns 0.
            set_restore_file_id(static_cast<int>(v));
            set_restore_touch_flag(2);
            event_type_1_publish("/key", "key", "webRestore", 0, nullptr);
            update_host_mqtt_status(1, 1);
            product_set_restore_download(1);
        } else {
            ZARN_LOGW("restore_id type isn't number");
        }
    }
    return 0;
}

// Unlike host_cloud_cmd_handle, an absent "sub", "opt" or "p" is refused through the checks below
// rather than by name. At least three pairs are needed.
int room_default_scene_cmd_handle(const char *cmd)
{
    host_command c;
    if (!parse_command(cmd, &c))
        return -1;
    const cJSON *sub = c.sub;
    const cJSON *opt = c.opt;
    const cJSON *p = c.p;
    if (!for_this_host(sub)) {
        ZARN_LOGW("the target is not this");
        return -1;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p) || cJSON_GetArraySize(opt) != cJSON_GetArraySize(p) ||
        cJSON_GetArraySize(opt) < 3) {
        ZARN_LOGW("opt size or p size is invalid");
        return -1;
    }
    unsigned sid = 0, cls = 0;
    if (!group_target(value_at(p, array_contains_string(opt, "RoomID")),
                      value_at(p, array_contains_string(opt, "DevType")), &sid, &cls))
        return -1;
    const cJSON *pow = value_at(p, array_contains_string(opt, "Pow"));
    // Only the number 0 or 1 counts here; "1" as text sends no scene. Room 5 with class 7 and Pow
    // 1 gives 0x050701, where zarn_default_scene_id would give 0x050764.
    if (cJSON_IsNumber(pow) && (pow->valueint == 0 || pow->valueint == 1)) {
        // The older form uses the lights' actions whatever the class.
        const uint32_t scene_id = ((sid & 0xffu) << 16) | ((cls & 0xffu) << 8) | (pow->valueint != 0 ? 1u : 2u);
        zarn_fastcon_scene_broadcast(scene_id);
        ZARN_LOGI("sceneid broadcast:0x%x", scene_id);
    }
    // A light command is forwarded even when it carried no usable Pow.
    if (cls == kClassLight)
        forward_text_to_opgateway(cmd);
    return 0;
}
