// The cloud link in a test namespace, against the simulated cloud of cloud_testkit. The link is
// started once for the whole program (it runs for the life of a process); the dispatch and
// list tests run without it or hold its publisher, the others watch both brokers with their
// own clients.
#include "cloud/zarn_cloud_mqtt.h"
#include "cloud/zarn_cloud_rx.h"
#include "cloud/zarn_cloud_status.h"
#include "cloud/zarn_cloud_test_tool.h"
#include "cloud/zarn_dispatch_request.h"
#include "core/zarn_registry.h"
#include "core/zarn_request.h"

#include "cloud_testkit.h"
#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::count_of;
using corvel_test::eventually;
using corvel_test::seal;
using zarn_test::MqttMessage;

namespace {

using namespace cloud_test;
// Twelve-character id used as a CAN sub-device, as the target of replies and as the sender of
// statuses; tests that register it reset the registry before they end.
constexpr char kDev[] = "a1b2c3d4e5f6";

// Returns a copy of the product's default key; it seals one status case and opens the dispatch
// server's answer.
std::string default_key() { return product_get_copy(product_get_default_key); }

// Returns the decrypted "pack" of an envelope, or a marker text in its place, so a failed
// EXPECT_EQ shows whether the member was missing or did not open under the key.
std::string open_pack(const std::string &envelope, const std::string &key)
{
    // The parsed envelope is owned by zarn_json_ptr, so it is released on each return path.
    zarn_json_ptr env(cJSON_Parse(envelope.c_str()));
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
    if (pack == nullptr)
        return "<no pack>";
    // An empty result means the pack did not decrypt under this key; the wrong-key cases rely on
    // that.
    auto plain = zarn_aes_decrypt_str(key.c_str(), pack);
    return plain ? *plain : "<does not open>";
}

// Log lines that hold every one of the texts.
size_t lines_with(const std::string &log, std::initializer_list<std::string> texts)
{
    // Each line counts once, however often the texts occur on it; an empty texts list counts every
    // line. Example: log "a b\nb\n" with texts {"a","b"} gives 1.
    std::istringstream in(log);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const std::string &t : texts)
            all = all && line.find(t) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

// A device envelope as the bus peers send it.
std::string bus_envelope(const char *cid, int i, const char *tcid, const std::string &inner, const std::string &key)
{
    // Members come out in the order cid, tcid, uid, t, i, pack; the forwarding tests check that
    // order after rewriting. cid and tcid are pasted unescaped, so they must hold no quote; inner
    // may be any text because it is sealed.
    return std::string("{\"cid\":\"") + cid + "\",\"tcid\":\"" + tcid + "\",\"uid\":0,\"t\":\"pack\",\"i\":" +
           std::to_string(i) + ",\"pack\":\"" + seal(key, inner, "?") + "\"}";
}

// The envelope with a second "cid", "i" and "pack" of a sender's own after the first ones.
std::string repeat_keys(const std::string &envelope)
{
    // Cuts the envelope at its last '}' and appends the three members. Example: {"a":1} becomes
    // {"a":1,"cid":"app0001","i":1,"pack":"c3RhbGU="}. The parser then sees two copies of each of
    // those keys.
    return envelope.substr(0, envelope.rfind('}')) + R"(,"cid":"app0001","i":1,"pack":"c3RhbGU="})";
}

// A client that keeps every message it saw, so waiting for one topic loses no other.
class Observer {
public:
    // The client subscribes to "#" at QoS 2, so it receives every message on its broker. ok_ is
    // true only when both connect and subscribe succeed.
    Observer(const std::string &uri, const std::string &id, const std::string &user, const std::string &psw)
        : client_(uri, id)
    {
        ok_ = client_.connect(user, psw) && client_.subscribe("#", 2);
    }
    bool ok() const { return ok_; }
    // The first message on topic not taken before.
    std::optional<MqttMessage> take(const std::string &topic, std::chrono::milliseconds limit = 10s)
    {
        // The deadline is fixed once. Each round first scans the stored messages, then waits for
        // one more.
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The scan runs in arrival order, so the oldest untaken message on the topic is
            // returned. Messages on other topics stay stored for later calls.
            for (size_t i = 0; i < seen_.size(); ++i)
                if (!taken_[i] && seen_[i].topic == topic) {
                    taken_[i] = true;
                    return seen_[i];
                }
            // The remaining time is recomputed on each round. A burst of messages on other topics
            // therefore cannot push the total wait past the limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            // If no message comes in the remaining time, the search ends empty.
            auto m = client_.wait(left);
            if (!m)
                return std::nullopt;
            // seen_ and taken_ grow together, so index i refers to the same message in both.
            seen_.push_back(*m);
            taken_.push_back(false);
        }
    }
    // Arrival position of the first message on topic (-1: none yet).
    int position(const std::string &topic) const
    {
        // This ignores the taken flag and does not wait. Callers first take both topics so that
        // both are stored, then compare their positions.
        for (size_t i = 0; i < seen_.size(); ++i)
            if (seen_[i].topic == topic)
                return static_cast<int>(i);
        return -1;
    }
    // Marks everything that arrived so far as taken.
    void forget()
    {
        // A wait of 0ms drains only what has already been delivered. Later take calls then return
        // only newer messages, while position still counts the drained ones.
        while (auto m = client_.wait(0ms)) {
            seen_.push_back(*m);
            taken_.push_back(false);
        }
        for (size_t i = 0; i < taken_.size(); ++i)
            taken_[i] = true;
    }
    // The default is QoS 2 and not retained; the cloud-side tests pass 0 or 1 where the topic
    // calls for it.
    bool publish(const std::string &topic, const std::string &payload, int qos = 2, bool retained = false)
    {
        return client_.publish(topic, payload, qos, retained);
    }

private:
    // Each instance has its own client, so observers with different ids on one broker do not share
    // messages.
    zarn_test::TestMqtt client_;
    bool ok_ = false;
    std::vector<MqttMessage> seen_;
    std::vector<bool> taken_;
};

// ---- the suite's box ----

CloudBox *g_box = nullptr;
// Set only after service_mqtt returned 0. If that call fails, a later test tries to start the link
// again.
bool g_service_started = false;

class CloudSuite : public ::testing::Test {
protected:
    // gtest calls this once for each fixture class that derives from CloudSuite. The g_box check
    // makes all of them share one box. Outside the test namespace, g_box stays null.
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace() || g_box != nullptr)
            return;
        g_box = cloud_box_open();
        // The mere presence of the variable counts, not its value; the log sink is then set to
        // nullptr.
        if (getenv("CLOUD_TEST_RAWLOG") != nullptr)
            zarn_log_set_sink(nullptr);
    }

    // The namespace check and the g_box assertion come before test_begin, because log()
    // dereferences g_box without a check.
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        ASSERT_NE(g_box, nullptr);
        test_begin(log());
    }

    // SetUp may have stopped before a box existed, so g_box is checked here. HasFailure passes the
    // test's outcome to test_end.
    void TearDown() override
    {
        if (g_box != nullptr)
            test_end(log(), HasFailure());
    }

    // Dereferences g_box unchecked; every caller runs after SetUp's assertion.
    static zarn_test::LogCapture &log() { return *g_box->log; }
    static CloudBox &box() { return *g_box; }

    // A static void function, so gtest's ASSERT macros can be used inside it. A failed assertion
    // ends only this helper; the calling test continues.
    static void start_link()
    {
        if (g_service_started)
            return;
        ASSERT_EQ(service_mqtt(), 0);
        g_service_started = true;
        // service_mqtt returning is not enough here; the wait lasts until the link reports its
        // cloud subscriptions done, for up to 20s.
        ASSERT_TRUE(eventually([] { return cloud_mqtt_subscribed() == SUCCESS_STATE; }, 20s));
    }

    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The observer is returned even if its connection failed.
    static std::unique_ptr<Observer> local_observer(const char *id)
    {
        auto o = std::make_unique<Observer>(box().local->uri(), id, kLocalUser, kLocalPsw);
        EXPECT_TRUE(o->ok());
        return o;
    }
    // Logs in with the cloud broker's login, where the local observer uses the local one.
    static std::unique_ptr<Observer> cloud_observer(const char *id)
    {
        auto o = std::make_unique<Observer>(box().cloud->uri(), id, kCloudUser, kCloudPsw);
        EXPECT_TRUE(o->ok());
        return o;
    }

    // Registers a sub-device sealed under kDevKey, so statuses sealed with kDevKey open for it.
    // The state SERVER_UNREGISTER is passed as it stands, and callers ignore the returned ref.
    static zarn_subdev_ref add_device(const char *id, dev_type_t type)
    {
        return corvel_test::add_subdev(id, "1001", type, 0, SERVER_UNREGISTER, kDevKey);
    }
};

