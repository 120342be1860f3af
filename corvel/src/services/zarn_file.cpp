// How it works. A backup saves /data/taldero (its top-level files and the folders init, data and
// configs) as one archive that outlives the firmware, so its format is the box's own: a tar of
// two members, home/root/backup/backup.tar and its md5sum line backup.tar.md5, where backup.tar
// is "openssl des3 -salt -pbkdf2" (the default key as pass phrase) over a tar of the folder
// home/root/backup/taldero/. Everything is done in-process: the data tree streams through the
// tar writer into the cipher into the file, so the key never reaches a command line or the log
// and no file name meets a shell.
//
// A restore changes nothing until the whole archive has been checked: it is unpacked into the
// staging folder (members checked on the way: the outer archive may only hold the two members),
// the digest compared, backup.tar decrypted and unpacked there as well. Only then is Redis
// stopped and the data directory's content replaced, by preparing every new top-level entry
// beside the old ones (inside the data directory, so the swaps are renames) and swapping them;
// a failed rename puts back what was swapped. The product record's restore flag, which ends the
// request engine, is set only for that last step.
//
// One backup or restore runs at a time: the activity (host_bk_status) is claimed with a
// compare-and-swap by the thread that wants it and released when it ends. The restart schedule
// reads get_backup_status, which says busy for both.
#include "zarn_file.h"

#include "bus/zarn_event_publish.h"
#include "bus/zarn_uds_host.h"
#include "core/device_handle.h"
#include "core/zarn_host_status.h"
#include "core/zarn_request_engine.h"
#include "services/zarn_app_clock.h"
#include "services/zarn_sd_service.h"

#include "zarn_archive.h"
#include "zarn_command.h"
#include "zarn_des3.h"
#include "zarn_fileio.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_utils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char kDataDir[] = "/data/taldero";
constexpr const char kBackupDir[] = "/home/root/backup";
constexpr const char kRestoreDir[] = "/home/root/restore";
constexpr const char kSuffix[] = "_backup.tar";
constexpr const char kInnerName[] = "home/root/backup/backup.tar";
constexpr const char kMd5Name[] = "home/root/backup/backup.tar.md5";
constexpr const char kCopyName[] = "home/root/backup/taldero";
// The folders of the data directory saved whole, beside its top-level files.
constexpr const char *kSavedFolders[] = {"init", "data", "configs"};
// Where a restore prepares the new entries of the data directory and keeps the old ones until
// the swap is done.
constexpr const char kStageName[] = ".restore";

struct backup_state {
    std::atomic<int> backing_status{BACKUP_IDLE};
    std::atomic<int> host_bk_status{HOST_BK_IDLE};
    std::atomic<bool> uploading{false};
    std::mutex lock;
    restore_params_t restore_param{}; // under lock
    // Worker threads running, for tests that wait for the end.
    std::mutex workers_lock;
    std::condition_variable workers_cv;
    int workers = 0;
    std::atomic<unsigned> pause_unit_ms{1000};
};

backup_state &bs()
{
    static backup_state s;
    return s;
}

void pause_units(unsigned n)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<uint64_t>(bs().pause_unit_ms.load()) * n));
}

void worker_begin(void)
{
    std::lock_guard<std::mutex> lk(bs().workers_lock);
    ++bs().workers;
}

void worker_end(void)
{
    std::lock_guard<std::mutex> lk(bs().workers_lock);
    --bs().workers;
    bs().workers_cv.notify_all();
}

std::string pass_phrase(void)
{
    std::string key = product_get_copy(product_get_default_key);
    return key.empty() ? zarn_default_aes_key() : key;
}

bool is_dir(const std::string &host_path)
{
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(host_path, ec));
}

bool exists(const std::string &host_path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(host_path, ec));
}

// Removes everything inside the folder (host path), keeping the folder; creates it when missing.
void empty_folder(const std::string &host_dir)
{
    std::error_code ec;
    fs::create_directories(host_dir, ec);
    for (const auto &e : fs::directory_iterator(host_dir, ec))
        fs::remove_all(e.path(), ec);
}

