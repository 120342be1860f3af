// The older cloud client against the simulated cloud of cloud_testkit and the simulated socket
// event bus: requests published at the cloud broker are answered on "response" topics, and
// their content reaches a subscriber of the event bus on "mqtt/ctrl". Nothing in the system
// starts this client, so the suite starts it (and the event bus publisher) itself, once.
#include "cloud/zarn_cloud_mqtt_sync.h"
#include "cloud/zarn_dispatch_request.h"

#include "cloud_testkit.h"
#include "corvel_testkit.h"
#include "zarn_event_client.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::count_of;
using corvel_test::eventually;
using corvel_test::seal;

namespace {

using namespace cloud_test;
// Device id the suite registers below the host in SetUpTestSuite, with model kDevMid, CAN type and
// kDevKey. Requests on request/<host>/<this id> are expected to be answered on the matching
// response topic and to reach the event bus with this id as sub and kDevMid as mid.
constexpr char kDev[] = "a1b2c3d4e5f6";
constexpr char kDevMid[] = "1001";

// The product's default key as a std::string. The third request case seals its content under it
// with i set to 1, and the answer must open under the same key.
std::string default_key() { return product_get_copy(product_get_default_key); }

// Decodes the event bus payloads, which arrive as base64. EVP_DecodeBlock writes 3 bytes for every
// 4 input characters and counts the padding as output, so one byte is taken off for each trailing
// '='. For example, "YQ==" decodes to n = 3, and the two '=' leave len = 1. The output buffer has
// the input's size, which is more than the 3/4 of it that decoding needs.
std::string from_base64(const std::string &text)
{
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    // A failed decode gives a marker text rather than an empty string, so the comparison with the
    // expected event fails and shows why.
    if (n < 0)
        return "<not base64>";
    size_t len = static_cast<size_t>(n);
    for (size_t pad = text.size(); pad > 0 && text[pad - 1] == '='; --pad)
        --len;
    out.resize(len);
    return out;
}

// Builds a request as the app would publish it: cid is the sender, tcid the host, t "pack", and
// pack the inner JSON sealed under key by seal. The tests pair i 0 with the host's or the device's
// key and i 1 with the default key; i 2 is among the refused requests.
std::string envelope(const std::string &cid, int i, const std::string &inner, const std::string &key)
{
    return "{\"cid\":\"" + cid + "\",\"tcid\":\"" + kHostId + "\",\"uid\":0,\"t\":\"pack\",\"i\":" + std::to_string(i) +
           ",\"pack\":\"" + seal(key, inner, "?") + "\"}";
}

// A subscriber of the socket event bus on one filter: the payloads it delivered, in order.
class BusWatch {
public:
    // Connects to the event bus's Unix socket and subscribes to filter; snprintf cuts a path
    // longer than sun_path rather than overrunning it. ok() is true only when the connect, the
    // full write of the subscription, and a first answer whose "r" member reads "1" within 5 s all
    // succeeded.
    BusWatch(const std::string &socket_path, const std::string &filter)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
        const std::string sub = "{\"type\":\"status\",\"topicFilter\":\"" + filter + "\",\"cmd\":\"sub\"}";
        ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              write(fd_, sub.data(), sub.size()) == static_cast<ssize_t>(sub.size());
        // The broker's answer to the subscription comes first.
        ok_ = ok_ && read_objects(5s) && !objects_.empty() && member_text(objects_.front(), "r") == "1";
        // The subscription answer, and anything read in the same chunk with it, is dropped here,
        // so next() starts at the deliveries.
        objects_.clear();
    }
    ~BusWatch()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    // The next delivered message: its topic and its payload decoded.
    std::optional<std::pair<std::string, std::string>> next(std::chrono::milliseconds limit = 10s)
    {
        // Takes queued objects in order, reading data.data[0].topic and .payload. An object
        // lacking either is skipped, and so is one that does not parse, because every cJSON lookup
        // on null gives null. Only when the queue is empty does it read more, each read waiting up
        // to limit afresh. It gives nullopt once a read brings nothing.
        for (;;) {
            while (!objects_.empty()) {
                zarn_json_ptr j(cJSON_Parse(objects_.front().c_str()));
                objects_.pop_front();
                const cJSON *list = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(j.get(), "data"), "data");
                const cJSON *item = cJSON_GetArrayItem(list, 0);
                const char *topic = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "topic"));
                const char *payload = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "payload"));
                if (topic != nullptr && payload != nullptr)
                    return std::make_pair(std::string(topic), from_base64(payload));
            }
            if (!read_objects(limit))
                return std::nullopt;
        }
    }

