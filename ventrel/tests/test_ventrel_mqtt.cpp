// The bus client against a real mosquitto (password file, no persistence) in the test's
// namespaces: credentials from the parameter file, messages queued before the connection,
// overwrite, exact-topic dispatch, a broker restart (subscriptions come back), new credentials,
// and the process's one client with its envelope.
#include "air_aes.h"
#include "host_mqtt.h"
#include "mqtt_client.h"
#include "ventora_utils.h"
#include "ventrel_main.h"
#include "ventrel_testkit.h"
#include "zarn_json.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ventrel_test::ConfBox;
using ventrel_test::eventually;
using ventrel_test::LogLines;

namespace {

// Builds the parameter-file JSON that the client reads its broker login from. User and password
// are pasted in unescaped, so neither may hold a quote or a backslash. The randomkey here is the
// same literal that TheProcessClient uses to decrypt the envelope's pack.
std::string params(const std::string &user, const std::string &psw)
{
    return "{\"mqttUser\":\"" + user + "\",\"mqttPsw\":\"" + psw +
           "\",\"randomkey\":\"Kq3vB8mN2xR5tY7w\",\"redisPsw\":\"cueveSwo\",\"active\":1}";
}

// Collects what a subscription callback delivers as (topic, payload) pairs. Deliveries can arrive
// on another thread while the test polls size() and get(), so every access takes the mutex.
struct Received {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> items;
    // The lambda captures this, not a copy, so every callback made from one Received appends to
    // the same list.
    Callback cb()
    {
        return [this](const std::string &t, const std::string &p) {
            std::lock_guard<std::mutex> lk(lock);
            items.emplace_back(t, p);
        };
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lk(lock);
        return items.size();
    }
    // Returns a copy taken under the lock, so the caller can index it while more deliveries
    // arrive.
    std::vector<std::pair<std::string, std::string>> get()
    {
        std::lock_guard<std::mutex> lk(lock);
        return items;
    }
};

// A broker that takes connections and never answers them.
class SilentBroker {
public:
    // Listens on loopback at the given port, with SO_REUSEADDR so that a port freed just before
    // can be bound again. ok() reports whether both bind and listen succeeded; the accept thread
    // starts either way.
    explicit SilentBroker(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0;
        // Accepts each connection and holds it open without reading or writing. A client's TCP
        // connect succeeds, but its protocol handshake never gets a reply. The loop ends when
        // accept fails, which the destructor causes.
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    return;
                std::lock_guard<std::mutex> lk(lock_);
                held_.push_back(c);
            }
        });
    }
    // Shutting down the listening socket before close wakes the blocked accept4, so join returns.
    // The held sockets are closed only after the thread has stopped, so nothing is added to held_
    // during that loop.
    ~SilentBroker()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        for (int c : held_)
            close(c);
    }
    bool ok() const { return ok_; }
    // Tests poll this count to learn that a reconnect attempt has reached this listener.
    size_t accepted()
    {
        std::lock_guard<std::mutex> lk(lock_);
        return held_.size();
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::mutex lock_;
    std::vector<int> held_;
    std::thread thread_;
};

// Each test gets a fresh broker and a parameter file holding the same login the broker accepts.
// The retry and poll pauses drop to 100 ms so reconnects and credential changes show within the
// eventually() waits. TearDown puts both back to 5000 ms.
class Bus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        box_ = std::make_unique<zarn_test::TestBox>();
        conf_ = std::make_unique<ConfBox>(params("test", "907381"));
        mqttClient::setRetryPause(100ms);
        setHostParamsPollPause(100ms);
    }
    void TearDown() override
    {
        mqttClient::setRetryPause(5000ms);
        setHostParamsPollPause(5000ms);
    }
    // A second client on the same broker, used to watch or inject traffic. The counter gives each
    // one a distinct client id, because an MQTT broker drops an existing connection when a new one
    // arrives with the same id.
    std::unique_ptr<zarn_test::TestMqtt> peer(const std::string &user = "test", const std::string &psw = "907381")
    {
        auto p = std::make_unique<zarn_test::TestMqtt>(box_->mqtt().uri(), "peer-" + std::to_string(++peers_));
        EXPECT_TRUE(p->connect(user, psw));
        return p;
    }

    std::unique_ptr<zarn_test::TestBox> box_;
    std::unique_ptr<ConfBox> conf_;
    // Captures the log lines written during the test, for contains, count and text.
    LogLines log_;
    int peers_ = 0;
};

