// The bus client's two queues and worker threads without a broker: order, overwrite, the
// publish gate, a failing send, exact-topic dispatch, replaced and removed callbacks, a callback
// that throws, the bound of the receive queue, and a prompt end with messages still queued.
#include "mqtt_client.h"
#include "ventrel_testkit.h"
#include "zarn_settings.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace std::chrono_literals;
using ventrel_test::eventually;
using ventrel_test::LogLines;

namespace {

struct Sent {
    std::mutex lock;
    std::vector<std::string> items;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> lk(lock);
        items.push_back(s);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lk(lock);
        return items;
    }
};

TEST(MqttDataHandle, PublishOrderOverwriteAndGate)
{
    LogLines log;
    Sent sent;
    std::atomic<int> result{0};
    mqttDataHandle h([&](const std::string &t, const std::string &p, int r) {
        sent.add(t + "=" + p + "/" + std::to_string(r));
        return result.load();
    });
    h.pubDataProducer("/a", "1", 0, false);
    h.pubDataProducer("/b", "x", 1, false);
    h.pubDataProducer("/a", "2", 0, false);
    h.pubDataProducer("/a", "3", 0, true); // drops the two queued "/a" messages
    EXPECT_TRUE(log.contains("mqtt pub size is 2 --> /a"));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sent.get().empty()) << "nothing leaves while publishing is not allowed";
    EXPECT_EQ(h.pendingPublishes(), 2u);
    h.setRunFlag(true);
    ASSERT_TRUE(eventually([&] { return sent.get().size() == 2; }));
    EXPECT_EQ(sent.get(), (std::vector<std::string>{"/b=x/1", "/a=3/0"}));

    // A failed send stops the publisher until the flag is set again.
    result = -1;
    h.pubDataProducer("/c", "fails", 0, false);
    ASSERT_TRUE(eventually([&] { return !h.getRunFlag(); }));
    result = 0;
    h.pubDataProducer("/c", "waits", 0, false);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent.get().size(), 3u);
    h.setRunFlag(true);
    ASSERT_TRUE(eventually([&] { return sent.get().size() == 4; }));
    EXPECT_EQ(sent.get().back(), "/c=waits/0");
}

TEST(MqttDataHandle, DispatchByExactTopic)
{
    LogLines log;
    Sent got;
    mqttDataHandle h;
    h.cbProducer("/notice", [&](const std::string &t, const std::string &p) { got.add("first " + t + " " + p); });
    h.cbProducer("/notice", [&](const std::string &t, const std::string &p) { got.add(t + " " + p); });
    h.cbProducer("/x/#", [&](const std::string &t, const std::string &) { got.add("wild " + t); });
    h.cbProducer("/boom", [](const std::string &, const std::string &) { throw std::runtime_error("bad payload"); });
    h.subDataProducer("/notice", std::string("a\0b", 3), false);
    h.subDataProducer("/x/y", "w", false);
    h.subDataProducer("/boom", "b", false);
    h.subDataProducer("/notice", "2", false);
    ASSERT_TRUE(eventually([&] { return got.get().size() == 2; }));
    EXPECT_EQ(got.get(), (std::vector<std::string>{std::string("/notice a\0b", 11), "/notice 2"}));
    EXPECT_TRUE(log.contains("can't find /x/ycallback"));
    EXPECT_TRUE(log.contains("Error: bad payload ..."));
    EXPECT_EQ(h.registeredTopics(), (std::vector<std::string>{"/boom", "/notice", "/x/#"}));
    h.cbConsumer("/notice");
    h.subDataProducer("/notice", "3", false);
    ASSERT_TRUE(eventually([&] { return log.contains("can't find /noticecallback"); }));
    EXPECT_EQ(got.get().size(), 2u);
}

// A flood while the dispatcher is busy: the queue keeps the newest messages up to its bound, the
// oldest go, and each burst is reported once.
TEST(MqttDataHandle, ReceiveQueueKeepsTheNewestUpToItsBound)
{
    zarn_test::TempRoot root;
    root.write("/etc/zarn/settings.json", R"({"ventora_bus_receive_max": 5})");
    zarn_settings_reload();
    LogLines log;
    Sent got;
    std::mutex gate;
    mqttDataHandle h;
    // Released before the handle goes, whatever way the test ends.
    std::unique_lock<std::mutex> held(gate);
    h.cbProducer("/AirEvent", [&](const std::string &, const std::string &p) {
        std::lock_guard<std::mutex> wait(gate);
        got.add(p);
    });
    // The first message holds the dispatcher at the gate; twenty more arrive meanwhile.
    h.subDataProducer("/AirEvent", "first", false);
    ASSERT_TRUE(eventually([&] { return log.contains("sub data handle size is 0"); }));
    for (int i = 1; i <= 20; ++i)
        h.subDataProducer("/AirEvent", std::to_string(i), false);
    EXPECT_EQ(log.count("mqtt receive queue is full (5), discard oldest data......"), 1u);
    EXPECT_TRUE(log.contains("[WARNING]"));
    held.unlock();
    ASSERT_TRUE(eventually([&] { return got.get().size() == 6; }));
    EXPECT_EQ(got.get(), (std::vector<std::string>{"first", "16", "17", "18", "19", "20"}));

    // Drained: the next burst is reported again.
    held.lock();
    h.subDataProducer("/AirEvent", "second", false);
    ASSERT_TRUE(eventually([&] { return log.count("sub data handle size is 0") == 3; }));
    for (int i = 1; i <= 6; ++i)
        h.subDataProducer("/AirEvent", "b" + std::to_string(i), false);
    EXPECT_EQ(log.count("mqtt receive queue is full (5), discard oldest data......"), 2u);
    held.unlock();
    ASSERT_TRUE(eventually([&] { return got.get().size() == 12; }));
    EXPECT_EQ(got.get().back(), "b6");
    EXPECT_EQ(got.get()[7], "b2") << "b1 was the oldest";
}

TEST(MqttDataHandle, EndsPromptlyWithQueuedMessages)
{
    LogLines log;
    const auto start = std::chrono::steady_clock::now();
    {
        mqttDataHandle h([](const std::string &, const std::string &, int) { return 0; });
        for (int i = 0; i < 1000; ++i)
            h.pubDataProducer("/t", std::to_string(i), 0, false);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(log.contains("mqttDataHandle destructor called."));
}

} // namespace