private:
    // Reads until at least one whole object is queued or the deadline passes. The deadline is
    // fixed once and the time left is worked out again before each poll, so a message arriving in
    // several reads still shares one limit. Returns false on timeout, on a poll error, and on end
    // of stream or a read error.
    bool read_objects(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (objects_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char b[4096];
            const ssize_t n = read(fd_, b, sizeof b);
            if (n <= 0)
                return false;
            // Bytes are appended to buf_, and whatever objects zarn_event_stream_cut returns from
            // it are queued; the dropped count is not looked at.
            buf_.append(b, static_cast<size_t>(n));
            size_t dropped = 0;
            for (std::string &o : zarn_event_stream_cut(buf_, &dropped))
                objects_.push_back(std::move(o));
        }
        return true;
    }

    int fd_ = -1;
    bool ok_ = false;
    // Bytes read from the socket, kept for zarn_event_stream_cut across reads.
    std::string buf_;
    // Objects waiting for next(), oldest first.
    std::deque<std::string> objects_;
};

// What the suite sets up once and keeps through every test: the simulated cloud and the event bus
// simulator process. g_suite stays null outside the test namespace, and SetUp then stops each
// test.
struct Suite {
    std::unique_ptr<CloudBox> box;
    std::unique_ptr<zarn_test::Child> eventbus;
};
Suite *g_suite = nullptr;

class SyncClient : public ::testing::Test {
protected:
    // Runs once and returns early outside the test namespace or when the suite is already built.
    // The order matters: the cloud box opens with local false, the device is registered, and the
    // event bus simulator starts. The simulator must log "listening on" before the publisher is
    // started; then come MQTT_Init and start_client. An ASSERT here returns from this function
    // only, leaving g_suite partly built.
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace() || g_suite != nullptr)
            return;
        g_suite = new Suite();
        CloudBoxOptions o;
        o.local = false;
        g_suite->box.reset(cloud_box_open(o));
        // Stops here if cloud_box_open raised a fatal failure, before box() is used below.
        ASSERT_FALSE(HasFatalFailure());
        corvel_test::add_subdev(kDev, kDevMid, DEV_TYPE_CAN, 0, SERVER_REGISTERED, kDevKey);

        zarn_test::TempRoot &root = box().product.root;
        g_suite->eventbus = std::make_unique<zarn_test::Child>(
            std::vector<std::string>{ZARN_SIM_EVENTBUS, "--socket", root.at("/data/taldero/select.sock")},
            root.at("/var/eventbus.log"));
        // Waits for the simulator's line so the event client is started against a socket that is
        // already listening.
        ASSERT_TRUE(eventually([&] { return root.exists("/var/eventbus.log") && root.read("/var/eventbus.log").find("listening on") != std::string::npos; }));
        // The event client's timing is set before event_brocker_init starts the publisher.
        zarn_event_client_timing_t t{50, 50, 200, 200, 50};
        zarn_event_client_timing_set(&t);
        ASSERT_EQ(event_brocker_init(nullptr), 0);

        ASSERT_EQ(MQTT_Init(), 0);
        start_client();
    }

    // Brings the client up in a fixed order: publisher, connection, subscriptions, then the
    // keep-alive thread. The last test repeats only the first step with no connection, so
    // publishing can be tried while the client is offline.
    static void start_client()
    {
        ASSERT_EQ(mqtt_publish_init(), 0);
        ASSERT_EQ(mqtt_connect(), 0);
        ASSERT_EQ(mqtt_subscribe_init(), 0);
        ASSERT_EQ(mqtt_keep_alive_thread(), 0);
    }

    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        ASSERT_NE(g_suite, nullptr);
        test_begin(log());
    }

    // g_suite is null when SetUpTestSuite returned early; test_end is then skipped, because log()
    // would dereference it.
    void TearDown() override
    {
        if (g_suite != nullptr)
            test_end(log(), HasFailure());
    }

    static CloudBox &box() { return *g_suite->box; }
    static zarn_test::LogCapture &log() { return *g_suite->box->log; }

    // An app-side client on the simulated cloud, subscribed to every response topic at QoS 2.
    // EXPECT is used rather than ASSERT because a fatal assertion cannot return from a function
    // that returns a value. Each test passes its own client id.
    static std::unique_ptr<zarn_test::TestMqtt> cloud_peer(const char *id)
    {
        auto c = std::make_unique<zarn_test::TestMqtt>(box().cloud->uri(), id);
        EXPECT_TRUE(c->connect(kCloudUser, kCloudPsw));
        EXPECT_TRUE(c->subscribe("response/#", 2));
        return c;
    }
    // Watches "mqtt/ctrl" on the same socket path that was given to the event bus simulator in
    // SetUpTestSuite.
    static std::unique_ptr<BusWatch> bus_watch()
    {
        auto w = std::make_unique<BusWatch>(box().product.root.at("/data/taldero/select.sock"), "mqtt/ctrl");
        EXPECT_TRUE(w->ok());
        return w;
    }
};