// ==== dispatch request ====

class Dispatch : public CloudSuite {};

TEST_F(Dispatch, RequestLineAndDefaultKeyAnswerFillTheBrokerRecord)
{
    // The observer subscribes in its constructor, before MQTT_Init publishes "/parameter", so that
    // message cannot be missed.
    auto local = local_observer("watch-dispatch");
    ASSERT_EQ(MQTT_Init(), 0);

    MQTT_Info_t info;
    MQTT_Info_get(&info);
    // The host is stored as a tcp URI built from the answered host and port, with the port also
    // kept as text.
    EXPECT_STREQ(info.host, "tcp://127.0.0.1:1884");
    EXPECT_STREQ(info.port, "1884");
    EXPECT_STREQ(info.username, kCloudUser);
    EXPECT_STREQ(info.password, kCloudPsw);
    // The dispatch server logs each request line it reads. This one names the host id and asks for
    // both broker and nlu details.
    EXPECT_TRUE(box().dispatch->log().find(std::string("request: {\"t\":\"dis\",\"mac\":\"") + kHostId +
                                           "\",\"needMqtt\":1,\"nlu\":1}\n") != std::string::npos)
        << box().dispatch->log();
    EXPECT_STREQ(product_get_nlu_host(), "127.0.0.1");
    EXPECT_EQ(product_get_nlu_port(), 1886);
    EXPECT_EQ(box().product.param_text("nluhost"), "127.0.0.1");
    EXPECT_EQ(box().product.param_number("nluport"), 1886);
    // The password appears in the log only as asterisks.
    EXPECT_TRUE(log().contains("MQTT_Info.password:********"));

    // The broker's name as the answer gave it, on "/parameter".
    auto m = local->take("/parameter");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->retained);
    // On the local bus the host is the sender, tcid is empty and "i" is 0. The dispatch server's
    // own envelope, checked below, uses "i" 1.
    EXPECT_EQ(member_text(m->payload, "cid"), kHostId);
    EXPECT_EQ(member_text(m->payload, "tcid"), "");
    EXPECT_EQ(member_text(m->payload, "i"), "0");
    EXPECT_EQ(open_pack(m->payload, kRandomKey),
              std::string("{\"mac\":\"") + kHostId +
                  "\",\"sub\":\"\",\"mid\":\"70501\",\"plaintext\":{\"cols\":[\"domain-mqtt\"],\"dat\":[\"127.0.0.1\"]}}\n");
}

// No project code reads the answer here: the raw socket plays the host's side and the openssl
// command line opens the pack.
TEST_F(Dispatch, ServerAnswersWithAPackEnvelopeUnderTheDefaultKey)
{
    // Read with an independent peer: a raw socket and the openssl command line.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDisPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    const std::string line = std::string("{\"t\":\"dis\",\"mac\":\"") + kHostId + "\",\"needMqtt\":1,\"nlu\":1}\n";
    ASSERT_EQ(send(fd, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
    std::string answer;
    char buf[1024];
    ssize_t n;
    // Reads until the server closes the connection (recv 0) or an error (recv -1). The answer is
    // therefore the server's whole output.
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<size_t>(n));
    close(fd);

    zarn_json_ptr env(cJSON_Parse(answer.c_str()));
    ASSERT_TRUE(env) << answer;
    EXPECT_EQ(member_text(answer, "t"), "pack");
    EXPECT_EQ(member_text(answer, "i"), "1");
    // status receives the command's exit status, and 0 is required before the plaintext is
    // compared.
    zarn_test::OpensslCli openssl;
    int status = -1;
    std::string plain = openssl.decrypt(default_key().c_str(), member_text(answer, "pack"), &status);
    ASSERT_EQ(status, 0);
    // The answer carries the broker's host, port and login, plus the nlu host and port that the
    // host stores in the first test.
    EXPECT_EQ(plain, std::string("{\"mqttInfo\":{\"host\":\"127.0.0.1\",\"port\":1884,\"username\":\"cloudU\","
                                 "\"password\":\"") +
                         kCloudPsw + "\"},\"nluInfo\":{\"nluHost\":\"127.0.0.1\",\"nluPort\":1886}}\n");
}

TEST_F(Dispatch, BrokerNamedByHostNameConnectsToItsAddress)
{
    // A second dispatch server on 1887, whose answer names the broker "localhost" instead of an
    // address.
    auto o = dispatch_options(1887);
    o.broker_host = "localhost";
    zarn_test::DispatchServer named(box().product.root, o);
    named.start();
    auto local = local_observer("watch-named");
    ASSERT_EQ(product_set_dis_server_info("127.0.0.1", 1887), 0);
    int rc = MQTT_Init();
    // The default server is restored before rc is asserted. A failed ASSERT returns at once and
    // would otherwise leave later tests pointed at 1887.
    product_set_dis_server_info("127.0.0.1", kDisPort);
    ASSERT_EQ(rc, 0);
    MQTT_Info_t info;
    MQTT_Info_get(&info);
    // The broker record holds the resolved address, while "/parameter" below reports the name
    // exactly as the answer gave it.
    EXPECT_STREQ(info.host, "tcp://127.0.0.1:1884");
    auto m = local->take("/parameter");
    ASSERT_TRUE(m);
    EXPECT_NE(open_pack(m->payload, kRandomKey).find("\"dat\":[\"localhost\"]"), std::string::npos);
}

TEST_F(Dispatch, FailedRunsKeepTheBrokerRecord)
{
    // A good run first, so there is a record to keep.
    ASSERT_EQ(MQTT_Init(), 0);
    MQTT_Info_t before;
    MQTT_Info_get(&before);
    zarn_cloud_second_ms_set(1);

    struct Case {
        const char *mode;     // the dispatch server's mode; "" for no server at all
        const char *password; // the login the server hands out
        const char *line;     // what the host logs
    } cases[] = {
        {"wrong-key", kCloudPsw, "[Parameters]:MQTT_Info is NULL"},
        {"garbage", kCloudPsw, "[Parameters]:MQTT_Info is NULL"},
        {"silent", kCloudPsw, "[Parameters]:Data receivied from DisServes"},
        {"", kCloudPsw, "[Parameters]:close socket and reinitiate the connection"},
        {"answer", "Pw_30_characters_is_far_too_long!", "login of the dispatch answer is too long"},
    };
    // Each case gets a fresh port from 1891 to 1895, so a server started by one case cannot answer
    // for another. The "" case finds nothing listening on its port.
    int port = 1890;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode[0] ? c.mode : "no server");
        // The no-server case still passes "answer" as the mode, but no server is ever started with
        // those options.
        auto o = dispatch_options(++port, kCloudPort, c.mode[0] ? c.mode : "answer");
        o.password = c.password;
        std::unique_ptr<zarn_test::DispatchServer> server;
        if (c.mode[0] != '\0') {
            server = std::make_unique<zarn_test::DispatchServer>(box().product.root, o);
            server->start();
        }
        // Cleared per case, so the expected line must come from this run of MQTT_Init.
        log().clear();
        ASSERT_EQ(product_set_dis_server_info("127.0.0.1", static_cast<uint16_t>(port)), 0);
        EXPECT_EQ(MQTT_Init(), -1);
        EXPECT_TRUE(log().contains(c.line)) << log().text();
        MQTT_Info_t after;
        MQTT_Info_get(&after);
        // memcmp of the whole struct: a failed run must leave every byte of the earlier record
        // unchanged.
        EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
        if (strcmp(c.mode, "silent") == 0) {
            // The first exchange and 20 more, then the run gives up.
            EXPECT_EQ(zarn_test::sh("grep -c '^request: {' " + box().product.root.at("/var/" + o.name + ".log")),
                      "21\n");
        }
    }
    // Points the host back at the default dispatch server for the tests that follow.
    product_set_dis_server_info("127.0.0.1", kDisPort);
    zarn_cloud_second_ms_set(200);
    // Over-long passwords never reach the log either.
    EXPECT_FALSE(log().contains("Pw_30_characters"));
}

