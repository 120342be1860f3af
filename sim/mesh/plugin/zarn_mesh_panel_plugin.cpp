// Converter plug-in of the simulated key panels: the switch panel 80401 (lib80401.so; a box or a
// test installs the same file for the scene panels 70721, 70724, ...).
//
// json_to_hex carries on the members the host's conversion rules read back, so a room setting
// ("roomid", "keyid"), a key binding ("keyid", "type", "fasceneid"), a key removal ("type",
// "fasceneid") and a scene deletion ("type" "delete", "fasceneid") each reach the rule the host
// expects; "opt"/"p" names "Sw1".."Sw4" become the relay bytes (0x10 + key, on/off), "AT+SCENE"
// when the input carries a scene id.
//
// hex_to_json reads the key state of a report: payload 40 M X 17 01 (switch panel) or 20 M X
// (scene panel), M the mask of the panel's keys, X the keys that are on, and answers
// {"opt":["Sw1",...],"p":[...]} with one name per key; any other payload gives "raw".
#include "zarn_mesh_plugin_util.h"

using namespace zarn_mesh_plugin;

MESH_PLUGIN_EXPORT int json_to_hex(const char *in, unsigned char *out)
{
    return convert_command(in, out, [](const char *name) -> uint8_t {
        static const char *const keys[] = {"Sw1", "Sw2", "Sw3", "Sw4"};
        for (uint8_t k = 0; k < 4; ++k)
            if (strcmp(name, keys[k]) == 0)
                return static_cast<uint8_t>(0x10 + k);
        return 0;
    });
}

MESH_PLUGIN_EXPORT int hex_to_json(const char *in, char *out)
{
    return read_status(in, out, [](const std::vector<uint8_t> &bytes) -> cJSON * {
        const bool switch_panel = bytes.size() >= 15 && bytes[10] == 0x40 && bytes[13] == 0x17;
        const bool scene_panel = bytes.size() >= 13 && bytes[10] == 0x20;
        if (!switch_panel && !scene_panel)
            return nullptr;
        const uint8_t mask = bytes[11] & 0x0F, on = bytes[12];
        cJSON *res = cJSON_CreateObject();
        cJSON *opt = cJSON_AddArrayToObject(res, "opt");
        cJSON *p = cJSON_AddArrayToObject(res, "p");
        static const char *const keys[] = {"Sw1", "Sw2", "Sw3", "Sw4"};
        for (int k = 0; k < 4; ++k) {
            if ((mask & (1u << k)) == 0)
                continue;
            cJSON_AddItemToArray(opt, cJSON_CreateString(keys[k]));
            cJSON_AddItemToArray(p, cJSON_CreateNumber((on >> k) & 1));
        }
        return res;
    });
}
