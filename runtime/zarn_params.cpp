// Parameter file and host-id file.
//
// The parameter file holds the host's key and credentials, so losing it costs the box its
// identity towards the cloud and the other programs. Three rules keep it:
//  - every write of the file or of one of its eleven copies goes to a new file beside it,
//    which is synced and renamed over the old one, and the directory is synced: a reader or
//    a power cut sees the old text or the new, never a truncated one;
//  - a missing, empty or unparsable file is first restored from the first sound copy, at
//    start-up and before each save, so a save never rebuilds the settings from nothing while
//    a copy still holds them;
//  - one lock serialises everything that rewrites the files (saves, erase, copies, start-up
//    repair, factory clear). Loads take no lock: a rename is atomic for them.
// From a factory clear until the process ends (the reset reboots the box) no save is taken but
// the fresh credentials the clear itself makes: whatever a peer proves meanwhile with what the
// host still holds in memory (the old keys) never reaches the files the reset emptied.
// The parameter text stays below 2048 bytes, which is all that this module and the other
// programs read of it; a save that would reach the limit is refused rather than cut.
//
// The host-id file is formed in memory first and written once, atomically: an empty or partial
// host-id file would otherwise pass the existence check at every start and reboot the box for
// ever.
#include "zarn_params.h"

#include "zarn_command.h"
#include "zarn_credentials.h"
#include "zarn_fileio.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_process.h"
#include "zarn_utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

// The parameter file's text never reaches the log: besides keys and passwords it holds the
// host's location, network identity and account; lines that used to show it say this instead.
constexpr const char *kNotShown = "(parameter file, not shown)";

constexpr const char kDataDir[] = "/data/taldero/data/";
constexpr const char kParamsName[] = "zarn_params.json";
constexpr const char kParamsFile[] = "/data/taldero/data/zarn_params.json";
constexpr const char kBackupPrefix[] = "params_file_bk";
constexpr int kBackupCount = 10;
constexpr const char kEtcDir[] = "/usr/local/etc/";
constexpr const char kEtcCopy[] = "/usr/local/etc/zarn_params_bk.json";
constexpr const char kMacName[] = "MACFile.config";
constexpr size_t kParamsMax = 2048;
constexpr size_t kHostIdLen = 16;

std::mutex g_store_lock;
// Set by the factory clear; the clear's own credential saves run with t_clear_renewing.
std::atomic<bool> g_cleared{false};
thread_local bool t_clear_renewing = false;

std::mutex g_knob_lock;
std::string g_mac_ifname = "eth0";
uint32_t (*g_random_source)(void) = zarn_random_32;
std::atomic<unsigned> g_retry_ms{3000};

std::string backup_path(int n)
{
    char buf[128];
    snprintf(buf, sizeof buf, "%s%s_%d", kDataDir, kBackupPrefix, n);
    return buf;
}

std::string data_file(const char *name) { return std::string(kDataDir) + name; }

bool host_exists(const std::string &host)
{
    struct stat st;
    return stat(host.c_str(), &st) == 0;
}

