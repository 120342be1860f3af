// The object is a plain record its caller fills; each request maps the fields that are set onto
// one easy handle (created and cleaned up inside the call), announcing each choice with a plain
// print, and performs it. A failed attempt is repeated at once, six attempts at most, and any
// failure leaves the result at -1 so a caller never mistakes a recovered transfer for a clean
// one. TLS options are set the same way for GET and POST: the peer certificate and its host
// name are always verified; only the CA file is chosen (the object's own `path_verify` with
// `if_ssl`, else the "ca_file" setting, else libcurl's system store). Only http and https URLs
// are accepted, so a URL from outside cannot read local files or reach other protocols.
#include "zarn_http.h"

#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_settings.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr unsigned kAttempts = 6;
const char kGetName[] = "zarn_curl_get_request";
const char kPostName[] = "zarn_curl_post_request";

std::once_flag g_curl_once;
std::atomic<unsigned> g_post_pause_ms{1000};

struct easy_deleter {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
using easy_ptr = std::unique_ptr<CURL, easy_deleter>;

easy_ptr easy_new() { return easy_ptr(zarn_curl_easy_init()); }

// Run between two attempts; lets a body collector drop what a failed attempt delivered.
typedef void (*retry_hook_t)(void *ctx);

void fields_reset(zarn_curl_class_t *o)
{
    memset(o, 0, sizeof *o);
    o->timeout = ZARN_CURL_UNSET;
    o->attr_aux.limit_speed_low = ZARN_CURL_UNSET;
    o->attr_aux.time_speed_low = ZARN_CURL_UNSET;
    o->attr_aux.index_resume = -1;
    o->post_config.fileSizePost = ZARN_CURL_UNSET;
}

void set_tls(CURL *h, const zarn_curl_class_t *o)
{
    zarn_curl_tls_set(h, o->ssl_config.if_ssl ? o->ssl_config.path_verify : nullptr);
}

// Options 5 to 10, which both methods share. The POST registers the built-in progress printer
// without switching progress on, so a POST never prints progress lines of its own accord.
void set_transfer_options(CURL *h, const zarn_curl_class_t *o, const char *fn, bool post,
                          zarn_curl_bounded_sink_t *sink)
{
    if (o->func_write) {
        zarn_log_raw("[%s] hava write function\n", fn);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, o->func_write);
    }
    if (o->ptr_write) {
        zarn_log_raw("[%s] hava write data\n", fn);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, o->ptr_write);
    }
    if (o->attr_aux.max_bytes > 0) {
        zarn_log_raw("[%s] max bytes %lld\n", fn, static_cast<long long>(o->attr_aux.max_bytes));
        sink->inner = o->func_write;
        sink->inner_ctx = o->ptr_write;
        sink->max = o->attr_aux.max_bytes;
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, zarn_curl_bounded_write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void *>(sink));
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o->attr_aux.max_bytes));
    }

    if (o->attr_aux.func_progress || o->attr_aux.ptr_progress) {
        zarn_log_raw("[%s] have progress\n", fn);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        if (o->attr_aux.func_progress)
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, o->attr_aux.func_progress);
        if (o->attr_aux.ptr_progress)
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, o->attr_aux.ptr_progress);
    } else if (o->attr_aux.default_progress) {
        zarn_log_raw("[%s] default progress\n", fn);
        if (!post)
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, default_progress_cb);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void *>(nullptr));
    } else {
        zarn_log_raw("[%s] no progress\n", fn);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    }

    if (o->attr_aux.if_error) {
        zarn_log_raw("[%s] have fail error\n", fn);
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
    } else {
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    }

    if (o->attr_aux.limit_speed_low != ZARN_CURL_UNSET) {
        zarn_log_raw("[%s] speed low \n", fn);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(o->attr_aux.limit_speed_low));
    }
    if (o->attr_aux.time_speed_low != ZARN_CURL_UNSET) {
        zarn_log_raw("[%s] speed low time\n", fn);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o->attr_aux.time_speed_low));
    }

    if (o->attr_aux.index_resume != -1) {
        zarn_log_raw("[%s] resume \n", fn);
        curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(o->attr_aux.index_resume));
    } else if (o->attr_aux.range) {
        zarn_log_raw("[%s] range \n", fn);
        curl_easy_setopt(h, CURLOPT_RANGE, o->attr_aux.range);
    }

    if (o->attr_aux.no_body) {
        zarn_log_raw("[%s] no body\n", fn);
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }

    if (o->header_get.func_header_get || o->header_get.ptr_header_get) {
        zarn_log_raw("[%s]need header \n", fn);
        curl_easy_setopt(h, CURLOPT_HEADER, 1L);
        if (o->header_get.func_header_get)
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, o->header_get.func_header_get);
        if (o->header_get.ptr_header_get)
            curl_easy_setopt(h, CURLOPT_HEADERDATA, o->header_get.ptr_header_get);
    } else {
        zarn_log_raw("[%s] do not need header \n", fn);
        curl_easy_setopt(h, CURLOPT_HEADER, 0L);
    }

    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set_tls(h, o);
}

