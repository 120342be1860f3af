// Converter plug-in of the simulated mesh light (model 70314): commands in the maker's JSON
// become the light's command bytes, and its status reports become "opt"/"p" lists.
//
// json_to_hex answers {"atcmd":"AT+CTRL","bin":...} for a command with "opt"/"p" ("Pow" 0/1,
// "Lum" 0..127, "ColorTemp" 0 cold .. 255 warm); with "fasceneid" it answers "AT+SCENE" and
// carries the scene id on; "roomid", "keyid", "type", "addr" and "devicetype" are carried on as
// the host's conversion rules expect them. "bin" is the count byte (itself included) and the
// command bytes as pairs (what, value) of zarn_mesh_payload.h.
//
// hex_to_json reads the status report "AT+MDATA", address, 0x00, then the light's payload
// 60 B 00 00 00 W' W (B: bit 7 on, low bits level; W: warmth) and answers
// {"opt":["Pow","Lum","ColorTemp"],"p":[...]}; any other payload (a device of another kind that
// borrows this plug-in) gives {"opt":["raw"],"p":["<payload as hex>"]}.
#include "zarn_mesh_payload.h"
#include "zarn_mesh_plugin_util.h"

using namespace zarn_mesh;
using namespace zarn_mesh_plugin;

MESH_PLUGIN_EXPORT int json_to_hex(const char *in, unsigned char *out)
{
    return convert_command(in, out, [](const char *name) -> uint8_t {
        if (strcmp(name, "Pow") == 0)
            return CMD_POWER;
        if (strcmp(name, "Lum") == 0)
            return CMD_LEVEL;
        if (strcmp(name, "ColorTemp") == 0)
            return CMD_WARM;
        return 0;
    });
}

MESH_PLUGIN_EXPORT int hex_to_json(const char *in, char *out)
{
    return read_status(in, out, [](const std::vector<uint8_t> &bytes) -> cJSON * {
        if (bytes.size() < 17 || bytes[10] != 0x60)
            return nullptr;
        cJSON *res = cJSON_CreateObject();
        cJSON *opt = cJSON_AddArrayToObject(res, "opt");
        cJSON *p = cJSON_AddArrayToObject(res, "p");
        for (const char *name : {"Pow", "Lum", "ColorTemp"})
            cJSON_AddItemToArray(opt, cJSON_CreateString(name));
        cJSON_AddItemToArray(p, cJSON_CreateNumber(bytes[11] >> 7));
        cJSON_AddItemToArray(p, cJSON_CreateNumber(bytes[11] & 0x7F));
        cJSON_AddItemToArray(p, cJSON_CreateNumber(bytes[16]));
        return res;
    });
}
