// Feeds arbitrary chunks to the parsers of the mini-program's file channel: the upload and scene
// push announcements and the line messages (configuration status texts, whose files land in a
// private box root). A taken name or request id always fits its buffer; a file written is only
// ever a configuration status file in the data folder.
#include "core/zarn_miniapp_file.h"
#include "fuzz_common.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

char g_root[] = "/tmp/fuzz_miniapp_file.XXXXXX";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fuzz_common::quiet();
        fuzz_common::private_root(g_root, "/data/taldero/data");
        return true;
    }();
    (void)once;
    char *chunk = static_cast<char *>(malloc(size));
    memcpy(chunk, data, size);

    char name[64];
    long announced = 0;
    if (is_soupdate_packet_and_handle(chunk, size, name, sizeof name, &announced) == 0 &&
        strnlen(name, sizeof name) == sizeof name)
        abort();
    char reqid[20];
    if (is_scene_plush_json(chunk, size, reqid, sizeof reqid) >= 0 && strnlen(reqid, sizeof reqid) == sizeof reqid)
        abort();
    miniapp_file_line_handle(chunk, size);
    free(chunk);

    for (const auto &e : std::filesystem::recursive_directory_iterator(g_root)) {
        const std::string path = e.path().string();
        if (e.is_regular_file() &&
            path.rfind(std::string(g_root) + "/data/taldero/data/configStatus_", 0) != 0)
            abort();
    }
    return 0;
}
