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
// The factory reset's window is reached too: the host cleared before the connection, or the
// clear coming while it runs, between two of its reads or within one (its state in memory; what
// the clear itself removes is not the channel's doing). In the window the channel stores nothing
// (no file is written or changed: a configuration status file the clear overtook as it was
// written goes again), takes no upload (no "finish" 1: one the clear overtook is dropped at its
// end; no "SoUpdateRet" but the one of an announcement checked just before the clear, which came
// as its transfer was taken, as the window's first answer) and publishes no scene push; cleared
// before the connection, it takes no scene push announcement either (one under way when the clear
// came still has its repeated announcements acknowledged, and ends refused).
//
// The gates in front of a connection are reached too: the listener's (only the mini program's
// address, at most "miniapp_file_links_max" connections, here 1), and the channel's one transfer
// at a time, which refuses an announcement as busy while another connection's transfer is under
// way. The channel's clock is the target's own: it stands, or moves on by a number of seconds
// each time the connection reads it while bytes of the stream still wait, so a transfer's
// deadline passes in the middle of the stream without waiting for it, the same way every run.
//
// The first byte: how the stream ends (bit 0: the peer closes after its last byte, or goes quiet
// until the channel's silence has been handled, then closes); the way in (bits 1-3: 0 a
// connection served at once; 1 the same while another connection holds the transfer; 2 through
// the listener from the mini program's address, the stream as TCP cuts it; 3 through the
// listener from another address, refused; 4 through the listener while another connection is
// open, refused by the bound; 5 as 0 with the host cleared before; 6 as 0 with the clear coming
// at the channel's n-th reading of its clock while stream bytes wait, one reading at the top of
// each read and one as a transfer is taken; 7 as 6, with one more reading each time a
// configuration status file has just been written); the clock (bits 4-7, with ways 0 and 5: it
// stands, or the seconds of kClockSteps; with ways 6 and 7 it stands and they give n - 1). Then
// records: a length byte (below 0x80: 1 to 128 bytes; from 0x80: (n & 0x7f) * 8 + 8, at most
// the channel's 1024-byte read) and that many bytes of the read.
#include "core/zarn_miniapp_file.h"
#include "core/zarn_scene.h"
#include "fuzz_common.h"
#include "fuzz_registry.h"

#include "zarn_fileio.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_params.h"
#include "zarn_product.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <linux/sockios.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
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

enum class way_in { direct, busy, listener, stranger, bound, cleared, overtaken, overtaken_write };
// Seconds the clock moves on at each reading while stream bytes wait (0: it stands).
constexpr long kClockSteps[16] = {0, 1, 7, 30, 60, 100, 150, 299, 300, 301, 600, 3600, 0, 0, 0, 0};

std::string g_data;

// Two threads serve connections handed to them (a thread made per input would cost more than
// the input): the input's own and, where the input says so, one that holds the channel's
// transfer meanwhile. Each takes the descriptor handed over, serves the connection to its end
// and says so.
struct server_t {
    std::mutex lock;
    std::condition_variable cv;
    int fd = -1;
    bool ended = true;

    void forever(void)
    {
        for (;;) {
            int taken;
            {
                std::unique_lock<std::mutex> lk(lock);
                cv.wait(lk, [this] { return fd >= 0; });
                taken = fd;
                fd = -1;
            }
            miniapp_file_connection_serve(taken);
            {
                std::lock_guard<std::mutex> lk(lock);
                ended = true;
            }
            cv.notify_all();
        }
    }
    void serve(int conn)
    {
        std::lock_guard<std::mutex> lk(lock);
        fd = conn;
        ended = false;
        cv.notify_all();
    }
    bool served(void)
    {
        std::lock_guard<std::mutex> lk(lock);
        return ended;
    }
    void wait_served(void)
    {
        std::unique_lock<std::mutex> lk(lock);
        cv.wait(lk, [this] { return ended; });
    }
};
// Never destroyed: the threads wait on them until the process ends.
server_t &g_server = *new server_t;
server_t &g_holder = *new server_t;