TEST_F(Dispatch, WaitsForTheDispatchHostAndRetriesUntilAServerAnswers)
{
    zarn_cloud_second_ms_set(5);
    // An empty dispatch host: the run has to wait for one to be set.
    ASSERT_EQ(product_set_dis_server_info("", 1899), 0);
    ASSERT_STREQ(product_get_dis_host(), "");
    // get_paras_from_dis runs on its own thread. The join below returns only once a run succeeds.
    std::thread run(get_paras_from_dis);
    // find and rfind differ only when the text occurs at least twice, since one occurrence or none
    // gives equal results. This checks that the run asked for the host more than once while it was
    // empty.
    EXPECT_TRUE(eventually([] { return log().text().find("[Parameters]:Getting dis region") !=
                                       log().text().rfind("[Parameters]:Getting dis region"); }));
    // A host with nothing behind its port: the runs fail and are repeated...
    product_set_dis_server_info("127.0.0.1", 1899);
    EXPECT_TRUE(eventually([] { return log().contains("[Parameters]:close socket and reinitiate the connection"); }));
    // ...until a server answers.
    zarn_test::DispatchServer late(box().product.root, dispatch_options(1899));
    late.start();
    run.join();
    // The late server logged a request, so the run that ended the join reached it.
    EXPECT_NE(late.log().find("request: "), std::string::npos);
    product_set_dis_server_info("127.0.0.1", kDisPort);
    zarn_cloud_second_ms_set(200);
}

// ==== publish lists ====

class CloudLists : public CloudSuite {
protected:
    void SetUp() override
    {
        CloudSuite::SetUp();
        // While the publisher is held, entries stay in the lists, where the snapshots can see
        // them.
        cloud_mqtt_publisher_hold(true);
        cloud_mqtt_lists_clear();
    }
    void TearDown() override
    {
        // The lists are cleared before the hold is released, so nothing this test queued is sent
        // to the cloud broker.
        cloud_mqtt_lists_clear();
        cloud_mqtt_publisher_hold(false);
        CloudSuite::TearDown();
    }
    static int put(const std::string &topic, const std::string &payload, int qos = 1, int retained = 0)
    {
        // The payload's own size is passed as its length, so these payloads hold no NUL.
        return mqtt_publish_api(topic.c_str(), payload.c_str(), static_cast<int>(payload.size()), qos, retained);
    }
};

TEST_F(CloudLists, StatusListHoldsAtMost5000DroppingTheNewestWaiting)
{
    const std::string base = std::string("jsonStatus/") + kHostId + "/";
    char id[16];
    // Runs n from 0 to 5000 inclusive: 5001 puts, one over the limit.
    for (int n = 0; n <= 5000; ++n) {
        // "dev" plus nine digits makes 12 characters, which fits id[16] with its terminator. Each
        // n gets its own topic, so no two entries merge.
        snprintf(id, sizeof id, "dev%09d", n);
        // The put whose entry is skipped still returns 0.
        ASSERT_EQ(put(base + id, "s" + std::to_string(n)), 0);
    }
    auto status = cloud_mqtt_list_snapshot(true);
    ASSERT_EQ(status.size(), 5000u);
    EXPECT_EQ(status.front().payload, "s0");
    EXPECT_EQ(status[4998].payload, "s4998");
    EXPECT_EQ(status.back().payload, "s5000"); // s4999, the newest before the last call, went
    EXPECT_TRUE(log().contains("status queue size more than 5000,last one is skipped"));
    // Statuses for a device topic go only to the status list (snapshot true), never to the control
    // list (false).
    EXPECT_TRUE(cloud_mqtt_list_snapshot(false).empty());
}

TEST_F(CloudLists, OneWaitingStatusPerExactDeviceTopic)
{
    const std::string base = std::string("jsonStatus/") + kHostId + "/";
    ASSERT_EQ(put(base + "aabbccddeeff01", "channel-1"), 0);
    ASSERT_EQ(put(base + "aabbccddeeff", "first"), 0);
    ASSERT_EQ(put(base + "aabbccddeeff", "second"), 0);
    auto status = cloud_mqtt_list_snapshot(true);
    // The two puts on "aabbccddeeff" leave one entry carrying the later payload.
    ASSERT_EQ(status.size(), 2u);
    // A 12-character id and the 14-character id of one of its channels are two devices.
    EXPECT_EQ(status[0].topic, base + "aabbccddeeff01");
    EXPECT_EQ(status[0].payload, "channel-1");
    EXPECT_EQ(status[1].topic, base + "aabbccddeeff");
    EXPECT_EQ(status[1].payload, "second");

    // The same rule through the status forwarding: two statuses of one device leave one.
    add_device(kDev, DEV_TYPE_CAN);
    // The bus topic starts with "/" and the list topic does not; the check at 426 expects the form
    // without it.
    std::string topic = std::string("/jsonStatus/") + kHostId + "/" + kDev;
    for (int pow : {0, 1}) {
        std::string env = bus_envelope(kDev, 0, kHostId, "{\"t\":\"dat\",\"opt\":[\"Pow\"],\"p\":[" +
                                                             std::to_string(pow) + "]}",
                                       kDevKey);
        // Calls the bus handler directly, with no broker in between. std::string::data() gives a
        // writable char* since C++17.
        mqtt_event_callback(topic.data(), env.data());
    }
    status = cloud_mqtt_list_snapshot(true);
    // Three entries: the two from above plus one for kDev. The status with Pow 0 was replaced by
    // the one with Pow 1.
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[2].topic, base + kDev);
    // The waiting entry is already rekeyed to kRandomKey, with "opt" renamed to "cols" and "p" to
    // "dat".
    EXPECT_EQ(open_pack(status[2].payload, kRandomKey), "{\"t\":\"dat\",\"cols\":[\"Pow\"],\"dat\":[1]}\n");
    // Removes the registered device so later tests start from an empty registry.
    product_registry_reset_for_test();
}

