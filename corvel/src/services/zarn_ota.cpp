// How it works. A download runs on its own detached thread as one loop of attempts with two
// counters, transfer failures and failed checks. Each attempt asks for the package's headers
// first (file name, MD5, whether the server can resume), then fetches the package, resuming
// from what an earlier attempt left unless the server refused ranges, and checks the package by
// its size (the URL's last path segment) and by the MD5 the server announced. Only a package
// that passes both reaches the installer, which runs under an exclusive, non-blocking lock
// shared with every other installer start. Five transfer failures or five failed checks of one
// download reboot the box, as a stuck update always has.
//
// A package that failed its check is removed before the next attempt: resuming from a whole
// but wrong file could never succeed. The check file names the package by its full box path,
// as md5sum's check format has it on the box; the check accepts that name only inside the
// package folder.
//
// The update from the SD card unpacks the card's update file in-process into the package folder
// and hands the package to the same installer. Both ways share one flag, so only one update
// runs at a time and they never share the package folder.
#include "zarn_ota.h"

#include "zarn_http_service.h"
#include "zarn_sd_service.h"

#include "core/zarn_mid_config.h"

#include "zarn_archive.h"
#include "zarn_command.h"
#include "zarn_fileio.h"
#include "zarn_http.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_utils.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char kHeaderPath[] = ZARN_OTA_DIR "/header";
constexpr const char kErrorPath[] = ZARN_OTA_DIR "/download_error";
constexpr const char kOperLog[] = "/data/taldero/data/system_oper.log";
constexpr const char kPartNumber[] = "880000000002";
constexpr const char kPackageTag[] = "880000000002+KVR40D";
constexpr const char kSdMark[] = "U_KVR40DV";
constexpr const char kSdDir[] = "/home/root/sdcard";
constexpr size_t kUrlMax = 255;
constexpr int kMaxFailures = 5;
constexpr size_t kHeaderLineMax = 1023;
constexpr size_t kSdPathMax = 127;
constexpr long kPackageMaxBytes = 512L << 20;

// One update at a time, by download or from the card.
std::atomic<bool> is_upgrading{false};
// The card path's own flag: one card update at a time.
std::atomic<bool> g_sd_busy{false};

std::mutex g_version_lock;
char g_version[16];

long long file_size(const std::string &host_path)
{
    struct stat st {};
    return stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
}

void record(const std::string &text) { download_error_record(text.c_str(), text.size()); }

// Removes every regular file of the package folder (the folder is created when missing).
void empty_package_dir(void)
{
    create_directories(ZARN_OTA_DIR);
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(zarn_path(ZARN_OTA_DIR), ec))
        if (e.is_regular_file(ec) || e.is_symlink(ec))
            fs::remove(e.path(), ec);
}

void remove_package(void)
{
    unlink(zarn_path(ZARN_OTA_PACKAGE_PATH).c_str());
}

// The package size a URL announces: its last path segment, decimal digits only; -1 otherwise.
long long url_package_size(const std::string &url)
{
    const size_t slash = url.rfind('/');
    const std::string token = slash == std::string::npos ? url : url.substr(slash + 1);
    if (token.empty() || token.size() > 15 || !std::all_of(token.begin(), token.end(), ::isdigit))
        return -1;
    return std::stoll(token);
}

// The largest package an order may announce: the download lands whole in the data partition.
long long package_max_bytes(void) { return zarn_setting_int("ota_package_max_bytes", kPackageMaxBytes); }

// The check file's line: the digest, two blanks, the package's full path.
std::string check_line(const std::string &md5) { return md5 + "  " + ZARN_OTA_PACKAGE_PATH + "\n"; }

