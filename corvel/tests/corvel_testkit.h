// Helpers shared by the corvel tests: registry entries, handler results, the event loop and
// request queue held for a whole suite, LAN peer sockets and waiting on captured log text.
#pragma once

#include <vector>

#include <optional>

#include "core/zarn_registry.h"
#include "core/zarn_request.h"
#include "core/zarn_socket.h"

#include "zarn_event_loop.h"
#include "zarn_testkit.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>

namespace corvel_test {

// ---- registry ----

// Adds a device record with these fields (the others at their defaults); the stored record.
zarn_subdev_ref add_subdev(const char *mac, const char *mid, dev_type_t type, uint8_t online = 0,
                           register_flag_t f_register = SERVER_UNREGISTER);

// Sets the host's id and empties the registry.
void fresh_registry(const char *host_id);

// ---- handler results ----

// What a handler or builder left in its working buffers.
struct Reply {
    int rc;
    std::string text;
    aes_key_t key;
};
Reply reply_of(int rc, const request_data_t &data);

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

// ---- LAN peers ----

// The descriptor moved high (above 500), out of the way of the host's own; fd is closed.
int move_high(int fd);
struct sockaddr_in addr_of(const char *ip, uint16_t port);
std::string ip_of(const struct sockaddr_in &a);
// A TCP socket connected to the host's port on 127.0.0.1, or -1.
int tcp_peer(uint16_t port = ZARN_SUBDEV_TCP_PORT);
// A UDP socket bound to ip:port (address reuse and destination info on), or -1.
int udp_peer(const char *ip, uint16_t port);

// ---- text ----

size_t count_of(const std::string &text, const std::string &needle);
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

} // namespace corvel_test
