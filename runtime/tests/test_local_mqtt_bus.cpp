// The local bus client against a real mosquitto in the test's own namespaces: round trips on
// both subscription paths, retained messages, per-topic order, control before status,
// reconnecting after broker restarts, the connection settings the broker sees, and no secrets
// in the log.
#include "zarn_local_mqtt.h"
#include "zarn_testbox.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using zarn_test::BoxOptions;
using zarn_test::LogCapture;
using zarn_test::TestBox;
using zarn_test::TestMqtt;

namespace {

constexpr const char kParams[] = "/data/taldero/data/zarn_params.json";
constexpr const char kKey[] = "Rk0123456789abcd";

struct Got {
    std::string tag, topic, payload;
};

// What the bus callbacks received, in order.
class Recorder {
public:
    void add(const char *tag, const char *topic, const char *payload)
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            got_.push_back({tag, topic, payload});
        }
        cv_.notify_all();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lk(mu_);
        got_.clear();
    }
    std::vector<Got> all()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return got_;
    }
    // Waits until n received messages satisfy match.
    bool wait(const std::function<bool(const Got &)> &match, size_t n = 1, std::chrono::milliseconds t = 15s)
    {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, t, [&] { return count_locked(match) >= n; });
    }
    size_t count(const std::function<bool(const Got &)> &match)
    {
        std::lock_guard<std::mutex> lk(mu_);
        return count_locked(match);
    }

private:
    size_t count_locked(const std::function<bool(const Got &)> &match)
    {
        return static_cast<size_t>(std::count_if(got_.begin(), got_.end(), match));
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Got> got_;
};

Recorder &rec()
{
    static Recorder r;
    return r;
}

void cb_a(char *topic, char *payload) { rec().add("a", topic, payload); }
void cb_b(char *topic, char *payload) { rec().add("b", topic, payload); }
void cb_q(char *topic, char *payload) { rec().add("q", topic, payload); }
void cb_q2(char *topic, char *payload) { rec().add("q2", topic, payload); }

auto is(const char *tag, const std::string &topic, const std::string &payload)
{
    return [=](const Got &g) { return g.tag == tag && g.topic == topic && g.payload == payload; };
}

int publish(const std::string &topic, const std::string &text, int retain = 0)
{
    return mqtt_event_publish(topic.c_str(), text.c_str(), static_cast<int>(text.size()), retain);
}

void subscribe3(const char *clientid, std::vector<const char *> filters, subscribe_mqtt_cb cb)
{
    local_sub_topic_3(clientid, filters.data(), static_cast<int>(filters.size()), cb);
}

std::string params(const std::string &user = "", const std::string &psw = "")
{
    std::string p = std::string("{\"randomkey\":\"") + kKey + "\"";
    if (!user.empty())
        p += ",\"mqttUser\":\"" + user + "\"";
    if (!psw.empty())
        p += ",\"mqttPsw\":\"" + psw + "\"";
    return p + "}";
}

// Waits until the broker's log holds the text.
bool log_shows(TestBox &box, const std::string &text, std::chrono::milliseconds t = 10s)
{
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
        if (box.mqtt().log().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A broker on the box's broker port that accepts every connection and reads what comes but
// never answers (no CONNACK): a client connecting to it stays mid-connect until its time-out.
class SilentBroker {
public:
    SilentBroker()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(zarn_test::MosquittoOptions().port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && pipe2(wake_, O_CLOEXEC) == 0 &&
              bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd_, 32) == 0;
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    ~SilentBroker()
    {
        if (thread_.joinable()) {
            const char x = 0;
            (void)!write(wake_[1], &x, 1);
            thread_.join();
        }
        for (int fd : {fd_, wake_[0], wake_[1]})
            if (fd >= 0)
                close(fd);
    }
    SilentBroker(const SilentBroker &) = delete;
    SilentBroker &operator=(const SilentBroker &) = delete;
    bool ok() const { return ok_; }
    // Waits until n connections have sent the first byte of an MQTT CONNECT packet.
    bool wait_connects(size_t n, std::chrono::milliseconds t)
    {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, t, [&] { return connects_ >= n; });
    }
    size_t connects()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return connects_;
    }

private:
    void run()
    {
        // [0] the wake pipe, [1] the listener, then one entry per open connection.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        std::vector<bool> heard = {false, false}; // the connection's first byte has come
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents != 0)
                break;
            if (fds[1].revents & POLLIN) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                    heard.push_back(false);
                }
            }
            for (size_t i = 2; i < fds.size();) {
                if (fds[i].revents == 0) {
                    ++i;
                    continue;
                }
                char buf[512];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    if (!heard[i] && (static_cast<unsigned char>(buf[0]) & 0xf0) == 0x10) {
                        {
                            std::lock_guard<std::mutex> lk(mu_);
                            ++connects_;
                        }
                        cv_.notify_all();
                    }
                    heard[i] = true;
                    ++i;
                    continue;
                }
                close(fds[i].fd); // the client gave the connection up
                fds.erase(fds.begin() + static_cast<long>(i));
                heard.erase(heard.begin() + static_cast<long>(i));
            }
        }
        for (size_t i = 2; i < fds.size(); ++i)
            close(fds[i].fd);
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    bool ok_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t connects_ = 0;
    std::thread thread_;
};

