// zarn_sim_files: the simulated cloud's HTTPS server (cpp-httplib over OpenSSL). It serves the
// files of one folder for download, as the maker's file servers serve plug-in packs and
// firmware packages, and the installation and maintenance platform (zarn_sim_platform.cpp).
//
//   zarn_sim_files --port P --cert C --key K --dir D [--listen 127.0.0.1] [--control F]
//                  [--store S] [--third-id N] [--data-key K] [--sign-prefix P]
//
// Files: "/files/<name>" and "/files/<name>/<anything>" (the firmware URLs end in the package
// size) serve <dir>/<name> for GET and HEAD with the headers a firmware download reads:
// Content-Disposition with the file name, "Md5" with the file's MD5 and Accept-Ranges; a
// "Range: bytes=N-" request gets the rest of the file from N (416 past its end). Every request
// is logged as "<method> /files/<name> range=<N or ->".
//
// Faults come from the control file, read anew on each request so a test may change them
// while the server runs: its "files" object holds, per file name (or "*" for any), "cut_after"
// (close the connection once the answer reaches this byte of the file, "cut_times" times, 1
// by default), "extra_bytes" (send that many bytes more than the file holds), "md5" (announce
// this MD5 instead), "ranges" (false: announce "none" and always send the whole file),
// "delay_ms" (a pause before every 16 KiB sent) and "status" (answer with this HTTP status and
// no file).
//
// The OTA version server: "/svr/wifiModule/Lastversion/<part number>" answers the control
// file's "version" object ({"r":200,"ver":"2012"} unless it says otherwise).
#include "zarn_sim_files.h"
#include "zarn_sim_platform.h"

#include "zarn_box_listen.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace sim_files {

namespace {

std::string g_control_path;
std::mutex g_log_lock;

} // namespace

void log_line(const char *fmt, ...)
{
    std::lock_guard<std::mutex> lk(g_log_lock);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

json_ptr control(void)
{
    std::ifstream in(g_control_path);
    std::stringstream ss;
    if (in)
        ss << in.rdbuf();
    json_ptr j(cJSON_Parse(ss.str().c_str()));
    if (!cJSON_IsObject(j.get()))
        j.reset(cJSON_CreateObject());
    return j;
}

long control_int(const cJSON *section, const char *key, long def)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(section, key);
    if (cJSON_IsBool(v))
        return cJSON_IsTrue(v) ? 1 : 0;
    return cJSON_IsNumber(v) ? v->valueint : def; // the tests' numbers are small; cJSON bounds it to an int
}

std::string control_text(const cJSON *section, const char *key, const std::string &def)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(section, key);
    return cJSON_IsString(v) ? std::string(v->valuestring) : def;
}

std::string md5_hex(const std::string &bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

namespace {

struct ctx_deleter {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

bool cipher(bool enc, const std::string &key16, const std::string &in, std::string &out)
{
    if (key16.size() != 16)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter> c(EVP_CIPHER_CTX_new());
    out.assign(in.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    const auto *k = reinterpret_cast<const unsigned char *>(key16.data());
    if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, enc ? 1 : 0) != 1 ||
        EVP_CipherUpdate(c.get(), reinterpret_cast<unsigned char *>(out.data()), &n1,
                         reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(c.get(), reinterpret_cast<unsigned char *>(out.data()) + n1, &n2) != 1)
        return false;
    out.resize(static_cast<size_t>(n1 + n2));
    return true;
}

} // namespace

std::string seal(const std::string &key16, const std::string &plain)
{
    std::string raw;
    if (!cipher(true, key16, plain, raw))
        return "";
    std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()),
                            reinterpret_cast<const unsigned char *>(raw.data()), static_cast<int>(raw.size()));
    b64.resize(static_cast<size_t>(n));
    return b64;
}

std::optional<std::string> open(const std::string &key16, const std::string &b64)
{
    if (b64.empty() || b64.size() % 4 != 0)
        return std::nullopt;
    std::string raw(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(raw.data()),
                            reinterpret_cast<const unsigned char *>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0)
        return std::nullopt;
    size_t len = static_cast<size_t>(n);
    // DecodeBlock counts the padding's zero bytes in; drop one per '='.
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i)
        --len;
    raw.resize(len);
    std::string plain;
    if (!cipher(false, key16, raw, plain))
        return std::nullopt;
    return plain;
}

namespace {

std::string print_json(const cJSON *j)
{
    char *text = cJSON_PrintUnformatted(j);
    std::string s = text != nullptr ? text : "";
    cJSON_free(text);
    return s;
}

struct options {
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string cert, key, dir;
    platform_options platform;
};

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr,
            "zarn_sim_files: %s\nusage: zarn_sim_files --port P --cert C --key K --dir D [--listen A] "
            "[--control F] [--store S] [--third-id N] [--data-key K] [--sign-prefix P]\n",
            why);
    exit(2);
}

