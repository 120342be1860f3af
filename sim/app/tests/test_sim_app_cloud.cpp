// The simulated app program against a cloud broker of its own, with the test answering as the
// host's cloud side would: requests arrive as the host's engine reads them, answers and
// statuses go back on the host's cloud topics under the host's keys.
#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_testbox.h"

#include <filesystem>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Written into the box's MACFile.config in SetUp. Every cloud topic below is built on it:
// "request/<HOST>" for the host itself, "request/<HOST>/<mac>" for a device, and
// "response/<HOST>/<mac>" or "connect/<HOST>" for the answers.
const char *const HOST = "02fc000000011234";
// Listed in the box's devices.json with "link":"lan" in most tests; SendPrintsTheHostsAnswer first
// sends to it with no list written at all, relying on --dev-key.
const char *const DEV = "a1b2c3d4e5f6";
// Written into zarn_params.json as "randomkey" by SetUp, and tried first when FakeHost opens a
// request.
const char *const RANDOM_KEY = "R4nd0mK3y0123456";
const char *const DEVICE_KEY = "LanSubDevKey0001";
const char *const DEFAULT_KEY = "Tq5vN9wP!m2Zr6Lc";

// Seals inner under key with the bridge variant, wraps it in a reply envelope carrying i, HOST and
// "phoneApp", and prints it. The tests pass i = 0 for responses and i = 1 for the connect and
// UBindok answers.
std::string reply(const std::string &inner, int i, const char *key)
{
    auto sealed = zarn_aes_encrypt_str(ZARN_AES_BRIDGE, key, inner);
    zarn_json_ptr env(zarn_envelope_reply_build(i, HOST, "phoneApp", 0, sealed->c_str(), -1, nullptr));
    return zarn_json_print(env.get());
}

// Answers each request with what answer() returns for its topic and opened inner text.
class FakeHost {
public:
    using Answer = std::function<std::vector<std::pair<std::string, std::string>>(const std::string &topic,
                                                                                   const std::string &inner)>;
    // Connects to the cloud broker with the cloud login and subscribes to both request topic
    // forms, the device form and the host's own, before the thread starts. A request the app sends
    // after construction therefore finds both subscriptions in place.
    explicit FakeHost(Answer answer) : answer_(std::move(answer)), mqtt_("tcp://127.0.0.1:1884", "fake-host")
    {
        EXPECT_TRUE(mqtt_.connect("cloudU", "cloudP"));
        EXPECT_TRUE(mqtt_.subscribe(std::string("request/") + HOST + "/#", 2));
        EXPECT_TRUE(mqtt_.subscribe(std::string("request/") + HOST, 2));
        thread_ = std::thread([this] { run(); });
    }
    // run checks stop_ after each wait of at most 100 ms, so the join returns within about that
    // time, plus any answer still being published.
    ~FakeHost()
    {
        stop_ = true;
        thread_.join();
    }
    // Each entry is "<topic> <cid> <inner>". It is copied under the lock because run appends on
    // its own thread.
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lk(mu_);
        return requests_;
    }
    // The key each request opened with, in order.
    std::vector<std::string> keys() const
    {
        std::lock_guard<std::mutex> lk(mu_);
        return keys_;
    }

