/*
 * Test helpers for corvel that fill the device registry, run request handlers on JSON text and
 * keep one event loop and request queue open for a whole suite. The loop's thread appends recorded
 * events to one shared locked list, and the test thread waits on it and takes from it.
 * recorded_sync posts a marker and waits for it, which relies on the loop keeping the order of
 * events; take_recorded then empties the list. Other helpers build and seal bus envelopes, start a
 * product box with its broker and MQTT peers, and run the corvel binary as a child whose log is
 * polled. The rest open LAN peer sockets, read published packages back from log text and hold
 * system commands behind a stub placed first on PATH.
 */
#include "corvel_testkit.h"

#include "core/device_handle.h"
#include "core/zarn_request_engine.h"
#include "mesh/fastcon_queue.h"
#include "services/zarn_app_clock.h"

#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_timer.h"
#include "zarn_utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace corvel_test {

// Fills a local record from the arguments and hands its address to the registry, which returns the
// stored reference; snprintf with the field's size cuts a longer text and always ends it with a
// terminator, and the key field is written only when a key is given.
zarn_subdev_ref add_subdev(const char *mac, const char *mid, dev_type_t type, uint8_t online,
                           register_flag_t f_register, const char *key)
{
    zarn_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    if (key != nullptr)
        snprintf(d.key, sizeof d.key, "%s", key);
    d.dev_type = type;
    d.online = online;
    d.f_register = f_register;
    return product_add_subdev_to_host(&d);
}

// The host id is set first, then the linking lists are initialised, then the registry is reset for
// the test.
void fresh_registry(const char *host_id)
{
    product_set_mac_str(host_id);
    product_subdev_info_list_init();
    product_registry_reset_for_test();
}

// Copies exactly rsp_size bytes of rsp_data, so zero bytes inside the answer are kept and an
// answer with rsp_size 0 gives empty text.
Reply reply_of(int rc, const request_data_t &data)
{
    return {rc, std::string(data.rsp_data, data.rsp_size), data.rsp_key};
}

void give_text(request_data_t &data, const std::string &message)
{
    // This expectation marks the test failed without stopping it when the message leaves no spare
    // byte in the request buffer.
    EXPECT_LT(message.size(), data.req_bufSize);
    // Copying at most req_bufSize - 1 bytes keeps the write inside the buffer; with a 1024-byte
    // buffer a 1500-byte message copies 1023 bytes.
    memcpy(data.req_data, message.data(), std::min(message.size(), data.req_bufSize - 1));
    data.req_size = message.size();
}

// The parsed tree lives until the reply is built, so pointers the handler keeps into it stay valid
// while fn runs; a message that does not parse is reported with its text, and the handler still
// runs on a null root.
Reply handle_text(request_func_t fn, const std::string &message, const zarn_subdev_ref &dev)
{
    zarn_json_ptr root(cJSON_Parse(message.c_str()));
    EXPECT_TRUE(root) << message;
    request_data_t data;
    // Starting rsp_key at AES_KEY_TYPE_NONE means a handler that sets no key returns a reply whose
    // key is none.
    data.rsp_key = AES_KEY_TYPE_NONE;
    give_text(data, message);
    return reply_of(fn(root.get(), &data, dev), data);
}

namespace {
// The suite's temporary root, made by event_loop_suite_open and deleted by event_loop_suite_close,
// so only one suite may hold it at a time.
zarn_test::TempRoot *g_suite_root = nullptr;
}

// The root is made before the queue and the loop; the ASSERT macros return from this function on
// failure, so when the queue cannot be made the loop is not initialised.
void event_loop_suite_open(zarn_event_loop_cb_t handler)
{
    g_suite_root = new zarn_test::TempRoot();
    ASSERT_NE(zarn_request_queue_create(), -1);
    ASSERT_EQ(zarn_event_loop_init(handler), 0);
}

void event_loop_suite_close()
{
    // The loop is deinitialised before the root is deleted, the reverse of the opening order.
    zarn_event_loop_deinit();
    delete g_suite_root;
    g_suite_root = nullptr;
}

// ---- recorded events ----

