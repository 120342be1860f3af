// The end of a fuzz target's run. libFuzzer keeps its own main and ends a finished run with
// exit(0). Every fuzz target is linked with --wrap=exit and --wrap=LLVMFuzzerTestOneInput, so its
// exit calls come here and libFuzzer's calls of the target pass through the wrapper below: an
// exit outside an input (the run is over) ends the target as every test program ends
// (zarn_test_end.cpp says why); an exit while an input runs is the real exit, which libFuzzer's
// own handler reports as "fuzz target exited" with its error code. A crash, a leak found during
// the run or a time-out still ends by libFuzzer's own _Exit, as before.
#include "zarn_test_end.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {
std::atomic<int> g_inputs_running{0};
}

extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_inputs_running.fetch_add(1);
    const int rc = __real_LLVMFuzzerTestOneInput(data, size);
    g_inputs_running.fetch_sub(1);
    return rc;
}

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (g_inputs_running.load() != 0)
        __real_exit(status);
    zarn_test_end(status);
}