// Which thread destroyed each connection's library handle, in the order they went; the bus's
// hook reports there for the life of the object.
class HandleEnds {
public:
    struct End {
        std::string clientid;
        std::thread::id thread;
    };
    HandleEnds()
    {
        clear();
        local_mqtt_handle_destroyed_hook_set_for_test(record);
    }
    ~HandleEnds() { local_mqtt_handle_destroyed_hook_set_for_test(nullptr); }
    HandleEnds(const HandleEnds &) = delete;
    HandleEnds &operator=(const HandleEnds &) = delete;
    std::vector<End> all()
    {
        std::lock_guard<std::mutex> lk(mu());
        return ends();
    }

private:
    static void record(const char *clientid)
    {
        std::lock_guard<std::mutex> lk(mu());
        ends().push_back({clientid, std::this_thread::get_id()});
    }
    static void clear()
    {
        std::lock_guard<std::mutex> lk(mu());
        ends().clear();
    }
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<End> &ends()
    {
        static std::vector<End> e;
        return e;
    }
};

class LocalBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        rec().clear();
        local_mqtt_key_poll_ms_set(50);
    }
    void TearDown() override
    {
        local_mqtt_stop();
        local_mqtt_options_set(nullptr);
        box_.reset();
    }
    // The box with its broker and parameter file; the client starts unless told otherwise.
    TestBox &start(bool run_service = true, BoxOptions opt = {}, const std::string &param_text = params())
    {
        box_ = std::make_unique<TestBox>(opt);
        box_->root().write(kParams, param_text);
        if (run_service)
            local_mqtt_service();
        return *box_;
    }
    std::unique_ptr<TestMqtt> observer(const char *filter, const char *id = "observer")
    {
        auto o = std::make_unique<TestMqtt>(box_->mqtt().uri(), id);
        EXPECT_TRUE(o->connect(box_->mqtt().options().user, box_->mqtt().options().password));
        EXPECT_TRUE(o->subscribe(filter, 2));
        return o;
    }

    std::unique_ptr<TestBox> box_;
};

} // namespace

TEST(LocalBusArgs, RefusedPublishesAndSubscriptions)
{
    LogCapture cap;
    EXPECT_EQ(mqtt_event_publish("", "x", 1, 0), -1);
    EXPECT_EQ(mqtt_event_publish(nullptr, "x", 1, 0), -1);
    EXPECT_TRUE(cap.contains("topic is null or topic len is too small,sendmessage is x"));
    EXPECT_EQ(mqtt_event_publish("a/b", nullptr, 1, 0), -1);
    EXPECT_TRUE(cap.contains("sendmessage is null"));
    // No callback: nothing is connected or subscribed, and the call returns at once.
    const char *filters[] = {"x/#"};
    local_sub_topic_3("no_callback", filters, 1, nullptr);
    EXPECT_TRUE(cap.contains("clientid or callback is null"));
    EXPECT_EQ(local_mqtt_connect_count("no_callback"), 0u);
    local_mqtt_stop();
}

