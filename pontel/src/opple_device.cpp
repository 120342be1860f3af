// How it works. The devices live in one list behind one lock; a device is never removed while
// the program runs, so the list only grows and a device found once stays where it is. Every
// reader and writer (the MQTT callbacks, the request worker, the server task) goes through the
// accessors, which run a caller's function under the lock; nothing is queued or published while
// it is held, so the lock is never taken twice on one thread.
//
// Control reads what it needs from a device (its appliance id and type) under the lock and
// builds and queues its messages afterwards. Group commands need a group number from the room
// map: a room without a mapping sends nothing.
#include "opple_device.h"

#include "opple_gateway.h"
#include "opple_message.h"
#include "opple_room_map.h"
#include "zarn_input.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_plugin.h"
#include "zarn_utils.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Guards g_devs; each accessor below takes it once, and find_locked expects the caller to already
// hold it. std::mutex is not recursive, so a callback passed to an accessor must not call another
// accessor from this file.
std::mutex g_lock;
// Devices are held through unique_ptr, so growing the vector moves only the pointers and a
// device's address stays the same while it is in the list.
std::vector<std::unique_ptr<op_device_t>> g_devs;

// The information text holds at most this much once its "\" are gone.
constexpr size_t kInfoMax = 1023;

// Linear search by device id (the mac field) with g_lock held; the first match is returned, and
// dev_opple_item_add refuses duplicates. A null id finds nothing.
op_device_t *find_locked(const char *id)
{
    if (id == nullptr)
        return nullptr;
    for (auto &d : g_devs)
        if (strcmp(d->mac, id) == 0)
            return d.get();
    return nullptr;
}

// Names are matched by substring, so a name containing "TurnOnRequest" anywhere matches; the order
// of the tests decides which branch wins. A null text never matches.
bool contains(const char *text, const char *part) { return text != nullptr && strstr(text, part) != nullptr; }

// With project code "P12" and number "3" this gives "GP[P12-3]".
std::string group_id(const std::string &number)
{
    return "GP[" + proxy_project_code() + "-" + number + "]";
}

// Frames the message and queues it `times` times on the link; the last queueing's result, -1
// when there is no message.
int queue_frame(const std::string &msg, int times)
{
    // An empty message means the maker produced nothing, so nothing is framed or queued.
    if (msg.empty())
        return -1;
    std::unique_ptr<op_msg_t> frame = zarn_gateway_message_pack_opple(msg.c_str(), static_cast<int>(msg.size()));
    if (!frame)
        return -1;
    int rc = -1;
    // Each pass queues the same frame text; with times of 0 or less nothing is queued and the
    // result is -1.
    for (int i = 0; i < times; ++i)
        rc = zarn_send_packet("opMsgPassThrough", SOCKET_CONNECT_TYPE_TCP, frame->data);
    return rc;
}

// The group id takes the appliance id's place, the appliance type is null and every channel is
// addressed; the access token is read on each call.
std::string group_control(const std::string &gid, const char *name, const char *state, double value)
{
    const std::string token = proxy_access_token();
    return zarn_opGateway_controlMsg_make(token.c_str(), name, nullptr, gid.c_str(), OPPLE_CHANNEL_ALL, state, value);
}

int group_turn_on(const std::string &gid)
{
    return queue_frame(group_control(gid, "TurnOnRequest", "TurnOnState", 1), 1);
}

