// The tree is published as a shared_ptr snapshot under a small lock: a reload builds the new
// tree first and swaps it in only when it parsed, so readers see either the old or the new tree
// and a failed reload keeps the old one.
//
// The configuration package's JSON members end up in the data folder beside the host's own
// files, so only model settings may arrive that way: a member named like a file the host keeps
// itself (parameter file and copies, host-id file, plug-in table, stores) makes the whole
// package refused before anything is unpacked, and a stray JSON file of such a name that sits
// in the plug-in folder is never moved up.
#include "zarn_mid_config.h"

#include "zarn_archive.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_msg_list.h"
#include "zarn_params.h"
#include "zarn_path.h"
#include "zarn_utils.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fnmatch.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char *kMidConfigPath = "/data/taldero/data/mid_config.json";
constexpr const char *kPackageDir = "/data/taldero/";
constexpr const char *kPackagePattern = "taldero_config_V*.tar.gz";
constexpr const char *kLibDir = "/data/taldero/data/lib/";
constexpr const char *kDataDir = "/data/taldero/data/";
constexpr const char *kPluginTableName = "so_config.json";
constexpr const char *kBackupLogDir = "/data/taldero/logs/backup";
constexpr size_t kLoadPiece = 100;
// Stores of the data folder: databases and Redis' files.
constexpr const char *kStorePatterns[] = {"*.db", "*.db-*", "*.rdb", "*.aof", "*.aof.*", "appendonlydir", "database"};

std::mutex g_lock;
std::shared_ptr<const cJSON> jmid_config;

struct TreeDeleter {
    void operator()(const cJSON *j) const { cJSON_Delete(const_cast<cJSON *>(j)); }
};

enum class Load { Unreadable, NotJson, Ok };

// Reads and parses the file; tree receives the parsed tree when Ok.
Load load_tree(std::shared_ptr<const cJSON> &tree)
{
    char *text = nullptr;
    int rc = zarn_file_read(kMidConfigPath, &text);
    zarn_cstr_ptr hold(text);
    if (rc != 1 || text == nullptr || text[0] == '\0') {
        ZARN_LOGW("read is fail form %s", kMidConfigPath);
        return Load::Unreadable;
    }
    cJSON *j = cJSON_Parse(text);
    if (j == nullptr) {
        ZARN_LOGW("!!!!mid config parse to json failed!!!!");
        return Load::NotJson;
    }
    tree = std::shared_ptr<const cJSON>(j, TreeDeleter());
    return Load::Ok;
}

// A name (no folder) of a file or folder the host keeps itself in the data folder.
bool host_kept_name(const std::string &name)
{
    if (zarn_params_owns_name(name.c_str()) || name == kPluginTableName)
        return true;
    for (const char *pattern : kStorePatterns)
        if (fnmatch(pattern, name.c_str(), 0) == 0)
            return true;
    return false;
}

// A package member may carry no part of its path named like a file the host keeps.
bool package_member_ok(const std::string &member)
{
    for (const auto &part : fs::path(member))
        if (host_kept_name(part.string())) {
            ZARN_LOGW("%s would replace a file the host keeps itself\n", member.c_str());
            return false;
        }
    return true;
}

} // namespace

int zarn_mid_config_init(void)
{
    std::shared_ptr<const cJSON> tree;
    Load r = load_tree(tree);
    if (r == Load::Unreadable)
        return -1;
    std::lock_guard<std::mutex> lk(g_lock);
    jmid_config = tree; // null when the text did not parse
    return 0;
}

int zarn_mid_config_update(void)
{
    std::shared_ptr<const cJSON> tree;
    if (load_tree(tree) != Load::Ok) {
        ZARN_LOGW("mid configuration update failed\n\n");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(g_lock);
        jmid_config.swap(tree);
    }
    ZARN_LOGI("mid configuration update successed\n\n");
    return 0;
}

int zarn_mid_config_refresh(void)
{
    {
        std::lock_guard<std::mutex> lk(g_lock);
        jmid_config.reset();
    }
    return zarn_mid_config_init();
}

