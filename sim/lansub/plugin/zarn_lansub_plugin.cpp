// Converter plug-in of the simulated LAN sub-device's model (lib<mid>.so). The device's binary
// status and commands are Base64 texts of small JSON objects (see zarn_sim_lansub.h), so the
// conversions only unwrap and rewrap them:
//   hex_to_json({"base64Param":B64({"opt":[...],"p":[...]}),"originLength":n})
//       -> {"opt":[...],"p":[...],"t":"dat"}
//   json_to_hex({"requestParam":B64(command with "opt"/"p" or "cols"/"dat"),"binParam":B64(...), "ver":"..."})
//       -> {"t":"binCmd","opt":[...],"p":[...]}
// Each input must be exactly the line the host writes (members, order, blanks; originLength
// the length of base64Param), so a host that strays from it sees its commands fail. Each
// returns the output's length, or -1 with nothing written. The callers' buffers are not sized
// in the call: an output is written only when it fits, terminator included, the smallest
// buffer the host hands that export (zarn_plugin_abi.h).
#include "zarn_plugin_abi.h"
#include "zarn_plugin_json.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#define LANSUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t STATUS_MAX = ZARN_PLUGIN_LAN_STATUS_BUF;
constexpr size_t COMMAND_MAX = ZARN_PLUGIN_LAN_CMD_BUF;

using zarn_plugin::Json;

int b64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool unb64(const char *text, std::string *out)
{
    const size_t n = strlen(text);
    if (n == 0 || n % 4 != 0)
        return false;
    out->clear();
    for (size_t k = 0; k < n; k += 4) {
        int v[4];
        int pad = 0;
        for (int m = 0; m < 4; ++m) {
            const char c = text[k + m];
            if (c == '=' && k + 4 == n && m >= 2) {
                v[m] = 0;
                ++pad;
            } else if ((v[m] = b64_value(c)) < 0 || pad > 0) {
                return false;
            }
        }
        const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out->push_back(static_cast<char>(bits >> 16));
        if (pad < 2)
            out->push_back(static_cast<char>((bits >> 8) & 0xff));
        if (pad < 1)
            out->push_back(static_cast<char>(bits & 0xff));
    }
    return true;
}

// The "opt"/"p" (or "cols"/"dat") lists of obj, as two arrays of equal length.
bool lists_of(const cJSON *obj, const cJSON **names, const cJSON **values)
{
    *names = cJSON_GetObjectItemCaseSensitive(obj, "opt");
    *values = cJSON_GetObjectItemCaseSensitive(obj, "p");
    if (*names == nullptr || *values == nullptr) {
        *names = cJSON_GetObjectItemCaseSensitive(obj, "cols");
        *values = cJSON_GetObjectItemCaseSensitive(obj, "dat");
    }
    return cJSON_IsArray(*names) && cJSON_IsArray(*values) && cJSON_GetArraySize(*names) == cJSON_GetArraySize(*values);
}

// The string member name of obj, or null.
const char *text_of(const cJSON *obj, const char *name)
{
    return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

// The JSON object inside a Base64 text.
cJSON *unwrap(const char *b64)
{
    std::string raw;
    if (b64 == nullptr || !unb64(b64, &raw))
        return nullptr;
    cJSON *obj = cJSON_ParseWithLength(raw.data(), raw.size());
    if (!cJSON_IsObject(obj)) {
        cJSON_Delete(obj);
        return nullptr;
    }
    return obj;
}

// The status wrapper {"base64Param":"%s","originLength":%d}: its Base64 text, or null.
const char *status_b64(const cJSON *in, const char *input)
{
    const char *b64 = text_of(in, "base64Param");
    if (b64 == nullptr)
        return nullptr;
    // Printed with snprintf: std::to_string would bring a GNU unique symbol, which keeps a
    // library from ever being unloaded, and the host must be able to replace a plug-in.
    char length[24];
    snprintf(length, sizeof length, "%zu", strlen(b64));
    const std::string line = "{\"base64Param\":\"" + std::string(b64) + "\",\"originLength\":" + length + "}";
    return line == input ? b64 : nullptr;
}

// The command request {"requestParam":"%s","binParam":"%s", "ver":"%s"}: its command's Base64
// text, or null. The device's parameter description must be Base64 as well.
const char *request_b64(const cJSON *in, const char *input)
{
    const char *cmd = text_of(in, "requestParam");
    const char *param = text_of(in, "binParam");
    const char *ver = text_of(in, "ver");
    std::string raw;
    if (cmd == nullptr || param == nullptr || ver == nullptr || !unb64(param, &raw))
        return nullptr;
    const std::string line = "{\"requestParam\":\"" + std::string(cmd) + "\",\"binParam\":\"" + param +
                             "\", \"ver\":\"" + ver + "\"}";
    return line == input ? cmd : nullptr;
}

using zarn_plugin::emit;

// Rewraps the lists of the object inside the Base64 text that pick() finds in the input.
int convert(const char *input, char *output, const char *(*pick)(const cJSON *, const char *), const char *t,
            bool t_first, size_t max)
{
    if (input == nullptr || output == nullptr)
        return -1;
    Json in(cJSON_Parse(input));
    if (!cJSON_IsObject(in.j))
        return -1;
    Json obj(unwrap(pick(in.j, input)));
    const cJSON *names = nullptr, *values = nullptr;
    if (obj.j == nullptr || !lists_of(obj.j, &names, &values))
        return -1;
    Json out(cJSON_CreateObject());
    if (t_first)
        cJSON_AddStringToObject(out.j, "t", t);
    cJSON_AddItemToObject(out.j, "opt", cJSON_Duplicate(names, true));
    cJSON_AddItemToObject(out.j, "p", cJSON_Duplicate(values, true));
    if (!t_first)
        cJSON_AddStringToObject(out.j, "t", t);
    return emit(out.j, output, max);
}

} // namespace

LANSUB_EXPORT int hex_to_json(const char *input, char *output)
{
    return convert(input, output, status_b64, "dat", false, STATUS_MAX);
}

LANSUB_EXPORT int json_to_hex(const char *input, unsigned char *output)
{
    return convert(input, reinterpret_cast<char *>(output), request_b64, "binCmd", true, COMMAND_MAX);
}

// The raw-JSON conversions belong to models that speak JSON of their own; this one has none.
LANSUB_EXPORT int json_to_rawjson(const char *, char *) { return -1; }
LANSUB_EXPORT int rawjson_to_json(const char *, unsigned char *) { return -1; }

// The exports have the entry types the host calls them through.
static_assert(std::is_same_v<decltype(&hex_to_json), zarn_hex_to_json>);
static_assert(std::is_same_v<decltype(&json_to_hex), zarn_json_to_hex>);
static_assert(std::is_same_v<decltype(&json_to_rawjson), zarn_hex_to_json>);
static_assert(std::is_same_v<decltype(&rawjson_to_json), zarn_json_to_hex>);
