// Converter plug-in of the simulated LAN sub-device's model (lib<mid>.so). The device's binary
// status and commands are Base64 texts of small JSON objects (see zarn_sim_lansub.h), so the
// conversions only unwrap and rewrap them:
//   hex_to_json({"base64Param":B64({"opt":[...],"p":[...]}),"originLength":n})
//       -> {"opt":[...],"p":[...],"t":"dat"}
//   json_to_hex({"requestParam":B64(command with "opt"/"p" or "cols"/"dat"),"binParam":...,"ver":...})
//       -> {"t":"binCmd","opt":[...],"p":[...]}
// Each returns the output's length, or -1 with nothing written. The callers' buffers are not
// sized in the call; the host gives 5120 bytes for status and 1024 for commands, so longer
// results are refused rather than written.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>

#define LANSUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t STATUS_MAX = 5120;
constexpr size_t COMMAND_MAX = 1024;

struct Json {
    cJSON *j;
    explicit Json(cJSON *p) : j(p) {}
    ~Json() { cJSON_Delete(j); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
};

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

// The JSON object inside the Base64 member name of the input text.
cJSON *unwrap(const char *input, const char *name)
{
    if (input == nullptr)
        return nullptr;
    Json in(cJSON_Parse(input));
    const char *b = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(in.j, name));
    std::string raw;
    if (b == nullptr || !unb64(b, &raw))
        return nullptr;
    cJSON *obj = cJSON_ParseWithLength(raw.data(), raw.size());
    if (!cJSON_IsObject(obj)) {
        cJSON_Delete(obj);
        return nullptr;
    }
    return obj;
}

int emit(cJSON *out, char *output, size_t max)
{
    char *text = cJSON_PrintUnformatted(out);
    if (text == nullptr)
        return -1;
    const size_t n = strlen(text);
    int r = -1;
    if (n < max) {
        memcpy(output, text, n + 1);
        r = static_cast<int>(n);
    }
    free(text);
    return r;
}

int convert(const char *input, char *output, const char *member, const char *t, bool t_first, size_t max)
{
    if (output == nullptr)
        return -1;
    Json obj(unwrap(input, member));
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
    return convert(input, output, "base64Param", "dat", false, STATUS_MAX);
}

LANSUB_EXPORT int json_to_hex(const char *input, char *output)
{
    return convert(input, output, "requestParam", "binCmd", true, COMMAND_MAX);
}

// The raw-JSON conversions belong to models that speak JSON of their own; this one has none.
LANSUB_EXPORT int json_to_rawjson(const char *, char *) { return -1; }
LANSUB_EXPORT int rawjson_to_json(const char *, char *) { return -1; }
