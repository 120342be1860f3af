// Helpers shared by the corvel tests: registry entries, handler results, the event loop and
// request queue held for a whole suite, recorded events, sealed envelopes, the box and its
// broker, LAN peer sockets, plug-ins in place and waiting on captured log text.
#pragma once

#include "core/zarn_registry.h"
#include "core/zarn_request.h"
#include "core/zarn_send_handles.h"
#include "core/zarn_socket.h"

#include "zarn_event_loop.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

namespace corvel_test {

// ---- registry ----

// Adds a device record with these fields (the others at their defaults, the key too when it is
// null); the stored record.
zarn_subdev_ref add_subdev(const char *mac, const char *mid, dev_type_t type, uint8_t online = 0,
                           register_flag_t f_register = SERVER_UNREGISTER, const char *key = nullptr);

// Sets the host's id and empties the registry.
void fresh_registry(const char *host_id);

// A member of a stored record, read under the registry's lock.
template <class T> T field(const zarn_subdev_ref &dev, T zarn_subdev_list_t::*member)
{
    T value{};
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) { value = d.*member; });
    return value;
}

// ---- handler results ----

// What a handler or builder left in its working buffers.
struct Reply {
    int rc;
    std::string text;
    aes_key_t key;
};
Reply reply_of(int rc, const request_data_t &data);
// Puts the text a handler's tree was parsed from in the request buffer, as the engine hands it on
// (a text the buffer cannot hold is a fault of the test).
void give_text(request_data_t &data, const std::string &message);
// Runs a handler on a message as the engine hands it on: its parsed tree, its text in the request
// buffer, a response buffer with rsp_size 0 and the stale key of an earlier plain answer.
Reply handle_text(request_func_t fn, const std::string &message, const zarn_subdev_ref &dev);

// ---- a suite around the event loop ----

// Opens a temporary box root, the request queue and the event loop behind handler before the
// suite's first test, and closes the loop and the root after its last.
void event_loop_suite_open(zarn_event_loop_cb_t handler);
void event_loop_suite_close();

template <zarn_event_loop_cb_t Handler> class EventLoopSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { event_loop_suite_open(Handler); }
    static void TearDownTestSuite() { event_loop_suite_close(); }
};

// ---- recorded events ----

// An event the loop was given, with its context described: "none", "dev:<id>", "text:<text>"
// or "num:<n>".
struct RecordedEvent {
    uint32_t event;
    std::string what;
};
std::string event_ctx_text(const void *ctx);
// Keeps the event and its description; the context stays the caller's (to free or forward).
void record_event(zarn_event_loop_t event, const void *ctx);
// Posts a marker and waits until the loop has recorded it: everything posted before has been
// handled too (the loop keeps the order).
void recorded_sync();
// The recorded events other than the markers, then forgotten.
std::vector<RecordedEvent> take_recorded();
// recorded_sync, then the recorded events as "<event> <context>", forgotten.
std::vector<std::string> take_recorded_texts();
// A loop handler that records each event and frees its context.
int recording_loop_cb(zarn_event_loop_t event, void *ctx);

// ---- mesh radio ----

// How many scene activations ("AT+IHG" records) wait on the mesh radio's main ring; each one
// asked for is queued three times. The ring is then emptied, so the next count starts at 0.
size_t take_mesh_scene_frames();

// ---- request queue and timers ----

// Every request waiting on the queue, taken off it.
std::vector<request_type_t> drain_requests();
// The id of a request's device context, or "<none>".
std::string ctx_id(const request_type_t &r);
// n ticks of the software timer, by hand.
void tick(int n);

// ---- envelopes ----

// inner sealed with key as the host seals (AES-128-ECB, Base64 with its "\n"); `unsealed` when
// the key cannot seal.
std::string seal(const std::string &key, const std::string &inner, const std::string &unsealed = "");
// A bus envelope: "cid", "tcid", "uid" 0, "t" "pack", "i", "pack", in that order.
std::string envelope(const std::string &cid, const std::string &tcid, int i, const std::string &pack);
// A LAN device's packet: "t" "pack", "i", "cid", "tcid", "msgId", "pack", in that order.
std::string lan_envelope(const std::string &cid, const std::string &tcid, int i, long msgId, const std::string &pack);

// ---- the box and its broker ----

// A product box for the host id with these credentials in its parameter file, started (the
// product record filled) and the registry's linking lists made; the caller owns it.
zarn_test::ProductBox *product_box_open(const char *host_id, const std::string &random_key,
                                        const std::string &mqtt_psw);
// The box's parameter file with these credentials (file mode `mode`).
void write_box_params(const zarn_test::TempRoot &root, const std::string &random_key, const std::string &mqtt_user,
                      const std::string &mqtt_psw, int mode = 0600);