// Reads at most limit bytes (0: the whole file). False when the file cannot be opened.
bool read_host_file(const std::string &host, std::string &text, size_t limit, int *open_errno = nullptr)
{
    text.clear();
    zarn_fd fd(open(host.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (open_errno)
            *open_errno = errno;
        return false;
    }
    char buf[4096];
    for (;;) {
        size_t want = sizeof buf;
        if (limit > 0) {
            if (text.size() >= limit)
                break;
            want = std::min(want, limit - text.size());
        }
        ssize_t n = read(fd.get(), buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Copies one box file over another (what "cp" did), atomically, as a secret file.
bool copy_params(const std::string &from_box, const char *to_box)
{
    return zarn_file_copy(zarn_path(from_box), zarn_path(to_box), {.mode = 0600, .atomic = true}) ==
           zarn_file_status::ok;
}

// Removes the temporaries (".<name>.tmp<pid>.<n>", as zarn_file_write_atomic names them) that
// a crash or power cut left beside the parameter file and its copies. Only at start-up and
// under the store lock: no write of ours is under way then.
void remove_stale_temps(void)
{
    auto sweep = [](const char *dir_box, auto &&owned) {
        std::string dir = zarn_path(dir_box);
        DIR *d = opendir(dir.c_str());
        if (d == nullptr)
            return;
        while (const struct dirent *de = readdir(d)) {
            const char *name = de->d_name;
            const char *tmp = strstr(name, ".tmp");
            if (name[0] != '.' || tmp == nullptr)
                continue;
            std::string base(name + 1, static_cast<size_t>(tmp - name - 1));
            if (owned(base))
                unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    };
    sweep(kDataDir, [](const std::string &base) { return zarn_params_owns_name(base.c_str()); });
    sweep(kEtcDir, [](const std::string &base) { return std::string(kEtcDir) + base == kEtcCopy; });
}

} // namespace

bool zarn_params_owns_name(const char *name)
{
    if (name == nullptr)
        return false;
    const std::string base(name);
    if (base == kParamsName || base == kMacName || std::string(kEtcDir) + base == kEtcCopy)
        return true;
    for (int n = 0; n < kBackupCount; ++n)
        if (kDataDir + base == backup_path(n))
            return true;
    return false;
}

namespace {

enum class file_state { sound, missing, unopenable, empty, unread, illegal };

// The soundness of a parameter file (or copy) without logging: its first 2048 bytes must hold
// a JSON object. text receives what was read.
file_state params_state(const std::string &host, std::string &text)
{
    int err = 0;
    text.clear();
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
        return errno == ENOENT ? file_state::missing : file_state::unopenable;
    if (!read_host_file(host, text, kParamsMax, &err))
        return err == ENOENT ? file_state::missing : file_state::unopenable;
    if (st.st_size == 0 && text.empty())
        return file_state::empty;
    if (text.empty())
        return file_state::unread;
    zarn_json_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
    if (!root || !cJSON_IsObject(root.get()))
        return file_state::illegal;
    return file_state::sound;
}

int backup_locked(void)
{
    std::string text;
    if (!read_host_file(zarn_path(kParamsFile), text, 0))
        return -1;
    int ret = 0;
    for (int n = 0; n < kBackupCount; ++n)
        if (zarn_file_write_atomic(zarn_path(backup_path(n)), text, 0600) != zarn_file_status::ok)
            ret = -1;
    if (!host_exists(zarn_path(kEtcDir)))
        create_directories(kEtcDir);
    if (zarn_file_write_atomic(zarn_path(kEtcCopy), text, 0600) != zarn_file_status::ok)
        ret = -1;
    return ret;
}

// Makes the parameter file sound before it is read for a change: a missing, empty or broken
// file is replaced by the first sound copy. *fresh tells that no copy was sound either (the
// caller then starts a new object). -1 when the file could not be restored.
int restore_locked(bool *fresh)
{
    *fresh = false;
    std::string text;
    // One round per copy at most; a copy that vanishes or cannot be copied costs a round.
    for (int round = 0; round <= kBackupCount + 1; ++round) {
        if (params_state(zarn_path(kParamsFile), text) == file_state::sound)
            return 0;
        ZARN_LOGW("Non-legitimate file, possibly corrupted or first-time use");
        char bk[128] = {0};
        if (get_backup_right_file_name(bk, sizeof bk) != 0) {
            ZARN_LOGI("first-time use the parameter file");
            *fresh = true;
            return 0;
        }
        if (!host_exists(zarn_path(bk)))
            continue;
        ZARN_LOGI("cp  %s %s", bk, kParamsFile);
        copy_params(bk, kParamsFile);
    }
    return -1;
}

// Writes the object as the new parameter file and refreshes the copies.
int commit_locked(const cJSON *root, const char *key)
{
    zarn_cstr_ptr text(cJSON_Print(root));
    if (!text) {
        ZARN_LOGW("%s key save is fail!", key);
        return -1;
    }
    size_t len = strlen(text.get());
    if (len >= kParamsMax) {
        ZARN_LOGW("%s key save is fail! the parameter text would be %zu bytes, the limit is %zu", key, len,
                  kParamsMax);
        return -1;
    }
    switch (zarn_file_write_atomic(zarn_path(kParamsFile), std::string_view(text.get(), len), 0600)) {
    case zarn_file_status::open_fail:
        ZARN_LOGW("%s open fail!", kParamsFile);
        return -1;
    case zarn_file_status::write_fail:
        ZARN_LOGW("%s key save is fail!", key);
        return -1;
    case zarn_file_status::ok:
        break;
    }
    ZARN_LOGI("%s file write content:%s", kParamsFile, kNotShown);
    backup_locked();
    return 0;
}

// Reads and parses the (sound) parameter file for a change. Null after a logged failure.
zarn_json_ptr read_params_locked(const char *key)
{
    std::string text;
    read_host_file(zarn_path(kParamsFile), text, kParamsMax);
    if (text.empty()) {
        ZARN_LOGW("%s key read is fail form %s", key, kParamsName);
        return nullptr;
    }
    ZARN_LOGI("read file text:%s", kNotShown);
    zarn_json_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
    if (!root || !cJSON_IsObject(root.get())) {
        // Restored just before under the lock; only an outside writer gets here. Its text is
        // left alone rather than replaced by an object holding one member.
        ZARN_LOGW("%s key save is fail!", key);
        return nullptr;
    }
    return root;
}

void set_member(cJSON *root, const char *key, cJSON *item)
{
    if (cJSON_GetObjectItemCaseSensitive(root, key) != nullptr)
        cJSON_ReplaceItemInObjectCaseSensitive(root, key, item);
    else
        cJSON_AddItemToObject(root, key, item);
}

// The step of the factory clear: what the box's command did, done here.
enum class clear_kind { remove, remove_prefixed, run };

// A removal that fails leaves what it could not remove in place: said, so a reset that keeps
// something of its owner's is seen.
void remove_host(const std::string &host)
{
    std::error_code ec;
    std::filesystem::remove_all(host, ec);
    if (ec)
        ZARN_LOGW("%s cannot be removed: %s", host.c_str(), ec.message().c_str());
}

// Removes the entries of a directory whose names begin with prefix, as the shell's "prefix*"
// glob would pick them (hidden names only for a prefix that is itself hidden). A prefix may
// name a folder below dir_box first ("so_file/.name").
void remove_prefixed(std::string dir_box, std::string_view prefix)
{
    const size_t slash = prefix.rfind('/');
    if (slash != std::string_view::npos) {
        dir_box.append(prefix.substr(0, slash));
        prefix.remove_prefix(slash + 1);
    }
    const std::string dir = zarn_path(dir_box);
    std::vector<std::string> names;
    if (!zarn_dir_names_prefixed(dir, prefix, &names)) {
        if (errno != ENOENT)
            ZARN_LOGW("%s cannot be read: %s", dir.c_str(), strerror(errno));
        return;
    }
    for (const std::string &name : names)
        remove_host(dir + "/" + name);
}

} // namespace

int save_file(const char *path, const char *text)
{
    if (path == nullptr) {
        ZARN_LOGW("path is null");
        return -1;
    }
    if (text == nullptr) {
        ZARN_LOGW("data is null");
        return -1;
    }
    size_t len = strlen(text);
    if (zarn_file_write_atomic(zarn_path(path), std::string_view(text, len), 0) != zarn_file_status::ok) {
        ZARN_LOGW("%s file open fail", path);
        return -1;
    }
    ZARN_LOGI("%s write %d bytes", path, static_cast<int>(len));
    return 0;
}

char *read_file(const char *path)
{
    std::string text;
    if (path != nullptr) {
        std::string host = zarn_path(path);
        if (!read_host_file(host, text, 0) && host_exists(host))
            ZARN_LOGW("file open fail!");
    }
    char *out = static_cast<char *>(malloc(text.size() + 1));
    if (out == nullptr)
        ZARN_NOMEM(text.size() + 1);
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

int configure_file_json_type_verify(const char *path)
{
    if (path == nullptr)
        return -1;
    std::string text;
    switch (params_state(zarn_path(path), text)) {
    case file_state::sound:
        return 0;
    case file_state::missing:
    case file_state::unopenable:
        return -1;
    case file_state::empty:
        ZARN_LOGW("the file %s size is zero", path);
        return -1;
    case file_state::unread:
        ZARN_LOGW("the file %s haven't context!", path);
        return -1;
    case file_state::illegal:
        ZARN_LOGW("the file %s context is illegal:%s", path, kNotShown);
        return -1;
    }
    return -1;
}

int get_backup_right_file_name(char *out, size_t size)
{
    if (out == nullptr)
        return -1;
    std::string found;
    int cnt = file_counters(kDataDir, kBackupPrefix);
    ZARN_LOGI("%s have %d files,pre %s", kDataDir, cnt, kBackupPrefix);
    if (cnt < 1) {
        ZARN_LOGW("bk_file_cnt is 0");
    } else {
        for (int i = 0; i < cnt; ++i) {
            std::string bk = backup_path(i);
            if (host_exists(zarn_path(bk)) && configure_file_json_type_verify(bk.c_str()) == 0) {
                ZARN_LOGI("the file %s is right!", bk.c_str());
                found = bk;
                break;
            }
        }
        if (found.empty())
            ZARN_LOGW("comfirm failed");
    }
    if (found.empty()) {
        ZARN_LOGI("get %s", kEtcCopy);
        if (!host_exists(zarn_path(kEtcCopy))) {
            ZARN_LOGW("%s isn't exist", kEtcCopy);
        } else if (configure_file_json_type_verify(kEtcCopy) != 0) {
            ZARN_LOGW("%s isn't json type", kEtcCopy);
        } else {
            ZARN_LOGI("the file %s is right!", kEtcCopy);
            found = kEtcCopy;
        }
    }
    if (found.empty() || found.size() >= size)
        return -1;
    memcpy(out, found.c_str(), found.size() + 1);
    return 0;
}

int zarn_info_backup(void)
{
    std::lock_guard<std::mutex> lk(g_store_lock);
    return backup_locked();
}

int zarn_info_save(const char *key, const void *value, int length, param_type_t type)
{
    (void)length;
    if (key == nullptr || value == nullptr) {
        ZARN_LOGW("key or value is NULL!");
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_store_lock);
    if (g_cleared.load() && !t_clear_renewing) {
        ZARN_LOGW("%s key is not saved: the host's data is cleared until the restart", key);
        return -1;
    }
    bool fresh = false;
    if (restore_locked(&fresh) != 0) {
        ZARN_LOGW("%s key save is fail!", key);
        return -1;
    }
    zarn_json_ptr root;
    if (fresh) {
        root.reset(cJSON_CreateObject());
        if (!root)
            ZARN_NOMEM(sizeof(cJSON));
        cJSON_AddStringToObject(root.get(), "t", "params");
    } else {
        root = read_params_locked(key);
        if (!root)
            return -1;
    }

    if (type != TYPE_STRING) {
        int number = *static_cast<const int *>(value);
        cJSON *old = cJSON_GetObjectItemCaseSensitive(root.get(), key);
        if (!(cJSON_IsNumber(old) && old->valuedouble == number))
            set_member(root.get(), key, cJSON_CreateNumber(number));
    } else {
        set_member(root.get(), key, cJSON_CreateString(static_cast<const char *>(value)));
    }
    set_member(root.get(), "ts", cJSON_CreateNumber(static_cast<double>(time(nullptr))));
    return commit_locked(root.get(), key);
}

int zarn_info_erase(const char *key)
{
    if (key == nullptr) {
        ZARN_LOGW("key or value is NULL!");
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_store_lock);
    bool fresh = false;
    if (restore_locked(&fresh) != 0 || fresh) {
        ZARN_LOGW("%s key is not exist in %s", key, kParamsName);
        return -1;
    }
    zarn_json_ptr root = read_params_locked(key);
    if (!root)
        return -1;
    zarn_json_ptr gone(cJSON_DetachItemFromObjectCaseSensitive(root.get(), key));
    if (!gone) {
        ZARN_LOGW("%s key is not exist in %s", key, kParamsName);
        return -1;
    }
    return commit_locked(root.get(), key);
}

int zarn_info_load(const char *key, void *value, int length, param_type_t type)
{
    (void)type;
    if (key == nullptr || value == nullptr) {
        ZARN_LOGW("key or value is NULL!");
        return -1;
    }
    // The whole file, as the file utilities read it.
    std::string text;
    bool opened = read_host_file(zarn_path(kParamsFile), text, 0);
    if (opened)
        ZARN_LOGI("read return %d , context:%s", text.empty() ? 0 : 1, kNotShown);
    if (text.empty()) {
        ZARN_LOGW("%s key read is fail from %s", key, kParamsName);
        return -1;
    }
    zarn_json_ptr root(cJSON_Parse(text.c_str()));
    if (!root) {
        ZARN_LOGW("the zarn_config file haven't json data:%s", kNotShown);
        return -1;
    }
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), key);
    if (item == nullptr) {
        ZARN_LOGW("%s key is not exist in %s", key, kParamsName);
        return -1;
    }
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
        if (length < 1) {
            ZARN_LOGW("%s key read is fail from %s", key, kParamsName);
            return -1;
        }
        size_t n = std::min(strlen(item->valuestring), static_cast<size_t>(length - 1));
        memcpy(value, item->valuestring, n);
        static_cast<char *>(value)[n] = '\0';
    } else if (cJSON_IsNumber(item)) {
        if (length != 1 && length != 2 && length != 4 && length != 8) {
            ZARN_LOGW("%s key read is fail from %s", key, kParamsName);
            return -1;
        }
        // The field's width decides; the low bits are kept, as a store into it would. A number
        // that is no 64-bit integer (an infinity, 1e19) writes nothing, as a member of another kind.
        long long n = 0;
        if (!zarn_json_int(item, LLONG_MIN, LLONG_MAX, &n))
            return 0;
        const uint64_t bits = static_cast<uint64_t>(n);
        auto store = [value](auto v) { memcpy(value, &v, sizeof v); };
        switch (length) {
        case 1: store(static_cast<uint8_t>(bits)); break;
        case 2: store(static_cast<uint16_t>(bits)); break;
        case 4: store(static_cast<uint32_t>(bits)); break;
        default: store(bits); break;
        }
    }
    return 0;
}

long get_timesStamp_from_file(const char *path)
{
    if (path == nullptr) {
        ZARN_LOGW("path is null");
        return -1;
    }
    std::string text;
    if (!read_host_file(zarn_path(path), text, kParamsMax) || text.empty())
        return -1;
    zarn_json_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
    const cJSON *ts = cJSON_GetObjectItemCaseSensitive(root.get(), "ts");
    long v = 0;
    return zarn_json_int_as(ts, &v) ? v : -1;
}

int zarn_params_config_file_comfirm(void)
{
    std::lock_guard<std::mutex> lk(g_store_lock);
    remove_stale_temps();
    std::string host = zarn_path(kParamsFile);
    std::string text;
    file_state state = params_state(host, text);
    char bk[128] = {0};
    if (state == file_state::missing) {
        // Nothing to cover, but the settings may survive in a copy: the other programs read
        // the file at their start, before any save would restore it.
        if (get_backup_right_file_name(bk, sizeof bk) == 0 && host_exists(zarn_path(bk))) {
            ZARN_LOGI("cp  %s %s", bk, kParamsFile);
            copy_params(bk, kParamsFile);
        } else {
            zarn_file_write_atomic(host, "", 0600);
        }
        return 0;
    }
    const char *reason = nullptr;
    struct stat st;
    if (stat(host.c_str(), &st) == 0 && st.st_size == 0)
        reason = "fStat.st_size == 0";
    else if (access(host.c_str(), R_OK | W_OK) != 0 || state == file_state::unopenable)
        reason = "(access(path, R_OK |W_OK) == ZARN_FAIL)";
    else if (state != file_state::sound)
        reason = "It's not json type";
    if (reason == nullptr)
        return 0;
    ZARN_LOGW("'%s' file is error ,cover it by backup file!", kParamsFile);
    ZARN_LOGW("%s", reason);
    if (get_backup_right_file_name(bk, sizeof bk) == 0 && host_exists(zarn_path(bk))) {
        ZARN_LOGI("cp  %s %s", bk, kParamsFile);
        copy_params(bk, kParamsFile);
    }
    return 0;
}

void zarn_mac_ifname_set(const char *ifname)
{
    std::lock_guard<std::mutex> lk(g_knob_lock);
    g_mac_ifname = ifname != nullptr ? ifname : "eth0";
}

void zarn_mac_random_set(uint32_t (*source)(void))
{
    std::lock_guard<std::mutex> lk(g_knob_lock);
    g_random_source = source != nullptr ? source : zarn_random_32;
}

void zarn_flash_retry_ms_set(unsigned ms) { g_retry_ms = ms; }

int zarn_mac_file_verify(void)
{
    if (!host_exists(zarn_path(kDataDir))) {
        ZARN_LOGW("haven't %s file,create now!", kDataDir);
        create_directories(kDataDir);
    }
    std::string mac_file = data_file(kMacName);
    if (host_exists(zarn_path(mac_file)))
        return 0;

    std::string ifname;
    uint32_t (*source)(void);
    {
        std::lock_guard<std::mutex> lk(g_knob_lock);
        ifname = g_mac_ifname;
        source = g_random_source;
    }
    char mac[13] = {0};
    if (phy_mac_get(ifname.c_str(), mac) != 0 || strlen(mac) != 12) {
        ZARN_LOGW("get mac  failed!!!!!!!!!!!!!!!!!!");
        return -1;
    }
    int r = static_cast<int>(source() % 10000);
    ZARN_LOGI("random_key %d", r);
    char host_id[32];
    snprintf(host_id, sizeof host_id, "%s%04d", mac, r);
    if (strlen(host_id) != kHostIdLen) {
        ZARN_LOGW("create host mac failed!!!the length is %d", static_cast<int>(strlen(host_id)));
        return -1;
    }
    if (save_file(mac_file.c_str(), host_id) != 0) {
        ZARN_LOGW("save mac file failed!!!!!!!!!!!!!!!!!!");
        return -1;
    }
    ZARN_LOGI("create mac file successfully,the  host mac is %s", host_id);
    return 0;
}

int zarn_flash_init(void)
{
    int failures = 0;
    while (zarn_mac_file_verify() != 0) {
        ZARN_LOGW("zarn_mac_file_verify() failed,reboot");
        std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_ms.load()));
        // Once only: the system is going down, and the checks go on until it has.
        if (++failures == 5)
            zarn_reboot();
    }
    return zarn_params_config_file_comfirm();
}