TEST_F(CloudLists, RoutingAndLimits)
{
    const std::string h = kHostId;
    struct Case {
        std::string topic;
        int qos, retained;
        int rc;
        int list; // 0 control, 1 status, -1 none
        int want_qos, want_retained;
    } cases[] = {
        {"jsonStatus/" + h, 1, 0, 0, 0, 1, 0},          // the host's own status
        {"jsonStatus/" + h + "/" + kDev, 1, 0, 0, 1, 1, 0},
        {"response/" + h + "/" + kDev, 1, 0, 0, 0, 1, 0},
        {"connect/" + h, 1, 1, 0, 0, 1, 1},
        {"response/" + h, 7, 2, 0, 0, 2, 0},           // qos above 2 becomes 2; only 1 retains
        {"response/" + std::string(63 - 9, 'x'), 1, 0, 0, 0, 1, 0},
        {"response/" + std::string(64 - 9, 'x'), 1, 0, -1, -1, 0, 0}, // a cut topic would be another topic
    };
    // "response/" is 9 characters, so the last two rows are topics of 63 and 64 characters. The
    // 63-character topic is queued; the 64-character one returns -1 and is queued nowhere.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.topic);
        // Cleared per case, so each snapshot holds at most the one entry of this case.
        cloud_mqtt_lists_clear();
        EXPECT_EQ(put(c.topic, "payload", c.qos, c.retained), c.rc);
        auto control = cloud_mqtt_list_snapshot(false);
        auto status = cloud_mqtt_list_snapshot(true);
        EXPECT_EQ(control.size(), c.list == 0 ? 1u : 0u);
        EXPECT_EQ(status.size(), c.list == 1 ? 1u : 0u);
        if (c.list >= 0) {
            const mqtt_pub_msg_t &m = c.list == 0 ? control[0] : status[0];
            EXPECT_EQ(m.topic, c.topic);
            EXPECT_EQ(m.qos, c.want_qos);
            EXPECT_EQ(m.retain_flag, c.want_retained);
            EXPECT_EQ(m.payload, "payload");
        }
    }
    // A null topic, a null payload and a length of 0 are each refused.
    EXPECT_EQ(mqtt_publish_api(nullptr, "x", 1, 1, 0), -1);
    EXPECT_EQ(mqtt_publish_api("response/x", nullptr, 1, 1, 0), -1);
    EXPECT_EQ(mqtt_publish_api("response/x", "x", 0, 1, 0), -1);
    // The host's own status is never merged.
    cloud_mqtt_lists_clear();
    put("jsonStatus/" + h, "a");
    put("jsonStatus/" + h, "b");
    // Two puts on the host's own status topic leave two control entries, where a device topic
    // would leave one.
    EXPECT_EQ(cloud_mqtt_list_snapshot(false).size(), 2u);
}

TEST_F(CloudLists, ControlEntriesLeaveBeforeWaitingStatus)
{
    const std::string h = kHostId;
    put("jsonStatus/" + h + "/dev000000001", "status-1");
    put("jsonStatus/" + h + "/dev000000002", "status-2");
    put("response/" + h + "/" + kDev, "reply");
    std::vector<std::string> order;
    mqtt_pub_msg_t m;
    // Takes entries until both lists are empty. The control list is emptied first even though its
    // entry was put last.
    while (cloud_mqtt_list_take(&m))
        order.push_back(m.payload);
    EXPECT_EQ(order, (std::vector<std::string>{"reply", "status-1", "status-2"}));
}

// ==== the running link ====

class CloudLink : public CloudSuite {};

TEST_F(CloudLink, ConnectsWithItsClientIdAndSubscribesTheFourTopics)
{
    // This observer subscribes before start_link, so when this test is the one that starts the
    // link, the first "mqtt/connect" state is kept.
    auto local = local_observer("watch-connect");
    start_link();
    // service_mqtt returned only once the local status subscription stood.
    EXPECT_TRUE(eventually([] { return box().local->log().find("cloud_mqtt 2 /jsonStatus/#") != std::string::npos; }))
        << box().local->log();

    const std::string clog = box().cloud->log();
    // The first connection shows c1. Reconnections checked in later tests show c0.
    EXPECT_NE(clog.find(std::string("as ") + kClientId + " (p2, c1, k60, u'cloudU')"), std::string::npos) << clog;
    const std::string h = kHostId;
    // The "time" topic is subscribed at QoS 0, the other three at QoS 2.
    for (const std::string &sub : {std::string(kClientId) + " 2 request/" + h + "/#", std::string(kClientId) + " 0 time",
                                   std::string(kClientId) + " 2 airManageDevice/" + h,
                                   std::string(kClientId) + " 2 thirdRoomMap/" + h + "/opple"})
        EXPECT_NE(clog.find(sub), std::string::npos) << sub;

    // The connection state on the local bus: 1 once subscribed.
    auto m = local->take("mqtt/connect", 20s);
    ASSERT_TRUE(m);
    EXPECT_EQ(member_text(m->payload, "cid"), kHostId);
    // Here tcid is the host itself, while "/parameter" leaves it empty.
    EXPECT_EQ(member_text(m->payload, "tcid"), kHostId);
    EXPECT_EQ(open_pack(m->payload, kRandomKey),
              std::string("{\"mac\":\"") + kHostId +
                  "\",\"sub\":\"\",\"mid\":\"70501\",\"plaintext\":{\"cols\":[\"connect\"],\"dat\":[1]}}\n");
}

