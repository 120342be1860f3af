// The HTTPS calls against the simulated cloud API (in-process, certificates made by the openssl
// command line): the token request's body and headers, token replies without a token, the
// sealed upload as the API opens it, the reply cut, one call at a time, the download, and TLS
// that refuses an untrusted or misnamed server. No token reaches a log line.
#include "air_aes.h"
#include "air_https.h"
#include "ventrel_testkit.h"
#include "zarn_testpki.h"
#include "zarn_settings.h"
#include "zarn_sim_ventora_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using ventrel_test::ConfBox;
using ventrel_test::fileText;
using ventrel_test::LogLines;
using zarn_sim::VentoraAnswer;
using zarn_sim::VentoraApi;
using zarn_sim::VentoraApiOptions;

namespace fs = std::filesystem;

namespace {

zarn_test::TestPki *g_pki = nullptr;

constexpr const char kToken[] = "/api/v1/token";
constexpr const char kHome[] = "/api/v2/home";
constexpr const char kDownload[] = "/api/v1/scripts/download";

class Https : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Proxy variables are cleared so that libcurl, which honours them, connects straight to
        // the in-process API.
        for (const char *v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        g_pki = new zarn_test::TestPki();
        ASSERT_TRUE(g_pki->ok());
        ASSERT_TRUE(g_pki->leaf("server", "IP:127.0.0.1,DNS:localhost"));
        ASSERT_TRUE(g_pki->leaf("other", "DNS:other.example"));
    }
    static void TearDownTestSuite()
    {
        delete g_pki;
        g_pki = nullptr;
    }
    void SetUp() override
    {
        // Each test writes the CA into the box and points the ca_file setting at it. It then
        // reloads settings so verification trusts the test CA.
        box_.root.write("/etc/zarn/ca.pem", fileText(g_pki->ca()));
        box_.root.write("/etc/zarn/settings.json", R"({"ca_file": "/etc/zarn/ca.pem"})");
        zarn_settings_reload();
        // The HTTPS wait pause is cut to 100 ms to keep waits short. TearDown puts back 5000 ms so
        // the short value does not carry into other suites.
        setHttpsWaitPause(100ms);
        api_ = start("server");
    }
    void TearDown() override { setHttpsWaitPause(5000ms); }

    // start runs a simulated API with the named leaf. The leaf comes from the shared PKI, or from
    // the cert and key files in pkiDir when one is given. The 100000-byte download body is what
    // Download compares against.
    std::unique_ptr<VentoraApi> start(const std::string &cert, const std::string &pkiDir = "")
    {
        VentoraApiOptions o;
        o.cert = pkiDir.empty() ? g_pki->cert(cert) : pkiDir + "/" + cert + ".pem";
        o.key = pkiDir.empty() ? g_pki->key(cert) : pkiDir + "/" + cert + ".key";
        o.downloadBody = std::string(100000, 'd');
        auto api = std::make_unique<VentoraApi>(o);
        EXPECT_TRUE(api->start());
        return api;
    }

    // Neither log carries a token the API issued.
    void expectNoTokenLogged()
    {
        for (const std::string &t : api_->tokens()) {
            EXPECT_EQ(out_.text().find(t), std::string::npos);
            EXPECT_EQ(log_.text().find(t), std::string::npos);
        }
    }

    // The members are built for each test before SetUp runs: the box with an empty host object,
    // then both log captures. SetUp then starts api_.
    ConfBox box_{"{}"};
    zarn_test::LogCapture out_;
    LogLines log_;
    std::unique_ptr<VentoraApi> api_;
};

// A single request is made, so its token must equal the one token the API issued and also the
// global response_token. The POST carries the default credentials as JSON. The log masks the token
// as asterisks, both in its own message and in the echoed reply.
TEST_F(Https, TokenRequestAsTheApiSeesIt)
{
    const auto token = getToken(api_->url(kToken));
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(api_->tokens().size(), 1u);
    EXPECT_EQ(*token, api_->tokens()[0]);
    EXPECT_STREQ(response_token, token->c_str());
    const auto reqs = api_->requestsTo(kToken);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].contentType, "application/json");
    EXPECT_EQ(reqs[0].body, R"({"appId":"wisp-harbour","appSecret":"wisp-harbour","username":"varoz"})");
    EXPECT_TRUE(out_.contains("[token]request HTTP is successful"));
    EXPECT_TRUE(out_.contains("[token]accessToken is ********\n"));
    EXPECT_TRUE(out_.contains(R"("accessToken":"********")"));
    expectNoTokenLogged();
}