int zarn_info_clear(void)
{
    struct step {
        const char *format;
        const char *a;
        const char *b;
        clear_kind kind;
    };
    static const step kSteps[] = {
        {"rm -r %s%s", kDataDir, kParamsName, clear_kind::remove},
        {"rm -r %s%s*", kDataDir, kBackupPrefix, clear_kind::remove_prefixed},
        {"rm -r %s%s", kEtcDir, "zarn_params_bk.json", clear_kind::remove},
        // The address the mini program last paired from goes with the keys it was given.
        {"rm -r %s%s", kDataDir, "miniapp_addr", clear_kind::remove},
        {"rm -r %s%s*", kDataDir, "configStatus_", clear_kind::remove_prefixed},
        // What else the app kept here: its own text and the package it uploaded would otherwise
        // go to the next owner.
        {"rm -r %s%s", kDataDir, "config_buffer", clear_kind::remove},
        {"rm -r %s%s", kDataDir, "so_file/70501.tar.gz", clear_kind::remove},
        // An upload the clear cuts short leaves its hidden part file, which would otherwise stay
        // into the next owner's time and backups.
        {"rm -r %s%s*", kDataDir, "so_file/.70501.tar.gz.part", clear_kind::remove_prefixed},
        {"rm -r %s/*", "/home/root/restore", nullptr, clear_kind::remove_prefixed},
        {"rm -r %s/*", "/home/root/backup", nullptr, clear_kind::remove_prefixed},
        {"rm -r %s%s/*", kDataDir, "temp", clear_kind::remove_prefixed},
        {"systemctl stop %s", "mosquitto", nullptr, clear_kind::run},
        {"systemctl stop %s", "redis", nullptr, clear_kind::run},
        {"rm -r %s%s", kDataDir, "host.rdb", clear_kind::remove},
        {"rm -r %s%s/*", kDataDir, "appendonlydir", clear_kind::remove_prefixed},
        {"rm -r %s%s", kDataDir, "mosquitto.db", clear_kind::remove},
        {"rm -r %s/*", "/data/taldero/configs", nullptr, clear_kind::remove_prefixed},
    };
    {
        std::lock_guard<std::mutex> lk(g_store_lock);
        // Before the first file goes: a save that waits for the lock finds it set.
        g_cleared.store(true);
        for (const step &s : kSteps) {
            char cmd[256];
            snprintf(cmd, sizeof cmd, s.format, s.a, s.b);
            ZARN_LOGI("system(%s)", cmd);
            switch (s.kind) {
            case clear_kind::remove:
                remove_host(zarn_path(std::string(s.a) + s.b));
                break;
            case clear_kind::remove_prefixed:
                // "<dir><prefix>*" or "<dir>/*": every entry the shell's glob would match, hidden ones
                // only where the prefix itself is hidden (".70501.tar.gz.part*").
                if (strstr(s.format, "/*") != nullptr)
                    remove_prefixed(s.b != nullptr ? std::string(s.a) + s.b : std::string(s.a), "");
                else
                    remove_prefixed(s.a, s.b);
                break;
            case clear_kind::run:
                zarn_executeCommand_nonret(cmd);
                break;
            }
        }
    }
    t_clear_renewing = true;
    reset_host_randomkey_psw();
    t_clear_renewing = false;
    return 0;
}

bool zarn_info_cleared(void) { return g_cleared.load(); }

void zarn_info_cleared_end(void) { g_cleared.store(false); }

void zarn_info_cleared_set_for_test(void) { g_cleared.store(true); }
