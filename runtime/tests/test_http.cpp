// The HTTP client object against a real HTTPS peer: a cpp-httplib server on 127.0.0.1 with a
// CA and server certificates made by the openssl command line when the suite starts.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include "zarn_http.h"
#include "zarn_settings.h"
#include "zarn_testkit.h"
#include "zarn_testpki.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Certificates for the whole suite: one CA, a server certificate for 127.0.0.1 / localhost and
// one for another host name, both signed by the CA.
zarn_test::TestPki *g_pki = nullptr;

// Builds the suite's certificates once, from SetUpTestSuite. An ASSERT inside a void helper
// returns only from the helper. A failed step is therefore recorded, but g_pki stays set and the
// tests still run; they then fail at Peer::ok() or the handshake rather than in SetUp.
void make_pki()
{
    g_pki = new zarn_test::TestPki();
    ASSERT_TRUE(g_pki->ok());
    ASSERT_TRUE(g_pki->leaf("server", "IP:127.0.0.1,DNS:localhost"));
    ASSERT_TRUE(g_pki->leaf("other", "DNS:other.example"));
}

using zarn_test::count_of;
std::string read_file(const std::string &path) { return zarn_test::file_text(path); }

std::string big_body()
{
    // 1 << 20 gives 1048576 bytes, filled with 'a' + i % 23, so the letters a to w repeat and no
    // byte is zero. That matters because zarn_curl_data_get returns a C string, and tests compare
    // std::string(got) against this body; a zero byte would cut the comparison short.
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 23);
    return body;
}