// Folder names (box paths) made into the log's command forms.
void log_clean(const char *box_dir)
{
    ZARN_LOGI("BACKUP file clean is [rm -r %s/*]\n", box_dir);
}

// ---- making the archive ----

// The members of the saved copy of the data directory: its top-level regular files and the
// folders init, data and configs with everything in them. Links and special files are not
// saved (a restore would refuse them).
std::vector<std::pair<std::string, std::string>> data_members(const std::string &data)
{
    std::vector<std::pair<std::string, std::string>> members;
    const std::string base = std::string(kCopyName) + "/";
    members.emplace_back(data, base);
    std::error_code ec;
    std::vector<fs::directory_entry> top;
    for (const auto &e : fs::directory_iterator(data, ec))
        top.push_back(e);
    std::sort(top.begin(), top.end());
    for (const auto &e : top) {
        if (e.is_regular_file(ec) && !e.is_symlink(ec))
            members.emplace_back(e.path().string(), base + e.path().filename().string());
    }
    for (const char *folder : kSavedFolders) {
        const fs::path dir = fs::path(data) / folder;
        if (!is_dir(dir.string()))
            continue;
        members.emplace_back(dir.string(), base + folder + "/");
        std::vector<fs::path> inside;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            inside.push_back(it->path());
        std::sort(inside.begin(), inside.end());
        for (const fs::path &p : inside) {
            const fs::file_status st = fs::symlink_status(p, ec);
            const std::string name = base + p.lexically_relative(data).string();
            if (fs::is_directory(st))
                members.emplace_back(p.string(), name + "/");
            else if (fs::is_regular_file(st))
                members.emplace_back(p.string(), name);
            else
                ZARN_LOGW("%s is no regular file, not saved\n", p.c_str());
        }
    }
    return members;
}

// Streams the tar of the data directory through the cipher into backup.tar; its MD5 in md5.
bool write_encrypted_copy(const std::string &out_path, std::string &md5)
{
    zarn_fd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) != 1)
        return false;
    zarn_des3_stream cipher;
    const bool begun = cipher.begin_encrypt(pass_phrase(), [&](const void *data, size_t len) {
        return EVP_DigestUpdate(digest.get(), data, len) == 1 && zarn_write_all(out.get(), data, len);
    });
    if (!begun)
        return false;
    const int rc = zarn_archive_write_tar(data_members(zarn_path(kDataDir)),
                                          [&](const void *data, size_t len) { return cipher.update(data, len); });
    if (rc != 0 || !cipher.finish() || fsync(out.get()) != 0 || !out.close())
        return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(digest.get(), md, &n) != 1)
        return false;
    md5.clear();
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", md[i]);
        md5 += two;
    }
    return true;
}

// Core dumps at the top of the data directory are not worth saving.
void remove_core_dumps(void)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(zarn_path(kDataDir), ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".core") == 0)
            fs::remove_all(e.path(), ec);
    }
}

// ---- checking and unpacking an archive ----

// The md5sum line of backup.tar must name its digest first: 32 hex digits and a blank, then
// the path (which begins with "/").
bool md5_line_ok(const std::string &text, const std::string &actual)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        ZARN_LOGW("result failed ;%s\n", text.c_str());
        return false;
    }
    const std::string head = text.substr(0, slash);
    ZARN_LOGI("read md5sum %s\n", head.c_str());
    if (head.size() < 33 || head[32] != ' ')
        return false;
    for (size_t i = 0; i < 32; ++i)
        if (!isxdigit(static_cast<unsigned char>(head[i])) ||
            tolower(static_cast<unsigned char>(head[i])) != actual[i])
            return false;
    return true;
}