size_t discard(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

size_t header_to_file(char *data, size_t size, size_t nmemb, void *file)
{
    return fwrite(data, size, nmemb, static_cast<FILE *>(file)) * size;
}

// The installer, from the data folder, under the exclusive lock that keeps two installers
// apart. Its exit status.
int run_installer(void)
{
    create_directories("/run");
    const int status =
        zarn_run_argv({"flock", "-xno", zarn_path(ZARN_OTA_LOCK), zarn_path(ZARN_OTA_INSTALLER), "ota"});
    ZARN_LOGI("zarn_hc_ota returned %d\n", status);
    return status;
}

// ---- download ----

// Step 3: the headers of the package into the header file. 0, or -1 when the request failed.
int head_request(const std::string &url)
{
    const std::string path = zarn_path(kHeaderPath);
    zarn_file_ptr f(fopen(path.c_str(), "wb"));
    if (!f) {
        ZARN_LOGW("%s open fail: %s\n", kHeaderPath, strerror(errno));
        return -1;
    }
    zarn_curl_class_t o;
    zarn_curl_object_deinit(&o);
    zarn_curl_url_load(&o, url.c_str(), static_cast<unsigned>(url.size()));
    o.timeout = 60;
    o.attr_aux.no_body = true;
    o.attr_aux.attempts = 1;
    o.header_get.func_header_get = header_to_file;
    o.header_get.ptr_header_get = f.get();
    o.func_write = discard;
    const int rc = zarn_curl_get_request(&o);
    zarn_curl_object_clean(&o);
    return rc;
}

// Step 4: reads the header file; writes the check file when an MD5 came.
ota_header_t read_headers(void)
{
    ota_header_t h{};
    std::string text;
    char *content = nullptr;
    if (zarn_file_read(kHeaderPath, &content) >= 0 && content != nullptr)
        text = content;
    free(content);
    ota_header_parse(text.data(), text.size(), &h);
    if (h.md5[0] != '\0') {
        if (zarn_file_write_atomic(zarn_path(ZARN_OTA_MD5_PATH), check_line(h.md5), 0644) != zarn_file_status::ok)
            ZARN_LOGW("%s write fail\n", ZARN_OTA_MD5_PATH);
    }
    return h;
}

// Appends the body to the package, never beyond the size the URL announced.
struct package_sink {
    FILE *file;
    long long have;
    long long limit;
};

size_t package_write(char *data, size_t size, size_t nmemb, void *ctx)
{
    auto *s = static_cast<package_sink *>(ctx);
    const size_t n = size * nmemb;
    if (s->have + static_cast<long long>(n) > s->limit) {
        ZARN_LOGW("the package grows beyond its announced %lld bytes, download stopped\n", s->limit);
        return 0;
    }
    const size_t put = fwrite(data, 1, n, s->file);
    s->have += static_cast<long long>(put);
    return put;
}

int package_progress(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    int &last = *static_cast<int *>(clientp);
    if (dltotal <= 0)
        return 0;
    const int percent = static_cast<int>(dlnow * 100 / dltotal);
    if (percent >= last + 10 || (percent == 100 && last != 100)) {
        last = percent;
        ZARN_LOGI("ota package downloading %ld/%ld bytes %d%%\n", static_cast<long>(dlnow),
                  static_cast<long>(dltotal), percent);
    }
    return 0;
}

// Step 5: fetches the package, resuming when the server allows it. The transfer's error code
// (0: done).
int package_request(const std::string &url, bool resume, long long limit)
{
    const std::string path = zarn_path(ZARN_OTA_PACKAGE_PATH);
    long long have = file_size(path);
    if (!resume || have < 0) {
        unlink(path.c_str());
        have = 0;
        resume = false;
    }
    zarn_file_ptr f(fopen(path.c_str(), resume ? "ab" : "wb"));
    if (!f) {
        ZARN_LOGW("%s open fail: %s\n", ZARN_OTA_PACKAGE_PATH, strerror(errno));
        return -1;
    }
    if (resume)
        ZARN_LOGI("resume the ota package from %lld-\n", have);
    package_sink sink{f.get(), have, limit};
    int last = -10;
    zarn_curl_class_t o;
    zarn_curl_object_deinit(&o);
    zarn_curl_url_load(&o, url.c_str(), static_cast<unsigned>(url.size()));
    o.timeout = 120;
    o.attr_aux.attempts = 1;
    o.attr_aux.limit_speed_low = 20;
    o.attr_aux.time_speed_low = 40;
    o.attr_aux.func_progress = package_progress;
    o.attr_aux.ptr_progress = &last;
    if (resume)
        o.attr_aux.index_resume = have;
    o.func_write = package_write;
    o.ptr_write = &sink;
    const int rc = zarn_curl_get_request(&o);
    const long status = o.response_code;
    zarn_curl_object_clean(&o);
    return rc == 0 ? 0 : (status >= 400 ? static_cast<int>(status) : -1);
}

// Step 7: the package is whole and matches its MD5.
bool package_checked(long long expected)
{
    const long long have = file_size(zarn_path(ZARN_OTA_PACKAGE_PATH));
    if (have < 0) {
        record("the OTA package is download,but isn't existed!\n");
        return false;
    }
    if (have == expected && md5_verify(ZARN_OTA_MD5_PATH) == 0)
        return true;
    char text[96];
    snprintf(text, sizeof text, "ota_pack_localsize is %lld;ota_pack_size is %f\n", have, static_cast<double>(expected));
    record(text);
    return false;
}

void *zarn_ota(void *arg)
{
    std::unique_ptr<std::string> url(static_cast<std::string *>(arg));
    ZARN_LOGI("The ota_url size of [%d],info:%s\n", static_cast<int>(url->size()), url->c_str());
    empty_package_dir();
    const long long expected = url_package_size(*url);
    const std::string token = url->substr(url->rfind('/') + 1);
    int transfer_failures = 0;
    int check_failures = 0;
    for (;;) {
        ZARN_LOGI("token is %s,token_size is %lld\n", token.c_str(), expected);
        if (head_request(*url) != 0) {
            if (++transfer_failures >= kMaxFailures) {
                record("ota failed retry more than 5 times in head_curl\n");
                zarn_reboot();
                break;
            }
            continue;
        }
        const ota_header_t h = read_headers();
        if (h.names_package) {
            const int rc = package_request(*url, !h.resume_refused, expected);
            if (rc != 0) {
                char text[48];
                snprintf(text, sizeof text, "The res errcode is %d\n", rc);
                record(text);
                if (++transfer_failures >= kMaxFailures) {
                    record("ota failed retry more than 5 times in download\n");
                    zarn_reboot();
                    break;
                }
                continue;
            }
        }
        if (package_checked(expected)) {
            ZARN_LOGI("Download ota pack successfully !!!\n");
            unlink(zarn_path(kHeaderPath).c_str());
            run_installer();
            break;
        }
        record("OTA pack downloaded error!\n");
        remove_package();
        if (++check_failures >= kMaxFailures) {
            zarn_reboot();
            break;
        }
    }
    is_upgrading = false;
    return nullptr;
}

// ---- update from the card ----

// The decimal version between the "V" before ".img" and ".img" of a firmware image name.
bool image_version(const std::string &image, std::string &text, double &value)
{
    const size_t img = image.rfind(".img");
    const size_t v = img == std::string::npos ? std::string::npos : image.rfind('V', img);
    if (v == std::string::npos)
        return false;
    text = image.substr(v + 1, img - v - 1);
    char *end = nullptr;
    value = strtod(text.c_str(), &end);
    return !text.empty() && end != nullptr && *end == '\0';
}

// The version of a card's update file: the text between "U_KVR40DV" and ".tar.gz", digits and
// dots only.
bool sd_file_version(const std::string &name, double &value)
{
    const size_t at = name.find(kSdMark);
    const size_t end = name.rfind(".tar.gz");
    if (at == std::string::npos || end == std::string::npos || end < at + strlen(kSdMark))
        return false;
    const std::string text = name.substr(at + strlen(kSdMark), end - at - strlen(kSdMark));
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    char *stop = nullptr;
    value = strtod(text.c_str(), &stop);
    return stop != nullptr && *stop == '\0';
}

// The card's update files (names containing the mark), in name order.
std::vector<std::string> sd_update_files(void)
{
    std::vector<std::string> names;
    DIR *d = opendir(zarn_path(kSdDir).c_str());
    if (d == nullptr)
        return names;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.find(kSdMark) == std::string::npos)
            continue;
        const std::string path = std::string(kSdDir) + "/" + name;
        if (path.size() > kSdPathMax) {
            ZARN_LOGW("%s path is too long, skipped\n", name.c_str());
            continue;
        }
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

int ota_from_sd(double wanted)
{
    if (zarn_sd_check() != 0) {
        ZARN_LOGW(" sd card isn't inserted\n");
        return -1;
    }
    std::string current_text;
    double current = 0;
    if (!image_version(product_get_copy(product_get_hid), current_text, current)) {
        ZARN_LOGW("version extract failed!!\n");
        return -1;
    }
    ZARN_LOGI("version is V%s ,(double) %f!!\n", current_text.c_str(), current);
    const std::vector<std::string> files = sd_update_files();
    if (files.empty())
        return 0;
    ZARN_LOGI("Have %d file in SD card\n", static_cast<int>(files.size()));
    std::string choice;
    double best = current;
    for (const std::string &name : files) {
        double v = 0;
        if (!sd_file_version(name, v)) {
            ZARN_LOGW("version extract failed!! filename: %s\n", name.c_str());
            break;
        }
        if (wanted != 0) {
            if (v == wanted) {
                ZARN_LOGI("will ota to Assignment version V%f\n", v);
                choice = name;
                break;
            }
        } else if (v > best) {
            ZARN_LOGI("will ota to next version V%f\n", v);
            best = v;
            choice = name;
        }
    }
    if (choice.empty())
        return 0;
    const std::string box_file = std::string(kSdDir) + "/" + choice;
    ZARN_LOGI("ota file path is %s\n", box_file.c_str());
    empty_package_dir();
    std::vector<std::string> names;
    // A firmware image is far larger than the default unpack bound; the card's file holds the
    // package and little else.
    const zarn_archive_limits_t card_limits{64, 1ull << 30};
    if (zarn_archive_extract(zarn_path(box_file), zarn_path(ZARN_OTA_DIR), &names, card_limits) != 0 ||
        names.empty() ||
        names[0].compare(0, strlen(ZARN_OTA_PACKAGE), ZARN_OTA_PACKAGE) != 0) {
        ZARN_LOGW("file unpaired:%s\n", names.empty() ? "" : names[0].c_str());
        return -1;
    }
    std::string md5;
    if (!zarn_md5_file_hex(zarn_path(ZARN_OTA_PACKAGE_PATH), md5) ||
        zarn_file_write_atomic(zarn_path(ZARN_OTA_MD5_PATH), check_line(md5), 0644) != zarn_file_status::ok) {
        ZARN_LOGW("%s md5 file cannot be made\n", ZARN_OTA_PACKAGE_PATH);
        return -1;
    }
    ZARN_LOGI("execute ota from sdcard %s\n", box_file.c_str());
    run_installer();
    return 0;
}

void *ota_from_sd_handle(void *arg)
{
    std::unique_ptr<double> wanted(static_cast<double *>(arg));
    bool idle = false;
    if (!is_upgrading.compare_exchange_strong(idle, true)) {
        ZARN_LOGW("It is upgrade now!!!!!!\n");
    } else {
        ota_from_sd(*wanted);
        is_upgrading = false;
    }
    g_sd_busy = false;
    return nullptr;
}

} // namespace

