// The socket event bus client against the simulated event bus (sim/eventbus) on a socket in a
// temporary box root: the subscribe request, refusal, events cut however the stream carries
// them, reconnection after the broker restarts, the stop byte, queries and the publisher.
#include "zarn_event_client.h"

#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using zarn_test::TempRoot;

namespace {

constexpr char kSock[] = "/data/taldero/select.sock";

std::mutex g_lock;
std::vector<std::string> g_events;

void collect(const char *msg)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_events.emplace_back(msg);
}

std::vector<std::string> events()
{
    std::lock_guard<std::mutex> lk(g_lock);
    return g_events;
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

class EventClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lk(g_lock);
            g_events.clear();
        }
        std::filesystem::create_directories(root_.at("/data/taldero"));
        std::filesystem::create_directories(root_.at("/var"));
        const zarn_event_client_timing_t fast = {20, 20, 100, 300, 50};
        zarn_event_client_timing_set(&fast);
    }
    void TearDown() override
    {
        const zarn_event_client_timing_t box = {5000, 1000, 10000, 3000, 1000};
        zarn_event_client_timing_set(&box);
    }

    void start_bus(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {ZARN_SIM_EVENTBUS, "--socket", root_.at(kSock)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        bus_ = zarn_test::Child(argv, root_.at("/var/eventbus.log"));
        ASSERT_TRUE(eventually([this] { return bus_log().find("listening on") != std::string::npos; }));
    }
    std::string bus_log() { return root_.exists("/var/eventbus.log") ? root_.read("/var/eventbus.log") : ""; }

    // Writes text to the bus on a connection of its own (a peer that publishes).
    void peer_write(const std::string &text)
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        const std::string path = root_.at(kSock);
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(50ms);
        close(fd);
    }
    void publish(const std::string &topic, const std::string &payload_json, bool retain = false)
    {
        peer_write("{\"type\":1,\"topic\":\"" + topic + "\",\"payload\":" + payload_json +
                   ",\"source\":\"test\",\"cmd\":\"pub\",\"retain\":" + (retain ? "true" : "false") + "}");
    }
    void raw(const std::string &topic, const std::string &text)
    {
        zarn_json_ptr req(cJSON_CreateObject());
        cJSON_AddStringToObject(req.get(), "cmd", "raw");
        cJSON_AddStringToObject(req.get(), "topic", topic.c_str());
        cJSON_AddStringToObject(req.get(), "text", text.c_str());
        peer_write(zarn_json_print(req.get()));
    }

    // Runs a subscription on a thread of its own until stop() or the test's end.
    void subscribe(const char *filter)
    {
        sub_ = std::thread([this, filter] { sub_result_ = event_subscribe("status", filter, collect, &stop_); });
    }
    int stop()
    {
        stop_ = 1;
        if (sub_.joinable())
            sub_.join();
        return sub_result_;
    }

    TempRoot root_;
    zarn_test::Child bus_;
    std::thread sub_;
    std::atomic<uint8_t> stop_{0};
    int sub_result_ = 99;
};