TEST_F(Https, AppCredentialsAreSettings)
{
    box_.root.write("/etc/zarn/settings.json",
                    R"({"ca_file": "/etc/zarn/ca.pem", "ventora_app_id": "id2", "ventora_app_secret": "s2", "ventora_username": "u2"})");
    zarn_settings_reload();
    // tokenRequestBody builds its JSON from the three credential settings. The API accepts only
    // the defaults, so the request is refused with 401.
    EXPECT_EQ(tokenRequestBody(), R"({"appId":"id2","appSecret":"s2","username":"u2"})");
    EXPECT_FALSE(getToken(api_->url(kToken)).has_value()) << "the API knows the default credentials only";
    EXPECT_TRUE(out_.contains("[token]request HTTP is not successful;status:401"));
}

TEST_F(Https, RepliesWithoutAToken)
{
    ASSERT_TRUE(getToken(api_->url(kToken)).has_value());
    const std::string first = response_token;
    // In each row the token endpoint fails in one way. getToken returns no value, logs the
    // matching line and leaves response_token at the first good token. The line-break row shows
    // that a token containing CR LF is refused outright.
    struct {
        const char *what;
        VentoraAnswer answer;
        std::string raw;
        const char *line;
    } rows[] = {
        {"no data", VentoraAnswer::noToken, "", "[token]data_json is null"},
        {"403", VentoraAnswer::forbidden, "", "[token]request HTTP is not successful;status:403"},
        {"500", VentoraAnswer::error, "", "[token]request HTTP is not successful;status:500"},
        {"not json", VentoraAnswer::raw, "<html>", "[token]cjson parse error RI message is:<html>"},
        {"no message", VentoraAnswer::raw, R"({"status":200})", "[token]status and message get error"},
        {"no token", VentoraAnswer::raw, R"({"status":200,"message":"success","data":{}})", "[token]token_json is null"},
        {"line break", VentoraAnswer::raw, R"({"status":200,"message":"success","data":{"accessToken":"a\r\nX-Evil: 1"}})",
         "[token]token refused"},
        // Read as far as 1023 bytes, like every reply: a longer one is no JSON.
        {"too long", VentoraAnswer::raw,
         R"({"status":200,"message":"success","data":{"accessToken":")" + std::string(1009, 't') + "\"}}",
         "[token]cjson parse error"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        out_.clear();
        // Raw rows send a literal body, while the other rows pick one of the API's canned answers.
        if (r.answer == VentoraAnswer::raw)
            api_->rawBody(kToken, r.raw);
        else
            api_->answer(kToken, r.answer);
        EXPECT_FALSE(getToken(api_->url(kToken)).has_value());
        EXPECT_TRUE(out_.contains(r.line)) << out_.text();
        EXPECT_EQ(first, response_token) << "the earlier token stays";
    }
    expectNoTokenLogged();
}

TEST_F(Https, SealedUploadAndGet)
{
    const std::string token = getToken(api_->url(kToken)).value();
    const std::string json = R"({"hostMac":"a1b2c3d4e5f61234","homeId":4711,"version":"v1.0.0"})";
    const auto reply = httpsPost(api_->url(kHome), json.c_str(), "Content-type:application/json", token);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, R"({"status":200,"message":"success"})");
    auto reqs = api_->requestsTo(kHome);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].contentType, "application/json");
    EXPECT_TRUE(reqs[0].tokenValid);
    // The API opens the seal and recovers the JSON with a newline appended. The body on the wire
    // is a "pkcs" member holding that JSON sealed with keySeven.
    EXPECT_EQ(reqs[0].plain, json + "\n");
    EXPECT_EQ(reqs[0].body, "{\"pkcs\":\"" + VentoraApi::seal(json, keySeven()) + "\"}");

    // Without data the same call is a GET with the same header lines and no body.
    ASSERT_TRUE(httpsPost(api_->url(kHome), nullptr, "Content-type:application/json", token).has_value());
    // A null data pointer turns the call into a GET with no body. The token still arrives in the
    // authorization header.
    reqs = api_->requestsTo(kHome);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[1].authorization, token);

    // The HTTP status is not looked at: a 500 answer is a reply.
    api_->answer(kHome, VentoraAnswer::error);
    EXPECT_EQ(httpsPost(api_->url(kHome), json.c_str(), "Content-type:application/json", token).value(),
              R"({"status":500,"message":"server error"})");
    // A token that cannot go into a header line never leaves.
    EXPECT_FALSE(httpsPost(api_->url(kHome), json.c_str(), "Content-type:application/json", "a\r\nb").has_value());
    // The call with the CR LF token sent nothing, so the count stays at three: the sealed POST,
    // the GET and the one answered 500.
    EXPECT_EQ(api_->requestsTo(kHome).size(), 3u);
    // The API's version query.
    const char *version = https_service_upload(api_->url("/api/v1/version").c_str(), nullptr, "Accept: application/json", nullptr);
    ASSERT_NE(version, nullptr);
    EXPECT_NE(std::string(version).find(R"("hostVer":"v1.0.0")"), std::string::npos);
    expectNoTokenLogged();
}

