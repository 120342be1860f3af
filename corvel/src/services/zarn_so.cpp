// How it works. Three threads: the subscriber wakes every 5 s and subscribes, on the local bus
// (client "so_server") and on the cloud link, every plug-in update topic of the models it has
// learned of since its last pass; the local-bus callback only queues what arrives; and the
// dispatcher takes the queued messages one at a time, so every table change, download and
// install happens on that one thread. The table and the subscription list have locks of their
// own because the device handlers add models from other threads.
//
// Nothing downloaded is installed before its MD5 equals the one the announcement's URL carries,
// and nothing is unpacked in place: a pack (or every part of a host bundle) is first unpacked
// into a staging folder with member checks, so a pack with one bad member installs nothing at
// all; only then are the files moved into the plug-in folder, each by rename, so a plug-in being
// loaded is never half written. A pack carries only what its announcement names: a model's pack
// (and a bundle's part for a model) its lib<mid>.so and nothing else, a bundle's configuration
// part its so_config.json and mid_config.json, so a pack for one model can never replace the
// plug-in of another.
//
// Everything the cloud can grow has a bound, a setting each: the numbers one announcement may
// list, the topics subscribed on the two brokers, and the size of a pack.
#include "zarn_so.h"

#include "core/zarn_mid_config.h"
#include "core/zarn_send_handles.h"
#include "cloud/zarn_cloud_mqtt.h"

#include "zarn_aes.h"
#include "zarn_archive.h"
#include "zarn_command.h"
#include "zarn_fileio.h"
#include "zarn_http.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_mqtt_list.h"
#include "zarn_path.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_utils.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char kLibDir[] = "/data/taldero/data/lib";
constexpr const char kDataDir[] = "/data/taldero/data";
constexpr const char kTempDir[] = "/data/taldero/data/so_file/temp";
constexpr const char kClientId[] = "so_server";
constexpr long kDownloadTimeout = 1800;
// Bounds, each a setting: the numbers of one announcement, the plug-in update topics subscribed
// (on each broker), a pack's bytes.
constexpr long kAnnounceNumbersMax = 32;
constexpr long kSubscriptionsMax = 256;
constexpr long kDownloadMaxBytes = 32L << 20;

std::atomic<unsigned> g_subscribe_period_ms{5000};
std::atomic<unsigned> g_report_wait_ms{3000};

// ---- the table ----

// The table and the subscription list below are used by threads that run until the process
// ends: they are never destroyed, so the destructors of an exit cannot pull them from under
// those threads.
std::mutex g_table_lock;
zarn_json_ptr &jso_config = *new zarn_json_ptr();

// ---- the subscription list ----

struct so_mqtt_sub_node {
    std::string mid;
    bool f_number_sub_wait = false;
    bool f_subNumber_sub_wait = false;
    std::vector<int> number_array;
    std::vector<int> number_sub_flag_array;
};

std::mutex g_sub_lock;
std::vector<so_mqtt_sub_node> &so_mqtt_sub_list = *new std::vector<so_mqtt_sub_node>();
int g_subscribed = 0;
// Topics the list holds, subscribed or waiting: each model's "number" topic and its numbers.
long g_topics = 0;

// ---- the receive queue ----

local_pub_list_t local_mqtt_msg_list{};
std::once_flag g_queue_once;

std::string default_key(void) { return product_get_copy(product_get_default_key); }

// Saves the table; the caller holds the table lock.
void save_locked(void)
{
    if (!jso_config)
        return;
    char *text = cJSON_Print(jso_config.get());
    if (text == nullptr)
        return;
    const zarn_file_status st = zarn_file_write_atomic(zarn_path(ZARN_SO_CONFIG_PATH), text, 0644);
    cJSON_free(text);
    if (st != zarn_file_status::ok) {
        ZARN_LOGW("%s is not exist!\n", ZARN_SO_CONFIG_PATH);
        return;
    }
    ZARN_LOGW("@@@so config file refreshing successfully\n");
}

// A text member of the model's entry into out; what names it in the log lines.
int text_member(const char *mid, const char *key, char *out, size_t size, const char *what)
{
    zarn_json_ptr v(mid != nullptr ? get_jsonValue_from_soConfg(mid, key) : nullptr);
    if (out == nullptr || size == 0 || !cJSON_IsString(v.get()) || strlen(v->valuestring) >= size) {
        ZARN_LOGW("%s mid %s get failed\n", mid != nullptr ? mid : "", what);
        return -1;
    }
    snprintf(out, size, "%s", v->valuestring);
    ZARN_LOGI("%s mid ,so %s is %s\n", mid, what, out);
    return 0;
}

