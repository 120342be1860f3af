// The bus bridge's local-bus client against a real mosquitto in the test's own namespaces: the
// start waits for the host random key and never logs it, the broker login falls back to the
// settings, the one publisher is "LocalPub_CAN", a named subscriber hears requests again after
// the broker restarts, and its envelopes agree with the openssl command line both ways.
#include "local_mqtt_event.h"
#include "zarn_json.h"
#include "zarn_settings.h"
#include "zarn_testbox.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using zarn_test::BoxOptions;
using zarn_test::LevelGuard;
using zarn_test::LogCapture;
using zarn_test::OpensslCli;
using zarn_test::TestBox;
using zarn_test::TestMqtt;

namespace {

// Where the bridge reads its parameters and the settings' login defaults, plus the host key and
// host id that the tests use throughout.
constexpr const char kParams[] = "/data/taldero/data/zarn_params.json";
constexpr const char kSettings[] = "/etc/zarn/settings.json";
constexpr const char kKey[] = "Kq3vB8mN2xR5tY7w";
constexpr const char kHost[] = "a1b2c3d4e5f61234";

std::string params_with(const std::string &members)
{
    // params_with("") gives {"mid":"70501"}, and params_with(key_member()) gives
    // {"mid":"70501","randomkey":"<kKey>"}.
    return "{\"mid\":\"70501\"" + (members.empty() ? "" : "," + members) + "}";
}
std::string key_member() { return std::string("\"randomkey\":\"") + kKey + "\""; }

// Checks every 50 ms, then calls pred once more after the deadline, so a condition that turns true
// at the last moment still counts.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds t = 10s)
{
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

// What the named subscriber's callback received.
struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, std::string>> got;

    // Topic and payload are copied into strings before the callback returns; waiters are notified
    // after the lock is released.
    void add(const char *topic, const char *payload)
    {
        {
            std::lock_guard<std::mutex> lk(mu);
            got.emplace_back(topic, payload);
        }
        cv.notify_all();
    }
    // Returns the oldest message first, so messages come back in arrival order; nullopt means
    // nothing came within the limit.
    std::optional<std::pair<std::string, std::string>> wait(std::chrono::milliseconds t = 15s)
    {
        std::unique_lock<std::mutex> lk(mu);
        if (!cv.wait_for(lk, t, [&] { return !got.empty(); }))
            return std::nullopt;
        auto m = got.front();
        got.pop_front();
        return m;
    }
};

// A function-local static, because on_request is a plain function pointer with no context
// argument; it outlives each test, so SetUp empties it.
Inbox &inbox()
{
    static Inbox in;
    return in;
}

void on_request(char *topic, char *payload) { inbox().add(topic, payload); }

class KestrinBus : public ::testing::Test {
protected:
    // The short key poll lets the start notice a key written mid-test well within the 5 s the
    // start test allows; the inbox is emptied of anything an earlier test left.
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        local_mqtt_key_poll_ms_set(100);
        std::lock_guard<std::mutex> lk(inbox().mu);
        inbox().got.clear();
    }
    // Stops the bridge before the box that runs its broker is released; reloading the settings
    // drops any login defaults a test wrote.
    void TearDown() override
    {
        local_mqtt_stop();
        local_mqtt_options_set(nullptr);
        box_.reset();
        zarn_settings_reload();
    }
    // Assigning destroys any earlier box, so each call starts from a fresh broker.
    TestBox &box(BoxOptions opt = {})
    {
        box_ = std::make_unique<TestBox>(opt);
        return *box_;
    }
    // The box's broker log shows the text.
    bool broker_log_shows(const std::string &text, std::chrono::milliseconds t = 10s)
    {
        return eventually([&] { return box_->mqtt().log().find(text) != std::string::npos; }, t);
    }
    // Logs in with the broker's own configured login; a failed connect is only an expectation, so
    // the peer is returned anyway.
    std::unique_ptr<TestMqtt> peer(const char *id = "peer")
    {
        auto p = std::make_unique<TestMqtt>(box_->mqtt().uri(), id);
        EXPECT_TRUE(p->connect(box_->mqtt().options().user, box_->mqtt().options().password));
        return p;
    }

