// How it works. One server thread accepts connections from the mini-program's address only, at
// most "miniapp_file_links_max" at once, and starts one thread per connection. A connection is
// idle, or carries a transfer: a package upload (raw bytes after a "SoUpdate" announcement) or a
// scene push (a JSON text of announced length after "sceneSinglepushLen"); anything else is a
// line message, collected until a newline (or 10 s of silence) and then handled as one JSON text
// ("configStatus"). What a transfer is follows from its announcement, never from the name it
// gives: only "70501.tar.gz" is ever stored, only a scene push fills the scene buffer.
//
// What the channel holds and writes is bounded: one transfer at a time over all connections,
// each with an overall deadline ("miniapp_file_transfer_s") however slowly its bytes arrive; an
// upload never gets more bytes than announced, lands in a hidden file of its connection and
// replaces the package only once it is whole (a stalled or broken upload removes its hidden
// file and leaves the previous package alone); announced sizes and collected line messages have
// caps; and an order id must be a plain name before it names a configuration status file.
//
// From a factory clear until the restart (zarn_info_cleared) the channel stores nothing: the
// clear has removed what the owner's app kept here and the reboot starts the host anew for its
// next owner, while the app's record (the channel's gate) is still in memory. A configuration
// status, an upload and a scene push are refused then, and one whose clear came while it was under
// way is dropped once it is done: nothing it brought stays.
//
// Log lines: upload bytes are handled by count, never as text, and whatever the peer sends (a
// chunk, a line message, a scene text) and what is read back for it is logged by its length. The
// lines a peer's connections and chunks make the threads here log go through that peer's log
// allowance (zarn_log_limit.h).
#include "zarn_miniapp_file.h"

#include "zarn_handlers.h"
#include "zarn_registry.h"
#include "zarn_scene.h"
#include "zarn_send_handles.h"
#include "zarn_socket.h"

#include "bus/zarn_event_publish.h"

#include "zarn_envelope.h"
#include "zarn_fileio.h"
#include "zarn_input.h"
#include "zarn_json.h"
#include "zarn_json_number.h"
#include "zarn_log.h"
#include "zarn_log_limit.h"
#include "zarn_params.h"
#include "zarn_path.h"
#include "zarn_payload.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char kDataDir[] = "/data/taldero/data";
constexpr const char kStatusPrefix[] = "configStatus_";
constexpr size_t kChunk = 1024;
constexpr int kSendAttempts = 20;
// Caps on what a peer may announce or send before a newline.
constexpr long kUploadMax = 16L << 20;
constexpr long kSceneMax = 1L << 20;
constexpr size_t kLineMax = 64 * 1024;
constexpr size_t kOrderIdMax = 63;
constexpr size_t kNameMax = 63;
constexpr size_t kReqIdMax = 19;
constexpr int kOpenTries = 5;
constexpr const char kScenePush[] = "scenepush";

std::atomic<unsigned> g_idle_ms{10000};
std::atomic<unsigned> g_pause_ms{1000};
std::atomic<unsigned> g_scene_wait_ms{30000};
std::atomic<unsigned> g_grace_ms{1000};
std::atomic<miniapp_file_clock_t> g_clock{nullptr};

// The clock of the transfers' deadlines.
std::chrono::steady_clock::time_point clock_now(void)
{
    const miniapp_file_clock_t now = g_clock.load();
    return now != nullptr ? now() : std::chrono::steady_clock::now();
}

std::mutex g_server_lock;
bool g_server_started = false;
pthread_t g_server_tid;
int fail_retry = 0;

// Connections open now, and the one whose transfer is under way (0: none).
std::atomic<int> g_links{0};
std::mutex g_transfer_lock;
std::condition_variable g_transfer_free;
uint64_t g_transfer_owner = 0;
std::atomic<uint64_t> g_next_conn{1};
zarn_refusal_burst g_transfer_refusals;

void pause_once(void) { std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load())); }

std::string print(cJSON *j) { return j != nullptr ? zarn_json_print(j) : std::string(); }

// {"t": t, <key>: <value>} replies.
std::string reply_with(const char *t, const char *key, int value, const char *key2 = nullptr,
                       const char *text2 = nullptr)
{
    zarn_json_ptr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "t", t);
    cJSON_AddNumberToObject(j.get(), key, value);
    if (key2 != nullptr)
        cJSON_AddStringToObject(j.get(), key2, text2 != nullptr ? text2 : "");
    return print(j.get());
}