// 0 when the first attempt succeeds, else -1; *last_ok tells whether the final attempt did.
// The object's response_code receives the status of the last attempt. A body past its bound
// ends the attempts: the next one would bring the same.
int perform_with_retries(CURL *h, zarn_curl_class_t *o, const char *fn, retry_hook_t hook, void *ctx, bool *last_ok,
                         zarn_curl_bounded_sink_t *sink)
{
    const unsigned attempts = o->attr_aux.attempts != 0 ? o->attr_aux.attempts : kAttempts;
    int result = 0;
    CURLcode rc = curl_easy_perform(h);
    for (unsigned attempt = 1; rc != CURLE_OK; ++attempt) {
        result = -1;
        if (rc == CURLE_FILESIZE_EXCEEDED)
            ZARN_LOGW("the answer is larger than %lld bytes, refused\n", static_cast<long long>(o->attr_aux.max_bytes));
        if (attempt >= attempts || rc == CURLE_FILESIZE_EXCEEDED || sink->over)
            break;
        zarn_log_raw("[%s]%s\n", fn, curl_easy_strerror(rc));
        if (hook)
            hook(ctx);
        sink->have = 0;
        rc = curl_easy_perform(h);
    }
    if (last_ok)
        *last_ok = rc == CURLE_OK;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    o->response_code = code;
    return result;
}

int run_get(zarn_curl_class_t *o, retry_hook_t hook, void *ctx, bool *last_ok)
{
    const char *fn = kGetName;
    easy_ptr h = easy_new();
    if (!h) {
        ZARN_LOGE("curl_easy_init failed\n");
        return -1;
    }
    CURL *c = h.get();
    const char *url = o->url_ptr ? o->url_ptr : o->url;
    zarn_log_raw("[%s] url is %s\n", fn, url);
    curl_easy_setopt(c, CURLOPT_URL, url);
    if (o->timeout != ZARN_CURL_UNSET) {
        zarn_log_raw("[%s] timeout is %d\n", fn, static_cast<int>(o->timeout));
        curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(o->timeout));
    }
    if (!o->if_signal) {
        zarn_log_raw("[%s] no signal\n", fn);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    }
    if (o->headers) {
        zarn_log_raw("[%s] hava headers\n", fn);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, o->headers);
    }
    zarn_curl_bounded_sink_t sink;
    set_transfer_options(c, o, fn, false, &sink);
    return perform_with_retries(c, o, fn, hook, ctx, last_ok, &sink);
}