    LevelGuard level_{ZARN_LOG_INFO};
    std::unique_ptr<TestBox> box_;
};

TEST_F(KestrinBus, StartWaitsForTheKeyAndNeverLogsIt)
{
    TestBox &b = box();
    b.root().write(kParams, params_with(""));
    LogCapture log;
    // Run on another thread because the service blocks until the key exists.
    auto started = std::async(std::launch::async, [] { local_mqtt_event_service(); });
    // A timeout after 1.5 s shows the service is still waiting.
    EXPECT_EQ(started.wait_for(1500ms), std::future_status::timeout) << "no key, no start";
    EXPECT_EQ(b.mqtt().log().find("LocalPub_CAN"), std::string::npos) << "nothing connects meanwhile";
    EXPECT_TRUE(log.contains("randomkey key is not exist in zarn_params.json"));

    // Rewriting the file with the key must release the waiting start within 5 s.
    b.root().write(kParams, params_with(key_member()));
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(local_mqtt_event_host_randomkey(), kKey);
    EXPECT_TRUE(log.contains("host_randomkey is ********......."));
    EXPECT_EQ(log.text().find(kKey), std::string::npos) << "the key is never printed";

    // One publisher, named as the bridge names it, with the broker's default login.
    EXPECT_TRUE(broker_log_shows("as LocalPub_CAN (p2, c0, k60, u'test')"));
    // The short window is used because checking for absence waits out the whole window.
    EXPECT_FALSE(broker_log_shows("as LocalPub_1 ", 300ms));
}

TEST_F(KestrinBus, TheKeyIsFoundInALongParameterFile)
{
    TestBox &b = box();
    // The key stands behind several kilobytes of other members.
    std::string filler = "\"note\":\"" + std::string(6000, 'x') + "\"";
    b.root().write(kParams, params_with(filler + "," + key_member()));
    // 17 bytes hold the 16-character key and its NUL; the key must be read from behind the
    // 6000-byte filler.
    char probe[17] = {};
    ASSERT_EQ(get_data_from_config("randomkey", probe, sizeof probe), 0);
    auto started = std::async(std::launch::async, [] { local_mqtt_event_service(); });
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(local_mqtt_event_host_randomkey(), kKey);
}

TEST_F(KestrinBus, BrokerLoginFallsBackToTheSettings)
{
    // File members override the settings' defaults one by one: in the third row only mqttPsw is
    // set, so the expected login is kdefault with filepw.
    const struct {
        const char *members; // besides the key
        const char *user, *password;
    } rows[] = {
        {"", "kdefault", "kpw0987"},
        {"\"mqttUser\":\"fileuser\"", "fileuser", "kpw0987"},
        {"\"mqttPsw\":\"filepw\"", "kdefault", "filepw"},
        {"\"mqttUser\":\"fileuser\",\"mqttPsw\":\"filepw\"", "fileuser", "filepw"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.members);
        BoxOptions opt;
        // The broker accepts only the expected login, so a wrong fallback makes the publish below
        // fail.
        opt.mqtt.user = r.user;
        opt.mqtt.password = r.password;
        TestBox &b = box(opt);
        b.root().write(kSettings, R"({"mqtt_user_default":"kdefault","mqtt_password_default":"kpw0987"})");
        zarn_settings_reload();
        // The comma is added only when the row has members, keeping the JSON valid.
        std::string extra = r.members[0] ? std::string(",") + r.members : "";
        b.root().write(kParams, params_with(key_member() + extra));
        // Called directly, since the key is already in the file and the start does not wait.
        local_mqtt_event_service();
        EXPECT_EQ(local_mqtt_user(), r.user);
        EXPECT_EQ(local_mqtt_password(), r.password);

        // The login is accepted: a message goes out.
        auto p = peer();
        ASSERT_TRUE(p->subscribe("login/#"));
        // A third argument of 2 builds a plain envelope, as the plain-envelope test shows.
        ASSERT_EQ(local_mqtt_event_pack_publish("login/x", "", 2, kHost, 0, "{\"a\":1}", 0), 0);
        EXPECT_TRUE(p->wait_topic("login/x", 10s));
        EXPECT_TRUE(broker_log_shows(std::string("as LocalPub_CAN (p2, c0, k60, u'") + r.user + "')"));

        // Each row ends with its own broker gone, so the next row's login is tested from scratch.
        local_mqtt_stop();
        box_.reset();
    }
}

