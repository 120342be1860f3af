// Test plug-in with hex_to_json only: the other exports are missing.
#include "zarn_plugin_abi.h"

#include <cstring>

#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

TEST_PLUGIN_EXPORT int hex_to_json(const char *in, char *out)
{
    if (in == nullptr || out == nullptr)
        return -1;
    memcpy(out, "partial", 8);
    return 7;
}
