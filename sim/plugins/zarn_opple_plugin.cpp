// Converter plug-in of the test Opple light model (lib<mid>.so): turns the host's commands into
// the Opple command form and the gateway's attributes into the host's status form.
//
//   json_to_rawjson({"opt":[names],"p":[values],"t":"cmd"})
//       -> {"t":[Opple command names],"opt":[Opple state attributes],"p":[values]}
//          "Pow" 1/0        -> "TurnOnRequest"/"TurnOffRequest", "TurnOnState"
//          "Bright", "CCT"  -> "SetBrightnessPercentageRequest" "Brightness", "SetCCTRequest" "CCT"
//          "GroupPow", "GroupBright", "GroupCCT" -> the same names with "Group" in front
//          "GroupBrightUp", "GroupBrightDown", "GroupCCTUp", "GroupCCTDown"
//                           -> "IncrementGroupBrightnessRequest" ... "DecrementGroupCCTRequest"
//          "Scene" (a scene id text) -> "ActivateSceneRequest", "SceneActivation"
//          "RoomID" is the bridge's own and is left out; any other name fails the call.
//   rawjson_to_json({"Attributes":[{"Name","Value"},...]})
//       -> {"opt":[...],"p":[...]}: "TurnOnState" as "Pow", "Brightness" as "Bright", "CCT" as
//          "CCT"; other attributes ("Connectivity") are left out.
// Each returns the output's length, or -1 with nothing written; an output is written only when
// it fits the bridge's buffer (zarn_plugin_abi.h) with its terminator.
#include "zarn_plugin_abi.h"
#include "zarn_plugin_json.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#define OPPLE_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using zarn_plugin::Json;

int put(const cJSON *obj, char *out) { return zarn_plugin::emit(obj, out, ZARN_PLUGIN_RAWJSON_BUF); }

struct Command {
    const char *host;
    const char *name;
    const char *state;
};

constexpr Command kCommands[] = {
    {"Bright", "SetBrightnessPercentageRequest", "Brightness"},
    {"CCT", "SetCCTRequest", "CCT"},
    {"GroupBright", "GroupSetBrightnessPercentageRequest", "Brightness"},
    {"GroupCCT", "GroupSetCCTRequest", "CCT"},
    {"GroupBrightUp", "IncrementGroupBrightnessRequest", "Brightness"},
    {"GroupBrightDown", "DecrementGroupBrightnessRequest", "Brightness"},
    {"GroupCCTUp", "IncrementGroupCCTRequest", "CCT"},
    {"GroupCCTDown", "DecrementGroupCCTRequest", "CCT"},
    {"Scene", "ActivateSceneRequest", "SceneActivation"},
};

} // namespace

OPPLE_PLUGIN_EXPORT int json_to_rawjson(const char *in, char *out)
{
    if (in == nullptr || out == nullptr)
        return -1;
    Json cmd(cJSON_Parse(in));
    const cJSON *opt = cJSON_GetObjectItem(cmd.j, "opt");
    const cJSON *p = cJSON_GetObjectItem(cmd.j, "p");
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p) || cJSON_GetArraySize(opt) != cJSON_GetArraySize(p))
        return -1;
    Json res(cJSON_CreateObject());
    cJSON *t = cJSON_AddArrayToObject(res.j, "t");
    cJSON *o = cJSON_AddArrayToObject(res.j, "opt");
    cJSON *v = cJSON_AddArrayToObject(res.j, "p");
    const cJSON *value = p->child;
    for (const cJSON *name = opt->child; name != nullptr; name = name->next, value = value->next) {
        const char *n = cJSON_GetStringValue(name);
        if (n == nullptr)
            return -1;
        if (strcmp(n, "RoomID") == 0)
            continue;
        std::string cname, state;
        if (strcmp(n, "Pow") == 0 || strcmp(n, "GroupPow") == 0) {
            const bool on = cJSON_IsNumber(value) && value->valueint != 0;
            cname = std::string(n[0] == 'G' ? "Group" : "") + (on ? "TurnOnRequest" : "TurnOffRequest");
            state = "TurnOnState";
        } else {
            for (const Command &c : kCommands)
                if (strcmp(n, c.host) == 0) {
                    cname = c.name;
                    state = c.state;
                }
        }
        if (cname.empty())
            return -1;
        cJSON_AddItemToArray(t, cJSON_CreateString(cname.c_str()));
        cJSON_AddItemToArray(o, cJSON_CreateString(state.c_str()));
        cJSON_AddItemToArray(v, cJSON_Duplicate(value, true));
    }
    return put(res.j, out);
}

OPPLE_PLUGIN_EXPORT int rawjson_to_json(const char *in, unsigned char *out)
{
    if (in == nullptr || out == nullptr)
        return -1;
    Json raw(cJSON_Parse(in));
    const cJSON *attrs = cJSON_GetObjectItem(raw.j, "Attributes");
    if (!cJSON_IsArray(attrs))
        return -1;
    Json res(cJSON_CreateObject());
    cJSON *o = cJSON_AddArrayToObject(res.j, "opt");
    cJSON *v = cJSON_AddArrayToObject(res.j, "p");
    const cJSON *a = nullptr;
    cJSON_ArrayForEach(a, attrs)
    {
        const char *n = cJSON_GetStringValue(cJSON_GetObjectItem(a, "Name"));
        const cJSON *value = cJSON_GetObjectItem(a, "Value");
        if (n == nullptr || value == nullptr)
            continue;
        const char *host = strcmp(n, "TurnOnState") == 0  ? "Pow"
                           : strcmp(n, "Brightness") == 0 ? "Bright"
                           : strcmp(n, "CCT") == 0        ? "CCT"
                                                          : nullptr;
        if (host == nullptr)
            continue;
        cJSON_AddItemToArray(o, cJSON_CreateString(host));
        cJSON_AddItemToArray(v, cJSON_Duplicate(value, true));
    }
    return put(res.j, reinterpret_cast<char *>(out));
}