int set_text_member(const char *mid, const char *key, const char *value, const char *done_fmt)
{
    if (mid == nullptr || value == nullptr)
        return -1;
    std::string old;
    {
        std::lock_guard<std::mutex> lk(g_table_lock);
        if (!jso_config) {
            ZARN_LOGW("jso_config is null\n");
            return -1;
        }
        cJSON *entry = cJSON_GetObjectItemCaseSensitive(jso_config.get(), mid);
        if (!cJSON_IsObject(entry)) {
            cJSON_DeleteItemFromObjectCaseSensitive(jso_config.get(), mid);
            entry = cJSON_AddObjectToObject(jso_config.get(), mid);
        }
        if (entry == nullptr)
            return -1;
        if (const char *was = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(entry, key)))
            old = was;
        cJSON *v = cJSON_CreateString(value);
        if (v == nullptr)
            return -1;
        if (cJSON_GetObjectItemCaseSensitive(entry, key) != nullptr)
            cJSON_ReplaceItemInObjectCaseSensitive(entry, key, v);
        else
            cJSON_AddItemToObject(entry, key, v);
        save_locked();
    }
    zarn_executeCommand_nonret("sync");
    ZARN_LOGI(done_fmt, old.c_str(), value);
    return 0;
}

// "V1.2.3" or "1.2.3" as three numbers.
bool read_version(const char *text, int v[3])
{
    if (text == nullptr)
        return false;
    if (*text == 'V' || *text == 'v')
        ++text;
    return sscanf(text, "%d.%d.%d", &v[0], &v[1], &v[2]) == 3;
}

// ---- topics ----

struct topic_fields {
    std::string mid, code, rest;
};

// "firmware/<mid>_<code>/<rest>"; the mid must be a model id.
std::optional<topic_fields> topic_split(const std::string &topic)
{
    static const char kHead[] = "firmware/";
    if (topic.rfind(kHead, 0) != 0)
        return std::nullopt;
    const size_t us = topic.find('_', sizeof kHead - 1);
    const size_t slash = us == std::string::npos ? std::string::npos : topic.find('/', us + 1);
    if (slash == std::string::npos || slash + 1 >= topic.size())
        return std::nullopt;
    topic_fields f{topic.substr(sizeof kHead - 1, us - (sizeof kHead - 1)), topic.substr(us + 1, slash - us - 1),
                   topic.substr(slash + 1)};
    if (!zarn_input_mid_ok(f.mid.c_str()) || f.code.empty())
        return std::nullopt;
    return f;
}

std::optional<std::string> open_payload(const char *payload)
{
    const std::string key = default_key();
    if (payload == nullptr || key.size() != 16)
        return std::nullopt;
    return zarn_aes_decrypt_str(key.c_str(), payload);
}

int mqtt_soFile_verList_handle(const std::string &topic, const char *payload)
{
    std::optional<topic_fields> f = topic_split(topic);
    if (!f) {
        ZARN_LOGW("mid code  number extracted failed! topic : %s\n", topic.c_str());
        return -1;
    }
    std::optional<std::string> plain = open_payload(payload);
    if (!plain) {
        ZARN_LOGW("decrypt failed!\n");
        return -1;
    }
    zarn_json_ptr list(cJSON_Parse(plain->c_str()));
    if (!cJSON_IsArray(list.get())) {
        ZARN_LOGW("cJSON_Parse failed or type isn't array!\n");
        return -1;
    }
    const long max = zarn_setting_int("so_announce_numbers_max", kAnnounceNumbersMax);
    if (cJSON_GetArraySize(list.get()) > max) {
        ZARN_LOGW("%s lists %d numbers, more than %ld (so_announce_numbers_max), refused\n", topic.c_str(),
                  cJSON_GetArraySize(list.get()), max);
        return -1;
    }
    so_mqtt_sub_list_add(f->mid.c_str(), list.get());
    return 0;
}

// ---- download and install ----

// The MD5 a pack URL carries after "?m=": 32 hex digits.
std::optional<std::string> url_md5(const std::string &url)
{
    const size_t at = url.find("?m=");
    if (at == std::string::npos)
        return std::nullopt;
    const std::string md5 = url.substr(at + 3);
    if (md5.size() != 32 || !std::all_of(md5.begin(), md5.end(), ::isxdigit))
        return std::nullopt;
    return md5;
}

