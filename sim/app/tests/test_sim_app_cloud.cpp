// The simulated app program against a cloud broker of its own, with the test answering as the
// host's cloud side would: requests arrive as the host's engine reads them, answers and
// statuses go back on the host's cloud topics under the host's keys.
#include "zarn_aes.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_testbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

const char *const HOST = "02fc000000011234";
const char *const DEV = "a1b2c3d4e5f6";
const char *const RANDOM_KEY = "R4nd0mK3y0123456";
const char *const DEVICE_KEY = "LanSubDevKey0001";
const char *const DEFAULT_KEY = "Tq5vN9wP!m2Zr6Lc";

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
    explicit FakeHost(Answer answer) : answer_(std::move(answer)), mqtt_("tcp://127.0.0.1:1884", "fake-host")
    {
        EXPECT_TRUE(mqtt_.connect("cloudU", "cloudP"));
        EXPECT_TRUE(mqtt_.subscribe(std::string("request/") + HOST + "/#", 2));
        EXPECT_TRUE(mqtt_.subscribe(std::string("request/") + HOST, 2));
        thread_ = std::thread([this] { run(); });
    }
    ~FakeHost()
    {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lk(mu_);
        return requests_;
    }

private:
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
            bool opened = false;
            for (const char *key : {RANDOM_KEY, DEVICE_KEY, DEFAULT_KEY})
                if (zarn_envelope_open(m->payload.c_str(), key, &env, opts) == ZARN_ENV_OK) {
                    opened = true;
                    break;
                }
            std::string inner = opened ? env.inner : "<cannot open>";
            if (!inner.empty() && inner.back() == '\n')
                inner.pop_back();
            {
                std::lock_guard<std::mutex> lk(mu_);
                requests_.push_back(m->topic + " " + env.cid + " " + inner);
            }
            for (const auto &[topic, payload] : answer_(m->topic, inner))
                mqtt_.publish(topic, payload, 1, false);
        }
    }

    Answer answer_;
    zarn_test::TestMqtt mqtt_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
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
        box_->root().write("/data/taldero/data/MACFile.config", HOST);
        box_->root().write("/data/taldero/data/zarn_params.json",
                           std::string("{\"randomkey\":\"") + RANDOM_KEY + "\"}", 0600);
    }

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
    FakeHost host([](const std::string &topic, const std::string &) {
        return std::vector<std::pair<std::string, std::string>>{
            {"response/" + std::string(HOST) + "/" + DEV,
             reply(std::string("{\"t\":\"res\",\"r\":200,\"mac\":\"") + DEV + "\"}", 0, DEVICE_KEY)},
            {"ignored/" + topic, "x"}};
    });
    int status = -1;
    const std::string out = app(std::string("--dev-key ") + DEVICE_KEY + " send " + DEV +
                                    " '{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}'",
                                &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::string("answer response/") + HOST + "/" + DEV + " (key device): {\"t\":\"res\",\"r\":200"),
              std::string::npos)
        << out;
    const auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], std::string("request/") + HOST + "/" + DEV + " phoneApp {\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1]}");
}

TEST_F(SimAppCloud, SendWithoutAnAnswerFailsInTime)
{
    int status = -1;
    const std::string out = app(std::string("--timeout 500 send ") + DEV + " '{\"t\":\"cmd\"}'", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("no answer within 500 ms"), std::string::npos) << out;
}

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
}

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
    EXPECT_NE(out.find("device c0ffee000001 online stored={\"cols\":[\"Pow\"],\"dat\":[1]}"), std::string::npos) << out;
    EXPECT_NE(out.find("device c0ffee000002 offline"), std::string::npos) << out;
    const auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], std::string("request/") + HOST + " phoneApp {\"t\":\"connect\",\"onlineSub\":[],\"offlineSub\":[]}");
    EXPECT_EQ(reqs[1], std::string("request/") + HOST +
                           " phoneApp {\"t\":\"status\",\"list\":[{\"mac\":\"c0ffee000001\"},{\"mac\":\"c0ffee000002\"}]}");
}
