// How far each log has been copied is kept per log name in memory (a restart copies the logs
// from their start again, as a shrunk log is). Blocks are read with pread at that offset, so
// the program writing the log is never disturbed, and each block file is created exclusively:
// two blocks cut in the same second get distinct names instead of one replacing the other.
#include "zarn_log_cut.h"

#include "zarn_fileio.h"
#include "zarn_path.h"
#include "zarn_process.h"
#include "zarn_utils.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kLogs[] = {"zarn_hc_demo_zarn.log", "zarn_hc_cmd-linux-arm.log", "zarn_hc_ota.log",
                                 "zarn_hc_test.log"};
constexpr unsigned kPauseSeconds = 5;

std::mutex g_lock;
std::map<std::string, off_t> g_copied; // log name -> bytes already cut into blocks

// Reads exactly size bytes at offset; false on a short read.
bool read_block(int fd, off_t offset, char *buf, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, buf + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Writes the block into a new file of the backup folder named after base and stamp.
bool write_block(const std::string &base, const std::string &stamp, const char *data, size_t size)
{
    const std::string dir = zarn_path(ZARN_LOG_CUT_BACKUP_DIR);
    for (int n = 0; n < 1000; ++n) {
        const std::string name = base + "-" + stamp + (n == 0 ? "" : "-" + std::to_string(n)) + ".log";
        zarn_fd fd(open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0 && errno == EEXIST)
            continue;
        if (fd.get() < 0)
            return false;
        if (zarn_write_all(fd.get(), data, size))
            return true;
        unlink((dir + "/" + name).c_str());
        return false;
    }
    return false;
}

void *log_cut_thread(void *)
{
    create_directories(ZARN_LOG_CUT_BACKUP_DIR);
    for (;;) {
        for (const char *log : kLogs) {
            while (zarn_log_cut_backup_full())
                sleep(kPauseSeconds);
            zarn_log_cut_file(log, time(nullptr));
            sleep(kPauseSeconds);
        }
    }
    return nullptr;
}

} // namespace

bool zarn_log_cut_backup_full(void)
{
    DIR *d = opendir(zarn_path(ZARN_LOG_CUT_BACKUP_DIR).c_str());
    if (d == nullptr)
        return false;
    int files = 0;
    while (const dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && e->d_type != DT_DIR)
            ++files;
    closedir(d);
    return files >= ZARN_LOG_CUT_BACKUP_MAX;
}

int zarn_log_cut_file(const char *name, time_t now)
{
    if (name == nullptr || !zarn_path_stays_inside(name))
        return -1;
    std::lock_guard<std::mutex> lk(g_lock);
    off_t &copied = g_copied[name];
    zarn_fd fd(open(zarn_path(std::string(ZARN_LOG_CUT_DIR) + name).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return 0; // no such log yet
    if (st.st_size < copied)
        copied = 0; // cut short (rotated or emptied): from its start again
    std::string base(name);
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".log") == 0)
        base.resize(base.size() - 4);
    const std::string stamp = zarn_local_time_format(now, "%Y-%m-%dT%H-%M-%S");
    std::vector<char> block(ZARN_LOG_CUT_BLOCK);
    int blocks = 0;
    while (st.st_size - copied >= static_cast<off_t>(ZARN_LOG_CUT_BLOCK) && !zarn_log_cut_backup_full()) {
        if (!read_block(fd.get(), copied, block.data(), block.size()))
            break;
        if (!write_block(base, stamp, block.data(), block.size()))
            return -1;
        copied += static_cast<off_t>(ZARN_LOG_CUT_BLOCK);
        ++blocks;
    }
    return blocks;
}

void zarn_log_cut_reset_for_test(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_copied.clear();
}

int log_cut_service(void)
{
    pthread_t tid;
    return zarn_pthread_create_detach(&tid, nullptr, log_cut_thread, nullptr, "log_cut_service");
}
