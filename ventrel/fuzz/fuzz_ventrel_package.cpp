// Feeds arbitrary update packages to the controller's installation of /data/taldero/
// zarn_ventora.tar.gz (as the controller, or a scene through the library, finds one at start):
// every member is checked first, and only regular files and folders below the package's own
// folder "ventora/" are accepted. The packages are made from member lists (fuzz_archive.h), or
// are the input's bytes as they stand.
//
// Whatever the package: nothing lands outside /data/taldero/ventora and no link lands anywhere;
// a package the member check refuses leaves the installed scripts as they were and stays where
// it is; one installed at its place is kept beside the scripts and leaves that place.
//
// The first byte: the archive's compression (bit 0: gzip, or a plain tar) and its source (bit 1:
// the rest as the archive's bytes, else a member list).
#include "fuzz_archive.h"
#include "fuzz_common.h"
#include "ventora_utils.h"

#include "zarn_archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using fuzz_common::read_file;
using fuzz_common::write_file;

namespace {

std::string g_base; // the box's /data/taldero

// The installed scripts, as what a refused package must leave.
const char *const kInstalled[][2] = {
    {"/ventora/app.conf", "[json_path]\nhost_json = /data/taldero/data/zarn_params.json\n"},
    {"/ventora/scripts_start.sh", "#!/bin/sh\n"},
    {"/ventora/scene_scripts/warm.lua", "-- installed scene\n"},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_common::quiet();
    g_base = fuzz_common::box_root("fuzz_ventrel_package", "/data/taldero") + "/data/taldero";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool gz = (data[0] & 1) != 0;
    const std::string archive = fuzz_archive::of_input(data + 1, size - 1, (data[0] & 2) != 0, gz);
    std::error_code ec;
    fs::remove_all(g_base, ec);
    for (const auto &f : kInstalled)
        write_file(g_base + f[0], f[1]);
    const std::string package = g_base + "/zarn_ventora.tar.gz";
    write_file(package, archive);
    const bool acceptable = zarn_archive_check(package, {}, isVentoraMember) == 0;

    const int rc = unZipFiles();
    if (rc != 0 && rc != 1)
        abort();
    if (!acceptable) {
        if (rc != 0 || read_file(package) != archive)
            abort();
        for (const auto &f : kInstalled)
            if (read_file(g_base + f[0]) != f[1])
                abort();
    }
    // Installed at its place, the package leaves it for a copy beside the scripts (installed only
    // into the scripts' folder, it stays to be installed again at the next start).
    if (rc == 1 && !fs::exists(package, ec) && read_file(g_base + "/ventora/zarn_ventora.tar.gz") != archive)
        abort();
    for (const auto &e : fs::recursive_directory_iterator(g_base, ec)) {
        if (e.is_symlink())
            abort();
        const std::string rel = e.path().string().substr(g_base.size());
        if (rel != "/ventora" && rel.rfind("/ventora/", 0) != 0 && rel != "/zarn_ventora.tar.gz")
            abort();
    }
    return 0;
}