std::shared_ptr<const cJSON> get_mid_config_json(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return jmid_config;
}

int zarn_subdev_config_upgrade_from_package(void)
{
    // Look for the package in-process rather than through find and a shell.
    std::string dir = zarn_path(kPackageDir);
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (fnmatch(kPackagePattern, e->d_name, 0) != 0)
                continue;
            struct stat st {};
            if (lstat((dir + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                found.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::string find_cmd = std::string("find ") + kPackageDir + " -maxdepth 1 -type f -name " + kPackagePattern;
    if (found.empty()) {
        ZARN_LOGI("Haven't devices config files need to upgrade!!!");
        return 0;
    }
    // Two packages: the newest version name wins; the others stay for the maintainer to see.
    std::sort(found.begin(), found.end());
    for (size_t i = 0; i + 1 < found.size(); ++i)
        ZARN_LOGW("%s%s ignored, %s is newer\n", kPackageDir, found[i].c_str(), found.back().c_str());
    std::string box_pkg = std::string(kPackageDir) + found.back();
    ZARN_LOGI("executing command [%s],result:%s", find_cmd.c_str(), (box_pkg + "\n").c_str());

    std::string tar_cmd = "tar -xzvf " + box_pkg + " -C " + kLibDir + " && rm -rf " + box_pkg;
    std::vector<std::string> names;
    if (zarn_archive_extract(zarn_path(box_pkg), zarn_path(kLibDir), &names, {}, package_member_ok) != 0) {
        ZARN_LOGW("%s failed!!!", tar_cmd.c_str());
        return -1;
    }
    unlink(zarn_path(box_pkg).c_str());
    std::string listing;
    for (const std::string &n : names)
        listing += n + "\n";
    ZARN_LOGI("executing command [%s],result:%s", tar_cmd.c_str(), listing.c_str());

    // The settings files move up into the data directory.
    std::string moved;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(zarn_path(kLibDir), ec)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json")
            continue;
        if (host_kept_name(entry.path().filename().string())) {
            ZARN_LOGW("%s stays in %s: the host keeps a file of that name itself\n", entry.path().filename().c_str(),
                      kLibDir);
            continue;
        }
        fs::path to = fs::path(zarn_path(kDataDir)) / entry.path().filename();
        if (rename(entry.path().c_str(), to.c_str()) == 0)
            moved += entry.path().filename().string() + "\n";
        else
            ZARN_LOGW("mv %s %s failed\n", entry.path().c_str(), to.c_str());
    }
    if (!moved.empty())
        ZARN_LOGI("executing command [mv %s*.json %s],result:%s", kLibDir, kDataDir, moved.c_str());
    sync();
    return 0;
}

std::optional<std::string> zarn_mid_config_load(FILE *fp)
{
    if (fp == nullptr) {
        ZARN_LOGW("fp is NULL");
        return std::nullopt;
    }
    // The pieces go through a list of this call's own, so two readers never mix their files.
    struct queue_msg_list mid_data_list {};
    queueMsgListInit(&mid_data_list);
    char piece[kLoadPiece];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, fp)) > 0)
        insertQueMsgLengToList(&mid_data_list, piece, static_cast<int>(n));
    const bool failed = ferror(fp) != 0;
    std::string text;
    std::string one;
    while (getTheQueMsgNodeNumInList(&mid_data_list) > 0 && getTheQueMsgInList(&mid_data_list, one) == 0)
        text += one;
    clearQueueMsgList(&mid_data_list);
    if (failed) {
        ZARN_LOGW("read file failed");
        return std::nullopt;
    }
    return text;
}

int get_filenames(std::vector<std::string> *names, int *count)
{
    if (names == nullptr || count == nullptr)
        return -1;
    names->clear();
    *count = 0;
    DIR *d = opendir(zarn_path(kBackupLogDir).c_str());
    if (d == nullptr) {
        ZARN_LOGW("open %s failed", kBackupLogDir);
        return -1;
    }
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        names->emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names->begin(), names->end());
    *count = static_cast<int>(names->size());
    return 0;
}