namespace {

// What the recording handlers of a test program were given; the loop's thread adds, the test
// thread waits and takes.
struct Recorded {
    // Held for every append, count and take of events.
    std::mutex lock;
    // Notified after each recorded event so a waiting recorded_sync wakes and rescans.
    std::condition_variable cv;
    // Events in arrival order; markers stay in the list until take_recorded drops them.
    std::vector<RecordedEvent> events;
};

// A function-local static is built on its first use in a thread-safe way, so the loop's thread and
// the test thread share one instance whichever of them calls first.
Recorded &recorded()
{
    static Recorded r;
    return r;
}

bool is_marker(const RecordedEvent &e)
{
    // A test that itself posts EVENT_ROOMLIST_PUBLISH with the text "marker" also has that event
    // dropped by take_recorded.
    return e.event == EVENT_ROOMLIST_PUBLISH && e.what == "text:marker";
}

} // namespace

std::string event_ctx_text(const void *ctx)
{
    // A device reference gives "dev:" plus its mac, a string gives "text:" plus the string, and a
    // uint32_t gives "num:" plus its decimal value (7 gives "num:7"); a null context or any other
    // alternative gives "none".
    if (ctx == nullptr)
        return "none";
    const auto *h = static_cast<const zarn_event_ctx_t *>(ctx);
    if (const zarn_subdev_ref *d = std::get_if<zarn_subdev_ref>(&h->value))
        return std::string("dev:") + (*d)->mac;
    if (const std::string *s = std::get_if<std::string>(&h->value))
        return "text:" + *s;
    if (const uint32_t *n = std::get_if<uint32_t>(&h->value))
        return "num:" + std::to_string(*n);
    return "none";
}

void record_event(zarn_event_loop_t event, const void *ctx)
{
    Recorded &r = recorded();
    {
        std::lock_guard<std::mutex> lk(r.lock);
        // The description is built while the event is recorded, so the caller may free or forward
        // the context as soon as this returns.
        r.events.push_back({static_cast<uint32_t>(event), event_ctx_text(ctx)});
    }
    // Notifying after the lock is released lets the woken waiter take the lock at once.
    r.cv.notify_all();
}

void recorded_sync()
{
    Recorded &r = recorded();
    size_t before;
    {
        std::lock_guard<std::mutex> lk(r.lock);
        // Only events after this count can end the wait, so a marker left by an earlier sync that
        // is still in the list does not end it.
        before = r.events.size();
    }
    ASSERT_EQ(zarn_event_post_text(EVENT_ROOMLIST_PUBLISH, "marker"), 0);
    std::unique_lock<std::mutex> lk(r.lock);
    // The predicate is checked under the lock before the first wait and on every wake, so a marker
    // recorded between the post and the wait is still found; after ten seconds without one the
    // test fails and this function returns.
    ASSERT_TRUE(r.cv.wait_for(lk, std::chrono::seconds(10), [&] {
        for (size_t i = before; i < r.events.size(); ++i)
            if (is_marker(r.events[i]))
                return true;
        return false;
    }));
}

std::vector<RecordedEvent> take_recorded()
{
    Recorded &r = recorded();
    std::lock_guard<std::mutex> lk(r.lock);
    std::vector<RecordedEvent> out;
    // Markers are dropped while copying, then the whole list is cleared, so markers and events are
    // both forgotten; events recorded after this call stay for the next take.
    for (const RecordedEvent &e : r.events)
        if (!is_marker(e))
            out.push_back(e);
    r.events.clear();
    return out;
}

std::vector<std::string> take_recorded_texts()
{
    recorded_sync();
    std::vector<std::string> out;
    for (const RecordedEvent &e : take_recorded())
        out.push_back(std::to_string(e.event) + " " + e.what);
    return out;
}

size_t take_mesh_scene_frames()
{
    size_t n = 0;
    for (const fastcon_msg_t &m : fastcon_ring_snapshot(FA_QUEUE))
        n += strcmp(m.atcmd, "AT+IHG") == 0 ? 1 : 0;
    // Resetting the rings afterwards makes the next call count only entries queued after this one.
    fastcon_rings_reset();
    return n;
}

int recording_loop_cb(zarn_event_loop_t event, void *ctx)
{
    // The event is recorded before the context is taken, so event_ctx_text can still read the
    // context.
    record_event(event, ctx);
    zarn_event_ctx_take(ctx);
    return 0;
}

// ---- request queue and timers ----

std::vector<request_type_t> drain_requests()
{
    std::vector<request_type_t> out;
    request_type_t r;
    // A timeout of 0 polls without waiting, and the loop ends at the first non-zero result, which
    // is how an empty queue shows.
    while (zarn_request_queue_recv_for(&r, 0) == 0) {
        out.push_back(r);
        // r is reset after each taken request so the next receive starts from a default value
        // instead of the previous request's fields.
        r = request_type_t();
    }
    return out;
}