private:
    // Each message is opened, recorded, then answered; answer_ is called even for a packet no key
    // opens, with the text "<cannot open>".
    void run()
    {
        while (!stop_) {
            auto m = mqtt_.wait(100ms);
            if (!m)
                continue;
            // As the engine opens a cloud packet: strict envelope, no "msgId" needed.
            zarn_envelope_open_opts_t opts;
            opts.log = false;
            zarn_envelope_t env;
            const char *opened = nullptr;
            // The keys are tried in this order and the first that opens wins, so keys() names the
            // first match rather than every key that would open the packet.
            for (const char *key : {RANDOM_KEY, DEVICE_KEY, DEFAULT_KEY})
                if (zarn_envelope_open(m->payload.c_str(), key, &env, opts) == ZARN_ENV_OK) {
                    opened = key;
                    break;
                }
            // An unopened request is still recorded, with an empty key, so the request counts the
            // tests assert include packets the host could not read.
            std::string inner = opened ? env.inner : "<cannot open>";
            // A trailing newline is dropped so the tests can compare the inner JSON exactly.
            if (!inner.empty() && inner.back() == '\n')
                inner.pop_back();
            {
                std::lock_guard<std::mutex> lk(mu_);
                requests_.push_back(m->topic + " " + env.cid + " " + inner);
                keys_.push_back(opened != nullptr ? opened : "");
            }
            // Each answer is published at QoS 1, not retained, so it reaches only the app run that
            // is waiting now and not a later one.
            for (const auto &[topic, payload] : answer_(m->topic, inner))
                mqtt_.publish(topic, payload, 1, false);
        }
    }

    Answer answer_;
    zarn_test::TestMqtt mqtt_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<std::string> keys_;
    std::thread thread_;
};

class SimAppCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_test::BoxOptions o;
        o.mqtt = zarn_test::cloud_broker_options();
        box_ = std::make_unique<zarn_test::TestBox>(o);
        // The host's identity and random key come from the box root, written 0600 for the
        // parameter file; later tests overwrite zarn_params.json to add the local bus login.
        box_->root().write("/data/taldero/data/MACFile.config", HOST);
        box_->root().write("/data/taldero/data/zarn_params.json",
                           std::string("{\"randomkey\":\"") + RANDOM_KEY + "\"}", 0600);
    }

    // args go through the shell unquoted, which is why the tests wrap JSON in single quotes.
    // stderr is merged into the returned text so error and usage lines can be matched, and *status
    // receives the exit status.
    std::string app(const std::string &args, int *status)
    {
        return zarn_test::sh(std::string(ZARN_SIM_APP) + " --root " + box_->root().path() + " " + args + " 2>&1",
                             status);
    }

    std::unique_ptr<zarn_test::TestBox> box_;
};

} // namespace

TEST_F(SimAppCloud, SendPrintsTheHostsAnswer)
{
    // Besides the device's response under its own key, a second publish goes to an unrelated
    // "ignored/" topic alongside the real answer.
    FakeHost host([](const std::string &topic, const std::string &) {
        return std::vector<std::pair<std::string, std::string>>{
            {"response/" + std::string(HOST) + "/" + DEV,
             reply(std::string("{\"t\":\"res\",\"r\":200,\"mac\":\"") + DEV + "\"}", 0, DEVICE_KEY)},
            {"ignored/" + topic, "x"}};
    });
    int status = -1;
    // The device's own key given on the command line, then taken from the box's device list.
    for (const std::string &how : {std::string("--dev-key ") + DEVICE_KEY + " ", std::string()}) {
        if (how.empty())
            box_->root().write("/var/cloud/devices.json",
                               std::string(R"({")") + DEV + R"(":{"mid":"30001","name":"LAN","key":")" + DEVICE_KEY +
                                   R"(","link":"lan"}})",
                               0600);
        const std::string out = app(how + "send " + DEV + " '{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}'", &status);
        EXPECT_EQ(status, 0) << out;
        // "(key device)" is how the app labels an answer it opened with the device's key.
        EXPECT_NE(out.find(std::string("answer response/") + HOST + "/" + DEV + " (key device): {\"t\":\"res\",\"r\":200"),
                  std::string::npos)
            << out;
    }
    const auto reqs = host.requests();
    // One request per pass, each carrying cid "phoneApp" and the command unchanged.
    ASSERT_EQ(reqs.size(), 2u);
    for (const std::string &r : reqs)
        EXPECT_EQ(r, std::string("request/") + HOST + "/" + DEV + " phoneApp {\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}");
    // Both passes seal the request under the device key, whichever way the key was obtained.
    EXPECT_EQ(host.keys(), (std::vector<std::string>{DEVICE_KEY, DEVICE_KEY}));
}