// The group message of a scene or group command (a group turn-on goes first for brightness
// and colour temperature); "" when the name gives none or the room has no group.
std::string zarn_opGateway_GroupCtrlMsg_make(const char *name, const char *state, const char *text_value, double value,
                                             const char *roomId)
{
    // Two modes: with a room id, the room map supplies the group number and all four commands are
    // known; without one, text_value itself is the group number and only on and off are known.
    if (roomId != nullptr && roomId[0] != '\0') {
        const std::string number = zarn_to_opple_group_id(roomId);
        ZARN_LOGI("roomId : %s ,zarn_to_opple_group_id out put :%s", roomId, number.c_str());
        if (number.empty())
            return "";
        const std::string gid = group_id(number);
        // The turn-on is queued here, before this function returns, so it reaches the link ahead
        // of the brightness or CCT message its caller queues.
        if (contains(name, "SetBrightnessPercentageRequest") || contains(name, "SetCCTRequest"))
            group_turn_on(gid);
        if (contains(name, "TurnOnRequest"))
            return group_control(gid, "TurnOnRequest", "TurnOnState", 1);
        if (contains(name, "TurnOffRequest"))
            return group_control(gid, "TurnOffRequest", "TurnOnState", 0);
        if (contains(name, "SetBrightnessPercentageRequest"))
            return group_control(gid, "SetBrightnessPercentageRequest", "Brightness", value);
        if (contains(name, "SetCCTRequest"))
            return group_control(gid, "SetCCTRequest", "CCT", value);
        return "";
    }
    // Without a room, both a group number and a non-empty state are required.
    if (text_value == nullptr || state == nullptr || state[0] == '\0')
        return "";
    const std::string gid = group_id(text_value);
    if (contains(name, "TurnOnRequest"))
        return group_control(gid, "TurnOnRequest", "TurnOnState", 1);
    if (contains(name, "TurnOffRequest"))
        return group_control(gid, "TurnOffRequest", "TurnOnState", 0);
    return "";
}

// The text and number a "p" item stands for.
void value_of(const cJSON *item, std::string &text, double &number, bool &has_text)
{
    // Any type other than string or number (bool, null, a missing item) leaves no text and the
    // number 0.
    has_text = false;
    number = 0;
    if (cJSON_IsString(item)) {
        text = item->valuestring;
        has_text = true;
        // strtod reads the leading number: "42abc" gives 42, and a string without one gives 0.
        number = strtod(item->valuestring, nullptr);
    } else if (cJSON_IsNumber(item)) {
        number = item->valuedouble;
        // The text is the integer value; a number with none (an infinity, 1e19) has no text.
        long long whole = 0;
        if (zarn_json_int(item, LLONG_MIN, LLONG_MAX, &whole)) {
            text = std::to_string(whole);
            has_text = true;
        }
    }
}

// Scene 1 turns the whole-house group on and scene 2 turns it off, each queued OPPLE_GROUP_REPEAT
// times; any other scene is only logged and returns 0, not -1.
int scene_link(long long scene)
{
    const std::string gid = group_id(std::to_string(OPPLE_WHOLE_HOUSE_LINK));
    std::string msg;
    if (scene == 1)
        msg = group_control(gid, "TurnOnRequest", "TurnOnState", 1);
    else if (scene == 2)
        msg = group_control(gid, "TurnOffRequest", "TurnOnState", 0);
    else {
        ZARN_LOGW("Unknown sceneId: %lld", scene);
        return 0;
    }
    ZARN_LOGI("scene message:%s", msg.c_str());
    return queue_frame(msg, OPPLE_GROUP_REPEAT);
}

} // namespace

// Destroys every device in the list under the lock.
void dev_op_list_init(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_devs.clear();
}

int dev_op_list_count(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return static_cast<int>(g_devs.size());
}