int soFile_download_using_get(const std::string &file_name, const std::string &url, const std::string &md5,
                              std::string &out_path)
{
    create_directories(kTempDir);
    out_path = std::string(kTempDir) + "/" + file_name;
    ZARN_LOGI("Will download file :%s from %s\n", out_path.c_str(), url.c_str());
    if (url.rfind("https://", 0) != 0) {
        ZARN_LOGW("%s is no https URL, not downloaded\n", url.c_str());
        return -1;
    }
    const std::string host = zarn_path(out_path);
    FILE *f = fopen(host.c_str(), "wb");
    if (f == nullptr) {
        ZARN_LOGW("%s open fail: %s\n", out_path.c_str(), strerror(errno));
        return -1;
    }
    zarn_curl_class_t o;
    zarn_curl_object_deinit(&o);
    zarn_curl_url_load(&o, url.c_str(), static_cast<unsigned>(url.size()));
    o.timeout = kDownloadTimeout;
    o.attr_aux.default_progress = true;
    o.attr_aux.if_error = true;
    o.attr_aux.max_bytes = zarn_setting_int("so_download_max_bytes", kDownloadMaxBytes);
    o.ptr_write = f;
    const int rc = zarn_curl_get_request(&o);
    zarn_curl_object_clean(&o);
    fclose(f);
    if (rc != 0) {
        ZARN_LOGW("download failed\n");
        return -1;
    }
    ZARN_LOGI("%s download successful\n", out_path.c_str());
    std::string got;
    if (!zarn_md5_file_hex(host, got))
        return -1;
    if (got != md5) {
        ZARN_LOGW("so file md5 verify failed! file md5:%s ; verify md5 : %s\n", got.c_str(), md5.c_str());
        return -1;
    }
    ZARN_LOGI("so file md5 verify successfully!\n");
    return 0;
}

