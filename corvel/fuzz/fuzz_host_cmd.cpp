// Feeds arbitrary host commands to the host command handler, as they come and with the input's
// two halves as the "opt" and "p" of a command addressed to this host (so the handlers behind
// the checks see them). The result is 0 or -1, nothing else.
#include "core/zarn_host_cmd.h"
#include "fuzz_common.h"

#include "zarn_product.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fuzz_common::quiet();
        return true;
    }();
    (void)once;
    const std::string text(reinterpret_cast<const char *>(data), size);
    int rc = host_cloud_cmd_handle(text.c_str());
    if (rc != 0 && rc != -1)
        abort();
    static const std::string host = product_get_copy(product_get_mac_str);
    const std::string cmd = "{\"sub\":\"" + host + "\",\"opt\":" + text.substr(0, size / 2) +
                            ",\"p\":" + text.substr(size / 2) + "}";
    rc = host_cloud_cmd_handle(cmd.c_str());
    if (rc != 0 && rc != -1)
        abort();
    return 0;
}
