// Test plug-in for calls at the same time: json_to_hex returns 4 ("gate") only once a second
// call has entered it while the first was still inside, -3 when none comes within 10 s.
#include "zarn_plugin_abi.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<int> g_inside{0};
}

TEST_PLUGIN_EXPORT int json_to_hex(const char *in, unsigned char *out)
{
    if (in == nullptr || out == nullptr)
        return -1;
    ++g_inside;
    for (int k = 0; k < 1000 && g_inside.load() < 2; ++k)
        usleep(10000);
    const bool met = g_inside.load() >= 2;
    memcpy(out, "gate", 5);
    return met ? 4 : -3;
}
