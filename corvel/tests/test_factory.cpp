// The factory test on the box's real broker, with the simulated socket event bus and the stub
// commands: the bus test's steps and its result record, the factory switch of the configuration
// key, the test node on TCP 9010 (open only in factory mode, messages under the default key,
// checked with the openssl command line), and the SD card's factory entry. The services' waits
// run 20 times faster than on the box.
#include "services/zarn_factory.h"
#include "services/zarn_key.h"
#include "services/zarn_leds.h"
#include "services/zarn_sd_service.h"
#include "services/zarn_test_node.h"

#include "corvel_testkit.h"
#include "selmo_testkit.h"

#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_product.h"
#include "zarn_settings.h"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace selmo_test;
using namespace std::chrono_literals;
using zarn_test::LogCapture;

namespace {

constexpr unsigned kSecondMs = 50;

// The plaintext of a bus message under the host random key, or null.
zarn_json_ptr plaintext_of(const zarn_test::MqttMessage &m)
{
    const std::string inner = zarn_test::open_pack(m.payload, kRandomKey);
    zarn_json_ptr payload(cJSON_Parse(inner.c_str()));
    cJSON *plain = cJSON_DetachItemFromObject(payload.get(), "plaintext");
    return zarn_json_ptr(plain);
}

// The values of a published result record, in record order.
std::vector<std::pair<std::string, int>> record_of(const zarn_test::MqttMessage &m)
{
    zarn_json_ptr plain = plaintext_of(m);
    const cJSON *values = cJSON_GetArrayItem(cJSON_GetObjectItem(plain.get(), "data"), 0);
    std::vector<std::pair<std::string, int>> out;
    for (const cJSON *v = values != nullptr ? values->child : nullptr; v != nullptr; v = v->next)
        out.emplace_back(v->string, v->valueint);
    return out;
}

std::vector<std::string> keys_of(const std::vector<std::pair<std::string, int>> &record)
{
    std::vector<std::string> out;
    for (const auto &kv : record)
        out.push_back(kv.first);
    return out;
}

int value_of(const std::vector<std::pair<std::string, int>> &record, const std::string &key)
{
    for (const auto &kv : record)
        if (kv.first == key)
            return kv.second;
    return -99;
}

// An event payload of the tool in an envelope under the random key.
std::string tool_event(const char *t)
{
    const std::string inner = std::string("{\"mac\":\"tool\",\"sub\":\"\",\"mid\":\"0\",\"plaintext\":{\"t\":\"") + t + "\"}}";
    return corvel_test::envelope("tool", kHostId, 0, corvel_test::seal(kRandomKey, inner));
}

class Factory : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        services_test::suite_open(bus_suite());
        make_led_files(services_test::suite().root());
        zarn_leds_reset();
        zarn_leds_manual_set(true);
        leds_init(nullptr);
        zarn_factory_second_ms_set(kSecondMs);
        zarn_test_node_second_ms_set(kSecondMs);
        zarn_key_second_ms_set(kSecondMs);
        zarn_key_manual_set(true);
        zarn_sd_pause_ms_set(1);
        // The listener of the bus test and the key's factory switch, as the host starts them.
        zarn_FactoryTest_init();
        server_key();
        ASSERT_EQ(local_mqtt_wait_subscribed("key_server", 0, 10000), 0);
    }
    static void TearDownTestSuite() { services_test::suite_close(); }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        topicOfExitFactory = 0;
        root().write("/var/commands.log", "");
        bus_ = std::make_unique<EventBus>(root());
        bus_->start();
    }
    void TearDown() override
    {
        EXPECT_EQ(status_factory_mode(), 0);
        bus_.reset();
    }
    zarn_test::TempRoot &root() { return services_test::suite().root(); }
    std::unique_ptr<zarn_test::TestMqtt> peer(const std::string &id, const std::vector<std::string> &filters)
    {
        return corvel_test::mqtt_peer(*services_test::suite().broker, id, kMqttUser, kMqttPsw, filters);
    }
    std::unique_ptr<EventBus> bus_;
};

// ---- the bus test ----

TEST_F(Factory, RequestIsAnsweredInPlainTextAndLightsTheFactoryLeds)
{
    auto tool = peer("tool_request", {"Factory/request/resp"});
    ASSERT_TRUE(tool->publish("Factory/request", "anything"));
    auto m = tool->wait_topic("Factory/request/resp");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "{\"t\":\"factory\"}");
    EXPECT_GE(led_events_get(0, HOST_FACTORY_ENTER), 0);
}