// Fills dev from the information text: the part from the first '{' on, with every backslash
// removed, parsed as JSON that needs the four members with the types checked below. Every failure
// returns -1 before any field of dev is written, so a rejected text leaves the device as it was.
int dev_opple_deinit(op_device_t *dev, const char *info)
{
    if (dev == nullptr || info == nullptr)
        return -1;
    const char *brace = strchr(info, '{');
    if (brace == nullptr) {
        ZARN_LOGW("info haven't {");
        return -1;
    }
    // Removing backslashes turns an escaped text such as {\"applianceId\":...} into plain JSON
    // before the length and parse checks.
    const std::string text = string_char_filter(std::string_view(brace), '\\');
    if (text.size() > kInfoMax) {
        ZARN_LOGW("device information of %d bytes is too long", static_cast<int>(text.size()));
        return -1;
    }
    zarn_json_ptr j(cJSON_Parse(text.c_str()));
    if (!j) {
        ZARN_LOGW("json_info");
        return -1;
    }
    const cJSON *id = cJSON_GetObjectItem(j.get(), "applianceId");
    const cJSON *type = cJSON_GetObjectItem(j.get(), "applianceType");
    const cJSON *chn = cJSON_GetObjectItem(j.get(), "channelIds");
    const cJSON *attr = cJSON_GetObjectItem(j.get(), "attributes");
    if (id == nullptr || type == nullptr || chn == nullptr || attr == nullptr) {
        if (id == nullptr)
            ZARN_LOGW("json_id is NULL");
        if (type == nullptr)
            ZARN_LOGW("json_type is NULL");
        if (chn == nullptr)
            ZARN_LOGW("json_chn is NULL");
        if (attr == nullptr)
            ZARN_LOGW("json_attr is NULL");
        ZARN_LOGW("json_id or json_type or json_chn or json_attr is NULL");
        return -1;
    }
    if (!cJSON_IsString(id) || !cJSON_IsArray(type) || !cJSON_IsArray(chn) || !cJSON_IsArray(attr)) {
        ZARN_LOGW("type:json_id isn't cJSON_String or json_type isn't cJSON_Array or  json_chn isn't cJSON_Array or "
                  "json_attr isn't cJSON_Array");
        return -1;
    }
    // Only the first entry of applianceType is kept; an empty array or a non-string first entry
    // gives "".
    const char *first_type = cJSON_GetStringValue(cJSON_GetArrayItem(type, 0));
    // Both ids are copied into locals first so that a too-long value is refused before either
    // field of dev changes.
    char appId[sizeof dev->applianceId] = {}, appType[sizeof dev->applianceType] = {};
    if (zarn_copy_bounded(appId, id->valuestring, "applianceId") != 0 ||
        zarn_copy_bounded(appType, first_type != nullptr ? first_type : "", "applianceType") != 0)
        return -1;
    memcpy(dev->applianceId, appId, sizeof appId);
    memcpy(dev->applianceType, appType, sizeof appType);
    dev->attributesJsArray.reset(cJSON_Duplicate(attr, true));
    dev->channelIdsJsArray.reset(cJSON_Duplicate(chn, true));
    // Check state starts again from zero for a freshly filled device.
    dev->ifCheck = 0;
    dev->counterCheck = 0;
    dev->delayCheckTimer = 0;
    return 0;
}

// Builds and fills the device without the lock, so g_lock is held only for the duplicate check and
// the insertion; a device whose id is already listed is dropped and -1 returned.
int dev_opple_item_add(const char *id, const char *mid, const char *gw_mac, const char *info)
{
    if (id == nullptr || mid == nullptr || gw_mac == nullptr || info == nullptr) {
        ZARN_LOGW("mac or mid or proxy_mac or info is NULL!");
        return -1;
    }
    auto dev = std::make_unique<op_device_t>();
    // The id must have exactly the length of the mac field, sizeof mac - 1 characters; shorter or
    // longer ids are refused before copying.
    if (strlen(id) != sizeof dev->mac - 1 || zarn_copy_bounded(dev->mac, id, "device id") != 0 ||
        zarn_copy_bounded(dev->mid, mid, "device mid") != 0)
        return -1;
    if (dev_opple_deinit(dev.get(), info) != 0) {
        ZARN_LOGW("dev_opple_deinit failure");
        return -1;
    }
    // A newly added device counts as online.
    dev->online = 1;
    std::lock_guard<std::mutex> lk(g_lock);
    if (find_locked(id) != nullptr)
        return -1;
    g_devs.push_back(std::move(dev));
    return 0;
}

