// The mini-program's file channel on TCP 13140 in a test namespace, driven by a TCP peer as the
// app drives it: package uploads (whole, stalled, under other names), configuration status
// texts, and scene pushes answered by a simulated scene engine on a real broker.
#include "core/zarn_miniapp_file.h"
#include "core/zarn_registry.h"
#include "core/zarn_scene.h"
#include "core/zarn_send_handles.h"

#include "corvel_testkit.h"
#include "services_testkit.h"
#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_params.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"
#include "zarn_utils.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::eventually;
using corvel_test::wait_log;
using zarn_test::LogCapture;
namespace fs = std::filesystem;

namespace {

using namespace services_test;

constexpr char kPackage[] = "/data/taldero/data/so_file/70501.tar.gz";

// The app's side of one connection: what it sends and the JSON texts it reads back.
class AppConn {
public:
    AppConn() : fd_(corvel_test::tcp_peer(MINIAPP_FILE_TCP_PORT)) {}
    ~AppConn()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send(const std::string &bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
    // The next complete JSON object the host sent, or "" after the time is up or at the end.
    std::string next(std::chrono::milliseconds limit = 5s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            char obj[4096];
            if (const char *close_at = zarn_json_package_get(buf_.c_str(), obj, sizeof obj)) {
                buf_.erase(0, static_cast<size_t>(close_at - buf_.c_str()) + 1);
                return obj;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            struct pollfd p {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[1024];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "";
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    // True when the host closed the connection within the time.
    bool closed(std::chrono::milliseconds limit = 3s)
    {
        struct pollfd p {fd_, POLLIN, 0};
        char c;
        return poll(&p, 1, static_cast<int>(limit.count())) == 1 && recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_;
    std::string buf_;
};

std::string bytes_of(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return s;
}

class FileChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SuiteOptions o;
        o.files = false;
        if (suite_open(o) == nullptr)
            return;
        product_subdev_info_list_init();
        miniapp_file_timing_set(10000, 10, 5000);
        miniApp_file_tcp_thread_create();
        miniApp_file_tcp_thread_create(); // a second call starts nothing more
        ASSERT_TRUE(zarn_test::wait_port(MINIAPP_FILE_TCP_PORT));
    }
    static void TearDownTestSuite() { suite_close(); }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        app_from("127.0.0.1");
    }
    // The registry's mini-program entry, last heard from this address.
    static void app_from(const char *ip)
    {
        zarn_subdev_ref app = product_get_subdev_form_host("miniApp");
        if (!app)
            app = corvel_test::add_subdev("miniApp", "70205", DEV_TYPE_MINIPRO, 1, SERVER_REGISTERED);
        ASSERT_TRUE(app);
        zarn_subdev_access(app, [ip](zarn_subdev_list_t &d) {
            d.dev_socket.ip_addr = corvel_test::addr_of(ip, 5000);
            d.dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
        });
    }
    static zarn_test::TempRoot &root() { return suite().root(); }
};

TEST_F(FileChannel, UploadStoresExactlyTheAnnouncedBytes)
{
    AppConn app;
    ASSERT_TRUE(app.ok());
    const std::string data = bytes_of(3100);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        app.send(R"({"t":"SoUpdate","filename":"70501.tar.gz","filesize":3000})");
        EXPECT_EQ(app.next(), R"({"t":"SoUpdateRet","ret":200})");
        app.send(data.substr(0, 1500));
        std::this_thread::sleep_for(50ms);
        app.send(data.substr(1500));
        EXPECT_EQ(app.next(), R"({"t":"finish","filename":"70501.tar.gz","finish":1})");
        EXPECT_TRUE(root().read(kPackage) == data.substr(0, 3000));
    }
    // Only the package itself lies in the folder: no hidden upload file is left.
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(root().at("/data/taldero/data/so_file")))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST_F(FileChannel, StalledUploadIsDroppedAfterTenSecondsOfSilence)
{
    LogCapture log;
    root().write(kPackage, "the package of an earlier upload");
    AppConn app;
    ASSERT_TRUE(app.ok());
    app.send(R"({"t":"SoUpdate","filename":"70501.tar.gz","filesize":3000})");
    EXPECT_EQ(app.next(), R"({"t":"SoUpdateRet","ret":200})");
    app.send(bytes_of(1000));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(app.next(15s), R"({"t":"finish","filename":"70501.tar.gz","finish":0})");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 9s);
    EXPECT_TRUE(log.contains("so file accept failed from mini app,f_name is 70501.tar.gz@@@@"));
    // The partial file is gone; the earlier package stays whole.
    EXPECT_EQ(root().read(kPackage), "the package of an earlier upload");
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(root().at("/data/taldero/data/so_file")))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST_F(FileChannel, UploadUnderAnotherNameWritesNothing)
{
    const std::string before = root().read(kPackage);
    AppConn app;
    ASSERT_TRUE(app.ok());
    app.send(R"({"t":"SoUpdate","filename":"../../evil.tar.gz","filesize":100})");
    EXPECT_EQ(app.next(), R"({"t":"SoUpdateRet","ret":200})");
    EXPECT_EQ(app.next(15s), R"({"t":"finish","filename":"../../evil.tar.gz","finish":0})");
    EXPECT_FALSE(root().exists("/data/taldero/evil.tar.gz"));
    EXPECT_FALSE(root().exists("/data/taldero/data/evil.tar.gz"));
    EXPECT_EQ(root().read(kPackage), before);

    // Sizes that cannot be an upload are not acknowledged.
    app.send(R"({"t":"SoUpdate","filename":"70501.tar.gz","filesize":0})");
    app.send(R"({"t":"SoUpdate","filename":"70501.tar.gz","filesize":99999999999})");
    EXPECT_EQ(app.next(1s), "");
}

TEST_F(FileChannel, ConfigurationStatusIsWrittenAndReadByOrderId)
{
    LogCapture log;
    AppConn app;
    ASSERT_TRUE(app.ok());
    char id[64];
    EXPECT_EQ(get_order_ID(id, sizeof id), -1);

    // A message split over writes is handled when its newline arrives.
    app.send(R"({"t":"configStatus","oper":"w",)");
    std::this_thread::sleep_for(100ms);
    app.send(R"("orderID":"A1","data":"abc"})" "\n");
    EXPECT_EQ(app.next(), R"({"t":"configStatusAck"})");
    EXPECT_EQ(root().read("/data/taldero/data/configStatus_A1"), "abc");
    app.send(R"({"t":"configStatus","oper":"r","orderID":"A1"})" "\n");
    EXPECT_EQ(app.next(), R"({"data":"abc","t":"configStatusAck"})");
    ASSERT_EQ(get_order_ID(id, sizeof id), 0);
    EXPECT_STREQ(id, "A1");

    // A second write under another order id replaces the first file.
    app.send(R"({"t":"configStatus","oper":"w","orderID":"B-2","data":"xyz"})" "\n");
    EXPECT_EQ(app.next(), R"({"t":"configStatusAck"})");
    EXPECT_FALSE(root().exists("/data/taldero/data/configStatus_A1"));
    ASSERT_EQ(get_order_ID(id, sizeof id), 0);
    EXPECT_STREQ(id, "B-2");
    EXPECT_EQ(get_order_ID(id, 3), -1); // does not fit

    // An order id that is no plain name writes nothing and reads nothing.
    app.send(R"({"t":"configStatus","oper":"w","orderID":"../../x","data":"evil"})" "\n");
    EXPECT_EQ(app.next(), R"({"t":"configStatusAck"})");
    app.send(R"({"t":"configStatus","oper":"r","orderID":"../zarn_params.json"})" "\n");
    EXPECT_EQ(app.next(), R"({"t":"configStatusAck"})");
    EXPECT_FALSE(root().exists("/data/x"));
    EXPECT_FALSE(root().exists("/data/taldero/x"));
    EXPECT_TRUE(root().exists("/data/taldero/data/configStatus_B-2"));
    EXPECT_TRUE(log.contains("orderID [../../x] is no order id, nothing written"));

    // Other messages: no answer, the connection stays.
    app.send("not json\n");
    app.send(R"({"t":"configStatus","oper":"x","orderID":"B-2"})" "\n");
    app.send(R"({"t":"other"})" "\n");
    EXPECT_EQ(app.next(500ms), "");
    app.send(R"({"t":"configStatus","oper":"r","orderID":"B-2"})" "\n");
    EXPECT_EQ(app.next(), R"({"data":"xyz","t":"configStatusAck"})");
}

// The configuration status files in the data directory.
std::vector<std::string> status_files(const zarn_test::TempRoot &root)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(root.at("/data/taldero/data")))
        if (e.path().filename().string().rfind("configStatus_", 0) == 0)
            names.push_back(e.path().filename().string());
    return names;
}