TEST_F(Bus, ConnectsOnceTheParameterFileHasCredentialsAndSendsWhatWaited)
{
    // An empty object has no mqttUser or mqttPsw, so no login can happen until the thread below
    // writes them after 300 ms. connectServer is expected to block through that wait and still
    // return 0.
    conf_->hostJson("{}");
    auto watcher = peer();
    ASSERT_TRUE(watcher->subscribe("/queued"));
    mqttClient client("ventora-t1", "127.0.0.1", 1883);
    // Published before any connection exists. The message waits in the client and is sent once it
    // is connected; the watcher receives it with QoS 2.
    client.mqtt_publish_api("/queued", "before the connection", false, 0);
    std::thread late([this] {
        std::this_thread::sleep_for(300ms);
        conf_->hostJson(params("test", "907381"));
    });
    EXPECT_EQ(client.connectServer(), 0);
    late.join();
    EXPECT_TRUE(client.getMqttClientConnectFlag());
    EXPECT_TRUE(log_.contains("ventora-t1: connect server successfully"));
    auto m = watcher->wait_topic("/queued");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->payload, "before the connection");
    EXPECT_EQ(m->qos, 2);
    EXPECT_TRUE(eventually([&] { return log_.contains("ventora-t1:clent handle publish success: before the connection--> /queued"); }));
}

TEST_F(Bus, RefusedLoginIsRetriedWithTheFilesCredentials)
{
    // Return code 5 is MQTT's not-authorized refusal. The client logs it and tries again, and a
    // later try picks up the corrected password that is written after 400 ms.
    conf_->hostJson(params("test", "wrong"));
    mqttClient client("ventora-t2", "127.0.0.1", 1883);
    std::thread fix([this] {
        std::this_thread::sleep_for(400ms);
        conf_->hostJson(params("test", "907381"));
    });
    EXPECT_EQ(client.connectServer(), 0) << "a later try takes the file's new password";
    fix.join();
    EXPECT_TRUE(log_.contains("ventora-t2:Failed to connect, return code 5"));
}