TEST_F(EventClient, SubscribeSendsTheRequestAndDeliversEventsWhole)
{
    start_bus();
    subscribe("can/status");
    ASSERT_TRUE(eventually([this] { return bus_log().find("sub can/status") != std::string::npos; }));
    EXPECT_NE(bus_log().find("request {\"type\":\"status\",\"topicFilter\":\"can/status\",\"cmd\":\"sub\"}\n"),
              std::string::npos)
        << bus_log();

    publish("can/status", "{\"mac\":\"02005e1020301234\",\"sub\":\"a1\",\"mid\":\"60\",\"plaintext\":{\"Pow\":1}}");
    ASSERT_TRUE(eventually([] { return events().size() == 1; }));
    zarn_json_ptr ev(cJSON_Parse(events()[0].c_str()));
    ASSERT_TRUE(ev);
    EXPECT_EQ(cJSON_GetObjectItem(ev.get(), "r")->valueint, 1);
    const cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetObjectItem(ev.get(), "data"), "data"), 0);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(first, "topic")), "can/status");

    // An event of 12000 bytes arrives in several reads and reaches the callback as one text; one
    // of exactly one read's size, and then another, each once and alone; two back to back in
    // one write, one by one; text that is no JSON object, nowhere.
    const std::string big = "{\"data\":{\"fill\":\"" + std::string(12000 - 20, 'x') + "\"}}";
    ASSERT_EQ(big.size(), 12000u);
    raw("can/status", big);
    ASSERT_TRUE(eventually([] { return events().size() == 2; }));
    EXPECT_EQ(events()[1], big);

    const std::string exact = "{\"data\":{\"fill\":\"" + std::string(ZARN_EVENT_READ_SIZE - 20, 'y') + "\"}}";
    ASSERT_EQ(exact.size(), static_cast<size_t>(ZARN_EVENT_READ_SIZE));
    raw("can/status", exact);
    raw("can/status", "{\"data\":{\"n\":1}}");
    ASSERT_TRUE(eventually([] { return events().size() == 4; }));
    EXPECT_EQ(events()[2], exact);
    EXPECT_EQ(events()[3], "{\"data\":{\"n\":1}}");

    raw("can/status", "garbage{\"data\":{\"n\":2,\"s\":\"}{\"}}{\"data\":{\"n\":3}}{\"no\":\"data\"}");
    ASSERT_TRUE(eventually([] { return events().size() == 6; }));
    EXPECT_EQ(events()[4], "{\"data\":{\"n\":2,\"s\":\"}{\"}}");
    EXPECT_EQ(events()[5], "{\"data\":{\"n\":3}}");
    // An object that never completes is dropped after a quiet cycle; the stream goes on.
    raw("can/status", "{\"data\":{\"cut\":");
    std::this_thread::sleep_for(700ms);
    raw("can/status", "{\"data\":{\"n\":4}}");
    ASSERT_TRUE(eventually([] { return events().size() == 7; }));
    EXPECT_EQ(events()[6], "{\"data\":{\"n\":4}}");

    // Another topic never reaches this subscription.
    publish("485/status", "{\"x\":1}");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(events().size(), 7u);
    EXPECT_EQ(stop(), 0);
}

TEST_F(EventClient, RefusalEndsTheSubscription)
{
    start_bus({"--refuse", "no/such"});
    EXPECT_EQ(event_subscribe("status", "no/such", collect, nullptr), -1);
    EXPECT_NE(bus_log().find("sub no/such refused"), std::string::npos);
    EXPECT_EQ(event_subscribe(nullptr, "x", collect, nullptr), -1);
}

TEST_F(EventClient, ReconnectsAndSubscribesAgainWhenTheBrokerRestarts)
{
    start_bus();
    subscribe("/fastcon/pair");
    ASSERT_TRUE(eventually([this] { return count_of(bus_log(), "sub /fastcon/pair") == 1; }));
    bus_.stop();
    std::this_thread::sleep_for(300ms); // the client sees the end and fails to connect a while
    start_bus();
    ASSERT_TRUE(eventually([this] { return count_of(bus_log(), "sub /fastcon/pair") == 2; }));
    publish("/fastcon/pair", "{\"plaintext\":{\"opt\":[\"pair\"],\"p\":[\"success\"]}}");
    ASSERT_TRUE(eventually([] { return events().size() == 1; }));
    // The stop byte ends the subscription within a cycle, with 0.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

// A wait on the connection that fails (here poll, with no descriptor allowed to the process)
// does not spin: the link is closed, taken up again after the reconnect pause, and the
// subscription comes back once waiting works again.
TEST_F(EventClient, AFailingWaitBacksOffAndStartsTheLinkAgain)
{
    start_bus();
    subscribe("can/status");
    ASSERT_TRUE(eventually([this] { return count_of(bus_log(), "sub can/status") == 1; }));
    const int mask = log_level.exchange(log_level.load() | LOGLEVEL_EVENT);
    zarn_test::LogCapture log;
    const char *failed = "waiting on [can/status] failed: Invalid argument, will restart it after a pause";
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit none = old;
    none.rlim_cur = 0;
    // Nothing in this window opens a file: the log is read from memory.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const bool seen = eventually([&] { return log.contains(failed); }, 5s);
    std::this_thread::sleep_for(500ms); // about five reconnect pauses
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    log_level.store(mask);
    EXPECT_TRUE(seen) << log.text();
    // Once per pause at most, never a failure every millisecond.
    EXPECT_LE(count_of(log.text(), failed), 2u) << log.text();
    EXPECT_TRUE(eventually([this] { return count_of(bus_log(), "sub can/status") == 2; }));
    publish("can/status", "{\"plaintext\":{\"Pow\":1}}");
    EXPECT_TRUE(eventually([] { return events().size() == 1; }));
    EXPECT_EQ(stop(), 0);
}

TEST_F(EventClient, StopByteEndsASubscriptionThatCannotConnect)
{
    subscribe("can/status"); // no broker at all
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(uds_client_build(kSock), -1);
    EXPECT_FALSE(std::filesystem::exists(uds_client_path(kSock)));
}

TEST_F(EventClient, QueryReturnsWhatTheBrokerHolds)
{
    start_bus();
    publish("devInfoHttp/02005e1020301234/a1", "{\"mac\":\"02005e1020301234\",\"plaintext\":{\"t\":\"devinfo\"}}", true);
    publish("devInfoHttp/02005e1020301234/a2", "{\"mac\":\"02005e1020301234\",\"plaintext\":{\"t\":\"devinfo\"}}", true);
    publish("roomInfoHttp/02005e1020301234", "{\"x\":1}", true);
    int len = -1;
    zarn_cstr_ptr reply(event_select("status", "devInfoHttp/02005e1020301234/#", &len));
    ASSERT_TRUE(reply);
    EXPECT_EQ(len, static_cast<int>(strlen(reply.get())));
    zarn_json_ptr j(cJSON_Parse(reply.get()));
    ASSERT_TRUE(j);
    const cJSON *data = cJSON_GetObjectItem(j.get(), "data");
    EXPECT_EQ(cJSON_GetObjectItem(data, "len")->valueint, 2);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(data, "data")), 2);
    EXPECT_NE(bus_log().find("select devInfoHttp/02005e1020301234/#: 2"), std::string::npos);
    EXPECT_NE(bus_log().find(
                  "request {\"type\":\"status\",\"topicFilter\":\"devInfoHttp/02005e1020301234/#\",\"cmd\":\"select\"}"),
              std::string::npos);

    bus_.stop();
    EXPECT_EQ(event_select("status", "x", &len), nullptr);
}