// No FakeHost runs, so nothing answers; --timeout is in milliseconds and a timeout ends with
// status 1.
TEST_F(SimAppCloud, SendWithoutAnAnswerFailsInTime)
{
    int status = -1;
    const std::string out = app(std::string("--timeout 500 send ") + DEV + " '{\"t\":\"cmd\"}'", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("no answer within 500 ms"), std::string::npos) << out;
}

// Exit statuses: 2 for bad usage, such as a payload that is not a JSON object or a malformed
// device name, and 3 for a login the cloud broker refuses.
TEST_F(SimAppCloud, BadUsageAndBadLoginAreReported)
{
    int status = -1;
    std::string out = app(std::string("send ") + DEV + " 'Pow=1'", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("not a JSON object"), std::string::npos) << out;
    out = app("send a/b '{}'", &status);
    EXPECT_EQ(status, 2) << out;
    out = app("--password wrong list", &status);
    EXPECT_EQ(status, 3) << out;

    // The arguments are checked before any broker is tried, and the usage is one text; --check
    // checks them and nothing more.
    const struct {
        const char *args;
        const char *said;
    } bad[] = {{"", ""},
               {"watch", "watch takes one device"},
               {"list extra", "list takes no arguments"},
               {"bus 'a/#/b'", "not a topic filter"},
               {"scene-open 101", "scene-open takes"},
               {"scene-open 101 x", "the room id needs a number"},
               {"fly", "unknown command fly"}};
    for (const auto &c : bad) {
        SCOPED_TRACE(c.args);
        // Port 1 makes any broker attempt fail at once; the absence of the "zarn_sim_app: cloud
        // broker" text is what proves none was made.
        out = app(std::string("--broker tcp://127.0.0.1:1 ") + c.args, &status);
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_NE(out.find("usage: scripts/app [options] list\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("zarn_sim_app: cloud broker"), std::string::npos) << "no connection tried: " << out;
    }
    // Without --root, --check validates the arguments only: status 0 and no output at all.
    out = zarn_test::sh(std::string(ZARN_SIM_APP) + " --check watch all 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "");
    out = zarn_test::sh(std::string(ZARN_SIM_APP) + " --help 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // rfind with position 0 tests that the output begins with the usage line.
    EXPECT_EQ(out.rfind("usage: scripts/app [options] list\n", 0), 0u) << out;
}

TEST_F(SimAppCloud, SendRefusesADeviceTheBoxListDoesNotHoldUnlessItsKeyIsGiven)
{
    box_->root().write("/var/cloud/devices.json",
                       std::string(R"({")") + DEV + R"(":{"mid":"30001","name":"LAN","key":")" + DEVICE_KEY +
                           R"(","link":"lan"}})",
                       0600);
    // A well-formed MAC that devices.json does not list.
    const std::string other = "0123456789ab";
    // The host answers the device's request alone.
    FakeHost host([&](const std::string &topic, const std::string &) {
        std::vector<std::pair<std::string, std::string>> answers;
        if (topic == "request/" + std::string(HOST) + "/" + other)
            answers.emplace_back("response/" + std::string(HOST) + "/" + other,
                                 reply("{\"t\":\"res\",\"r\":200,\"mac\":\"" + other + "\"}", 0, DEVICE_KEY));
        return answers;
    });
    const std::string cmd = " '{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}'";
    int status = -1;
    // Refused before anything is connected, as watch refuses it: nothing reaches the host.
    std::string out = app("--timeout 30000 send " + other + cmd, &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("the box knows no device " + other + " (scripts/app list shows the devices it knows; --dev-key K"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("sent request/"), std::string::npos) << out;
    // With the device's key given, the request goes out under it; the host itself is always known.
    out = app(std::string("--dev-key ") + DEVICE_KEY + " send " + other + cmd, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("answer response/" + std::string(HOST) + "/" + other + " (key device)"), std::string::npos) << out;
    // "host" needs no list entry. It is sent to the host's bare request topic, gets no answer here
    // and so ends with status 1.
    out = app("--timeout 300 send host '{\"t\":\"status\"}'", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("no answer within 300 ms"), std::string::npos) << out;
    const auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], "request/" + std::string(HOST) + "/" + other + " phoneApp {\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}");
    EXPECT_EQ(reqs[1], "request/" + std::string(HOST) + " phoneApp {\"t\":\"status\"}");
    // The device request is sealed under the device key and the host request under the host random
    // key.
    EXPECT_EQ(host.keys(), (std::vector<std::string>{DEVICE_KEY, RANDOM_KEY}));
}