bool check_digest(const std::string &staging)
{
    const std::string md5_path = staging + "/" + kMd5Name;
    const std::string tar_path = staging + "/" + kInnerName;
    if (!exists(md5_path) || !exists(tar_path)) {
        ZARN_LOGW("%s isn't exit\n", (std::string(kRestoreDir) + "/" + kMd5Name).c_str());
        return false;
    }
    zarn_file_ptr f(fopen(md5_path.c_str(), "rb"));
    char line[256] = {0};
    if (!f || fgets(line, sizeof line, f.get()) == nullptr) {
        ZARN_LOGW("%s isn't exit\n", (std::string(kRestoreDir) + "/" + kMd5Name).c_str());
        return false;
    }
    std::string actual;
    if (!zarn_md5_file_hex(tar_path, actual) || !md5_line_ok(line, actual)) {
        ZARN_LOGW("zarn_file_md5_verify failed\n");
        return false;
    }
    return true;
}

// The bounds of unpacking an uncompressed tar (host path): its members cannot hold more than
// the file does, and each takes a header block of 512 bytes at least. A tar that would unpack
// to more (a compressed one) is refused.
zarn_archive_limits_t tar_bounds(const std::string &tar)
{
    std::error_code ec;
    const uintmax_t size = fs::file_size(tar, ec);
    zarn_archive_limits_t limits;
    limits.max_total_bytes = ec ? 0 : size;
    limits.max_members = ec ? 0 : static_cast<size_t>(size / 512);
    return limits;
}

// Unpacks the archive (host path) into the staging folder and checks it through; true when
// <staging>/home/root/backup/taldero holds the data to restore.
bool unpack_checked(const std::string &archive, const std::string &staging)
{
    std::error_code ec;
    fs::remove_all(staging + "/home", ec);
    // The outer archive holds the two members and nothing else; nothing lands otherwise.
    const auto backup_member = [](const std::string &name) {
        if (name == kInnerName || name == kMd5Name)
            return true;
        ZARN_LOGW("member %s is no part of a backup\n", name.c_str());
        return false;
    };
    if (zarn_archive_extract(archive, staging, nullptr, tar_bounds(archive), backup_member) != 0) {
        ZARN_LOGW("%s unpack failed\n", archive.c_str());
        return false;
    }
    if (!check_digest(staging))
        return false;
    const std::string plain = staging + "/.backup.plain.tar";
    ZARN_LOGI("unpack command:%s\n", "des3 -d -pbkdf2 -salt /home/root/restore/home/root/backup/backup.tar | tar x");
    // The saved copy is all the inner tar may hold.
    const auto copy_member = [](const std::string &name) {
        const std::string base = std::string(kCopyName) + "/";
        return name == kCopyName || name.compare(0, base.size(), base) == 0;
    };
    const bool ok = zarn_des3_decrypt_file(staging + "/" + kInnerName, plain, pass_phrase()) == 0 &&
                    zarn_archive_extract(plain, staging, nullptr, tar_bounds(plain), copy_member) == 0;
    unlink(plain.c_str());
    if (!ok) {
        ZARN_LOGW("%s unpack failed\n", (std::string(kRestoreDir) + "/" + kInnerName).c_str());
        return false;
    }
    if (!is_dir(staging + "/" + kCopyName)) {
        ZARN_LOGW("%s isn't exit\n", (std::string(kRestoreDir) + "/" + kCopyName).c_str());
        return false;
    }
    return true;
}

// ---- replacing the data directory's content ----

bool copy_one_file(const fs::path &from, const fs::path &to)
{
    struct stat st {};
    if (stat(from.c_str(), &st) != 0)
        return false;
    zarn_copy_options opt;
    opt.mode = st.st_mode & 0777;
    opt.set_mode = true;
    opt.sync = true;
    return zarn_file_copy(from.string(), to.string(), opt) == zarn_file_status::ok;
}

// Copies the tree from over to (folders created, files and links replaced), as "cp -r from/. to"
// would.
bool copy_tree(const fs::path &from, const fs::path &to)
{
    std::error_code ec;
    fs::create_directories(to, ec);
    if (!is_dir(to.string()))
        return false;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path target = to / it->path().lexically_relative(from);
        const fs::file_status st = fs::symlink_status(it->path(), ec);
        if (fs::is_directory(st)) {
            if (is_dir(target.string()))
                continue;
            fs::remove_all(target, ec);
            if (!fs::create_directory(target, ec))
                return false;
        } else {
            // Whatever stands at the target goes first: a copy never writes through a link.
            std::error_code gone;
            fs::remove_all(target, gone);
            if (fs::is_symlink(st))
                fs::copy_symlink(it->path(), target, ec); // kept as it is in what is merged
            else if (fs::is_regular_file(st) && !copy_one_file(it->path(), target))
                return false;
        }
    }
    return !ec;
}