// A plain file name that may land in the plug-in or data folder.
bool member_name_ok(const std::string &name)
{
    if (name.empty() || name[0] == '.' || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The members a pack may carry, by name ("./" in front, and the pack's own folder entry, are
// how tar writes a folder's content and pass); any other member refuses the whole pack.
using member_rule = std::function<bool(const std::string &name)>;

member_rule members_named(const std::string &archive, std::vector<std::string> allowed)
{
    return [archive, allowed = std::move(allowed)](const std::string &name) {
        const std::string plain = fs::path(name).lexically_normal().string();
        if (plain == "." || plain == "./" ||
            std::find(allowed.begin(), allowed.end(), plain) != allowed.end())
            return true;
        ZARN_LOGW("%s: member %s is none of the pack's announced members, the pack is refused\n", archive.c_str(),
                  name.c_str());
        return false;
    };
}

// The plug-in of a model: lib<mid>.so.
std::string library_of(const std::string &mid) { return "lib" + mid + ".so"; }

// Unpacks an archive into a fresh staging folder (box path) and checks that every member is a
// regular file with a plain name at the top, and one the rule allows (when one is given); the
// names, or nothing when anything is wrong.
std::optional<std::vector<std::string>> stage_flat(const std::string &archive, const std::string &stage,
                                                   const member_rule &rule = nullptr)
{
    std::error_code ec;
    const std::string host = zarn_path(stage);
    fs::remove_all(host, ec);
    std::vector<std::string> names;
    if (zarn_archive_extract(zarn_path(archive), host, &names, {}, rule) != 0) {
        ZARN_LOGW("%s cannot be unpacked, refused\n", archive.c_str());
        return std::nullopt;
    }
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(host, ec)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file(ec) || e.is_symlink(ec) || !member_name_ok(name)) {
            ZARN_LOGW("%s: member %s is no plain file, refused\n", archive.c_str(), name.c_str());
            return std::nullopt;
        }
        files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A model's pack (or a bundle's part for a model), staged: its plug-in and nothing else.
std::optional<std::vector<std::string>> stage_library(const std::string &archive, const std::string &stage,
                                                      const std::string &mid)
{
    std::optional<std::vector<std::string>> files = stage_flat(archive, stage, members_named(archive, {library_of(mid)}));
    if (files && files->empty()) {
        ZARN_LOGW("%s holds no %s, refused\n", archive.c_str(), library_of(mid).c_str());
        return std::nullopt;
    }
    return files;
}

// Moves the staged files into the folder (box path), each by rename; 0 or -1.
int install_staged(const std::string &stage, const std::vector<std::string> &files, const std::string &dest)
{
    create_directories(dest.c_str());
    int ret = 0;
    for (const std::string &name : files) {
        const std::string from = zarn_path(stage + "/" + name);
        const std::string to = zarn_path(dest + "/" + name);
        if (rename(from.c_str(), to.c_str()) == 0)
            continue;
        zarn_copy_options opt;
        opt.atomic = true;
        if (zarn_file_copy(from, to, opt) != zarn_file_status::ok) {
            ZARN_LOGW("%s cannot be installed in %s\n", name.c_str(), dest.c_str());
            ret = -1;
        }
    }
    std::error_code ec;
    fs::remove_all(zarn_path(stage), ec);
    return ret;
}

// One part of a host bundle, staged: its kind and, for a plug-in part, its model id.
struct bundle_part {
    std::string path; // box path of the part
    std::string name;
    std::string mid;  // lib parts
    bool lib = false;
    bool cfg = false;
    std::string stage;
    std::vector<std::string> files;
};

// The model id of a part named "lib<mid>.tar.gz": between the first "lib" and the first ".tar".
std::string part_mid(const std::string &name)
{
    const size_t lib = name.find("lib");
    const size_t tar = name.find(".tar");
    if (lib == std::string::npos || tar == std::string::npos || tar < lib + 3)
        return "";
    return name.substr(lib + 3, tar - lib - 3);
}

// P: installs the staged parts. take_all: every part without version tests.
int so_file_host_unpack(std::vector<bundle_part> &parts, bool take_all)
{
    if (take_all) {
        for (bundle_part &p : parts) {
            if (p.lib) {
                install_staged(p.stage, p.files, kLibDir);
            } else if (p.cfg) {
                // Only the per-model settings leave a configuration part: the table it carries
                // would be overwritten by the table this update saves.
                std::vector<std::string> keep;
                for (const std::string &f : p.files)
                    if (f == "mid_config.json")
                        keep.push_back(f);
                install_staged(p.stage, keep, kDataDir);
            }
        }
        return 0;
    }
    auto cfg = std::find_if(parts.begin(), parts.end(), [](const bundle_part &p) { return p.cfg; });
    if (cfg == parts.end())
        return 0;
    ZARN_LOGI("path_handle :%s\n", cfg->stage.c_str());
    if (std::find(cfg->files.begin(), cfg->files.end(), "so_config.json") == cfg->files.end()) {
        ZARN_LOGW("%s  failed!\n", ("unpack " + cfg->name).c_str());
        return -1;
    }
    char *text = nullptr;
    const std::string table_path = cfg->stage + "/so_config.json";
    zarn_file_read(table_path.c_str(), &text);
    zarn_json_ptr bundle_table(text != nullptr ? cJSON_Parse(text) : nullptr);
    free(text);
    if (!cJSON_IsObject(bundle_table.get())) {
        ZARN_LOGW("so config file isn't json type\n");
        return -1;
    }
    ZARN_LOGI("so config parse successfully ,waitting to update library\n");
    if (std::find(cfg->files.begin(), cfg->files.end(), "mid_config.json") != cfg->files.end()) {
        ZARN_LOGI("mid  configuration path : %s/mid_config.json\n", cfg->stage.c_str());
        if (install_staged(cfg->stage, {"mid_config.json"}, kDataDir) == 0)
            zarn_mid_config_update();
    }
    for (bundle_part &p : parts) {
        if (!p.lib)
            continue;
        ZARN_LOGI("file name :%s , extract mid %s \n", p.name.c_str(), p.mid.c_str());
        char special[32];
        if (get_soSpecialVer_by_mid(p.mid.c_str(), special, sizeof special) == 0) {
            ZARN_LOGI("%s local so library is special version,ignore!\n", p.mid.c_str());
            continue;
        }
        const cJSON *entry = cJSON_GetObjectItemCaseSensitive(bundle_table.get(), p.mid.c_str());
        const char *ver = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(entry, "ver"));
        if (ver == nullptr)
            continue;
        ZARN_LOGI("Getting %s mid so version is %s\n", p.mid.c_str(), ver);
        char local[32];
        if (get_soVersion_by_mid(p.mid.c_str(), local, sizeof local) != 0) {
            ZARN_LOGI("local haven't this so file\n");
        } else {
            ZARN_LOGI("local %s mid so version is %s\n", p.mid.c_str(), local);
            if (so_version_compare(ver, local) != 1)
                continue;
            ZARN_LOGI("so file will update to %s\n", ver);
        }
        if (install_staged(p.stage, p.files, kLibDir) == 0)
            update_so_version(p.mid.c_str(), ver);
    }
    return 0;
}

// O: installs a downloaded pack (box path) of model mid; special is the targeted build's
// number or empty.
int so_file_update_handle(const std::string &pack, const std::string &mid, const std::string &special)
{
    if (!fs::exists(zarn_path(pack))) {
        ZARN_LOGW("No such file:%s\n", pack.c_str());
        return -1;
    }
    if (mid == ZARN_SO_HOST_MID) {
        const std::string so_path = pack.substr(0, pack.size() - strlen(".tar.gz"));
        ZARN_LOGI("so_path is %s\n", so_path.c_str());
        std::optional<std::vector<std::string>> names = stage_flat(pack, so_path);
        if (!names)
            return -1;
        std::vector<bundle_part> parts;
        for (const std::string &name : *names) {
            if (name.find(".tar.gz") == std::string::npos) {
                ZARN_LOGI("%s file suffix is not .tar.gz\n", name.c_str());
                continue;
            }
            bundle_part p;
            p.name = name;
            p.path = so_path + "/" + name;
            p.lib = name.find("lib") != std::string::npos;
            p.cfg = !p.lib && name.find("cfg") != std::string::npos;
            if (p.lib) {
                p.mid = part_mid(name);
                if (!zarn_input_mid_ok(p.mid.c_str())) {
                    ZARN_LOGW("%s names no model, refused\n", name.c_str());
                    return -1;
                }
            }
            parts.push_back(std::move(p));
        }
        if (parts.empty()) {
            ZARN_LOGI("nothing file need to handle...\n");
            return 0;
        }
        ZARN_LOGI("so files numbers is %d\n", static_cast<int>(parts.size()));
        // Staging folders of parts not installed go with this call, whatever its outcome.
        struct stage_sweep {
            std::vector<bundle_part> &parts;
            ~stage_sweep()
            {
                std::error_code ec;
                for (const bundle_part &p : parts)
                    if (!p.stage.empty())
                        fs::remove_all(zarn_path(p.stage), ec);
            }
        } sweep{parts};
        // Every part is staged and checked before any is installed: a bundle with one bad
        // member installs nothing.
        for (bundle_part &p : parts) {
            if (!p.lib && !p.cfg)
                continue;
            p.stage = p.path + ".stage";
            std::optional<std::vector<std::string>> files =
                p.lib ? stage_library(p.path, p.stage, p.mid)
                      : stage_flat(p.path, p.stage, members_named(p.path, {"so_config.json", "mid_config.json"}));
            if (!files)
                return -1;
            p.files = std::move(*files);
        }
        const int n = so_file_host_unpack(parts, !special.empty());
        if (n != 0)
            return -1;
        ZARN_LOGI("so file refresh successfully [%d]\n", static_cast<int>(parts.size()));
    } else {
        const std::string stage = std::string(kTempDir) + "/" + mid + ".stage";
        std::optional<std::vector<std::string>> files = stage_library(pack, stage, mid);
        if (!files || install_staged(stage, *files, kLibDir) != 0)
            return -1;
    }
    {
        std::lock_guard<std::mutex> lk(g_table_lock);
        save_locked();
    }
    zarn_executeCommand_nonret("sync");
    return 0;
}

// M: downloads, checks and installs the pack of mid, then records the new version.
int soFile_update_task(const std::string &mid, const std::string &old_ver, const std::string &new_ver,
                       const std::string &url, const std::string &special)
{
    ZARN_LOGI("the mid %s SO library will be updated from %s to %s.url :%s\n", mid.c_str(), old_ver.c_str(),
              new_ver.c_str(), url.c_str());
    std::optional<std::string> md5 = url_md5(url);
    if (!md5) {
        ZARN_LOGW("get md5 value from url failed!!\n");
        return -1;
    }
    std::string pack;
    if (soFile_download_using_get(mid + ".tar.gz", url, *md5, pack) != 0) {
        ZARN_LOGW("download failed!\n");
        return -1;
    }
    if (so_file_update_handle(pack, mid, special) != 0)
        return -1;
    if (update_so_version(mid.c_str(), new_ver.c_str()) != 0) {
        ZARN_LOGW("update_so_version failed!\n");
        return -1;
    }
    if (!special.empty() && update_so_special_version(mid.c_str(), special.c_str()) != 0) {
        ZARN_LOGW("update_so_special_version  failed!\n");
        return -1;
    }
    return 0;
}

int mqtt_so_verInfo_handle(const std::string &topic, const char *payload)
{
    ZARN_LOGI("topic is %s\n", topic.c_str());
    std::optional<topic_fields> f = topic_split(topic);
    if (!f || f->rest.size() > 9 || !std::all_of(f->rest.begin(), f->rest.end(), ::isdigit)) {
        ZARN_LOGW("mid code  number extracted failed! topic : %s\n", topic.c_str());
        return -1;
    }
    ZARN_LOGI("Exracted successfully , mid : %s , code : %s , numbers : %s\n", f->mid.c_str(), f->code.c_str(),
              f->rest.c_str());
    const int number = std::stoi(f->rest);
    std::optional<std::string> plain = open_payload(payload);
    zarn_json_ptr info(plain ? cJSON_Parse(plain->c_str()) : nullptr);
    if (!cJSON_IsObject(info.get())) {
        ZARN_LOGW("so info invalid!\n");
        return -1;
    }
    const cJSON *mid = cJSON_GetObjectItem(info.get(), "mid");
    const cJSON *code = cJSON_GetObjectItem(info.get(), "code");
    const cJSON *so = cJSON_GetObjectItem(info.get(), "so");
    if (mid == nullptr || code == nullptr || so == nullptr) {
        ZARN_LOGW("key-value uncompelete!\n");
        return -1;
    }
    if (!cJSON_IsString(mid) || !cJSON_IsString(code)) {
        ZARN_LOGI("key-value uncompelete!\n");
        return -1;
    }
    const char *url = cJSON_GetStringValue(cJSON_GetObjectItem(so, "fileHttps"));
    const char *version = cJSON_GetStringValue(cJSON_GetObjectItem(so, "version"));
    if (url == nullptr || version == nullptr) {
        ZARN_LOGW("so Items type illegal\n");
        return -1;
    }
    if (const char *http = cJSON_GetStringValue(cJSON_GetObjectItem(so, "fileHttp")))
        ZARN_LOGI("fileHttp is %s\n", http);
    const cJSON *ext = cJSON_GetObjectItem(so, "extention");
    const char *ext_text = cJSON_GetStringValue(ext);
    const bool targeted = ext != nullptr && !(ext_text != nullptr && ext_text[0] == '\0');
    if (targeted)
        ZARN_LOGI("extension info\n");
    char special[32] = {0};
    const bool special_mid = get_soSpecialVer_by_mid(f->mid.c_str(), special, sizeof special) == 0;

    if (targeted) {
        const int installed = special_mid ? atoi(special) : 0;
        if (installed > number) {
            ZARN_LOGI("config version keeping \n");
            return 0;
        }
        if (installed == number) {
            ZARN_LOGI("config version is compare\n");
            return 0;
        }
        ZARN_LOGI("config version have newly\n");
        if (soFile_update_extension_verify(ext_text, product_get_copy(product_get_mac_str).c_str(),
                                           product_get_copy(product_get_hidver).c_str()) != 0) {
            ZARN_LOGW("exten verify failed!\n");
            return -1;
        }
        ZARN_LOGI("exten verify pass!\n");
        char old[32] = "0.0";
        get_soVersion_by_mid(f->mid.c_str(), old, sizeof old);
        return soFile_update_task(f->mid, old, version, url, std::to_string(number));
    }
    if (special_mid) {
        ZARN_LOGI("this mid so config is special config,the input config is nornally ,ignore!\n");
        return 0;
    }
    char installed[32];
    if (get_soVersion_by_mid(f->mid.c_str(), installed, sizeof installed) != 0) {
        ZARN_LOGI("Version configuration information for the %s MID SO library does not exist.\n", f->mid.c_str());
        return soFile_update_task(f->mid, "0.0", version, url, "");
    }
    ZARN_LOGI("Getting %s mid so version is %s\n", f->mid.c_str(), installed);
    switch (so_version_compare(installed, version)) {
    case 1:
        ZARN_LOGI("config version keeping \n");
        return 0;
    case 0:
        ZARN_LOGI("config version is compare\n");
        return 0;
    case -1:
        ZARN_LOGI("so version have newly,update\n");
        return soFile_update_task(f->mid, installed, version, url, "");
    default:
        ZARN_LOGW("version compare failed! ver1:%s ver2:%s\n", installed, version);
        return -1;
    }
}

// ---- threads ----

void local_so_env_receiver(char *topic, char *payload)
{
    if (topic == nullptr || payload == nullptr)
        return;
    char *copy = strdup(payload);
    if (copy == nullptr)
        ZARN_NOMEM(strlen(payload) + 1);
    if (insertMqttMsgNodeToList(&local_mqtt_msg_list, topic, copy, 0) != 0)
        free(copy);
}

void *envt_so_rx_data_handler(void *)
{
    for (;;) {
        local_pub_msg_t msg{};
        if (waitTheMqttMsgInList(&local_mqtt_msg_list, &msg, -1) != 0)
            continue;
        ZARN_LOGI("input data to get_json_item:%s\n", msg.payload != nullptr ? msg.payload : "");
        so_update_message_handle(msg.topic, msg.payload);
        ZARN_LOGI("json package analytic done!\n");
        free(msg.payload);
    }
    return nullptr;
}

void *zarn_so_refresh_task(void *)
{
    so_mqtt_sub_list_add(ZARN_SO_HOST_MID, nullptr);
    pthread_t tid;
    if (zarn_pthread_create_detach(&tid, nullptr, envt_so_rx_data_handler, nullptr, "envt_so_rx_data_handler") != 0)
        ZARN_LOGW("envt_so_rx_data_handler thread create failed\n");
    return nullptr;
}

// One pass of the subscriber: the topics that wait, subscribed at once.
void so_subscribe_pass(void)
{
    std::vector<std::string> topics;
    {
        std::lock_guard<std::mutex> lk(g_sub_lock);
        for (so_mqtt_sub_node &node : so_mqtt_sub_list) {
            if (node.f_number_sub_wait) {
                topics.push_back("firmware/" + node.mid + "_" ZARN_SO_PART_NUMBER "/number");
                node.f_number_sub_wait = false;
            }
            if (node.f_subNumber_sub_wait) {
                for (size_t i = 0; i < node.number_array.size(); ++i) {
                    if (node.number_sub_flag_array[i] != 0)
                        continue;
                    topics.push_back("firmware/" + node.mid + "_" ZARN_SO_PART_NUMBER "/" +
                                     std::to_string(node.number_array[i]));
                    node.number_sub_flag_array[i] = 1;
                }
                node.f_subNumber_sub_wait = false;
            }
        }
    }
    if (topics.empty())
        return;
    std::vector<const char *> list;
    for (const std::string &t : topics) {
        ZARN_LOGI("will subscribe topic %s , insert to list\n", t.c_str());
        list.push_back(t.c_str());
    }
    const int n = static_cast<int>(list.size());
    local_sub_topic_3(kClientId, list.data(), n, local_so_env_receiver);
    ZARN_LOGI("local mqtt sub %d topics\n", n);
    const int rc = cloud_sub_topic(list.data(), n);
    if (rc != 0)
        ZARN_LOGW("cloud mqtt sub failed,ret = %d\n", rc);
    ZARN_LOGI("cloud mqtt sub %d topics\n", n);
    for (int i = 0; i < n; ++i)
        ZARN_LOGI("%d , topic:%s\n", i, list[static_cast<size_t>(i)]);
    std::lock_guard<std::mutex> lk(g_sub_lock);
    g_subscribed += n;
}

void *so_mqtt_sub_handler(void *)
{
    for (;;) {
        so_subscribe_pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(g_subscribe_period_ms.load()));
    }
    return nullptr;
}