// A factory clear that comes after the channel's first look and while the status file is being
// written: the file it wrote goes again, and the app is answered as ever.
TEST_F(FileChannel, ConfigurationStatusTheClearOvertakesIsRemoved)
{
    for (const std::string &name : status_files(root()))
        fs::remove(root().at("/data/taldero/data/" + name));
    struct hook_guard {
        ~hook_guard()
        {
            miniapp_file_status_written_set_for_test(nullptr);
            zarn_info_cleared_end();
        }
    } guard;
    // The state the clear leaves in memory, without its own removal of the status files, which
    // would hide what the channel left.
    miniapp_file_status_written_set_for_test(zarn_info_cleared_set_for_test);
    LogCapture log;
    AppConn app;
    ASSERT_TRUE(app.ok());
    app.send(R"({"t":"configStatus","oper":"w","orderID":"C3","data":"overtaken"})" "\n");
    EXPECT_EQ(app.next(), R"({"t":"configStatusAck"})");
    ASSERT_TRUE(zarn_info_cleared()) << "the clear did not come between the write and the second look";
    EXPECT_TRUE(status_files(root()).empty()) << status_files(root()).front();
    EXPECT_TRUE(log.contains("the host is being reset: the configuration status of the mini program is not stored"))
        << log.text();
}