void sync_dir(const std::string &dir)
{
    zarn_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        fsync(fd.get());
}

struct swap_step {
    std::string from, to;
};

// What the restore does to the data directory, as the box always did it (stop Redis, remove the
// top-level sqlite2* files, empty data, copy the saved folder over the data directory), with
// every new entry made first and swapped in by renames. 0, or -1 with the directory as it was.
int replace_data(const std::string &copy, const std::string &data)
{
    const std::string stage = data + "/" + kStageName;
    std::error_code ec;
    fs::remove_all(stage, ec);
    fs::create_directories(stage + "/new", ec);
    fs::create_directories(stage + "/old", ec);

    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(copy, ec))
        if (e.path().filename() != kStageName)
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    bool ready = !ec;
    for (const std::string &name : names) {
        const fs::path from = fs::path(copy) / name;
        const fs::path fresh = fs::path(stage) / "new" / name;
        if (is_dir(from.string())) {
            // Folders are merged into what is there, except data, which is replaced whole.
            const fs::path current = fs::path(data) / name;
            if (name != "data" && is_dir(current.string()))
                ready = ready && copy_tree(current, fresh);
            ready = ready && copy_tree(from, fresh);
        } else {
            ready = ready && copy_one_file(from, fresh);
        }
    }
    std::vector<std::string> gone;
    for (const auto &e : fs::directory_iterator(data, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("sqlite2", 0) == 0 && !e.is_directory(ec) &&
            std::find(names.begin(), names.end(), name) == names.end())
            gone.push_back(name);
    }
    if (!ready) {
        ZARN_LOGW("restore copy of %s failed: %s\n", copy.c_str(), strerror(errno));
        fs::remove_all(stage, ec);
        return -1;
    }

    const int stopped = zarn_run_argv({"systemctl", "stop", "redis"});
    if (stopped != 0) {
        ZARN_LOGW("systemctl stop redis failed: %d\n", stopped);
        fs::remove_all(stage, ec);
        return -1;
    }
    std::vector<swap_step> done;
    bool ok = true;
    auto move = [&](const std::string &from, const std::string &to) {
        if (ok && rename(from.c_str(), to.c_str()) == 0) {
            done.push_back({from, to});
            return;
        }
        if (ok)
            ZARN_LOGW("rename %s to %s failed: %s\n", from.c_str(), to.c_str(), strerror(errno));
        ok = false;
    };
    for (const std::string &name : names) {
        const std::string target = data + "/" + name;
        if (exists(target))
            move(target, stage + "/old/" + name);
        move(stage + "/new/" + name, target);
    }
    for (const std::string &name : gone)
        move(data + "/" + name, stage + "/old/" + name);
    if (!ok) {
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            rename(it->to.c_str(), it->from.c_str());
    }
    sync_dir(data);
    fs::remove_all(stage, ec);
    return ok ? 0 : -1;
}

// ---- the threads ----

void publish_outcome(const char *name, bool success)
{
    event_host_publish(name, success ? "success" : "fail", 0);
}

// Claims the activity for a backup; false (and why in the log) while another one runs.
bool claim_backup(void)
{
    int expected = HOST_BK_IDLE;
    if (bs().host_bk_status.compare_exchange_strong(expected, HOST_BK_BACKUP)) {
        bs().backing_status = BACKUP_BUSY;
        return true;
    }
    if (expected == HOST_BK_BACKUP)
        ZARN_LOGW("host is backuping,not handling\n");
    else
        ZARN_LOGW("host is restoring,not handling\n");
    return false;
}

