/*
 * Runs the simulated cloud API as a cpp-httplib HTTPS server whose route handlers all go through
 * Impl::serve, which applies the per-path delay and forced answer set by the test, then records
 * each request. Impl's maps, request log and issued tokens are shared between the test's thread
 * and the server's handler threads, so every touch of them takes Impl::lock. Tokens handed out by
 * the token route are what the upload and download routes later accept in the Authorization
 * header. Sealed bodies are opened with a local AES-128-ECB/Base64 pair, and seal() builds the
 * same format for tests.
 */
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include "zarn_sim_ventora_api.h"

#include "zarn_box_listen.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>

namespace zarn_sim {

namespace {

// Takes ownership of obj: it is printed and then deleted, so callers must not touch obj
// afterwards. A failed print gives "".
std::string jsonText(cJSON *obj)
{
    char *s = cJSON_PrintUnformatted(obj);
    std::string out = s ? s : "";
    cJSON_free(s);
    cJSON_Delete(obj);
    return out;
}

std::string statusBody(int status, const char *message)
{
    cJSON *obj = cJSON_CreateObject();
    cJSON_AddNumberToObject(obj, "status", status);
    cJSON_AddStringToObject(obj, "message", message);
    return jsonText(obj);
}

// Gives "tok." plus 48 hex digits, two for each of the 24 random bytes; hex holds two digits and
// the terminating NUL.
std::string newToken()
{
    unsigned char bytes[24];
    RAND_bytes(bytes, sizeof bytes);
    std::string out = "tok.";
    char hex[3];
    for (unsigned char b : bytes) {
        snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

// Only the first 16 bytes of key are used by AES-128; a shorter key gives "". Any cipher failure,
// such as bad padding on decryption, also gives "".
std::string aesEcb(const std::string &in, const std::string &key, bool encrypt)
{
    if (key.size() < 16)
        return std::string();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // PKCS#7 padding adds at most one 16-byte block, so 32 spare bytes cover encryption's growth.
    std::string out(in.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                                       reinterpret_cast<const unsigned char *>(key.data()), nullptr,
                                       encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &n1,
                               reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[n1]), &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return std::string();
    // n1 + n2 is the real output length: for 6 plain bytes, one padded 16-byte block.
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

} // namespace

struct VentoraApi::Impl {
    explicit Impl(VentoraApiOptions o) : opt(std::move(o)), server(opt.cert.c_str(), opt.key.c_str()) {}

    VentoraApiOptions opt;
    httplib::SSLServer server;
    std::mutex lock;
    std::map<std::string, VentoraAnswer> answers;
    // Body text for paths whose answer is VentoraAnswer::raw, kept apart from answers so rawBody
    // can set both together.
    std::map<std::string, std::string> raw;
    std::map<std::string, std::chrono::milliseconds> delays;
    std::vector<VentoraRequest> log;
    // Every token issued so far, oldest first; a request counts as authorized only if its
    // Authorization header equals one of these exactly.
    std::vector<std::string> issued;

    // Caller holds lock. A path that was never configured answers ok.
    VentoraAnswer answerFor(const std::string &path)
    {
        auto it = answers.find(path);
        return it == answers.end() ? VentoraAnswer::ok : it->second;
    }

    // Caller holds lock. The log file is opened in append mode for each request, so lines from
    // earlier runs stay.
    void record(const VentoraRequest &r)
    {
        log.push_back(r);
        if (opt.logFile.empty())
            return;
        std::ofstream out(opt.logFile, std::ios::app);
        out << r.method << " " << r.path << " status=" << r.status
            << " auth=" << (r.authorization.empty() ? "none" : (r.tokenValid ? "valid" : "invalid"))
            << " type=" << r.contentType << " plain=" << r.plain << "\n";
    }

    // The common frame of every route: delay, forced answers, recording.
    void serve(const httplib::Request &req, httplib::Response &res,
               const std::function<void(VentoraRequest &, httplib::Response &)> &normal)
    {
        VentoraAnswer a;
        std::chrono::milliseconds d{0};
        std::string rawText;
        VentoraRequest r;
        {
            std::lock_guard<std::mutex> lk(lock);
            a = answerFor(req.path);
            if (auto it = delays.find(req.path); it != delays.end())
                d = it->second;
            if (auto it = raw.find(req.path); it != raw.end())
                rawText = it->second;
            // Checked before the delay, so a token issued while this request sleeps does not count
            // for it.
            r.tokenValid = std::find(issued.begin(), issued.end(), req.get_header_value("Authorization")) != issued.end();
        }
        if (d.count() > 0)
            std::this_thread::sleep_for(d);
        r.method = req.method;
        r.path = req.path;
        r.contentType = req.get_header_value("Content-Type");
        r.authorization = req.get_header_value("Authorization");
        r.body = req.body;
        switch (a) {
        case VentoraAnswer::forbidden:
            res.status = 403;
            res.set_content(statusBody(403, "forbidden"), "application/json");
            break;
        case VentoraAnswer::error:
            res.status = 500;
            res.set_content(statusBody(500, "server error"), "application/json");
            break;
        case VentoraAnswer::raw:
            res.status = 200;
            res.set_content(rawText, "application/json");
            break;
        // Both ok and noToken go to the route's own handler; the token route checks for noToken
        // itself.
        default:
            normal(r, res);
        }
        r.status = res.status;
        std::lock_guard<std::mutex> lk(lock);
        record(r);
    }

    void routes()
    {
        server.Post(opt.tokenPath, [this](const httplib::Request &req, httplib::Response &res) {
            serve(req, res, [this, &req](VentoraRequest &, httplib::Response &out) {
                cJSON *body = cJSON_Parse(req.body.c_str());
                auto member = [body](const char *name) {
                    const cJSON *m = cJSON_GetObjectItemCaseSensitive(body, name);
                    // A missing or non-string member never reads as "", so it cannot match a
                    // credential option that is empty.
                    return cJSON_IsString(m) ? std::string(m->valuestring) : std::string("\x01");
                };
                // The credentials are accepted only when the body parses, the Content-Type is
                // exactly application/json, and all three members match the options.
                const bool good = body && req.get_header_value("Content-Type") == "application/json" &&
                                  member("appId") == opt.appId && member("appSecret") == opt.appSecret &&
                                  member("username") == opt.username;
                cJSON_Delete(body);
                if (!good) {
                    out.status = 401;
                    out.set_content(statusBody(401, "bad credentials"), "application/json");
                    return;
                }
                cJSON *reply = cJSON_CreateObject();
                cJSON_AddNumberToObject(reply, "status", 200);
                cJSON_AddStringToObject(reply, "message", "success");
                bool withToken;
                {
                    std::lock_guard<std::mutex> lk(lock);
                    // With noToken, the reply still reports success but has no "data" member and
                    // no token is added to issued.
                    withToken = answerFor(req.path) != VentoraAnswer::noToken;
                }
                if (withToken) {
                    const std::string token = newToken();
                    {
                        std::lock_guard<std::mutex> lk(lock);
                        issued.push_back(token);
                    }
                    cJSON *data = cJSON_AddObjectToObject(reply, "data");
                    cJSON_AddStringToObject(data, "accessToken", token.c_str());
                }
                out.status = 200;
                out.set_content(jsonText(reply), "application/json");
            });
        });
        // Each upload path gets one handler for both POST and GET. GET only checks the token,
        // while POST must also carry a sealed JSON body.
        for (const std::string &path : opt.uploadPaths) {
            auto handler = [this](const httplib::Request &req, httplib::Response &res) {
                serve(req, res, [this, &req](VentoraRequest &r, httplib::Response &out) {
                    if (!r.tokenValid) {
                        out.status = 401;
                        out.set_content(statusBody(401, "invalid token"), "application/json");
                        return;
                    }
                    if (req.method == "GET") {
                        out.status = 200;
                        out.set_content(statusBody(200, "success"), "application/json");
                        return;
                    }
                    // The opened text is kept in the log even when the body is then rejected with
                    // 400.
                    r.plain = openCloudBody(req.body, opt.appKey);
                    cJSON *inner = r.plain.empty() ? nullptr : cJSON_Parse(r.plain.c_str());
                    const bool good = inner != nullptr && req.get_header_value("Content-Type") == "application/json";
                    cJSON_Delete(inner);
                    out.status = good ? 200 : 400;
                    out.set_content(good ? statusBody(200, "success") : statusBody(400, "bad body"), "application/json");
                });
            };
            server.Post(path, handler);
            server.Get(path, handler);
        }
        server.Get(opt.downloadPath, [this](const httplib::Request &req, httplib::Response &res) {
            serve(req, res, [this, &req](VentoraRequest &r, httplib::Response &out) {
                if (req.has_param("pkcs"))
                    r.plain = openSealed(req.get_param_value("pkcs"), opt.appKey);
                if (!r.tokenValid) {
                    out.status = 403;
                    out.set_content(statusBody(403, "forbidden"), "application/json");
                    return;
                }
                std::string body;
                {
                    // downloadBody() can replace this text from the test's thread while requests
                    // are being served.
                    std::lock_guard<std::mutex> lk(lock);
                    body = opt.downloadBody;
                }
                out.status = 200;
                out.set_content(body, "application/octet-stream");
            });
        });
        server.Get(opt.versionPath, [this](const httplib::Request &req, httplib::Response &res) {
            serve(req, res, [](VentoraRequest &, httplib::Response &out) {
                out.status = 200;
                out.set_content("{\"status\":200,\"message\":\"success\",\"data\":{\"hostVer\":\"v1.0.0\","
                                "\"scriptsVer\":\"V1.0.0\"}}",
                                "application/json");
            });
        });
    }
};

VentoraApi::VentoraApi(VentoraApiOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{
    impl_->routes();
}

VentoraApi::~VentoraApi() { stop(); }

bool VentoraApi::start()
{
    if (!impl_->server.is_valid())
        return false;
    // With port 0 the server binds to any free port and reports it. A fixed port that fails to
    // bind becomes -1, and the check below rejects it.
    port_ = impl_->opt.port ? (impl_->server.bind_to_port(impl_->opt.host.c_str(), impl_->opt.port) ? impl_->opt.port : -1)
                            : impl_->server.bind_to_any_port(impl_->opt.host.c_str());
    if (port_ <= 0)
        return false;
    thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
    // Waits at most 500 × 10 ms, that is 5 s, for the listening thread to report itself running.
    for (int i = 0; i < 500 && !impl_->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return impl_->server.is_running();
}

bool VentoraApi::run(std::string *why, const std::function<void()> &listening)
{
    if (!impl_->server.is_valid()) {
        *why = "the certificate or key cannot be used";
        return false;
    }
    if (!zarn_box::http_bind(impl_->server, impl_->opt.host, impl_->opt.port, why))
        return false;
    // port_ is taken from the options as given rather than from the bound socket.
    port_ = impl_->opt.port;
    if (listening)
        listening();
    // Blocks on this thread until stop() is called or listening fails.
    if (impl_->server.listen_after_bind())
        return true;
    *why = "stopped accepting connections on " + impl_->opt.host + ":" + std::to_string(port_);
    return false;
}

void VentoraApi::stop()
{
    // Also runs from the destructor. The join only has a thread to wait for after start(); run()
    // serves on its caller's thread.
    if (impl_->server.is_running())
        impl_->server.stop();
    if (thread_.joinable())
        thread_.join();
}

std::string VentoraApi::url(const std::string &path) const
{
    // Uses the port from the last start or run, so it is only meaningful after one of them.
    return "https://" + impl_->opt.host + ":" + std::to_string(port_) + path;
}

void VentoraApi::answer(const std::string &path, VentoraAnswer a)
{
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->answers[path] = a;
}

void VentoraApi::rawBody(const std::string &path, const std::string &body)
{
    std::lock_guard<std::mutex> lk(impl_->lock);
    // Both maps change under one lock, so serve never sees a raw answer without its body.
    impl_->answers[path] = VentoraAnswer::raw;
    impl_->raw[path] = body;
}

void VentoraApi::delay(const std::string &path, std::chrono::milliseconds d)
{
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->delays[path] = d;
}

void VentoraApi::downloadBody(const std::string &bytes)
{
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->opt.downloadBody = bytes;
}

std::vector<VentoraRequest> VentoraApi::requests()
{
    std::lock_guard<std::mutex> lk(impl_->lock);
    return impl_->log;
}

std::vector<VentoraRequest> VentoraApi::requestsTo(const std::string &path)
{
    std::vector<VentoraRequest> out;
    // requests() copies the log under the lock, and the filtering then works on that copy without
    // holding it.
    for (const VentoraRequest &r : requests())
        if (r.path == path)
            out.push_back(r);
    return out;
}

std::vector<std::string> VentoraApi::tokens()
{
    std::lock_guard<std::mutex> lk(impl_->lock);
    return impl_->issued;
}

// A body that does not parse, or whose "pkcs" is missing or not a string, reaches openSealed as ""
// and gives "".
std::string VentoraApi::openCloudBody(const std::string &body, const std::string &key)
{
    cJSON *root = cJSON_Parse(body.c_str());
    const cJSON *pkcs = cJSON_GetObjectItemCaseSensitive(root, "pkcs");
    std::string b64 = cJSON_IsString(pkcs) ? pkcs->valuestring : "";
    cJSON_Delete(root);
    return openSealed(b64, key);
}

std::string VentoraApi::openSealed(const std::string &b64, const std::string &key)
{
    // Base64 without line breaks comes in groups of 4 characters; any other length is refused.
    if (b64.empty() || b64.size() % 4 != 0)
        return std::string();
    std::string bytes(b64.size() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&bytes[0]),
                            reinterpret_cast<const unsigned char *>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0)
        return std::string();
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts '=' padding as zero bytes. For 24 characters ending in "==" it
    // returns 18, and trimming two gives the 16-byte cipher block.
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i)
        --len;
    bytes.resize(len);
    return aesEcb(bytes, key, false);
}

std::string VentoraApi::seal(const std::string &plain, const std::string &key)
{
    // A line feed goes after the text before sealing, matching what openCloudBody returns.
    // Example: 5 characters plus the feed fill one 16-byte block, giving 4*((16+2)/3) = 24 Base64
    // characters, with one more byte for the NUL that EVP_EncodeBlock writes.
    const std::string cipher = aesEcb(plain + "\n", key, true);
    std::string out(4 * ((cipher.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            reinterpret_cast<const unsigned char *>(cipher.data()), static_cast<int>(cipher.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

} // namespace zarn_sim
