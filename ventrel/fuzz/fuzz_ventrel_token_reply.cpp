// Replies of the cloud API, whatever they hold, as the controller's HTTPS calls take them: a token
// reply read as it stands, and whole transfers from a loopback peer that answers with the input
// (the calls allow plain HTTP, so no certificate is needed): the token request, a scene list
// upload, a script pack download, and the home-id upload whole (a token from the peer, then the
// post answered with the input, attempt after attempt as the controller makes them). The peer
// runs on a thread of its own for one call and is joined after it.
//
// Whatever the reply: a token is either none or one that fits a header line without a line
// break; an upload's reply is at most 1023 characters and the start of what the peer sent; a
// download either fails and leaves no file (nor a part of one) behind, or succeeds with the whole
// body, within the download bound, after a 200 answer; the home-id upload makes one to three
// attempts, each with a token of its own.
//
// The first byte: the call (bits 0-1: the token reply read as it stands, or with bit 2 the
// home-id upload whole; the token request, the upload, the download), whether the answer
// announces its length (bit 2, but for the first call), its status (bits 3-4: 200, 200, 404, 500)
// and how many times the body repeats the rest (bits 5-7: 1, 2, 4, 16, 64, 256, 1024, 4096; at
// most 256 KiB in all), so that the bounds are met: the upload keeps 64 KiB of a reply, the
// download is cut past 8 KiB (the setting "ventora_download_max" of this box).
#include "air_https.h"
#include "app_config.h"
#include "cloud_upload.h"
#include "fuzz_common.h"
#include "host_info.h"
#include "zarn_log.h"
#include "zarn_settings.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <chrono>
#include <optional>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kBodyMax = 256 * 1024;
constexpr long kDownloadMax = 8192;

void dropLog(const char *, size_t) {}

int g_listener = -1;
std::string g_url;
std::string g_file;

// One transfer on an accepted connection: reads the request (head and body), answers with what
// choose gives for the request's first line (head, body and the size of the body's pieces),
// closes.
template <typename Choose>
void transfer(int c, Choose choose)
{
    std::string request;
    char buf[4096];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
        const ssize_t n = fuzz_common::recv_some(c, buf, sizeof buf);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
        end = request.find("\r\n\r\n");
    }
    size_t want = 0;
    const size_t at = request.find("Content-Length: ");
    if (end != std::string::npos && at != std::string::npos && at < end)
        want = strtoul(request.c_str() + at + 16, nullptr, 10);
    while (end != std::string::npos && request.size() < end + 4 + want) {
        const ssize_t n = fuzz_common::recv_some(c, buf, sizeof buf);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const auto [head, body, piece] = choose(line);
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    // The body in the pieces it was made of; a client that has had enough closes, and that ends it.
    for (size_t off = 0; ok && off < body.size(); off += piece) {
        const size_t n = std::min(piece, body.size() - off);
        ok = send(c, body.data() + off, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }
    close(c);
}

struct Answer {
    std::string head, body;
    size_t piece;
};

// Serves one transfer with the given answer.
void serve(const std::string &head, const std::string &body, size_t piece)
{
    // Every call connects; the limit only keeps a call that did not from holding the run.
    // libFuzzer's unit-timeout alarm may land on this thread (see fuzz_common.h): an interrupted
    // wait goes on for what is left of its limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{g_listener, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r == 1)
            break;
        if (r == 0 || errno != EINTR)
            return;
    }
    const int c = fuzz_common::accept_one(g_listener);
    if (c < 0)
        return;
    transfer(c, [&](const std::string &) { return Answer{head, body, piece}; });
}

// Serves the transfers of a whole upload until stop is readable: a token request gets a token,
// any other request the given answer. The tokens asked for and the posts answered are counted.
void serveUpload(int stop, const Answer &answer, int *tokens, int *posts)
{
    static const std::string tokenBody =
        R"({"status":200,"message":"success","data":{"accessToken":"FuzzAccessToken","expire":7200}})";
    const Answer token{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(tokenBody.size()) +
                           "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
                       tokenBody, tokenBody.size()};
    for (;;) {
        pollfd p[2] = {{g_listener, POLLIN, 0}, {stop, POLLIN, 0}};
        const int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (p[1].revents & POLLIN) != 0)
            return;
        const int c = fuzz_common::accept_one(g_listener);
        if (c < 0)
            continue;
        transfer(c, [&](const std::string &line) {
            const bool isToken = line.find("/api/v1/token") != std::string::npos;
            ++*(isToken ? tokens : posts);
            return isToken ? token : answer;
        });
    }
}

