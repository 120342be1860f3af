// Feeds arbitrary downloaded script packs to what the script update does with the answer of its
// download: the pack must carry the MD5 the announcement gave (in either case of its hex digits),
// is checked whole and unpacked into the scene folder only, under the package lock, and is kept
// beside the other downloads. The packs are made from member lists (fuzz_archive.h), or are the
// input's bytes as they stand.
//
// Whatever the pack: one with another MD5, or one the member check refuses, installs nothing
// and leaves no download behind; nothing lands outside the scene folder and the download folder,
// and no link lands anywhere; an installed pack is kept under its name.
//
// The first byte: the announced MD5 (bit 0: the pack's own, else another; bit 1: in capitals),
// the archive's compression (bit 2: gzip, or a plain tar) and its source (bit 3: the rest as the
// archive's bytes, else a member list).
#include "air_events.h"
#include "fuzz_archive.h"
#include "fuzz_common.h"
#include "version_check.h"

#include "zarn_archive.h"
#include "zarn_utils.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using fuzz_common::read_file;
using fuzz_common::write_file;

namespace {

std::string g_ventora; // the box's /data/taldero/ventora

constexpr char kScene[] = "/scene_scripts/warm.lua";
constexpr char kSceneText[] = "-- installed scene\n";

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_common::quiet();
    g_ventora = fuzz_common::box_root("fuzz_ventrel_script_pack", "/data/taldero/ventora") + "/data/taldero/ventora";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool own_md5 = (data[0] & 1) != 0;
    const bool capitals = (data[0] & 2) != 0;
    const bool gz = (data[0] & 4) != 0;
    const std::string archive = fuzz_archive::of_input(data + 1, size - 1, (data[0] & 8) != 0, gz);
    std::error_code ec;
    fs::remove_all(g_ventora, ec);
    write_file(g_ventora + kScene, kSceneText);
    const std::string folder = g_ventora + "/scripts";
    const std::string part = folder + "/zarn_ventora_scripts.tar.gz.part";
    write_file(part, archive);

    ScriptUpdate due;
    if (!zarn_md5_file_hex(part, due.md5))
        abort();
    if (!own_md5)
        due.md5[0] = due.md5[0] == '0' ? '1' : '0';
    if (capitals)
        for (char &c : due.md5)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool acceptable = zarn_archive_check(part, {}) == 0;

    const bool installed = installDownloadedScriptPack(due, part, folder, g_ventora + "/scene_scripts");
    const std::string kept = read_file(folder + "/zarn_ventora_scripts.tar.gz");
    if (fs::exists(part, ec) || (installed && (!own_md5 || kept != archive)))
        abort();
    if ((!own_md5 || !acceptable) && (installed || read_file(g_ventora + kScene) != kSceneText))
        abort();
    for (const auto &e : fs::recursive_directory_iterator(g_ventora, ec)) {
        if (e.is_symlink())
            abort();
        const std::string rel = e.path().string().substr(g_ventora.size());
        if (rel.rfind("/scene_scripts", 0) != 0 && rel.rfind("/scripts", 0) != 0)
            abort();
    }
    return 0;
}