std::string accept_finish_response(const std::string &name, int finish)
{
    zarn_json_ptr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "t", "finish");
    cJSON_AddStringToObject(j.get(), "filename", name.c_str());
    cJSON_AddNumberToObject(j.get(), "finish", finish);
    return print(j.get());
}

// A name the channel may use for a file: letters, digits, '_' and '-' only.
bool order_id_ok(const char *id)
{
    const size_t n = id != nullptr ? strlen(id) : 0;
    if (n == 0 || n > kOrderIdMax)
        return false;
    return std::all_of(id, id + n, [](unsigned char c) { return isalnum(c) || c == '_' || c == '-'; });
}

// The configuration status files of the data directory, in name order.
std::vector<std::string> status_files(void)
{
    std::vector<std::string> names;
    DIR *d = opendir(zarn_path(kDataDir).c_str());
    if (d == nullptr)
        return names;
    while (const dirent *e = readdir(d)) {
        if (strstr(e->d_name, kStatusPrefix) != nullptr)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// What removing a file of the box came to.
enum class removal { removed, absent, failed };

// Removes a file (its box path); a failure is logged.
removal box_file_remove(const std::string &path)
{
    if (unlink(zarn_path(path).c_str()) == 0)
        return removal::removed;
    if (errno == ENOENT)
        return removal::absent;
    ZARN_LOGW("%s cannot be removed: %s\n", path.c_str(), strerror(errno));
    return removal::failed;
}

// Removes a configuration status file (its name); false (logged) when it stays.
bool status_file_remove(const std::string &name)
{
    return box_file_remove(std::string(kDataDir) + "/" + name) != removal::failed;
}

// A test's hook between a status file's write and the second look for a clear.
std::atomic<void (*)(void)> g_status_written_hook{nullptr};

std::string config_status_write(const cJSON *root, in_addr_t peer)
{
    const char *text = cJSON_GetStringValue(cJSON_GetObjectItem(root, "data"));
    const char *id = cJSON_GetStringValue(cJSON_GetObjectItem(root, "orderID"));
    if (text == nullptr || id == nullptr) {
        ZARN_LOGW("data or id json is null !!\n");
    } else if (!order_id_ok(id)) {
        ZARN_LOGW("orderID [%.64s] is no order id, nothing written\n", id);
    } else if (!miniapp_refused_while_cleared(peer, "the configuration status")) {
        const std::string name = std::string(kStatusPrefix) + id;
        const std::string path = std::string(kDataDir) + "/" + name;
        if (zarn_file_write_atomic(zarn_path(path), text, 0644) != zarn_file_status::ok) {
            ZARN_LOGW("%s save file fail!!\n", path.c_str());
        } else {
            if (void (*const hook)(void) = g_status_written_hook.load())
                hook();
            if (miniapp_refused_while_cleared(peer, "the configuration status")) {
                // The clear came while the file was written: it goes, as the clear's step would.
                status_file_remove(name);
            } else {
                // One status file at a time: the new one stands before the others go.
                for (const std::string &old : status_files())
                    if (old != name)
                        status_file_remove(old);
            }
        }
    }
    return "{\"t\":\"configStatusAck\"}";
}

std::string config_status_read(const cJSON *root)
{
    const char *id = cJSON_GetStringValue(cJSON_GetObjectItem(root, "orderID"));
    if (id == nullptr) {
        ZARN_LOGW("id json is null !!\n");
        return "{\"t\":\"configStatusAck\"}";
    }
    if (!order_id_ok(id)) {
        ZARN_LOGW("orderID [%.64s] is no order id\n", id);
        return "{\"t\":\"configStatusAck\"}";
    }
    const std::string path = std::string(kDataDir) + "/" + kStatusPrefix + id;
    char *content = nullptr;
    if (zarn_file_read(path.c_str(), &content) < 0 || content == nullptr) {
        free(content);
        return "{\"t\":\"configStatusAck\"}";
    }
    zarn_json_ptr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "data", content);
    cJSON_AddStringToObject(j.get(), "t", "configStatusAck");
    free(content);
    return print(j.get());
}

// ---- one connection ----

enum class xfer_kind {
    none,
    package, // "70501.tar.gz": stored once whole
    scene,   // a scene push into the scene buffer
    other,   // an upload under another name: acknowledged, its bytes never stored
};

struct conn_state {
    int fd = -1;
    uint64_t id = 0;
    std::string peer;
    in_addr_t peer_addr = 0;
    xfer_kind kind = xfer_kind::none;
    std::chrono::steady_clock::time_point deadline{};
    std::string f_name;     // the transfer in progress; empty when idle
    long flag_size = -1;    // announced size
    long size_accept = 0;   // bytes received for it
    zarn_fd file;           // the upload's hidden file
    std::string part_path;  // its host path
    std::string str_handle; // the scene buffer
    char len_reqid[kReqIdMax + 1] = {0};
    std::string rx;         // collected line chunks
};

// Sends a reply, trying up to 20 times 1 s apart; false when the connection must end.
bool send_reply(conn_state &c, const std::string &text, const char *what, const char *give_up)
{
    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        if (zarn_socket_send_all(c.fd, text.data(), text.size()) == static_cast<int>(text.size()))
            return true;
        ZARN_LOGW("send %s send failed\n", what);
        if (attempt < kSendAttempts)
            pause_once();
    }
    ZARN_LOGW("%s\n", give_up);
    return false;
}

