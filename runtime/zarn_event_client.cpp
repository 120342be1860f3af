// How it works. Every connection binds a client path of its own (the server path, "_" and the
// kernel thread id), so connections of different threads never collide. A subscription lives
// on its caller's thread: it sends its request once per connection and then runs receive
// cycles (select with a wait, one read of at most 5120 bytes).
//
// The broker writes its JSON messages back to back without a separator, and a long message
// arrives over several reads. The receive side therefore keeps what it has read and cuts whole
// objects off its front by matching braces outside JSON strings, so a message split across
// reads is delivered once it is complete and two messages in one read are delivered one by
// one. Text before an opening brace is dropped, and an unfinished object that a whole quiet
// cycle does not complete is dropped too ("isn't a josn package"), as is one that outgrows
// kMaxMessage.
//
// The publisher thread owns its connection and drains the outgoing list, 35 ms between
// messages; the list itself is the only state shared with the threads that publish.
#include "zarn_event_client.h"

#include "zarn_fileio.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_msg_list.h"
#include "zarn_path.h"
#include "zarn_process.h"

#include <cerrno>
#include <chrono>
#include <cjson/cJSON.h>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#define EVT_LOG(fmt, ...) ZARN_LOGC(LOGLEVEL_EVENT, fmt, ##__VA_ARGS__)

namespace {

// A message that grows beyond this without completing is dropped.
constexpr size_t kMaxMessage = 1024 * 1024;
constexpr int kBuildTries = 5;
constexpr int kClosedReadsMax = 10;
constexpr int kPublisherFailMax = 20;

std::atomic<unsigned> g_build_retry_ms{5000};
std::atomic<unsigned> g_connect_retry_ms{1000};
std::atomic<unsigned> g_reconnect_ms{10000};
std::atomic<unsigned> g_wait_ms{3000};
std::atomic<unsigned> g_publisher_retry_ms{1000};

void pause_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool stop_asked(const std::atomic<uint8_t> *control) { return control != nullptr && control->load() == 1; }

// Waits ms, ending early once the control byte holds 1.
void pause_unless_stopped(unsigned ms, const std::atomic<uint8_t> *control)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_asked(control) && std::chrono::steady_clock::now() < end)
        pause_ms(std::min<unsigned>(ms, 20));
}

bool fill_address(struct sockaddr_un &addr, const std::string &path)
{
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        EVT_LOG("unix domain socket path [%s] is too long\n", path.c_str());
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

socklen_t address_length(const std::string &path)
{
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size());
}

std::string request_text(const char *type, const char *topic_filter, const char *cmd)
{
    zarn_json_ptr req(cJSON_CreateObject());
    if (!req || !cJSON_AddStringToObject(req.get(), "type", type) ||
        !cJSON_AddStringToObject(req.get(), "topicFilter", topic_filter) ||
        !cJSON_AddStringToObject(req.get(), "cmd", cmd))
        return {};
    return zarn_json_print(req.get());
}

// Waits up to ms for the socket to become readable (or closed); 1 ready, 0 quiet, -1 when the
// wait itself fails. poll, not select: a process with many descriptors may hand this client
// one past select's fixed set.
int wait_readable(int sock, unsigned ms)
{
    struct pollfd p {};
    p.fd = sock;
    p.events = POLLIN;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        const int r = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0 && (p.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        return r > 0 ? 1 : r;
    }
}

// ---- the publisher ----

struct publisher_state {
    std::mutex lock;
    bool initialised = false;
    bool stop = false;
    bool running = false;
    std::condition_variable ended;
    struct queue_msg_list list {};
};

publisher_state &publisher()
{
    static publisher_state s;
    return s;
}

// Removes "<server>_*" left by connections of earlier runs.
void remove_client_leftovers(const std::string &server)
{
    EVT_LOG("rm %s_*\n", server.c_str());
    const size_t slash = server.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : server.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? server : server.substr(slash + 1)) + "_";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
}

} // namespace

// ---- connections ----

std::string uds_client_path(const char *server_path)
{
    char tail[32];
    snprintf(tail, sizeof tail, "_%d", static_cast<int>(gettid()));
    return zarn_path(server_path) + tail;
}