// The scene engine: answers each create request (scene or interactive) on "scene/create/resp"
// under the default key.
class SceneEngine {
public:
    explicit SceneEngine(const zarn_test::Mosquitto &broker, std::string answer_reqid = "")
        : peer_(corvel_test::mqtt_peer(broker, "scene-engine", kMqttUser, kMqttPsw,
                                      {"scene/create/scene", "scene/create/interactive"})),
          answer_reqid_(std::move(answer_reqid))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~SceneEngine()
    {
        stop_ = true;
        thread_.join();
    }
    std::string request() const { return request_; }

private:
    void run()
    {
        while (!stop_) {
            auto m = peer_->wait(200ms);
            if (!m)
                continue;
            zarn_json_ptr env(cJSON_Parse(m->payload.c_str()));
            auto plain = zarn_aes_decrypt_str(kRandomKey, cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack")));
            request_ = plain.value_or("");
            zarn_json_ptr payload(cJSON_Parse(request_.c_str()));
            const char *reqId = cJSON_GetStringValue(
                cJSON_GetObjectItem(cJSON_GetObjectItem(payload.get(), "plaintext"), "reqId"));
            const std::string id = answer_reqid_.empty() ? (reqId ? reqId : "") : answer_reqid_;
            const std::string inner = std::string(R"({"mac":")") + kHostId +
                                      R"(","sub":"","mid":"70501","plaintext":{"reqId":")" + id +
                                      R"(","sceneId":42,"r":200,"fastconId":7}})";
            const std::string answer = corvel_test::envelope(
                kHostId, kHostId, 1, corvel_test::seal(product_get_copy(product_get_default_key), inner));
            peer_->publish("scene/create/resp", answer);
        }
    }
    std::unique_ptr<zarn_test::TestMqtt> peer_;
    std::string answer_reqid_;
    std::string request_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(FileChannel, ScenePushReachesTheEngineAndItsResultReturns)
{
    LogCapture log;
    start_subscribe_scene_create_resp_service();
    ASSERT_EQ(local_mqtt_wait_subscribed("demo_1", 0, 10000), 0);
    const std::string scene =
        R"({"scene":{"name":"evening","items":[1,2,3]},"oper":0,"type":1,"requestId":"req-1"})";
    {
        SceneEngine engine(*suite().broker);
        AppConn app;
        ASSERT_TRUE(app.ok());
        app.send(R"({"t":"sceneSinglepushLen","size":)" + std::to_string(scene.size()) + R"(,"requestId":"req-1"})");
        EXPECT_EQ(app.next(), R"({"t":"sceneSinglepushLenRet","ret":200,"requestId":"req-1"})");
        app.send(scene.substr(0, 20));
        ASSERT_TRUE(wait_log(log, "scene msg is not all", 5s));
        app.send(scene.substr(20));
        const auto pushed = std::chrono::steady_clock::now();
        EXPECT_EQ(app.next(10s),
                  R"({"t":"sceneSingleSetRes","oper":0,"sceneid":42,"res":200,"fastconId":7,"requestId":"req-1"})");
        EXPECT_LT(std::chrono::steady_clock::now() - pushed, 4s); // the engine's answer, not the time-out
        EXPECT_NE(engine.request().find(R"("plaintext":{"reqId":"req-1","data":{"name":"evening","items":[1,2,3]}})"),
                  std::string::npos)
            << engine.request();
        // The scene text goes to the log by its length, never whole.
        EXPECT_TRUE(log.contains("scene_data is " + std::to_string(scene.size()) + " bytes")) << log.text();
        EXPECT_FALSE(log.contains("evening")) << log.text();
    }
    {
        // An answer to another request is a failure for this one.
        SceneEngine engine(*suite().broker, "req-other");
        AppConn app;
        ASSERT_TRUE(app.ok());
        const std::string again = R"({"scene":{"name":"x"},"oper":0,"type":0,"requestId":"req-2"})";
        app.send(R"({"t":"sceneSinglepushLen","size":)" + std::to_string(again.size()) + R"(,"requestId":"req-2"})");
        EXPECT_EQ(app.next(), R"({"t":"sceneSinglepushLenRet","ret":200,"requestId":"req-2"})");
        app.send(again);
        const auto pushed = std::chrono::steady_clock::now();
        EXPECT_EQ(app.next(10s),
                  R"({"t":"sceneSingleSetRes","oper":0,"sceneid":-1,"res":500,"fastconId":-1,"requestId":"req-2"})");
        EXPECT_LT(std::chrono::steady_clock::now() - pushed, 4s);
    }
    {
        // A push that cannot be published is answered at once with the failure.
        AppConn app;
        ASSERT_TRUE(app.ok());
        const std::string bad = R"({"scene":{},"oper":0,"type":2,"requestId":"req-3"})";
        app.send(R"({"t":"sceneSinglepushLen","size":)" + std::to_string(bad.size()) + R"(,"requestId":"req-3"})");
        EXPECT_EQ(app.next(), R"({"t":"sceneSinglepushLenRet","ret":200,"requestId":"req-3"})");
        app.send(bad);
        const std::string res = app.next(3s);
        EXPECT_NE(res.find(R"("res":500)"), std::string::npos) << res;
        EXPECT_TRUE(log.contains("scene_type is error"));
    }
}

