// corvel as a box runs it: first boot on an empty box root, second boot, repair of a broken
// parameter file, the start-up order and its gates, the heartbeat and the first scan.
#include "corvel_testkit.h"
#include "core/zarn_dev_types.h"
#include "core/zarn_handlers.h"
#include "core/zarn_miniapp_addr.h"
#include "core/zarn_miniapp_file.h"
#include "core/zarn_request.h"
#include "zarn_json.h"
#include "zarn_testbox.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarn_test::Child;
using corvel_test::box_image_files;
using zarn_test::TestBox;
using zarn_test::file_text;

namespace {

const char *kParamFile = "/data/taldero/data/zarn_params.json";

// corvel started in the box root as the box starts it.
class Corvel : public corvel_test::CorvelProcess {
public:
    Corvel(zarn_test::TempRoot &root, const std::string &log_name = "corvel.log")
        : CorvelProcess(root, CORVEL_BIN, log_name)
    {
    }
};

// A first boot on the box image: afterwards the parameter file holds the host's own key and
// logins, which params receives.
void first_boot(zarn_test::TempRoot &root, std::string &params)
{
    box_image_files(root);
    Corvel c(root);
    ASSERT_TRUE(c.wait_for("create zarn_basictimer_create thread success!!!", 30s)) << c.log();
    params = root.read(kParamFile);
}


std::string member(const std::string &json, const std::string &key)
{
    std::vector<std::string> m;
    const std::string re = "\"" + key + "\":\\s*\"([^\"]*)\"";
    return zarn_test::re_search(json, re, &m) ? m[1] : std::string();
}

std::vector<std::string> copies(zarn_test::TempRoot &root)
{
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i)
        out.push_back(root.at("/data/taldero/data/params_file_bk_" + std::to_string(i)));
    out.push_back(root.at("/usr/local/etc/zarn_params_bk.json"));
    return out;
}

// A LAN listener on the devices' port 5001, as a sub-device hears the host's broadcasts.
class LanListener {
public:
    LanListener()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        timeval tv{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5001);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~LanListener() { close(fd_); }
    bool ok() const { return ok_; }
    // The next datagram whose text contains needle, within the time-out.
    std::optional<std::string> wait(const std::string &needle, std::chrono::milliseconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        char buf[2048];
        while (std::chrono::steady_clock::now() < end) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(needle) != std::string::npos)
                return std::string(buf, static_cast<size_t>(n));
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

} // namespace

