// Archives for the fuzz targets of packages and packs, made from a member list the input spells,
// so that mutations change names, kinds and contents rather than break the tar stream: every
// kind of member a tar can hold (files, folders, symbolic and hard links, devices, fifos) and
// archives inside archives (the parts of a bundle).
//
// A list is records of: a kind byte (bits 0-2: 0 file, 1 folder, 2 symbolic link, 3 hard link,
// 4 character device, 5 fifo, 6 a part: a gzip-compressed tar made from the content as a list of
// its own, 7 a file after which the archive breaks off: it is cut to two thirds of its length); a
// name length byte and the name; a content length byte and the content (a link's target, a
// part's list). What the input leaves short ends the list.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_archive {

namespace detail {

inline la_ssize_t put(struct archive *, void *ctx, const void *buf, size_t n)
{
    static_cast<std::string *>(ctx)->append(static_cast<const char *>(buf), n);
    return static_cast<la_ssize_t>(n);
}

} // namespace detail

// The tar (gzip-compressed with gz) of the list in data; parts nest at most depth levels.
inline std::string build(const uint8_t *data, size_t size, bool gz, int depth = 2)
{
    std::string out;
    struct archive *a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gz)
        archive_write_add_filter_gzip(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(a, &out, nullptr, detail::put, nullptr);
    size_t pos = 0;
    bool cut = false;
    auto take = [&](std::string &field) {
        if (pos >= size)
            return false;
        const size_t n = data[pos++];
        if (n > size - pos)
            return false;
        field.assign(reinterpret_cast<const char *>(data + pos), n);
        pos += n;
        return true;
    };
    while (pos < size) {
        const uint8_t kind = data[pos++] & 7;
        std::string name, content;
        if (!take(name) || !take(content))
            break;
        if (kind == 6) {
            const auto *list = reinterpret_cast<const uint8_t *>(content.data());
            content = depth > 0 ? build(list, content.size(), true, depth - 1) : std::string();
        }
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (kind) {
        case 1:
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
            break;
        case 2:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_perm(e, 0777);
            archive_entry_set_symlink(e, content.c_str());
            content.clear();
            break;
        case 3:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_hardlink(e, content.c_str());
            content.clear();
            break;
        case 4:
            archive_entry_set_filetype(e, AE_IFCHR);
            archive_entry_set_perm(e, 0600);
            archive_entry_set_rdev(e, 0x0103);
            content.clear();
            break;
        case 5:
            archive_entry_set_filetype(e, AE_IFIFO);
            archive_entry_set_perm(e, 0600);
            content.clear();
            break;
        default:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            break;
        }
        cut = cut || kind == 7;
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        archive_write_header(a, e);
        if (!content.empty())
            archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    if (cut)
        out.resize(out.size() * 2 / 3);
    return out;
}

// The archive an input gives: its bytes as they stand (raw), or the tar of the list they spell.
inline std::string of_input(const uint8_t *data, size_t size, bool raw, bool gz)
{
    return raw ? std::string(reinterpret_cast<const char *>(data), size) : build(data, size, gz);
}

} // namespace fuzz_archive