std::string ctx_id(const request_type_t &r)
{
    const zarn_subdev_ref *d = std::get_if<zarn_subdev_ref>(&r.ctx);
    return d && *d ? (*d)->mac : std::string("<none>");
}

void tick(int n)
{
    // Each call is one software-timer tick, run on the caller's thread.
    for (int i = 0; i < n; ++i)
        timer_handle_bc();
}

// ---- envelopes ----

std::string seal(const std::string &key, const std::string &inner, const std::string &unsealed)
{
    // When encryption gives no value, the fallback text is returned (empty by default), so callers
    // can build an envelope either way.
    return zarn_aes_encrypt_str(key.c_str(), inner).value_or(unsealed);
}

std::string envelope(const std::string &cid, const std::string &tcid, int i, const std::string &pack)
{
    // cJSON prints members in the order they are added, which fixes the field order of the printed
    // text; uid is always 0 and t is always "pack".
    zarn_json_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "cid", cid.c_str());
    cJSON_AddStringToObject(env.get(), "tcid", tcid.c_str());
    cJSON_AddNumberToObject(env.get(), "uid", 0);
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", i);
    cJSON_AddStringToObject(env.get(), "pack", pack.c_str());
    return zarn_json_print(env.get());
}

std::string lan_envelope(const std::string &cid, const std::string &tcid, int i, long msgId, const std::string &pack)
{
    zarn_json_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", i);
    cJSON_AddStringToObject(env.get(), "cid", cid.c_str());
    cJSON_AddStringToObject(env.get(), "tcid", tcid.c_str());
    // msgId is stored as a double because cJSON keeps every number as a double.
    cJSON_AddNumberToObject(env.get(), "msgId", static_cast<double>(msgId));
    cJSON_AddStringToObject(env.get(), "pack", pack.c_str());
    return zarn_json_print(env.get());
}

// ---- the box and its broker ----

void write_box_params(const zarn_test::TempRoot &root, const std::string &random_key, const std::string &mqtt_user,
                      const std::string &mqtt_psw, int mode)
{
    // The arguments are put into the JSON text as they are, so they must not contain quotes or
    // backslashes; ts is always 1.
    root.write("/data/taldero/data/zarn_params.json",
               R"({"randomkey": ")" + random_key + R"(", "mqttUser": ")" + mqtt_user + R"(", "mqttPsw": ")" +
                   mqtt_psw + R"(", "redisPsw": "0123456789ABCDEF0123456789ABCDEF", "ts": 1})",
               mode);
}

zarn_test::ProductBox *product_box_open(const char *host_id, const std::string &random_key,
                                        const std::string &mqtt_psw)
{
    auto *box = new zarn_test::ProductBox(host_id);
    // The host id also serves as mqttUser in the parameter file.
    write_box_params(box->root, random_key, host_id, mqtt_psw);
    // A failed start is reported without stopping, and the lists are made and the box returned
    // either way; the caller deletes the box.
    EXPECT_EQ(box->start(), 0);
    product_subdev_info_list_init();
    return box;
}

zarn_test::Mosquitto *start_broker(const zarn_test::TempRoot &root, const std::string &user, const std::string &psw)
{
    zarn_test::MosquittoOptions opt;
    opt.user = user;
    opt.password = psw;
    // The caller deletes the broker.
    auto *broker = new zarn_test::Mosquitto(root, opt);
    broker->start();
    return broker;
}

std::unique_ptr<zarn_test::TestMqtt> mqtt_peer(const zarn_test::Mosquitto &broker, const std::string &id,
                                               const std::string &user, const std::string &psw,
                                               const std::vector<std::string> &filters)
{
    // The peer connects, then subscribes to each filter in order; each failing step is reported,
    // and the peer is returned either way.
    auto p = std::make_unique<zarn_test::TestMqtt>(broker.uri(), id);
    EXPECT_TRUE(p->connect(user, psw));
    for (const std::string &f : filters)
        EXPECT_TRUE(p->subscribe(f));
    return p;
}

// ---- corvel as the box runs it ----

void box_image_files(zarn_test::TempRoot &root)
{
    // The broker file is copied from the box's configs directory, so it must already exist in the
    // root; redis.conf gets fixed text with appendonly on.
    root.write("/etc/mosquitto.conf", root.read("/data/taldero/configs/mosquitto.conf"));
    root.write("/etc/redis.conf", "# box image redis.conf\nappendonly yes\n");
}

