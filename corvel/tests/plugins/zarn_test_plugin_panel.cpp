// Test plug-in of a two-key switch panel: every status report converts to the two keys and the
// panel's power, {"opt":["Sw1","Sw2","Pow"],"p":[1,0,1]}.
#include "zarn_plugin_abi.h"

#include <cstring>

#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

TEST_PLUGIN_EXPORT int hex_to_json(const char *in, char *out)
{
    static const char answer[] = R"({"opt":["Sw1","Sw2","Pow"],"p":[1,0,1]})";
    if (in == nullptr || out == nullptr)
        return -1;
    memcpy(out, answer, sizeof answer);
    return static_cast<int>(sizeof answer - 1);
}