options parse(int argc, char **argv)
{
    options o;
    std::map<std::string, std::string *> texts = {
        {"--listen", &o.listen},          {"--cert", &o.cert},
        {"--key", &o.key},                {"--dir", &o.dir},
        {"--control", &g_control_path},   {"--store", &o.platform.store},
        {"--third-id", &o.platform.third_id}, {"--data-key", &o.platform.data_key},
        {"--sign-prefix", &o.platform.sign_prefix}};
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc)
            usage(("missing value of " + name).c_str());
        const char *value = argv[++i];
        if (auto it = texts.find(name); it != texts.end()) {
            *it->second = value;
        } else if (name == "--port") {
            char *end = nullptr;
            long v = strtol(value, &end, 10);
            if (end == value || *end != '\0' || v < 1 || v > 65535)
                usage("a port must be a number from 1 to 65535");
            o.port = static_cast<int>(v);
        } else {
            usage(("unknown option " + name).c_str());
        }
    }
    if (o.port == 0 || o.cert.empty() || o.key.empty() || o.dir.empty())
        usage("--port, --cert, --key and --dir are required");
    return o;
}

bool name_ok(const std::string &name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (!isalnum(c) && c != '.' && c != '_' && c != '-' && c != '+')
            return false;
    return true;
}

// Cuts already made per file name.
std::mutex g_cut_lock;
std::map<std::string, long> g_cuts;

void serve_file(const std::string &dir, const httplib::Request &req, httplib::Response &res)
{
    const std::string name = req.matches[1];
    const long start = req.ranges.empty() ? -1 : static_cast<long>(req.ranges[0].first);
    log_line("%s /files/%s range=%s", req.method.c_str(), name.c_str(),
             start < 0 ? "-" : (std::to_string(start) + "-").c_str());
    struct stat st {};
    const std::string path = dir + "/" + name;
    if (!name_ok(name) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        res.status = 404;
        return;
    }
    json_ptr ctl = control();
    const cJSON *files = cJSON_GetObjectItemCaseSensitive(ctl.get(), "files");
    const cJSON *f = cJSON_GetObjectItemCaseSensitive(files, name.c_str());
    if (f == nullptr)
        f = cJSON_GetObjectItemCaseSensitive(files, "*");
    const long status = control_int(f, "status", 200);
    if (status != 200) {
        res.status = static_cast<int>(status);
        res.set_content("refused by the control file", "text/plain");
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto body = std::make_shared<std::string>(ss.str());
    const bool ranges = control_int(f, "ranges", 1) != 0;
    const size_t total = body->size() + static_cast<size_t>(control_int(f, "extra_bytes", 0));

    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_header("Md5", control_text(f, "md5", md5_hex(*body)));
    res.set_header("Accept-Ranges", ranges ? "bytes" : "none");
    if (!ranges)
        const_cast<httplib::Request &>(req).ranges.clear(); // the whole file, whatever was asked
    else if (start >= 0 && static_cast<size_t>(start) >= total) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(total));
        return;
    }

    long cut_at = control_int(f, "cut_after", -1);
    if (cut_at >= 0 && req.method == "GET") {
        std::lock_guard<std::mutex> lk(g_cut_lock);
        if (g_cuts[name] < control_int(f, "cut_times", 1) && (req.ranges.empty() || start < cut_at))
            ++g_cuts[name];
        else
            cut_at = -1;
    } else {
        cut_at = -1;
    }
    const long delay_ms = control_int(f, "delay_ms", 0);
    res.set_content_provider(total, "application/octet-stream",
                             [body, cut_at, name, delay_ms](size_t offset, size_t length, httplib::DataSink &sink) {
                                 if (delay_ms > 0)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                                 size_t n = std::min<size_t>(length, 16384);
                                 if (cut_at >= 0 && offset + n > static_cast<size_t>(cut_at)) {
                                     n = offset < static_cast<size_t>(cut_at) ? static_cast<size_t>(cut_at) - offset : 0;
                                     std::string piece = offset < body->size() ? body->substr(offset, n) : "";
                                     if (!piece.empty())
                                         sink.write(piece.data(), piece.size());
                                     log_line("cut /files/%s at %ld", name.c_str(), cut_at);
                                     return false;
                                 }
                                 std::string piece;
                                 if (offset < body->size())
                                     piece = body->substr(offset, n);
                                 piece.resize(n, 'x');
                                 return sink.write(piece.data(), piece.size());
                             });
}

} // namespace

} // namespace sim_files

int main(int argc, char **argv)
{
    using namespace sim_files;
    options o = parse(argc, argv);
    httplib::SSLServer server(o.cert.c_str(), o.key.c_str());
    if (!server.is_valid()) {
        fprintf(stderr, "zarn_sim_files: the certificate or key cannot be used\n");
        return 1;
    }
    const std::string dir = o.dir;
    server.Get(R"(/files/([^/]+)(/.*)?)",
               [dir](const httplib::Request &req, httplib::Response &res) { serve_file(dir, req, res); });
    server.Get(R"(/svr/wifiModule/Lastversion/([0-9]+))", [](const httplib::Request &req, httplib::Response &res) {
        log_line("GET %s", req.path.c_str());
        json_ptr ctl = control();
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(ctl.get(), "version");
        res.set_content(v != nullptr ? print_json(v) : "{\"r\":200,\"ver\":\"2012\"}", "application/json");
    });
    platform_routes(server, o.platform);
    std::string why;
    if (!zarn_box::http_bind(server, o.listen, o.port, &why)) {
        fprintf(stderr, "zarn_sim_files: %s\n", why.c_str());
        return 1;
    }
    log_line("listening on %s:%d, files in %s", o.listen.c_str(), o.port, o.dir.c_str());
    if (!server.listen_after_bind()) {
        fprintf(stderr, "zarn_sim_files: stopped accepting connections on %s:%d\n", o.listen.c_str(), o.port);
        return 1;
    }
    return 0;
}
