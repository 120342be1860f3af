// Each transfer collects the whole reply (up to 64 KiB) before looking at it, so a reply that
// arrives in several pieces is read as one. The two reply buffers of the C interface are
// shared by all callers; a lock per buffer keeps two transfers from writing one at the same
// time, and the controller's wrappers hand every caller a copy of its own.
#include "air_https.h"

#include "air_aes.h"
#include "app_config.h"
#include "my_logger.h"
#include "zarn_http.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_settings.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

// Shared reply buffer of https_service_upload, rewritten by each call under g_responseLock;
// callers get a pointer into it.
char response[1024];
// Shared buffer holding the last token from get_air_token, written under g_tokenLock.
char response_token[1024];
// Whole-transfer limit in seconds, passed as CURLOPT_TIMEOUT on each transfer.
long timeout = 20;
// In-progress marks for httpsPost and getToken: true means free, and CallMark sets it false while
// a call runs.
bool httpsStatus = true;
bool tokenStatus = true;

namespace {

// collect keeps at most this many reply bytes and drops the rest.
constexpr size_t kReplyCap = 64 * 1024;
constexpr size_t kMaxToken = 1008; // "Authorization: " + token fits a 1023-character line
// 16 MiB, the download limit when the ventora_download_max setting is absent.
constexpr long kDownloadMaxDefault = 16L << 20;

std::mutex g_responseLock;
std::mutex g_tokenLock;
// The pause between CallMark's attempts, 5 s unless setHttpsWaitPause changes it; atomic because
// waiting threads read it while it may be set.
std::atomic<long long> g_waitPauseMs{5000};

// Deleters that free handles and header lists on every early return.
struct CurlDeleter {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// Always reports the whole chunk as taken, so curl never aborts over size; past the cap bytes are
// dropped: with 65530 bytes held, a 100-byte chunk adds 6.
size_t collect(char *data, size_t size, size_t nmemb, void *ctx)
{
    auto *body = static_cast<std::string *>(ctx);
    const size_t n = size * nmemb;
    if (body->size() < kReplyCap)
        body->append(data, std::min(n, kReplyCap - body->size()));
    return n;
}

// A download written to its file, cut off once it holds more than limit bytes.
struct DownloadSink {
    FILE *out = nullptr;
    curl_off_t written = 0;
    curl_off_t limit = 0;
    bool tooLarge = false;
};

size_t writeBounded(char *data, size_t size, size_t nmemb, void *ctx)
{
    auto *sink = static_cast<DownloadSink *>(ctx);
    const size_t n = size * nmemb;
    // A chunk that would pass the limit is refused whole: with limit 100 and 90 written, a 20-byte
    // chunk ends the transfer.
    if (sink->written + static_cast<curl_off_t>(n) > sink->limit) {
        sink->tooLarge = true;
        return 0; // ends the transfer with a write error
    }
    sink->written += static_cast<curl_off_t>(n);
    // A short fwrite returns less than n, which curl also treats as a write error.
    return fwrite(data, 1, n, sink->out);
}

// A token may go into "Authorization: <token>" only when it has no line break and fits.
bool headerSafe(const char *token) { return strlen(token) <= kMaxToken && strpbrk(token, "\r\n") == nullptr; }

// On failure curl_slist_append returns null and the list stays intact, still owned by list.
bool appendLine(ListPtr &list, const std::string &line)
{
    curl_slist *next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr)
        return false;
    // Released first because reset frees the old pointer even when next is that same head.
    list.release();
    list.reset(next);
    return true;
}

void commonOptions(CURL *h, const char *url, curl_slist *headers)
{
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Keeps curl from using signals for timeouts, which matters when transfers run on several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout);
    // Any scheme other than http and https is refused.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    zarn_curl_tls_set(h, nullptr);
}

// Performs and reports a failure the way every transfer here does.
bool perform(CURL *h)
{
    // Both the numeric code and its text go to the log before false is returned.
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        zarn_log_raw("curl_easy_perform failed: %d\n", static_cast<int>(rc));
        zarn_log_raw("%s\n", curl_easy_strerror(rc));
        return false;
    }
    return true;
}

// Takes the in-progress mark as one atomic step, waiting while another call holds it.
class CallMark {
public:
    // Swaps true for false in one step, so only one of two callers gets the mark; the other logs
    // waitLine and retries after g_waitPauseMs.
    CallMark(bool &flag, const char *waitLine) : flag_(flag)
    {
        for (;;) {
            bool expected = true;
            if (std::atomic_ref<bool>(flag_).compare_exchange_strong(expected, false))
                return;
            VLOGI(waitLine);
            std::this_thread::sleep_for(std::chrono::milliseconds(g_waitPauseMs.load()));
        }
    }
    // Frees the mark on every way out of the call, early returns included.
    ~CallMark() { std::atomic_ref<bool>(flag_).store(true); }
    CallMark(const CallMark &) = delete;
    CallMark &operator=(const CallMark &) = delete;

private:
    bool &flag_;
};

} // namespace