TEST(SimAppScript, TheUsageComesBeforeTheAppIsBuilt)
{
    // A build without the app: scripts/app prints the app's own usage for --help, and refuses a
    // command the usage does not list (or none) as the app does, word for word; a command it
    // lists is refused with what to build. A clone that was never built asks for the box, whose
    // start builds the app.
    zarn_test::TempRoot none;
    // Both variables point at an empty temporary root, so the script finds no built app.
    // ZARN_SIM_DIR is a string literal joined by concatenation.
    const std::string script = "ZARN_BOX_ROOT=" + none.path() + " ZARN_BUILD_DIR=" + none.path() + " " ZARN_SIM_DIR "/../scripts/app ";
    int status = -1;
    // The built app's own help is the reference every script output below must equal.
    const std::string built = zarn_test::sh(std::string(ZARN_SIM_APP) + " --help 2>&1", &status);
    ASSERT_EQ(status, 0) << built;
    std::string out = zarn_test::sh(script + "--help 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, built);
    // --help anywhere among the arguments, even after a full command, prints the usage with status
    // 0.
    out = zarn_test::sh(script + "--timeout 100 send host '{}' --help 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, built);
    // Each wrong argument list is first given to the built app; the script must reproduce its
    // status (2) and its text exactly.
    for (const char *wrong : {"", "lsit", "--timeout 100 bogus send", "--timeout", "--count 1 --i 1"}) {
        SCOPED_TRACE(std::string("arguments: ") + wrong);
        int app_status = -1;
        const std::string app_said = zarn_test::sh(std::string(ZARN_SIM_APP) + " " + wrong + " 2>&1", &app_status);
        EXPECT_EQ(app_status, 2) << app_said;
        out = zarn_test::sh(script + wrong + " 2>&1", &status);
        EXPECT_EQ(status, app_status) << out;
        EXPECT_EQ(out, app_said);
    }
    // list is a command the usage lists, so the script cannot refuse it on syntax and instead says
    // what to build.
    out = zarn_test::sh(script + "list 2>&1", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(out, "scripts/app: the build that ZARN_BUILD_DIR names has no app (" + none.path() +
                       "/sim/app/zarn_sim_app): build the target zarn_sim_app (or zarn_box) in it, e.g. cmake --build " +
                       none.path() + " --target zarn_sim_app, or unset ZARN_BUILD_DIR to use this checkout's build "
                                     "(scripts/box makes it)\n");
    // A ZARN_BUILD_DIR that does not exist gets its own message, distinct from a build that lacks
    // the app.
    out = zarn_test::sh("ZARN_BOX_ROOT=" + none.path() + " ZARN_BUILD_DIR=" + none.path() + "/no/build " ZARN_SIM_DIR
                        "/../scripts/app pair 2>&1",
                        &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(out, "scripts/app: ZARN_BUILD_DIR names " + none.path() +
                       "/no/build, which does not exist: unset it to use this checkout's build (scripts/box makes it)\n");

    // The clone links in the real scripts and sim directories but has no build of its own. With
    // both variables unset, the script looks for this checkout's build and finds none.
    const std::string clone = none.at("/clone");
    std::filesystem::create_directories(clone);
    std::filesystem::create_directory_symlink(ZARN_SIM_DIR "/../scripts", clone + "/scripts");
    std::filesystem::create_directory_symlink(ZARN_SIM_DIR, clone + "/sim");
    out = zarn_test::sh("unset ZARN_BUILD_DIR ZARN_BOX_ROOT; " + clone + "/scripts/app list 2>&1", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(out, "scripts/app: the app is built with the box: start scripts/box first\n");
    out = zarn_test::sh("unset ZARN_BUILD_DIR ZARN_BOX_ROOT; " + clone + "/scripts/app lsit 2>&1", &status);
    EXPECT_EQ(status, 2) << out;
    // Even with no build, a wrong command gets the app's own refusal followed by the usage.
    EXPECT_EQ(out.rfind("zarn_sim_app: unknown command lsit\nusage: scripts/app ", 0), 0u) << out;
}

TEST_F(SimAppCloud, WatchSaysWhatTheBoxListDoesNotHold)
{
    // One LAN sub-device and one "bus" device, so watch can be checked against both kinds.
    box_->root().write("/var/cloud/devices.json",
                       std::string(R"({")") + DEV + R"(":{"mid":"30001","name":"LAN","key":")" + DEVICE_KEY +
                           R"(","link":"lan"},"c0ffee000001":{"mid":"6036","name":"unit","key":")" + RANDOM_KEY +
                           R"(","link":"bus"}})",
                       0600);
    int status = -1;
    // A device absent from the list is refused with status 2.
    std::string out = app("--timeout 300 watch 0123456789ab", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("the box knows no device 0123456789ab"), std::string::npos) << out;
    // A LAN sub-device is accepted with status 0, but the app reports that the cloud keeps no
    // status of it.
    out = app(std::string("--timeout 300 watch ") + DEV, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("is a LAN sub-device: the cloud keeps no status of it"), std::string::npos)
        << out;
    // The bus device, "all" and "host" are each watched; with no --count, each run ends at its 300
    // ms timeout with status 0.
    for (const char *known : {"c0ffee000001", "all", "host"}) {
        out = app(std::string("--timeout 300 watch ") + known, &status);
        EXPECT_EQ(status, 0) << known << ": " << out;
        EXPECT_NE(out.find("watching jsonStatus/"), std::string::npos) << out;
    }
    // A list that is no JSON is a broken box root, said as such.
    box_->root().write("/var/cloud/devices.json", "{", 0600);
    out = app("--timeout 300 watch all", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("devices.json is not a JSON object"), std::string::npos) << out;
}

TEST_F(SimAppCloud, BusPrintsTheLocalBusOpenedWithTheBoxKeys)
{
    // The box's own broker, with the login the parameter file holds.
    zarn_test::MosquittoOptions local;
    // The box's local broker, on a different port from the cloud broker.
    local.port = 1883;
    local.user = "02fc000000011234";
    local.password = "0123456789abcdef0123456789abcdef";
    zarn_test::Mosquitto broker(box_->root(), local);
    broker.start();
    // The app takes its login for the local bus from mqttUser and mqttPsw in the parameter file.
    box_->root().write("/data/taldero/data/zarn_params.json",
                       std::string("{\"randomkey\":\"") + RANDOM_KEY + "\",\"mqttUser\":\"" + local.user +
                           "\",\"mqttPsw\":\"" + local.password + "\"}",
                       0600);
    box_->root().write("/var/cloud/devices.json",
                       std::string(R"({")") + DEV + R"(":{"mid":"30001","name":"LAN","key":")" + DEVICE_KEY +
                           R"(","link":"lan"}})",
                       0600);
    zarn_test::TestMqtt pub(broker.uri(), "bus-source");
    ASSERT_TRUE(pub.connect(local.user, local.password));
    // A retained status under the host random key, then a device's own key, then the plain form.
    zarn_envelope_keys_t k;
    k.random_key = RANDOM_KEY;
    zarn_envelope_build_opts_t o;
    o.variant = ZARN_AES_BRIDGE;
    // Sealed under the random key supplied through k. It is published retained before the watcher
    // starts, so the app must print it marked "(retained)".
    zarn_json_ptr env(zarn_envelope_build(HOST, 0, "c0ffee000001", 0, R"({"t":"dat","cols":["Pow"],"dat":[1]})", k, o));
    ASSERT_TRUE(pub.publish(std::string("/jsonStatus/") + HOST + "/c0ffee000001", zarn_json_print(env.get()), 2, true));

    const std::string out_file = box_->root().at("/bus.out");
    // --count 3 covers the three messages this test sends; output goes to a file, which the test
    // polls.
    zarn_test::Child watcher({ZARN_SIM_APP, "--root", box_->root().path(), "--count", "3", "--timeout", "10000", "bus",
                              "/#"},
                             out_file);
    // Polls the output file up to 100 times at 50 ms intervals, about 5 s in all.
    auto printed = [&](const std::string &text) {
        for (int i = 0; i < 100; ++i) {
            if (zarn_test::file_text(out_file).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    // The two live messages are published only after the watcher reports it is watching; published
    // earlier, they could arrive before its subscription and be lost.
    ASSERT_TRUE(printed("watching the local bus /#")) << zarn_test::file_text(out_file);
    ASSERT_TRUE(pub.publish(std::string("/jsonStatus/") + HOST + "/" + DEV,
                            reply(R"({"t":"dat","cols":["Pow"],"dat":[0]})", 0, DEVICE_KEY), 2, false));
    // A plain envelope with no sealed part; the app prints its "pack" value, 0, labelled "(key
    // none)".
    ASSERT_TRUE(pub.publish("/scene/lock2", R"({"cid":"x","tcid":"","uid":0,"t":"pack","i":0,"pack":"0"})", 2, false));
    // The watcher must exit by itself within 10 s, which --count 3 makes it do after the third
    // message.
    EXPECT_NE(watcher.wait_exit(std::chrono::milliseconds(10000)), -1);
    const std::string out = zarn_test::file_text(out_file);
    EXPECT_NE(out.find(std::string("bus (retained) /jsonStatus/") + HOST +
                       "/c0ffee000001 (key random): {\"t\":\"dat\",\"cols\":[\"Pow\"],\"dat\":[1]}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("bus /jsonStatus/") + HOST + "/" + DEV +
                       " (key device): {\"t\":\"dat\",\"cols\":[\"Pow\"],\"dat\":[0]}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("bus /scene/lock2 (key none): 0"), std::string::npos) << out;
}

// The status is published retained before the app starts, so --count 1 ends the run as soon as the
// retained copy arrives. Cloud topics have no leading slash, unlike the local bus.
TEST_F(SimAppCloud, WatchPrintsDecryptedStatuses)
{
    zarn_test::TestMqtt pub("tcp://127.0.0.1:1884", "status-source");
    ASSERT_TRUE(pub.connect("cloudU", "cloudP"));
    zarn_envelope_keys_t k;
    k.random_key = RANDOM_KEY;
    zarn_envelope_build_opts_t o;
    o.variant = ZARN_AES_BRIDGE;
    zarn_json_ptr env(zarn_envelope_build(HOST, 0, DEV, 0, "{\"t\":\"dat\",\"cols\":[\"Pow\"],\"dat\":[1]}", k, o));
    ASSERT_TRUE(pub.publish(std::string("jsonStatus/") + HOST + "/" + DEV, zarn_json_print(env.get()), 2, true));
    int status = -1;
    const std::string out = app(std::string("--count 1 --timeout 5000 watch ") + DEV, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::string("status (retained) jsonStatus/") + HOST + "/" + DEV +
                       " (key random): {\"t\":\"dat\",\"cols\":[\"Pow\"],\"dat\":[1]}"),
              std::string::npos)
        << out;
}

TEST_F(SimAppCloud, ListJoinsOnlineListsAndStoredStatus)
{
    // Answers the connect request with the online and offline lists under the default key and i =
    // 1. It answers the status request under the random key, with stored data for the online
    // device only.
    FakeHost host([](const std::string &, const std::string &inner) {
        std::vector<std::pair<std::string, std::string>> out;
        if (inner.find("\"connect\"") != std::string::npos)
            out.emplace_back(std::string("connect/") + HOST,
                             reply(std::string("{\"t\":\"connect\",\"online\":1,\"mac\":\"") + HOST +
                                       "\",\"onlineSub\":[\"c0ffee000001\"],\"offlineSub\":[\"c0ffee000002\"]}",
                                   1, DEFAULT_KEY));
        else if (inner.find("\"status\"") != std::string::npos)
            out.emplace_back(std::string("response/") + HOST + "/" + HOST,
                             reply(std::string("{\"mac\":\"") + HOST +
                                       "\",\"list\":[{\"mac\":\"c0ffee000001\",\"cols\":[\"Pow\"],\"dat\":[1]}],"
                                       "\"t\":\"dat\",\"r\":200}",
                                   0, RANDOM_KEY));
        return out;
    });
    int status = -1;
    const std::string out = app("list", &status);
    EXPECT_EQ(status, 0) << out;
    // The stored columns of the status answer are joined onto the online device's line.
    EXPECT_NE(out.find("device c0ffee000001 online stored={\"cols\":[\"Pow\"],\"dat\":[1]}"), std::string::npos) << out;
    // The offline device has no entry in the status answer, so only its state is checked.
    EXPECT_NE(out.find("device c0ffee000002 offline"), std::string::npos) << out;
    const auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // connect goes out first with empty lists; the status request then names both devices the
    // connect answer returned, in order.
    EXPECT_EQ(reqs[0], std::string("request/") + HOST + " phoneApp {\"t\":\"connect\",\"onlineSub\":[],\"offlineSub\":[]}");
    EXPECT_EQ(reqs[1], std::string("request/") + HOST +
                           " phoneApp {\"t\":\"status\",\"list\":[{\"mac\":\"c0ffee000001\"},{\"mac\":\"c0ffee000002\"}]}");
}

namespace {

// The host's side of the mini program's pairing on the LAN: answers a "UBind" under the default
// key on UDP 5000 with "UBindok" and the host random key, then calls after_answer once; serves a
// configuration status read on the file channel (TCP 13140).
class FakeLanHost {
public:
    // Binds both ports on every local address, since the zeroed address is INADDR_ANY. The backlog
    // is 4.
    explicit FakeLanHost(std::function<void()> after_answer) : after_answer_(std::move(after_answer))
    {
        udp_ = bound(SOCK_DGRAM, 5000);
        tcp_ = bound(SOCK_STREAM, 13140);
        EXPECT_EQ(listen(tcp_, 4), 0) << strerror(errno);
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the sockets are closed, so run never polls a closed descriptor.
    ~FakeLanHost()
    {
        stop_ = true;
        thread_.join();
        close(udp_);
        close(tcp_);
    }
    // Read from the test thread while run increments it, hence the atomic.
    int binds() const { return binds_; }

private:
    // SO_REUSEADDR lets the next case's instance bind the same ports while the previous TCP socket
    // may still linger.
    static int bound(int type, int port)
    {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0) << port << ": " << strerror(errno);
        return fd;
    }

    // poll waits at most 100 ms, so stop_ is seen within about that time.
    void run()
    {
        bool answered = false;
        while (!stop_) {
            pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                char buf[4096];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                // One byte is held back so buf[n] can end the text for zarn_envelope_open.
                const ssize_t n = recvfrom(udp_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n <= 0)
                    continue;
                buf[n] = '\0';
                zarn_envelope_open_opts_t opts;
                opts.log = false;
                zarn_envelope_t env;
                // Packets that do not open under the default key, or carry no "UBind", are ignored
                // and not counted.
                if (zarn_envelope_open(buf, DEFAULT_KEY, &env, opts) != ZARN_ENV_OK ||
                    std::string(env.inner).find("\"UBind\"") == std::string::npos)
                    continue;
                ++binds_;
                // The host random key travels inside an answer sealed under the default key and is
                // sent back to the datagram's sender.
                const std::string ok = reply(std::string("{\"t\":\"UBindok\",\"key\":\"") + RANDOM_KEY + "\"}", 1, DEFAULT_KEY);
                sendto(udp_, ok.data(), ok.size(), 0, reinterpret_cast<const sockaddr *>(&from), len);
                // after_answer runs once per instance, on this thread, after the answer has been
                // sent, so the app already holds the answer when the case publishes or stops the
                // broker.
                if (!answered) {
                    answered = true;
                    after_answer_();
                }
            }
            if (p[1].revents & POLLIN) {
                // Reads until a newline arrives, 2 s pass without data or the peer closes; then
                // sends the fixed acknowledgement whatever was read, and closes.
                const int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                std::string got;
                char buf[512];
                pollfd r{c, POLLIN, 0};
                while (got.find('\n') == std::string::npos && poll(&r, 1, 2000) > 0) {
                    const ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    got.append(buf, static_cast<size_t>(n));
                }
                const std::string ack = "{\"t\":\"configStatusAck\",\"orderID\":\"pair-check\"}";
                send(c, ack.data(), ack.size(), MSG_NOSIGNAL);
                close(c);
            }
        }
    }

    std::function<void()> after_answer_;
    int udp_ = -1;
    int tcp_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> binds_{0};
    std::thread thread_;
};

} // namespace

// What pair says after the host's answer, by what the box's local bus then tells: the host's
// word that a pairing window took the bind, no word within the wait, or the bus lost while the
// app waits (a factory reset stops the box's broker a second after the host answers).
TEST_F(SimAppCloud, PairSaysWhatTheLocalBusToldAfterTheAnswer)
{
    zarn_test::MosquittoOptions local;
    local.port = 1883;
    local.user = HOST;
    local.password = "0123456789abcdef0123456789abcdef";
    // Constructed here but started inside the loop, because the last case stops it.
    zarn_test::Mosquitto broker(box_->root(), local);
    box_->root().write("/data/taldero/data/zarn_params.json",
                       std::string("{\"randomkey\":\"") + RANDOM_KEY + "\",\"mqttUser\":\"" + local.user +
                           "\",\"mqttPsw\":\"" + local.password + "\"}",
                       0600);
    // The network key and id the app reads from home.json; the second case's message refers to the
    // bind carrying this stored network key.
    box_->root().write("/var/cloud/home.json", R"({"Gnetkey":"HomeNetKey000001","GnetID":4242})", 0600);
    struct Case {
        const char *what;
        std::function<void()> after_answer;
        int status;
        const char *said;
    };
    const std::vector<Case> cases = {
        {"the host says a window took it",
         [&] {
             zarn_test::TestMqtt host(broker.uri(), "fake-host-bus");
             ASSERT_TRUE(host.connect(local.user, local.password));
             ASSERT_TRUE(host.publish("/host", reply(R"({"plaintext":{"cols":["matching"],"dat":["success"]}})", 0, RANDOM_KEY),
                                      1, false));
         },
         0, "pair: paired in a pairing window: the host's key came back (\"key\", the host random key) and the host "
            "says \"matching\" \"success\" on \"/host\""},
        {"no word from the host", [] {}, 1,
         "pair: no pairing window took the bind: the host's key came back (\"key\", the host random key) only because "
         "the bind carries the network key it stores, and no \"matching\" \"success\" came on \"/host\" within 3000 ms"},
        {"the box's broker stops", [&] { broker.stop(); }, 1,
         "pair: whether a pairing window took the bind is not known: the host's key came back (\"key\", the host random "
         "key), but the box's local bus, where the host says so, could not be watched (the connection to its broker "
         "was lost while the app waited for the host's word, as a factory reset stops the broker), and the address the "
         "mini program is kept by did not change"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Restarted at the top of each case; the first call is also its first start.
        broker.start();
        // Created per case and destroyed at the end of the iteration, which frees both ports for
        // the next case.
        FakeLanHost host(c.after_answer);
        int status = -1;
        const std::string out = app("--timeout 3000 pair", &status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        // Exactly one bind per run; after_answer itself runs once per instance.
        EXPECT_EQ(host.binds(), 1) << out;
        // The key in the answer is printed masked, never in the clear; the app reports the host's
        // answer from 192.0.2.10.
        EXPECT_NE(out.find("answer udp 192.0.2.10:5000 (key default): {\"t\":\"UBindok\",\"key\":\"********\"}"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("file channel 192.0.2.10:13140 serves the mini program"), std::string::npos) << out;
    }
}
