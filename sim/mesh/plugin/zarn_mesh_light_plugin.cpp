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
#include "zarn_plugin_abi.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define MESH_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

using namespace zarn_mesh;

namespace {

int answer(cJSON *out_json, char *out)
{
    char *text = cJSON_PrintUnformatted(out_json);
    cJSON_Delete(out_json);
    if (text == nullptr)
        return -1;
    const size_t len = strlen(text);
    int rc = -1;
    if (len < ZARN_PLUGIN_MESH_BUF) {
        memcpy(out, text, len + 1);
        rc = static_cast<int>(len);
    }
    cJSON_free(text);
    return rc;
}

} // namespace

MESH_PLUGIN_EXPORT int json_to_hex(const char *in, unsigned char *out)
{
    if (in == nullptr || out == nullptr)
        return -1;
    cJSON *cmd = cJSON_Parse(in);
    if (cmd == nullptr)
        return -1;
    cJSON *res = cJSON_CreateObject();
    static const char *const carried[] = {"roomid", "keyid", "type", "addr", "devicetype", "fasceneid"};
    for (const char *name : carried)
        if (cJSON *item = cJSON_GetObjectItem(cmd, name))
            cJSON_AddItemToObject(res, name, cJSON_Duplicate(item, 1));
    const cJSON *opt = cJSON_GetObjectItem(cmd, "opt");
    const cJSON *p = cJSON_GetObjectItem(cmd, "p");
    if (cJSON_IsArray(opt) && cJSON_IsArray(p)) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < cJSON_GetArraySize(opt); ++i) {
            const cJSON *name = cJSON_GetArrayItem(opt, i);
            const cJSON *value = cJSON_GetArrayItem(p, i);
            if (!cJSON_IsString(name) || !cJSON_IsNumber(value))
                continue;
            uint8_t what = 0;
            if (strcmp(name->valuestring, "Pow") == 0)
                what = CMD_POWER;
            else if (strcmp(name->valuestring, "Lum") == 0)
                what = CMD_LEVEL;
            else if (strcmp(name->valuestring, "ColorTemp") == 0)
                what = CMD_WARM;
            if (what != 0) {
                bytes.push_back(what);
                bytes.push_back(static_cast<uint8_t>(value->valueint));
            }
        }
        if (!bytes.empty()) {
            std::string bin;
            char two[3];
            snprintf(two, sizeof two, "%02x", static_cast<unsigned>(bytes.size() + 1));
            bin += two;
            for (uint8_t b : bytes) {
                snprintf(two, sizeof two, "%02x", b);
                bin += two;
            }
            cJSON_AddStringToObject(res, "atcmd", cJSON_GetObjectItem(cmd, "fasceneid") ? "AT+SCENE" : "AT+CTRL");
            cJSON_AddStringToObject(res, "bin", bin.c_str());
        }
    }
    cJSON_Delete(cmd);
    return answer(res, reinterpret_cast<char *>(out));
}

MESH_PLUGIN_EXPORT int hex_to_json(const char *in, char *out)
{
    if (in == nullptr || out == nullptr)
        return -1;
    cJSON *report = cJSON_Parse(in);
    const cJSON *bin = cJSON_GetObjectItem(report, "bin");
    std::vector<uint8_t> bytes;
    if (cJSON_IsString(bin)) {
        const char *h = bin->valuestring;
        unsigned byte = 0;
        for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0' && isxdigit(static_cast<unsigned char>(h[i])) &&
                           isxdigit(static_cast<unsigned char>(h[i + 1])) && sscanf(h + i, "%2x", &byte) == 1;
             i += 2)
            bytes.push_back(static_cast<uint8_t>(byte));
    }
    cJSON_Delete(report);
    if (bytes.size() < 11)
        return -1;
    cJSON *res = cJSON_CreateObject();
    if (bytes.size() < 17 || bytes[10] != 0x60) {
        std::string raw;
        char two[3];
        for (size_t i = 10; i < bytes.size(); ++i) {
            snprintf(two, sizeof two, "%02x", bytes[i]);
            raw += two;
        }
        const char *name = "raw";
        cJSON_AddItemToObject(res, "opt", cJSON_CreateStringArray(&name, 1));
        const char *value = raw.c_str();
        cJSON_AddItemToObject(res, "p", cJSON_CreateStringArray(&value, 1));
        return answer(res, out);
    }
    cJSON *opt = cJSON_AddArrayToObject(res, "opt");
    cJSON *p = cJSON_AddArrayToObject(res, "p");
    for (const char *name : {"Pow", "Lum", "ColorTemp"})
        cJSON_AddItemToArray(opt, cJSON_CreateString(name));
    cJSON_AddItemToArray(p, cJSON_CreateNumber(bytes[11] >> 7));
    cJSON_AddItemToArray(p, cJSON_CreateNumber(bytes[11] & 0x7F));
    cJSON_AddItemToArray(p, cJSON_CreateNumber(bytes[16]));
    return answer(res, out);
}