TEST(CorvelStartup, FirstBootCreatesIdentityAndCredentialsOnce)
{
    ZARN_REQUIRE_NS();
    TestBox box;
    auto &root = box.root();
    box_image_files(root);
    std::string key, psw;
    {
        Corvel c(root);
        ASSERT_TRUE(c.wait_for("create zarn_basictimer_create thread success!!!", 30s)) << c.log();
        std::string log = c.log();
        EXPECT_NE(log.find("----------------------880000000002+KXR40DV2.011.img---------------------"),
                  std::string::npos);

        // Host id: eth0's MAC digits and four more, no newline.
        std::string id = root.read("/data/taldero/data/MACFile.config");
        EXPECT_TRUE(zarn_test::re_match(id, "02005e102030[0-9]{4}")) << id;
        EXPECT_NE(log.find("create mac file successfully,the  host mac is " + id), std::string::npos);

        // Parameter file and its eleven byte-identical copies, private to root.
        std::string params = root.read(kParamFile);
        key = member(params, "randomkey");
        psw = member(params, "mqttPsw");
        EXPECT_TRUE(zarn_test::re_match(key, "[0-9a-zA-Z]{16}")) << params;
        EXPECT_EQ(member(params, "mqttUser"), id);
        EXPECT_TRUE(zarn_test::re_match(psw, "[0-9A-F]{32}"));
        EXPECT_EQ(member(params, "redisPsw"), psw);
        EXPECT_NE(params.find("\"activation\":\t0"), std::string::npos) << params;
        struct stat st {};
        ASSERT_EQ(stat(root.at(kParamFile).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        for (const std::string &copy : copies(root)) {
            EXPECT_EQ(file_text(copy), params) << copy;
            ASSERT_EQ(stat(copy.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << copy;
        }

        // The broker's password file and the Redis configuration follow.
        EXPECT_NE(file_text(box.mqtt().password_file()).find(id + ":"), std::string::npos);
        std::string redis_conf = root.read("/data/taldero/configs/redis.conf");
        EXPECT_TRUE(redis_conf.size() > 1 && redis_conf.rfind("requirepass " + psw + "\n") ==
                                                 redis_conf.size() - psw.size() - 13)
            << redis_conf;
        std::string cmds = root.read("/var/commands.log");
        EXPECT_NE(cmds.find("systemctl restart mosquitto\n"), std::string::npos) << cmds;
        EXPECT_NE(cmds.find("systemctl restart redis\n"), std::string::npos) << cmds;

        // No secret in the log.
        EXPECT_EQ(log.find(key), std::string::npos);
        EXPECT_EQ(log.find(psw), std::string::npos);
    }
    // Second boot: everything is loaded, nothing created, no service restarted.
    fs::remove(root.at("/var/commands.log"));
    std::string before = root.read(kParamFile);
    {
        Corvel c(root, "corvel2.log");
        ASSERT_TRUE(c.wait_for("create zarn_basictimer_create thread success!!!", 30s)) << c.log();
        std::string log = c.log();
        EXPECT_EQ(member(root.read(kParamFile), "randomkey"), key);
        EXPECT_EQ(member(root.read(kParamFile), "mqttPsw"), psw);
        EXPECT_EQ(log.find("create mac file successfully"), std::string::npos);
        EXPECT_EQ(root.read("/var/commands.log").find("systemctl restart"), std::string::npos);
        EXPECT_EQ(log.find(key), std::string::npos);
        EXPECT_EQ(log.find(psw), std::string::npos);
    }
}

TEST(CorvelStartup, OrderGatesHeartbeatAndFirstScan)
{
    ZARN_REQUIRE_NS();
    TestBox box;
    auto &root = box.root();
    box_image_files(root);
    LanListener lan;
    ASSERT_TRUE(lan.ok());
    Corvel c(root);
    ASSERT_TRUE(c.wait_for("create zarn_basictimer_create thread success!!!", 30s)) << c.log();
    auto started = std::chrono::steady_clock::now();
    // The first scan is a broadcast to 255.255.255.255:5001 under the default key.
    auto scan = lan.wait("\"pack\"", 10s);
    ASSERT_TRUE(scan) << c.log();
    auto scan_after = std::chrono::steady_clock::now() - started;
    EXPECT_GT(scan_after, 1000ms);
    EXPECT_LT(scan_after, 4000ms);
    EXPECT_NE(scan->find("\"i\":1"), std::string::npos) << *scan;
    std::vector<std::string> m;
    ASSERT_TRUE(zarn_test::re_search(*scan, "\"pack\":\"([^\"]+)\"", &m)) << *scan;
    zarn_test::OpensslCli openssl;
    int st = -1;
    std::string inner = openssl.decrypt("Tq5vN9wP!m2Zr6Lc", m[1], &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(inner.find("\"t\":\"scan\""), std::string::npos) << inner;
    EXPECT_NE(inner.find("\"allRange\":1"), std::string::npos) << inner;
    EXPECT_TRUE(c.wait_for("event_loop_cb, event: 4098", 5s)) << c.log();

    // main's steps and the services in their order.
    const char *order[] = {
        "ota_package_verify", "redis_checking", "zarn_so_config_load", "zarn_subdev_tcp_server_thread",
        "log_level_update", "zarn_sd_service_init",
        "server_timer_app", "zarn_uds_init", "server_key", "server_leds",
        "zarn_socket_handle", "device_handle_create is success!", "service_mqtt", "zarn_local_mqtt_sub",
        "net_monitor_server", "clientid [fastcon_123] sub 13 successfully", "local_device_monitor_thread",
        "create http_service_all thread", "create time_send_backup_event thread", "app_info_server",
        "false_status_push_thread",
        "zarn_so_refresh_server", "host_led_started_api", "evn_host_match_status_sync", "zarn_FactoryTest_init",
        "create zarn_basictimer_create thread success!!!",
    };
    std::string log = c.log();
    size_t pos = 0;
    for (const char *step : order) {
        size_t at = log.find(step, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << step;
        pos = at;
    }

    // The heartbeat file holds "1" within the first 10 s of the watchdog timer. The feed
    // truncates the file before it writes, so it is read once the feed has logged.
    ASSERT_TRUE(c.wait_for("feed watchdog", 14s)) << c.log();
    EXPECT_EQ(file_text(root.at("/data/taldero/SoftWDT/zarn_hc_corvel.hb")), "1\n");
}

// A start in which LAN devices speak at once. corvel is held in its SD-card step (zarn_init's
// third), when its LAN sockets and the sub-device TCP server are already open but the request
// engine has not started: a TCP object and a datagram sent then wait in the request queue, which
// exists from the queue key reset on, and the engine takes both once it runs; nothing is
// refused.
TEST(CorvelStartup, PacketsThatArriveBeforeTheEngineRunsAreHandledNotRefused)
{
    ZARN_REQUIRE_NS();
    TestBox box;
    auto &root = box.root();
    box_image_files(root);
    root.write("/dev/mmcblk1p1", ""); // a card: the SD step lists the mounts
    // corvel's start held in its SD-card step, as a slow card would: the card's listing (df)
    // waits until the test lets it go.
    corvel_test::CommandGate gate(root, "df");
    ASSERT_TRUE(gate.ok());
    Corvel c(root, "early.log");
    ASSERT_TRUE(gate.wait_held(30s)) << c.log();
    ASSERT_TRUE(zarn_test::wait_port(ZARN_SUBDEV_TCP_PORT, 10s)) << c.log();

    // Over TCP: read and posted by the link reader, which then sees the link close.
    const int tcp = corvel_test::tcp_peer(ZARN_SUBDEV_TCP_PORT);
    ASSERT_GE(tcp, 0);
    const std::string tcp_packet = R"({"t":"earlyProbe","cid":"tcp0early0001"})";
    ASSERT_EQ(send(tcp, tcp_packet.data(), tcp_packet.size(), 0), static_cast<ssize_t>(tcp_packet.size()));
    // A LAN peer's bytes are logged by their length.
    ASSERT_TRUE(c.wait_for("rlen:" + std::to_string(tcp_packet.size()) + " ,data:<", 10s)) << c.log();
    close(tcp);
    ASSERT_TRUE(c.wait_for("device NULL tcp disconnect", 10s)) << c.log();
    // Over UDP: it waits in the socket until the LAN reader starts, just before the engine.
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    const std::string udp_packet = R"({"t":"earlyProbe","cid":"udp0early0001"})";
    sockaddr_in to = corvel_test::addr_of("127.0.0.1", ZARN_UDP_RECV_PORT);
    ASSERT_EQ(sendto(udp, udp_packet.data(), udp_packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(udp_packet.size()));
    close(udp);
    EXPECT_EQ(c.log().find("device_handle_create is success!"), std::string::npos) << "the start was not held";

    gate.open();
    ASSERT_TRUE(c.wait_for("create zarn_basictimer_create thread success!!!", 30s)) << c.log();
    struct Arrival {
        const char *link;
        connect_type_t type;
        size_t size;
    } arrivals[] = {{"TCP", SOCKET_CONNECT_TYPE_TCP, tcp_packet.size()}, {"UDP", SOCKET_CONNECT_TYPE_UDP, udp_packet.size()}};
    for (const Arrival &a : arrivals) {
        const std::string seen = "Root receive, data_type: " + std::to_string(DATA_TYPE_NEED_PARSE) +
                                 ", conn_type: " + std::to_string(a.type) + ", size: " + std::to_string(a.size);
        EXPECT_TRUE(c.wait_for(seen, 10s)) << a.link << " packet never reached the engine\n" << c.log();
    }
    const std::string log = c.log();
    for (const char *refused : {"queue send is fail", "request_read_queue send is failed",
                                "zarn_request_queue_send is fail", "The event loop isn't initialized"})
        EXPECT_EQ(log.find(refused), std::string::npos) << refused << "\n" << log;
    // The queues come right after the key reset, before the first thread that can fill them.
    const char *order[] = {"echo 163840 > /proc/sys/kernel/msgmnb", "'/tmp/queue' is not exist!",
                           "/tmp/queue queue is success! queue_id", "/tmp/queue queue is success! queue_id",
                           "ota_package_verify", "zarn_subdev_tcp_server_thread", "zarn_uds_init",
                           "zarn_socket_handle", "device_handle_create is success!"};
    size_t pos = 0;
    for (const char *step : order) {
        const size_t at = log.find(step, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        pos = at + 1;
    }
    EXPECT_EQ(zarn_test::count_of(log, "/tmp/queue queue is success!"), 2u) << log;
}

// A configuration package may bring model settings only: one that holds a member named like the
// parameter file is refused whole at start-up and the host keeps its own key and logins; a
// package of model files alone is applied at the next start as before.
TEST(CorvelStartup, ConfigurationPackageCannotReplaceTheHostsCredentials)
{
    ZARN_REQUIRE_NS();
    TestBox box;
    auto &root = box.root();
    std::string params;
    ASSERT_NO_FATAL_FAILURE(first_boot(root, params));
    const std::string package = "/data/taldero/taldero_config_V9.tar.gz";
    auto make_package = [&root, &package](const std::vector<std::string> &members) {
        std::string names;
        for (const std::string &m : members)
            names += " " + m;
        int st = 0;
        zarn_test::sh("tar -czf " + root.at(package) + " -C " + root.at("/pkg") + names, &st);
        ASSERT_EQ(st, 0);
    };
    root.write("/pkg/mid_config.json", R"({"60":{"type_value":1}})");
    root.write("/pkg/lib60.so", "ELF");
    root.write("/pkg/zarn_params.json", R"({"randomkey":"TakenOverKey0000","mqttUser":"x","mqttPsw":"y"})");
    make_package({"mid_config.json", "lib60.so", "zarn_params.json"});
    {
        Corvel c(root, "refused.log");
        ASSERT_TRUE(c.wait_for("create zarn_basictimer_create thread success!!!", 30s)) << c.log();
        EXPECT_NE(c.log().find("zarn_params.json would replace a file the host keeps itself"), std::string::npos)
            << c.log();
        const std::string now = root.read(kParamFile);
        for (const char *key : {"randomkey", "mqttUser", "mqttPsw", "redisPsw"})
            EXPECT_EQ(member(now, key), member(params, key)) << key;
        EXPECT_FALSE(root.exists("/data/taldero/data/lib/lib60.so"));
        EXPECT_FALSE(root.exists("/data/taldero/data/mid_config.json"));
        EXPECT_TRUE(root.exists(package));
    }
    fs::remove(root.at(package));
    make_package({"mid_config.json", "lib60.so"});
    {
        Corvel c(root, "applied.log");
        ASSERT_TRUE(c.wait_for("create zarn_basictimer_create thread success!!!", 30s)) << c.log();
        EXPECT_EQ(root.read("/data/taldero/data/mid_config.json"), R"({"60":{"type_value":1}})");
        EXPECT_EQ(root.read("/data/taldero/data/lib/lib60.so"), "ELF");
        EXPECT_FALSE(root.exists(package));
        EXPECT_EQ(member(root.read(kParamFile), "randomkey"), member(params, "randomkey"));
    }
}

// A start that finds no network key in the parameters takes the host for nobody's: what an app
// kept here and a reset left over (its configuration status, its configuration buffer, the
// package it uploaded, the address it is kept by) is removed before the services start. With a
// network key stored all of it stays. Every start removes the hidden file of an upload that a
// clear or a power cut ended, key or not.
TEST(CorvelStartup, AStartWithoutANetworkKeyRemovesWhatAnAppLeftBehind)
{
    ZARN_REQUIRE_NS();
    TestBox box;
    auto &root = box.root();
    box_image_files(root);
    const struct {
        const char *path;
        const char *text;
        const char *line; // what the start says when it removes it
    } left[] = {
        {"/data/taldero/data/configStatus_o1", "left",
         "the mini program's configuration status configStatus_o1 is removed"},
        {ZARN_CONFIG_BUFFER_FILE, "left", "the mini program's configuration buffer is removed"},
        {MINIAPP_SO_FILE_DIR "/" MINIAPP_SO_FILE_NAME, "left", "the mini program's package 70501.tar.gz is removed"},
        {MINIAPP_ADDR_FILE, "192.0.2.5\n", "the mini program's kept address is removed"},
    };
    // The first start finds a network key (and makes the host's own key and logins beside it);
    // the second finds the same parameters without it.
    root.write(kParamFile, R"({"Gnetkey":"Gk000000"})", 0600);
    for (const bool key_stored : {true, false}) {
        SCOPED_TRACE(key_stored ? "a network key is stored" : "no network key is stored");
        if (!key_stored) {
            zarn_json_ptr params(cJSON_Parse(root.read(kParamFile).c_str()));
            ASSERT_TRUE(cJSON_IsObject(params.get()));
            cJSON_DeleteItemFromObjectCaseSensitive(params.get(), "Gnetkey");
            const zarn_cstr_ptr text(cJSON_Print(params.get()));
            root.write(kParamFile, text.get(), 0600);
        }
        for (const auto &l : left)
            root.write(l.path, l.text);
        const std::string part = MINIAPP_SO_FILE_DIR "/" MINIAPP_SO_PART_PREFIX "5";
        root.write(part, "an upload cut short");
        Corvel c(root, key_stored ? "keyed.log" : "unkeyed.log");
        ASSERT_TRUE(c.wait_for("create zarn_basictimer_create thread success!!!", 30s)) << c.log();
        EXPECT_EQ(member(root.read(kParamFile), "Gnetkey"), key_stored ? "Gk000000" : "");
        const std::string log = c.log();
        EXPECT_FALSE(root.exists(part));
        const size_t parts_line = log.find("1 unfinished upload file(s) of the file channel removed");
        ASSERT_NE(parts_line, std::string::npos) << log;
        const size_t services_line = log.find("zarn_socket_handle");
        ASSERT_NE(services_line, std::string::npos) << log;
        EXPECT_LT(parts_line, services_line);
        for (const auto &l : left) {
            EXPECT_EQ(root.exists(l.path), key_stored) << l.path;
            const size_t at = log.find(std::string("no network key is stored: ") + l.line);
            EXPECT_EQ(at != std::string::npos, !key_stored) << l.line << "\n" << log;
            // Before the services: the file channel and the bindings never see what was left.
            if (at != std::string::npos) {
                EXPECT_LT(at, services_line) << l.line;
            }
        }
    }
}

TEST(CorvelStartup, BrokenParameterFileIsRestoredFromItsFirstSoundCopy)
{
    ZARN_REQUIRE_NS();
    TestBox box;
    auto &root = box.root();
    std::string params;
    ASSERT_NO_FATAL_FAILURE(first_boot(root, params));
    struct Case {
        const char *what;
        std::string content;
        bool break_data_copies;
    } cases[] = {
        {"emptied", "", false},
        {"broken", "{\"randomkey\": \"abc", false},
        {"all data copies broken", "", true},
    };
    for (const Case &cs : cases) {
        root.write(kParamFile, cs.content, 0600);
        if (cs.break_data_copies)
            for (int i = 0; i < 10; ++i)
                root.write("/data/taldero/data/params_file_bk_" + std::to_string(i), "garbage", 0600);
        Corvel c(root, std::string("repair-") + std::to_string(&cs - cases) + ".log");
        ASSERT_TRUE(c.wait_for("create zarn_basictimer_create thread success!!!", 30s)) << cs.what;
        std::string now = root.read(kParamFile);
        EXPECT_EQ(member(now, "randomkey"), member(params, "randomkey")) << cs.what;
        EXPECT_EQ(member(now, "mqttPsw"), member(params, "mqttPsw")) << cs.what;
        EXPECT_NE(c.log().find("file is error ,cover it by backup file!"), std::string::npos) << cs.what;
    }
}