void drop_upload(conn_state &c)
{
    c.file.reset();
    if (!c.part_path.empty())
        unlink(c.part_path.c_str());
    c.part_path.clear();
}

// Takes the channel's one transfer for this connection; false when another holds it (after a
// moment's grace, in which a connection that has just ended lets it go).
bool transfer_claim(conn_state &c)
{
    std::unique_lock<std::mutex> lk(g_transfer_lock);
    if (!g_transfer_free.wait_for(lk, std::chrono::milliseconds(g_grace_ms.load()),
                                  [&c] { return g_transfer_owner == 0 || g_transfer_owner == c.id; }))
        return false;
    g_transfer_owner = c.id;
    const long seconds = zarn_setting_int("miniapp_file_transfer_s", MINIAPP_FILE_TRANSFER_S);
    c.deadline = clock_now() + std::chrono::seconds(seconds > 0 ? seconds : 1);
    return true;
}

// The connection is idle again and the channel free for the next transfer.
void transfer_end(conn_state &c)
{
    drop_upload(c);
    c.kind = xfer_kind::none;
    c.f_name.clear();
    c.flag_size = -1;
    c.size_accept = 0;
    c.str_handle.clear();
    c.str_handle.shrink_to_fit();
    std::lock_guard<std::mutex> lk(g_transfer_lock);
    if (g_transfer_owner == c.id) {
        g_transfer_owner = 0;
        g_transfer_free.notify_all();
    }
}