int archive_count(const char *box_dir)
{
    int n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(zarn_path(box_dir), ec))
        if (e.is_regular_file(ec) && zarn_backup_archive_name_ok(e.path().filename().c_str()))
            ++n;
    return n;
}

void *host_backup_oper_thread(void *arg)
{
    const int type = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    if (!claim_backup()) {
        worker_end();
        return nullptr;
    }
    int sd = -1;
    int web = -1;
    bool web_ran = false;
    if (type == 0) {
        sd = zarn_sd_backup_handle();
        web = host_data_file_upload_block(archive_count(kBackupDir) == 0 ? 1 : 0);
        web_ran = true;
        if (sd == 0 && web == 0)
            event_host_publish("needBackup", "ok", 0);
    } else if (type == 1) {
        sd = zarn_sd_backup_handle();
    } else if (type == 2) {
        web = host_data_file_upload_block(1);
        web_ran = true;
    }
    publish_outcome("backup", sd == 0 || (web_ran && web == 0));
    bs().backing_status = BACKUP_FREE;
    log_clean(kBackupDir);
    empty_folder(zarn_path(kBackupDir));
    bs().host_bk_status = HOST_BK_IDLE;
    worker_end();
    return nullptr;
}

// Reports a failed restore as its order asks.
void restore_failed(int touch)
{
    publish_outcome("restore", false);
    if (touch == 1) {
        cloud_backup_result(500, get_restore_file_id());
    } else if (touch == 2) {
        update_host_mqtt_status(0, 1);
        pause_units(3);
        product_set_restore_download(3);
        update_host_mqtt_status(3, 1);
    }
}

// After a successful restore: announce it, come back unactivated, take the broker's database
// from the archive once the broker is down (it writes its own when it stops), then reboot.
void restore_succeeded(int touch)
{
    publish_outcome("restore", true);
    if (touch == 1)
        cloud_backup_result(200, get_restore_file_id());
    else if (touch == 2)
        update_host_mqtt_status(2, 1);
    product_set_resotre_status(true);
    product_set_activation(0, 1);
    pause_units(3);
    zarn_run_argv({"systemctl", "stop", "mosquitto"});
    pause_units(1);
    const std::string db = zarn_path(std::string(kRestoreDir) + "/" + kCopyName + "/data/mosquitto.db");
    if (exists(db)) {
        zarn_copy_options opt;
        opt.atomic = true;
        if (zarn_file_copy(db, zarn_path(std::string(kDataDir) + "/data/mosquitto.db"), opt) != zarn_file_status::ok)
            ZARN_LOGW("mosquitto.db copy failed\n");
    }
    pause_units(1);
    empty_folder(zarn_path(kRestoreDir));
    zarn_reboot();
}

// The archive of a restore from the card: the card must be there and hold one.
std::string choose_card_archive(void)
{
    if (zarn_sd_check() != 0) {
        ZARN_LOGW("haven't sd card\n");
        return "";
    }
    const char *card = zarn_sd_object()->mnt_path;
    if (archive_count(card) <= 0) {
        ZARN_LOGW("haven't %s/%s files \n", card, kSuffix);
        return "";
    }
    char name[128];
    if (file_filter_newest(card, kSuffix, name, sizeof name, 1) == 0) {
        ZARN_LOGW("file_filter_newest get failed\n");
        return "";
    }
    ZARN_LOGI("waitting restore file name : %s\n", name);
    return name;
}

std::string choose_downloaded_archive(void)
{
    if (http_post_download_restore_file() != 0) {
        ZARN_LOGW("restore file download failed\n");
        return "";
    }
    char name[128];
    if (archive_count(kRestoreDir) <= 0 || file_filter_newest(kRestoreDir, kSuffix, name, sizeof name, 1) == 0) {
        ZARN_LOGW("%s path havn not backup.tar file?????\n", kRestoreDir);
        return "";
    }
    ZARN_LOGI("waitting restore file name : %s\n", name);
    return name;
}