TEST_F(Bus, OverwriteKeepsOnlyTheNewestOfATopic)
{
    auto watcher = peer();
    ASSERT_TRUE(watcher->subscribe("/o"));
    ASSERT_TRUE(watcher->subscribe("/p"));
    mqttClient client("ventora-t3", "127.0.0.1", 1883);
    // Three rounds on two topics before connecting. With the third argument true, only the newest
    // /o waits, while /p keeps all three, which makes the four pending publishes checked below.
    for (const char *p : {"1", "2", "3"}) {
        client.mqtt_publish_api("/o", p, true, 0);
        client.mqtt_publish_api("/p", p, false, 0);
    }
    EXPECT_EQ(client.pendingPublishes(), 4u);
    ASSERT_EQ(client.connectServer(), 0);
    std::vector<std::string> o, p;
    // Reads until 1.5 s pass with no message, so everything the connection sent has been counted.
    while (auto m = watcher->wait(1500ms))
        (m->topic == "/o" ? o : p).push_back(m->payload);
    EXPECT_EQ(o, (std::vector<std::string>{"3"}));
    EXPECT_EQ(p, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(Bus, ExactTopicsOnly)
{
    mqttClient client("ventora-t4", "127.0.0.1", 1883);
    Received first, second, wild;
    const char *notice[] = {"/notice"};
    // Subscribing before a connection returns -1 and logs the lost connection, yet the topic is
    // kept. connectServer below subscribes /notice, and first's callback is the one that receives
    // its messages.
    EXPECT_EQ(client.mqtt_subscribe(notice, 1, first.cb()), -1) << "not connected yet";
    EXPECT_TRUE(log_.contains("ventora-t4: mqtt connect lost "));
    ASSERT_EQ(client.connectServer("test", "907381"), 0);
    EXPECT_TRUE(log_.contains("ventora-t4: /notice is been sub successfully")) << "subscribed once connected";
    const char *wildcard[] = {"/w/#"};
    // The broker accepts the wildcard filter, but the client dispatches by the exact topic string.
    // So /w/x finds no callback and is only logged, and /notice/below never reaches the /notice
    // callback.
    ASSERT_EQ(client.mqtt_subscribe(wildcard, 1, wild.cb()), 0);
    auto sender = peer();
    // A five-byte payload with an embedded NUL byte, which checks that payloads pass through at
    // their full length rather than as C strings.
    sender->publish("/notice", std::string("n\0one", 5));
    ASSERT_TRUE(eventually([&] { return first.size() == 1; }));
    EXPECT_EQ(first.get()[0].second, std::string("n\0one", 5));
    sender->publish("/notice/below", "x");
    sender->publish("/w/x", "y");
    ASSERT_TRUE(eventually([&] { return log_.contains("can't find /w/xcallback"); }));
    EXPECT_EQ(wild.size(), 0u);
    EXPECT_EQ(first.size(), 1u) << "a topic below /notice is not /notice";

    // Subscribing a topic again replaces its callback. From here "two" reaches only second, and
    // first stays at one.
    ASSERT_EQ(client.mqtt_subscribe(notice, 1, second.cb()), 0);
    sender->publish("/notice", "two");
    ASSERT_TRUE(eventually([&] { return second.size() == 1; }));
    EXPECT_EQ(first.size(), 1u);

    EXPECT_EQ(client.mqtt_unsubscribe("/notice"), 0);
    sender->publish("/notice", "three");
    // Gives any stray delivery after the unsubscribe time to show before the count is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(second.size(), 1u);
}

TEST_F(Bus, BrokerRestartBringsTheSubscriptionsBack)
{
    mqttClient client("ventora-t5", "127.0.0.1", 1883);
    Received got;
    const char *topics[] = {"/AirEvent", "/notice"};
    ASSERT_EQ(client.connectServer(), 0);
    ASSERT_EQ(client.mqtt_subscribe(topics, 2, got.cb()), 0);

    // No persistence: the restarted broker has forgotten the subscriptions. What is queued
    // while it is away leaves once the client is back (retained here, so the late subscriber
    // below still sees it).
    box_->mqtt().stop();
    // Waits until the client has noticed the loss, so /during is queued by the client rather than
    // sent at once.
    ASSERT_TRUE(eventually([&] { return !client.getMqttClientConnectFlag(); }));
    client.mqtt_publish_api("/during", "queued while the broker was away", false, 1);
    box_->mqtt().start();
    // 20 s rather than the default wait, because the broker must start again before any retry can
    // succeed.
    ASSERT_TRUE(eventually([&] { return log_.contains("mqtt client reconnect successfully"); }, 20s));
    EXPECT_TRUE(log_.contains("ventora-t5: mqtt client connect lost,rc "));
    auto sender = peer();
    ASSERT_TRUE(sender->subscribe("/during"));
    auto during = sender->wait_topic("/during", 10s);
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->payload, "queued while the broker was away");
    ASSERT_TRUE(sender->subscribe("/after"));
    client.mqtt_publish_api("/after", "sent after the restart", false, 0);
    EXPECT_TRUE(sender->wait_topic("/after", 10s).has_value());
    sender->publish("/AirEvent", "event");
    sender->publish("/notice", "notice");
    // These deliveries arrive only because the client subscribed again after reconnecting; the
    // restarted broker kept no subscriptions.
    ASSERT_TRUE(eventually([&] { return got.size() == 2; }));
    EXPECT_EQ(got.get()[0], (std::pair<std::string, std::string>{"/AirEvent", "event"}));
}

// A client that loses its broker to one that takes the connection but never answers is stuck in
// its reconnect; destroying it (a scene script's exit) still ends within a few seconds, not after
// the 30 s that a connect may wait.
TEST_F(Bus, DestroyingAClientThatConnectsToASilentBrokerEndsSoon)
{
    // Held by unique_ptr so the destructor can be run on another thread and timed.
    auto client = std::make_unique<mqttClient>("ventora-t8", "127.0.0.1", 1883);
    ASSERT_EQ(client->connectServer(), 0);
    // The reconnect after the loss goes to the silent broker.
    SilentBroker silent(1884);
    ASSERT_TRUE(silent.ok());
    client->setConnectParams("127.0.0.1", 1884);
    box_->mqtt().stop();
    ASSERT_TRUE(eventually([&] { return silent.accepted() >= 1; }, 20s)) << "the reconnect reaches the silent broker" << log_.text();
    std::atomic<bool> done{false};
    // The destructor runs on its own thread so the test can stop waiting after 15 s instead of
    // blocking. join still waits for it to finish.
    std::thread exiting([&] {
        client.reset();
        done = true;
    });
    const bool ended = eventually([&] { return done.load(); }, 15s);
    exiting.join();
    EXPECT_TRUE(ended) << "the destructor waited for the connect's time-out";
}

TEST_F(Bus, NewCredentialsInTheParameterFileLeadToANewConnection)
{
    mqttClient client("ventora-t6", "127.0.0.1", 1883);
    Received got;
    const char *topics[] = {"/notice"};
    ASSERT_EQ(client.connectServer(), 0);
    ASSERT_EQ(client.mqtt_subscribe(topics, 1, got.cb()), 0);

    // What the host does when it makes new credentials: the broker's password file and the
    // parameter file are written, then the broker is told to reread its file. The client sees
    // the parameter file first (the broker still refuses the new login) and keeps trying until
    // the broker knows it.
    const std::string pw = box_->mqtt().password_file();
    // Adds the new user to the broker's password file and deletes test, so once the broker rereads
    // the file, the old login no longer works.
    zarn_test::sh("mosquitto_passwd -b '" + pw + "' a1b2c3d4e5f61234 Np4sW0rd && mosquitto_passwd -D '" + pw + "' test");
    conf_->hostJson(params("a1b2c3d4e5f61234", "Np4sW0rd"));
    ASSERT_TRUE(eventually([&] { return log_.contains("ventora-t6: broker credentials changed, connecting again"); }));
    // Until reread, the broker still holds its old file, so the new login is refused with code 5
    // and retried.
    ASSERT_TRUE(eventually([&] { return log_.contains("ventora-t6:Failed to connect, return code 5"); }));
    box_->mqtt().reread();
    ASSERT_TRUE(eventually([&] { return log_.count("mqtt client reconnect successfully") >= 1 && client.getMqttClientConnectFlag(); }));
    // The new password must appear nowhere in the log.
    EXPECT_EQ(log_.text().find("Np4sW0rd"), std::string::npos);

    // The peer needs the new login too, because test was removed from the broker.
    auto sender = peer("a1b2c3d4e5f61234", "Np4sW0rd");
    sender->publish("/notice", "with the new login");
    ASSERT_TRUE(eventually([&] { return got.size() == 1; }));

    // A restart afterwards reconnects with the file's credentials as they are now.
    box_->mqtt().restart();
    // Clearing the log first means the wait below sees only the reconnect after this restart, not
    // the earlier one.
    log_.clear();
    ASSERT_TRUE(eventually([&] { return log_.contains("mqtt client reconnect successfully"); }, 20s));
    sender = peer("a1b2c3d4e5f61234", "Np4sW0rd");
    sender->publish("/notice", "after the restart");
    ASSERT_TRUE(eventually([&] { return got.size() == 2; }));
}

TEST_F(Bus, TheProcessClient)
{
    // Runs last in this program: the process's client lives until the program ends. The
    // controller's InitVentora makes it while another thread asks for it too; a package that
    // cannot be installed is tried the configured number of times and left in place.
    conf_->root.write(kVentoraPackage, "not a package");
    // Three install attempts with a short pause; the values are set back to 12 and 5000 after both
    // threads finish.
    setPackageRetry(3, 10);
    hostMqttSetClientId("ventora-host");
    // InitVentora and hostMqttInit race to create the process client. The single init line and
    // single connect line checked below show it is made once.
    std::thread a([] { InitVentora(); });
    std::thread b([] { hostMqttInit(); });
    a.join();
    b.join();
    setPackageRetry(12, 5000);
    // Matching the closing bracket and the line feed counts each failed attempt exactly once.
    EXPECT_EQ(log_.count("]Unzip ventora was failed\n"), 3u);
    EXPECT_TRUE(conf_->root.exists(kVentoraPackage));
    mqttClient &client = getHostMqttClient();
    EXPECT_EQ(&client, hostMqttClientPtr.load());
    EXPECT_EQ(log_.count("Mqtt 客户端初始化完成"), 1u);
    EXPECT_EQ(log_.count("ventora-host: connect server successfully"), 1u);

    Received air, notice;
    // hostMqttSub also dispatches by exact topic, so /notice/room does not reach notice.
    hostMqttSub(client, "/AirEvent", air.cb());
    hostMqttSub(client, "/notice", notice.cb());
    EXPECT_TRUE(log_.contains("订阅mqtt主题成功，topic:/AirEvent"));
    auto sender = peer();
    sender->publish("/notice/room", "below");
    sender->publish("/AirEvent", "air");
    ASSERT_TRUE(eventually([&] { return air.size() == 1; }));
    EXPECT_EQ(notice.size(), 0u);

    ASSERT_TRUE(sender->subscribe("/scene/out"));
    // hostMqttPub returns 1 here and sends a JSON envelope instead of the raw payload.
    EXPECT_EQ(hostMqttPub(client, "/scene/out", "abc", "dev01"), 1);
    auto m = sender->wait_topic("/scene/out");
    ASSERT_TRUE(m.has_value());
    zarn_json_ptr env(cJSON_Parse(m->payload.c_str()));
    ASSERT_TRUE(env);
    std::vector<std::string> names;
    for (const cJSON *i = env->child; i; i = i->next)
        names.emplace_back(i->string);
    // The envelope's keys, in order. cid equals the login user, i is 0, and tcid is the last
    // argument passed to hostMqttPub. pack decrypts with the parameter file's randomkey to the
    // payload followed by a line feed.
    EXPECT_EQ(names, (std::vector<std::string>{"cid", "i", "pack", "t", "tcid"}));
    EXPECT_STREQ(cJSON_GetObjectItem(env.get(), "cid")->valuestring, "test");
    EXPECT_EQ(cJSON_GetObjectItem(env.get(), "i")->valueint, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(env.get(), "tcid")->valuestring, "dev01");
    EXPECT_EQ(airAesDecrypt("Kq3vB8mN2xR5tY7w", cJSON_GetObjectItem(env.get(), "pack")->valuestring), "abc\n");
}

} // namespace