TEST_F(Factory, BusTestWalksItsStepsAndReportsEveryCheck)
{
    auto tool = peer("tool_bus", {"Factory/data", "Factory/cmd/#"});
    auto unit = peer("unit_bus", {});
    ASSERT_TRUE(tool->publish("Factory/event", tool_event("start")));

    // The network passes at once, then the units are switched on.
    auto net = tool->wait_topic("Factory/data");
    ASSERT_TRUE(net);
    EXPECT_EQ(keys_of(record_of(*net)), std::vector<std::string>{"NET"});
    EXPECT_LE(value_of(record_of(*net), "NET"), 3);
    auto on_can = tool->wait_topic("Factory/cmd/can");
    ASSERT_TRUE(on_can);
    EXPECT_EQ(zarn_json_print(plaintext_of(*on_can).get()), "{\"t\":\"on\"}");
    ASSERT_TRUE(tool->wait_topic("Factory/cmd/485"));
    EXPECT_EQ(flag_test_node.load(), TEST_START);
    // A second start while the test runs changes nothing.
    ASSERT_TRUE(tool->publish("Factory/event", tool_event("start")));

    // The units answer; a second CAN status overwrites the time of the first.
    ASSERT_TRUE(unit->publish("Factory/can", "{}"));
    auto can1 = tool->wait_topic("Factory/data");
    ASSERT_TRUE(can1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kSecondMs));
    ASSERT_TRUE(unit->publish("Factory/can", "{}"));
    ASSERT_TRUE(unit->publish("Factory/485-1", "{}"));
    ASSERT_TRUE(unit->publish(std::string("/jsonRequest/") + kHostId + "/a4c138000001", "{}"));

    // Every record is published whole; the last one comes after the final wait, with the
    // checks that never reported failed.
    std::vector<std::pair<std::string, int>> last;
    bool tf_failed = false;
    while (value_of(last, "RS485-2") == -99) {
        auto m = tool->wait_topic("Factory/data", 10s);
        ASSERT_TRUE(m);
        last = record_of(*m);
        tf_failed = tf_failed || value_of(last, "TF") == -1;
    }
    EXPECT_TRUE(tf_failed); // no card
    EXPECT_EQ(keys_of(last), (std::vector<std::string>{"NET", "CAN", "RS485-1", "BLE", "TF", "RS485-2"}))
        << ::testing::PrintToString(last);
    EXPECT_GT(value_of(last, "CAN"), value_of(record_of(*can1), "CAN"));
    EXPECT_EQ(value_of(last, "TF"), -1);
    EXPECT_EQ(value_of(last, "RS485-2"), -1);
    auto off = tool->wait_topic("Factory/cmd/can");
    ASSERT_TRUE(off);
    EXPECT_EQ(zarn_json_print(plaintext_of(*off).get()), "{\"t\":\"off\"}");
    EXPECT_FALSE(tool->wait_topic("Factory/data", 500ms));
    EXPECT_TRUE(corvel_test::eventually([] { return zarn_factory_state() == STATE_IDLE; }));

    // "end" drops the record: a late result is not recorded; a new start begins afresh.
    ASSERT_TRUE(tool->publish("Factory/event", tool_event("end")));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(unit->publish("Factory/485-2", "{}"));
    EXPECT_FALSE(tool->wait_topic("Factory/data", 500ms));
    ASSERT_TRUE(tool->publish("Factory/event", tool_event("start")));
    auto fresh = tool->wait_topic("Factory/data");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(keys_of(record_of(*fresh)), std::vector<std::string>{"NET"});
    ASSERT_TRUE(tool->publish("Factory/event", tool_event("end")));
    EXPECT_TRUE(corvel_test::eventually([] { return zarn_factory_state() == STATE_IDLE; }));
    flag_test_node = TEST_IDLE;
}

TEST_F(Factory, BusTestWritesTheCardAndReadsItBack)
{
    root().write("/dev/mmcblk1p1", "");
    std::filesystem::create_directories(root().at("/home/root/sdcard"));
    auto tool = peer("tool_card", {"Factory/data"});
    ASSERT_TRUE(tool->publish("Factory/event", tool_event("start")));
    std::vector<std::pair<std::string, int>> record;
    for (int i = 0; i < 5 && value_of(record, "TF") == -99; ++i) {
        auto m = tool->wait_topic("Factory/data", 10s);
        ASSERT_TRUE(m);
        record = record_of(*m);
    }
    EXPECT_GE(value_of(record, "TF"), 0) << ::testing::PrintToString(record);
    EXPECT_FALSE(root().exists("/home/root/sdcard/testfile.bin"));
    ASSERT_TRUE(tool->publish("Factory/event", tool_event("end")));
    EXPECT_TRUE(corvel_test::eventually([] { return zarn_factory_state() == STATE_IDLE; }));
    std::remove(root().at("/dev/mmcblk1p1").c_str());
    flag_test_node = TEST_IDLE;
}