void *host_restore_oper_thread(void *)
{
    restore_params_t p;
    {
        std::lock_guard<std::mutex> lk(bs().lock);
        p = bs().restore_param;
    }
    create_directories(kRestoreDir);
    int rc = -1;
    const std::string name = p.restore_type == 1 ? choose_card_archive() : choose_downloaded_archive();
    if (!name.empty())
        rc = host_restore_oper(name.c_str(), p.restore_type == 1 ? 1 : 0);
    if (rc == 0) {
        restore_succeeded(p.restore_touch);
    } else {
        restore_failed(p.restore_touch);
    }
    empty_folder(zarn_path(kRestoreDir));
    product_set_resotre_status(false);
    bs().host_bk_status = HOST_BK_IDLE;
    worker_end();
    return nullptr;
}

} // namespace

int zarn_backup_nblocking(int type)
{
    worker_begin();
    pthread_t tid;
    const int rc = zarn_pthread_create_detach(&tid, nullptr, host_backup_oper_thread,
                                              reinterpret_cast<void *>(static_cast<intptr_t>(type)),
                                              "host_backup_oper_thread");
    if (rc != 0)
        worker_end();
    return rc;
}

int zarn_sd_restore_nblocking(int type, int touch)
{
    if (bs().host_bk_status.load() != HOST_BK_IDLE) {
        ZARN_LOGW("restore busy\n");
        return -1;
    }
    if (product_get_resotre_status()) {
        ZARN_LOGW("it's restoring now!!\n");
        return -1;
    }
    int expected = HOST_BK_IDLE;
    if (!bs().host_bk_status.compare_exchange_strong(expected, HOST_BK_RESTORE)) {
        ZARN_LOGW("restore busy\n");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(bs().lock);
        bs().restore_param.restore_touch = touch;
        bs().restore_param.restore_type = type;
    }
    worker_begin();
    pthread_t tid;
    const int rc = zarn_pthread_create_detach(&tid, nullptr, host_restore_oper_thread, nullptr,
                                              "host_restore_oper_thread");
    if (rc != 0) {
        bs().host_bk_status = HOST_BK_IDLE;
        worker_end();
    }
    return rc;
}

backup_state_t get_backup_status(void)
{
    if (bs().host_bk_status.load() != HOST_BK_IDLE)
        return BACKUP_BUSY;
    return static_cast<backup_state_t>(bs().backing_status.load());
}

bool zarn_backup_busy(void) { return bs().host_bk_status.load() != HOST_BK_IDLE; }

int zarn_backup_host_status(void) { return bs().host_bk_status.load(); }

bool zarn_backup_archive_name_ok(const char *name)
{
    if (name == nullptr || !isdigit(static_cast<unsigned char>(name[0])))
        return false;
    size_t i = 0;
    while (isdigit(static_cast<unsigned char>(name[i])))
        ++i;
    return strcmp(name + i, kSuffix) == 0;
}

int filename_backup_create(char *buf, size_t size)
{
    if (buf == nullptr || size <= 32)
        return 0;
    const int n = snprintf(buf, size, "%ld%s", static_cast<long>(zarn_app_now()), kSuffix);
    return n > 0 && static_cast<size_t>(n) < size ? n : 0;
}

int file_filter_newest(const char *folder, const char *filter, char *out, size_t size, int newest)
{
    if (folder == nullptr || filter == nullptr || out == nullptr || size == 0)
        return 0;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(zarn_path(folder), ec))
        if (e.is_regular_file(ec))
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::string *best = nullptr;
    unsigned long long best_number = 0;
    for (const std::string &name : names) {
        const size_t cut = name.find('_');
        if (name.find(filter) == std::string::npos || cut == std::string::npos || cut == 0 || cut > 19 ||
            !std::all_of(name.begin(), name.begin() + static_cast<long>(cut),
                         [](char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }))
            continue;
        const unsigned long long number = strtoull(name.c_str(), nullptr, 10);
        if (best == nullptr || (newest ? number > best_number : number < best_number)) {
            best = &name;
            best_number = number;
        }
    }
    if (best == nullptr || best->size() >= size)
        return 0;
    memcpy(out, best->c_str(), best->size() + 1);
    return static_cast<int>(best->size());
}

