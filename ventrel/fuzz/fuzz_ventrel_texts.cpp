// Outside texts the controller reads: Redis records as JSON (to a map), ping's summary, and
// cipher texts from the bus or the cloud. The first byte picks the reader; none may crash, and
// a failed decryption gives the input back.
#include "air_aes.h"
#include "host_info.h"
#include "ventora_utils.h"
#include "zarn_log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

void dropLog(const char *, size_t) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zarn_log_set_sink(dropLog);
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        for (const auto &kv : cJsonStringToMap(text))
            if (kv.second.size() > text.size() + 24) // a number's text is at most 20 characters
                __builtin_trap();
        break;
    case 1:
        if (pingLossField(text).size() > text.size() + 1)
            __builtin_trap();
        break;
    default: {
        const std::string input = text.substr(0, strnlen(text.c_str(), text.size()));
        airAesDecrypt("fuzz-key-0123456", input.c_str());
        const std::string sealed = airAesEncrypt("fuzz-key-0123456", input.c_str());
        if (airAesDecrypt("fuzz-key-0123456", sealed.c_str()) != input + "\n")
            __builtin_trap();
        break;
    }
    }
    return 0;
}