int uds_client_build(const char *server_path)
{
    if (server_path == nullptr)
        return -1;
    const std::string server = zarn_path(server_path);
    const std::string client = uds_client_path(server_path);
    struct sockaddr_un server_addr, client_addr;
    if (!fill_address(server_addr, server) || !fill_address(client_addr, client))
        return -1;

    int sock = -1;
    for (int tries = 1;; ++tries) {
        sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock >= 0)
            break;
        EVT_LOG("unix domain socket create failed,will try again after 5 seconds !!!\n");
        if (tries >= kBuildTries)
            return -1;
        pause_ms(g_build_retry_ms);
    }
    for (int tries = 1;; ++tries) {
        unlink(client.c_str());
        if (bind(sock, reinterpret_cast<struct sockaddr *>(&client_addr), address_length(client)) == 0)
            break;
        EVT_LOG("unix domain socket bind failed,will try again after 5 seconds !!!\n");
        if (tries >= kBuildTries) {
            close(sock);
            return -1;
        }
        pause_ms(g_build_retry_ms);
    }
    for (int tries = 1;; ++tries) {
        if (connect(sock, reinterpret_cast<struct sockaddr *>(&server_addr), address_length(server)) == 0)
            return sock;
        EVT_LOG("unix domain socket connect to [%s]failed:%d,will try again after 1 seconds !!!\n", server.c_str(),
                errno);
        if (tries >= kBuildTries) {
            close(sock);
            unlink(client.c_str());
            return -1;
        }
        pause_ms(g_connect_retry_ms);
    }
}

void uds_client_close(int sock)
{
    if (sock < 0)
        return;
    struct sockaddr_un addr {};
    socklen_t len = sizeof addr;
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0 && addr.sun_path[0] != '\0')
        unlink(addr.sun_path);
    close(sock);
}

ssize_t uds_send(int sock, const void *buf, size_t len) { return send(sock, buf, len, MSG_NOSIGNAL); }

ssize_t uds_read(int sock, void *buf, size_t len) { return read(sock, buf, len); }

int is_uds_closed(int select_result, ssize_t read_result)
{
    if (select_result == 1 && read_result == 0) {
        EVT_LOG("errno is %d\n", errno);
        return 1;
    }
    return 0;
}

// ---- the stream ----

std::vector<std::string> zarn_event_stream_cut(std::string &buffer, size_t *dropped)
{
    std::vector<std::string> out;
    size_t skipped = 0;
    size_t pos = 0;
    for (;;) {
        const size_t open = buffer.find('{', pos);
        if (open == std::string::npos) {
            skipped += buffer.size() - pos;
            pos = buffer.size();
            break;
        }
        skipped += open - pos;
        int depth = 0;
        bool in_string = false, escaped = false;
        size_t end = std::string::npos;
        for (size_t i = open; i < buffer.size(); ++i) {
            const char c = buffer[i];
            if (in_string) {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    in_string = false;
                continue;
            }
            if (c == '"')
                in_string = true;
            else if (c == '{')
                ++depth;
            else if (c == '}' && --depth == 0) {
                end = i;
                break;
            }
        }
        if (end == std::string::npos) {
            pos = open; // unfinished: keep it for the next read
            break;
        }
        out.emplace_back(buffer, open, end + 1 - open);
        pos = end + 1;
    }
    buffer.erase(0, pos);
    if (dropped != nullptr)
        *dropped = skipped;
    return out;
}

// ---- subscriptions ----

namespace {

enum class message_verdict { go_on, refused };

// One complete message of a subscription.
message_verdict subscription_message(const std::string &text, const char *topic_filter, event_callback_t cb)
{
    zarn_json_ptr msg(cJSON_Parse(text.c_str()));
    if (!msg) {
        EVT_LOG("topic[%s]:the receive data isn't a josn package\n", topic_filter);
        return message_verdict::go_on;
    }
    const cJSON *r = cJSON_GetObjectItem(msg.get(), "r");
    if (cJSON_IsNumber(r) && r->valuedouble == 2) {
        EVT_LOG("the topic [%s] subscribe faild\n", topic_filter);
        return message_verdict::refused;
    }
    if (cJSON_GetObjectItem(msg.get(), "data") != nullptr && cb != nullptr)
        cb(text.c_str());
    return message_verdict::go_on;
}

} // namespace

