// Feeds arbitrary texts to the rules a plug-in announcement is judged by: the targeted-build
// check of its "extention" document and the version order. Neither may crash, and the version
// order must stay antisymmetric.
#include "services/zarn_so.h"
#include "fuzz_common.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fuzz_common::quiet();
        return true;
    }();
    (void)once;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const int ext = soFile_update_extension_verify(text.c_str(), "02005e1020301234", "2.011");
    if (ext != 0 && ext != -1)
        abort();
    // The two versions: the text split at its first '|'.
    const size_t bar = text.find('|');
    const std::string a = text.substr(0, bar);
    const std::string b = bar == std::string::npos ? "" : text.substr(bar + 1);
    const int ab = so_version_compare(a.c_str(), b.c_str());
    const int ba = so_version_compare(b.c_str(), a.c_str());
    if (ab < -2 || ab > 1 || (ab != -2 && ba != -ab))
        abort();
    return 0;
}