TEST_F(CloudLink, DeviceStatusReachesTheCloudRekeyedAndRenamed)
{
    start_link();
    // Starts from an empty registry, so only the two devices added here exist.
    product_registry_reset_for_test();
    add_device(kDev, DEV_TYPE_CAN);
    // A UDP device: its status is dropped even though it is registered.
    add_device("0a0b0c0d0e0f", DEV_TYPE_UDP);
    auto local = local_observer("status-sender");
    auto cloud = cloud_observer("status-watch");
    const std::string h = kHostId;
    const std::string dk = default_key();
    const std::string inner = "{\"mid\":\"1001\",\"t\":\"dat\",\"opt\":[\"Pow\",\"Mod\"],\"p\":[1,3],\"r\":200}";
    // "mid" is dropped, "t" and "r" keep their order, and the renamed lists "cols" and "dat" come
    // last.
    const std::string forwarded = "{\"t\":\"dat\",\"r\":200,\"cols\":[\"Pow\",\"Mod\"],\"dat\":[1,3]}";

    struct Case {
        std::string local_topic;
        std::string envelope;
        std::string cloud_topic; // "" when it must be dropped
        std::string log_line;    // what the drop logs
    } cases[] = {
        {"/jsonStatus/" + h + "/" + kDev, bus_envelope(kDev, 0, kHostId, inner, kDevKey), "jsonStatus/" + h + "/" + kDev, ""},
        {"/fakeStatus/" + h + "/" + kDev, bus_envelope(h.c_str(), 0, kDev, inner, kRandomKey), "jsonStatus/" + h + "/" + kDev, ""},
        {"/jsonStatus/" + h + "/" + kDev, bus_envelope(kDev, 1, kHostId, inner, dk), "jsonStatus/" + h + "/" + kDev, ""},
        {"/jsonStatus/" + h, bus_envelope(h.c_str(), 0, kHostId, inner, kRandomKey), "jsonStatus/" + h, ""},
        {"/jsonStatus/" + h + "/ffeeddccbbaa", bus_envelope("ffeeddccbbaa", 0, kHostId, inner, kDevKey), "",
         "ffeeddccbbaa dev is not exist or dev_type is udp"},
        {"/jsonStatus/" + h + "/0a0b0c0d0e0f", bus_envelope("0a0b0c0d0e0f", 0, kHostId, inner, kDevKey), "",
         "0a0b0c0d0e0f dev is not exist or dev_type is udp"},
        {"/jsonStatus/" + h + "/" + kDev, bus_envelope(kDev, 0, kHostId, inner, "Wrong_Key_000000"), "",
         "mqtt aes decrypt fail"},
        // Repeated envelope keys: the first copies are read, and no copy of the sender's own goes on.
        {"/jsonStatus/" + h + "/" + kDev, repeat_keys(bus_envelope(kDev, 0, kHostId, inner, kDevKey)),
         "jsonStatus/" + h + "/" + kDev, ""},
    };
    // The rows cover: the device's own key, a host-sent "/fakeStatus" aimed at the device, "i" 1
    // under the default key, the host's own status, an unregistered device, a UDP device, a wrong
    // key, and repeated envelope keys. The first four and the last reach the cloud.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.local_topic + " " + c.envelope);
        // Cleared per case, so a drop line must come from this row's message.
        log().clear();
        ASSERT_TRUE(local->publish(c.local_topic, c.envelope));
        if (c.cloud_topic.empty()) {
            // For dropped rows, only the log line is awaited; nothing is checked at the cloud.
            EXPECT_TRUE(eventually([&] { return log().contains(c.log_line); })) << log().text();
            continue;
        }
        auto m = cloud->take(c.cloud_topic, 10s);
        ASSERT_TRUE(m);
        // Forwarded statuses arrive at QoS 2, whatever QoS the bus message had.
        EXPECT_EQ(m->qos, 2);
        // The other members keep their order; then the new pack, the host as sender, "i" 0.
        zarn_json_ptr env(cJSON_Parse(m->payload.c_str()));
        ASSERT_TRUE(env);
        std::vector<std::string> members;
        for (const cJSON *it = env->child; it != nullptr; it = it->next)
            members.push_back(it->string);
        EXPECT_EQ(members, (std::vector<std::string>{"tcid", "uid", "t", "pack", "cid", "i"}));
        EXPECT_EQ(member_text(m->payload, "cid"), kHostId);
        EXPECT_EQ(member_text(m->payload, "i"), "0");
        EXPECT_EQ(open_pack(m->payload, kRandomKey), forwarded + "\n");
    }
    // Retained at the cloud: a late reader still gets the newest status.
    auto late = cloud_observer("status-late");
    auto kept = late->take("jsonStatus/" + h + "/" + kDev, 5s);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->retained);
    product_registry_reset_for_test();
}

