// How it works. Both platform requests are signed the same way: a fresh millisecond time "t", six
// random letters and digits "r", and "vc", the MD5 of the signing prefix, the action, "t", "r"
// and the data field, where the data field is a small JSON object sealed with the packet cipher
// under the platform's data key. Each attempt of a request builds all of it anew. The host
// names of the three endpoints, the signing prefix, the caller id and the data key are
// deployment settings whose defaults are the values the box has always used.
//
// The transfers run on the HTTP client object with TLS verification on (the CA file is a
// setting) and one attempt per call: this module counts its own attempts and reads the status
// of every answer itself.
#include "zarn_http_service.h"

#include "zarn_aes.h"
#include "zarn_credentials.h"
#include "zarn_fileio.h"
#include "zarn_http.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_utils.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Appended to the platform base. The matching action name goes both into the "action" header and
// into vc.
constexpr const char kUploadPath[] = "/api/host/file/hostUpload";
constexpr const char kDownloadPath[] = "/api/host/file/hostDownload";
constexpr const char kUploadAction[] = "installMaintainHostFileUpload";
constexpr const char kDownloadAction[] = "installMaintainHostFileDownload";
// Downloaded archives are staged here as "<seconds>_backup.tar".
constexpr const char kRestoreDir[] = "/home/root/restore";
constexpr long kTransferTimeout = 600;
// The upload answer is a short JSON object; anything longer than this is no answer of the platform.
constexpr size_t kAnswerMax = 4096;
// The largest archive a restore takes in (the setting "restore_download_max_bytes"): it lands
// whole in the staging folder before anything checks it.
constexpr long kRestoreMaxBytes = 256L << 20;

// Base pause between failed upload attempts: attempt n waits n × this value. With 1000, the waits
// are 1 s after the first failure and 2 s after the second, and the third failure returns.
std::atomic<unsigned> g_retry_ms{1000};

// Upload answer states.
typedef enum {
    FILEINITALR = -1,
    FILEKEEPING = 0,
    FILEFAILED = 1,
    FILESUCCESS = 2,
} file_operate_status_t;

// The restore order and the touch flag share this lock. get_restore_order returns the order as one
// whole copy.
std::mutex g_restore_lock;
cloud_restore_data_t g_restore_data{};
int g_restore_touch = 0;

std::string platform_base(zarn_service_env_t env)
{
    static const char *const kKeys[] = {"platform_host_dev", "platform_host_test", "platform_host_prod"};
    static const char *const kHosts[] = {"platform-dev.zarncloud.com", "platform-test.zarncloud.com",
                                         "platform.zarncloud.com"};
    return "https://" + zarn_setting_str(kKeys[env], kHosts[env]) + "/kelvaroApi";
}

// sign and write_callback2 both use this key only when it has exactly 16 characters.
std::string data_key(void) { return zarn_setting_str("platform_data_key", "Merrowfen1987XQZ"); }

// The signed header set of one attempt, in the order the platform expects.
struct signed_request {
    std::string data; // the sealed data field
    std::string t, r, vc;
};

// Seals plain first and fails when the key length or the sealing fails. It then draws a new t in
// milliseconds and a new six-character r, and derives vc from the prefix, action, t, r and the
// sealed data.
bool sign(signed_request &s, const char *action, const std::string &plain)
{
    const std::string key = data_key();
    std::optional<std::string> sealed = key.size() == 16 ? zarn_aes_encrypt_str(key.c_str(), plain) : std::nullopt;
    if (!sealed) {
        ZARN_LOGW("data field cannot be sealed\n");
        return false;
    }
    s.data = *sealed;
    s.t = std::to_string(get_current_time_milliseconds());
    char r[8] = {0};
    generate_random_string(r, 6);
    // The generator fills 6 characters; index 6 is forced to the terminator.
    r[6] = '\0';
    s.r = r;
    // Room for "vc: " plus 32 hex digits and the terminator, 37 bytes in all.
    char vc[48];
    const std::string prefix = zarn_setting_str("platform_sign_prefix", "zarnhc");
    if (create_vc_value(prefix.c_str(), action, s.t.c_str(), s.r.c_str(), s.data.c_str(), vc, sizeof vc) != 0)
        return false;
    s.vc = vc;
    return true;
}