char *https_service_upload(const char *url, const char *data, const char *header, const char *token)
{
    // Held for the whole call, so two uploads never write response at once.
    std::lock_guard<std::mutex> lk(g_responseLock);
    // Cleared before the checks, so a failed call leaves response empty.
    memset(response, 0, sizeof response);
    if (url == nullptr || header == nullptr) {
        zarn_log_raw("input params is NULL \n");
        return nullptr;
    }
    // A token with a line break or longer than kMaxToken is refused before any connection.
    if (token != nullptr && !headerSafe(token)) {
        zarn_log_raw("token refused: it does not fit a header line\n");
        return nullptr;
    }
    CurlPtr h(zarn_curl_easy_init());
    if (!h)
        return nullptr;
    ListPtr headers;
    // Without a token only header is sent; a failed append ends the call with nullptr.
    if (!appendLine(headers, header) || (token != nullptr && !appendLine(headers, std::string("Authorization: ") + token)))
        return nullptr;
    std::string body;
    commonOptions(h.get(), url, headers.get());
    // With no data no body is set, so the request goes out as a GET.
    if (data != nullptr)
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    if (!perform(h.get()))
        return nullptr;
    // Replies up to 1023 bytes are copied whole and longer ones are cut to 1022: a 2000-byte reply
    // yields 1022 bytes and a NUL.
    const size_t n = body.size() <= 1023 ? body.size() : 1022;
    memcpy(response, body.data(), n);
    response[n] = '\0';
    return response;
}

// Each credential comes from a setting, with a built-in default used when the setting is absent.
std::string tokenRequestBody()
{
    zarn_json_ptr req(cJSON_CreateObject());
    cJSON_AddStringToObject(req.get(), "appId", zarn_setting_str("ventora_app_id", "wisp-harbour").c_str());
    cJSON_AddStringToObject(req.get(), "appSecret", zarn_setting_str("ventora_app_secret", "wisp-harbour").c_str());
    cJSON_AddStringToObject(req.get(), "username", zarn_setting_str("ventora_username", "varoz").c_str());
    return zarn_json_print(req.get());
}

std::optional<std::string> tokenOfReply(const std::string &reply)
{
    // Cut the same way as upload replies, so a reply over 1023 bytes is parsed from its first
    // 1022.
    const std::string text = reply.substr(0, reply.size() <= 1023 ? reply.size() : 1022);
    zarn_log_raw("[token]Data of json is %s,len%d\n", zarn_log_mask_json(text.c_str()).c_str(),
                 static_cast<int>(text.size()));
    zarn_json_ptr root(cJSON_Parse(text.c_str()));
    if (!root) {
        zarn_log_raw("[token]cjson parse error RI message is:%s\n", zarn_log_mask_json(text.c_str()).c_str());
        return std::nullopt;
    }
    const cJSON *status = cJSON_GetObjectItemCaseSensitive(root.get(), "status");
    const cJSON *message = cJSON_GetObjectItemCaseSensitive(root.get(), "message");
    if (status == nullptr || message == nullptr) {
        zarn_log_raw("[token]status and message get error");
        return std::nullopt;
    }
    // Only a numeric status of 200 together with message "success" goes on; anything else is
    // logged and yields no token.
    if (!(cJSON_IsNumber(status) && status->valuedouble == 200 && cJSON_IsString(message) &&
          strcmp(message->valuestring, "success") == 0)) {
        zarn_log_raw("[token]request HTTP is not successful;status:%d\n", status->valueint);
        return std::nullopt;
    }
    zarn_log_raw("[token]request HTTP is successful");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (data == nullptr) {
        zarn_log_raw("[token]data_json is null");
        return std::nullopt;
    }
    const cJSON *token = cJSON_GetObjectItemCaseSensitive(data, "accessToken");
    if (!cJSON_IsString(token) || token->valuestring == nullptr) {
        zarn_log_raw("[token]token_json is null");
        return std::nullopt;
    }
    // Only a token that fits an Authorization line is kept.
    if (!headerSafe(token->valuestring)) {
        zarn_log_raw("[token]token refused: it does not fit a header line\n");
        return std::nullopt;
    }
    zarn_log_raw("[token]accessToken is %s\n", zarn_log_mask(token->valuestring));
    return std::string(token->valuestring);
}