// Opens the connection's hidden upload file beside the package; false when it cannot.
bool open_gzfile(conn_state &c)
{
    create_directories(MINIAPP_SO_FILE_DIR);
    const std::string dir = zarn_path(MINIAPP_SO_FILE_DIR);
    c.part_path = dir + "/" MINIAPP_SO_PART_PREFIX + std::to_string(c.fd);
    for (int tries = 1;; ++tries) {
        c.file.reset(open(c.part_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (c.file.get() >= 0)
            return true;
        ZARN_LOGW("Failed to open compressed file.\n");
        ZARN_LOGW("Creating compressed file.\n");
        if (tries >= kOpenTries)
            return false;
        pause_once();
    }
}

// A stalled transfer after 10 s of silence: the partial upload goes and the app hears "finish" 0.
bool stalled(conn_state &c)
{
    c.size_accept = 0;
    drop_upload(c);
    ZARN_LOGW("so file accept failed from mini app,f_name is %s@@@@\n", c.f_name.c_str());
    return send_reply(c, accept_finish_response(c.f_name, 0), "accept_finish_response",
                      "@@@@@@send size more than 20 of reply_data_finish");
}

// A transfer past its deadline ends, however its bytes still trickle in: the partial upload
// goes and the app hears "finish" 0.
bool expired(conn_state &c)
{
    ZARN_LOGW("%s did not finish in time, dropped\n", c.f_name.c_str());
    const std::string name = c.f_name;
    transfer_end(c);
    return send_reply(c, accept_finish_response(name, 0), "accept_finish_response",
                      "@@@@@@send size more than 20 of reply_data_finish");
}

bool upload_chunk(conn_state &c, const char *buf, size_t n)
{
    if (c.file.get() < 0) {
        if (!open_gzfile(c)) {
            transfer_end(c);
            return send_reply(c, accept_finish_response(MINIAPP_SO_FILE_NAME, 0), "accept_finish_response",
                              "@@@@@@send size more than 20 of reply_data_finish");
        }
        pause_once();
    }
    c.size_accept += static_cast<long>(n);
    size_t keep = n;
    const bool done = c.size_accept >= c.flag_size;
    if (done) {
        ZARN_LOGI("TCP Sticking treatment\n");
        keep = n - static_cast<size_t>(c.size_accept - c.flag_size);
    }
    if (!zarn_write_all(c.file.get(), buf, keep)) {
        ZARN_LOGW("%s write fail: %s\n", MINIAPP_SO_FILE_NAME, strerror(errno));
        transfer_end(c);
        return send_reply(c, accept_finish_response(MINIAPP_SO_FILE_NAME, 0), "accept_finish_response",
                          "@@@@@@send size more than 20 of reply_data_finish");
    }
    if (!done)
        return true;
    ZARN_LOGW("@@@@@@EOF or file_size [%d] reach standard [%d]@@@@@@\n", static_cast<int>(c.size_accept),
              static_cast<int>(c.flag_size));
    int finish = 1;
    if (miniapp_refused_while_cleared(c.peer_addr, MINIAPP_SO_FILE_NAME)) {
        finish = 0;
    } else if (fsync(c.file.get()) != 0 || !c.file.close() ||
               rename(c.part_path.c_str(), zarn_path(MINIAPP_SO_FILE_DIR "/" MINIAPP_SO_FILE_NAME).c_str()) != 0) {
        ZARN_LOGW("%s cannot be stored: %s\n", MINIAPP_SO_FILE_NAME, strerror(errno));
        finish = 0;
    }
    transfer_end(c);
    return send_reply(c, accept_finish_response(MINIAPP_SO_FILE_NAME, finish), "accept_finish_response",
                      "@@@@@@send size more than 20 of reply_data_finish");
}

// The scene push is complete: publish it and answer with the engine's result.
bool scene_complete(conn_state &c)
{
    const std::string text = std::move(c.str_handle);
    transfer_end(c);
    scene_tcp_json_clear();
    zarn_json_ptr result;
    if (!miniapp_refused_while_cleared(c.peer_addr, kScenePush) && handle_scene_pack(text.c_str()) == 0) {
        result = scene_tcp_json_take(static_cast<int>(g_scene_wait_ms.load()));
        if (!result)
            ZARN_LOGW("no answer of the scene engine for request %s\n", scene_reply_id_get().c_str());
    }
    if (!result) {
        zarn_json_ptr pushed(cJSON_Parse(text.c_str()));
        const cJSON *oper = cJSON_GetObjectItem(pushed.get(), "oper");
        result.reset(tcp_host_publish_scene_set_rsp(-1, cJSON_IsNumber(oper) ? oper->valueint : 0, 500, -1));
    }
    return send_reply(c, print(result.get()), "accept_scene_finish_response",
                      "@@@@@@send size more than 20 of accept_scene_finish_response");
}

bool scene_chunk(conn_state &c, const char *buf, size_t n)
{
    // Scene texts are logged by their length: a push may be a megabyte.
    ZARN_LOGI("receive [%s],data:<scene text>,len:[%d],sel_ret:[%d]\n", c.peer.c_str(), static_cast<int>(n), 1);
    char reqid[kReqIdMax + 1];
    if (is_scene_plush_json(buf, n, reqid, sizeof reqid) > 0) {
        const std::string ack = reply_with("sceneSinglepushLenRet", "ret", 200, "requestId", reqid);
        ZARN_LOGI("scene_single_len response of ree is:%s\n", ack.c_str());
        return send_reply(c, ack, "sceneplushLen_replay_json",
                          "send size more than 20 of sceneplushLen_replay_json of ree");
    }
    const size_t room = static_cast<size_t>(c.flag_size) - c.str_handle.size();
    c.str_handle.append(buf, std::min(room, n));
    c.size_accept += static_cast<long>(n);
    if (c.size_accept < c.flag_size) {
        ZARN_LOGI("scene msg is not all\n");
        return true;
    }
    return scene_complete(c);
}

// Line messages: collected until a newline, then handled as one text.
bool line_handle(conn_state &c)
{
    const std::string text = std::move(c.rx);
    c.rx.clear();
    const std::string reply = miniapp_file_line_handle(text.data(), text.size(), c.peer_addr);
    if (reply.empty())
        return true;
    ZARN_LOGI("send data : %s\n", zarn_log_length_text(reply.size()).c_str());
    ZARN_LOGI("send data length is %d\n", static_cast<int>(reply.size()));
    zarn_socket_send_all(c.fd, reply.data(), reply.size());
    return true;
}

bool line_chunk(conn_state &c, const char *buf, size_t n)
{
    if (n == 0 && c.rx.empty())
        return true;
    if (c.rx.size() + n > kLineMax) {
        ZARN_LOGW("line message longer than %zu bytes, dropped\n", kLineMax);
        c.rx.clear();
        return true;
    }
    c.rx.append(buf, n);
    if (memchr(buf, '\n', n) != nullptr) {
        ZARN_LOGI("receive '\\n' ,go to handle\n");
        return line_handle(c);
    }
    return true;
}

// An announcement that is not taken is answered with "finish" 0.
bool refuse(conn_state &c, const char *name)
{
    return send_reply(c, accept_finish_response(name, 0), "accept_finish_response",
                      "@@@@@@send size more than 20 of reply_data_finish");
}

// An announcement while another connection's transfer is under way.
bool busy(conn_state &c, const char *name)
{
    if (g_transfer_refusals.first())
        ZARN_LOGW("another transfer is under way, %s refused\n", name);
    return refuse(c, name);
}

bool idle_chunk(conn_state &c, const char *buf, size_t n)
{
    ZARN_LOGI("receive [%s],data:%s,len:[%d],sel_ret:[%d]\n", c.peer.c_str(), zarn_log_length_text(n).c_str(),
              static_cast<int>(n), 1);
    char name[kNameMax + 1];
    long size = 0;
    if (is_soupdate_packet_and_handle(buf, n, name, sizeof name, &size) == 0) {
        if (size <= 0 || size > kUploadMax) {
            ZARN_LOGW("filesize %ld of %s refused\n", size, name);
            return true;
        }
        if (miniapp_refused_while_cleared(c.peer_addr, name))
            return refuse(c, name);
        if (!transfer_claim(c))
            return busy(c, name);
        c.kind = strcmp(name, MINIAPP_SO_FILE_NAME) == 0 ? xfer_kind::package : xfer_kind::other;
        c.f_name = name;
        c.flag_size = size;
        c.size_accept = 0;
        const std::string ack = "{\"t\":\"SoUpdateRet\",\"ret\":200}";
        ZARN_LOGI("soupdate response is:%s\n", ack.c_str());
        return send_reply(c, ack, "soupdate_replay_json", "@@@@@@send size more than 20 of soupdate_replay_json");
    }
    char reqid[kReqIdMax + 1];
    const long scene = is_scene_plush_json(buf, n, reqid, sizeof reqid);
    if (scene > 0) {
        if (scene > kSceneMax) {
            ZARN_LOGW("scene size %ld refused\n", scene);
            return true;
        }
        if (miniapp_refused_while_cleared(c.peer_addr, kScenePush))
            return refuse(c, kScenePush);
        if (!transfer_claim(c))
            return busy(c, kScenePush);
        c.kind = xfer_kind::scene;
        c.flag_size = scene;
        c.str_handle.clear();
        c.str_handle.reserve(static_cast<size_t>(scene));
        c.f_name = kScenePush;
        c.size_accept = 0;
        memcpy(c.len_reqid, reqid, sizeof c.len_reqid);
        const std::string ack = reply_with("sceneSinglepushLenRet", "ret", 200, "requestId", reqid);
        ZARN_LOGI("scene_single_len response is:%s\n", ack.c_str());
        return send_reply(c, ack, "sceneplushLen_replay_json",
                          "@@@@@@send size more than 20 of sceneplushLen_replay_json");
    }
    return line_chunk(c, buf, n);
}

void *miniApp_tcp_communication_thread(void *arg)
{
    std::unique_ptr<int> fd_box(static_cast<int *>(arg));
    conn_state c;
    zarn_fd sock(*fd_box);
    c.fd = sock.get();
    struct sockaddr_in peer {};
    socklen_t plen = sizeof peer;
    if (getpeername(c.fd, reinterpret_cast<sockaddr *>(&peer), &plen) == 0) {
        c.peer = zarn_ipv4_text(peer);
        c.peer_addr = peer.sin_addr.s_addr;
    } else {
        peer = sockaddr_in{};
        c.peer = "?";
    }
    c.id = g_next_conn.fetch_add(1);

    char buf[kChunk];
    bool go_on = true;
    while (go_on) {
        // Silence is waited for in steps of the idle time, a transfer's deadline cuts it short.
        const auto now = clock_now();
        auto wait = std::chrono::milliseconds(g_idle_ms.load());
        bool until_deadline = false;
        if (c.kind != xfer_kind::none) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now);
            if (left <= std::chrono::milliseconds(0)) {
                go_on = expired(c);
                continue;
            }
            if (left < wait) {
                wait = left + std::chrono::milliseconds(1);
                until_deadline = true;
            }
        }
        struct pollfd p {c.fd, POLLIN, 0};
        const int sel = poll(&p, 1, static_cast<int>(wait.count()));
        zarn_log_peer_scope peer_lines(peer);
        if (sel < 0) {
            if (errno == EINTR)
                continue;
            ZARN_LOGW("Error: %s\n", strerror(errno));
            break;
        }
        if (sel == 0) {
            if (until_deadline)
                continue;
            if (!c.rx.empty())
                go_on = line_handle(c);
            else if (!c.f_name.empty())
                go_on = stalled(c);
            continue;
        }
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 1) {
            ZARN_LOGW("Error: %s\n", n < 0 ? strerror(errno) : "end of stream");
            ZARN_LOGW("tcp socket closed\n");
            if (!c.rx.empty())
                line_handle(c);
            break;
        }
        const size_t len = static_cast<size_t>(n);
        switch (c.kind) {
        case xfer_kind::none: go_on = idle_chunk(c, buf, len); break;
        case xfer_kind::package: go_on = upload_chunk(c, buf, len); break;
        case xfer_kind::scene: go_on = scene_chunk(c, buf, len); break;
        case xfer_kind::other: go_on = line_chunk(c, buf, len); break; // never stored
        }
    }
    transfer_end(c);
    g_links.fetch_sub(1);
    return nullptr;
}