// ---- the test node ----

// A test tool on TCP 9010.
class Tool {
public:
    bool connect_node()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = corvel_test::addr_of("127.0.0.1", ZARN_TEST_NODE_PORT);
        return connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Tool() { close_now(); }
    void close_now()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    // A message under the default key, as the tool sends it (checked by the openssl peer).
    void send_message(const char *t)
    {
        zarn_test::OpensslCli openssl;
        const std::string text = openssl.encrypt(zarn_default_aes_key().c_str(), std::string("{\"t\":\"") + t + "\"}\n");
        ASSERT_EQ(send(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    // The node's messages until want of them came (or the time is up), "item=result" each.
    std::vector<std::string> receive(size_t want, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (messages_.size() < want && std::chrono::steady_clock::now() < end) {
            timeval tv{0, 50000};
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd_, &set);
            if (select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0)
                continue;
            char buf[1024];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            stream_.append(buf, static_cast<size_t>(n));
            split();
        }
        return messages_;
    }

private:
    // Messages follow each other without a separator: each is the Base64 of whole cipher
    // blocks, so the shortest prefix that opens under the default key is the next message.
    void split()
    {
        const std::string key = zarn_default_aes_key();
        for (size_t blocks = 1; !stream_.empty() && blocks <= 8; ++blocks) {
            const size_t len = 4 * ((16 * blocks + 2) / 3);
            if (len > stream_.size())
                return;
            std::optional<std::string> plain = zarn_aes_decrypt_str(key.c_str(), stream_.substr(0, len));
            zarn_json_ptr msg(plain ? cJSON_Parse(plain->c_str()) : nullptr);
            if (!msg)
                continue;
            if (messages_.empty()) { // the first one through the independent cipher too
                zarn_test::OpensslCli openssl;
                int status = -1;
                EXPECT_EQ(openssl.decrypt(key.c_str(), stream_.substr(0, len), &status), *plain);
            }
            EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(msg.get(), "t")), "status");
            messages_.push_back(std::string(cJSON_GetStringValue(cJSON_GetObjectItem(msg.get(), "opt"))) + "=" +
                                std::to_string(cJSON_GetObjectItem(msg.get(), "p")->valueint));
            stream_.erase(0, len);
            blocks = 0;
        }
    }
    int fd_ = -1;
    std::string stream_;
    std::vector<std::string> messages_;
};