int run_post(zarn_curl_class_t *o, retry_hook_t hook, void *ctx, bool *last_ok)
{
    const char *fn = kPostName;
    zarn_log_raw("[%s]\n", fn);
    easy_ptr h = easy_new();
    if (!h) {
        ZARN_LOGE("curl_easy_init failed\n");
        return -1;
    }
    zarn_log_raw("curl_easy_init done");
    CURL *c = h.get();
    const char *url = o->url_ptr ? o->url_ptr : o->url;
    zarn_log_raw("object->url : %s\n", url);
    curl_easy_setopt(c, CURLOPT_URL, url);
    if (o->timeout != ZARN_CURL_UNSET) {
        zarn_log_raw("object->timeout : %d\n", static_cast<int>(o->timeout));
        curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(o->timeout));
    } else {
        zarn_log_raw("no timeout ");
    }
    if (!o->if_signal) {
        zarn_log_raw("CURLOPT_NOSIGNAL ");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    } else {
        zarn_log_raw("SIGNAL ");
    }
    if (o->headers) {
        zarn_log_raw("headers ");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, o->headers);
    } else {
        zarn_log_raw("no headers ");
    }
    zarn_curl_bounded_sink_t sink;
    set_transfer_options(c, o, fn, true, &sink);

    // When both are given the raw body is set last and is the one libcurl sends.
    if (o->post_config.httpMime)
        curl_easy_setopt(c, CURLOPT_MIMEPOST, o->post_config.httpMime);
    if (o->post_config.fileSizePost != ZARN_CURL_UNSET)
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o->post_config.fileSizePost));
    if (o->post_config.ptr_fileDatas)
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, o->post_config.ptr_fileDatas);

    zarn_log_raw("ready to post data");
    unsigned pause = g_post_pause_ms.load();
    if (pause > 0)
        usleep(static_cast<useconds_t>(pause) * 1000u);
    return perform_with_retries(c, o, fn, hook, ctx, last_ok, &sink);
}

void body_reset(void *ctx)
{
    auto *body = static_cast<zarn_curl_body_t *>(ctx);
    free(body->data);
    body->data = nullptr;
    body->len = 0;
}

// Runs the request on a copy whose body goes to a collector; the copy shares the object's
// owned members, so it is never cleaned.
char *collect(zarn_curl_class_t *object, bool post)
{
    if (object == nullptr)
        return nullptr;
    zarn_curl_class_t copy = *object;
    zarn_curl_body_t body{nullptr, 0};
    copy.func_write = unvarnished_transmission;
    copy.ptr_write = &body;
    bool last_ok = false;
    if (post)
        run_post(&copy, body_reset, &body, &last_ok);
    else
        run_get(&copy, body_reset, &body, &last_ok);
    object->response_code = copy.response_code;
    if (!last_ok) {
        // What a failed attempt left is a cut body; handing it out would pass for a whole one.
        body_reset(&body);
    }
    return body.data;
}

// Header names whose values are credentials; they are masked in the header announcement.
bool header_is_secret(const char *header)
{
    const char *colon = strchr(header, ':');
    size_t n = colon ? static_cast<size_t>(colon - header) : strlen(header);
    std::string name(header, n);
    for (char &ch : name)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return name == "authorization" || name == "proxy-authorization" || name == "cookie" ||
           name.find("token") != std::string::npos || name.find("key") != std::string::npos ||
           name.find("secret") != std::string::npos;
}

} // namespace

CURL *zarn_curl_easy_init(void)
{
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curl_easy_init();
}