TEST_F(SyncClient, RequestsReachTheEventBusAndAreAnsweredUnderTheirKey)
{
    auto cloud = cloud_peer("sync-app");
    auto bus = bus_watch();
    const std::string h = kHostId;
    const std::string inner = "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}";
    struct Case {
        const char *what;
        std::string topic;
        int i;
        std::string key;
        std::string answer_topic;
        std::string sub;
        std::string mid;
    } cases[] = {
        {"the host", "request/" + h, 0, kRandomKey, "response/" + h, "", "70501"},
        {"a device", "request/" + h + "/" + kDev, 0, kDevKey, "response/" + h + "/" + kDev, kDev, kDevMid},
        {"a device under the default key", "request/" + h + "/" + kDev, 1, default_key(), "response/" + h + "/" + kDev,
         kDev, kDevMid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cloud->publish(c.topic, envelope("app", c.i, inner, c.key), 1));
        // Each answer is read before the next request is sent, so every answer belongs to its
        // case.
        auto answer = cloud->wait(10s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->topic, c.answer_topic);
        EXPECT_EQ(answer->qos, 1);
        // The answer swaps the envelope's roles, with cid now the host and tcid the sender "app",
        // and it echoes i. It opens under the request's key to a 200 return with a trailing
        // newline.
        EXPECT_EQ(member_text(answer->payload, "cid"), kHostId);
        EXPECT_EQ(member_text(answer->payload, "tcid"), "app");
        EXPECT_EQ(member_text(answer->payload, "i"), std::to_string(c.i));
        EXPECT_EQ(zarn_test::open_pack(answer->payload, c.key), "{\"t\":\"ret\",\"r\":200}\n");

        // The event carries the host id as mac, the device id as sub (empty for the host), the
        // model id as mid and the request's inner JSON unchanged as plaintext.
        auto event = bus->next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->first, "mqtt/ctrl");
        EXPECT_EQ(event->second, "{\"mac\":\"" + h + "\",\"sub\":\"" + c.sub + "\",\"mid\":\"" + c.mid +
                                     "\",\"plaintext\":" + inner + "}");
    }

    // Refused requests are neither answered nor passed on: the good request after them gets
    // the first answer and the first event.
    struct Refused {
        const char *what;
        std::string topic;
        std::string payload;
        std::string log_line;
    } refused[] = {
        {"an unknown device", "request/" + h + "/ffeeddccbbaa", envelope("app", 0, inner, kDevKey),
         "ffeeddccbbaa dev is not exist"},
        {"another key", "request/" + h, envelope("app", 0, inner, kDevKey), "[Sync]:request on request/" + h + " refused"},
        {"a key kind of none", "request/" + h, envelope("app", 2, inner, kRandomKey),
         "[Sync]:request on request/" + h + " refused"},
        {"the host as sender", "request/" + h, envelope(h, 0, inner, kRandomKey), "comes from the host itself"},
        {"a deeper topic", "request/" + h + "/" + kDev + "/x", envelope("app", 0, inner, kDevKey), "names no device"},
        {"no JSON inside", "request/" + h, envelope("app", 0, "not json", kRandomKey), "holds no JSON object"},
    };
    // Each refusal is awaited through its log line, so all six are handled before the good request
    // below. Since that request's answer and event are the next ones seen, none of the six
    // produced either.
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(cloud->publish(r.topic, r.payload, 1));
        EXPECT_TRUE(eventually([&] { return log().contains(r.log_line); })) << log().text();
    }
    const std::string last = "{\"t\":\"last\"}";
    ASSERT_TRUE(cloud->publish("request/" + h, envelope("app", 0, last, kRandomKey), 1));
    auto answer = cloud->wait(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->topic, "response/" + h);
    auto event = bus->next();
    ASSERT_TRUE(event);
    EXPECT_NE(event->second.find(last), std::string::npos) << event->second;
}