TEST_F(LocalBus, RoundTripsRetainedMessagesAndTheirDeletion)
{
    TestBox &box = start();
    auto obs = observer("rt/#");
    subscribe3("master_control", {"rt/live/#"}, cb_a);
    // A second call with the same client id adds its filter; its messages reach the first callback.
    subscribe3("master_control", {"rt/more"}, cb_b);
    EXPECT_EQ(local_mqtt_connect_count("master_control"), 1u);

    ASSERT_EQ(publish("rt/live/x", "hello"), 0);
    ASSERT_TRUE(rec().wait(is("a", "rt/live/x", "hello")));
    auto m = obs->wait_topic("rt/live/x");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->qos, 2) << "published at QoS 2";
    EXPECT_FALSE(m->retained);
    ASSERT_EQ(publish("rt/more", "second"), 0);
    ASSERT_TRUE(rec().wait(is("a", "rt/more", "second")));
    EXPECT_EQ(rec().count([](const Got &g) { return g.tag == "b"; }), 0u);

    // A retained message reaches a subscriber that comes later, on either path.
    ASSERT_EQ(publish("rt/kept/a", "state", 1), 0);
    ASSERT_TRUE(obs->wait_topic("rt/kept/a"));
    subscribe3("late_client", {"rt/kept/#"}, cb_b);
    ASSERT_TRUE(rec().wait(is("b", "rt/kept/a", "state")));
    mqtt_local_event_subscribe("demo_1", "rt/kept/a", cb_q);
    ASSERT_TRUE(rec().wait(is("q", "rt/kept/a", "state")));

    // delete_mqtt_retain sends an empty retained message: the broker forgets the topic.
    delete_mqtt_retain("rt/kept/a");
    auto del = obs->wait_topic("rt/kept/a");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->payload, "");
    TestMqtt fresh(box.mqtt().uri(), "fresh");
    ASSERT_TRUE(fresh.connect("test", "907381"));
    ASSERT_TRUE(fresh.subscribe("rt/kept/#", 2));
    EXPECT_FALSE(fresh.wait(1500ms)) << "nothing retained any more";
}

TEST_F(LocalBus, QueuedPathMatchesFiltersAndCallsEveryMapping)
{
    start();
    mqtt_local_event_subscribe("demo_1", "scene/create/resp", cb_q);
    mqtt_local_event_subscribe("demo_1", "scene/set/#", cb_q);
    // The same topic again: one more mapping, no new subscription; both callbacks run.
    mqtt_local_event_subscribe("demo_1", "scene/create/resp", cb_q2);
    EXPECT_EQ(local_mqtt_connect_count("demo_1"), 1u);

    ASSERT_EQ(publish("scene/create/resp", "{\"r\":200}"), 0);
    ASSERT_TRUE(rec().wait(is("q", "scene/create/resp", "{\"r\":200}")));
    ASSERT_TRUE(rec().wait(is("q2", "scene/create/resp", "{\"r\":200}")));
    ASSERT_EQ(publish("scene/set/", "base"), 0);
    ASSERT_EQ(publish("scene/set/a/b", "deep"), 0);
    ASSERT_TRUE(rec().wait(is("q", "scene/set/", "base")));
    ASSERT_TRUE(rec().wait(is("q", "scene/set/a/b", "deep")));
    EXPECT_EQ(rec().count([](const Got &g) { return g.topic == "scene/set/a/b"; }), 1u);
}

TEST_F(LocalBus, OneTopicKeepsItsQueueOrderAcrossThePool)
{
    TestBox &box = start();
    auto obs = observer("order/#");
    ASSERT_TRUE(log_shows(box, "as LocalPub_10 ")) << "the pool is connected";

    // Four producers; the queue order is recorded as it happens. Payload lengths vary: a
    // publisher paces a payload as long as its previous one by 50 ms, which is behaviour but
    // would only make this test slow.
    constexpr int kTotal = 1000;
    auto text_of = [](int n) { return "m" + std::to_string(n) + std::string(static_cast<size_t>(n % 10), '.'); };
    std::mutex order_mu;
    int seq = 0;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < kTotal / 4; ++i) {
                std::lock_guard<std::mutex> lk(order_mu);
                std::string text = text_of(seq++);
                ASSERT_EQ(publish("order/one", text), 0);
            }
        });
    // Other topics keep flowing meanwhile.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(publish("order/other" + std::to_string(i % 5), "x" + std::to_string(i)), 0);
    for (auto &p : producers)
        p.join();

    int next = 0;
    while (next < kTotal) {
        auto m = obs->wait(20s);
        ASSERT_TRUE(m) << "stopped after " << next;
        if (m->topic != "order/one")
            continue;
        ASSERT_EQ(m->payload, text_of(next)) << "out of order";
        ++next;
    }
}