// The channel's clock: it moves on by g_step_s at each reading while the input's connection
// (g_watch) still has bytes waiting, so where it stands at each reading follows from the input
// alone. The clear comes the same way, at the g_clear_at-th such reading (with way 7 the points
// where a status file has just been written count too): between two reads of the connection or
// within one, on its own thread.
std::atomic<int> g_watch{-1};
std::atomic<long> g_step_s{0};
std::atomic<long> g_moved_s{0};
std::atomic<int> g_clear_at{0};
std::atomic<bool> g_write_counts{false};
// Whether a clear at a clock reading came as a transfer was taken: the bytes waiting then (-1: the
// clear came elsewhere, or not yet). The clock is read at the top of each read and as a transfer
// is taken, after its announcement's read; a read takes at least one byte, so the clear came at a
// claim when the next reading still finds as many bytes waiting.
std::atomic<int> g_waiting_at_clear{-1};
std::atomic<bool> g_clear_in_claim{false};

// Stream bytes still waiting for the input's connection (0: none, or none watched).
int bytes_waiting(void)
{
    const int fd = g_watch.load();
    int queued = 0;
    return fd >= 0 && ioctl(fd, SIOCINQ, &queued) == 0 ? queued : 0;
}

void clock_read(int queued);

std::chrono::steady_clock::time_point moved_clock(void)
{
    static const auto base = std::chrono::steady_clock::now();
    if (g_step_s.load() > 0 || g_clear_at.load() > 0 || g_waiting_at_clear.load() >= 0) {
        const int queued = bytes_waiting();
        if (queued > 0) {
            g_moved_s += g_step_s.load();
            clock_read(queued);
        }
    }
    return base + std::chrono::seconds(g_moved_s.load());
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

// The reset's window: whether the input's connection is in it now (g_window), since the host was
// cleared before it (g_cleared_before), and the data folder's files when it began.
std::atomic<bool> g_window{false};
bool g_cleared_before = false;
std::map<std::string, std::string> g_files_at_clear;
// Answers checked in the window so far.
int g_window_answers = 0;

void check_answer(const char *text, size_t len)
{
    zarn_json_ptr answer(cJSON_ParseWithLength(text, len));
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(answer.get(), "t"));
    if (!cJSON_IsObject(answer.get()) || t == nullptr)
        abort();
    if (!g_window.load())
        return;
    // In the reset's window no upload is taken or stored, and no scene push is taken. Only an
    // announcement checked before the clear is acknowledged in it: the clear came as its transfer
    // was taken, and the acknowledgement is the window's first answer.
    const cJSON *finish = cJSON_GetObjectItemCaseSensitive(answer.get(), "finish");
    if (strcmp(t, "finish") == 0 && cJSON_IsNumber(finish) && finish->valueint != 0)
        abort();
    if (strcmp(t, "SoUpdateRet") == 0 && (g_cleared_before || !g_clear_in_claim.load() || g_window_answers > 0))
        abort();
    if (g_cleared_before && strcmp(t, "sceneSinglepushLenRet") == 0)
        abort();
    ++g_window_answers;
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
        check_answer(buf.data(), static_cast<size_t>(n));
    }
}

// The same for a TCP stream read to its end: JSON objects one after the other.
void check_stream_answers(const std::string &stream)
{
    const char *at = stream.c_str();
    const char *end = at + stream.size();
    while (at < end) {
        const char *parsed_to = nullptr;
        zarn_json_ptr answer(cJSON_ParseWithLengthOpts(at, static_cast<size_t>(end - at), &parsed_to, false));
        if (!answer || parsed_to == nullptr || parsed_to <= at)
            abort();
        check_answer(at, static_cast<size_t>(parsed_to - at));
        at = parsed_to;
    }
}

// The regular files of the data folder and what they hold, by their path in it.
std::map<std::string, std::string> data_files(void)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(g_data, ec))
        if (e.is_regular_file())
            files[e.path().string().substr(g_data.size())] = fuzz_common::read_file(e.path().string());
    return files;
}

// The input's peer end, where the answers so far wait when the clear comes.
std::atomic<int> g_peer{-1};