// Only the mini-program may use the channel: its address is the registry's "miniApp" entry's.
bool peer_allowed(const struct sockaddr_in &peer)
{
    zarn_subdev_ref app = product_get_subdev_form_host("miniApp");
    if (!app)
        return false;
    in_addr_t allowed = 0;
    zarn_subdev_access(app, [&](zarn_subdev_list_t &d) { allowed = d.dev_socket.ip_addr.sin_addr.s_addr; });
    return allowed != 0 && allowed == peer.sin_addr.s_addr;
}

void *miniApp_file_tcp_handle(void *)
{
    int server = -1;
    while ((server = zarn_socket_tcp_server_create(MINIAPP_FILE_TCP_PORT, 20)) < 0) {
        ZARN_LOGW("zarn_socket_tcp_server_create return fail!!!\n");
        if (++fail_retry >= 60)
            zarn_reboot();
        pause_once();
    }
    for (;;) {
        struct sockaddr_in peer {};
        socklen_t len = sizeof peer;
        const int fd = accept4(server, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            ZARN_LOGW("fs->fd accept fail!!!\n");
            pause_once();
            continue;
        }
        zarn_log_peer_scope peer_lines(peer);
        if (!peer_allowed(peer)) {
            ZARN_LOGW_OWNER(peer.sin_addr.s_addr, "%s is not the mini program, file channel refused\n",
                            zarn_ipv4_text(peer).c_str());
            close(fd);
            continue;
        }
        const long most = zarn_setting_int("miniapp_file_links_max", MINIAPP_FILE_LINKS_MAX);
        if (g_links.load() >= most) {
            ZARN_LOGW_ACTION(peer.sin_addr.s_addr, "%ld file channel connections are open, a new one is refused\n",
                             most);
            close(fd);
            continue;
        }
        zarn_socket_keepalive(fd, 3, 1, 2);
        g_links.fetch_add(1);
        pthread_t tid;
        if (zarn_pthread_create_detach(&tid, nullptr, miniApp_tcp_communication_thread, new int(fd),
                                       "miniApp_tcp_communication_thread") != 0) {
            g_links.fetch_sub(1);
            close(fd);
        }
        pause_once();
    }
    return nullptr;
}