bool dev_op_exists(const char *id)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return find_locked(id) != nullptr;
}

// fn runs with g_lock held; false, with fn not called, when the id is unknown or null.
bool dev_op_with(const char *id, const std::function<void(op_device_t &)> &fn)
{
    std::lock_guard<std::mutex> lk(g_lock);
    op_device_t *d = find_locked(id);
    if (d == nullptr)
        return false;
    fn(*d);
    return true;
}

// Only the first device whose appliance id matches is passed to fn; a later one with the same
// appliance id is never reached.
bool dev_op_with_appId(const char *appId, const std::function<void(op_device_t &)> &fn)
{
    if (appId == nullptr)
        return false;
    std::lock_guard<std::mutex> lk(g_lock);
    for (auto &d : g_devs) {
        if (strcmp(d->applianceId, appId) == 0) {
            fn(*d);
            return true;
        }
    }
    return false;
}

void dev_op_for_each(const std::function<void(op_device_t &)> &fn)
{
    std::lock_guard<std::mutex> lk(g_lock);
    for (auto &d : g_devs)
        fn(*d);
}

// "" when the device is unknown, as well as when its mid is empty.
std::string dev_op_mid_of(const char *id)
{
    std::string mid;
    dev_op_with(id, [&mid](op_device_t &d) { mid = d.mid; });
    return mid;
}

// A numeric "linksceneid" takes precedence over "opt" and "p"; a missing opt or p is logged and
// returns 0 rather than -1.
int event_opDevices_ctrl_handler(const char *, cJSON *, const char *, const char *mid, const char *sub,
                                 const cJSON *command)
{
    const cJSON *link = cJSON_GetObjectItem(command, "linksceneid");
    const cJSON *opt = cJSON_GetObjectItem(command, "opt");
    const cJSON *p = cJSON_GetObjectItem(command, "p");
    // Only 1 and 2 are scenes: a number past either end is just as unknown.
    if (cJSON_IsNumber(link))
        return scene_link(zarn_json_int_clamped(link, LLONG_MIN, LLONG_MAX, 0));
    if (opt == nullptr || p == nullptr) {
        ZARN_LOGW("j_opt or j_p  is NULL");
        return 0;
    }
    // The plug-in converter gets a copy of opt and p with "t" set to "cmd".
    zarn_json_ptr work(cJSON_CreateObject());
    if (!work || !cJSON_AddItemToObject(work.get(), "opt", cJSON_Duplicate(opt, true)) ||
        !cJSON_AddItemToObject(work.get(), "p", cJSON_Duplicate(p, true)) ||
        !cJSON_AddStringToObject(work.get(), "t", "cmd"))
        return -1;
    const std::string input = zarn_json_print(work.get());
    ZARN_LOGI("input %s", input.c_str());
    std::string roomId;
    // opt and p are matched by index; the last "RoomID" entry whose value has text wins, so opt
    // ["RoomID"] with p [12] or ["12"] both give "12".
    if (cJSON_IsArray(opt) && cJSON_IsArray(p)) {
        const int n = cJSON_GetArraySize(opt);
        for (int i = 0; i < n; ++i) {
            const char *name = cJSON_GetStringValue(cJSON_GetArrayItem(opt, i));
            if (name == nullptr || strcmp(name, "RoomID") != 0)
                continue;
            std::string text;
            double number;
            bool has_text;
            value_of(cJSON_GetArrayItem(p, i), text, number, has_text);
            if (has_text)
                roomId = text;
        }
    }
    // The mid picks the converter, so nothing can be converted without it.
    if (mid == nullptr || mid[0] == '\0') {
        ZARN_LOGW("j_mid is NULL");
        return -1;
    }
    // One byte more than the plug-in may fill, so its text always ends.
    std::vector<char> out(ZARN_PLUGIN_RAWJSON_BUF + 1, '\0');
    const int rc = json_to_rawjson(mid, input.c_str(), out.data());
    out.back() = '\0';
    if (rc < 0) {
        ZARN_LOGW("json_to_rawjson failed; mid: %s, input:%s", mid, input.c_str());
        return -1;
    }
    ZARN_LOGI("out put %s", out.data());
    if (sub == nullptr || sub[0] == '\0') {
        ZARN_LOGW("command without sub is dropped");
        return -1;
    }
    // The converted text is applied to the device named by sub, with the room found above.
    const int res = dev_op_control(sub, out.data(), roomId.c_str());
    if (res == -1)
        ZARN_LOGW("dev_op_control failed");
    return res;
}

