// tar and tar.gz archives read and written in-process. Extraction checks every member before
// it writes anything: no absolute names, no "..", no links, no devices or other special files,
// bounded member count and size, and the caller's own check; only regular files and
// directories land, and only below the target directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Bounds of one extraction. Every unpack has them: a package that holds more members, or more
// bytes once unpacked, is refused whole (a small compressed file can unpack to any size).
struct zarn_archive_limits_t {
    size_t max_members = 256;                 // entries of any kind, directories included
    uint64_t max_total_bytes = 64ull << 20;   // the regular members' sizes added up
};

// The caller's check of one member, by the name it has in the archive: false refuses it.
using zarn_archive_member_check_t = std::function<bool(const std::string &name)>;

// Extracts archive_path (box-independent host path) into dest_dir (created when missing).
// Every member is checked first: when any is refused (unsafe name or kind, the caller's check,
// the bounds) or the archive cannot be read to its end, -1 and nothing is written. Then the
// members are written, each to a temporary name created afresh that is renamed into place.
// Below dest_dir nothing on disk is followed: a folder on a member's way that is a link (or no
// folder) refuses the member, and a link where a file goes is replaced, never written through.
// A write that fails there (a full disk, such a link) gives -1 with the members written before
// it in place. 0 when all landed. names, when given, receives the member names extracted, in
// order.
int zarn_archive_extract(const std::string &archive_path, const std::string &dest_dir,
                         std::vector<std::string> *names = nullptr, const zarn_archive_limits_t &limits = {},
                         const zarn_archive_member_check_t &check = nullptr);

// Reads the whole archive and applies the extraction's member checks and bounds without
// writing anything: 0 when every member would be accepted, -1 (with the same log line)
// otherwise.
int zarn_archive_check(const std::string &archive_path, const zarn_archive_limits_t &limits = {},
                       const zarn_archive_member_check_t &check = nullptr);

// Writes a gzip-compressed tar of the given files (host paths), each stored under the name
// given beside it. A directory gets an entry of its own (its content only as far as it is
// listed too). Returns 0 or -1.
int zarn_archive_create_tgz(const std::string &archive_path,
                            const std::vector<std::pair<std::string, std::string>> &files);

// The same as an uncompressed tar handed to sink block by block (false from the sink ends the
// writing). A file is stored with the size it had when its entry began: bytes appended while it
// is read are left out, a file cut short is padded with zeros. Returns 0 or -1.
int zarn_archive_write_tar(const std::vector<std::pair<std::string, std::string>> &files,
                           const std::function<bool(const void *, size_t)> &sink);
