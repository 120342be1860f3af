// The simulated air scene cloud API: an HTTPS server (cpp-httplib, certificate made at test or
// box time) with the token request, the sealed uploads (home id, scene list), the script pack
// download (its bytes set by the test; a sealed download request in the query parameter "pkcs"
// is opened and recorded) and a version query. It checks the wire format from its own side: the token
// request's body and content type, the "Authorization" header against the tokens it issued,
// and the {"pkcs": ...} body, which it opens with its own AES-128-ECB/Base64 code under the
// application key. Each path can be told to answer 403, 500, without a token, slowly, or with a
// body of the test's choosing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn_sim {

struct VentoraApiOptions {
    std::string cert;       // server certificate (PEM)
    std::string key;        // its private key
    std::string host = "127.0.0.1";
    int port = 0;           // 0: any free port
    std::string tokenPath = "/api/v1/token";
    std::vector<std::string> uploadPaths = {"/api/v2/home", "/api/v1/scene/upload"};
    std::string downloadPath = "/api/v1/scripts/download";
    std::string versionPath = "/api/v1/version";
    std::string appId = "wisp-harbour";
    std::string appSecret = "wisp-harbour";
    std::string username = "varoz";
    std::string appKey = "Hx4kWe7YbQ2nVs9G";
    std::string downloadBody = "scripts";
    std::string logFile;    // one line per request when given
};

enum class VentoraAnswer {
    ok,        // the normal answer
    forbidden, // HTTP 403, {"status":403,...}
    error,     // HTTP 500, {"status":500,...}
    noToken,   // token path: {"status":200,"message":"success"} without "data"
    raw,       // the body given with rawBody, HTTP 200
};

struct VentoraRequest {
    std::string method;
    std::string path;
    std::string contentType;   // the Content-Type header as it came
    std::string authorization; // the Authorization header as it came
    std::string body;
    std::string plain;         // an upload's opened "pkcs" text, or a download's opened "pkcs"
                               // query parameter ("" when none opened)
    bool tokenValid = false;   // Authorization named a token this server issued
    int status = 0;            // the HTTP status answered
};

class VentoraApi {
public:
    explicit VentoraApi(VentoraApiOptions options);
    ~VentoraApi();
    VentoraApi(const VentoraApi &) = delete;
    VentoraApi &operator=(const VentoraApi &) = delete;

    // Binds and serves on a thread of its own; false when the server cannot start.
    bool start();
    void stop();
    // Serves on the calling thread until stop() (the program's main loop); false, with why, when
    // the server cannot start or listen ("cannot listen on 127.0.0.1:8444: Address already in
    // use") or stops accepting connections. listening, when given, runs once the port listens,
    // before the first connection is taken.
    bool run(std::string *why, const std::function<void()> &listening = {});
    int port() const { return port_; }
    std::string url(const std::string &path) const;

    void answer(const std::string &path, VentoraAnswer a);
    void rawBody(const std::string &path, const std::string &body);
    void delay(const std::string &path, std::chrono::milliseconds d);
    // What the download path serves from now on.
    void downloadBody(const std::string &bytes);
    std::vector<VentoraRequest> requests();
    std::vector<VentoraRequest> requestsTo(const std::string &path);
    // The tokens issued so far, oldest first.
    std::vector<std::string> tokens();

    // Opens {"pkcs": base64} with key: the plain text (with the sender's line feed), or "".
    static std::string openCloudBody(const std::string &body, const std::string &key);
    // Opens one sealed Base64 text with key, the same way.
    static std::string openSealed(const std::string &b64, const std::string &key);
    // The sealing the API expects, written independently of the programs' own code.
    static std::string seal(const std::string &plain, const std::string &key);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::thread thread_;
};

} // namespace zarn_sim