bool in_list(const cJSON *list, const char *text, bool version)
{
    if (text == nullptr)
        return false;
    auto strip = [version](const char *s) {
        return version && (*s == 'V' || *s == 'v') ? s + 1 : s;
    };
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        const char *s = cJSON_GetStringValue(item);
        if (s != nullptr && strcmp(strip(s), strip(text)) == 0)
            return true;
    }
    return false;
}

} // namespace

int zarn_so_config_load(void)
{
    char *text = nullptr;
    const int rc = zarn_file_read(ZARN_SO_CONFIG_PATH, &text);
    std::lock_guard<std::mutex> lk(g_table_lock);
    if (rc != 1 || text == nullptr || text[0] == '\0') {
        free(text);
        ZARN_LOGW("read is fail form %s\n", ZARN_SO_CONFIG_PATH);
        jso_config.reset(cJSON_CreateObject());
        save_locked();
        return 0;
    }
    jso_config.reset(cJSON_Parse(text));
    free(text);
    if (!cJSON_IsObject(jso_config.get())) {
        jso_config.reset();
        ZARN_LOGW("!!!!so config parse to json failed!!!!\n");
        return 0;
    }
    ZARN_LOGI("so config loaded: %d models\n", cJSON_GetArraySize(jso_config.get()));
    return 0;
}