// The box's own broker with this login, started; the caller owns it.
zarn_test::Mosquitto *start_broker(const zarn_test::TempRoot &root, const std::string &user,
                                   const std::string &psw);
// A client on the broker, logged in and subscribed to every filter.
std::unique_ptr<zarn_test::TestMqtt> mqtt_peer(const zarn_test::Mosquitto &broker, const std::string &id,
                                               const std::string &user, const std::string &psw,
                                               const std::vector<std::string> &filters);

// ---- corvel as the box runs it ----

// The box image's own files that corvel copies its configurations from: the broker's image
// configuration is the one the running broker uses (corvel copies it over and makes the broker
// reread it).
void box_image_files(zarn_test::TempRoot &root);

// The corvel program started in the box root, its output in var/<log_name>; killed when it goes.
class CorvelProcess {
public:
    CorvelProcess(zarn_test::TempRoot &root, const std::string &binary, const std::string &log_name = "corvel.log");
    ~CorvelProcess();
    std::string log() const;
    // Waits until the log holds the text; false after the time-out.
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    zarn_test::Child &proc() { return proc_; }

private:
    std::string log_;
    zarn_test::Child proc_;
};

// ---- plug-ins ----

// Puts a built plug-in in dir as lib<mid>.so, by rename so a loaded library's file is never
// written.
void install_plugin(const std::string &dir, const char *built, const std::string &mid);

// ---- LAN peers ----

// The host's LAN side as the box starts it: the UDP sockets and their reader, the sub-device TCP
// server (ready to accept) and, with engine, the request engine (the request queue and the event
// loop are the caller's). False when a step failed.
bool lan_side_start(bool engine);

// The descriptor moved high (above 500), out of the way of the host's own; fd is closed.
int move_high(int fd);
struct sockaddr_in addr_of(const char *ip, uint16_t port);
std::string ip_of(const struct sockaddr_in &a);
// A TCP socket connected to the host's port on 127.0.0.1, or -1.
int tcp_peer(uint16_t port = ZARN_SUBDEV_TCP_PORT);
// The same from a source address of its own (any port), as another host on the LAN; or -1.
int tcp_peer_from(const char *ip, uint16_t port = ZARN_SUBDEV_TCP_PORT);
// A UDP socket bound to ip:port (address reuse and destination info on), or -1.
int udp_peer(const char *ip, uint16_t port);

// ---- text ----

using zarn_test::count_of;
// The elements of a JSON array as texts (a string's own text, anything else printed).
std::vector<std::string> json_texts(const cJSON *array);
// Polls done every 20 ms until it holds (true) or the time is up (false).
bool eventually(const std::function<bool()> &done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(15000));
// Waits until the log holds the text `times` times.
bool wait_log(const zarn_test::LogCapture &log, const std::string &text,
              std::chrono::milliseconds limit = std::chrono::milliseconds(5000), size_t times = 1);

// What the bus publishers put on the bus, read back from their log lines "publish package:<n>;
// <envelope> --> <topic>" for topic (with or without a space after the arrow): each envelope's
// target device and its pack opened with key, in publishing order.
struct Published {
    std::string tcid;
    std::string inner;
};
std::vector<Published> all_published_on(const std::string &log, const std::string &topic, const std::string &key);
// The last of them; nothing when there is none.
std::optional<Published> published_on(const std::string &log, const std::string &topic, const std::string &key);

// Seconds since 1970 of a wall-clock time of the box (the schedules' UTC+8).
time_t box_time(int year, int month, int day, int hour, int minute, int second = 0);

// Holds the host at one of its system commands until the test lets it go: while the gate lives a
// stand-in for command comes first on PATH, and the first call for which the shell condition
// when holds (for example [ "$1 $2" = 'stop mosquitto' ]) waits there; once opened, that call and
// every later one run the box's own stand-in (sim/bin). The gate opens when it goes, so a test
// that stops early leaves no call held.
class CommandGate {
public:
    CommandGate(const zarn_test::TempRoot &root, const std::string &command, const std::string &when = "true");
    ~CommandGate();
    CommandGate(const CommandGate &) = delete;
    CommandGate &operator=(const CommandGate &) = delete;
    // Whether the gate could be made.
    bool ok() const { return ok_; }
    // Waits until a call is held at the gate.
    bool wait_held(std::chrono::milliseconds limit) const;
    // Lets the held call go and every later one pass.
    void open();

private:
    std::string dir_;
    std::string old_path_;
    bool ok_ = false;
    bool opened_ = false;
};

} // namespace corvel_test