void ota_header_parse(const char *text, size_t len, ota_header_t *out)
{
    if (out == nullptr)
        return;
    *out = ota_header_t{};
    if (text == nullptr)
        return;
    size_t pos = 0;
    while (pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n' && end - pos < kHeaderLineMax)
            ++end;
        const std::string line(text + pos, end - pos);
        pos = end < len && text[end] == '\n' ? end + 1 : end;
        if (line.find("Accept-Ranges") != std::string::npos) {
            if (line.find("Accept-Ranges:none") != std::string::npos)
                out->resume_refused = true;
        } else if (line.find("filename") != std::string::npos) {
            if (line.find(kPackageTag) != std::string::npos)
                out->names_package = true;
        } else if (line.find("Md5") != std::string::npos) {
            const size_t colon = line.find(':');
            std::string v = colon == std::string::npos ? "" : line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(' '));
            v = v.substr(0, v.find_first_of("\r\n"));
            if (v.size() == 32 && std::all_of(v.begin(), v.end(), ::isxdigit)) {
                memcpy(out->md5, v.c_str(), 33);
            } else {
                ZARN_LOGW("Md5 header value %s is no MD5, ignored\n", v.c_str());
                out->md5[0] = '\0';
            }
        }
    }
}

int download_error_record(const char *text, size_t len)
{
    if (text == nullptr)
        return -1;
    create_directories(ZARN_OTA_DIR);
    const int a = zarn_record_log(kErrorPath, text, len);
    const int b = zarn_record_log(kOperLog, text, len);
    return a == 0 && b == 0 ? 0 : -1;
}