void zarn_so_config_save(void)
{
    std::lock_guard<std::mutex> lk(g_table_lock);
    save_locked();
}

cJSON *get_jsonValue_from_soConfg(const char *mid, const char *key)
{
    std::lock_guard<std::mutex> lk(g_table_lock);
    if (!jso_config) {
        ZARN_LOGW("jso_config is null\n");
        return nullptr;
    }
    if (mid == nullptr || key == nullptr) {
        ZARN_LOGW("parameters invalid\n");
        return nullptr;
    }
    const cJSON *entry = cJSON_GetObjectItemCaseSensitive(jso_config.get(), mid);
    if (entry == nullptr) {
        ZARN_LOGW("so_config.json have not %s so  info\n", mid);
        return nullptr;
    }
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(entry, key);
    if (v == nullptr) {
        ZARN_LOGW(" configuration info have not %s key\n", key);
        return nullptr;
    }
    return cJSON_Duplicate(v, true);
}

int get_soVersion_by_mid(const char *mid, char *out, size_t size)
{
    return text_member(mid, "ver", out, size, "version");
}

int get_soSpecialVer_by_mid(const char *mid, char *out, size_t size)
{
    return text_member(mid, "specialVer", out, size, "special version");
}

int update_so_version(const char *mid, const char *version)
{
    return set_text_member(mid, "ver", version, "update %s so version to %s successfully!\n");
}