TEST_F(KestrinBus, EnvelopesAgreeWithTheOpensslCommandLine)
{
    TestBox &b = box();
    b.root().write(kParams, params_with(key_member()));
    local_mqtt_event_service();
    OpensslCli openssl;
    auto p = peer();
    ASSERT_TRUE(p->subscribe("/jsonResponse/#"));

    // Ours, opened there.
    const std::string inner = R"({"mac":"a1b2c3d4e5f600","t":"cres","r":200})";
    const std::string topic = std::string("/jsonResponse/") + kHost + "/a1b2c3d4e5f600";
    ASSERT_EQ(local_mqtt_event_pack_publish(topic.c_str(), "a1b2c3d4e5f600", 0, kHost, 0, inner.c_str(), 0), 0);
    auto m = p->wait_topic(topic);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->retained);
    EXPECT_EQ(m->qos, 2);
    zarn_json_ptr env(cJSON_Parse(m->payload.c_str()));
    ASSERT_TRUE(env);
    // Walking cJSON's children follows the order of the members in the text, so this checks the
    // order in which they were written.
    std::vector<std::string> order;
    for (cJSON *it = env->child; it != nullptr; it = it->next)
        order.push_back(it->string);
    EXPECT_EQ(order, (std::vector<std::string>{"cid", "tcid", "uid", "t", "i", "pack"}));
    EXPECT_STREQ(cJSON_GetObjectItem(env.get(), "cid")->valuestring, "a1b2c3d4e5f600");
    EXPECT_STREQ(cJSON_GetObjectItem(env.get(), "tcid")->valuestring, kHost);
    EXPECT_STREQ(cJSON_GetObjectItem(env.get(), "t")->valuestring, "pack");
    EXPECT_EQ(cJSON_GetObjectItem(env.get(), "i")->valueint, 0);
    int status = -1;
    // The expected plaintext carries a trailing newline after the inner object.
    EXPECT_EQ(openssl.decrypt(kKey, cJSON_GetObjectItem(env.get(), "pack")->valuestring, &status), inner + "\n");
    EXPECT_EQ(status, 0);

    // Theirs, opened here: the whole inner object, or its "plaintext".
    const std::string theirs = R"({"mac":"a1b2c3d4e5f61234","sub":"a1b2c3d4e5f600","plaintext":{"opt":["Pow"],"p":[1]}})";
    const std::string sealed = std::string(R"({"cid":"","tcid":"","uid":0,"t":"pack","i":0,"pack":")") +
                               openssl.encrypt(kKey, theirs) + "\"}";
    // With false the whole opened inner object is returned; with true only its "plaintext" member.
    zarn_json_ptr whole(local_mqtt_event_pack_open(sealed.c_str(), false));
    ASSERT_TRUE(whole);
    EXPECT_STREQ(cJSON_GetObjectItem(whole.get(), "sub")->valuestring, "a1b2c3d4e5f600");
    zarn_json_ptr plain(local_mqtt_event_pack_open(sealed.c_str(), true));
    ASSERT_TRUE(plain);
    EXPECT_EQ(zarn_json_print(plain.get()), R"({"opt":["Pow"],"p":[1]})");

    // Another key does not open it.
    const std::string foreign = std::string(R"({"t":"pack","i":0,"pack":")") +
                                openssl.encrypt("0000000000000000", theirs) + "\"}";
    LogCapture log;
    // A pack sealed with another key fails to open: null is returned and the failure is logged.
    EXPECT_EQ(local_mqtt_event_pack_open(foreign.c_str(), true), nullptr);
    EXPECT_TRUE(log.contains("payload_json is null"));
}