int md5_verify(const char *md5_path) { return zarn_file_md5_verify(md5_path) == 0 ? 0 : -1; }

int ota_package_verify(void)
{
    // The waiting device-configuration package is applied first, as the firmware check expects.
    zarn_subdev_config_upgrade_from_package();
    const std::string package = zarn_path(ZARN_OTA_PACKAGE_PATH);
    if (file_size(package) < 0) {
        ZARN_LOGI("no firmware package is waiting\n");
        return -1;
    }
    if (file_size(zarn_path(ZARN_OTA_MD5_PATH)) < 0) {
        ZARN_LOGW("%s has no md5 file, removed\n", ZARN_OTA_PACKAGE_PATH);
        unlink(package.c_str());
        return -1;
    }
    if (md5_verify(ZARN_OTA_MD5_PATH) != 0) {
        ZARN_LOGW("%s does not match its md5 file, removed\n", ZARN_OTA_PACKAGE_PATH);
        unlink(package.c_str());
        unlink(zarn_path(ZARN_OTA_MD5_PATH).c_str());
        return -1;
    }
    return 0;
}

void zarn_ota_thread(const char *url)
{
    if (url == nullptr)
        return;
    ZARN_LOGW("url is %s!\n", url);
    const std::string copy = url;
    const long long size = url_package_size(copy);
    if (copy.size() > kUrlMax || copy.rfind("https://", 0) != 0 || size < 0) {
        ZARN_LOGW("url is error! an update needs an https URL of at most 255 characters ending in the package size\n");
        return;
    }
    if (size > package_max_bytes()) {
        ZARN_LOGW("url is error! the package of %lld bytes is larger than %lld bytes (ota_package_max_bytes)\n", size,
                  package_max_bytes());
        return;
    }
    bool idle = false;
    if (!is_upgrading.compare_exchange_strong(idle, true)) {
        ZARN_LOGW("It is upgrade now!!!!!!\n");
        ZARN_LOGW("will cancel this upgrade\n");
        return;
    }
    auto *arg = new std::string(copy);
    pthread_t tid;
    if (zarn_pthread_create_detach(&tid, nullptr, zarn_ota, arg, "zarn_ota") != 0) {
        delete arg;
        is_upgrading = false;
        return;
    }
    ZARN_LOGI("running the upgrade thread!!!\n");
}