int update_so_special_version(const char *mid, const char *number)
{
    return set_text_member(mid, "specialVer", number, "update %s so special version to %s successfully!\n");
}

int so_version_compare(const char *first, const char *second)
{
    int a[3], b[3];
    if (!read_version(first, a)) {
        ZARN_LOGW("ver1 type illegal!\n");
        return -2;
    }
    if (!read_version(second, b)) {
        ZARN_LOGW("ver2 type illegal!\n");
        return -2;
    }
    for (int i = 0; i < 3; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

void so_mqtt_sub_list_add(const char *mid, const cJSON *numbers)
{
    if (!zarn_input_mid_ok(mid)) {
        ZARN_LOGW("mid '%.32s' is not a model id, not subscribed\n", mid != nullptr ? mid : "(null)");
        return;
    }
    ZARN_LOGI("%s mid node pair\n", mid);
    // Past the bound the newest topics are dropped, with one line for the call.
    const long max = zarn_setting_int("so_subscriptions_max", kSubscriptionsMax);
    int dropped = 0;
    std::lock_guard<std::mutex> lk(g_sub_lock);
    auto node = std::find_if(so_mqtt_sub_list.begin(), so_mqtt_sub_list.end(),
                             [mid](const so_mqtt_sub_node &n) { return n.mid == mid; });
    if (node == so_mqtt_sub_list.end()) {
        ZARN_LOGI("%s sub node inexistence!\n", mid);
        if (g_topics >= max) {
            ZARN_LOGW("plug-in update topics at their bound of %ld (so_subscriptions_max): model %s not subscribed\n",
                      max, mid);
            return;
        }
        so_mqtt_sub_node n;
        n.mid = mid;
        n.f_number_sub_wait = true;
        so_mqtt_sub_list.push_back(std::move(n));
        node = so_mqtt_sub_list.end() - 1;
        ++g_topics;
    } else {
        ZARN_LOGI("%s sub node existence!\n", mid);
    }
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, numbers)
    {
        int n = 0;
        if (!zarn_json_int_as(item, &n))
            continue;
        if (std::find(node->number_array.begin(), node->number_array.end(), n) != node->number_array.end())
            continue;
        if (g_topics >= max) {
            ++dropped;
            continue;
        }
        node->number_array.push_back(n);
        node->number_sub_flag_array.push_back(0);
        node->f_subNumber_sub_wait = true;
        ++g_topics;
    }
    if (dropped > 0)
        ZARN_LOGW("plug-in update topics at their bound of %ld (so_subscriptions_max): %d numbers of model %s dropped\n",
                  max, dropped, mid);
}

int zarn_so_refresh_server(void)
{
    ZARN_LOGI("plug-in update service starting\n");
    std::call_once(g_queue_once, [] { mqttQueueMsgListInit(&local_mqtt_msg_list); });
    pthread_t tid;
    if (zarn_pthread_create_detach(&tid, nullptr, zarn_so_refresh_task, nullptr, "zarn_so_refresh_task") != 0)
        ZARN_LOGW("zarn_so_refresh_task thread create failed\n");
    if (zarn_pthread_create_detach(&tid, nullptr, so_mqtt_sub_handler, nullptr, "so_mqtt_sub_handler") != 0)
        ZARN_LOGW("so_mqtt_sub_handler thread create failed\n");
    return 0;
}

int so_refresh_server(void *ctx)
{
    (void)ctx;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_report_wait_ms.load()));
    int state = 2;
    custom_dowload_so_res(&state);
    return 0;
}

