// A token reply of the cloud API, whatever it holds: either no token, or one that fits a header
// line and carries no line break.
#include "air_https.h"
#include "zarn_log.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void dropLog(const char *, size_t) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zarn_log_set_sink(dropLog);
    const std::string reply(reinterpret_cast<const char *>(data), size);
    const auto token = tokenOfReply(reply);
    if (token && (token->size() > 1008 || token->find_first_of("\r\n") != std::string::npos))
        __builtin_trap();
    return 0;
}
