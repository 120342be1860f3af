// The queues live in the process (see zarn_queue.h); what is left here is their naming. The
// start-up still owns a key directory, as the box's tools and scripts expect, and each
// (directory, project id) pair gets its own identifier. No kernel queue is used, so the
// kernel's queue limit is only printed, never written.
#include "zarn_queue.h"

#include "zarn_path.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

struct queue_names {
    std::mutex lock;
    std::map<std::pair<std::string, int>, int> ids;
    int next_id = 1;
};

// Never destroyed: a late zarn_queue_create during process exit must not meet a dead map.
queue_names &names()
{
    static queue_names *n = new queue_names();
    return *n;
}

} // namespace

void zarn_queue_init(void)
{
    const std::string dir = zarn_path(ZARN_QUEUE_PATH);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec)))
        fs::remove_all(dir, ec);
    {
        // Identifiers handed out before the reset belong to the removed directory.
        queue_names &n = names();
        std::lock_guard<std::mutex> lk(n.lock);
        n.ids.clear();
    }
    // The command text that raises the kernel's queue byte limit on the box, printed as a log line
    // of its own; the queues here live in the process, so no limit needs raising.
    ZARN_LOGI("%s\n", "echo 163840 > /proc/sys/kernel/msgmnb ");
}

int zarn_queue_create(const char *path, int id)
{
    if (path == nullptr || path[0] == '\0') {
        ZARN_LOGE("<ZARN_ERR_INVALID_ARG> !(%s)\n", "path");
        return -1;
    }
    const std::string dir = zarn_path(path);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        ZARN_LOGW("'%s' is not exist!", path);
        // Parents exist on the box; under a test root they may not yet.
        std::error_code ec;
        fs::path parent = fs::path(dir).parent_path();
        if (!parent.empty())
            fs::create_directories(parent, ec);
        if (mkdir(dir.c_str(), 0700) != 0) {
            ZARN_LOGW("create '%s' path is fail!", path);
            return -1;
        }
        chmod(dir.c_str(), 0700); // whatever the umask
    } else if (access(dir.c_str(), R_OK | W_OK) != 0) {
        ZARN_LOGW("'%s' has insufficient permissions!", path);
        return -1;
    }

    int qid;
    {
        queue_names &n = names();
        std::lock_guard<std::mutex> lk(n.lock);
        auto key = std::make_pair(std::string(path), id);
        auto it = n.ids.find(key);
        if (it != n.ids.end()) {
            qid = it->second;
        } else {
            qid = n.next_id++;
            n.ids.emplace(std::move(key), qid);
        }
    }
    ZARN_LOGI("%s queue is success! queue_id : %d", path, qid);
    return qid;
}

int zarn_queue_delete(int qid)
{
    queue_names &n = names();
    std::lock_guard<std::mutex> lk(n.lock);
    for (auto it = n.ids.begin(); it != n.ids.end(); ++it) {
        if (it->second == qid) {
            n.ids.erase(it);
            return 0;
        }
    }
    ZARN_LOGW("if %d queue delete is fail!", qid);
    return -1;
}
