// Descriptor-level file work shared by the runtime: an owning descriptor, complete writes, file
// copies and the atomic replacement that every file which must survive a power cut goes
// through. Paths are host paths (already resolved through zarn_path); nothing here logs.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Owns one descriptor (-1: none) and closes it when it goes.
class zarn_fd {
public:
    zarn_fd() = default;
    explicit zarn_fd(int fd) : fd_(fd) {}
    ~zarn_fd() { reset(); }
    zarn_fd(zarn_fd &&other) noexcept : fd_(other.release()) {}
    zarn_fd &operator=(zarn_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    zarn_fd(const zarn_fd &) = delete;
    zarn_fd &operator=(const zarn_fd &) = delete;

    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (its result unseen) and takes fd instead.
    void reset(int fd = -1);
    // Closes now and tells whether the close succeeded: a delayed write error shows here.
    bool close();

private:
    int fd_ = -1;
};

// Owns one FILE (closed when it goes).
struct zarn_file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using zarn_file_ptr = std::unique_ptr<FILE, zarn_file_closer>;

// Writes all len bytes, going on after short and interrupted writes; false at the first error.
bool zarn_write_all(int fd, const void *data, size_t len);
// The same on a connected socket, without SIGPIPE when the peer has gone (the error comes back
// as false instead).
bool zarn_send_all(int sock, const void *data, size_t len);

enum class zarn_file_status { ok, open_fail, write_fail };

// Replaces the file at host_path with data: a new hidden file beside it (".<name>.tmp<pid>.<n>",
// which no listing, glob or backup count sees), synced, renamed over the old one, then the
// directory synced. A reader or a power cut sees the old content or the new, never a part.
// mode 0 keeps the mode of the file being replaced (a new file gets 0666 less the umask, as
// fopen would give it). open_fail: no temporary could be made (errno tells why); write_fail:
// writing, syncing or renaming failed, and the temporary is gone again.
zarn_file_status zarn_file_write_atomic(const std::string &host_path, std::string_view data, mode_t mode);

struct zarn_copy_options {
    // Mode of a destination that is created; with `atomic`, the mode of the new file (0 keeps
    // the replaced file's, as zarn_file_write_atomic).
    mode_t mode = 0644;
    // Also gives an existing destination that mode.
    bool set_mode = false;
    // Syncs the destination before it is closed.
    bool sync = false;
    // Replaces the destination as zarn_file_write_atomic does (always synced).
    bool atomic = false;
};

// Copies the bytes of from over to (from may be a /proc file whose size reads as 0). Without
// `atomic` the destination is truncated and written in place. open_fail: either file could not
// be opened (errno tells why); write_fail: reading, writing, syncing or closing failed.
zarn_file_status zarn_file_copy(const std::string &from, const std::string &to, const zarn_copy_options &options);

// The names of dir's entries that begin with prefix, in name order, as the shell's "prefix*" glob
// picks them: hidden names only when prefix itself begins with '.'. False when dir cannot be
// read (errno tells why; ENOENT for a directory that is not there).
bool zarn_dir_names_prefixed(const std::string &dir, std::string_view prefix, std::vector<std::string> *out);