TEST_F(Https, ReplyIsCutAt1023)
{
    // Replies of up to 1023 bytes come back whole. Longer ones are cut to 1022 characters, so both
    // 1024 and 70000 give 1022.
    for (size_t size : {size_t{1023}, size_t{1024}, size_t{70000}}) {
        api_->rawBody(kHome, std::string(size, 'r'));
        const char *reply = https_service_upload(api_->url(kHome).c_str(), "x", "Content-type:application/json", nullptr);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(strlen(reply), size <= 1023 ? size : 1022u) << size;
    }
    // A null URL returns null and logs the null-parameter line.
    EXPECT_EQ(https_service_upload(nullptr, "x", "h", nullptr), nullptr);
    EXPECT_TRUE(out_.contains("input params is NULL "));
}

TEST_F(Https, OneTokenRequestAtATime)
{
    // The token endpoint is delayed 800 ms, and the second thread starts 200 ms into the first
    // request. Both callers still get distinct tokens. At least two wait lines are logged, and
    // tokenStatus is true once both finish.
    api_->delay(kToken, 800ms);
    std::optional<std::string> a, b;
    std::thread first([&] { a = getToken(api_->url(kToken)); });
    std::this_thread::sleep_for(200ms);
    std::thread second([&] { b = getToken(api_->url(kToken)); });
    first.join();
    second.join();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_GE(log_.count("HOST: WAIT FOR TOKEN......"), 2u);
    EXPECT_TRUE(tokenStatus);
}

TEST_F(Https, Download)
{
    const std::string token = getToken(api_->url(kToken)).value();
    const std::string target = box_.root.at("/data/taldero/ventora/scripts.tar.gz");
    // downloadHttps writes scripts.tar.gz under the ventora directory of the box, which must exist
    // first. Its request asks for octet-stream.
    fs::create_directories(fs::path(target).parent_path());
    EXPECT_EQ(downloadHttps(api_->url(kDownload), token), 0);
    EXPECT_EQ(fileText(target), std::string(100000, 'd'));
    EXPECT_EQ(api_->requestsTo(kDownload)[0].contentType, "application/octet-stream");

    // Refused: no file, no leftover part; an existing file stays as it was.
    fs::remove(target);
    // A token the API never issued makes the download return -1. It leaves neither the target nor
    // a ".part" file behind.
    EXPECT_EQ(https_service_download(api_->url(kDownload).c_str(), target.c_str(), "not-issued"), -1);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target + ".part"));
    EXPECT_TRUE(out_.contains("so file dowload error"));
    EXPECT_EQ(https_service_download(api_->url(kDownload).c_str(), target.c_str(), nullptr), -1);
    EXPECT_TRUE(out_.contains("token is NULL"));
}

TEST_F(Https, UntrustedOrMisnamedServerFails)
{
    // A leaf signed by another CA and a leaf for another name both fail with curl error 60,
    // certificate verification. The foreign server receives no request.
    zarn_test::TestPki stranger;
    ASSERT_TRUE(stranger.leaf("server", "IP:127.0.0.1,DNS:localhost"));
    auto foreign = start("server", stranger.dir());
    EXPECT_FALSE(getToken(foreign->url(kToken)).has_value());
    EXPECT_TRUE(out_.contains("curl_easy_perform failed: 60"));
    EXPECT_TRUE(foreign->requests().empty());

    out_.clear();
    auto misnamed = start("other");
    EXPECT_FALSE(getToken(misnamed->url(kToken)).has_value());
    EXPECT_TRUE(out_.contains("curl_easy_perform failed: 60"));

    // Without the CA file the system's store does not know the test CA either.
    box_.root.write("/etc/zarn/settings.json", "{}");
    zarn_settings_reload();
    EXPECT_FALSE(getToken(api_->url(kToken)).has_value());
    EXPECT_TRUE(api_->requests().empty());
}

TEST_F(Https, UnreachableServer)
{
    const std::string url = api_->url(kToken);
    // With the API stopped, the connection is refused (curl error 7). getToken must give up in
    // under 21 seconds.
    api_->stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(getToken(url).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 21s);
    EXPECT_TRUE(out_.contains("curl_easy_perform failed: 7"));
}

} // namespace
