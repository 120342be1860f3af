// Converter plug-in of the simulated curtain 80501 (lib80501.so).
//
// json_to_hex carries on the members the host's conversion rules read back (room settings,
// device bindings, scene deletions) and turns "CurPercent" (0 closed .. 100 open) into the
// command bytes (CMD_LEVEL, position), "AT+SCENE" when the input carries a scene id.
//
// hex_to_json reads the curtain's report, payload 70 00 P 00 00 00 00 21 with P the position,
// and answers {"opt":["CurPercent"],"p":[P]}; any other payload gives "raw".
#include "zarn_mesh_payload.h"
#include "zarn_mesh_plugin_util.h"

using namespace zarn_mesh_plugin;

MESH_PLUGIN_EXPORT int json_to_hex(const char *in, unsigned char *out)
{
    return convert_command(in, out, [](const char *name) -> uint8_t {
        return strcmp(name, "CurPercent") == 0 ? zarn_mesh::CMD_LEVEL : 0;
    });
}

MESH_PLUGIN_EXPORT int hex_to_json(const char *in, char *out)
{
    return read_status(in, out, [](const std::vector<uint8_t> &bytes) -> cJSON * {
        if (bytes.size() < 18 || bytes[10] != 0x70 || bytes[17] != 0x21)
            return nullptr;
        cJSON *res = cJSON_CreateObject();
        const char *name = "CurPercent";
        cJSON_AddItemToObject(res, "opt", cJSON_CreateStringArray(&name, 1));
        cJSON *p = cJSON_AddArrayToObject(res, "p");
        cJSON_AddItemToArray(p, cJSON_CreateNumber(bytes[12]));
        return res;
    });
}