char *get_air_token(const char *url)
{
    // Serializes token requests, since response_token is shared.
    std::lock_guard<std::mutex> lk(g_tokenLock);
    if (url == nullptr) {
        zarn_log_raw("input params is error ");
        return nullptr;
    }
    CurlPtr h(zarn_curl_easy_init());
    if (!h)
        return nullptr;
    ListPtr headers;
    if (!appendLine(headers, "Content-Type: application/json"))
        return nullptr;
    const std::string request = tokenRequestBody();
    std::string body;
    commonOptions(h.get(), url, headers.get());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    if (!perform(h.get()))
        return nullptr;
    std::optional<std::string> token = tokenOfReply(body);
    if (!token)
        return nullptr;
    memset(response_token, 0, sizeof response_token);
    // headerSafe bounds the token to 1008 characters, so it fits with its NUL.
    token->copy(response_token, sizeof response_token - 1);
    return response_token;
}

// Flushes stdout on each progress call and returns 0, so the transfer goes on.
int progress_cbb(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    fflush(stdout);
    return 0;
}

int https_service_download(const char *url, const char *file_path, const char *token)
{
    if (token == nullptr) {
        zarn_log_raw("token is NULL");
        return -1;
    }
    // Unlike a null token, this bad input returns -1 without a log line.
    if (url == nullptr || file_path == nullptr || !headerSafe(token))
        return -1;
    CurlPtr h(zarn_curl_easy_init());
    if (!h) {
        zarn_log_raw("curl_easy_init() failed");
        return -1;
    }
    // The file takes its name only once it is complete: a cut transfer leaves no part behind.
    const std::string part = std::string(file_path) + ".part";
    // Opened for writing from the start, so a .part left by an earlier run is overwritten.
    FILE *out = fopen(part.c_str(), "wb");
    if (out == nullptr)
        return -1;
    ListPtr headers;
    bool ok = appendLine(headers, "Content-type:application/octet-stream") &&
              appendLine(headers, std::string("Authorization: ") + token);
    DownloadSink sink;
    sink.out = out;
    sink.limit = zarn_setting_int("ventora_download_max", kDownloadMaxDefault);
    if (ok) {
        commonOptions(h.get(), url, headers.get());
        curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, progress_cbb);
        curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
        // An HTTP error status fails the transfer instead of saving the error body as the file.
        curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, writeBounded);
        curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
        // Aborts when the rate stays under 20 bytes per second for 40 seconds in a row.
        curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 20L);
        curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 40L);
        const CURLcode rc = curl_easy_perform(h.get());
        if (rc != CURLE_OK) {
            if (sink.tooLarge)
                zarn_log_raw("download over %lld bytes, cut off\n", static_cast<long long>(sink.limit));
            else
                zarn_log_raw("%s\n", curl_easy_strerror(rc));
            zarn_log_raw("so file dowload error");
            ok = false;
        }
    }
    // fflush and fclose come first in each expression, so they run and the file is closed even
    // when the transfer failed.
    ok = fflush(out) == 0 && ok;
    ok = fclose(out) == 0 && ok;
    // Any failure removes the .part and returns -1; success renames it over file_path and returns
    // 0.
    if (!ok || rename(part.c_str(), file_path) != 0) {
        unlink(part.c_str());
        return -1;
    }
    return 0;
}

std::optional<std::string> httpsPost(const std::string &url, const char *data, const std::string &header,
                                     const std::string &token)
{
    // Waits until no other httpsPost is running; the mark is freed when the call returns.
    CallMark mark(httpsStatus, "HOST: WAIT FOR HTTPS......");
    const char *reply = nullptr;
    if (data != nullptr) {
        zarn_json_ptr body(cJSON_CreateObject());
        // The data goes out encrypted under keySeven() as the "pkcs" field of a JSON object; a
        // failed object or field returns nothing.
        if (!body || !cJSON_AddStringToObject(body.get(), "pkcs", airAesEncrypt(keySeven().c_str(), data).c_str())) {
            VLOGE("AES ERROR......");
            return std::nullopt;
        }
        reply = https_service_upload(url.c_str(), zarn_json_print(body.get()).c_str(), header.c_str(), token.c_str());
    } else {
        reply = https_service_upload(url.c_str(), nullptr, header.c_str(), token.c_str());
    }
    if (reply == nullptr)
        return std::nullopt;
    // The shared reply is copied into the returned string.
    return std::string(reply);
}

std::optional<std::string> getToken(const std::string &url)
{
    // Waits until no other getToken is running, then copies the shared token buffer.
    CallMark mark(tokenStatus, "HOST: WAIT FOR TOKEN......");
    const char *token = get_air_token(url.c_str());
    if (token == nullptr)
        return std::nullopt;
    return std::string(token);
}

int downloadHttps(const std::string &url, const std::string &token)
{
    // The target is download_path.script_path of the loaded app.conf.
    const std::string target = zarn_path(getMyConfig()->get("download_path", "script_path"));
    return https_service_download(url.c_str(), target.c_str(), token.c_str());
}

// Sets the pause CallMark waits between attempts.
void setHttpsWaitPause(std::chrono::milliseconds pause) { g_waitPauseMs = pause.count(); }