bool contains(const std::vector<std::string> &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST_F(Factory, NodeOpensInFactoryModeAndReportsItsChecksToTheTool)
{
    root().write("/dev/mmcblk0p1", "");
    Tool early;
    EXPECT_FALSE(early.connect_node()); // closed outside factory mode

    // The factory switch on "/host", as a factory tool sends it.
    auto host = peer("factory_tool", {"/key"});
    ASSERT_TRUE(host->publish("/host", host_event(kRandomKey, "factory", "enter")));
    ASSERT_TRUE(corvel_test::eventually([] { return status_factory_mode() == 1; }));
    Tool tool;
    ASSERT_TRUE(corvel_test::eventually([&tool] { return tool.connect_node(); }));
    EXPECT_TRUE(corvel_test::eventually([this] {
        return root().read("/var/commands.log").find("ifconfig eth1 172.21.43.200") != std::string::npos;
    }));
    const std::string cmds = root().read("/var/commands.log");
    EXPECT_LT(cmds.find("killall udhcpc"), cmds.find("ifconfig eth0 192.168.0.100"));

    const size_t subs_before = corvel_test::count_of(bus_->log(), "sub can/status");
    tool.send_message("start");
    std::vector<std::string> got = tool.receive(1, 5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "net=1");
    // Pairing is opened for the BLE check.
    auto key_event = host->wait_topic("/key");
    ASSERT_TRUE(key_event);
    EXPECT_NE(zarn_test::open_pack(key_event->payload, kRandomKey).find("matching"), std::string::npos);

    // The bus reports: CAN twice, a BLE pairing of this host; RS-485 stays silent.
    ASSERT_TRUE(corvel_test::eventually([this, subs_before] {
        const std::string log = bus_->log();
        return corvel_test::count_of(log, "sub can/status") > subs_before &&
               corvel_test::count_of(log, "sub /fastcon/pair") > subs_before;
    }));
    bus_->publish("can/status", "{\"n\":1}");
    bus_->publish("can/status", "{\"n\":2}");
    bus_->publish("/fastcon/pair", std::string("{\"Mac\":\"") + kHostId +
                                       "\",\"plaintext\":{\"opt\":[\"pair\"],\"p\":[\"success\"]}}");
    got = tool.receive(5, 20s);
    ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
    EXPECT_TRUE(contains(got, "tf=1"));
    EXPECT_TRUE(contains(got, "can=1"));
    EXPECT_TRUE(contains(got, "blue=1"));
    EXPECT_EQ(got.back(), "485=0"); // at the 30th pass

    tool.send_message("stop");
    EXPECT_TRUE(zarn_test_node_wait_ended(10000));
    EXPECT_EQ(status_factory_mode(), 0);
    EXPECT_EQ(flag_test_node.load(), TEST_IDLE);
    // The address is asked for again in the background.
    EXPECT_TRUE(corvel_test::eventually(
        [this] { return root().read("/var/commands.log").find("udhcpc -ieth1") != std::string::npos; }));
    Tool late;
    EXPECT_FALSE(late.connect_node());
    std::remove(root().at("/dev/mmcblk0p1").c_str());
}

TEST_F(Factory, ToolThatGoesAwayEndsTestModeByItself)
{
    LogCapture log;
    factory_mode_enter();
    ASSERT_EQ(test_node_init(), 0);
    Tool tool;
    ASSERT_TRUE(corvel_test::eventually([&tool] { return tool.connect_node(); }));
    tool.send_message("start");
    ASSERT_EQ(tool.receive(1, 5s).size(), 1u);
    tool.close_now();
    EXPECT_TRUE(zarn_test_node_wait_ended(10000));
    EXPECT_TRUE(log.contains("Exit test mode timeout!!!"));
    EXPECT_EQ(status_factory_mode(), 0);
}

TEST_F(Factory, ExitSwitchEndsTestModeAtTheToolsNextMessage)
{
    LogCapture log;
    factory_mode_enter();
    ASSERT_EQ(test_node_init(), 0);
    Tool tool;
    ASSERT_TRUE(corvel_test::eventually([&tool] { return tool.connect_node(); }));
    auto host = peer("factory_exit", {});
    ASSERT_TRUE(host->publish("/host", host_event(kRandomKey, "factory", "exit")));
    ASSERT_TRUE(corvel_test::eventually([] { return topicOfExitFactory.load() == 1; }));
    EXPECT_EQ(status_factory_mode(), 1);
    tool.send_message("start");
    EXPECT_TRUE(zarn_test_node_wait_ended(10000));
    EXPECT_TRUE(log.contains("Stop test mode!!!"));
    EXPECT_EQ(status_factory_mode(), 0);
}

TEST_F(Factory, FactoryEntryFileOnTheCardEntersFactoryMode)
{
    auto host = peer("entry_watch", {"/host"});
    // No card: ten looks, then nothing (waited out whole, so this checker is gone before the
    // card comes).
    ASSERT_EQ(zarn_factory_enter_check_server(), 0);
    EXPECT_FALSE(host->wait_topic("/host", std::chrono::milliseconds(40 * kSecondMs)));

    root().write("/dev/mmcblk1p1", "");
    root().write("/home/root/sdcard/factory.enter", "");
    ASSERT_EQ(sd_mount(zarn_sd_object()), 0);
    ASSERT_EQ(zarn_factory_enter_check_server(), 0);
    auto m = host->wait_topic("/host");
    ASSERT_TRUE(m);
    EXPECT_NE(zarn_test::open_pack(m->payload, kRandomKey).find("\"cols\":[\"factory\"],\"dat\":[\"enter\"]"),
              std::string::npos);
    // The key's factory switch takes it: factory mode and the node.
    ASSERT_TRUE(corvel_test::eventually([] { return status_factory_mode() == 1; }));
    Tool tool;
    ASSERT_TRUE(corvel_test::eventually([&tool] { return tool.connect_node(); }));
    tool.send_message("stop");
    EXPECT_TRUE(zarn_test_node_wait_ended(10000));
    sd_umount(zarn_sd_object());
    std::remove(root().at("/dev/mmcblk1p1").c_str());
}

} // namespace