// Removes the hidden files of uploads that ended unfinished (no transfer runs at the start).
void unfinished_uploads_remove(void)
{
    const std::string dir = zarn_path(MINIAPP_SO_FILE_DIR);
    std::vector<std::string> parts;
    if (!zarn_dir_names_prefixed(dir, MINIAPP_SO_PART_PREFIX, &parts)) {
        if (errno != ENOENT)
            ZARN_LOGW("%s cannot be read: %s\n", MINIAPP_SO_FILE_DIR, strerror(errno));
        return;
    }
    int removed = 0;
    for (const std::string &name : parts) {
        if (box_file_remove(MINIAPP_SO_FILE_DIR "/" + name) == removal::removed)
            ++removed;
    }
    if (removed > 0)
        ZARN_LOGI("%d unfinished upload file(s) of the file channel removed\n", removed);
}

} // namespace

pthread_t miniApp_file_tcp_thread_create(void)
{
    ZARN_LOGI("miniApp_file_tcp_thread_create\n");
    std::lock_guard<std::mutex> lk(g_server_lock);
    if (!g_server_started &&
        zarn_pthread_create_detach(&g_server_tid, nullptr, miniApp_file_tcp_handle, nullptr,
                                   "miniApp_file_tcp_handle") == 0)
        g_server_started = true;
    return g_server_tid;
}