// One attempt of a platform request: the URL, the time-out, every answer's status kept, and the
// signed header set.
void platform_request(zarn_curl_class_t *o, const std::string &url, const char *content_type, const char *action,
                      const signed_request &s)
{
    zarn_curl_object_deinit(o);
    zarn_curl_url_load(o, url.c_str(), static_cast<unsigned>(url.size()));
    o->timeout = kTransferTimeout;
    // The client makes a single attempt per call; retries are counted by the callers in this file.
    o->attr_aux.attempts = 1;
    o->attr_aux.if_error = true;
    const std::string third = "thirdId: " + zarn_setting_str("platform_third_id", "418593");
    const std::string act = std::string("action: ") + action;
    const std::string t = "t: " + s.t;
    const std::string r = "r: " + s.r;
    // Sent in this header order. s.vc already begins with "vc: ", as create_vc_value writes it,
    // and the list ends with nullptr.
    curl_headers_load(o, content_type, third.c_str(), act.c_str(), t.c_str(), r.c_str(), s.vc.c_str(), nullptr);
}

// Logs when the percentage has risen 10 points since the last log, or first reaches 100. last
// starts at -10, so 0% logs: for example 0, 10, 20 log and 5 does not. A zero or unknown total is
// skipped.
void progress_line(double now, double total, const char *what, double &last)
{
    if (total <= 0)
        return;
    const double percent = now * 100.0 / total;
    if (percent >= last + 10.0 || (percent >= 100.0 && last < 100.0)) {
        last = percent;
        ZARN_LOGI("%s progress: %.2f%%\n", what, percent);
    }
}

int upload_progress(void *clientp, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow)
{
    progress_line(static_cast<double>(ulnow), static_cast<double>(ultotal), "Upload",
                          *static_cast<double *>(clientp));
    return 0;
}

// Collects the upload answer (write_callback2's input).
size_t answer_sink(char *data, size_t size, size_t nmemb, void *ctx)
{
    auto *answer = static_cast<std::string *>(ctx);
    // Returning 0, which is less than n, tells libcurl to abort the transfer once the answer would
    // grow past kAnswerMax.
    const size_t n = size * nmemb;
    if (answer->size() + n > kAnswerMax)
        return 0;
    answer->append(data, n);
    return n;
}

// The upload answer reader: FILESUCCESS only for "errorCode" 0 with a "result" that opens to
// {"code":0}.
file_operate_status_t write_callback2(const std::string &answer)
{
    zarn_json_ptr root(cJSON_Parse(answer.c_str()));
    if (!root) {
        ZARN_LOGW("cjson parse error RI message is:%s\n", answer.c_str());
        return FILEFAILED;
    }
    const cJSON *result = cJSON_GetObjectItem(root.get(), "result");
    const cJSON *error = cJSON_GetObjectItem(root.get(), "errorCode");
    if (result == nullptr || error == nullptr) {
        ZARN_LOGW("request of upload host data is error\n");
        return FILEFAILED;
    }
    // Succeeds only when errorCode is the number 0, result is a string, and that string decrypts
    // under the data key to an object whose "code" is 0. Every other shape returns FILEFAILED.
    if (cJSON_IsNumber(error) && error->valueint == 0 && cJSON_IsString(result)) {
        const std::string key = data_key();
        std::optional<std::string> plain =
            key.size() == 16 ? zarn_aes_decrypt_str(key.c_str(), result->valuestring) : std::nullopt;
        zarn_json_ptr inner(plain ? cJSON_Parse(plain->c_str()) : nullptr);
        const cJSON *code = cJSON_GetObjectItem(inner.get(), "code");
        if (cJSON_IsObject(inner.get()) && cJSON_IsNumber(code) && code->valueint == 0) {
            ZARN_LOGI("backup file upload successfully\n");
            return FILESUCCESS;
        }
    }
    ZARN_LOGW("request of upload host data is failed\n");
    return FILEFAILED;
}

// Any text other than "dev" or "test", an empty string included, selects PROD.
zarn_service_env_t env_by_order_text(const char *env)
{
    if (strcmp(env, "dev") == 0)
        return ZARN_SERVICE_ENV_DEV;
    if (strcmp(env, "test") == 0)
        return ZARN_SERVICE_ENV_TEST;
    return ZARN_SERVICE_ENV_PROD;
}

// The data field's plain text: {"mac": mac} and, for a download, "id".
std::string data_plain(const std::string &mac, const int *id)
{
    zarn_json_ptr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "mac", mac.c_str());
    if (id != nullptr)
        cJSON_AddNumberToObject(j.get(), "id", *id);
    return zarn_json_print(j.get());
}

int download_progress(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    double &last = *static_cast<double *>(clientp);
    // With an unknown total, last counts bytes and a log comes every 64 KiB. Since last starts at
    // -10, the first log comes at 65526 bytes.
    if (dltotal == 0) {
        if (dlnow > 0 && static_cast<double>(dlnow) >= last + 65536.0) {
            last = static_cast<double>(dlnow);
            ZARN_LOGI("download ....%ld bytes\n", static_cast<long>(dlnow));
        }
        return 0;
    }
    const double percent = static_cast<double>(dlnow) * 100.0 / static_cast<double>(dltotal);
    // With a known total, last holds a percentage and a log comes every 10 points.
    if (percent >= last + 10.0) {
        last = percent;
        ZARN_LOGI("download ....%ld : %f\n", static_cast<long>(dlnow), percent);
    }
    return 0;
}

} // namespace

