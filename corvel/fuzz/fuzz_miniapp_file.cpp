// Feeds arbitrary byte streams, cut into the reads the input names, to one connection of the
// mini program's file channel, served as the server serves it: announcements, upload bytes,
// scene pushes, line messages (configuration status texts), and the silence that ends a stalled
// transfer or a line message without its newline. The reads arrive on a sequenced-packet socket
// pair, all written before the connection starts, so each write is one read and the stream's
// cuts and its end are the same on every run. Every chunk also goes through the announcement
// parsers on its own.
//
// Whatever comes: a taken name or request id fits its buffer; every answer is a JSON object with
// a "t"; once the connection has ended no upload's hidden file is left; the only files written
// are the one package file and at most one configuration status file, in the data folder.
//
// The first byte: how the stream ends (bit 0: the peer closes after its last byte, or goes quiet
// until the channel's silence has been handled, then closes). Then records: a length byte (below
// 0x80: 1 to 128 bytes; from 0x80: (n & 0x7f) * 8 + 8, at most the channel's 1024-byte read) and
// that many bytes of the read.
#include "core/zarn_miniapp_file.h"
#include "fuzz_common.h"

#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_product.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadMax = 1024;
// Reads per input, so that the whole stream fits the socket pair's buffer before the connection
// starts.
constexpr size_t kReadsMax = 64;
// The channel's silence in the quiet ending, and how long the peer stays quiet.
constexpr unsigned kIdleMs = 1;
constexpr auto kQuiet = std::chrono::milliseconds(4);

std::string g_data;

// One thread serves every input's connection (a thread made per input would cost more than the
// input): it takes the descriptor handed over, serves the connection to its end and says so.
struct server_t {
    std::mutex lock;
    std::condition_variable cv;
    int fd = -1;
    bool ended = true;
};
// Never destroyed: the thread waits on it until the process ends.
server_t &g_server = *new server_t;

void serve_forever(void)
{
    for (;;) {
        int fd;
        {
            std::unique_lock<std::mutex> lk(g_server.lock);
            g_server.cv.wait(lk, [] { return g_server.fd >= 0; });
            fd = g_server.fd;
            g_server.fd = -1;
        }
        miniapp_file_connection_serve(fd);
        {
            std::lock_guard<std::mutex> lk(g_server.lock);
            g_server.ended = true;
        }
        g_server.cv.notify_all();
    }
}

void serve(int fd)
{
    std::lock_guard<std::mutex> lk(g_server.lock);
    g_server.fd = fd;
    g_server.ended = false;
    g_server.cv.notify_all();
}

bool served(void)
{
    std::lock_guard<std::mutex> lk(g_server.lock);
    return g_server.ended;
}

void wait_served(void)
{
    std::unique_lock<std::mutex> lk(g_server.lock);
    g_server.cv.wait(lk, [] { return g_server.ended; });
}

void check_parsers(const char *chunk, size_t len)
{
    char name[64];
    long announced = 0;
    if (is_soupdate_packet_and_handle(chunk, len, name, sizeof name, &announced) == 0 &&
        strnlen(name, sizeof name) == sizeof name)
        abort();
    char reqid[20];
    if (is_scene_plush_json(chunk, len, reqid, sizeof reqid) >= 0 && strnlen(reqid, sizeof reqid) == sizeof reqid)
        abort();
}

// The answers the peer got: each one JSON object with a "t" (a sequenced-packet read is one
// answer).
void check_answers(int fd)
{
    static std::vector<char> buf(1 << 17);
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0)
            return;
        zarn_json_ptr answer(cJSON_ParseWithLength(buf.data(), static_cast<size_t>(n)));
        if (!cJSON_IsObject(answer.get()) || !cJSON_IsString(cJSON_GetObjectItemCaseSensitive(answer.get(), "t")))
            abort();
    }
}

void check_files(void)
{
    int status_files = 0;
    for (const auto &e : fs::recursive_directory_iterator(g_data)) {
        if (!e.is_regular_file())
            continue;
        const std::string rel = e.path().string().substr(g_data.size());
        if (rel == "/so_file/70501.tar.gz")
            continue;
        if (rel.rfind("/configStatus_", 0) == 0 && rel.find('/', 1) == std::string::npos) {
            ++status_files;
            continue;
        }
        abort();
    }
    if (status_files > 1)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_common::quiet();
    fuzz_common::stand_ins();
    // The scene push's answer subscription looks for the local broker: never the machine's.
    fuzz_common::private_net();
    g_data = fuzz_common::box_root("fuzz_miniapp_file", "/data/taldero/data") + "/data/taldero/data";
    miniapp_file_timing_set(kIdleMs, 0, 0);
    std::thread(serve_forever).detach();
    product_set_mac_str("02fc000000011234");
    if (product_store_credential(PRODUCT_CRED_RANDOM_KEY, "FuzzRandomKey.01") != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const bool quiet_end = (data[0] & 1) != 0;
    std::vector<std::string> reads;
    for (size_t pos = 1; pos < size && reads.size() < kReadsMax;) {
        const uint8_t ctl = data[pos++];
        size_t want = (ctl & 0x80) != 0 ? static_cast<size_t>(ctl & 0x7f) * 8 + 8 : static_cast<size_t>(ctl) + 1;
        want = std::min({want, kReadMax, size - pos});
        if (want == 0)
            break;
        reads.emplace_back(reinterpret_cast<const char *>(data + pos), want);
        pos += want;
    }
    if (reads.empty())
        return 0;
    for (const std::string &r : reads) {
        // A heap block of exactly the read, so the parsers' reads past it are caught.
        std::unique_ptr<char[]> chunk(new char[r.size()]);
        memcpy(chunk.get(), r.data(), r.size());
        check_parsers(chunk.get(), r.size());
    }

    // Each input finds the data folder as a box without uploads or status texts has it.
    std::error_code ec;
    fs::remove_all(g_data + "/so_file", ec);
    for (const auto &e : fs::directory_iterator(g_data, ec))
        fs::remove_all(e.path(), ec);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    const int big = 4 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    for (const std::string &r : reads)
        if (send(pair[0], r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(r.size()))
            abort();
    if (!quiet_end)
        shutdown(pair[0], SHUT_WR);
    // The connection's own end, seen through a second descriptor: the connection closes its own.
    const int watch = dup(pair[1]);
    serve(pair[1]);
    if (quiet_end) {
        // Quiet once every read has been taken, for long enough that the silence is handled.
        int queued = 1;
        while (!served() && ioctl(watch, SIOCINQ, &queued) == 0 && queued > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::this_thread::sleep_for(kQuiet);
        shutdown(pair[0], SHUT_WR);
    }
    wait_served();
    close(watch);
    check_answers(pair[0]);
    close(pair[0]);
    check_files();
    // No publisher runs here: what a scene push queued for the bus would stay.
    local_mqtt_stop();
    return 0;
}