// An upload whose name begins like the scene transfer's is an upload under another name: its
// bytes never reach the scene buffer, whatever size it announced.
TEST_F(FileChannel, UploadNamedLikeASceneNeverFillsTheSceneBuffer)
{
    LogCapture log;
    AppConn app;
    ASSERT_TRUE(app.ok());
    app.send(R"({"t":"SoUpdate","filename":"scenepush.tar.gz","filesize":2000000})");
    EXPECT_EQ(app.next(), R"({"t":"SoUpdateRet","ret":200})");
    for (int k = 0; k < 70; ++k)
        app.send(std::string(1000, 's'));
    EXPECT_TRUE(wait_log(log, "line message longer than 65536 bytes, dropped", 5s)) << log.text();
    EXPECT_FALSE(log.contains("scene msg is not all"));
    EXPECT_FALSE(log.contains("scene_data is"));
}

// The channel carries one transfer at a time, and a transfer ends at its deadline however its
// bytes trickle in.
TEST_F(FileChannel, OneTransferAtATimeEachWithADeadline)
{
    root().write("/etc/zarn/settings.json", R"({"miniapp_file_transfer_s":5})");
    zarn_settings_reload();
    root().write(kPackage, "the package of an earlier upload");
    LogCapture log;
    AppConn first;
    ASSERT_TRUE(first.ok());
    first.send(R"({"t":"SoUpdate","filename":"70501.tar.gz","filesize":100000})");
    EXPECT_EQ(first.next(), R"({"t":"SoUpdateRet","ret":200})");
    const auto claimed = std::chrono::steady_clock::now();
    {
        AppConn second;
        ASSERT_TRUE(second.ok());
        second.send(R"({"t":"SoUpdate","filename":"70501.tar.gz","filesize":10})");
        EXPECT_EQ(second.next(), R"({"t":"finish","filename":"70501.tar.gz","finish":0})");
        second.send(R"({"t":"sceneSinglepushLen","size":10,"requestId":"r9"})");
        EXPECT_EQ(second.next(), R"({"t":"finish","filename":"scenepush","finish":0})");
        EXPECT_TRUE(log.contains("another transfer is under way, 70501.tar.gz refused")) << log.text();
    }
    std::string got;
    while (got.empty() && std::chrono::steady_clock::now() - claimed < 15s) {
        first.send(bytes_of(10));
        got = first.next(200ms);
    }
    EXPECT_EQ(got, R"({"t":"finish","filename":"70501.tar.gz","finish":0})");
    EXPECT_GE(std::chrono::steady_clock::now() - claimed, 4s); // ended by its deadline, not before
    EXPECT_TRUE(log.contains("70501.tar.gz did not finish in time, dropped")) << log.text();
    EXPECT_EQ(root().read(kPackage), "the package of an earlier upload");

    // The channel is free for the next transfer.
    AppConn third;
    ASSERT_TRUE(third.ok());
    third.send(R"({"t":"SoUpdate","filename":"70501.tar.gz","filesize":5})");
    EXPECT_EQ(third.next(), R"({"t":"SoUpdateRet","ret":200})");
    third.send(bytes_of(5));
    EXPECT_EQ(third.next(), R"({"t":"finish","filename":"70501.tar.gz","finish":1})");
    root().write("/etc/zarn/settings.json", "{}");
    zarn_settings_reload();
}