TEST_F(SyncClient, ContentTheEventBusCannotTakeIsAnsweredAsAFailure)
{
    auto cloud = cloud_peer("sync-app-2");
    // With the event bus publisher stopped the content cannot be passed on, and the client answers
    // 500 instead of 200. The publisher is started again at the end for the tests that follow.
    event_brocker_stop();
    const std::string h = kHostId;
    ASSERT_TRUE(cloud->publish("request/" + h, envelope("app", 0, "{\"t\":\"cmd\"}", kRandomKey), 1));
    auto answer = cloud->wait(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(zarn_test::open_pack(answer->payload, kRandomKey), "{\"t\":\"ret\",\"r\":500}\n");
    ASSERT_EQ(event_brocker_init(nullptr), 0);
}

TEST_F(SyncClient, KeepAliveConnectsAndSubscribesAgainAfterTheBrokerComesBack)
{
    // Counted before the broker is killed, so an earlier connect cannot satisfy the wait below.
    const size_t connected = count_of(log().text(), "[Sync]:connected as");
    box().cloud->kill_now();
    EXPECT_TRUE(eventually([] { return log().contains("[Sync]:Connection lost"); }));
    box().cloud->start();
    // Reconnecting is left to the keep-alive thread from start_client; 30 s bounds how long it may
    // take once the broker is back.
    EXPECT_TRUE(eventually([&] { return count_of(log().text(), "[Sync]:connected as") > connected; }, 30s));
    EXPECT_TRUE(eventually([] { return log().contains("[Sync]:subscribed request/"); }));

    // After the reconnect the whole path works again: the request is answered with 200 and passed
    // to the event bus.
    auto cloud = cloud_peer("sync-app-3");
    auto bus = bus_watch();
    ASSERT_TRUE(cloud->publish("request/" + std::string(kHostId), envelope("app", 0, "{\"t\":\"again\"}", kRandomKey), 1));
    auto answer = cloud->wait(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(zarn_test::open_pack(answer->payload, kRandomKey), "{\"t\":\"ret\",\"r\":200}\n");
    EXPECT_TRUE(bus->next());
}

// Stops the client and starts it again without a connection: keep it the last test.
TEST_F(SyncClient, AnswersBeyondTheBoundWaitingForAConnectionAreDropped)
{
    // The settings file caps the answers kept while no connection is up at 2. It is reloaded after
    // the client is stopped and before the publisher is started again.
    mqtt_sync_stop();
    box().product.root.write("/etc/zarn/settings.json", "{\"cloud_sync_pub_list_max\": 2}");
    zarn_settings_reload();
    ASSERT_EQ(mqtt_publish_init(), 0);
    // With no connection the first two answers are queued (0) and the next two refused (-1). The
    // drop is logged once for the two refusals.
    EXPECT_EQ(mqtt_publish("test/sync/1", "{\"n\":1}", 0), 0);
    EXPECT_EQ(mqtt_publish("test/sync/2", "{\"n\":2}", 0), 0);
    EXPECT_EQ(mqtt_publish("test/sync/3", "{\"n\":3}", 0), -1);
    EXPECT_EQ(mqtt_publish("test/sync/4", "{\"n\":4}", 0), -1);
    EXPECT_EQ(count_of(log().text(), "[Sync]:2 answers wait to be sent, newest dropped"), 1u);

    // The watcher subscribes before mqtt_connect, so the queued answers sent on connecting are not
    // missed; they arrive in the order they were queued.
    auto cloud = std::make_unique<zarn_test::TestMqtt>(box().cloud->uri(), "sync-watch");
    ASSERT_TRUE(cloud->connect(kCloudUser, kCloudPsw));
    ASSERT_TRUE(cloud->subscribe("test/sync/#", 2));
    ASSERT_EQ(mqtt_connect(), 0);
    for (const char *topic : {"test/sync/1", "test/sync/2"}) {
        auto m = cloud->wait(10s);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->topic, topic);
    }
    // The burst is over: the next answer is taken, and it is the next one sent.
    EXPECT_EQ(mqtt_publish("test/sync/5", "{\"n\":5}", 0), 0);
    auto m = cloud->wait(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "test/sync/5");
    // Stops the client again, so none of it runs past the last test.
    mqtt_sync_stop();
}

} // namespace
