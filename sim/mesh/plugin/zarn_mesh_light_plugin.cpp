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
// 60 B 00 00 00 W' W and answers {"opt":["Pow","Lum","ColorTemp"],"p":[...]} with the names the
// report tells. B is the light's status byte as its commands write it: 0 off, else on, with the
// level in its low 7 bits (bit 7 alone: on, level not told); W' and W are the cold and warm
// channels, which add up to 255 in a light's state (any other pair, such as the 00 00 and FF FF of
// the host's predicted reports, tells no colour temperature). Any other payload (a device of
// another kind that borrows this plug-in) gives {"opt":["raw"],"p":["<payload as hex>"]}.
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
        auto add = [opt, p](const char *name, int value) {
            cJSON_AddItemToArray(opt, cJSON_CreateString(name));
            cJSON_AddItemToArray(p, cJSON_CreateNumber(value));
        };
        const uint8_t b = bytes[11];
        add("Pow", b != 0 ? 1 : 0);
        if ((b & 0x7F) != 0)
            add("Lum", b & 0x7F);
        if (bytes[15] + bytes[16] == 255)
            add("ColorTemp", bytes[16]);
        return res;
    });
}