TEST_F(LocalBus, ControlMessagesLeaveBeforeStatusMessages)
{
    // Queued before the pool exists, so every publisher finds both queues full.
    start(false);
    auto obs = observer("cs/#");
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(publish(i % 2 ? "cs/x/jsonStatusY" : "cs/jsonStatus/h/d" + std::to_string(i), "s" + std::to_string(i)),
                  0);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(publish("cs/ctrl/" + std::to_string(i), "c" + std::to_string(i)), 0);
    local_mqtt_service();
    std::vector<std::string> arrived;
    while (arrived.size() < 55) {
        auto m = obs->wait(20s);
        ASSERT_TRUE(m) << "after " << arrived.size();
        arrived.push_back(m->payload);
    }
    // No status is taken while a control message waits; at most nine other publishers can
    // still be finishing control messages when the first status goes out.
    auto first_status = std::find_if(arrived.begin(), arrived.end(), [](const std::string &p) { return p[0] == 's'; });
    EXPECT_GE(first_status - arrived.begin(), 41);
}

TEST_F(LocalBus, SinglePublisherFormSendsControlThenStatusInOrder)
{
    local_mqtt_options_t opt{nullptr, "LocalPub_CAN"};
    local_mqtt_options_set(&opt);
    TestBox &box = start(false);
    auto obs = observer("sp/#");
    ASSERT_EQ(publish("sp/jsonStatus/1", "s1"), 0);
    ASSERT_EQ(publish("sp/jsonStatus/2", "s2"), 0);
    ASSERT_EQ(publish("sp/jsonStatus/3", "s3"), 0);
    ASSERT_EQ(publish("sp/jsonResponse/1", "c1"), 0);
    local_mqtt_service();
    std::vector<std::string> arrived;
    while (arrived.size() < 4) {
        auto m = obs->wait(20s);
        ASSERT_TRUE(m);
        arrived.push_back(m->payload);
    }
    EXPECT_EQ(arrived, (std::vector<std::string>{"c1", "s1", "s2", "s3"}));
    EXPECT_TRUE(log_shows(box, "as LocalPub_CAN (p2, c0, k60, u'test')"));
    EXPECT_FALSE(log_shows(box, "as LocalPub_1 ", 200ms));
}

// The single-publisher form subscribes on its publisher's connection: no connection of the
// subscribing client's own, messages on the queued path (every mapping called), and the
// subscription made again when a restarted broker has forgotten it, though the publisher has
// nothing to send meanwhile.
TEST_F(LocalBus, SinglePublisherFormSubscribesOnItsOwnConnection)
{
    local_mqtt_options_t opt{nullptr, "LocalPub_CAN"};
    local_mqtt_options_set(&opt);
    TestBox &box = start();
    zarn_test::LevelGuard info(ZARN_LOG_INFO);
    LogCapture cap;
    local_sub_topic_2("can_sub", "sp2/#", cb_q);
    EXPECT_TRUE(cap.contains("sp2/# is been insered......."));
    EXPECT_TRUE(log_shows(box, "LocalPub_CAN 2 sp2/#")) << box.mqtt().log();
    EXPECT_FALSE(log_shows(box, "as can_sub ", 200ms)) << "no connection of its own";
    local_sub_topic_2("can_sub", "sp2/#", cb_q2);
    EXPECT_TRUE(cap.contains("sp2/# resubscribe!!!, only insert client sub handle list -->[can_sub]"));

    auto peer = observer("unused/#", "peer");
    ASSERT_TRUE(peer->publish("sp2/a", "hello"));
    ASSERT_TRUE(rec().wait(is("q", "sp2/a", "hello")));
    ASSERT_TRUE(rec().wait(is("q2", "sp2/a", "hello")));

    const unsigned before = local_mqtt_connect_count("LocalPub_CAN");
    ASSERT_GE(before, 1u);
    box.mqtt().restart(); // the broker forgets every session
    ASSERT_EQ(local_mqtt_wait_subscribed("LocalPub_CAN", before, 60000), 0);
    auto peer2 = observer("unused/#", "peer2");
    ASSERT_TRUE(peer2->publish("sp2/b", "after-restart"));
    EXPECT_TRUE(rec().wait(is("q", "sp2/b", "after-restart"), 1, 30s));
    EXPECT_TRUE(rec().wait(is("q2", "sp2/b", "after-restart"), 1, 30s));
}

