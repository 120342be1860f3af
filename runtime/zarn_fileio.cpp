/*
 * Descriptor-level file helpers: complete writes and sends through one retrying loop, streaming
 * copies, atomic replacement and sorted prefix listings of a directory. zarn_file_write_atomic and
 * the atomic branch of zarn_file_copy both go through replace_atomically, passing a fill callback
 * that writes the content into the temporary's descriptor. zarn_fd owns each descriptor opened
 * here, so every early return closes it.
 */
#include "zarn_fileio.h"

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Copies what is left of in to out; false at a read or write error.
bool copy_stream(int in, int out)
{
    // Reads until end of file rather than trusting a size, so a file whose size reads as 0 still
    // copies whole.
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!zarn_write_all(out, buf.data(), static_cast<size_t>(n)))
            return false;
    }
}

// The replacement behind zarn_file_write_atomic: fill writes the new content into the
// temporary's descriptor and tells whether it all went in.
template <typename Fill> zarn_file_status replace_atomically(const std::string &host, mode_t mode, Fill &&fill)
{
    size_t slash = host.rfind('/');
    // For "a/b.txt" dir is "a" and base "b.txt", giving the temporary "a/.b.txt.tmp<pid>.<n>";
    // "/x" gives dir "/", and a bare "x" gives dir ".".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : host.substr(0, slash));
    std::string base = slash == std::string::npos ? host : host.substr(slash + 1);
    mode_t create_mode = mode != 0 ? mode : 0666;
    // When stat fails, as for a new file, mode stays 0 and no fchmod is done, so the umask applies
    // to create_mode.
    if (mode == 0) {
        struct stat st;
        if (stat(host.c_str(), &st) == 0)
            mode = st.st_mode & 07777;
    }
    // Shared by all threads; with the pid it keeps temporary names apart, and an EEXIST clash
    // takes a fresh number, up to 16 tries, while any other open error returns at once.
    static std::atomic<unsigned> serial{0};
    std::string tmp;
    int f = -1;
    for (int attempt = 0; attempt < 16 && f < 0; ++attempt) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".tmp%d.%u", static_cast<int>(getpid()), serial.fetch_add(1));
        tmp = dir + "/." + base + suffix;
        f = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (f < 0 && errno != EEXIST)
            return zarn_file_status::open_fail;
    }
    if (f < 0)
        return zarn_file_status::open_fail;
    zarn_fd fd(f);
    // fchmod: the umask must not narrow an explicit mode nor the replaced file's.
    bool ok = (mode == 0 || fchmod(fd.get(), mode) == 0) && fill(fd.get()) && fsync(fd.get()) == 0;
    // Close runs even after a failed fill, and its result counts because a delayed write error can
    // surface only there.
    ok = fd.close() && ok;
    if (!ok || rename(tmp.c_str(), host.c_str()) != 0) {
        unlink(tmp.c_str());
        return zarn_file_status::write_fail;
    }
    // Syncing the directory makes the rename itself durable; a failure here is ignored and the
    // result is still ok.
    zarn_fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0)
        fsync(dfd.get());
    return zarn_file_status::ok;
}

} // namespace

void zarn_fd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

bool zarn_fd::close()
{
    // Releasing first leaves fd_ at -1 even when the close fails; with no descriptor held the
    // result is false.
    int fd = release();
    return fd >= 0 && ::close(fd) == 0;
}

namespace {

// Hands all len bytes to out (a write or a send), going on after short and interrupted calls.
template <class Out> bool put_all(Out out, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = out(p, len);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 counts as a failure, so a call that makes no progress cannot loop forever.
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool zarn_write_all(int fd, const void *data, size_t len)
{
    return put_all([fd](const char *p, size_t n) { return write(fd, p, n); }, data, len);
}

bool zarn_send_all(int sock, const void *data, size_t len)
{
    return put_all([sock](const char *p, size_t n) { return send(sock, p, n, MSG_NOSIGNAL); }, data, len);
}

zarn_file_status zarn_file_write_atomic(const std::string &host_path, std::string_view data, mode_t mode)
{
    return replace_atomically(host_path, mode,
                              [data](int fd) { return zarn_write_all(fd, data.data(), data.size()); });
}

zarn_file_status zarn_file_copy(const std::string &from, const std::string &to, const zarn_copy_options &options)
{
    zarn_fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return zarn_file_status::open_fail;
    if (options.atomic)
        return replace_atomically(to, options.mode, [&in](int out) { return copy_stream(in.get(), out); });

    zarn_fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode));
    if (out.get() < 0) {
        // errno is kept across the close so the caller still sees why the destination could not be
        // opened.
        int saved = errno;
        in.reset();
        errno = saved;
        return zarn_file_status::open_fail;
    }
    if (options.set_mode)
        fchmod(out.get(), options.mode);
    bool ok = copy_stream(in.get(), out.get()) && (!options.sync || fsync(out.get()) == 0);
    ok = out.close() && ok;
    return ok ? zarn_file_status::ok : zarn_file_status::write_fail;
}

bool zarn_dir_names_prefixed(const std::string &dir, std::string_view prefix, std::vector<std::string> *out)
{
    out->clear();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    // With prefix ".cfg", ".cfg1" is listed; with "cfg" or an empty prefix, hidden names are
    // skipped.
    const bool hidden = !prefix.empty() && prefix.front() == '.';
    while (const struct dirent *de = readdir(d)) {
        const std::string_view name(de->d_name);
        if (name == "." || name == ".." || (name.front() == '.' && !hidden))
            continue;
        // substr clamps to the name's length, so a name shorter than the prefix simply fails the
        // comparison.
        if (name.substr(0, prefix.size()) == prefix)
            out->emplace_back(name);
    }
    closedir(d);
    std::sort(out->begin(), out->end());
    return true;
}
