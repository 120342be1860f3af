#include "zarn_archive.h"

#include "zarn_fileio.h"
#include "zarn_log.h"
#include "zarn_path.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive *a) const { archive_write_free(a); }
};

// Opens (with create, making it) the folder at the relative path parts below the directory
// dir, one part at a time and never through a link: a part that is a link, or no folder, is
// refused. The folder's descriptor, or -1 (errno set; ELOOP for a link).
int open_folder_below(int dir, const std::vector<std::string> &parts, bool create)
{
    zarn_fd at(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (const std::string &part : parts) {
        if (at.get() < 0)
            return -1;
        if (create && mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        at.reset(openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return at.release();
}

// The parts of a member name that stays inside its folder ("." and empty parts dropped).
std::vector<std::string> name_parts(const std::string &name)
{
    std::vector<std::string> parts;
    for (const auto &p : fs::path(name))
        if (!p.empty() && p != "." && p != "/")
            parts.push_back(p.string());
    return parts;
}

// Writes the member's data as the file leaf in the folder dir, through a temporary name
// created afresh (never an existing file, never through a link) and renamed into place;
// budget is what the extraction may still write, lowered by this member's bytes.
int write_member(archive *a, int dir, const std::string &leaf, mode_t mode, uint64_t &budget)
{
    const std::string tmp = leaf + ".part";
    // What an earlier, broken run left under the temporary name goes (a link is removed, not
    // followed); whatever appears there meanwhile makes the exclusive create fail.
    unlinkat(dir, tmp.c_str(), 0);
    zarn_fd fd(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      (mode & 0777) ? (mode & 0755) : 0644));
    if (fd.get() < 0)
        return -1;
    const void *buf;
    size_t size;
    la_int64_t offset;
    la_int64_t written = 0;
    int rc = ARCHIVE_OK;
    bool ok = true;
    while (ok && (rc = archive_read_data_block(a, &buf, &size, &offset)) == ARCHIVE_OK) {
        const la_int64_t end = offset + static_cast<la_int64_t>(size);
        ok = offset >= 0 && static_cast<uint64_t>(end) <= budget &&
             (offset == written || lseek(fd.get(), offset, SEEK_SET) >= 0) && zarn_write_all(fd.get(), buf, size);
        written = end;
    }
    ok = ok && rc == ARCHIVE_EOF && fsync(fd.get()) == 0;
    fd.reset();
    // A link standing where the member goes is replaced by the rename, never followed.
    if (!ok || renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) {
        unlinkat(dir, tmp.c_str(), 0);
        return -1;
    }
    budget -= static_cast<uint64_t>(written);
    return 0;
}

} // namespace

namespace {

using archive_ptr = std::unique_ptr<archive, ReadDeleter>;

archive_ptr open_for_reading(const std::string &archive_path)
{
    archive_ptr a(archive_read_new());
    archive_read_support_filter_all(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 16384) != ARCHIVE_OK) {
        ZARN_LOGW("%s open fail: %s\n", archive_path.c_str(), archive_error_string(a.get()));
        return nullptr;
    }
    return a;
}

// A member may land: a safe name, a regular file or a directory (no link of any kind), and
// what the caller's check says.
bool member_ok(archive_entry *entry, const zarn_archive_member_check_t &check)
{
    const char *name = archive_entry_pathname(entry);
    const mode_t type = archive_entry_filetype(entry);
    return zarn_path_stays_inside(name) && archive_entry_hardlink(entry) == nullptr &&
           (type == AE_IFREG || type == AE_IFDIR) && (!check || check(name));
}

// The first pass: every header read and judged, no data written. True when all may land.
bool members_acceptable(const std::string &archive_path, const zarn_archive_limits_t &limits,
                        const zarn_archive_member_check_t &check)
{
    archive_ptr a = open_for_reading(archive_path);
    if (!a)
        return false;
    size_t members = 0;
    uint64_t total = 0;
    archive_entry *entry;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        const char *name = archive_entry_pathname(entry);
        mode_t type = archive_entry_filetype(entry);
        if (!member_ok(entry, check)) {
            ZARN_LOGW("%s: member %s refused\n", archive_path.c_str(), name ? name : "(null)");
            return false;
        }
        if (++members > limits.max_members) {
            ZARN_LOGW("%s: more than %zu members, refused\n", archive_path.c_str(), limits.max_members);
            return false;
        }
        const la_int64_t size = type == AE_IFREG ? archive_entry_size(entry) : 0;
        if (size < 0 || static_cast<uint64_t>(size) > limits.max_total_bytes - total) {
            ZARN_LOGW("%s: members hold more than %llu bytes, refused\n", archive_path.c_str(),
                      static_cast<unsigned long long>(limits.max_total_bytes));
            return false;
        }
        total += static_cast<uint64_t>(size);
        // Reading past the data proves the compressed stream is whole.
        if (archive_read_data_skip(a.get()) != ARCHIVE_OK)
            break;
    }
    if (rc != ARCHIVE_EOF) {
        ZARN_LOGW("%s read fail: %s\n", archive_path.c_str(), archive_error_string(a.get()));
        return false;
    }
    return true;
}

} // namespace

int zarn_archive_check(const std::string &archive_path, const zarn_archive_limits_t &limits,
                       const zarn_archive_member_check_t &check)
{
    return members_acceptable(archive_path, limits, check) ? 0 : -1;
}