TEST_F(EventClient, PublisherSendsStatusLastAndOthersFirst)
{
    EXPECT_EQ(event_publish("{\"topic\":\"can/status\"}", 0), -1); // never initialised
    // The publisher starts before the broker, so the list fills while it cannot connect.
    EXPECT_EQ(event_brocker_init(nullptr), 0);
    auto pub = [](const std::string &topic) {
        const std::string text = "{\"type\":1,\"topic\":\"" + topic + "\",\"payload\":{},\"cmd\":\"pub\"}";
        return event_publish(text.c_str(), static_cast<int>(text.size()));
    };
    EXPECT_EQ(pub("can/status"), 0);
    EXPECT_EQ(pub("scene/one"), 0);
    EXPECT_EQ(pub("485/status"), 0);
    EXPECT_EQ(pub("scene/two"), 0);
    start_bus();
    ASSERT_TRUE(eventually([this] { return count_of(bus_log(), "pub ") == 4; }));
    const std::string log = bus_log();
    const size_t two = log.find("pub scene/two"), one = log.find("pub scene/one"), can = log.find("pub can/status"),
                 rs = log.find("pub 485/status");
    EXPECT_LT(two, one);
    EXPECT_LT(one, can);
    EXPECT_LT(can, rs);
    event_brocker_stop();
    EXPECT_EQ(pub("can/status"), -1);
}

TEST(EventStream, CutsObjectsAndKeepsTheUnfinished)
{
    struct row {
        std::string in;
        std::vector<std::string> out;
        std::string left;
        size_t dropped;
    };
    const row rows[] = {
        {"{\"a\":1}", {"{\"a\":1}"}, "", 0},
        {"xx{\"a\":1}{\"b\":{\"c\":2}}", {"{\"a\":1}", "{\"b\":{\"c\":2}}"}, "", 2},
        {"{\"s\":\"}\\\"{\"}", {"{\"s\":\"}\\\"{\"}"}, "", 0},
        {"{\"a\":1}{\"b\":", {"{\"a\":1}"}, "{\"b\":", 0},
        {"no json here", {}, "", 12},
        {"", {}, "", 0},
    };
    for (const row &r : rows) {
        std::string buf = r.in;
        size_t dropped = 99;
        EXPECT_EQ(zarn_event_stream_cut(buf, &dropped), r.out) << r.in;
        EXPECT_EQ(buf, r.left) << r.in;
        EXPECT_EQ(dropped, r.dropped) << r.in;
    }
}

TEST(EventClosed, OnlyAReadyEmptyReadIsAClose)
{
    EXPECT_EQ(is_uds_closed(1, 0), 1);
    EXPECT_EQ(is_uds_closed(1, 5), 0);
    EXPECT_EQ(is_uds_closed(0, 0), 0);
    EXPECT_EQ(is_uds_closed(1, -1), 0);
}

} // namespace