bool miniapp_refused_while_cleared(in_addr_t peer, const char *what)
{
    if (!zarn_info_cleared())
        return false;
    ZARN_LOGW_OWNER(peer, "the host is being reset: %s of the mini program is not stored\n", what);
    return true;
}

void miniapp_file_start_check(void)
{
    unfinished_uploads_remove();
    if (!product_get_copy(product_get_Gnetkey).empty())
        return;
    for (const std::string &name : status_files()) {
        if (status_file_remove(name))
            ZARN_LOGI("no network key is stored: the mini program's configuration status %s is removed\n",
                      name.c_str());
    }
    static const struct {
        const char *path;
        const char *what;
    } kept[] = {
        {ZARN_CONFIG_BUFFER_FILE, "configuration buffer"},
        {MINIAPP_SO_FILE_DIR "/" MINIAPP_SO_FILE_NAME, "package " MINIAPP_SO_FILE_NAME},
    };
    for (const auto &k : kept) {
        if (box_file_remove(k.path) == removal::removed)
            ZARN_LOGI("no network key is stored: the mini program's %s is removed\n", k.what);
    }
}

int get_order_ID(char *out, int size)
{
    if (out == nullptr || size <= 0)
        return -1;
    const std::vector<std::string> names = status_files();
    if (names.empty()) {
        ZARN_LOGW("strcat(buf,configStatus_) is null\n");
        return -1;
    }
    const std::string &first = names.front();
    ZARN_LOGI("read length : %d,read data:%s\n", static_cast<int>(first.size()), first.c_str());
    const std::string value = first.substr(first.find(kStatusPrefix) + strlen(kStatusPrefix));
    if (value.empty()) {
        ZARN_LOGW("have no id\n");
        return -1;
    }
    if (zarn_copy_bounded(out, static_cast<size_t>(size), value.c_str(), "order id") != 0)
        return -1;
    ZARN_LOGI("id : %s,len:%zu\n", out, value.size());
    return 0;
}

int is_soupdate_packet_and_handle(const char *chunk, size_t len, char *name, size_t name_size, long *size)
{
    zarn_json_ptr j(chunk != nullptr ? cJSON_ParseWithLength(chunk, len) : nullptr);
    if (!j) {
        ZARN_LOGW("json_pack is NULL\n");
        return -1;
    }
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "t"));
    if (t == nullptr) {
        ZARN_LOGW("t_json is NULL\n");
        return -1;
    }
    if (strcmp(t, "SoUpdate") != 0) {
        ZARN_LOGW("data is not a SoUpdate packets\n");
        return -1;
    }
    const char *file = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "filename"));
    const cJSON *bytes = cJSON_GetObjectItem(j.get(), "filesize");
    if (file == nullptr || !cJSON_IsNumber(bytes)) {
        ZARN_LOGW("name_json or size_json is null\n");
        return -1;
    }
    if (name == nullptr || size == nullptr || zarn_copy_bounded(name, name_size, file, "filename") != 0)
        return -1;
    // A size no file can have stays -1, and the caller refuses it.
    if (!zarn_json_int_as(bytes, size, 0))
        *size = -1;
    return 0;
}