// The refusal is logged once per burst of refusals, before the connection is closed. The line is
// looked for from the start of this test, and the burst starts here: a connection of an earlier
// test that is still ending may have this test's first attempts refused, and then it is the line
// of their refusal (a later one in the same burst logs nothing).
TEST_F(FileChannel, ConnectionsPastTheBoundAreRefused)
{
    root().write("/etc/zarn/settings.json", R"({"miniapp_file_links_max":2})");
    zarn_settings_reload();
    miniapp_file_refusals_reset_for_test();
    LogCapture log;
    // A connection the channel serves (connections of earlier tests may still be ending).
    auto served = []() {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            auto app = std::make_unique<AppConn>();
            if (!app->ok())
                continue;
            app->send("{\"t\":\"configStatus\",\"oper\":\"r\",\"orderID\":\"none\"}\n");
            if (app->next(1s) == R"({"t":"configStatusAck"})")
                return app;
        }
        return std::unique_ptr<AppConn>();
    };
    std::unique_ptr<AppConn> a = served();
    std::unique_ptr<AppConn> b = served();
    ASSERT_TRUE(a && b);
    AppConn c;
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.closed(5s));
    EXPECT_TRUE(log.contains("2 file channel connections are open, a new one is refused")) << log.text();
    a.reset();
    EXPECT_TRUE(served()) << "a place did not come free";
    root().write("/etc/zarn/settings.json", "{}");
    zarn_settings_reload();
}

TEST_F(FileChannel, OnlyTheMiniProgramMayConnect)
{
    LogCapture log;
    app_from("192.0.2.99");
    AppConn stranger;
    ASSERT_TRUE(stranger.ok());
    EXPECT_TRUE(stranger.closed());
    EXPECT_TRUE(log.contains("127.0.0.1 is not the mini program, file channel refused"));
    app_from("127.0.0.1");
}

} // namespace
