// tar and tar.gz archives read and written in-process. Extraction checks every member: no
// absolute names, no "..", no links, no devices or other special files; only regular files
// and directories land, and only below the target directory.
#pragma once

#include <string>
#include <vector>

// Extracts archive_path (box-independent host path) into dest_dir (created when missing).
// Returns 0, or -1 when the archive cannot be read or a member is refused; members written
// before a refusal stay. names, when given, receives the member names extracted, in order.
int zarn_archive_extract(const std::string &archive_path, const std::string &dest_dir,
                         std::vector<std::string> *names = nullptr);

// Reads the whole archive and applies the member checks of the extraction without writing
// anything: 0 when every member would be accepted, -1 (with the same log line) otherwise. A
// caller that must not leave a partial tree checks first.
int zarn_archive_check(const std::string &archive_path);

// Writes a gzip-compressed tar of the given files (host paths), each stored under the name
// given beside it. Returns 0 or -1.
int zarn_archive_create_tgz(const std::string &archive_path,
                            const std::vector<std::pair<std::string, std::string>> &files);
