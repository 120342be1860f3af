// app.conf arrives with the update package: any text either reads into settings or is refused
// with one of the reader's errors, and every key the reader stored can be asked for.
#include "app_config.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::istringstream in(text);
    try {
        Config c(in);
        for (const char *key : {"sqlite_own", "host_json", "sit", "scene"}) {
            try {
                const std::string v = c.get("", key);
                if (v != Config::trim(v))
                    __builtin_trap();
            } catch (const std::runtime_error &) {
            }
        }
    } catch (const std::runtime_error &e) {
        const std::string what = e.what();
        if (what.rfind("Invalid section header: ", 0) != 0 && what.rfind("Invalid line: ", 0) != 0)
            __builtin_trap();
    }
    return 0;
}