TEST_F(KestrinBus, PlainEnvelopeCarriesTheTextUnderIZero)
{
    TestBox &b = box();
    b.root().write(kParams, params_with(key_member()));
    local_mqtt_event_service();
    auto p = peer();
    ASSERT_TRUE(p->subscribe("plain/#"));
    ASSERT_EQ(local_mqtt_event_pack_publish("plain/x", "", 2, kHost, 0, "{\"t\":\"x\"}", 0), 0);
    auto m = p->wait_topic("plain/x");
    ASSERT_TRUE(m);
    // With the third argument 2, the inner text sits unencrypted as an escaped string under
    // "pack", while "i" is still 0.
    EXPECT_EQ(m->payload, std::string(R"({"cid":"","tcid":")") + kHost +
                              R"(","uid":0,"t":"pack","i":0,"pack":"{\"t\":\"x\"}"})");

    LogCapture log;
    // An "i" value of 5 is rejected with -1 and logged; an empty topic is also rejected with -1.
    EXPECT_EQ(local_mqtt_event_pack_publish("plain/x", "", 5, kHost, 0, "{}", 0), -1);
    EXPECT_TRUE(log.contains("i value input is error 5"));
    EXPECT_EQ(local_mqtt_event_pack_publish("", "", 2, kHost, 0, "{}", 0), -1);
}

TEST_F(KestrinBus, NamedSubscriberHearsRequestsAgainAfterABrokerRestart)
{
    TestBox &b = box();
    b.root().write(kParams, params_with(key_member()));
    local_mqtt_event_service();
    const std::string filter = std::string("/jsonRequest/") + kHost + "/#";
    const char *filters[] = {filter.c_str(), "can/check"};
    // Subscribes both filters under the name "mqtt_CAN", apart from the publisher.
    local_sub_topic_3("mqtt_CAN", filters, 2, on_request);

    OpensslCli openssl;
    const std::string request = std::string(R"({"t":"pack","i":0,"pack":")") +
                                openssl.encrypt(kKey, R"({"sub":"a1b2c3d4e5f600","t":"cmd"})") + "\"}";
    const std::string topic = std::string("/jsonRequest/") + kHost + "/a1b2c3d4e5f600";
    {
        auto p = peer();
        ASSERT_TRUE(p->publish(topic, request));
    }
    auto got = inbox().wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, topic);
    // The callback is given the raw envelope, not the opened one.
    EXPECT_EQ(got->second, request);

    // The connect count taken before the restart is passed to the wait, which has up to 60 s to
    // see the subscriptions restored.
    unsigned before = local_mqtt_connect_count("mqtt_CAN");
    b.mqtt().restart();
    ASSERT_EQ(local_mqtt_wait_subscribed("mqtt_CAN", before, 60000), 0) << "subscribed again";
    {
        auto p = peer("peer2");
        ASSERT_TRUE(p->publish(topic, request));
        // Both messages should arrive, the request first, as the inbox keeps arrival order.
        ASSERT_TRUE(p->publish("can/check", "{}"));
    }
    got = inbox().wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, topic);
    zarn_json_ptr opened(local_mqtt_event_pack_open(got->second.c_str(), false));
    ASSERT_TRUE(opened);
    EXPECT_STREQ(cJSON_GetObjectItem(opened.get(), "t")->valuestring, "cmd");
    got = inbox().wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "can/check");

    // The publisher is back too.
    auto p = peer("peer3");
    ASSERT_TRUE(p->subscribe("after/#"));
    ASSERT_EQ(local_mqtt_event_pack_publish("after/restart", "", 2, kHost, 0, "{}", 0), 0);
    EXPECT_TRUE(p->wait_topic("after/restart", 60s));
}

} // namespace