TEST_F(CloudLink, StatusCarryingColsAndDatReachesTheCloudWithOneOfEach)
{
    start_link();
    product_registry_reset_for_test();
    // A mesh light of its own, so no status another test left retained at the cloud comes first.
    const char *light = "fc0000000005";
    add_device(light, DEV_TYPE_FASTCON);
    auto local = local_observer("cols-sender");
    auto cloud = cloud_observer("cols-watch");
    const std::string topic = "/jsonStatus/" + std::string(kHostId) + "/" + light;
    const std::string cloud_topic = "jsonStatus/" + std::string(kHostId) + "/" + light;
    struct Case {
        const char *what;
        std::string inner;
        std::string forwarded;
    } cases[] = {
        // The mesh component's status: both forms side by side.
        {"both forms", R"({"t":"dat","opt":["Pow","Lum"],"p":[1,40],"cols":["Pow","Lum"],"dat":[1,40],"mid":"70314","r":200})",
         R"({"t":"dat","r":200,"cols":["Pow","Lum"],"dat":[1,40]})"},
        // Only the cloud form: kept as it stands, in its place.
        {"cloud form only", R"({"t":"dat","cols":["Pow"],"dat":[0],"mid":"70314","r":200})",
         R"({"t":"dat","cols":["Pow"],"dat":[0],"r":200})"},
        // One of each form: the renamed member is the only one of its name.
        {"mixed", R"({"t":"dat","cols":["Pow"],"p":[1],"dat":[7]})", R"({"t":"dat","cols":["Pow"],"dat":[1]})"},
        // Repeated keys, which the parser keeps: every copy goes, the first list is the one renamed.
        {"repeated mid", R"({"mid":"1","mid":"2","opt":["a"],"p":[1]})", R"({"cols":["a"],"dat":[1]})"},
        {"repeated lists", R"({"t":"dat","opt":["Pow"],"opt":["Lum"],"p":[1],"MID":"3","p":[40],"Opt":[]})",
         R"({"t":"dat","cols":["Pow"],"dat":[1]})"},
        // Only the cloud form, repeated: the first of each stays in its place.
        {"repeated cloud form", R"({"t":"dat","cols":["Pow"],"dat":[1],"cols":["Lum"],"r":200,"Dat":[40],"dat":[]})",
         R"({"t":"dat","cols":["Pow"],"dat":[1],"r":200})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(local->publish(topic, bus_envelope(light, 0, kHostId, c.inner, kDevKey)));
        auto m = cloud->take(cloud_topic, 10s);
        ASSERT_TRUE(m);
        const std::string plain = open_pack(m->payload, kRandomKey);
        EXPECT_EQ(plain, c.forwarded + "\n");
        zarn_json_ptr status(cJSON_Parse(plain.c_str()));
        ASSERT_TRUE(status);
        // cJSON keeps repeated keys as separate children, so walking every child counts each copy.
        // Exactly one "cols" and one "dat" must be left.
        int cols = 0, dat = 0;
        for (const cJSON *it = status->child; it != nullptr; it = it->next) {
            cols += strcmp(it->string, "cols") == 0 ? 1 : 0;
            dat += strcmp(it->string, "dat") == 0 ? 1 : 0;
        }
        EXPECT_EQ(cols, 1);
        EXPECT_EQ(dat, 1);
    }
    product_registry_reset_for_test();
}

TEST_F(CloudLink, WaitingReplyIsSentBeforeWaitingStatus)
{
    start_link();
    auto cloud = cloud_observer("order-watch");
    // Drops whatever the new subscription delivered first, such as retained messages, so that
    // positions compare only this test's two messages.
    cloud->forget();
    const std::string h = kHostId;
    const std::string status_topic = "jsonStatus/" + h + "/dev000000007";
    const std::string reply_topic = "response/" + h + "/" + kDev;
    // While held, both messages wait in the lists: the status first, the reply second.
    cloud_mqtt_publisher_hold(true);
    mqtt_publish_api(status_topic.c_str(), "{\"s\":7}", 7, 1, 0);
    mqtt_publish_api(reply_topic.c_str(), "{\"r\":1}", 7, 1, 0);
    cloud_mqtt_publisher_hold(false);
    // Both messages are taken before their positions are compared, because position only looks at
    // messages already stored.
    ASSERT_TRUE(cloud->take(status_topic));
    ASSERT_TRUE(cloud->take(reply_topic));
    // One publisher, one subscription: the reader sees them in the order they were sent.
    EXPECT_LT(cloud->position(reply_topic), cloud->position(status_topic));
}

TEST_F(CloudLink, CloudRequestsBecomeRequestRecords)
{
    start_link();
    auto cloud = cloud_observer("request-sender");
    auto local = local_observer("request-watch");
    const std::string h = kHostId;
    request_type_t rec;
    // Drains records left by earlier tests, with a timeout of 0; the loop ends on the first
    // nonzero result.
    while (zarn_request_queue_recv_for(&rec, 0) == 0) {
    }

    // For a device: queued with the device id as context, nothing on the local bus.
    const std::string dev_req = bus_envelope("app", 0, kDev, "{\"t\":\"cmd\"}", kDevKey);
    ASSERT_TRUE(cloud->publish("request/" + h + "/" + kDev, dev_req));
    ASSERT_EQ(zarn_request_queue_recv_for(&rec, 10000), 0);
    // A device request is queued as it arrived, needing a parse, with no socket fd or topic and
    // the device id as its context.
    EXPECT_EQ(rec.data_type, DATA_TYPE_NEED_PARSE);
    EXPECT_EQ(rec.data, dev_req);
    EXPECT_EQ(rec.sockinfo.type, SOCKET_CONNECT_TYPE_MQTT);
    EXPECT_EQ(rec.sockinfo.fd, ZARN_SOCKET_INVALID_FD);
    EXPECT_STREQ(rec.sockinfo.topic, "");
    ASSERT_TRUE(std::holds_alternative<std::string>(rec.ctx));
    EXPECT_EQ(std::get<std::string>(rec.ctx), kDev);

    // For the host: shown on "/jsonRequest/<host>" with the host as sender, and queued.
    const std::string host_req = bus_envelope("app", 0, kHostId, "{\"t\":\"Utm\"}", kRandomKey);
    ASSERT_TRUE(cloud->publish("request/" + h, host_req));
    ASSERT_EQ(zarn_request_queue_recv_for(&rec, 10000), 0);
    EXPECT_EQ(rec.data, host_req);
    // A host request is queued with the host id as its context, and is also shown on the local
    // bus.
    EXPECT_EQ(std::get<std::string>(rec.ctx), h);
    auto shown = local->take("/jsonRequest/" + h);
    ASSERT_TRUE(shown);
    EXPECT_EQ(member_text(shown->payload, "cid"), kHostId);
    EXPECT_EQ(member_text(shown->payload, "pack"), member_text(host_req, "pack"));
    // Waits 200ms for a second showing; a device request showing up here would be one.
    EXPECT_FALSE(local->take("/jsonRequest/" + h, 200ms)) << "the device request was shown locally";

    // 1984 characters are handled, 1985 dropped.
    for (size_t size : {size_t{1985}, size_t{1984}}) {
        // The closing '}' is replaced by a "pad" member. Example: for size 1984, the p count is
        // 1984 minus the prefix length minus 2, and the final "} adds those 2 back.
        std::string padded = dev_req.substr(0, dev_req.size() - 1) + ",\"pad\":\"";
        padded += std::string(size - padded.size() - 2, 'p') + "\"}";
        ASSERT_EQ(padded.size(), size);
        ASSERT_TRUE(cloud->publish("request/" + h + "/" + kDev, padded));
    }
    ASSERT_EQ(zarn_request_queue_recv_for(&rec, 10000), 0);
    EXPECT_EQ(rec.data.size(), 1984u);
    EXPECT_TRUE(log().contains("[Subscribe]:message->payloadlen > sizeof(rx_msg.payload):1985"));
    // No third record arrives within 200ms, so the 1985-character request left nothing in the
    // queue.
    EXPECT_NE(zarn_request_queue_recv_for(&rec, 200), 0);
}

TEST_F(CloudLink, TimeCalibratesOnceAndOnlyThroughTheStub)
{
    start_link();
    auto cloud = cloud_observer("time-sender");
    const std::string commands = box().product.root.at("/var/commands.log");
    const time_t before = time(nullptr);
    // A calibration state of 0 makes the next time message count as the first.
    product_set_time_calibration(0);
    ASSERT_TRUE(cloud->publish("time", "{\"time\":\"2031-05-06 07:08:09\"}", 0));
    // The clock is set through the product stub's command log, never on the machine itself.
    EXPECT_TRUE(eventually([&] { return box().product.commands().find("timedatectl set-time 2031-05-06 07:08:09") !=
                                        std::string::npos; }))
        << box().product.commands();
    // The state becomes 2 after a time message has been applied.
    EXPECT_TRUE(eventually([] { return product_get_time_calibration() == 2; }));
    // Calibrated: a later time changes nothing.
    ASSERT_TRUE(cloud->publish("time", "{\"time\":\"2032-01-01 00:00:00\"}", 0));
    EXPECT_TRUE(eventually([] { return log().contains("the system time is calibrated!"); }));
    // The second time never reaches the command log.
    EXPECT_EQ(box().product.commands().find("2032-01-01"), std::string::npos);
    // The machine's clock is the machine's.
    EXPECT_LT(time(nullptr) - before, 600);
}

TEST_F(CloudLink, AirEventsAndRoomMapsArePassedOn)
{
    start_link();
    auto cloud = cloud_observer("pass-sender");
    auto local = local_observer("pass-watch");
    const std::string h = kHostId;

    const std::string air = "{\"t\":\"airManage\",\"op\":\"add\",\"sub\":\"ac01\"}";
    ASSERT_TRUE(cloud->publish("airManageDevice/" + h, air));
    // The air event is rekeyed to kRandomKey on "/AirEvent", with the host as sender and an empty
    // tcid.
    auto m = local->take("/AirEvent");
    ASSERT_TRUE(m);
    EXPECT_EQ(member_text(m->payload, "cid"), kHostId);
    EXPECT_EQ(member_text(m->payload, "tcid"), "");
    EXPECT_EQ(open_pack(m->payload, kRandomKey), air + "\n");

    const std::string map = "{\"rooms\":[{\"id\":1,\"name\":\"hall\"}]}";
    // The map arrives as a bare pack sealed with kRandomKey. Locally it is wrapped with the host's
    // mac and a fixed mid.
    ASSERT_TRUE(cloud->publish("thirdRoomMap/" + h + "/opple", "{\"pack\":\"" + seal(kRandomKey, map, "?") + "\"}"));
    m = local->take("roomMap/opple");
    ASSERT_TRUE(m);
    EXPECT_EQ(open_pack(m->payload, kRandomKey),
              std::string("{\"mac\":\"") + kHostId + "\",\"sub\":\"\",\"mid\":\"70501\",\"plaintext\":" + map + "}\n");

    // A map under another key goes nowhere.
    ASSERT_TRUE(cloud->publish("thirdRoomMap/" + h + "/opple", "{\"pack\":\"" + seal(kDevKey, map, "?") + "\"}"));
    // A pack that does not open under kRandomKey only logs; nothing is published.
    EXPECT_TRUE(eventually([] { return log().contains("json_plain is NULL"); }));
    EXPECT_FALSE(local->take("roomMap/opple", 200ms));
}

TEST_F(CloudLink, PluginSubscriptionPassesFirmwareNoticesThrough)
{
    start_link();
    auto local = local_observer("firmware-watch");
    auto cloud = cloud_observer("firmware-sender");
    const char *topics[] = {"firmware/70501_880000000002/number"};
    // The count gives how many entries of topics are used. The broker log then shows the
    // subscription at QoS 1.
    ASSERT_EQ(cloud_sub_topic(topics, 1), 0);
    EXPECT_TRUE(eventually([] {
        return box().cloud->log().find(std::string(kClientId) + " 1 firmware/70501_880000000002/number") !=
               std::string::npos;
    }));
    // Every subscribe answer shows the link as up.
    auto state = local->take("mqtt/connect");
    ASSERT_TRUE(state);
    EXPECT_NE(open_pack(state->payload, kRandomKey).find("\"dat\":[1]"), std::string::npos);
    EXPECT_EQ(cloud_mqtt_subscribed(), SUCCESS_STATE);

    // The notice holds an escaped quote and passes through as bytes, neither sealed nor rewritten.
    const std::string notice = "{\"number\":3,\"raw\":\"unchanged \\\" text\"}";
    ASSERT_TRUE(cloud->publish(topics[0], notice, 1));
    auto m = local->take(topics[0]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, notice);
    EXPECT_FALSE(m->retained);
    // Once the notice has been delivered, no received message is left waiting in the rx list.
    EXPECT_EQ(mqtt_sub_rx_list_count(), 0);
}

TEST_F(CloudLink, BrokerLossIsAnnouncedAndTheLinkComesBack)
{
    start_link();
    const char *topics[] = {"firmware/70501_880000000002/number"};
    ASSERT_EQ(cloud_sub_topic(topics, 1), 0);
    auto local = local_observer("loss-watch");
    // Drops the earlier states, so the loop below reads only states published after the kill.
    local->forget();

    box().cloud->kill_now();
    // The answer of the subscription above may still be on its way (a state of 1): the loss is
    // the first state of 0 that follows.
    bool lost = false;
    // Each take waits at most 1s within a 10s total. States of 1 are skipped until a 0 comes.
    for (auto end = std::chrono::steady_clock::now() + 10s; !lost && std::chrono::steady_clock::now() < end;) {
        auto down = local->take("mqtt/connect", 1s);
        lost = down && open_pack(down->payload, kRandomKey).find("\"dat\":[0]") != std::string::npos;
    }
    EXPECT_TRUE(lost) << "the loss is announced";

    // Statuses made while the broker is away wait in the list.
    const std::string h = kHostId;
    // QoS 2 and retained while the broker is away; the entry waits in the status list until the
    // link is back.
    mqtt_publish_api(("jsonStatus/" + h + "/dev000000042").c_str(), "{\"while\":\"away\"}", 17, 2, 1);

    box().cloud->start();
    // Attempts that fail before the broker listens again may announce the lost state once
    // more; the link is back when a state of 1 comes.
    bool back = false;
    for (auto end = std::chrono::steady_clock::now() + 30s; !back && std::chrono::steady_clock::now() < end;) {
        // Each take may wait 30s. If no state arrives at all, the test stops here.
        auto up = local->take("mqtt/connect", 30s);
        ASSERT_TRUE(up);
        back = open_pack(up->payload, kRandomKey).find("\"dat\":[1]") != std::string::npos;
    }
    EXPECT_TRUE(back);
    EXPECT_TRUE(eventually([] { return cloud_mqtt_subscribed() == SUCCESS_STATE; }, 30s));
    // Later connections keep their session (clean session off). The protocol level may be 3.1:
    // with the library's default version a connection refused while the broker was away makes
    // the next attempt fall back to it.
    // (The broker's log line may trail the acknowledgement the client saw.)
    EXPECT_TRUE(eventually([] {
        const std::string log = box().cloud->log();
        for (const char *level : {"p2", "p1"})
            if (log.find(std::string("as ") + kClientId + " (" + level + ", c0, k60, u'cloudU')") != std::string::npos)
                return true;
        return false;
    }));

    // This observer subscribes after the reconnection. The waiting status was sent retained, so it
    // arrives even though it was published before the subscription.
    auto cloud = cloud_observer("loss-sender");
    auto kept = cloud->take("jsonStatus/" + h + "/dev000000042", 10s);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->payload, "{\"while\":\"away\"}");
    // The restarted broker kept no session: the plug-in subscription was made again.
    EXPECT_TRUE(eventually([] {
        const std::string clog = box().cloud->log();
        return clog.find(std::string(kClientId) + " 1 firmware/70501_880000000002/number") != std::string::npos;
    }));
    ASSERT_TRUE(cloud->publish(topics[0], "{\"number\":4}", 1));
    EXPECT_TRUE(local->take(topics[0]));
}