int zarn_archive_extract(const std::string &archive_path, const std::string &dest_dir,
                         std::vector<std::string> *names, const zarn_archive_limits_t &limits,
                         const zarn_archive_member_check_t &check)
{
    if (!members_acceptable(archive_path, limits, check))
        return -1;
    archive_ptr a = open_for_reading(archive_path);
    if (!a)
        return -1;
    // The target folder is the caller's; below it nothing on disk is trusted, so every folder
    // on a member's way is opened without following links.
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    zarn_fd dest(open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dest.get() < 0) {
        ZARN_LOGW("%s cannot be opened: %s\n", dest_dir.c_str(), strerror(errno));
        return -1;
    }
    archive_entry *entry;
    int rc;
    size_t members = 0;
    uint64_t budget = limits.max_total_bytes;
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        const char *name = archive_entry_pathname(entry);
        mode_t type = archive_entry_filetype(entry);
        // The same checks again: the file may have changed since the first pass.
        if (!member_ok(entry, check) || ++members > limits.max_members) {
            ZARN_LOGW("%s: member %s refused\n", archive_path.c_str(), name ? name : "(null)");
            return -1;
        }
        std::vector<std::string> parts = name_parts(name);
        const std::string leaf = type == AE_IFDIR || parts.empty() ? std::string() : parts.back();
        if (!leaf.empty())
            parts.pop_back();
        zarn_fd dir(open_folder_below(dest.get(), parts, true));
        if (dir.get() < 0) {
            ZARN_LOGW("%s: member %s refused, a folder on its way is a link or no folder: %s\n", archive_path.c_str(),
                      name, strerror(errno));
            return -1;
        }
        if (leaf.empty())
            continue;
        if (write_member(a.get(), dir.get(), leaf, archive_entry_perm(entry), budget) != 0) {
            ZARN_LOGW("%s: member %s write fail\n", archive_path.c_str(), name);
            return -1;
        }
        if (names)
            names->push_back(name);
    }
    if (rc != ARCHIVE_EOF) {
        ZARN_LOGW("%s read fail: %s\n", archive_path.c_str(), archive_error_string(a.get()));
        return -1;
    }
    return 0;
}

namespace {

// Adds the members to an opened archive; 0 or -1.
int write_members(archive *a, const std::vector<std::pair<std::string, std::string>> &files)
{
    for (const auto &[path, name] : files) {
        zarn_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
            return -1;
        struct stat st {};
        if (fstat(fd.get(), &st) != 0)
            return -1;
        const bool dir = S_ISDIR(st.st_mode);
        std::unique_ptr<archive_entry, void (*)(archive_entry *)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_size(e.get(), dir ? 0 : st.st_size);
        archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e.get(), st.st_mode & 0777);
        archive_entry_set_mtime(e.get(), st.st_mtime, 0);
        if (archive_write_header(a, e.get()) != ARCHIVE_OK)
            return -1;
        if (dir)
            continue;
        char buf[16384];
        la_int64_t left = st.st_size;
        ssize_t n;
        while (left > 0 && (n = read(fd.get(), buf, static_cast<size_t>(std::min<la_int64_t>(left, sizeof buf)))) > 0) {
            if (archive_write_data(a, buf, static_cast<size_t>(n)) != n)
                return -1;
            left -= n;
        }
        if (archive_write_finish_entry(a) != ARCHIVE_OK)
            return -1;
    }
    return 0;
}

struct sink_ctx {
    const std::function<bool(const void *, size_t)> *sink;
    bool failed = false; // nothing more reaches the sink
};

la_ssize_t sink_write(archive *, void *client, const void *buf, size_t len)
{
    auto *ctx = static_cast<sink_ctx *>(client);
    return !ctx->failed && (*ctx->sink)(buf, len) ? static_cast<la_ssize_t>(len) : -1;
}

// The members, then the end of the archive. A failed archive is closed all the same (which frees
// what the library holds), without its end reaching a sink.
int finish_members(archive *a, const std::vector<std::pair<std::string, std::string>> &files, sink_ctx *ctx)
{
    const bool ok = write_members(a, files) == 0;
    if (!ok && ctx != nullptr)
        ctx->failed = true;
    return archive_write_close(a) == ARCHIVE_OK && ok ? 0 : -1;
}

} // namespace

int zarn_archive_create_tgz(const std::string &archive_path,
                            const std::vector<std::pair<std::string, std::string>> &files)
{
    std::unique_ptr<archive, WriteDeleter> a(archive_write_new());
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    if (archive_write_open_filename(a.get(), archive_path.c_str()) != ARCHIVE_OK)
        return -1;
    return finish_members(a.get(), files, nullptr);
}

int zarn_archive_write_tar(const std::vector<std::pair<std::string, std::string>> &files,
                           const std::function<bool(const void *, size_t)> &sink)
{
    sink_ctx ctx{&sink}; // outlives the archive, whose release may still write
    std::unique_ptr<archive, WriteDeleter> a(archive_write_new());
    archive_write_set_format_pax_restricted(a.get());
    if (archive_write_open2(a.get(), &ctx, nullptr, sink_write, nullptr, nullptr) != ARCHIVE_OK)
        return -1;
    return finish_members(a.get(), files, &ctx);
}