const char *zarn_ota_version_check(void)
{
    static const char *const kKeys[] = {"ota_host_dev", "ota_host_test", "ota_host_prod"};
    static const char *const kHosts[] = {"ota-dev.zarncloud.com", "ota-test.zarncloud.com", "ota.zarncloud.com"};
    const zarn_service_env_t env = zarn_service_env();
    const std::string url = "https://" + zarn_setting_str(kKeys[env], kHosts[env]) +
                            "/svr/wifiModule/Lastversion/" + kPartNumber;
    char *body = nullptr;
    for (int attempt = 0; attempt < 5 && body == nullptr; ++attempt) {
        zarn_curl_class_t o;
        zarn_curl_object_deinit(&o);
        zarn_curl_url_load(&o, url.c_str(), static_cast<unsigned>(url.size()));
        o.timeout = 30;
        o.attr_aux.attempts = 1;
        body = zarn_curl_data_get(&o);
        if (body == nullptr)
            ZARN_LOGW("curl_easy_perform() failed: %s\n",
                      o.response_code != 0 ? ("HTTP " + std::to_string(o.response_code)).c_str() : "no answer");
        zarn_curl_object_clean(&o);
    }
    if (body == nullptr)
        return nullptr;
    zarn_json_ptr root(cJSON_Parse(body));
    if (!root) {
        ZARN_LOGW("cjson parse error RI message is:%s\n", body);
        free(body);
        return nullptr;
    }
    free(body);
    const cJSON *r = cJSON_GetObjectItem(root.get(), "r");
    if (!cJSON_IsNumber(r) || r->valueint != 200) {
        ZARN_LOGW("r = %d\n", cJSON_IsNumber(r) ? r->valueint : -1);
        return nullptr;
    }
    const char *ver = cJSON_GetStringValue(cJSON_GetObjectItem(root.get(), "ver"));
    ZARN_LOGI("version : %s\n", ver != nullptr ? ver : "");
    if (ver == nullptr || strlen(ver) != 4)
        return nullptr;
    std::lock_guard<std::mutex> lk(g_version_lock);
    snprintf(g_version, sizeof g_version, "%s", ver);
    ZARN_LOGI("get success;the host version is %s\n", g_version);
    return g_version;
}

int ota_from_sd_task_independent(const double *version)
{
    bool idle = false;
    if (!g_sd_busy.compare_exchange_strong(idle, true)) {
        ZARN_LOGW("It't OTA now, skipping\n");
        return 0;
    }
    auto *wanted = new double(version != nullptr ? *version : 0);
    pthread_t tid;
    const int rc = zarn_pthread_create_detach(&tid, nullptr, ota_from_sd_handle, wanted, "ota_from_sd_handle");
    if (rc != 0) {
        delete wanted;
        g_sd_busy = false;
    }
    return rc;
}

bool zarn_ota_busy(void) { return is_upgrading.load() || g_sd_busy.load(); }