long is_scene_plush_json(const char *chunk, size_t len, char *reqid, size_t reqid_size)
{
    zarn_json_ptr j(chunk != nullptr ? cJSON_ParseWithLength(chunk, len) : nullptr);
    if (!j) {
        ZARN_LOGW("[scene]json_pack is NULL\n");
        return -1;
    }
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "t"));
    if (t == nullptr) {
        ZARN_LOGW("[scene]t_json is NULL\n");
        return -1;
    }
    if (strcmp(t, "sceneSinglepushLen") != 0) {
        ZARN_LOGW("data is not a sceneSinglepushLen packets\n");
        return -1;
    }
    const cJSON *size = cJSON_GetObjectItem(j.get(), "size");
    if (!cJSON_IsNumber(size)) {
        ZARN_LOGW("[scene]size_json is null\n");
        return -1;
    }
    const char *id = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "requestId"));
    if (id == nullptr) {
        ZARN_LOGW("[scene]reqid_json is null\n");
        return -1;
    }
    if (reqid == nullptr || zarn_copy_bounded(reqid, reqid_size, id, "requestId") != 0)
        return -1;
    long bytes = -1;
    return zarn_json_int_as(size, &bytes, 0) ? bytes : -1;
}

int handle_scene_pack(const char *text)
{
    ZARN_LOGI("scene_data is %zu bytes\n", text != nullptr ? strlen(text) : static_cast<size_t>(0));
    zarn_json_ptr j(text != nullptr ? cJSON_Parse(text) : nullptr);
    const cJSON *scene = cJSON_GetObjectItem(j.get(), "scene");
    const cJSON *oper = cJSON_GetObjectItem(j.get(), "oper");
    const cJSON *type = cJSON_GetObjectItem(j.get(), "type");
    const cJSON *reqid = cJSON_GetObjectItem(j.get(), "requestId");
    if (scene == nullptr || oper == nullptr || type == nullptr || reqid == nullptr) {
        ZARN_LOGW("@@@@@j_sceneList or j_oper or j_type  or j_requestId is NULL\n");
        return -1;
    }
    int op = -1;
    int kind = -1;
    if (!zarn_json_int_as(oper, &op))
        op = -1;
    if (!zarn_json_int_as(type, &kind))
        kind = -1;
    if (op != 0 && op != 1) {
        ZARN_LOGW("oper value is error\n");
        return -1;
    }
    if (kind != 0 && kind != 1) {
        ZARN_LOGW("scene_type is error\n");
        return -1;
    }
    // The pushed request becomes the pending one, for a delete as for a create, so the answer
    // names the request the app sent.
    if (!cJSON_IsString(reqid))
        return -1;
    const cJSON *what = op == 0 ? scene : cJSON_GetObjectItem(j.get(), "sceneid");
    zarn_json_ptr null_id;
    if (what == nullptr) {
        null_id.reset(cJSON_CreateNull());
        what = null_id.get();
    }
    return scene_request_publish(op, kind, reqid->valuestring, what);
}

std::string miniapp_file_line_handle(const char *text, size_t len, in_addr_t peer)
{
    ZARN_LOGI("receive [%d] bytes data,the data is :%s\n", static_cast<int>(len), zarn_log_length_text(len).c_str());
    zarn_json_ptr j(text != nullptr ? cJSON_ParseWithLength(text, len) : nullptr);
    if (!j) {
        ZARN_LOGW("pack_json is NULL!!!\n");
        return "";
    }
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "t"));
    if (t == nullptr) {
        ZARN_LOGW("t_json is NULL!!!\n");
        return "";
    }
    if (strcmp(t, "configStatus") != 0)
        return "";
    const cJSON *oper = cJSON_GetObjectItem(j.get(), "oper");
    if (oper == nullptr) {
        ZARN_LOGW("oper json is NULL!!!\n");
        return "";
    }
    const char *op = cJSON_GetStringValue(oper);
    if (op != nullptr && strcmp(op, "w") == 0)
        return config_status_write(j.get(), peer);
    if (op != nullptr && strcmp(op, "r") == 0)
        return config_status_read(j.get());
    ZARN_LOGW("oper cmd [%s] is error!!\n", zarn_log_length_text(op != nullptr ? strlen(op) : 0).c_str());
    return "";
}

void miniapp_file_connection_serve(int fd)
{
    g_links.fetch_add(1);
    miniApp_tcp_communication_thread(new int(fd));
}

void miniapp_file_timing_set(unsigned idle_ms, unsigned pause_ms, unsigned scene_wait_ms, unsigned grace_ms)
{
    g_idle_ms.store(idle_ms);
    g_pause_ms.store(pause_ms);
    g_scene_wait_ms.store(scene_wait_ms);
    g_grace_ms.store(grace_ms);
}

void miniapp_file_clock_set(miniapp_file_clock_t now) { g_clock.store(now); }

void miniapp_file_status_written_set_for_test(void (*hook)(void)) { g_status_written_hook.store(hook); }

void miniapp_file_refusals_reset_for_test(void)
{
    g_transfer_refusals.reset();
}