bool setUp()
{
    fuzz_common::quiet();
    zarn_log_set_sink(dropLog);
    const std::string &root = fuzz_common::box_root("fuzz_ventrel_token_reply", "/data/taldero/ventora/download");
    fuzz_common::write_file(root + "/etc/zarn/settings.json",
                            "{\"ventora_download_max\": " + std::to_string(kDownloadMax) + "}");
    zarn_settings_reload();
    g_file = root + "/data/taldero/ventora/download/scripts.tar.gz";
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(g_listener, 4) != 0 || getsockname(g_listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        abort();
    g_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1/";
    // The home-id upload reads the host's file and app.conf, and reaches the peer at hostAddress.
    fuzz_common::write_file(root + "/data/taldero/data/zarn_params.json",
                            R"({"randomkey":"FuzzRandomKey.01","mqttUser":"02fc000000011234","homeId":"8000000001"})");
    fuzz_common::write_file(appConfPath(), "[json_path]\nhost_json = /data/taldero/data/zarn_params.json\n"
                                           "[url_path]\ntoken = /api/v1/token\nhomeidPostV2 = /api/v1/home\n");
    hostConfigLoad(appConfPath(), 0, std::chrono::milliseconds(0));
    hostAddress = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    timeout = 10;
    setHttpsWaitPause(std::chrono::milliseconds(0));
    return true;
}

bool headerSafe(const std::string &token)
{
    return token.size() <= 1008 && token.find_first_of("\r\n") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = setUp();
    if (!ready || size == 0)
        return 0;
    const int call = data[0] & 3;
    const bool wholeUpload = (data[0] & 7) == 4;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if (call == 0 && !wholeUpload) {
        const auto token = tokenOfReply(rest);
        if (token && !headerSafe(*token))
            __builtin_trap();
        return 0;
    }

    static const int statuses[] = {200, 200, 404, 500};
    static const size_t repeats[] = {1, 2, 4, 16, 64, 256, 1024, 4096};
    const int status = statuses[(data[0] >> 3) & 3];
    std::string body;
    for (size_t i = 0; i < repeats[data[0] >> 5] && body.size() < kBodyMax && !rest.empty(); ++i)
        body += rest;
    body.resize(std::min(body.size(), kBodyMax));
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") + "\r\n";
    if ((data[0] & 4) != 0)
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Content-Type: application/json\r\nConnection: close\r\n\r\n";

    if (wholeUpload) {
        int stop[2];
        if (pipe2(stop, O_CLOEXEC) != 0)
            abort();
        int tokens = 0, posts = 0;
        std::thread peer(serveUpload, stop[0], Answer{head, body, rest.empty() ? 1 : rest.size()}, &tokens, &posts);
        uploadHomeIdV2();
        if (write(stop[1], "x", 1) != 1)
            abort();
        peer.join();
        close(stop[0]);
        close(stop[1]);
        if (posts < 1 || posts > 3 || tokens != posts)
            __builtin_trap();
        return 0;
    }

    std::thread peer(serve, head, body, rest.empty() ? 1 : rest.size());
    if (call == 1) {
        const std::optional<std::string> token = getToken(g_url + "token");
        if (token && !headerSafe(*token))
            __builtin_trap();
    } else if (call == 2) {
        const std::optional<std::string> reply = httpsPost(g_url + "scene/upload", "{\"mac\":\"02fc000000011234\"}",
                                                           "Content-type:application/json", "FuzzAccessToken");
        if (reply && (reply->size() > 1023 || body.compare(0, reply->size(), *reply) != 0))
            __builtin_trap();
    } else {
        const int rc = https_service_download((g_url + "scripts/download").c_str(), g_file.c_str(), "FuzzAccessToken");
        std::error_code ec;
        if (std::filesystem::exists(g_file + ".part", ec))
            __builtin_trap();
        if (rc == 0) {
            if (status != 200 || body.size() > static_cast<size_t>(kDownloadMax) ||
                fuzz_common::read_file(g_file) != body)
                __builtin_trap();
        } else if (std::filesystem::exists(g_file, ec)) {
            __builtin_trap();
        }
        std::filesystem::remove(g_file, ec);
    }
    peer.join();
    return 0;
}