// The HTTPS peer. Every request is counted by path; POSTs are recorded.
class Peer {
public:
    // Loads the certificate and key files for cert_name and registers every route. It then binds
    // an ephemeral loopback port and runs the accept loop on thread_, so the constructor returns
    // with the server already listening.
    explicit Peer(const std::string &cert_name = "server")
        : svr_(g_pki->cert(cert_name).c_str(), g_pki->key(cert_name).c_str())
    {
        svr_.Get("/file", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(big_body(), "application/octet-stream");
        });
        // The same body without its length announced, in pieces.
        svr_.Get("/stream", [](const httplib::Request &, httplib::Response &res) {
            // cpp-httplib calls the provider with the running offset. Each call writes at most
            // 16384 bytes, so the 1048576-byte body goes out as 64 chunks with no Content-Length.
            // Returning sink.write's result ends the provider once the client stops reading.
            res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink &sink) {
                // A function-local static is built on the first call only, and C++11 makes that
                // initialisation thread-safe. Every /stream request, on any Peer, reuses the same
                // body.
                static const std::string body = big_body();
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                const size_t n = std::min<size_t>(16384, body.size() - offset);
                return sink.write(body.data() + offset, n);
            });
        });
        svr_.Get("/missing", [](const httplib::Request &, httplib::Response &res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        // The pre-routing handler has already counted this request, so hits("/flaky") includes it.
        // The first and second requests get 500 and every later one gets 200. The count lives as
        // long as the Peer and is never reset, which AttemptsHeadersOnly relies on across its
        // cases.
        svr_.Get("/flaky", [this](const httplib::Request &, httplib::Response &res) {
            if (hits("/flaky") <= 2) {
                res.status = 500;
                res.set_content("broken", "text/plain");
            } else {
                res.set_content("third time", "text/plain");
            }
        });
        // A fixed 20-byte body gives Content-Length 20. The resume and range cases depend on the
        // server answering byte ranges of this content.
        svr_.Get("/range", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("0123456789abcdefghij", "text/plain");
        });
        svr_.Get("/headers", [](const httplib::Request &req, httplib::Response &res) {
            res.set_content(req.get_header_value("X-A") + "|" + req.get_header_value("X-B"), "text/plain");
        });
        // The path is echoed back, so a test can see that a long request line reached the server
        // whole.
        svr_.Get(R"(/echo/.*)", [](const httplib::Request &req, httplib::Response &res) {
            res.set_content(req.path, "text/plain");
        });
        // Only the most recent POST is kept; each new one overwrites body, content type and form
        // parts under lock_.
        svr_.Post("/post", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> lk(lock_);
            post_body_ = req.body;
            post_type_ = req.get_header_value("Content-Type");
            post_files_ = req.files;
            res.set_content("got " + std::to_string(req.body.size()), "text/plain");
        });
        // Runs before routing for every request, including unknown paths. Returning Unhandled lets
        // normal routing continue, so counting never changes a response and the count is already
        // updated when a route handler runs.
        svr_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &) {
            std::lock_guard<std::mutex> lk(lock_);
            ++hits_[req.path];
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // bind_to_any_port returns the chosen port, or -1 on failure; ok() checks for that.
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        // stop() only works on a running server, so wait for the accept loop.
        for (int i = 0; i < 500 && !svr_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // stop() ends listen_after_bind, which lets the join return. The constructor waits until the
    // server is running so that this stop takes effect.
    ~Peer()
    {
        svr_.stop();
        thread_.join();
    }
    // All three checks must hold: certificate files loaded, a port bound, and the accept loop
    // started within the 5 s wait (500 × 10 ms).
    bool ok() const { return svr_.is_valid() && port_ > 0 && svr_.is_running(); }
    // The host is the IP address, so only a certificate carrying the IP name passes verification.
    std::string url(const std::string &path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    // operator[] inserts a zero count for a path never seen, so an unused path reads as 0.
    int hits(const std::string &path)
    {
        std::lock_guard<std::mutex> lk(lock_);
        return hits_[path];
    }
    // Sums every path's count. The TLS test uses this to show that no request of any kind got past
    // the handshake.
    int total_hits()
    {
        std::lock_guard<std::mutex> lk(lock_);
        int n = 0;
        for (auto &kv : hits_)
            n += kv.second;
        return n;
    }
    std::string post_body()
    {
        std::lock_guard<std::mutex> lk(lock_);
        return post_body_;
    }
    std::string post_type()
    {
        std::lock_guard<std::mutex> lk(lock_);
        return post_type_;
    }
    httplib::MultipartFormDataMap post_files()
    {
        std::lock_guard<std::mutex> lk(lock_);
        return post_files_;
    }

private:
    httplib::SSLServer svr_;
    int port_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::map<std::string, int> hits_;
    std::string post_body_;
    std::string post_type_;
    httplib::MultipartFormDataMap post_files_;
};

// Where the CA comes from.
enum class Ca { None, Path, Setting };

// A cleaned object, a box root and captured log lines for each test.
class Http : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // libcurl reads these proxy variables. Clearing them makes requests go straight to the
        // loopback peer rather than through a proxy from the host environment.
        for (const char *v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        make_pki();
    }
    static void TearDownTestSuite()
    {
        delete g_pki;
        g_pki = nullptr;
    }
    // Resets obj_ to its starting field values before every test and turns the post pause off.
    // TearDown restores the pause to 1000, so no setting outlives the test.
    void SetUp() override
    {
        ASSERT_NE(g_pki, nullptr);
        zarn_curl_object_deinit(&obj_);
        zarn_curl_post_pause_ms_set(0);
    }
    void TearDown() override
    {
        zarn_curl_object_clean(&obj_);
        zarn_curl_post_pause_ms_set(1000);
    }

    void load(const std::string &url) { ASSERT_EQ(zarn_curl_url_load(&obj_, url.c_str(), url.size()), 0); }

    // Puts the CA into the box and names it the way `ca` says.
    void use_ca(Ca ca)
    {
        // The CA file is written into the box in every mode. Path names it on the object through
        // if_ssl and path_verify. Setting writes ca_file into the settings file and reloads, so
        // the library finds the CA without any object field.
        root_.write("/etc/zarn/ca.pem", read_file(g_pki->ca()));
        if (ca == Ca::Path) {
            obj_.ssl_config.if_ssl = true;
            // path_verify is a non-const char pointer, hence the cast from the class's string
            // constant, which has the same text as the file written above.
            obj_.ssl_config.path_verify = const_cast<char *>(kCaBoxPath);
        } else if (ca == Ca::Setting) {
            root_.write("/etc/zarn/settings.json", "{\"ca_file\": \"/etc/zarn/ca.pem\"}");
            zarn_settings_reload();
        }
    }

    static constexpr const char *kCaBoxPath = "/etc/zarn/ca.pem";
    zarn_test::TempRoot root_;
    zarn_test::LogCapture log_;
    zarn_curl_class_t obj_;
};

// This follows the libcurl write-callback contract: it returns the number of bytes consumed.
// Returning anything other than size * nmemb would make libcurl abort the transfer.
size_t string_sink(char *data, size_t size, size_t nmemb, void *ctx)
{
    static_cast<std::string *>(ctx)->append(data, size * nmemb);
    return size * nmemb;
}

// ---- the object itself ----

TEST_F(Http, UrlUpTo127CharactersIsInlineLongerOnesAllocated)
{
    // 127 characters still fit inline and 128 move to the heap. For heap URLs, url_len counts the
    // terminator, so 128 gives 129 and 600 gives 601.
    struct Case {
        size_t len;
        bool allocated;
    } cases[] = {{0, false}, {1, false}, {127, false}, {128, true}, {600, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::string url(c.len, 'u');
        ASSERT_EQ(zarn_curl_url_load(&obj_, url.c_str(), c.len), 0);
        if (c.allocated) {
            ASSERT_NE(obj_.url_ptr, nullptr);
            EXPECT_EQ(std::string(obj_.url_ptr), url);
            EXPECT_EQ(obj_.url_len, c.len + 1);
        } else {
            EXPECT_EQ(obj_.url_ptr, nullptr);
            EXPECT_EQ(std::string(obj_.url), url);
        }
    }
    // A length beyond the text's end copies only the text.
    ASSERT_EQ(zarn_curl_url_load(&obj_, "https://x/", 200), 0);
    EXPECT_STREQ(obj_.url_ptr, "https://x/");

    // Each entry point turns away a null object or URL with -1, or nullptr for data_get.
    EXPECT_EQ(zarn_curl_url_load(nullptr, "https://x/", 10), -1);
    EXPECT_EQ(zarn_curl_url_load(&obj_, nullptr, 10), -1);
    EXPECT_EQ(curl_headers_load(nullptr, "A: b", nullptr), -1);
    EXPECT_EQ(zarn_curl_object_clean(nullptr), -1);
    EXPECT_EQ(zarn_curl_get_request(nullptr), -1);
    EXPECT_EQ(zarn_curl_post_request(nullptr), -1);
    EXPECT_EQ(zarn_curl_data_get(nullptr), nullptr);
}

TEST_F(Http, CleanFreesOwnedMembersAndResetsEveryField)
{
    // A 300-character URL forces url_ptr onto the heap, so clean has an owned URL to release
    // alongside the headers, range and MIME handle.
    std::string long_url(300, 'l');
    load(long_url);
    curl_headers_load(&obj_, "X-A: 1", nullptr);
    // strdup makes range owned heap memory; the leak check passes only if clean releases it.
    obj_.attr_aux.range = strdup("0-9");
    obj_.post_config.httpMime = curl_mime_init(nullptr);
    obj_.timeout = 5;
    obj_.attr_aux.index_resume = 7;
    obj_.attr_aux.if_error = true;

    ASSERT_EQ(zarn_curl_object_clean(&obj_), 0);   // the sanitizer build checks nothing leaks
    EXPECT_EQ(obj_.url_ptr, nullptr);
    EXPECT_EQ(obj_.url[0], '\0');
    EXPECT_EQ(obj_.headers, nullptr);
    EXPECT_EQ(obj_.attr_aux.range, nullptr);
    EXPECT_EQ(obj_.post_config.httpMime, nullptr);
    EXPECT_EQ(obj_.timeout, ZARN_CURL_UNSET);
    EXPECT_EQ(obj_.attr_aux.limit_speed_low, ZARN_CURL_UNSET);
    EXPECT_EQ(obj_.attr_aux.time_speed_low, ZARN_CURL_UNSET);
    // -1, not ZARN_CURL_UNSET, is the cleared value for index_resume. It is also what
    // ResumeAndRange uses for "no resume".
    EXPECT_EQ(obj_.attr_aux.index_resume, -1);
    EXPECT_EQ(obj_.post_config.fileSizePost, ZARN_CURL_UNSET);
    EXPECT_FALSE(obj_.attr_aux.if_error);
    EXPECT_FALSE(obj_.if_signal);
}

// ---- GET ----

class HttpCa : public Http, public ::testing::WithParamInterface<Ca> {};

// The plug-in updater's settings: URL, a FILE as write context, default progress, HTTP errors
// tolerated, 30 minutes time-out.
TEST_P(HttpCa, UpdaterSettingsDownloadIntoFile)
{
    Peer peer;
    ASSERT_TRUE(peer.ok());
    use_ca(GetParam());
    std::string out = root_.at("/plugin.bin");

    struct Case {
        const char *path;
        std::string body;
    } cases[] = {{"/file", big_body()}, {"/missing", "not here"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        log_.clear();
        // No func_write is set, so the object's default writing goes into this FILE. With if_error
        // true, the 404 also counts as success, and its 8-byte "not here" body lands in the file.
        FILE *fp = fopen(out.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        load(peer.url(c.path));
        obj_.ptr_write = fp;
        obj_.attr_aux.default_progress = true;
        obj_.attr_aux.if_error = true;
        obj_.timeout = 1800;
        int rc = zarn_curl_get_request(&obj_);
        fclose(fp);
        EXPECT_EQ(rc, 0) << log_.text();
        EXPECT_EQ(peer.hits(c.path), 1);
        EXPECT_TRUE(read_file(out) == c.body);
        EXPECT_TRUE(log_.contains("[zarn_curl_get_request] timeout is 1800\n"));
        EXPECT_TRUE(log_.contains("[zarn_curl_get_request] default progress\n"));
        EXPECT_TRUE(log_.contains("[default_progress_cb]total "));
        const std::string n = std::to_string(c.body.size());
        // At completion the progress line shows downloaded equal to total: 1048576 of 1048576 for
        // /file and 8 of 8 for /missing.
        EXPECT_TRUE(log_.contains("[default_progress_cb]total " + n + " bytes,downloading " + n +
                                  " bytes  100.00 % ...... \n"))
            << log_.text();
        // Clean resets the object, so the CA choice is applied again and the next case starts the
        // same way the first did.
        zarn_curl_object_clean(&obj_);
        use_ca(GetParam());
    }
}

// The generator gives each parameter a readable suffix in test names instead of an index.
INSTANTIATE_TEST_SUITE_P(CaSources, HttpCa, ::testing::Values(Ca::Path, Ca::Setting),
                         [](const ::testing::TestParamInfo<Ca> &i) {
                             return std::string(i.param == Ca::Path ? "IfSslPath" : "CaFileSetting");
                         });

// With nothing but a URL: no time-out, no signals, no progress, HTTP errors fail the transfer
// (and every failure is retried: six attempts, five error lines).
TEST_F(Http, CleanObjectFailsOnHttpErrorsWithoutProgress)
{
    Peer peer;
    ASSERT_TRUE(peer.ok());
    use_ca(Ca::Setting);
    load(peer.url("/missing"));
    EXPECT_EQ(zarn_curl_get_request(&obj_), -1);
    // Six requests reach the peer but only five error lines are logged, so the last failed attempt
    // does not write that line.
    EXPECT_EQ(peer.hits("/missing"), 6);
    std::string text = log_.text();
    EXPECT_EQ(count_of(text, "[zarn_curl_get_request]HTTP response code said error\n"), 5u) << text;
    EXPECT_NE(text.find("[zarn_curl_get_request] url is " + peer.url("/missing") + "\n"), std::string::npos);
    EXPECT_NE(text.find("[zarn_curl_get_request] no signal\n"), std::string::npos);
    EXPECT_NE(text.find("[zarn_curl_get_request] no progress\n"), std::string::npos);
    EXPECT_NE(text.find("[zarn_curl_get_request] do not need header \n"), std::string::npos);
    EXPECT_EQ(text.find("timeout is"), std::string::npos);
    EXPECT_EQ(text.find("have fail error"), std::string::npos);
    EXPECT_EQ(text.find("[default_progress_cb]"), std::string::npos);
}

TEST_F(Http, FailingTwiceThenAnsweringDeliversTheBodyButReportsFailure)
{
    Peer peer;
    ASSERT_TRUE(peer.ok());
    use_ca(Ca::Path);
    std::string body;
    load(peer.url("/flaky"));
    obj_.func_write = string_sink;
    obj_.ptr_write = &body;
    EXPECT_EQ(zarn_curl_get_request(&obj_), -1);
    // A fresh Peer fails twice and answers on the third request. Only the 200 body reaches the
    // sink, yet the result is still -1 because earlier attempts failed.
    EXPECT_EQ(peer.hits("/flaky"), 3);
    EXPECT_EQ(body, "third time");
    EXPECT_EQ(count_of(log_.text(), "[zarn_curl_get_request]HTTP response code said error\n"), 2u);
}

// A caller that counts its own failures asks for one attempt; the status of the answer comes
// back either way, and a headers-only request carries no body.
TEST_F(Http, AttemptsHeadersOnlyAndTheAnswersStatus)
{
    // The peer's /flaky count carries across cases. Case one takes hit 1, a 500. Case two takes
    // hits 2 (500) and 3 (200), so it ends with status 200 but rc -1. With attempts 0, the
    // /missing case gets the same six tries as the clean object does.
    Peer peer;
    ASSERT_TRUE(peer.ok());
    use_ca(Ca::Path);
    struct Case {
        const char *path;
        unsigned attempts;
        bool no_body;
        int rc;
        int hits;
        long status;
        const char *body;
    } cases[] = {
        {"/flaky", 1, false, -1, 1, 500, ""},
        {"/flaky", 2, false, -1, 2, 200, "third time"}, // hits 2 and 3 of the peer's count
        {"/range", 1, true, 0, 1, 200, ""},
        {"/missing", 0, false, -1, 6, 404, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.attempts));
        // Each case starts from a cleaned object, so attempts, no_body and receivers set by an
        // earlier case cannot carry over.
        zarn_curl_object_clean(&obj_);
        use_ca(Ca::Path);
        load(peer.url(c.path));
        std::string body, headers;
        obj_.func_write = string_sink;
        obj_.ptr_write = &body;
        if (c.no_body) {
            obj_.header_get.func_header_get = string_sink;
            obj_.header_get.ptr_header_get = &headers;
        }
        obj_.attr_aux.attempts = c.attempts;
        obj_.attr_aux.no_body = c.no_body;
        const int before = peer.hits(c.path);
        EXPECT_EQ(zarn_curl_get_request(&obj_), c.rc);
        EXPECT_EQ(peer.hits(c.path) - before, c.hits);
        EXPECT_EQ(obj_.response_code, c.status);
        if (c.no_body) {
            // Header lines reach the body receiver too; no body follows them.
            EXPECT_NE(headers.find("Content-Length: 20\r\n"), std::string::npos) << headers;
            EXPECT_EQ(body, headers);
        } else {
            EXPECT_EQ(body, c.body);
        }
    }
}

// Verification is always on: an unknown CA and a certificate for another host both fail the
// handshake, for GET and POST, before any request reaches the peer.
TEST_F(Http, TlsRefusesUnknownCaAndWrongHostName)
{
    struct Case {
        const char *name;
        const char *cert;
        Ca ca;
        bool post;
    } cases[] = {
        {"get, no CA", "server", Ca::None, false},
        {"post, no CA, if_ssl 0", "server", Ca::None, true},
        {"get, other host, CA setting", "other", Ca::Setting, false},
        {"get, other host, if_ssl path", "other", Ca::Path, false},
        {"post, other host, if_ssl path", "other", Ca::Path, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A per-case root keeps the settings file from a Setting case away from the later cases.
        zarn_test::TempRoot root;   // a fresh root: no settings file unless the case writes one
        Peer peer(c.cert);
        ASSERT_TRUE(peer.ok());
        zarn_curl_object_clean(&obj_);
        if (c.ca != Ca::None) {
            root.write("/etc/zarn/ca.pem", read_file(g_pki->ca()));
            if (c.ca == Ca::Path) {
                obj_.ssl_config.if_ssl = true;
                obj_.ssl_config.path_verify = const_cast<char *>(kCaBoxPath);
            } else {
                root.write("/etc/zarn/settings.json", "{\"ca_file\": \"/etc/zarn/ca.pem\"}");
                zarn_settings_reload();
            }
        }
        std::string body;
        load(peer.url(c.post ? "/post" : "/range"));
        obj_.func_write = string_sink;
        obj_.ptr_write = &body;
        obj_.attr_aux.if_error = true;
        if (c.post)
            obj_.post_config.ptr_fileDatas = const_cast<char *>("a=1");
        int rc = c.post ? zarn_curl_post_request(&obj_) : zarn_curl_get_request(&obj_);
        EXPECT_EQ(rc, -1);
        // Zero hits on every path shows the connection failed during TLS, before any HTTP request
        // was parsed.
        EXPECT_EQ(peer.total_hits(), 0);
        EXPECT_EQ(body, "");
    }
}

// Both sides of the inline limit reach the peer whole.
TEST_F(Http, UrlsEitherSideOfTheInlineLimitReachThePeer)
{
    Peer peer;
    ASSERT_TRUE(peer.ok());
    use_ca(Ca::Setting);
    const std::string base = peer.url("/echo/");
    // 127 stays inline while 128 and 700 go to the heap. The URL is padded with 'p' after /echo/,
    // and the peer's echo must equal everything from /echo/ onward.
    for (size_t total : {size_t(127), size_t(128), size_t(700)}) {
        SCOPED_TRACE(total);
        std::string url = base + std::string(total - base.size(), 'p');
        ASSERT_EQ(url.size(), total);
        load(url);
        EXPECT_EQ(obj_.url_ptr != nullptr, total >= 128);
        char *got = zarn_curl_data_get(&obj_);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), url.substr(url.find("/echo/")));
        free(got);
    }
}

// Against the 20-byte body "0123456789abcdefghij": resume 10 gives bytes 10 to 19, "abcdefghij".
// Range 2-5 is inclusive and gives "2345". Resume 15 with range 0-1 gives "fghij", so the resume
// offset wins.
TEST_F(Http, ResumeAndRangeSelectTheBytes)
{
    Peer peer;
    ASSERT_TRUE(peer.ok());
    use_ca(Ca::Path);
    struct Case {
        int64_t resume;
        const char *range;
        const char *want;
    } cases[] = {
        {10, nullptr, "abcdefghij"},
        {-1, "2-5", "2345"},
        {15, "0-1", "fghij"},   // resume wins over a range
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        load(peer.url("/range"));
        obj_.attr_aux.index_resume = c.resume;
        // The previous case may have left a strdup'd range; free(nullptr) is harmless for the
        // first case.
        free(obj_.attr_aux.range);
        obj_.attr_aux.range = c.range ? strdup(c.range) : nullptr;
        char *got = zarn_curl_data_get(&obj_);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.want);
        free(got);
    }
}

// The collected body is the whole answer however many pieces libcurl delivers it in; a
// transfer that never succeeds gives nothing.
TEST_F(Http, DataGetReturnsTheWholeBody)
{
    Peer peer;
    ASSERT_TRUE(peer.ok());
    use_ca(Ca::Setting);
    load(peer.url("/file"));
    char *got = zarn_curl_data_get(&obj_);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(std::string(got) == big_body());
    free(got);
    // More than one data_len line shows the body arrived over several write callbacks and was
    // joined into one buffer.
    EXPECT_GT(count_of(log_.text(), "data_len is "), 1u);
    EXPECT_EQ(obj_.func_write, nullptr);   // the caller's object is left as it was

    load(peer.url("/missing"));
    EXPECT_EQ(zarn_curl_data_get(&obj_), nullptr);

    // Only the successful attempt's body is kept.
    load(peer.url("/flaky"));
    obj_.attr_aux.if_error = false;
    got = zarn_curl_data_get(&obj_);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "third time");
    free(got);
}

