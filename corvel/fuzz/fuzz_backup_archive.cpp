// Feeds arbitrary archives to the restore, as a card or the platform could hand them over: either
// the bytes as the archive itself, or (first byte odd) an md5sum line and a backup.tar cut from
// the input and packed into a well-formed outer archive, so the digest check and the cipher see
// them. Whatever comes, nothing is written outside the staging folder unless the restore
// succeeded, and the staging folder holds no link afterwards.
#include "services/zarn_file.h"
#include "fuzz_common.h"

#include "zarn_archive.h"
#include "zarn_fileio.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string g_root;

void put(const std::string &path, const uint8_t *data, size_t size)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data), static_cast<long>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fuzz_common::quiet();
        g_root = fuzz_common::box_root("fuzz_backup_archive");
        // A restore that went through would stop services: only the stand-ins may hear it.
        fuzz_common::stand_ins();
        fs::create_directories(g_root + "/data/taldero/data");
        return true;
    }();
    (void)once;
    const std::string root = g_root;
    const std::string restore = root + "/home/root/restore";
    fs::remove_all(restore);
    fs::create_directories(restore);
    std::ofstream(root + "/data/taldero/data/mark") << "before";
    const std::string archive = restore + "/1_backup.tar";

    if (size > 0 && (data[0] & 1) != 0) {
        size_t cut = 1;
        while (cut < size && data[cut] != '\n')
            ++cut;
        const std::string parts = root + "/parts";
        fs::create_directories(parts);
        put(parts + "/md5", data + 1, cut - 1);
        const size_t tar = cut < size ? cut + 1 : size; // the line's newline is not the tar's
        put(parts + "/tar", data + tar, size - tar);
        zarn_fd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        zarn_archive_write_tar({{parts + "/tar", "home/root/backup/backup.tar"},
                                {parts + "/md5", "home/root/backup/backup.tar.md5"}},
                               [&](const void *p, size_t n) { return zarn_write_all(out.get(), p, n); });
    } else {
        put(archive, data, size);
    }

    const int rc = host_restore_oper("1_backup.tar", 0);
    if (rc != 0) {
        std::ifstream in(root + "/data/taldero/data/mark");
        std::string text;
        std::getline(in, text);
        if (text != "before")
            abort();
    }
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_symlink())
            abort();
    return 0;
}