void zarn_curl_tls_set(CURL *h, const char *ca_box_path)
{
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca;
    if (ca_box_path && ca_box_path[0]) {
        ca = zarn_path(ca_box_path);
    } else {
        std::string setting = zarn_setting_str("ca_file", "");
        if (!setting.empty())
            ca = zarn_path(setting);
    }
    // libcurl copies the text, so the local string may go once the option is set.
    if (!ca.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
}

int zarn_curl_object_clean(zarn_curl_class_t *object)
{
    if (object == nullptr)
        return -1;
    free(object->url_ptr);
    curl_slist_free_all(object->headers);
    free(object->attr_aux.range);
    curl_mime_free(object->post_config.httpMime);
    fields_reset(object);
    return 0;
}

int zarn_curl_object_deinit(zarn_curl_class_t *object)
{
    if (object == nullptr)
        return -1;
    fields_reset(object);
    return 0;
}

int zarn_curl_url_load(zarn_curl_class_t *object, const char *url, unsigned int length)
{
    if (object == nullptr || url == nullptr)
        return -1;
    free(object->url_ptr);
    object->url_ptr = nullptr;
    object->url_len = 0;
    // A caller's length beyond the text's own end must not read past it.
    size_t n = strnlen(url, length);
    if (length < sizeof object->url) {
        memset(object->url, 0, sizeof object->url);
        memcpy(object->url, url, n);
        return 0;
    }
    size_t size = static_cast<size_t>(length) + 1;
    char *copy = static_cast<char *>(calloc(size, 1));
    if (copy == nullptr)
        ZARN_NOMEM_CALLOC(size);
    memcpy(copy, url, n);
    object->url_ptr = copy;
    object->url_len = static_cast<unsigned int>(size);
    return 0;
}

int curl_headers_load(zarn_curl_class_t *object, const char *header, ...)
{
    if (object == nullptr)
        return -1;
    va_list ap;
    va_start(ap, header);
    for (const char *h = header; h != nullptr; h = va_arg(ap, const char *)) {
        if (header_is_secret(h)) {
            const char *colon = strchr(h, ':');
            int name_len = colon ? static_cast<int>(colon - h) : static_cast<int>(strlen(h));
            zarn_log_raw("[%s]%.*s: %s\n", __func__, name_len, h, zarn_log_mask(colon ? colon + 1 : ""));
        } else {
            zarn_log_raw("[%s]%s\n", __func__, h);
        }
        struct curl_slist *list = curl_slist_append(object->headers, h);
        if (list == nullptr) {
            va_end(ap);
            ZARN_NOMEM(strlen(h) + 1);
        }
        object->headers = list;
    }
    va_end(ap);
    zarn_log_raw("[%s]%p\n", __func__, static_cast<void *>(object->headers));
    return 0;
}

int zarn_curl_get_request(zarn_curl_class_t *object)
{
    if (object == nullptr)
        return -1;
    return run_get(object, nullptr, nullptr, nullptr);
}

int zarn_curl_post_request(zarn_curl_class_t *object)
{
    if (object == nullptr)
        return -1;
    return run_post(object, nullptr, nullptr, nullptr);
}

void zarn_curl_post_pause_ms_set(unsigned ms) { g_post_pause_ms.store(ms); }

int default_progress_cb(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    (void)clientp;
    (void)ultotal;
    (void)ulnow;
    // Before the answer's length is known the total is 0: show 0 % rather than a division by it.
    double percent = dltotal > 0 ? static_cast<double>(dlnow) * 100.0 / static_cast<double>(dltotal) : 0.0;
    zarn_log_raw("[%s]total %ld bytes,downloading %ld bytes  %0.2f %c ...... \n", __func__,
                 static_cast<long>(dltotal), static_cast<long>(dlnow), percent, '%');
    return 0;
}

char *zarn_curl_data_get(zarn_curl_class_t *object) { return collect(object, false); }

char *zarn_curl_data_post(zarn_curl_class_t *object) { return collect(object, true); }

size_t zarn_curl_bounded_write(char *data, size_t size, size_t nmemb, void *ctx)
{
    auto *b = static_cast<zarn_curl_bounded_sink_t *>(ctx);
    const size_t n = size * nmemb;
    if (static_cast<uint64_t>(b->have) + n > static_cast<uint64_t>(b->max)) {
        if (!b->over)
            ZARN_LOGW("the answer grows beyond %lld bytes, transfer stopped\n", static_cast<long long>(b->max));
        b->over = true;
        return 0;
    }
    const size_t took = b->inner != nullptr ? b->inner(data, size, nmemb, b->inner_ctx)
                                            : fwrite(data, 1, n, b->inner_ctx != nullptr ? static_cast<FILE *>(b->inner_ctx) : stdout);
    b->have += static_cast<int64_t>(took);
    return took;
}

size_t unvarnished_transmission(char *data, size_t size, size_t nmemb, void *ctx)
{
    size_t n = size * nmemb;
    zarn_log_raw("data_len is %d\n", static_cast<int>(n));
    zarn_log_raw("data_ptr is %p\n", static_cast<void *>(data));
    auto *body = static_cast<zarn_curl_body_t *>(ctx);
    if (body == nullptr)
        return 0;
    if (n == 0)
        return 0;
    char *grown = static_cast<char *>(realloc(body->data, body->len + n + 1));
    if (grown == nullptr)
        ZARN_NOMEM(body->len + n + 1);
    memcpy(grown + body->len, data, n);
    body->len += n;
    grown[body->len] = '\0';
    body->data = grown;
    return n;
}
