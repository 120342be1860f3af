// tar and tar.gz archives read and written in-process. Extraction checks every member: no
// absolute names, no "..", no links, no devices or other special files; only regular files
// and directories land, and only below the target directory.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Extracts archive_path (box-independent host path) into dest_dir (created when missing).
// Returns 0, or -1 when the archive cannot be read or a member is refused; members written
// before a refusal stay. names, when given, receives the member names extracted, in order.
int zarn_archive_extract(const std::string &archive_path, const std::string &dest_dir,
                         std::vector<std::string> *names = nullptr);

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