int event_subscribe(const char *type, const char *topic_filter, event_callback_t cb,
                    std::atomic<uint8_t> *control)
{
    if (type == nullptr || topic_filter == nullptr) {
        EVT_LOG("subcribe message create fail!!!\n");
        return -1;
    }
    const std::string request = request_text(type, topic_filter, "sub");
    if (request.empty()) {
        EVT_LOG("subcribe message create fail!!!\n");
        return -1;
    }
    EVT_LOG("subcribe message :%s\n", request.c_str());
    if (control != nullptr)
        control->store(0);

    std::string pending;
    char buf[ZARN_EVENT_READ_SIZE + 1];
    for (;;) {
        const int sock = uds_client_build(ZARN_EVENT_SERVER_PATH);
        if (sock < 0) {
            EVT_LOG("socket create fail,which topic is %s !!!\n", topic_filter);
            EVT_LOG("if the scripter isn't exit,will try again after 10 seconds!\n");
            if (stop_asked(control))
                return 0;
            pause_unless_stopped(g_reconnect_ms, control);
            if (stop_asked(control))
                return 0;
            continue;
        }
        if (!zarn_send_all(sock, request.data(), request.size()))
            EVT_LOG("subscribe request of [%s] was not sent\n", topic_filter);
        pending.clear();
        int closed_reads = 0;
        bool wait_failed = false;
        for (;;) {
            if (stop_asked(control)) {
                uds_client_close(sock);
                return 0;
            }
            const int ready = wait_readable(sock, g_wait_ms);
            if (ready < 0) {
                // A wait that fails will fail again at once: the link is given up and taken
                // up anew after the pause of a broker that cannot be reached.
                EVT_LOG("waiting on [%s] failed: %s, will restart it after a pause\n", topic_filter, strerror(errno));
                wait_failed = true;
                break;
            }
            ssize_t n = -1;
            if (ready > 0) {
                memset(buf, 0, sizeof buf);
                n = uds_read(sock, buf, ZARN_EVENT_READ_SIZE);
                // A read error is as final as the end of the stream.
                if (is_uds_closed(ready, n) || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                    if (++closed_reads > kClosedReadsMax) {
                        EVT_LOG("detecting the remote socket is closed,will restart [%s] now!!!!!\n", topic_filter);
                        break;
                    }
                } else {
                    closed_reads = 0;
                }
                if (n > 0)
                    pending.append(buf, static_cast<size_t>(n));
            }
            size_t dropped = 0;
            for (const std::string &text : zarn_event_stream_cut(pending, &dropped)) {
                if (subscription_message(text, topic_filter, cb) == message_verdict::refused) {
                    uds_client_close(sock);
                    return -1;
                }
            }
            if (dropped > 0)
                EVT_LOG("topic[%s]:the receive data isn't a josn package\n", topic_filter);
            // An unfinished object that a quiet cycle did not complete, or one without end.
            if ((ready == 0 && !pending.empty()) || pending.size() > kMaxMessage) {
                EVT_LOG("topic[%s]:the receive data isn't a josn package\n", topic_filter);
                pending.clear();
            }
            if (n != ZARN_EVENT_READ_SIZE)
                pause_ms(1);
        }
        uds_client_close(sock);
        if (wait_failed) {
            pause_unless_stopped(g_reconnect_ms, control);
            if (stop_asked(control))
                return 0;
        }
    }
}

// ---- queries ----

