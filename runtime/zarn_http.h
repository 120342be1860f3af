// HTTP client object: one HTTP transfer described as plain fields (URL, time-outs, headers,
// callbacks, resume or range, TLS and form settings) and performed over libcurl's easy
// interface as a GET or a POST with up to six immediate attempts. TLS always verifies the peer
// and its host name; the CA file is `path_verify`, else the "ca_file" setting, else libcurl's own.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

// Transfer progress, libcurl's five-argument form: context, download total, downloaded,
// upload total, uploaded. A non-zero result aborts the transfer.
typedef int (*func_progress_cb)(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                curl_off_t ulnow);
// Body or header receiver, libcurl's write-callback form: returns the bytes taken.
typedef size_t (*func_dataFlow_cb)(char *data, size_t size, size_t nmemb, void *ctx);

// "All bits set": the unsigned fields below use it for "not given".
#define ZARN_CURL_UNSET 0xFFFFFFFFu

typedef struct {
    char url[128];          // the URL when it is shorter than 128 characters
    char *url_ptr;          // owned copy of a longer URL; used instead of `url` when set
    unsigned int url_len;   // size of that allocation
    unsigned int timeout;   // whole transfer, seconds; ZARN_CURL_UNSET: none
    bool if_signal;         // 1: libcurl may use signals; otherwise they are switched off
    struct curl_slist *headers; // extra request headers; owned
    struct {
        func_progress_cb func_progress;
        void *ptr_progress;
        bool default_progress;        // default_progress_cb when no callback is given
        bool if_error;                // 1: HTTP answers of 400 and above still complete
        unsigned int limit_speed_low; // bytes per second; ZARN_CURL_UNSET: none
        unsigned int time_speed_low;  // seconds below that speed; ZARN_CURL_UNSET: none
        int64_t index_resume;         // byte offset to resume from; -1: none
        char *range;                  // byte range text, only without resume; owned (malloc'd)
        bool no_body;                 // 1: ask for the answer's headers only (HEAD for a GET)
        unsigned int attempts;        // attempts in all; 0: six
        int64_t max_bytes;            // the body's bound in bytes; 0: none. An answer that
                                      // announces more is refused, one that grows past it is
                                      // cut off; either fails the transfer (no further attempt)
    } attr_aux;
    struct {
        func_dataFlow_cb func_header_get;
        void *ptr_header_get;
    } header_get;
    struct {
        bool if_ssl;        // 1: `path_verify` names the CA file
        char *path_verify;  // box path of a CA file; not owned
    } ssl_config;
    struct {
        curl_mime *httpMime;       // multipart form for a POST; owned (build it with
                                   // curl_mime_init(nullptr))
        unsigned int fileSizePost; // size of the raw body; ZARN_CURL_UNSET: its strlen
        char *ptr_fileDatas;       // the raw body; not owned
    } post_config;
    func_dataFlow_cb func_write; // body receiver
    void *ptr_write;             // its context; with no receiver, a FILE* the body is written to
    long response_code;          // out: the HTTP status of the last attempt (0: no answer)
} zarn_curl_class_t;

// A new easy handle after the process-wide libcurl set-up (made once, never concurrently);
// null when libcurl cannot make one. The caller cleans it up.
CURL *zarn_curl_easy_init(void);
// TLS as every HTTPS transfer of the system has it: the peer certificate and its host name are
// always verified; the CA file is ca_box_path when given, else the "ca_file" setting, else
// libcurl's own store.
void zarn_curl_tls_set(CURL *h, const char *ca_box_path);

// Frees the owned URL copy, header list, range text and form, and sets every field to its
// "nothing given" value. Clean an object before each use. 0, or -1 for a null object.
int zarn_curl_object_clean(zarn_curl_class_t *object);
// The same values without freeing anything (for an object never used). 0, or -1.
int zarn_curl_object_deinit(zarn_curl_class_t *object);

// Stores the URL: a length up to 127 inline in `url`, any longer one in an allocated
// `url_ptr` (length + 1 zeroed bytes; out of memory ends the process). A previously loaded
// URL is replaced. 0, or -1 for a null object or URL.
int zarn_curl_url_load(zarn_curl_class_t *object, const char *url, unsigned int length);

// Appends each header text, up to the terminating null, to `headers`. 0, or -1 for a null object.
int curl_headers_load(zarn_curl_class_t *object, const char *header, ...) __attribute__((sentinel));

// Perform the transfer, retrying a failed attempt at once up to six attempts in all (or
// `attempts`). 0 when the first attempt succeeded; -1 when any attempt failed, even if a later
// one then succeeded (its body has still been delivered). `response_code` tells the status.
int zarn_curl_get_request(zarn_curl_class_t *object);
// As GET, with `httpMime` or the raw body; waits the pre-post pause (1 s) first.
int zarn_curl_post_request(zarn_curl_class_t *object);
// Shortens the pause before a POST is performed (tests).
void zarn_curl_post_pause_ms_set(unsigned ms);

// The built-in progress printer; always lets the transfer go on.
int default_progress_cb(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

// Runs the transfer on a copy of the object with unvarnished_transmission collecting the body
// and returns the whole body of the last attempt as a NUL-terminated malloc'd text (caller
// frees); null when no attempt succeeded or nothing came. The object itself is unchanged.
char *zarn_curl_data_get(zarn_curl_class_t *object);
char *zarn_curl_data_post(zarn_curl_class_t *object);

// The receiver of a body with a bound (attr_aux.max_bytes): counts what one attempt delivered and
// hands it on to the object's own receiver (inner with inner_ctx; without one, as libcurl would,
// to the FILE* of inner_ctx, else standard output) until a piece would pass the bound; that piece
// is refused whole (0 taken, which ends the transfer) with one warning, and `over` stays set.
typedef struct zarn_curl_bounded_sink {
    func_dataFlow_cb inner = nullptr;
    void *inner_ctx = nullptr;
    int64_t max = 0;
    int64_t have = 0;
    bool over = false;
} zarn_curl_bounded_sink_t;
size_t zarn_curl_bounded_write(char *data, size_t size, size_t nmemb, void *ctx);

// What unvarnished_transmission appends to: a malloc'd buffer kept NUL-terminated.
typedef struct {
    char *data;
    size_t len;
} zarn_curl_body_t;
// Body receiver that appends each piece to a zarn_curl_body_t.
size_t unvarnished_transmission(char *data, size_t size, size_t nmemb, void *ctx);