TEST_F(LocalBus, SinglePublisherSubscriptionIsRefusedInThePoolForm)
{
    start();
    LogCapture cap;
    local_sub_topic_2("can_sub", "pool/#", cb_q);
    EXPECT_TRUE(cap.contains("no single publisher to subscribe pool/# on for [can_sub]"));
    local_sub_topic_2("can_sub", nullptr, cb_q);
    EXPECT_TRUE(cap.contains("clientid or topic is null"));
    EXPECT_EQ(local_mqtt_connect_count("can_sub"), 0u);
}

// The publishers start connecting as the service starts. A stop that comes while their first
// attempts run leaves their handles to the stop, which ends them one by one once their threads
// have left; the publishers' threads do not destroy them as they wake (the library, handed such
// a destroy while its own threads work on the connects, broke what its clients share: seen as a
// crash in a later client's subscribe and as a library thread reading a freed address). The bus
// started next, on a broker of its own, subscribes and delivers as ever.
TEST_F(LocalBus, AStopWhileThePublishersConnectLeavesTheLibrarySound)
{
    // Each connection attempt reads the broker login from the parameter file first (the
    // service's start reads it once too): its line is the sign that a publisher is connecting.
    auto attempts = [](const std::string &log) { return zarn_test::count_of(log, "mqttPsw key is not exist"); };
    for (int k = 0; k < 30; ++k) {
        SCOPED_TRACE(k);
        LogCapture log;
        start();
        // Stopped as the k % 10 + 1st publisher starts its attempt.
        const size_t wanted = static_cast<size_t>(k % 10) + 2;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (attempts(log.text()) < wanted && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_GE(attempts(log.text()), wanted) << "the publishers did not start connecting";
        local_mqtt_stop();
        box_.reset();
    }
    start();
    subscribe3("after_stops", {"stops/#"}, cb_a);
    ASSERT_EQ(publish("stops/x", "sound"), 0);
    EXPECT_TRUE(rec().wait(is("a", "stops/x", "sound")));
}

// The same stop, made certain: a broker that takes every connection and never answers keeps
// all ten publishers mid-connect when it comes. The stopping thread ends each handle, once,
// after the publishers' threads have left; a publisher woken by the stop does not destroy its
// handle itself as though its attempt had hung.
TEST_F(LocalBus, AStopWhileThePublishersConnectEndsTheirHandlesOnTheStoppingThread)
{
    SilentBroker broker;
    ASSERT_TRUE(broker.ok()) << "no listener on the broker port";
    zarn_test::TempRoot root;
    root.write(kParams, params());
    HandleEnds ends;
    local_mqtt_service();
    ASSERT_TRUE(broker.wait_connects(10, 20s)) << broker.connects() << " publishers reached the broker";

    local_mqtt_stop();
    std::vector<std::string> by_stopper, by_others, publishers;
    for (const auto &e : ends.all())
        (e.thread == std::this_thread::get_id() ? by_stopper : by_others).push_back(e.clientid);
    for (int n = 1; n <= 10; ++n)
        publishers.push_back("LocalPub_" + std::to_string(n));
    std::sort(by_stopper.begin(), by_stopper.end());
    std::sort(publishers.begin(), publishers.end());
    EXPECT_EQ(by_others, std::vector<std::string>{}) << "handles destroyed on other threads than the stopping one";
    EXPECT_EQ(by_stopper, publishers) << "handles the stopping thread destroyed: each publisher's, once";
}

TEST_F(LocalBus, TheBrokerSeesTheClientIdsKeepAliveAndNoCleanSession)
{
    TestBox &box = start();
    subscribe3("master_control", {"ids/#"}, cb_a);
    mqtt_local_event_subscribe("demo_1", "ids/q", cb_q);
    for (const char *id : {"master_control", "demo_1"})
        EXPECT_TRUE(log_shows(box, std::string("as ") + id + " (p2, c0, k60, u'test')")) << id;
    for (int n = 1; n <= 10; ++n) {
        std::string id = "LocalPub_" + std::to_string(n);
        EXPECT_TRUE(log_shows(box, "as " + id + " (p2, c0, k60, u'test')")) << id;
    }
    // Every subscription asks QoS 2.
    std::string log = box.mqtt().log();
    EXPECT_NE(log.find("ids/# (QoS 2)"), std::string::npos);
    EXPECT_NE(log.find("ids/q (QoS 2)"), std::string::npos);
}

TEST_F(LocalBus, SubscribersComeBackAfterTheBrokerRestarts)
{
    TestBox &box = start();
    subscribe3("master_control", {"re/a/#"}, cb_a);
    mqtt_local_event_subscribe("demo_1", "re/q", cb_q);

    struct Round {
        const char *name;
        std::function<void()> outage;
    };
    std::vector<Round> rounds = {
        {"restart", [&] { box.mqtt().restart(); }},
        {"kill", [&] {
             box.mqtt().kill_now();
             box.mqtt().start();
         }},
    };
    for (const auto &r : rounds) {
        SCOPED_TRACE(r.name);
        unsigned a = local_mqtt_connect_count("master_control");
        unsigned q = local_mqtt_connect_count("demo_1");
        r.outage(); // the broker forgets every session
        ASSERT_EQ(local_mqtt_wait_subscribed("master_control", a, 60000), 0);
        ASSERT_EQ(local_mqtt_wait_subscribed("demo_1", q, 60000), 0);
        std::string text = std::string("after-") + r.name;
        ASSERT_EQ(publish("re/a/1", text), 0);
        ASSERT_EQ(publish("re/q", text), 0);
        EXPECT_TRUE(rec().wait(is("a", "re/a/1", text), 1, 30s));
        EXPECT_TRUE(rec().wait(is("q", "re/q", text), 1, 30s));
    }
}

TEST_F(LocalBus, AKeptSessionIsNotSubscribedAgain)
{
    TestBox &box = start();
    subscribe3("master_control", {"keep/#"}, cb_a);
    ASSERT_EQ(publish("keep/x", "retained", 1), 0);
    ASSERT_TRUE(rec().wait(is("a", "keep/x", "retained")));
    unsigned before = local_mqtt_connect_count("master_control");

    // Another client takes the id over without cleaning the session and leaves; the broker
    // keeps the session, so our client reconnects to it and must not subscribe again (which
    // would bring the retained message a second time).
    {
        TestMqtt thief(box.mqtt().uri(), "master_control");
        ASSERT_TRUE(thief.connect("test", "907381", false));
        thief.disconnect();
    }
    ASSERT_EQ(local_mqtt_wait_subscribed("master_control", before, 60000), 0);
    ASSERT_EQ(publish("keep/y", "live"), 0);
    ASSERT_TRUE(rec().wait(is("a", "keep/y", "live"), 1, 30s)) << "the kept subscription still delivers";
    EXPECT_EQ(rec().count(is("a", "keep/x", "retained")), 1u);
}

// An attempt that failed may still have begun a session at the broker, one without the client's
// filters; a session found present after such an attempt is subscribed again. Here another
// client leaves that session in the client's name while the client waits to try again.
TEST_F(LocalBus, ASessionFoundAfterAFailedAttemptIsSubscribedAgain)
{
    TestBox &box = start();
    subscribe3("master_control", {"gap/#"}, cb_a);
    const unsigned before = local_mqtt_connect_count("master_control");
    {
        LogCapture cap;
        box.mqtt().stop();
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!cap.contains("[LOCAL]:Local Connect failed") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(cap.contains("[LOCAL]:Local Connect failed")) << cap.text();
    }
    box.mqtt().start();
    {
        TestMqtt other(box.mqtt().uri(), "master_control");
        ASSERT_TRUE(other.connect("test", "907381", false));
        other.disconnect();
    }
    ASSERT_EQ(local_mqtt_wait_subscribed("master_control", before, 60000), 0);
    ASSERT_EQ(publish("gap/x", "after the gap"), 0);
    EXPECT_TRUE(rec().wait(is("a", "gap/x", "after the gap"), 1, 30s)) << "the filter is held again";
}

TEST_F(LocalBus, WrongCredentialsAreRetriedUntilTheBrokerAcceptsThem)
{
    TestBox &box = start(true, {}, params("hub_user", "Pw-5ecret-77"));
    std::atomic<bool> done{false};
    std::thread t([&] {
        subscribe3("key_server", {"/host"}, cb_a);
        done = true;
    });
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(done) << "the broker refuses the user";
    zarn_test::sh("mosquitto_passwd -b '" + box.mqtt().password_file() + "' hub_user 'Pw-5ecret-77'");
    box.mqtt().reread();
    for (int i = 0; i < 300 && !done; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(done);
    t.join();
}

TEST_F(LocalBus, NewCredentialsInTheParameterFileAreUsedAfterTheBrokerRestarts)
{
    // What corvel does when it makes new broker credentials: write them into the parameter
    // file and the broker's password file, then restart the broker. The other programs'
    // subscribers must log in with the new ones.
    TestBox &box = start(true, {}, params("test", "907381"));
    subscribe3("mqtt_CAN", {"cred/#"}, cb_a);
    const unsigned before = local_mqtt_connect_count("mqtt_CAN");
    box.root().write(kParams, params("new_user", "Pw-N3w-0042"));
    zarn_test::sh("mosquitto_passwd -D '" + box.mqtt().password_file() + "' test");
    zarn_test::sh("mosquitto_passwd -b '" + box.mqtt().password_file() + "' new_user 'Pw-N3w-0042'");
    box.mqtt().restart();
    ASSERT_EQ(local_mqtt_wait_subscribed("mqtt_CAN", before, 60000), 0);
    TestMqtt w(box.mqtt().uri(), "cred-writer");
    ASSERT_TRUE(w.connect("new_user", "Pw-N3w-0042"));
    ASSERT_TRUE(w.publish("cred/x", "after new login", 2, false));
    EXPECT_TRUE(rec().wait(is("a", "cred/x", "after new login"), 1, 30s));
}

// The library tears its shared state down when the process's last client goes, racing with its
// own background threads (their last trace lines leave a buffer that the next set-up loses): a
// stop destroys every client of ours, and a start after it must not set the library up again.
// Each set-up announces itself to the library's trace callback.
namespace {

std::atomic<int> g_library_setups{0};

void count_setups(enum MQTTASYNC_TRACE_LEVELS, char *message)
{
    if (message != nullptr && strstr(message, "Trace Output") != nullptr)
        ++g_library_setups;
}

} // namespace

TEST_F(LocalBus, AStopAndAStartDoNotSetTheLibraryUpAgain)
{
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_FATAL);
    MQTTAsync_setTraceCallback(count_setups);
    start();
    subscribe3("master_control", {"hold/#"}, cb_a);
    const int setups = g_library_setups.load();

    local_mqtt_stop(); // every client of ours destroyed
    local_mqtt_service();
    subscribe3("master_control", {"hold/#"}, cb_a);
    ASSERT_EQ(publish("hold/x", "after the restart"), 0);
    EXPECT_TRUE(rec().wait(is("a", "hold/x", "after the restart")));
    EXPECT_EQ(g_library_setups.load(), setups) << "the library was torn down and set up again";
    MQTTAsync_setTraceCallback(nullptr);
}

TEST_F(LocalBus, NoSecretInAnyLogLine)
{
    zarn_test::LevelGuard level(ZARN_LOG_VERBOSE);
    int old_mask = log_level;
    set_LOGLEVEL(0xff);
    LogCapture cap;
    BoxOptions opt;
    opt.mqtt.user = "hub_user";
    opt.mqtt.password = "Pw-5ecret-77";
    TestBox &box = start(true, opt, params("hub_user", "Pw-5ecret-77"));
    subscribe3("master_control", {"sec/#"}, cb_a);
    mqtt_local_event_subscribe("demo_1", "sec/q", cb_q);
    ASSERT_EQ(publish("sec/a", "{\"key\":\"DevKey0123456789\",\"t\":\"x\"}"), 0);
    ASSERT_EQ(publish("sec/q", "plain"), 0);
    ASSERT_TRUE(rec().wait(is("q", "sec/q", "plain")));
    ASSERT_TRUE(rec().wait([](const Got &g) { return g.topic == "sec/a"; }));
    box.mqtt().restart();
    ASSERT_EQ(local_mqtt_wait_subscribed("master_control", 1, 60000), 0);
    // A broken parameter file is reported without its text.
    box.root().write(kParams, std::string("{\"mqttPsw\":\"Pw-5ecret-77\",\"randomkey\":\"") + kKey);
    char v[64];
    EXPECT_EQ(get_data_from_config("mqttUser", v, sizeof v), -1);
    set_LOGLEVEL(old_mask);

    std::string text = cap.text();
    EXPECT_NE(text.find("clientid have been connected --> master_control"), std::string::npos);
    EXPECT_NE(text.find("the zarn_config file haven't json data:"), std::string::npos);
    EXPECT_EQ(text.find("Pw-5ecret-77"), std::string::npos);
    EXPECT_EQ(text.find(kKey), std::string::npos);
    EXPECT_EQ(text.find("DevKey0123456789"), std::string::npos);
}
