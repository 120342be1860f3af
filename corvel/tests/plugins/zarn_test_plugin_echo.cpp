// Test plug-in: every export answers with its own name, "|" and the input it was given, so a
// test sees which export ran and the exact text the host handed it. -1 when that does not fit
// the smallest buffer the host hands any export.
#include "zarn_plugin_abi.h"

#include <cstring>

#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int echo(const char *name, const char *in, char *out)
{
    if (in == nullptr || out == nullptr)
        return -1;
    const size_t head = strlen(name), len = strlen(in);
    if (head + 1 + len >= ZARN_PLUGIN_LAN_CMD_BUF)
        return -1;
    memcpy(out, name, head);
    out[head] = '|';
    memcpy(out + head + 1, in, len + 1);
    return static_cast<int>(head + 1 + len);
}

} // namespace

TEST_PLUGIN_EXPORT int hex_to_json(const char *in, char *out)
{
    return echo(ZARN_PLUGIN_HEX_TO_JSON, in, out);
}

TEST_PLUGIN_EXPORT int json_to_hex(const char *in, unsigned char *out)
{
    return echo(ZARN_PLUGIN_JSON_TO_HEX, in, reinterpret_cast<char *>(out));
}

TEST_PLUGIN_EXPORT int json_to_rawjson(const char *in, char *out)
{
    return echo(ZARN_PLUGIN_JSON_TO_RAWJSON, in, out);
}

TEST_PLUGIN_EXPORT int rawjson_to_json(const char *in, unsigned char *out)
{
    return echo(ZARN_PLUGIN_RAWJSON_TO_JSON, in, reinterpret_cast<char *>(out));
}