char *event_select(const char *type, const char *topic_filter, int *out_len)
{
    if (type == nullptr || topic_filter == nullptr || out_len == nullptr)
        return nullptr;
    const std::string request = request_text(type, topic_filter, "select");
    const int sock = request.empty() ? -1 : uds_client_build(ZARN_EVENT_SERVER_PATH);
    if (sock < 0) {
        EVT_LOG("socket create fail,which topic is %s !!!\n", topic_filter);
        return nullptr;
    }
    if (!zarn_send_all(sock, request.data(), request.size())) {
        uds_client_close(sock);
        EVT_LOG("socket create fail,which topic is %s !!!\n", topic_filter);
        return nullptr;
    }
    std::string gathered;
    char buf[ZARN_EVENT_READ_SIZE];
    int closed_reads = 0;
    // The broker ends a reply by closing; a broker that keeps quiet for a whole wait ends it too.
    for (;;) {
        const int ready = wait_readable(sock, g_wait_ms);
        if (ready <= 0)
            break;
        const ssize_t n = uds_read(sock, buf, sizeof buf);
        if (n > 0) {
            gathered.append(buf, static_cast<size_t>(n));
            closed_reads = 0;
            if (gathered.size() > kMaxMessage)
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (++closed_reads > kClosedReadsMax || n < 0)
            break;
    }
    uds_client_close(sock);
    char *out = static_cast<char *>(malloc(gathered.size() + 1));
    if (out == nullptr)
        ZARN_NOMEM(gathered.size() + 1);
    memcpy(out, gathered.data(), gathered.size());
    out[gathered.size()] = '\0';
    *out_len = static_cast<int>(gathered.size());
    return out;
}

// ---- the publisher ----

int event_publish(const char *msg, int len)
{
    (void)len;
    if (msg == nullptr)
        return -1;
    publisher_state &p = publisher();
    std::lock_guard<std::mutex> lk(p.lock);
    if (!p.initialised)
        return -1;
    if (strstr(msg, "/status") != nullptr) {
        if (insertQueMsgNodeToList(&p.list, msg) != 0) {
            EVT_LOG("insert message to publish message list fail,list node numbers is %d!!!\n",
                    getTheQueMsgNodeNumInList(&p.list));
            return -1;
        }
        return 0;
    }
    if (insertQueMsgNodeToListHead(&p.list, msg) != 0) {
        EVT_LOG("insert message to publish message head list fail,list node numbers is %d!!!\n",
                getTheQueMsgNodeNumInList(&p.list));
        return -1;
    }
    return 0;
}

void *event_publish_thread(void *)
{
    publisher_state &p = publisher();
    int failures = 0;
    int sock = -1;
    std::string msg;
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(p.lock);
            if (p.stop)
                break;
        }
        if (sock < 0) {
            sock = uds_client_build(ZARN_EVENT_SERVER_PATH);
            if (sock < 0) {
                EVT_LOG("event publish thread create fail !!!\n");
                if (++failures > kPublisherFailMax) {
                    zarn_log_raw("[%s %d][%s] uds_client_build create failed more than 20 times, exit\n", __FILE__,
                                 __LINE__, __func__);
                    zarn_progress_exit("uds_client_build create failed more than 20 times");
                }
                pause_ms(g_publisher_retry_ms);
                continue;
            }
            failures = 0;
        }
        if (waitTheQueMsgInList(&p.list, 100, msg) != 0)
            continue; // an empty cycle: the wait was the pause
        const ssize_t n = uds_send(sock, msg.data(), msg.size());
        EVT_LOG("publish message : %s,%d\n", msg.c_str(), static_cast<int>(n));
        if (n != static_cast<ssize_t>(msg.size())) {
            EVT_LOG("write failed,maybe the socke link was close.release and build again\n");
            uds_client_close(sock);
            sock = -1;
            continue;
        }
        pause_ms(35);
    }
    uds_client_close(sock);
    std::lock_guard<std::mutex> lk(p.lock);
    p.running = false;
    p.ended.notify_all();
    return nullptr;
}

int event_brocker_init(void *)
{
    publisher_state &p = publisher();
    {
        std::lock_guard<std::mutex> lk(p.lock);
        if (p.initialised)
            return 0;
        remove_client_leftovers(zarn_path(ZARN_EVENT_SERVER_PATH));
        queueMsgListInit(&p.list);
        p.initialised = true;
        p.stop = false;
        p.running = true;
    }
    pthread_t tid;
    if (zarn_pthread_create_sched(&tid, event_publish_thread, nullptr, true) != 0) {
        EVT_LOG("publish thread is fail!\n");
        std::lock_guard<std::mutex> lk(p.lock);
        p.running = false;
    } else {
        EVT_LOG("publish thread is success!\n");
    }
    return 0;
}

int server_event_brocker(void) { return event_brocker_init(nullptr); }

void event_brocker_stop(void)
{
    publisher_state &p = publisher();
    std::unique_lock<std::mutex> lk(p.lock);
    if (!p.initialised)
        return;
    p.stop = true;
    p.ended.wait(lk, [&p] { return !p.running; });
    clearQueueMsgList(&p.list);
    p.initialised = false;
}

void zarn_event_client_timing_set(const zarn_event_client_timing_t *timing)
{
    if (timing == nullptr)
        return;
    g_build_retry_ms = timing->build_retry_ms;
    g_connect_retry_ms = timing->connect_retry_ms;
    g_reconnect_ms = timing->reconnect_ms;
    g_wait_ms = timing->wait_ms;
    g_publisher_retry_ms = timing->publisher_retry_ms;
}