TEST_F(CloudLink, ElevenRefusedSendsForceANewDispatchAndConnection)
{
    start_link();
    const std::string dlog = box().product.root.at("/var/dispatch-1885.log");
    // Counts the request lines in the default dispatch server's log with grep -c.
    auto count = [&] { return std::stoi(zarn_test::sh("grep -c '^request: {' " + dlog)); };
    const int before = count();
    // Matches only reconnections, which use c0; the first connection used c1.
    const std::string connected_again = std::string("as ") + kClientId + " (p2, c0, k60";
    const size_t connections = count_of(box().cloud->log(), connected_again);
    // Topics that are not UTF-8 are refused by the client library before they are sent.
    for (int n = 0; n < 11; ++n) {
        // The bytes 0xff 0xfe make each topic invalid UTF-8, and n makes each one distinct so none
        // merge in the lists.
        const std::string topic = std::string("response/") + kHostId + "/\xff\xfe" + std::to_string(n);
        // The list accepts each topic and returns 0. The refusal happens later, when the publisher
        // sends.
        ASSERT_EQ(mqtt_publish_api(topic.c_str(), "{}", 2, 1, 0), 0);
    }
    EXPECT_TRUE(eventually([] {
        return log().contains("[Publish]:size of MQTTAsync_sendMessage function is called failed is more than 10");
    }));
    EXPECT_TRUE(eventually([] { return log().contains("[Monitor]:MQTT actively disconnects"); }));
    // More request lines than before show that a new dispatch ran.
    EXPECT_TRUE(eventually([&] { return count() > before; }));
    EXPECT_TRUE(eventually([] { return log().contains("[Inital]:MQTT firstly connect successfully!"); }, 30s));
    EXPECT_EQ(cloud_mqtt_subscribed(), SUCCESS_STATE);
    // Exactly one new connection, so the forced reconnection did not repeat.
    EXPECT_EQ(count_of(box().cloud->log(), connected_again), connections + 1);
}

TEST_F(CloudLink, DirectPublicationFollowsTheWaitingRepliesAndIsConfirmed)
{
    start_link();
    auto cloud = cloud_observer("direct-watch");
    cloud->forget();
    const std::string reply_topic = std::string("response/") + kHostId + "/" + kDev;
    cloud_mqtt_publisher_hold(true);
    ASSERT_EQ(mqtt_publish_api(reply_topic.c_str(), "{\"r\":2}", 7, 1, 0), 0);
    // -2 marks that the thread has not yet stored a result.
    int rc = -2;
    // The direct publication runs on its own thread while the reply is held. Releasing the hold on
    // this thread lets the reply go first, then the direct message.
    std::thread direct([&] { rc = cloud_mqtt_direct_publish("test/direct", "{\"direct\":1}"); });
    // The reply held in the control list goes first; then the direct message, confirmed.
    cloud_mqtt_publisher_hold(false);
    direct.join();
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(cloud->take(reply_topic));
    auto m = cloud->take("test/direct");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "{\"direct\":1}");
    // The direct message arrives at QoS 1 and, as checked below, retained.
    EXPECT_EQ(m->qos, 1);
    EXPECT_LT(cloud->position(reply_topic), cloud->position("test/direct"));
    // Retained at the cloud.
    auto late = cloud_observer("direct-late");
    auto kept = late->take("test/direct", 5s);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->retained);

    struct Refused {
        const char *topic;
        const char *payload;
    } refused[] = {{nullptr, "{}"}, {"test/direct", nullptr}, {"", "{}"}, {"test/direct", ""},
                   {"test/0123456789012345678901234567890123456789012345678901234567890", "{}"}};
    // Refused: a null topic, a null payload, an empty topic, an empty payload, and a topic of 66
    // characters.
    for (const Refused &r : refused)
        EXPECT_EQ(cloud_mqtt_direct_publish(r.topic, r.payload), -1) << (r.topic != nullptr ? r.topic : "(null)");
}