// An id of exactly 12 characters addresses the gateway itself and is not looked up; any other id
// must be a listed device, whose appliance id and type are copied out under the lock.
int dev_op_control(const char *id, const char *command, const char *roomId)
{
    if (id == nullptr || command == nullptr) {
        ZARN_LOGW("mac or command is NULL");
        return -1;
    }
    const bool gateway = strlen(id) == 12;
    std::string appId, appType;
    if (!gateway && !dev_op_with(id, [&](op_device_t &d) {
            appId = d.applianceId;
            appType = d.applianceType;
        })) {
        ZARN_LOGW("dev is not existed");
        return -1;
    }
    zarn_json_ptr cmd(cJSON_Parse(command));
    if (!cmd) {
        ZARN_LOGW("j_cmd is NULL,command is %s", command);
        return -1;
    }
    const cJSON *t = cJSON_GetObjectItem(cmd.get(), "t");
    if (t == nullptr) {
        ZARN_LOGW("j_type is NULL");
        return -1;
    }
    if (!cJSON_IsArray(t)) {
        ZARN_LOGW("j_type isn't json array");
        return -1;
    }
    bool step = false;
    const cJSON *item = nullptr;
    // One entry of t containing "crement" switches the whole command to step mode, where every
    // entry of t goes through the step sender and opt and p are ignored.
    cJSON_ArrayForEach(item, t) step = step || contains(cJSON_GetStringValue(item), "crement");
    if (step) {
        int rc = 0;
        cJSON_ArrayForEach(item, t)
        {
            // For a device, step commands queue nothing and the result stays 0; for the gateway,
            // the result is that of the last entry.
            if (gateway)
                rc = zarn_opGateway_crementMsg_send(nullptr, nullptr, OPPLE_CHANNEL_ALL, cJSON_GetStringValue(item),
                                                    roomId);
            else
                ZARN_LOGI("we do not set subdev delta brightness or CCT function");
        }
        return rc;
    }
    const cJSON *opt = cJSON_GetObjectItem(cmd.get(), "opt");
    const cJSON *p = cJSON_GetObjectItem(cmd.get(), "p");
    if (opt == nullptr || p == nullptr) {
        ZARN_LOGW("j_opt or j_p is NULL");
        return -1;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        ZARN_LOGW("j_opt or j_p isn't json array");
        return -1;
    }
    // t, opt and p are parallel arrays: entry i of each describes one command.
    const int tn = cJSON_GetArraySize(t), on = cJSON_GetArraySize(opt), pn = cJSON_GetArraySize(p);
    if (tn != on || tn != pn) {
        ZARN_LOGI("t_size != opt_size != p_size [%d:%d:%d]", tn, on, pn);
        return -1;
    }
    // The result is that of the last entry, so an earlier failure is not reported; empty arrays
    // give -1.
    int rc = -1;
    for (int i = 0; i < tn; ++i) {
        const char *name = cJSON_GetStringValue(cJSON_GetArrayItem(t, i));
        const char *state = cJSON_GetStringValue(cJSON_GetArrayItem(opt, i));
        std::string text;
        double number;
        bool has_text;
        value_of(cJSON_GetArrayItem(p, i), text, number, has_text);
        // The gateway gets a scene or group message that carries p's text when it has one; a
        // device gets a control message with p's number.
        if (gateway)
            rc = zarn_opGateway_sceneMsg_send(nullptr, nullptr, -1, name, state, has_text ? text.c_str() : nullptr,
                                              number, roomId);
        else
            rc = zarn_opGateway_controlMsg_send(appId.c_str(), appType.c_str(), OPPLE_CHANNEL_ALL, name, state, number);
    }
    return rc;
}

