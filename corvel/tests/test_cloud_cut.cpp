// The cloud link's sends and its end, against the simulated cloud of cloud_testkit with a relay
// between the link and the cloud broker that the test stalls and cuts: the dispatch server
// names the relay on 1887 as the broker. The link runs once for the program; the last test
// ends it.
#include "cloud/zarn_cloud_mqtt.h"

#include "cloud_testkit.h"
#include "corvel_testkit.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using corvel_test::count_of;
using corvel_test::eventually;

namespace {

using namespace cloud_test;
constexpr int kRelayPort = 1887;
constexpr char kConnected[] = "[Inital]:MQTT firstly connect successfully!";

// Relays one TCP connection at a time between the link and the broker. While held, what the
// broker sends waits in the relay's socket unread (the link gets no acknowledgement) and what
// the link sends is counted; a cut closes both sides of the connection, and the next one is
// relayed normally again.
class Relay {
public:
    Relay(int port, int upstream) : upstream_(upstream)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(port);
        ok_ = listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listen_, 4) == 0 &&
              pipe(wake_) == 0;
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    ~Relay()
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        poke();
        if (thread_.joinable())
            thread_.join();
        close_pair();
        for (int fd : {listen_, wake_[0], wake_[1]})
            if (fd >= 0)
                close(fd);
    }
    bool ok() const { return ok_; }
    void hold()
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            hold_ = true;
            sent_ = 0;
        }
        poke();
    }
    // Waits until the link has sent something since hold().
    bool wait_sent(std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return sent_ > 0; });
    }
    void cut()
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            cut_ = true;
        }
        poke();
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, 10s, [&] { return !cut_; });
    }

private:
    static sockaddr_in loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void poke()
    {
        if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
        }
    }
    void close_pair()
    {
        for (int *fd : {&client_, &server_})
            if (*fd >= 0) {
                shutdown(*fd, SHUT_RDWR);
                close(*fd);
                *fd = -1;
            }
    }
    // Moves what from has to to; false when from is done.
    bool pass(int from, int to, bool count)
    {
        char buf[4096];
        const ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0)
            return false;
        if (send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
            return false;
        if (count) {
            std::lock_guard<std::mutex> lk(mu_);
            sent_ += static_cast<size_t>(n);
            cv_.notify_all();
        }
        return true;
    }
    void run()
    {
        for (;;) {
            bool held;
            {
                std::lock_guard<std::mutex> lk(mu_);
                if (stop_)
                    return;
                if (cut_) {
                    close_pair();
                    cut_ = false;
                    hold_ = false;
                    cv_.notify_all();
                }
                held = hold_;
            }
            pollfd fds[4] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client_, POLLIN, 0},
                             {held ? -1 : server_, POLLIN, 0}};
            if (poll(fds, 4, -1) < 0)
                continue;
            if (fds[0].revents & POLLIN) {
                char c[16];
                if (read(wake_[0], c, sizeof c) < 0) {
                }
                continue;
            }
            if (fds[1].revents & POLLIN) {
                const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                close_pair();
                const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a = loopback(upstream_);
                if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                    close(c);
                    if (s >= 0)
                        close(s);
                    continue;
                }
                client_ = c;
                server_ = s;
                continue;
            }
            if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !pass(client_, server_, held))
                close_pair();
            else if (client_ >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) && !pass(server_, client_, false))
                close_pair();
        }
    }

    int upstream_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    int client_ = -1;
    int server_ = -1;
    bool ok_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    bool hold_ = false;
    bool cut_ = false;
    bool stop_ = false;
    size_t sent_ = 0;
    std::thread thread_;
};

struct Box {
    std::unique_ptr<CloudBox> box;
    std::unique_ptr<Relay> relay;
};
Box *g_box = nullptr;

class CutLink : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace() || g_box != nullptr)
            return;
        g_box = new Box();
        CloudBoxOptions o;
        o.broker_port = kRelayPort;
        g_box->box.reset(cloud_box_open(o));
        g_box->relay = std::make_unique<Relay>(kRelayPort, kCloudPort);
        ASSERT_TRUE(g_box->relay->ok());
        ASSERT_EQ(service_mqtt(), 0);
    }

    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        ASSERT_NE(g_box, nullptr);
        test_begin(log());
        ASSERT_TRUE(eventually([] { return cloud_mqtt_subscribed() == SUCCESS_STATE; }, 30s));
    }

    void TearDown() override
    {
        if (g_box != nullptr)
            test_end(log(), HasFailure());
    }

    static zarn_test::LogCapture &log() { return *g_box->box->log; }
    static CloudBox &box() { return *g_box->box; }
    static Relay &relay() { return *g_box->relay; }
};

TEST_F(CutLink, ASendIsConfirmedOnlyWhenTheBrokerAcknowledgedIt)
{
    struct Case {
        const char *topic;
        bool cut;
        int rc;
    } cases[] = {
        {"test/cut/before", false, 0},
        // The broker's acknowledgement never reaches the link before the connection goes.
        {"test/cut/cut", true, -1},
        // The monitor brings the link back; sends are confirmed again.
        {"test/cut/after", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.topic);
        const size_t connected = count_of(log().text(), kConnected);
        if (c.cut)
            relay().hold();
        int rc = -2;
        std::thread send([&] { rc = cloud_mqtt_direct_publish(c.topic, "{\"cut\":1}"); });
        if (c.cut) {
            EXPECT_TRUE(relay().wait_sent());
            relay().cut();
        }
        send.join();
        EXPECT_EQ(rc, c.rc);
        if (!c.cut)
            continue;
        EXPECT_TRUE(log().contains(std::string("[Publish]:connection lost before the message was confirmed --> ") + c.topic))
            << log().text();
        EXPECT_FALSE(log().contains("Time's Out")) << log().text();
        // The monitor's connection procedure has run again.
        EXPECT_TRUE(eventually(
            [&] { return count_of(log().text(), kConnected) > connected && cloud_mqtt_subscribed() == SUCCESS_STATE; },
            30s));
    }
}

// Ends the link: keep it the last test of the program.
TEST_F(CutLink, DisconnectEndsTheLinkForGood)
{
    const std::string disconnected = std::string("Client ") + kClientId + " disconnected.";
    const size_t before = count_of(box().cloud->log(), disconnected);
    ASSERT_EQ(cloud_mqtt_disconnect(), 0);
    EXPECT_TRUE(eventually([&] { return count_of(box().cloud->log(), disconnected) > before; })) << box().cloud->log();
    EXPECT_EQ(cloud_mqtt_subscribed(), INITAL_STATE);
    EXPECT_EQ(cloud_mqtt_direct_publish("test/cut/gone", "{}"), -1);
    EXPECT_TRUE(log().contains("async_client is NULL"));
    EXPECT_EQ(cloud_mqtt_disconnect(), -1);
    // Ended, not lost: nothing announces a loss or reconnects.
    EXPECT_FALSE(log().contains("[C_Reconnect]:Connection lost"));
    EXPECT_FALSE(log().contains("[Monitor]"));
}

} // namespace
