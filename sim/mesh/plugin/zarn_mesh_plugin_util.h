// What the test converter plug-ins of the simulated mesh devices share: the answer into the
// host's output buffer, the report bytes of a status input, the members the host's conversion
// rules read back (carried on unchanged) and the "bin" of a command. Header only: each plug-in
// is one shared object of its own.
#pragma once

#include "zarn_plugin_abi.h"
#include "zarn_plugin_json.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define MESH_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace zarn_mesh_plugin {

// Prints res (which it frees) into out; its length, or -1 when it does not fit the buffer.
inline int answer(cJSON *res, char *out)
{
    const zarn_plugin::Json hold(res);
    return zarn_plugin::emit(res, out, ZARN_PLUGIN_MESH_BUF);
}

// The bytes of a status input's "bin" ("AT+MDATA", address, 0x00, payload), up to the first
// character that is no hex digit.
inline std::vector<uint8_t> report_bytes(const char *in)
{
    std::vector<uint8_t> bytes;
    cJSON *report = cJSON_Parse(in);
    const cJSON *bin = cJSON_GetObjectItem(report, "bin");
    if (cJSON_IsString(bin)) {
        const char *h = bin->valuestring;
        unsigned byte = 0;
        for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0' && isxdigit(static_cast<unsigned char>(h[i])) &&
                           isxdigit(static_cast<unsigned char>(h[i + 1])) && sscanf(h + i, "%2x", &byte) == 1;
             i += 2)
            bytes.push_back(static_cast<uint8_t>(byte));
    }
    cJSON_Delete(report);
    return bytes;
}

// {"opt":["raw"],"p":["<payload as hex>"]}: a report this plug-in does not know.
inline cJSON *raw_status(const std::vector<uint8_t> &bytes, size_t from)
{
    std::string raw;
    char two[3];
    for (size_t i = from; i < bytes.size(); ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        raw += two;
    }
    cJSON *res = cJSON_CreateObject();
    const char *name = "raw";
    cJSON_AddItemToObject(res, "opt", cJSON_CreateStringArray(&name, 1));
    const char *value = raw.c_str();
    cJSON_AddItemToObject(res, "p", cJSON_CreateStringArray(&value, 1));
    return res;
}

// A new answer with the members of cmd that the host's conversion rules read back.
inline cJSON *carried(const cJSON *cmd)
{
    cJSON *res = cJSON_CreateObject();
    static const char *const names[] = {"roomid", "keyid", "type", "addr", "devicetype", "fasceneid"};
    for (const char *name : names)
        if (const cJSON *item = cJSON_GetObjectItem(cmd, name))
            cJSON_AddItemToObject(res, name, cJSON_Duplicate(item, 1));
    return res;
}

// Adds "atcmd" ("AT+SCENE" for a scene's action, else "AT+CTRL") and "bin": the count byte
// (itself included) and the command bytes, as hex. Nothing for no bytes.
inline void add_bin(const cJSON *cmd, cJSON *res, const std::vector<uint8_t> &bytes)
{
    if (bytes.empty())
        return;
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

// The (what, value) pairs of the "opt"/"p" names that what_of knows (0: not a command).
template <class WhatOf> std::vector<uint8_t> command_bytes(const cJSON *cmd, WhatOf what_of)
{
    std::vector<uint8_t> bytes;
    const cJSON *opt = cJSON_GetObjectItem(cmd, "opt");
    const cJSON *p = cJSON_GetObjectItem(cmd, "p");
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p))
        return bytes;
    for (int i = 0; i < cJSON_GetArraySize(opt); ++i) {
        const cJSON *name = cJSON_GetArrayItem(opt, i);
        const cJSON *value = cJSON_GetArrayItem(p, i);
        if (!cJSON_IsString(name) || !cJSON_IsNumber(value))
            continue;
        const uint8_t what = what_of(name->valuestring);
        if (what != 0) {
            bytes.push_back(what);
            bytes.push_back(static_cast<uint8_t>(value->valueint));
        }
    }
    return bytes;
}

// The whole of a json_to_hex: the carried members, then the "bin" of the names what_of knows.
template <class WhatOf> int convert_command(const char *in, unsigned char *out, WhatOf what_of)
{
    if (in == nullptr || out == nullptr)
        return -1;
    const zarn_plugin::Json cmd(cJSON_Parse(in));
    if (cmd.j == nullptr)
        return -1;
    cJSON *res = carried(cmd.j);
    add_bin(cmd.j, res, command_bytes(cmd.j, what_of));
    return answer(res, reinterpret_cast<char *>(out));
}

// The report bytes of a status input for the model's reader (null when too short to hold a
// payload); a reader that does not know the payload gets "raw".
template <class Reader> int read_status(const char *in, char *out, Reader reader)
{
    if (in == nullptr || out == nullptr)
        return -1;
    const std::vector<uint8_t> bytes = report_bytes(in);
    if (bytes.size() < 11)
        return -1;
    cJSON *res = reader(bytes);
    return answer(res != nullptr ? res : raw_status(bytes, 10), out);
}

} // namespace zarn_mesh_plugin