CorvelProcess::CorvelProcess(zarn_test::TempRoot &root, const std::string &binary, const std::string &log_name)
    : log_(root.at("/var/" + log_name))
{
    // Any old log is removed before the child starts, so log() and wait_for see only this run's
    // output.
    std::filesystem::remove(log_);
    proc_ = zarn_test::Child({binary}, log_);
}

// The child is killed immediately on destruction, without being asked to stop.
CorvelProcess::~CorvelProcess() { proc_.kill_now(); }

std::string CorvelProcess::log() const
{
    // Each call rereads the whole file, and a missing file gives empty text.
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool CorvelProcess::wait_for(const std::string &text, std::chrono::milliseconds timeout) const
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // The text is searched for in the whole log every 50 ms, so output written before this
        // call also counts.
        if (log().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// ---- plug-ins ----

void install_plugin(const std::string &dir, const char *built, const std::string &mid)
{
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    const fs::path tmp = fs::path(dir) / ("lib" + mid + ".so.tmp");
    fs::copy_file(built, tmp, fs::copy_options::overwrite_existing);
    // The copy is written under the .so.tmp name and then renamed onto lib<mid>.so; within one
    // filesystem the rename replaces the name in one step, so a process that has the old library
    // loaded keeps its own file.
    fs::rename(tmp, fs::path(dir) / ("lib" + mid + ".so"));
}

int move_high(int fd)
{
    // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above 500 with close-on-exec set;
    // the original is closed even when the duplicate fails, and then -1 is returned.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 500);
    close(fd);
    return high;
}

struct sockaddr_in addr_of(const char *ip, uint16_t port)
{
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    // The port is stored in network byte order: 8080 becomes the bytes 0x1F 0x90.
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

std::string ip_of(const struct sockaddr_in &a) { return zarn_ipv4_text(a); }

bool lan_side_start(bool engine)
{
    // The steps run in order, and && stops at the first failure, so later parts are not started;
    // the test waits until the TCP server's port accepts connections before the engine starts, and
    // with engine false the engine step is skipped.
    return socket_connect_start(nullptr, 0) == 0 && zarn_socket_handle() == 0 && zarn_subdev_tcp_server_init() == 0 &&
           zarn_test::wait_port(ZARN_SUBDEV_TCP_PORT) && (!engine || request_engine_start() == 0);
}

int tcp_peer(uint16_t port)
{
    int fd = move_high(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_in to = addr_of("127.0.0.1", port);
    // When connect fails, the socket is closed and -1 is returned.
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int tcp_peer_from(const char *ip, uint16_t port)
{
    int fd = move_high(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Binding to ip with port 0 lets the kernel choose the source port, so the peer appears to
    // come from ip on some free port.
    struct sockaddr_in from = addr_of(ip, 0);
    struct sockaddr_in to = addr_of("127.0.0.1", port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int udp_peer(const char *ip, uint16_t port)
{
    int fd = move_high(socket(AF_INET, SOCK_DGRAM, 0));
    int on = 1;
    // SO_REUSEADDR lets the socket share ip:port with other sockets that also set it, and
    // IP_PKTINFO makes each received datagram carry its destination address.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    struct sockaddr_in a = addr_of(ip, port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> json_texts(const cJSON *array)
{
    std::vector<std::string> out;
    const cJSON *item = nullptr;
    // A string gives its text without quotes, and any other element is printed as JSON; ["a", 1]
    // gives a and 1.
    cJSON_ArrayForEach(item, array) out.push_back(cJSON_IsString(item) ? item->valuestring : zarn_json_print(item));
    return out;
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // After each sleep done is checked before the deadline, so a condition that becomes true
    // during the last sleep still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool wait_log(const zarn_test::LogCapture &log, const std::string &text, std::chrono::milliseconds limit,
              size_t times)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // The whole captured text is counted each time, so with times 2 the wait ends once the text
    // appears twice in total, including occurrences from before the call.
    while (count_of(log.text(), text) < times) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<Published> all_published_on(const std::string &log, const std::string &topic, const std::string &key)
{
    std::vector<Published> all;
    // Each search starts one character past the previous hit, so each occurrence of "publish
    // package:" is visited once.
    for (size_t at = log.find("publish package:"); at != std::string::npos;
         at = log.find("publish package:", at + 1)) {
        // A last line with no newline runs to the end of the log, because npos - at covers the
        // rest of the text.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        const size_t body = line.find("; ");
        const size_t arrow = line.rfind(" -->");
        // The envelope lies between the first "; " and the last " -->", so an arrow inside the
        // envelope does not cut it; lines missing either mark, or with the arrow first, are
        // skipped.
        if (body == std::string::npos || arrow == std::string::npos || arrow < body)
            continue;
        std::string to = line.substr(arrow + 4);
        if (!to.empty() && to[0] == ' ')
            to.erase(0, 1);
        // The topic after the arrow must match exactly once one leading space is dropped.
        if (to != topic)
            continue;
        // An envelope that does not parse still adds an entry, with an empty tcid and an empty
        // inner.
        zarn_json_ptr env(cJSON_Parse(line.substr(body + 2, arrow - body - 2).c_str()));
        const cJSON *tcid = cJSON_GetObjectItemCaseSensitive(env.get(), "tcid");
        const cJSON *pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
        Published p;
        p.tcid = cJSON_IsString(tcid) ? tcid->valuestring : "";
        if (cJSON_IsString(pack))
            p.inner = zarn_aes_decrypt_str(key.c_str(), pack->valuestring).value_or("");
        all.push_back(p);
    }
    return all;
}

std::optional<Published> published_on(const std::string &log, const std::string &topic, const std::string &key)
{
    std::vector<Published> all = all_published_on(log, topic, key);
    if (all.empty())
        return std::nullopt;
    // The last match in log order, which is the latest publication on the topic.
    return all.back();
}

time_t box_time(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // The fields are shifted the way struct tm expects (year counted from 1900, month from 0, so
    // month 1 becomes tm_mon 0); timegm reads them as UTC, and subtracting the zone offset turns
    // the box's wall-clock time into seconds since 1970.
    return timegm(&t) - ZARN_APP_ZONE_OFFSET;
}

CommandGate::CommandGate(const zarn_test::TempRoot &root, const std::string &command, const std::string &when)
    : dir_(root.at("/gate"))
{
    std::filesystem::create_directories(dir_);
    // A held call blocks reading the FIFO "go"; ok_ is false when the FIFO cannot be made, for
    // instance when one already exists in this root.
    ok_ = mkfifo((dir_ + "/go").c_str(), 0600) == 0;
    const std::string stub_path = dir_ + "/" + command;
    std::ofstream stub(stub_path);
    // A call holds only while dir/open is absent and when succeeds: it creates dir/held, then
    // blocks reading go; after that, or when it does not hold, it execs the sim command with the
    // same arguments.
    stub << "#!/bin/sh\n"
         << "if [ ! -e '" << dir_ << "/open' ] && " << when << "; then\n"
         << "  : > '" << dir_ << "/held'\n"
         << "  read _ < '" << dir_ << "/go'\n"
         << "fi\n"
         << "exec '" << ZARN_SIM_DIR << "/bin/" << command << "' \"$@\"\n";
    stub.close();
    ok_ = ok_ && stub.good();
    // owner_all sets the mode to read, write and execute for the owner, so the shell can run the
    // stub.
    std::filesystem::permissions(stub_path, std::filesystem::perms::owner_all);
    const char *path = getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    // Putting the gate directory first on PATH makes the stub the first match for the command,
    // both in this process and in children it starts afterwards.
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
}

CommandGate::~CommandGate()
{
    // The gate is opened before PATH is restored, so no call stays blocked after the gate is gone.
    open();
    setenv("PATH", old_path_.c_str(), 1);
}

bool CommandGate::wait_held(std::chrono::milliseconds limit) const
{
    // The wait ends once the stub has created dir/held.
    return eventually([this] { return std::filesystem::exists(dir_ + "/held"); }, limit);
}

void CommandGate::open()
{
    // opened_ makes repeated calls, including the one from the destructor, do nothing.
    if (opened_)
        return;
    opened_ = true;
    // Creating dir/open first keeps any later call from holding.
    std::ofstream(dir_ + "/open").close();
    // Opening a FIFO for writing blocks until a reader opens it, so go is written only when
    // dir/held shows a call is waiting on it.
    if (std::filesystem::exists(dir_ + "/held"))
        std::ofstream(dir_ + "/go") << "go\n"; // meets the held reader
}

} // namespace corvel_test
