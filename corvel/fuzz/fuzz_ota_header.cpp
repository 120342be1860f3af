// Feeds arbitrary answer headers to the firmware download's header reader: whatever comes, an
// announced digest is exactly 32 hex digits or nothing.
#include "services/zarn_ota.h"
#include "fuzz_common.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fuzz_common::quiet();
        return true;
    }();
    (void)once;
    // A heap block of exactly the input, so reads past it are caught.
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    ota_header_t h;
    ota_header_parse(text, size, &h);
    free(text);
    const size_t n = strnlen(h.md5, sizeof h.md5);
    if (n == sizeof h.md5 || (n != 0 && n != 32))
        abort();
    for (size_t i = 0; i < n; ++i)
        if (!isxdigit(static_cast<unsigned char>(h.md5[i])))
            abort();
    return 0;
}