int host_file_compress(const char *name)
{
    remove_core_dumps();
    if (name == nullptr) {
        ZARN_LOGW("filename is NULL\n");
        return -1;
    }
    if (strchr(name, '/') != nullptr || name[0] == '\0' || name[0] == '.') {
        ZARN_LOGW("%s is no archive name\n", name);
        return -1;
    }
    const std::string dir = zarn_path(kBackupDir);
    log_clean(kBackupDir);
    empty_folder(dir);
    const std::string inner = dir + "/backup.tar";
    const std::string md5_file = dir + "/backup.tar.md5";
    const std::string archive = dir + "/" + name;
    const std::string partial = dir + "/." + name + ".part";
    ZARN_LOGI("BACKUP Commad is [%s]\n",
              "copy /data/taldero (files, init, data, configs) | tar | des3 -salt -pbkdf2 > /home/root/backup/backup.tar");
    std::string md5;
    bool ok = write_encrypted_copy(inner, md5);
    if (ok) {
        ZARN_LOGI("create md5 cmd is [md5sum %s/backup.tar > %s/backup.tar.md5]\n", kBackupDir, kBackupDir);
        const std::string line = md5 + "  " + kBackupDir + "/backup.tar\n";
        ok = zarn_file_write_atomic(md5_file, line, 0644) == zarn_file_status::ok;
        if (!ok) {
            ZARN_LOGW("%s/backup.tar.md5 is not exist\n", kBackupDir);
        } else {
            ZARN_LOGI("%s/backup.tar.md5 is created\n", kBackupDir);
            // The line names the box path of backup.tar, so it is checked as a restore checks it.
            std::string actual;
            ok = zarn_md5_file_hex(inner, actual) && md5_line_ok(line, actual);
        }
    }
    if (ok) {
        zarn_fd out(open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ok = out.get() >= 0 &&
             zarn_archive_write_tar({{inner, kInnerName}, {md5_file, kMd5Name}},
                                    [&](const void *data, size_t len) { return zarn_write_all(out.get(), data, len); }) ==
                 0 &&
             fsync(out.get()) == 0 && out.close() && rename(partial.c_str(), archive.c_str()) == 0;
    }
    ZARN_LOGI("deleting cmd is rm %s/backup.tar %s/backup.tar.md5\n", kBackupDir, kBackupDir);
    unlink(inner.c_str());
    unlink(md5_file.c_str());
    unlink(partial.c_str());
    if (!ok || !exists(archive)) {
        ZARN_LOGW("%s/%s created error\n", kBackupDir, name);
        return -1;
    }
    return 0;
}

int zarn_sd_backup_handle(void)
{
    int rc = -1;
    sd_class_t *sd = zarn_sd_object();
    if (zarn_sd_check() != 0) {
        ZARN_LOGW("haven't sd card\n");
    } else {
        // Keep at most three old archives beside the new one.
        sd_lock();
        for (int count = archive_count(sd->mnt_path); count >= 4;) {
            char oldest[128];
            if (file_filter_newest(sd->mnt_path, kSuffix, oldest, sizeof oldest, 0) == 0)
                break;
            ZARN_LOGI("rm %s/%s\n", sd->mnt_path, oldest);
            unlink(zarn_path(std::string(sd->mnt_path) + "/" + oldest).c_str());
            const int after = archive_count(sd->mnt_path);
            if (after >= count) {
                ZARN_LOGW("the numbers isn't reduce after remove\n");
                break;
            }
            count = after;
        }
        sd_unlock();
        char name[64];
        if (filename_backup_create(name, sizeof name) > 0) {
            ZARN_LOGI("waitting backup file name : %s\n", name);
            if (host_file_compress(name) != 0) {
                ZARN_LOGW("%s isn't exit or time out\n", name);
            } else {
                int idle = SD_IDLE;
                if (!sd->oper.compare_exchange_strong(idle, SD_WRITE)) {
                    ZARN_LOGW("sd card is busy\n");
                } else {
                    char dir[] = "/home/root/backup";
                    rc = sd->write(name, strlen(name), dir);
                    sd->oper = SD_IDLE;
                }
                if (rc == 0) {
                    ZARN_LOGI("sd_bk_write success\n");
                    ZARN_LOGI("backup successful\n");
                    pause_units(3);
                } else {
                    ZARN_LOGW("sd_bk_write failed\n");
                }
            }
        }
    }
    publish_outcome("sdBackup", rc == 0);
    return rc;
}

int host_data_file_upload_block(int make_archive)
{
    bool idle = false;
    if (!bs().uploading.compare_exchange_strong(idle, true)) {
        ZARN_LOGW("It's uploading!!!\n");
        return -1;
    }
    struct release {
        ~release() { bs().uploading = false; }
    } release_upload;
    const int active = product_get_active_status();
    if (active != 1) {
        ZARN_LOGW("host isn't actived AND is_actived is %d\n", active);
        return -1;
    }
    const int sw = product_get_cloud_backup_sw();
    if (sw != 1) {
        ZARN_LOGW("host cloudBckupSw is %d\n", sw);
        return -1;
    }
    if (make_archive) {
        char name[64];
        if (filename_backup_create(name, sizeof name) == 0) {
            ZARN_LOGW("upload filename create failed\n");
            return -1;
        }
        if (host_file_compress(name) != 0) {
            ZARN_LOGW("compress failed!\n");
            return -1;
        }
    }
    char name[128];
    if (file_filter_newest(kBackupDir, kSuffix, name, sizeof name, 1) == 0 || !zarn_backup_archive_name_ok(name)) {
        ZARN_LOGW("Get upload file name failed\n");
        return -1;
    }
    ZARN_LOGI("Get upload file name successfully\n");
    const int rc = https_upload_host_gzfile((std::string(kBackupDir) + "/" + name).c_str());
    publish_outcome("webBackup", rc != -1);
    return rc;
}

int host_restore_oper(const char *name, int from_card)
{
    if (name == nullptr || !zarn_backup_archive_name_ok(name)) {
        ZARN_LOGW("%s is no archive name\n", name != nullptr ? name : "(null)");
        return -1;
    }
    const std::string staging = zarn_path(kRestoreDir);
    if (from_card) {
        sd_class_t *sd = zarn_sd_object();
        int idle = SD_IDLE;
        int rc = -1;
        if (sd->oper.compare_exchange_strong(idle, SD_READ)) {
            char dir[] = "/home/root/restore";
            char copy[128];
            snprintf(copy, sizeof copy, "%s", name);
            rc = sd->read(copy, strlen(copy), dir);
            sd->oper = SD_IDLE;
        }
        if (rc != 0) {
            ZARN_LOGW("sd_restore_service failed\n");
            return -1;
        }
    }
    const std::string archive = staging + "/" + name;
    if (!exists(archive)) {
        ZARN_LOGW("%s/%s isn't exit\n", kRestoreDir, name);
        return -1;
    }
    ZARN_LOGI("tar -xf %s/%s -C %s\n", kRestoreDir, name, kRestoreDir);
    if (!unpack_checked(archive, staging))
        return -1;
    // The request engine ends when it sees the restore flag; a replacement that does not take
    // must leave the host serving requests as before.
    const bool engine_was_running = request_engine_running();
    product_set_resotre_status(true);
    if (replace_data(staging + "/" + kCopyName, zarn_path(kDataDir)) != 0) {
        product_set_resotre_status(false);
        if (engine_was_running && !request_engine_running())
            request_engine_start();
        ZARN_LOGW("restore fail!\n");
        return -1;
    }
    ZARN_LOGI("restore success!\n");
    return 0;
}

void zarn_file_pause_unit_ms_set(unsigned ms) { bs().pause_unit_ms = ms; }

bool zarn_file_wait_idle(unsigned timeout_ms)
{
    std::unique_lock<std::mutex> lk(bs().workers_lock);
    return bs().workers_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [] { return bs().workers == 0; });
}