zarn_service_env_t zarn_service_env_by_dishost(const char *dishost)
{
    // "kf" is checked before "ts", so a host containing both gives DEV. A null host, or one with
    // neither, gives PROD.
    if (dishost != nullptr && strstr(dishost, "kf") != nullptr)
        return ZARN_SERVICE_ENV_DEV;
    if (dishost != nullptr && strstr(dishost, "ts") != nullptr)
        return ZARN_SERVICE_ENV_TEST;
    return ZARN_SERVICE_ENV_PROD;
}

zarn_service_env_t zarn_service_env(void)
{
    return zarn_service_env_by_dishost(product_get_copy(product_get_dis_host).c_str());
}

void set_restore_file_id(int id)
{
    std::lock_guard<std::mutex> lk(g_restore_lock);
    g_restore_data.id = id;
}

void set_restore_file_mac(const char *mac)
{
    std::lock_guard<std::mutex> lk(g_restore_lock);
    memset(g_restore_data.hostMac, 0, sizeof g_restore_data.hostMac);
    // The buffer is cleared first and at most 16 characters are copied; a null mac leaves it
    // empty.
    if (mac != nullptr)
        strncpy(g_restore_data.hostMac, mac, 16);
}

void set_restore_file_download_flag(const char *env)
{
    std::lock_guard<std::mutex> lk(g_restore_lock);
    memset(g_restore_data.download_env, 0, sizeof g_restore_data.download_env);
    // At most size−1 characters are copied, so the cleared last byte stays a terminator.
    if (env != nullptr)
        strncpy(g_restore_data.download_env, env, sizeof g_restore_data.download_env - 1);
}

void set_restore_touch_flag(int origin)
{
    std::lock_guard<std::mutex> lk(g_restore_lock);
    // Touch 1 marks a cloud-ordered restore: the download then takes its environment and MAC from
    // the order.
    g_restore_touch = origin;
}

int get_restore_touch_flag(void)
{
    std::lock_guard<std::mutex> lk(g_restore_lock);
    return g_restore_touch;
}

int get_restore_file_id(void)
{
    std::lock_guard<std::mutex> lk(g_restore_lock);
    return g_restore_data.id;
}

cloud_restore_data_t get_restore_order(void)
{
    std::lock_guard<std::mutex> lk(g_restore_lock);
    return g_restore_data;
}

int create_vc_value(const char *prefix, const char *action, const char *t, const char *r, const char *data,
                    char *out, size_t out_size)
{
    if (prefix == nullptr || action == nullptr || t == nullptr || r == nullptr || data == nullptr ||
        out == nullptr)
        return -1;
    // The fields are joined with no separators. The MD5 is 32 hex digits, which fit the 33-byte
    // buffer.
    const std::string joined = std::string(prefix) + action + t + r + data;
    char md5[33];
    md5_to_hex_string_small(joined.c_str(), md5);
    const int n = snprintf(out, out_size, "vc: %s", md5);
    // Returns 0 only when the whole "vc: <md5>" text fits; a truncated result returns -1.
    return n > 0 && static_cast<size_t>(n) < out_size ? 0 : -1;
}