// The reset's window begins: the answers so far are checked as outside it, files are what it may
// leave, and no scene request is pending (one the window published would be).
void window_begins(std::map<std::string, std::string> files)
{
    if (g_peer.load() >= 0)
        check_answers(g_peer.load());
    g_files_at_clear = std::move(files);
    zarn_scene_reset_for_test();
    zarn_info_cleared_set_for_test();
    g_window = true;
}

// The data folder's files at the last clock reading before the clear: with way 7, what the
// window may leave where the clear comes as a status file has just been written (that file goes).
std::map<std::string, std::string> g_files_at_reading;

void clock_read(int queued)
{
    if (g_clear_at.load() > 0) {
        if (g_write_counts.load())
            g_files_at_reading = data_files();
        if (--g_clear_at == 0) {
            g_waiting_at_clear = queued;
            window_begins(data_files());
        }
    } else if (queued == g_waiting_at_clear.load()) {
        g_clear_in_claim = true;
    }
}

// The channel's hook once a configuration status file has been written.
void status_written(void)
{
    if (g_write_counts.load() && bytes_waiting() > 0 && g_clear_at.load() > 0 && --g_clear_at == 0)
        window_begins(g_files_at_reading);
}

// What the window left: no file written or changed, no scene push published.
void check_window(void)
{
    if (!g_window.load())
        return;
    for (const auto &[path, text] : data_files()) {
        auto before = g_files_at_clear.find(path);
        if (before == g_files_at_clear.end() || before->second != text)
            abort();
    }
    if (!scene_reply_id_get().empty())
        abort();
}