// A bounded body: an answer that announces more is refused before any byte lands, one that
// grows past the bound is cut off there; neither is asked for again. Up to the bound the body
// reaches the object's own receiver or its file whole.
TEST_F(Http, BodyPastItsBoundFailsAtOnce)
{
    Peer peer;
    ASSERT_TRUE(peer.ok());
    use_ca(Ca::Setting);
    // 1048576 bytes. Setting max_bytes to exactly this lets the whole body through.
    const int64_t whole = static_cast<int64_t>(big_body().size());
    struct Case {
        const char *path;
        int64_t max;
        bool to_file;
        int want;
        const char *log;
    } cases[] = {
        {"/file", 1000, false, -1, "the answer is larger than 1000 bytes, refused"},
        {"/stream", 1000, false, -1, "the answer grows beyond 1000 bytes, transfer stopped"},
        {"/stream", 70000, true, -1, "the answer grows beyond 70000 bytes, transfer stopped"},
        {"/file", whole, true, 0, ""},
        {"/stream", whole, false, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.max));
        zarn_curl_object_clean(&obj_);
        load(peer.url(c.path));
        obj_.attr_aux.max_bytes = c.max;
        std::string body;
        FILE *file = nullptr;
        const std::string path = root_.at("/var/body");
        if (c.to_file) {
            std::filesystem::create_directories(root_.at("/var"));
            file = fopen(path.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            obj_.ptr_write = file;
        } else {
            obj_.func_write = string_sink;
            obj_.ptr_write = &body;
        }
        const int before = peer.hits(c.path);
        log_.clear();
        EXPECT_EQ(zarn_curl_get_request(&obj_), c.want);
        if (file != nullptr) {
            fclose(file);
            body = read_file(path);
        }
        EXPECT_EQ(peer.hits(c.path) - before, 1);
        EXPECT_TRUE(log_.contains(c.log)) << log_.text();
        if (c.want == 0)
            EXPECT_TRUE(body == big_body());
        else
            EXPECT_LE(static_cast<int64_t>(body.size()), c.max);
    }
}

