// Test plug-in whose json_to_hex output length is chosen by the caller: the number in the
// request's "ver" member. A positive n writes n letters 'A' and the terminator and returns n
// (at most 65535, the host's scratch area); a negative n is returned as it is.
#include "zarn_plugin_abi.h"

#include <cstdlib>
#include <cstring>

#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

TEST_PLUGIN_EXPORT int json_to_hex(const char *in, unsigned char *out)
{
    if (in == nullptr || out == nullptr)
        return -100;
    const char *ver = strstr(in, "\"ver\":\"");
    if (ver == nullptr)
        return -100;
    const long n = strtol(ver + 7, nullptr, 10);
    if (n < 0)
        return static_cast<int>(n);
    if (n > 65535)
        return -100;
    memset(out, 'A', static_cast<size_t>(n));
    out[n] = '\0';
    return static_cast<int>(n);
}