long long get_current_time_milliseconds(void)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int https_upload_host_gzfile(const char *path)
{
    const std::string url = platform_base(zarn_service_env()) + kUploadPath;
    ZARN_LOGI("host data upload url: %s\n", url.c_str());
    if (path == nullptr) {
        ZARN_LOGW("backup.tar.gz file does not exist\n");
        return -1;
    }
    const std::string file = zarn_path(path);
    // Opened only to confirm the file exists and to log its size; the mime part reads the file
    // itself.
    FILE *probe = fopen(file.c_str(), "rb");
    if (probe == nullptr) {
        ZARN_LOGW("backup.tar.gz file does not exist\n");
        return -1;
    }
    fseek(probe, 0, SEEK_END);
    ZARN_LOGI("host  upload file size is : %d\n", static_cast<int>(ftell(probe)));
    fclose(probe);

    const std::string plain = data_plain(product_get_copy(product_get_mac_str), nullptr);
    // Every attempt signs anew, with a fresh t and r.
    for (int attempt = 1;; ++attempt) {
        signed_request s;
        if (!sign(s, kUploadAction, plain))
            return -1;
        zarn_curl_class_t o;
        platform_request(&o, url, "Content-Type: multipart/form-data", kUploadAction, s);
        o.post_config.httpMime = curl_mime_init(nullptr);
        curl_mimepart *part = curl_mime_addpart(o.post_config.httpMime);
        curl_mime_name(part, "data");
        curl_mime_data(part, s.data.c_str(), CURL_ZERO_TERMINATED);
        part = curl_mime_addpart(o.post_config.httpMime);
        curl_mime_name(part, "file");
        curl_mime_filedata(part, file.c_str());
        double last = -10.0;
        o.attr_aux.func_progress = upload_progress;
        o.attr_aux.ptr_progress = &last;
        std::string answer;
        o.func_write = answer_sink;
        o.ptr_write = &answer;

        const int rc = zarn_curl_post_request(&o);
        const long status = o.response_code;
        zarn_curl_object_clean(&o);
        // Only a transfer failure is retried, up to three attempts. A completed request with a
        // status other than 200 returns at once.
        if (rc != 0) {
            ZARN_LOGW("host data fail upload error at %d times\n", attempt);
            if (attempt >= 3)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_ms.load() * static_cast<unsigned>(attempt)));
            continue;
        }
        // An empty answer gives FILEINITALR, which is not FILEFAILED, so a 200 with no body still
        // returns 0.
        file_operate_status_t state = answer.empty() ? FILEINITALR : write_callback2(answer);
        if (status != 200) {
            ZARN_LOGW("Failed to upload file. HTTP response code: %ld\n", status);
            return -1;
        }
        ZARN_LOGI("backup file upload API is successfully called.\n");
        return state == FILEFAILED ? -1 : 0;
    }
}

int http_post_download_restore_file(std::string *saved)
{
    const cloud_restore_data_t order = get_restore_order();
    const int touch = get_restore_touch_flag();
    // A cloud-ordered restore (touch 1) takes its environment from the order's text; any other
    // restore uses the box's own dis host.
    const zarn_service_env_t env = touch == 1 ? env_by_order_text(order.download_env) : zarn_service_env();
    const std::string url = platform_base(env) + kDownloadPath;
    ZARN_LOGI("host data download url: %s\n", url.c_str());

    create_directories(kRestoreDir);
    const std::string box_path = std::string(kRestoreDir) + "/" + std::to_string(time(nullptr)) + "_backup.tar";
    zarn_file_ptr out(fopen(zarn_path(box_path).c_str(), "wb"));
    if (!out) {
        ZARN_LOGW("%s open failed: %s\n", box_path.c_str(), strerror(errno));
        return -1;
    }
    // The path is reported as soon as the file opens, so the caller knows it even when the
    // download later fails.
    if (saved != nullptr)
        *saved = box_path;

    // A cloud-ordered restore names the host whose archive it is; any other restores this host's.
    const std::string mac =
        touch == 1 && order.hostMac[0] != '\0' ? std::string(order.hostMac) : product_get_copy(product_get_mac_str);
    const std::string plain = data_plain(mac, &order.id);
    ZARN_LOGI("download data is %s\n", plain.c_str());
    signed_request s;
    if (!sign(s, kDownloadAction, plain))
        return -1;
    // The +4 skips the "vc: " prefix in the log line.
    ZARN_LOGI("restore file request --- t->%s, r->%s,vc ->%s\n", s.t.c_str(), s.r.c_str(), s.vc.c_str() + 4);

    zarn_curl_class_t o;
    platform_request(&o, url, "Content-Type: text/plain", kDownloadAction, s);
    // The sealed data field is the raw text/plain body of the request.
    o.post_config.ptr_fileDatas = s.data.data();
    o.post_config.fileSizePost = static_cast<unsigned>(s.data.size());
    // The setting caps the body, with 256 MiB as the default.
    o.attr_aux.max_bytes = zarn_setting_int("restore_download_max_bytes", kRestoreMaxBytes);
    double last = -10.0;
    o.attr_aux.func_progress = download_progress;
    o.attr_aux.ptr_progress = &last;
    o.ptr_write = out.get();
    const int rc = zarn_curl_post_request(&o);
    const long status = o.response_code;
    zarn_curl_object_clean(&o);
    // The file is closed before the status checks, so it is complete whenever 0 is returned.
    out.reset();
    // A download makes a single attempt, with no retry.
    if (rc != 0) {
        ZARN_LOGW("host data fail download error at %d times\n", 1);
        return -1;
    }
    if (status != 200) {
        ZARN_LOGW("Failed to download file. HTTP response code: %ld\n", status);
        return -1;
    }
    ZARN_LOGI("backup file downloaded API is successfully called.\n");
    return 0;
}

void zarn_http_service_retry_ms_set(unsigned first_ms) { g_retry_ms.store(first_ms); }