// A socket pair whose buffers hold a whole input and every answer to it.
void big_pair(int pair[2])
{
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    const int big = 4 << 20;
    for (int i = 0; i < 2; ++i) {
        setsockopt(pair[i], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        setsockopt(pair[i], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    }
}

// Another connection that holds the channel's transfer: an upload announced and acknowledged,
// whose bytes never come. Its peer's end.
int hold_transfer(void)
{
    int pair[2];
    big_pair(pair);
    static const char kAnnounce[] = R"({"t":"SoUpdate","filename":"70501.tar.gz","filesize":4096})";
    if (!zarn_send_all(pair[0], kAnnounce, sizeof kAnnounce - 1))
        fuzz_common::stop("the holder's announcement", errno);
    g_holder.serve(pair[1]);
    char ack[256];
    const ssize_t n = fuzz_common::recv_some(pair[0], ack, sizeof ack);
    if (n < 0)
        fuzz_common::stop("waiting for the holder's acknowledgement", errno);
    if (std::string(ack, static_cast<size_t>(n)) != R"({"t":"SoUpdateRet","ret":200})")
        fuzz_common::stop("the holder's upload is not acknowledged", 0);
    return pair[0];
}

void release_transfer(int peer)
{
    shutdown(peer, SHUT_WR);
    g_holder.wait_served();
    check_answers(peer);
    close(peer);
}

// A connection to the listener from 127.0.0.1, the mini program's address, or from 127.0.0.2;
// -1 with errno when none can be made.
int channel_connect(bool stranger)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    struct sockaddr_in from {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(MINIAPP_FILE_TCP_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if ((stranger && bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) ||
        fuzz_common::connect_done(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The stream through the listener on loopback, from the mini program's address or another one;
// what came back, read to the end.
std::string through_listener(const std::vector<std::string> &reads, bool stranger)
{
    const int fd = channel_connect(stranger);
    if (fd < 0)
        fuzz_common::stop("connecting to the file channel's listener", errno);
    // A refused connection may be closed before the stream is through: the rest goes nowhere.
    for (const std::string &r : reads)
        if (!zarn_send_all(fd, r.data(), r.size()))
            break;
    shutdown(fd, SHUT_WR);
    std::string back;
    char buf[4096];
    for (;;) {
        const ssize_t n = fuzz_common::recv_some(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        back.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return back;
}

// The loopback of the target's own network, up, and the listener on it: once, at the first input
// that comes through it.
void listener_up(void)
{
    fuzz_common::loopback_up();
    // The mini program speaks from 127.0.0.1.
    fuzz_registry::add("miniApp", "70205", DEV_TYPE_MINIPRO, "FuzzMiniAppKey01", SERVER_REGISTERED,
                       [](zarn_subdev_list_t &d) {
                           d.dev_socket.ip_addr.sin_family = AF_INET;
                           d.dev_socket.ip_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                           d.dev_socket.ip_addr.sin_port = htons(5000);
                       });
    miniApp_file_tcp_thread_create();
    // Up once a connection is taken (and, from this address, refused at once). Until then the
    // port refuses; a listener that never comes holds the input until libFuzzer's unit timeout
    // reports it.
    for (;;) {
        const int fd = channel_connect(true);
        if (fd >= 0) {
            close(fd);
            return;
        }
        if (errno != ECONNREFUSED)
            fuzz_common::stop("connecting to the file channel's listener as it starts", errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    // The scene push's answer subscriptions count as made (no broker here), and the local broker
    // is never the machine's.
    fuzz_common::private_net();
    zarn_scene_subscriptions_skip_for_test();
    const std::string root = fuzz_common::box_root("fuzz_miniapp_file", "/data/taldero/data");
    g_data = root + "/data/taldero/data";
    fuzz_common::write_file(root + "/etc/zarn/settings.json", R"({"miniapp_file_links_max":1})");
    // No grace for a busy channel: the transfer's holder never lets go while an input runs.
    miniapp_file_timing_set(kIdleMs, 0, 0, 0);
    miniapp_file_clock_set(moved_clock);
    miniapp_file_status_written_set_for_test(status_written);
    std::thread([] { g_server.forever(); }).detach();
    std::thread([] { g_holder.forever(); }).detach();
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
    const unsigned way_bits = (data[0] >> 1) & 7;
    const way_in way = static_cast<way_in>(way_bits);
    const bool overtaken = way == way_in::overtaken || way == way_in::overtaken_write;
    g_step_s = way == way_in::direct || way == way_in::cleared ? kClockSteps[data[0] >> 4] : 0;
    g_clear_at = overtaken ? (data[0] >> 4) + 1 : 0;
    g_write_counts = way == way_in::overtaken_write;
    g_waiting_at_clear = -1;
    g_clear_in_claim = false;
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

    // Each input finds the data folder as a box without uploads or status texts has it, and the
    // host not cleared unless the input says so.
    std::error_code ec;
    fs::remove_all(g_data + "/so_file", ec);
    for (const auto &e : fs::directory_iterator(g_data, ec))
        fs::remove_all(e.path(), ec);
    zarn_info_cleared_end();
    g_window = false;
    g_window_answers = 0;
    g_cleared_before = way == way_in::cleared;
    if (g_cleared_before)
        window_begins(data_files());

    const int holder = way == way_in::busy || way == way_in::bound ? hold_transfer() : -1;
    if (way == way_in::listener || way == way_in::stranger || way == way_in::bound) {
        static std::once_flag listening;
        std::call_once(listening, listener_up);
        const std::string back = through_listener(reads, way == way_in::stranger);
        // A refused peer hears nothing.
        if (way != way_in::listener && !back.empty())
            abort();
        check_stream_answers(back);
    } else {
        int pair[2];
        big_pair(pair);
        for (const std::string &r : reads)
            if (send(pair[0], r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(r.size()))
                abort();
        if (!quiet_end)
            shutdown(pair[0], SHUT_WR);
        // The connection's own end, seen through a second descriptor: the connection closes its
        // own.
        const int watch = dup(pair[1]);
        g_watch = watch;
        g_peer = pair[0];
        g_server.serve(pair[1]);
        if (quiet_end) {
            // Quiet once every read has been taken, for long enough that the silence is handled.
            int queued = 1;
            while (!g_server.served() && ioctl(watch, SIOCINQ, &queued) == 0 && queued > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::this_thread::sleep_for(kQuiet);
            shutdown(pair[0], SHUT_WR);
        }
        g_server.wait_served();
        g_watch = -1;
        g_peer = -1;
        g_clear_at = 0;
        g_waiting_at_clear = -1;
        g_write_counts = false;
        close(watch);
        check_answers(pair[0]);
        close(pair[0]);
    }
    if (holder >= 0)
        release_transfer(holder);
    check_files();
    check_window();
    // No publisher runs here: what a scene push queued for the bus would stay.
    local_mqtt_stop();
    return 0;
}