TEST_F(Http, HeadersGoOutAndHeaderLinesComeBack)
{
    Peer peer;
    ASSERT_TRUE(peer.ok());
    use_ca(Ca::Path);
    load(peer.url("/headers"));
    // The header list is variadic and ends with nullptr. The log must show the X- lines but never
    // the Authorization value.
    ASSERT_EQ(curl_headers_load(&obj_, "X-A: one", "X-B: two", "Authorization: Bearer s3cr3t", nullptr), 0);
    EXPECT_TRUE(log_.contains("[curl_headers_load]X-A: one\n"));
    EXPECT_TRUE(log_.contains("[curl_headers_load]X-B: two\n"));
    EXPECT_FALSE(log_.contains("s3cr3t"));
    std::string headers, body;
    obj_.header_get.func_header_get = string_sink;
    obj_.header_get.ptr_header_get = &headers;
    obj_.func_write = string_sink;
    obj_.ptr_write = &body;
    EXPECT_EQ(zarn_curl_get_request(&obj_), 0);
    // rfind with position 0 is a starts-with check: the header receiver gets the status line
    // first.
    EXPECT_EQ(headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << headers;
    EXPECT_NE(body.find("one|two"), std::string::npos);
}

TEST_F(Http, OnlyHttpAndHttpsUrlsAreFetched)
{
    root_.write("/secret.txt", "private");
    load("file://" + root_.at("/secret.txt"));
    std::string body;
    obj_.func_write = string_sink;
    obj_.ptr_write = &body;
    EXPECT_EQ(zarn_curl_get_request(&obj_), -1);
    EXPECT_EQ(body, "");
}

// ---- POST ----

TEST_F(Http, PostSendsRawFieldsOrMultipartForm)
{
    Peer peer;
    ASSERT_TRUE(peer.ok());
    use_ca(Ca::Path);

    struct Case {
        const char *name;
        const char *raw;
        unsigned size;
        bool form;
        std::string want_body;
    } cases[] = {
        {"raw", "a=1&b=two", ZARN_CURL_UNSET, false, "a=1&b=two"},
        {"raw with size", "a=1&b=two", 3, false, "a=1"},
        {"form", nullptr, ZARN_CURL_UNSET, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        load(peer.url("/post"));
        obj_.attr_aux.default_progress = true;
        obj_.post_config.ptr_fileDatas = const_cast<char *>(c.raw);
        obj_.post_config.fileSizePost = c.size;
        if (c.form) {
            // A two-part form: a plain field and a part with a file name. The peer sees
            // multipart/form-data with a boundary and both parts.
            curl_mime *mime = curl_mime_init(nullptr);
            curl_mimepart *part = curl_mime_addpart(mime);
            curl_mime_name(part, "mac");
            curl_mime_data(part, "a1b2c3d4e5f6", CURL_ZERO_TERMINATED);
            part = curl_mime_addpart(mime);
            curl_mime_name(part, "file");
            curl_mime_filename(part, "log.txt");
            curl_mime_data(part, "line 1\nline 2\n", CURL_ZERO_TERMINATED);
            obj_.post_config.httpMime = mime;
        }
        // The answer comes back as a heap string, released with free after the checks.
        char *answer = zarn_curl_data_post(&obj_);
        ASSERT_NE(answer, nullptr) << log_.text();
        if (c.form) {
            EXPECT_EQ(peer.post_type().rfind("multipart/form-data; boundary=", 0), 0u);
            auto files = peer.post_files();
            ASSERT_EQ(files.count("mac"), 1u);
            ASSERT_EQ(files.count("file"), 1u);
            EXPECT_EQ(files.find("mac")->second.content, "a1b2c3d4e5f6");
            EXPECT_EQ(files.find("file")->second.filename, "log.txt");
            EXPECT_EQ(files.find("file")->second.content, "line 1\nline 2\n");
        } else {
            EXPECT_EQ(peer.post_body(), c.want_body);
            EXPECT_EQ(std::string(answer), "got " + std::to_string(c.want_body.size()));
        }
        free(answer);
        std::string text = log_.text();
        // The log must start with this text, and rfind at position 0 checks exactly that.
        EXPECT_EQ(text.rfind("[zarn_curl_post_request]\ncurl_easy_init done", 0), 0u) << text;
        EXPECT_NE(text.find("ready to post data"), std::string::npos);
        // The POST registers the progress printer without switching progress on.
        EXPECT_EQ(text.find("[default_progress_cb]"), std::string::npos);
        zarn_curl_object_clean(&obj_);
        use_ca(Ca::Path);
    }
    // One POST per case, three in all, all counted on the same Peer.
    EXPECT_EQ(peer.hits("/post"), 3);
}

TEST_F(Http, PostOfCleanObjectAnnouncesItsChoices)
{
    Peer peer;
    ASSERT_TRUE(peer.ok());
    use_ca(Ca::Setting);
    load(peer.url("/post"));
    std::string body;
    obj_.func_write = string_sink;
    obj_.ptr_write = &body;
    // A one-byte body, so the peer replies "got 1".
    obj_.post_config.ptr_fileDatas = const_cast<char *>("x");
    EXPECT_EQ(zarn_curl_post_request(&obj_), 0);
    EXPECT_EQ(body, "got 1");
    EXPECT_TRUE(log_.contains("object->url : " + peer.url("/post") + "\nno timeout CURLOPT_NOSIGNAL no headers "))
        << log_.text();
}

} // namespace
