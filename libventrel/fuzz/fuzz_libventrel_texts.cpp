// Texts a scene script hands to the library: cipher texts to open, texts to seal, device lists,
// topics, key kinds, room ids and MACs, with no settings loaded. The first byte picks the call;
// none may crash or raise, every result stays within its buffer, a text that does not open comes
// back unchanged, and a sealed text opens to itself with the line feed.
#include "libventrel.h"
#include "zarn_log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr char kKey[] = "fuzz-key-0123456";

} // namespace

// The library's log lines and cipher prints go nowhere: set once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zarn_log_set_sink([](const char *, size_t) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The rest of the input up to its first NUL, as a C caller passes a text.
    const char *rest = reinterpret_cast<const char *>(data) + 1;
    const std::string text(rest, strnlen(rest, size - 1));
    const char *t = text.c_str();
    const size_t n = strlen(t);
    switch (data[0] % 4) {
    case 0: {
        const char *opened = ventoraAesDecrypt(kKey, t);
        if (opened == nullptr || strlen(opened) > n)
            __builtin_trap();
        if (strcmp(ventoraAesDecrypt(t, t), t) != 0 && n < 24) // nothing shorter than a block opens
            __builtin_trap();
        break;
    }
    case 1: {
        const char *sealed = ventoraAesEncrypt(n > 16 ? t + n - 16 : t, t);
        if (sealed == nullptr)
            __builtin_trap();
        const std::string kept = sealed;
        if (ventoraAesDecrypt(n > 16 ? t + n - 16 : t, kept.c_str()) != std::string(t) + "\n")
            __builtin_trap();
        break;
    }
    case 2:
        dataTransport(t, "1");
        dataTransport("[\"a4c1380a0b01\"]", t);
        mqttPub(t, t, t, t);
        break;
    default:
        if (strlen(getAesKey(t)) > 257 || strlen(getDeviceKey(t)) > 255 || strlen(selectHostDevice(t)) >= 40960)
            __builtin_trap();
        break;
    }
    return 0;
}