TEST_F(CloudLink, CancelledPluginSubscriptionPassesNoMoreNotices)
{
    start_link();
    auto local = local_observer("cancel-watch");
    auto cloud = cloud_observer("cancel-sender");
    const char *kept[] = {"firmware/70502_880000000002/number"};
    const char *cancelled[] = {"firmware/70503_880000000002/number", "firmware/70503_880000000002/1"};
    ASSERT_EQ(cloud_sub_topic(kept, 1), 0);
    ASSERT_EQ(cloud_sub_topic(cancelled, 2), 0);
    // Waits until the broker has logged each of the three subscriptions at QoS 1 before any is
    // cancelled.
    for (const char *t : {kept[0], cancelled[0], cancelled[1]})
        EXPECT_TRUE(eventually([&] { return box().cloud->log().find(std::string(kClientId) + " 1 " + t) != std::string::npos; }))
            << t;

    ASSERT_EQ(cancel_cloud_sub(cancelled, 2), 0);
    EXPECT_TRUE(eventually([] { return log().contains("[Unsubscribe]: Unsubscribe success"); }));
    // A null topic list is refused with -1.
    EXPECT_EQ(cancel_cloud_sub(nullptr, 1), -1);
    // Notices on the cancelled topics, then one on the kept topic: once that one is through,
    // the others would have been too.
    local->forget();
    ASSERT_TRUE(cloud->publish(cancelled[0], "{\"number\":5}", 1));
    ASSERT_TRUE(cloud->publish(cancelled[1], "{\"part\":1}", 1));
    ASSERT_TRUE(cloud->publish(kept[0], "{\"number\":6}", 1));
    ASSERT_TRUE(local->take(kept[0]));
    EXPECT_EQ(local->position(cancelled[0]), -1);
    EXPECT_EQ(local->position(cancelled[1]), -1);
}

TEST_F(CloudLink, TestToolLoadsThePublisherThroughTheListAndDirectly)
{
    start_link();
    auto cloud = cloud_observer("tool-watch");
    cloud->forget();
    cloud_mqtt_publisher_hold(true);
    // With the publisher held, the three messages wait in the control list, where the snapshot
    // reads them.
    EXPECT_EQ(virtual_pub_list(3), 3);
    std::vector<std::string> waiting;
    for (const mqtt_pub_msg_t &m : cloud_mqtt_list_snapshot(false))
        if (m.topic == "test/topic")
            waiting.push_back(m.payload);
    ASSERT_EQ(waiting.size(), 3u);
    for (const std::string &p : waiting)
        EXPECT_EQ(p.rfind("{\"virtual\":", 0), 0u) << p;
    cloud_mqtt_publisher_hold(false);
    // After the release, the three messages arrive in the order they waited in the list.
    for (const std::string &p : waiting) {
        auto m = cloud->take("test/topic");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, p);
    }
    // pub_1 publishes once on "test/topic1" without going through the list.
    EXPECT_EQ(pub_1(), 0);
    auto direct = cloud->take("test/topic1");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->payload.rfind("{\"pub_1\":", 0), 0u) << direct->payload;

    // The two threads keep both going until the flag is cleared.
    ASSERT_EQ(test_tool(1), 0);
    EXPECT_EQ(virtual_flag_get(), 1);
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(cloud->take("test/topic"));
        EXPECT_TRUE(cloud->take("test/topic1"));
    }
    ASSERT_EQ(test_tool(0), 0);
    // Clearing the flag ends both threads, and each logs its exit.
    EXPECT_TRUE(eventually([] { return log().contains("test_thread exit") && log().contains("test1_thread exit"); }));
}

TEST_F(CloudLink, LocalBusProbeReachesEachCallbackOnce)
{
    ASSERT_EQ(test_local_mqtt_subscribe(), 0);
    EXPECT_TRUE(eventually([] { return log().contains("topic is subscribed --> test/topic2"); }));
    // Waits up to 15000 for each of the two probe subscriptions to stand before publishing.
    EXPECT_EQ(local_mqtt_wait_subscribed("test_sub_2", 0, 15000), 0);
    EXPECT_EQ(local_mqtt_wait_subscribed("test_sub_3", 0, 15000), 0);
    ASSERT_EQ(test_local_mqtt_publish(), 0);
    struct Case {
        const char *callback;
        const char *topic;
    } cases[] = {{"[callback][", "test/topic"},   {"[callback1][", "test/topic1"}, {"[callback2][", "test/topic2"},
                 {"[callback3][", "test/topic1"}, {"[callback4][", "test/topic2"}};
    for (const Case &c : cases) {
        // The receive line names the payload's topic and the topic it arrived on.
        const std::string recv = std::string("recv {\"test\":\"") + c.topic + "\"} --> " + c.topic;
        // The closing '[' after each name keeps "[callback][" from matching lines of
        // "[callback1][" and the others.
        EXPECT_TRUE(eventually([&] { return lines_with(log().text(), {c.callback, recv}) == 1; }))
            << c.callback << " " << c.topic << "\n"
            << log().text();
    }
    // Nothing reached a callback of another topic.
    for (const Case &c : cases)
        EXPECT_EQ(lines_with(log().text(), {c.callback, "recv "}), 1u) << c.callback;
}

class Interfaces : public CloudSuite {};

TEST_F(Interfaces, AddressesAreReadFromTheKernel)
{
    struct Case {
        const char *ifname;
        int ip_rc;
        const char *ip;
        int mac_rc;
        const char *mac;
    } cases[] = {
        // The namespace's eth0 is 02:00:5e:10:20:30 at 192.0.2.10.
        {"eth0", 0, "192.0.2.10", 0, "2:0:5E:10:20:30"},
        {"lo", 0, "127.0.0.1", 0, "0:0:0:0:0:0"},
        {"nosuch0", -1, "", -1, ""},
        {"an-interface-name-too-long", -1, "", -1, ""},
        {"", -1, "", -1, ""},
        {nullptr, -1, "", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ifname != nullptr ? c.ifname : "(null)");
        // Buffers start zeroed, so a failing call must leave them empty to pass the STREQ checks.
        char ip[ZARN_IP_TEXT_SIZE] = {0};
        char mac[ZARN_MAC_TEXT_SIZE] = {0};
        EXPECT_EQ(get_local_ip(c.ifname, ip), c.ip_rc);
        EXPECT_EQ(get_local_mac(c.ifname, mac), c.mac_rc);
        EXPECT_STREQ(ip, c.ip);
        // The MAC is printed without leading zeros and in uppercase: 02:00:5e:10:20:30 reads
        // "2:0:5E:10:20:30".
        EXPECT_STREQ(mac, c.mac);
    }
    // A null output buffer is refused even for an interface that exists.
    EXPECT_EQ(get_local_ip("eth0", nullptr), -1);
    EXPECT_EQ(get_local_mac("eth0", nullptr), -1);
}

} // namespace