// Empty when the maker refuses the arguments, giving -1; otherwise queued once.
int zarn_opGateway_controlMsg_send(const char *appId, const char *appType, long long channel, const char *name,
                                   const char *state, double value)
{
    const std::string token = proxy_access_token();
    const std::string msg = zarn_opGateway_controlMsg_make(token.c_str(), name, appType, appId, channel, state, value);
    if (msg.empty())
        return -1;
    if (zarn_set_log >= ZARN_LOG_INFO)
        ZARN_LOGI("send:key=%s , data=%s", "opMsgPassThrough", msg.c_str());
    return queue_frame(msg, 1);
}

int zarn_opGateway_sceneMsg_send(const char *, const char *, long long, const char *name, const char *state,
                                 const char *text_value, double value, const char *roomId)
{
    ZARN_LOGI("make the scene message");
    std::string msg;
    // Names containing "Group" become group messages; the rest become scene messages with the
    // project code. Both are queued OPPLE_GROUP_REPEAT times.
    if (contains(name, "Group")) {
        msg = zarn_opGateway_GroupCtrlMsg_make(name, state, text_value, value, roomId);
    } else {
        const std::string token = proxy_access_token(), pcode = proxy_project_code();
        msg = zarn_opGateway_sceneCtrlMsg_make(token.c_str(), name, state, pcode.c_str(), text_value);
    }
    if (msg.empty())
        return -1;
    ZARN_LOGI("scene message:%s", msg.c_str());
    const int rc = queue_frame(msg, OPPLE_GROUP_REPEAT);
    ZARN_LOGI("pack done!");
    ZARN_LOGI("Finish sending message");
    return rc;
}

// Needs a room with a mapping: an unmapped room returns -1 and queues nothing. The group name maps
// to the plain step name, as "IncrementGroupCCTRequest" to "IncrementCCTRequest", with a group
// turn-on queued first for every step except decrementing brightness.
int zarn_opGateway_crementMsg_send(const char *, const char *, long long, const char *name, const char *roomId)
{
    if (!contains(name, "Group")) {
        ZARN_LOGW("The attr_name doesn't contain group ,it isn't a group control command");
        return -1;
    }
    const std::string number = zarn_to_opple_group_id(roomId);
    if (number.empty())
        return -1;
    const std::string gid = group_id(number);
    if (contains(name, "IncrementGroupBrightnessRequest") || contains(name, "IncrementGroupCCTRequest") ||
        contains(name, "DecrementGroupCCTRequest"))
        group_turn_on(gid);
    const char *step = nullptr;
    if (contains(name, "IncrementGroupBrightnessRequest"))
        step = "IncrementBrightnessRequest";
    else if (contains(name, "DecrementGroupBrightnessRequest"))
        step = "DecrementBrightnessRequest";
    else if (contains(name, "IncrementGroupCCTRequest"))
        step = "IncrementCCTRequest";
    else if (contains(name, "DecrementGroupCCTRequest"))
        step = "DecrementCCTRequest";
    if (step == nullptr)
        return -1;
    const std::string token = proxy_access_token();
    const int rc = queue_frame(zarn_opGateway_Bright_CCT_UpDown_controlMsg_make(token.c_str(), step, gid.c_str()), 1);
    ZARN_LOGI("Finish sending delta Bright/CCT message");
    return rc;
}

// Empties the device list the same way dev_op_list_init does.
void opple_device_stop(void) { dev_op_list_init(); }