int soFile_update_extension_verify(const char *extension, const char *host_id, const char *firmware_version)
{
    zarn_json_ptr ext(extension != nullptr ? cJSON_Parse(extension) : nullptr);
    if (!cJSON_IsObject(ext.get())) {
        ZARN_LOGW("extension parse failed\n");
        return -1;
    }
    const cJSON *support_mac = cJSON_GetObjectItem(ext.get(), "supportMac");
    const cJSON *unsupport_mac = cJSON_GetObjectItem(ext.get(), "unsupportMac");
    const cJSON *support_ver = cJSON_GetObjectItem(ext.get(), "supportVer");
    // Refused versions are looked up in the list of refused hosts, as the cloud has always sent them.
    if (in_list(unsupport_mac, host_id, false) || in_list(unsupport_mac, firmware_version, true)) {
        ZARN_LOGW("mac or ver in the unsupport list\n");
        return -1;
    }
    if (in_list(support_mac, host_id, false) || in_list(support_ver, firmware_version, true)) {
        ZARN_LOGI("mac or ver in the support list\n");
        return 0;
    }
    return -1;
}

int so_update_message_handle(const char *topic, const char *payload)
{
    if (topic == nullptr || payload == nullptr)
        return -1;
    const std::string t = topic;
    if (t.find("number") != std::string::npos)
        return mqtt_soFile_verList_handle(t, payload);
    return mqtt_so_verInfo_handle(t, payload);
}

int so_pack_install(const char *pack, const char *mid, const char *special)
{
    if (pack == nullptr || mid == nullptr || special == nullptr)
        return -1;
    return so_file_update_handle(pack, mid, special);
}

void zarn_so_timing_set(unsigned subscribe_period_ms, unsigned report_wait_ms)
{
    g_subscribe_period_ms.store(subscribe_period_ms);
    g_report_wait_ms.store(report_wait_ms);
}

int zarn_so_subscribed_count(void)
{
    std::lock_guard<std::mutex> lk(g_sub_lock);
    return g_subscribed;
}

int zarn_so_topic_count(void)
{
    std::lock_guard<std::mutex> lk(g_sub_lock);
    return static_cast<int>(g_topics);
}

void zarn_so_reset(void)
{
    std::lock_guard<std::mutex> lk(g_table_lock);
    jso_config.reset();
}
