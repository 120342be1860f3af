// A factory reset and the owner's app, in a test namespace: the request engine, the UDP reader
// and the binding run as on the box, a real UDP socket stands for the phone. Between the reset's
// clear and the reboot the host still holds the old keys in memory (the mini program's record
// opens the phone's sealed packets with the old host random key); none of that may bring back
// what the clear removed.
#include "core/zarn_handlers.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_miniapp_addr.h"
#include "core/zarn_miniapp_file.h"
#include "core/zarn_registry.h"
#include "core/zarn_request_engine.h"
#include "core/zarn_scene.h"
#include "core/zarn_send_handles.h"
#include "core/zarn_socket.h"
#include "mesh/fastcon_publish.h"

#include "corvel_testkit.h"
#include "zarn_event_loop.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_params.h"
#include "zarn_product.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace corvel_test;
using zarn_test::LogCapture;

namespace {

constexpr char kHostId[] = "02005e1020305678";
constexpr char kRandomKey[] = "AbCdEfGhIjKlMnOp";
constexpr char kMqttPsw[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kGnetkey[] = "Gk000000";
constexpr char kPhoneIp[] = "127.0.0.3";
constexpr char kStatusDir[] = "/data/taldero/data";

// A LAN device of the app's device lists, named id.
std::string app_device(const std::string &id)
{
    return R"({"mac":")" + id +
           R"(","name":"lamp","roomId":0,"mid":"30001","hid":"h1","key":"LanSubDevKey0001","ver":"V1","vender":"v"})";
}

int noop_event(zarn_event_loop_t, void *) { return 0; }

// The configuration status files the file channel left in the data directory.
std::vector<std::string> status_files(const zarn_test::TempRoot &root)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(root.at(kStatusDir), ec))
        if (e.path().filename().string().rfind("configStatus_", 0) == 0)
            names.push_back(e.path().filename().string());
    return names;
}

// The hidden files of unfinished uploads beside the package.
std::vector<std::string> part_files(const zarn_test::TempRoot &root)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(root.at(MINIAPP_SO_FILE_DIR), ec))
        if (e.path().filename().string().rfind(MINIAPP_SO_PART_PREFIX, 0) == 0)
            names.push_back(e.path().filename().string());
    return names;
}

// Sends bytes on a file channel connection and returns the first reply ("" when the channel
// closes or says nothing in time).
std::string file_channel_send(int fd, const std::string &bytes)
{
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return "";
    struct pollfd p {fd, POLLIN, 0};
    char buf[1024];
    if (poll(&p, 1, 5000) != 1)
        return "";
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// One message to the mini program's file channel from ip, on a connection of its own, and the
// first reply.
std::string file_channel_say(const char *ip, const std::string &message)
{
    const int fd = tcp_peer_from(ip, MINIAPP_FILE_TCP_PORT);
    if (fd < 0)
        return "";
    const std::string reply = file_channel_send(fd, message);
    close(fd);
    return reply;
}

// The next answer on fd whose pack opens with key (the default key when empty) and holds text;
// "" when none comes in time. The answers that came before it go into passed (when given).
std::string answer_with(int fd, const std::string &text, std::string key = "",
                        std::vector<std::string> *passed = nullptr)
{
    const std::string dk = key.empty() ? product_get_copy(product_get_default_key) : key;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[8192];
        const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0)
            continue;
        zarn_json_ptr packet(cJSON_ParseWithLength(buf, static_cast<size_t>(n)));
        const char *pack = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(packet.get(), "pack"));
        const std::string inner = zarn_aes_decrypt_str(dk.c_str(), pack != nullptr ? pack : "").value_or("");
        if (inner.find(text) != std::string::npos)
            return inner;
        if (passed != nullptr)
            passed->push_back(inner.empty() ? std::string(buf, static_cast<size_t>(n)) : inner);
    }
    return "";
}

class BindReset : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zarn_test::in_test_namespace())
            return;
        zarn_test::use_stub_bin();
        box_ = product_box_open(kHostId, kRandomKey, kMqttPsw);
        // No scene engine here: its requests are published without waiting for its answers.
        zarn_scene_subscriptions_skip_for_test();
        // The model the app's device lists name: a LAN device.
        box_->root.write("/data/taldero/data/mid_config.json", R"({"30001":{"type_value":3}})");
        ASSERT_EQ(zarn_mid_config_init(), 0);
        ASSERT_EQ(zarn_event_loop_init(noop_event), 0);
        ASSERT_TRUE(lan_side_start(true));
    }
    static void TearDownTestSuite()
    {
        delete box_;
        box_ = nullptr;
    }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_log_level_set(ZARN_LOG_INFO);
        product_registry_reset_for_test();
        product_set_match_status(1);
        product_set_Gnetkey(kGnetkey);
        product_set_host_info_gnetkey(kGnetkey);
        unlink(box_->root.at(MINIAPP_ADDR_FILE).c_str());
    }
    void TearDown() override
    {
        if (box_ == nullptr)
            return;
        // What a restart does: the record is filled anew from the files.
        write_box_params(box_->root, kRandomKey, kHostId, kMqttPsw);
        EXPECT_EQ(box_->start(), 0);
    }
    void send_udp(int fd, int i, const std::string &key, const std::string &inner, const char *cid = "miniApp")
    {
        static long msgId = 300;
        const std::string text = lan_envelope(cid, "", i, ++msgId, seal(key, inner));
        struct sockaddr_in to = addr_of("127.0.0.1", ZARN_UDP_RECV_PORT);
        ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()));
    }
    // The owner's app pairs from the phone's address with the network key in a pairing window (the
    // key pressed at the box): the phone's socket (bound to port), once the answer has handed it
    // the host random key, or -1.
    int phone_paired(uint16_t port)
    {
        const int fd = udp_peer(kPhoneIp, port);
        if (fd < 0)
            return -1;
        const int status = product_get_match_status();
        product_set_match_status(3);
        send_udp(fd, 1, product_get_copy(product_get_default_key),
                 std::string(R"({"t":"UBind","Gnetkey":")") + kGnetkey + "\"}");
        const std::string answer = answer_with(fd, "UBindok");
        product_set_match_status(status);
        if (answer.find(std::string(R"("key":")") + kRandomKey + "\"") == std::string::npos) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static zarn_test::ProductBox *box_;
};

zarn_test::ProductBox *BindReset::box_ = nullptr;

} // namespace

// The owner's app paired from its address, which is kept. The reset's clear removes it; then the
// phone's packets sealed with the old host random key (the record it bound still holds that key
// until the reboot), one of them with the old network key, from its address and from another:
// each is answered, none hands out the new host random key, the kept address stays removed and no
// setting reaches the emptied parameter file. After the restart the old phone's address is
// nobody's.
TEST_F(BindReset, FromTheClearToTheRebootNoProofBringsBackWhatTheResetRemoved)
{
    const int phone = phone_paired(5150);
    ASSERT_GE(phone, 0);
    const std::string dk = product_get_copy(product_get_default_key);
    ASSERT_EQ(box_->root.read(MINIAPP_ADDR_FILE), std::string(kPhoneIp) + "\n");

    ASSERT_EQ(zarn_info_clear(), 0);
    EXPECT_FALSE(box_->root.exists(MINIAPP_ADDR_FILE));
    const std::string new_key = product_get_copy(product_get_random_key);
    ASSERT_NE(new_key, kRandomKey);

    LogCapture log;
    const int elsewhere = udp_peer("127.0.0.8", 5150);
    ASSERT_GE(elsewhere, 0);
    for (const int fd : {phone, elsewhere}) {
        send_udp(fd, 0, kRandomKey, R"({"t":"hb","cid":"miniApp"})");
        send_udp(fd, 0, kRandomKey,
                 std::string(R"({"t":"UBind","devCnt":3,"homeId":4545,"Gnetkey":")") + kGnetkey + "\"}");
        const std::string answer = answer_with(fd, "UBindok");
        ASSERT_FALSE(answer.empty()) << log.text();
        for (const char *member : {R"("key":)", R"("Gnetkey":)"})
            EXPECT_EQ(answer.find(member), std::string::npos) << member << " in " << answer;
        EXPECT_EQ(answer.find(new_key), std::string::npos) << "the new host random key was handed out";
        send_udp(fd, 1, dk, std::string(R"({"t":"UBind","Gnetkey":")") + kGnetkey + "\"}");
        const std::string unkeyed = answer_with(fd, "UBindok");
        ASSERT_FALSE(unkeyed.empty());
        EXPECT_EQ(unkeyed.find(R"("key":)"), std::string::npos) << unkeyed;
        EXPECT_FALSE(box_->root.exists(MINIAPP_ADDR_FILE)) << log.text();
    }
    EXPECT_TRUE(log.contains("the host is being reset: miniApp's pairing or network key proves nothing until the "
                             "restart"))
        << log.text();
    EXPECT_EQ(box_->param_number("homeId"), INT_MIN);
    EXPECT_EQ(box_->param_text("Gnetkey"), "<absent>");

    // Whatever else would write: the address file and the parameter file stay as the clear left
    // them.
    EXPECT_EQ(miniapp_addr_proved(addr_of(kPhoneIp, 0).sin_addr.s_addr), -1);
    EXPECT_FALSE(box_->root.exists(MINIAPP_ADDR_FILE));
    EXPECT_NE(product_set_homeId(4646), 0);
    EXPECT_EQ(box_->param_number("homeId"), INT_MIN);
    EXPECT_TRUE(log.contains("homeId key is not saved: the host's data is cleared until the restart")) << log.text();
    EXPECT_EQ(box_->param_text("randomkey"), new_key);

    // The restart: the parameters hold no network key, so no address is kept, not even one that a
    // write crossing the clear (or a removal that failed) left behind.
    box_->root.write(MINIAPP_ADDR_FILE, std::string(kPhoneIp) + "\n", 0600);
    ASSERT_EQ(box_->start(), 0);
    miniapp_addr_start_check();
    EXPECT_FALSE(box_->root.exists(MINIAPP_ADDR_FILE));
    EXPECT_TRUE(product_get_copy(product_get_Gnetkey).empty());
    product_registry_reset_for_test();
    send_udp(phone, 1, dk, R"({"t":"UBind"})");
    ASSERT_FALSE(answer_with(phone, "UBindok").empty());
    EXPECT_FALSE(product_get_subdev_form_host("miniApp"));
    close(elsewhere);
    close(phone);
}

// From the clear to the reboot the owner's app still reaches the host (its record opens the
// phone's packets sealed with the old host random key and lets it through the file channel), but
// nothing it sends is kept or opens anything: a configuration status, an upload and a scene push
// on the file channel are refused and leave no file (nor does an upload the clear overtook), and
// its configuration buffer takes no text; the clear itself has removed the buffer and the package
// the app kept. A binding sealed with a host random key (the old one its record holds, or the one
// the clear made) opens no mesh window and sets no list count, where before the clear the same
// binding did both. A registered device that asks for the login information hears no password
// the clear made. What an app kept here and outlived the clear is removed at the restart, so the
// next owner's pairing answer names no order id.
TEST_F(BindReset, FromTheClearToTheRebootTheAppStoresAndOpensNothing)
{
    const int phone = phone_paired(5151);
    ASSERT_GE(phone, 0);
    const std::string dk = product_get_copy(product_get_default_key);
    ASSERT_TRUE(zarn_test::wait_port(MINIAPP_FILE_TCP_PORT));
    const std::string status_w = R"({"t":"configStatus","oper":"w","orderID":"o1","data":"before"})"
                                 "\n";
    EXPECT_EQ(file_channel_say(kPhoneIp, status_w), R"({"t":"configStatusAck"})");
    ASSERT_EQ(status_files(box_->root), std::vector<std::string>{"configStatus_o1"});
    // The app's configuration buffer, written on the LAN, and a package it uploaded.
    send_udp(phone, 0, kRandomKey, R"({"t":"configStatus","oper":"w","data":"before"})");
    ASSERT_FALSE(answer_with(phone, "configStatusAck", kRandomKey).empty());
    ASSERT_EQ(box_->root.read(ZARN_CONFIG_BUFFER_FILE), "before");
    const int package = tcp_peer_from(kPhoneIp, MINIAPP_FILE_TCP_PORT);
    ASSERT_GE(package, 0);
    ASSERT_EQ(file_channel_send(package, R"({"t":"SoUpdate","filename":"70501.tar.gz","filesize":4})"),
              R"({"t":"SoUpdateRet","ret":200})");
    ASSERT_EQ(file_channel_send(package, "wxyz"), R"({"t":"finish","filename":"70501.tar.gz","finish":1})");
    close(package);
    ASSERT_EQ(box_->root.read(MINIAPP_SO_FILE_DIR "/" MINIAPP_SO_FILE_NAME), "wxyz");

    // Before the clear a binding sealed with the host random key is the owner's app's: it opens the
    // mesh window and sets its list count.
    const std::string asks = R"({"t":"UBind","pairMod":1,"devCnt":7})";
    sapp_new_device_add_set(0);
    product_host_set_miniproCnt(0);
    send_udp(phone, 0, kRandomKey, asks);
    ASSERT_FALSE(answer_with(phone, "UBindok").empty());
    EXPECT_EQ(sapp_new_device_add_get(), 1);
    EXPECT_EQ(product_get_host_counters().miniproCnt, 7u);
    sapp_new_device_add_set(0);
    product_host_set_miniproCnt(0);

    constexpr char kCcId[] = "cc0000000051";
    constexpr char kCcKey[] = "CcKey00000000051";
    // A central controller the app registered; devices hear the host on their own port.
    ASSERT_TRUE(add_subdev(kCcId, "70101", DEV_TYPE_CENTCTRL, 1, SERVER_REGISTERED, kCcKey));
    const int cc = udp_peer("127.0.0.5", ZARN_UDP_SEND_PORT);
    ASSERT_GE(cc, 0);
    const std::string ask_login = R"({"t":"getLoginInfo","loginInfo":["mqttUser","mqttPsw","redisPsw","mqttPort"]})";
    send_udp(cc, 0, kCcKey, ask_login, kCcId);
    ASSERT_NE(answer_with(cc, "loginInfoRes", kCcKey).find(kMqttPsw), std::string::npos);

    // An upload that the clear overtakes: announced, and its first half sent, before it.
    const int upload = tcp_peer_from(kPhoneIp, MINIAPP_FILE_TCP_PORT);
    ASSERT_GE(upload, 0);
    ASSERT_EQ(file_channel_send(upload, R"({"t":"SoUpdate","filename":"70501.tar.gz","filesize":8})"),
              R"({"t":"SoUpdateRet","ret":200})");
    ASSERT_EQ(send(upload, "abcd", 4, MSG_NOSIGNAL), 4);
    // Its first half lies in its hidden file when the clear comes.
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> parts = part_files(box_->root);
        return parts.size() == 1 &&
               box_->root.read(std::string(MINIAPP_SO_FILE_DIR "/") + parts.front()) == "abcd";
    }));

    ASSERT_EQ(zarn_info_clear(), 0);
    EXPECT_TRUE(part_files(box_->root).empty()) << "the old owner's unfinished upload outlived the clear";
    EXPECT_TRUE(status_files(box_->root).empty());
    EXPECT_FALSE(box_->root.exists(ZARN_CONFIG_BUFFER_FILE));
    EXPECT_FALSE(box_->root.exists(MINIAPP_SO_FILE_DIR "/" MINIAPP_SO_FILE_NAME));
    const std::string new_key = product_get_copy(product_get_random_key);
    ASSERT_NE(new_key, kRandomKey);
    const std::string new_psw = product_get_copy(product_get_mqttpsw);
    ASSERT_FALSE(new_psw.empty());
    ASSERT_NE(new_psw, kMqttPsw);
    const std::string new_redis = product_get_copy(product_get_redispsw);

    LogCapture log;
    EXPECT_EQ(file_channel_send(upload, "efgh"), R"({"t":"finish","filename":"70501.tar.gz","finish":0})");
    close(upload);
    EXPECT_FALSE(box_->root.exists(MINIAPP_SO_FILE_DIR "/" MINIAPP_SO_FILE_NAME));
    // What the app brings on the file channel: answered as a refusal, nothing lands.
    const struct {
        const char *what;
        std::string message;
        const char *reply;
        const char *file;
    } channel[] = {
        {"configuration status", R"({"t":"configStatus","oper":"w","orderID":"o2","data":"after"})"
                                 "\n",
         R"({"t":"configStatusAck"})", "/data/taldero/data/configStatus_o2"},
        {"upload", R"({"t":"SoUpdate","filename":"70501.tar.gz","filesize":4})",
         R"({"t":"finish","filename":"70501.tar.gz","finish":0})", MINIAPP_SO_FILE_DIR "/" MINIAPP_SO_FILE_NAME},
        {"scene push", R"({"t":"sceneSinglepushLen","size":40,"requestId":"r1"})",
         R"({"t":"finish","filename":"scenepush","finish":0})", nullptr},
    };
    for (const auto &c : channel) {
        EXPECT_EQ(file_channel_say(kPhoneIp, c.message), c.reply) << c.what << "\n" << log.text();
        if (c.file != nullptr) {
            EXPECT_FALSE(box_->root.exists(c.file)) << c.what;
        }
    }
    EXPECT_TRUE(status_files(box_->root).empty());
    for (const char *what : {"the configuration status", "70501.tar.gz", "scenepush"}) {
        const std::string line = std::string("the host is being reset: ") + what + " of the mini program is not stored";
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    }
    // Nor does the configuration buffer take the app's text on the LAN.
    send_udp(phone, 0, kRandomKey, R"({"t":"configStatus","oper":"w","data":"after"})");
    ASSERT_TRUE(wait_log(log, "the host is being reset: the configuration buffer is not stored"))
        << log.text();
    EXPECT_FALSE(box_->root.exists(ZARN_CONFIG_BUFFER_FILE));

    // The binding that changed the host before the clear, sealed with the old key (which the app's
    // record still holds) and, once that record is gone, with the host random key the clear made
    // (a packet the engine opens with the host's key when the mini program has no record).
    for (const std::string &key : {std::string(kRandomKey), new_key}) {
        SCOPED_TRACE(key == new_key ? "the key the clear made" : "the old key");
        if (key == new_key) {
            ASSERT_EQ(product_delete_subdev_form_host("miniApp"), 0);
        }
        send_udp(phone, 0, key, asks);
        ASSERT_FALSE(answer_with(phone, "UBindok").empty()) << log.text();
        EXPECT_EQ(sapp_new_device_add_get(), 0) << "the mesh window opened";
        EXPECT_EQ(product_get_host_counters().miniproCnt, 0u);
    }
    EXPECT_TRUE(log.contains("the host is being reset: miniApp's sealed binding changes nothing until the restart"))
        << log.text();

    send_udp(cc, 0, kCcKey, ask_login, kCcId);
    const std::string login = answer_with(cc, "loginInfoRes", kCcKey);
    ASSERT_FALSE(login.empty()) << log.text();
    EXPECT_NE(login.find(R"("mqttPort":1883)"), std::string::npos) << login;
    for (const std::string &secret : {new_psw, new_redis, std::string(R"("mqttPsw")"), std::string(R"("redisPsw")")})
        EXPECT_EQ(login.find(secret), std::string::npos) << login;
    EXPECT_TRUE(log.contains("the host is being reset: mqttPsw is not handed out until the restart")) << log.text();

    // What an app kept here and outlived the clear (a write that crossed it, a removal that
    // failed) goes at the restart.
    const char *crossed[] = {"/data/taldero/data/configStatus_o3", ZARN_CONFIG_BUFFER_FILE,
                             MINIAPP_SO_FILE_DIR "/" MINIAPP_SO_FILE_NAME};
    for (const char *path : crossed)
        box_->root.write(path, "crossed");
    // And an upload that a power cut ended (no transfer runs at the start).
    box_->root.write(MINIAPP_SO_FILE_DIR "/" MINIAPP_SO_PART_PREFIX "7", "cut");
    ASSERT_EQ(box_->start(), 0);
    miniapp_file_start_check();
    for (const char *path : crossed)
        EXPECT_FALSE(box_->root.exists(path)) << path;
    EXPECT_TRUE(part_files(box_->root).empty());
    EXPECT_TRUE(log.contains("1 unfinished upload file(s) of the file channel removed")) << log.text();
    for (const char *line : {"the mini program's configuration status configStatus_o3 is removed",
                             "the mini program's configuration buffer is removed",
                             "the mini program's package 70501.tar.gz is removed"})
        EXPECT_TRUE(log.contains(std::string("no network key is stored: ") + line)) << line << "\n" << log.text();
    char order[64] = {0};
    EXPECT_EQ(get_order_ID(order, sizeof order), -1) << order;

    // The next owner pairs: the answer names no order id.
    product_registry_reset_for_test();
    product_set_match_status(3);
    send_udp(phone, 1, dk, R"({"t":"UBind","Gnetkey":"Gk000009","GnetID":9})");
    const std::string paired = answer_with(phone, "UBindok");
    ASSERT_FALSE(paired.empty());
    EXPECT_EQ(paired.find("orderID"), std::string::npos) << paired;
    close(cc);
    close(phone);
}

// A step of the clear that fails says so, and the rest of the clear still runs: a folder of the
// restore area that is a mount point cannot be removed, and a backup area that is a file where its
// folder belongs cannot be read. The start checks tell a removal that fails in the same form, the
// system's reason as text.
TEST_F(BindReset, AFailedStepOfTheClearOrOfTheStartChecksIsLogged)
{
    const std::string busy = box_->root.at("/home/root/restore/busy");
    std::filesystem::create_directories(busy);
    ASSERT_EQ(mount("tmpfs", busy.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    const std::string backup = box_->root.at("/home/root/backup");
    std::filesystem::remove_all(backup);
    box_->root.write("/home/root/backup", "a file where the folder belongs");
    box_->root.write("/data/taldero/data/configStatus_o4", "kept");
    box_->root.write(ZARN_CONFIG_BUFFER_FILE, "kept");
    LogCapture log;
    ASSERT_EQ(zarn_info_clear(), 0);
    EXPECT_TRUE(log.contains(busy + " cannot be removed: " + strerror(EBUSY))) << log.text();
    EXPECT_TRUE(log.contains(backup + " cannot be read: " + strerror(ENOTDIR))) << log.text();
    EXPECT_TRUE(status_files(box_->root).empty());
    EXPECT_FALSE(box_->root.exists(ZARN_CONFIG_BUFFER_FILE));
    umount(busy.c_str());
    std::filesystem::remove(busy);
    std::filesystem::remove(backup);
    std::filesystem::create_directories(backup);

    // A start without a network key that finds a status file and the kept address as folders.
    ASSERT_EQ(box_->start(), 0);
    ASSERT_TRUE(product_get_copy(product_get_Gnetkey).empty());
    const char *folders[] = {"/data/taldero/data/configStatus_o5", MINIAPP_ADDR_FILE};
    for (const char *folder : folders)
        box_->root.write(std::string(folder) + "/inside", "x");
    miniapp_addr_start_check();
    miniapp_file_start_check();
    for (const char *folder : folders) {
        EXPECT_TRUE(log.contains(std::string(folder) + " cannot be removed: " + strerror(EISDIR))) << log.text();
        std::filesystem::remove_all(box_->root.at(folder));
    }
}

// While the clear runs (here held in its first service stop) the host random key in memory is
// still the one the app was given: a binding sealed with it opens no mesh window, starts no
// plug-in report and sets no list count, and its answer hands out no key.
TEST_F(BindReset, WhileTheClearRunsASealedBindingChangesNothing)
{
    const int phone = phone_paired(5152);
    ASSERT_GE(phone, 0);
    sapp_new_device_add_set(0);
    const uint32_t count = product_get_host_counters().miniproCnt;
    const unsigned refreshes = custom_dowload_so_service_starts();

    // The clear held in its first service stop ("systemctl stop mosquitto", which takes its time
    // on the box): the files are going, the keys in memory are still the old ones.
    CommandGate gate(box_->root, "systemctl", R"([ "$1 $2" = 'stop mosquitto' ])");
    ASSERT_TRUE(gate.ok());
    std::thread clear([] { zarn_info_clear(); });
    const bool held = gate.wait_held(10s);
    LogCapture log;
    if (held) {
        EXPECT_EQ(product_get_copy(product_get_random_key), kRandomKey);
        send_udp(phone, 0, kRandomKey, R"({"t":"UBind","pairMod":1,"soVer":"V2","devCnt":7})");
        const std::string answer = answer_with(phone, "UBindok");
        EXPECT_FALSE(answer.empty()) << log.text();
        EXPECT_EQ(answer.find(R"("key":)"), std::string::npos) << answer;
        EXPECT_EQ(sapp_new_device_add_get(), 0) << "the mesh window opened";
        EXPECT_EQ(product_get_host_counters().miniproCnt, count);
        // No report was started, not even one that has already ended.
        EXPECT_EQ(custom_dowload_so_service_starts(), refreshes) << "the plug-in report was started";
    }
    gate.open();
    clear.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(log.contains("the host is being reset: miniApp's sealed binding changes nothing until the restart"))
        << log.text();
    close(phone);
}

// From the clear to the reboot the owner's app creates or deletes no scene. Before the clear a
// "sceneSinglepush" sealed with its key goes to the scene engine's topic and is answered; after
// it the same push is refused as the file channel's is, and answered with nothing (the next
// request's answer comes first). A push on the file channel that the clear overtakes (announced
// and half sent before it) is answered with result 500 and never published.
TEST_F(BindReset, FromTheClearToTheRebootTheAppsScenePushesAreRefused)
{
    const int phone = phone_paired(5153);
    ASSERT_GE(phone, 0);
    ASSERT_TRUE(zarn_test::wait_port(MINIAPP_FILE_TCP_PORT));
    const std::string push = R"({"t":"sceneSinglepush","scene":{"name":"s1"},"oper":0,"type":1,"requestId":"rq1"})";
    {
        LogCapture log;
        send_udp(phone, 0, kRandomKey, push);
        const std::string answer = answer_with(phone, "sceneSinglepushRes", kRandomKey);
        EXPECT_NE(answer.find(R"("res":200)"), std::string::npos) << answer << "\n" << log.text();
        EXPECT_TRUE(log.contains("-->scene/create/scene")) << log.text();
    }

    // A scene push on the file channel under way when the clear comes.
    const std::string scene = R"({"scene":{"name":"s2"},"oper":0,"type":1,"requestId":"rq2"})";
    const int channel = tcp_peer_from(kPhoneIp, MINIAPP_FILE_TCP_PORT);
    ASSERT_GE(channel, 0);
    const std::string announce = R"({"t":"sceneSinglepushLen","size":)" + std::to_string(scene.size()) +
                                 R"(,"requestId":"rq2"})";
    ASSERT_EQ(file_channel_send(channel, announce), R"({"t":"sceneSinglepushLenRet","ret":200,"requestId":"rq2"})");
    const size_t half = scene.size() / 2;
    ASSERT_EQ(send(channel, scene.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));

    ASSERT_EQ(zarn_info_clear(), 0);
    LogCapture log;
    const std::string result = file_channel_send(channel, scene.substr(half));
    close(channel);
    zarn_json_ptr res(cJSON_Parse(result.c_str()));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(res.get(), "t")), "sceneSingleSetRes") << result;
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(res.get(), "res")), 500) << result;
    EXPECT_TRUE(log.contains("the host is being reset: scenepush of the mini program is not stored")) << log.text();

    send_udp(phone, 0, kRandomKey, push);
    EXPECT_TRUE(wait_log(log, "the host is being reset: sceneSinglepush of the mini program is not stored"))
        << log.text();
    send_udp(phone, 0, kRandomKey, R"({"t":"configStatus","oper":"r"})");
    std::vector<std::string> before;
    ASSERT_FALSE(answer_with(phone, "configStatusAck", kRandomKey, &before).empty()) << log.text();
    for (const std::string &answer : before)
        EXPECT_EQ(answer.find("sceneSinglepushRes"), std::string::npos) << answer;
    EXPECT_FALSE(log.contains("-->scene/")) << log.text();
    close(phone);
}

// From the clear to the reboot the owner's app hands the host none of its home: its device list
// pages ("syncDevList", "devListPush"), its list changes ("upDevList") and its room list pages
// ("roomListPush") are refused (the records and the room list the host announces, retained on the
// local bus, would outlive the reset), where before the clear each was taken. None is answered:
// the next request's answer comes first.
TEST_F(BindReset, FromTheClearToTheRebootTheAppsListsAreRefused)
{
    const int phone = phone_paired(5155);
    ASSERT_GE(phone, 0);
    const struct {
        const char *t;
        std::string (*message)(const std::string &id); // for a device or a room named id
        const char *answer;                              // what the app hears when it is taken; null: nothing
    } rows[] = {
        {"syncDevList",
         [](const std::string &id) { return R"({"t":"syncDevList","i":0,"devList":[)" + app_device(id) + "]}"; },
         nullptr},
        {"devListPush",
         [](const std::string &id) { return R"({"t":"devListPush","i":0,"devList":[)" + app_device(id) + "]}"; },
         "syncDone"},
        {"upDevList",
         [](const std::string &id) {
             return std::string(R"({"t":"upDevList","operType":0,"upList":[{"mac":")") + kHostId +
                    R"(","roomId":0,"devList":[)" + app_device(id) + "]}]}";
         },
         "upDevListAck"},
        {"roomListPush",
         [](const std::string &id) {
             return R"({"t":"roomListPush","i":0,"sum":1,"roomList":[{"sId":5,"name":")" + id + "\"}]})";
         },
         "syncRoomListDone"},
    };
    // Sends one row's message (for a device or room named id) and the request the host always
    // answers; the answers that came before that one's.
    auto send_row = [&](const auto &row, const std::string &id) {
        product_host_set_miniprocurCnt(0);
        send_udp(phone, 0, kRandomKey, row.message(id));
        send_udp(phone, 0, kRandomKey, R"({"t":"configStatus","oper":"r"})");
        std::vector<std::string> before;
        EXPECT_FALSE(answer_with(phone, "configStatusAck", kRandomKey, &before).empty());
        std::string all;
        for (const std::string &a : before)
            all += a + "\n";
        return all;
    };
    // Whether the host took it: the device is registered, or the room is the first of the list.
    auto taken = [](const auto &row, const std::string &id) {
        if (strcmp(row.t, "roomListPush") != 0)
            return static_cast<bool>(product_get_subdev_form_host(id.c_str()));
        dev_roomlist_t room{};
        product_get_room(0, &room);
        return id == room.name;
    };
    for (const bool cleared : {false, true}) {
        if (cleared) {
            ASSERT_EQ(zarn_info_clear(), 0);
        }
        LogCapture log;
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.t) + (cleared ? " after the clear" : " before the clear"));
            const std::string id = std::string("a1b2c3") + std::to_string((cleared ? 200000 : 100000) + (&row - rows));
            const std::string answers = send_row(row, id);
            EXPECT_EQ(taken(row, id), !cleared) << answers;
            if (row.answer != nullptr) {
                EXPECT_EQ(answers.find(row.answer) != std::string::npos, !cleared) << answers;
            }
            const std::string line =
                std::string("the host is being reset: ") + row.t + " of the mini program is not stored";
            EXPECT_EQ(log.contains(line), cleared) << line << "\n" << log.text();
        }
    }
    close(phone);
}

// In a pairing window (the key pressed at a paired box) the owner's app binds with an empty
// network key. Taken, it would leave the host holding none, and the next start would take the
// host for reset: it removes what the owner's app keeps here and opens a pairing window at every
// start. An empty "Gnetkey" is not taken, as one too long for its field is not, nor one holding
// a NUL (kept, it would be cut there): the stored key stays, and what the owner's app keeps here
// survives the next start.
TEST_F(BindReset, AnEmptyNetworkKeyIsNotTaken)
{
    const int phone = phone_paired(5154);
    ASSERT_GE(phone, 0);
    const char *owners[] = {"/data/taldero/data/configStatus_o6", ZARN_CONFIG_BUFFER_FILE,
                            MINIAPP_SO_FILE_DIR "/" MINIAPP_SO_FILE_NAME};
    for (const char *path : owners)
        box_->root.write(path, "the owner's");
    const struct {
        const char *what;
        const char *gnetkey;
        const char *line;
    } cases[] = {
        {"empty", "", "UBind 'Gnetkey' is empty, not taken"},
        {"longer than its field", "Gk0000009", "setting gnetkey is too biggrt"},
        {"holding a NUL", "ab\\u0000cdefg", "UBind 'Gnetkey' holds a NUL, not taken"},
    };
    const std::string dk = product_get_copy(product_get_default_key);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        product_set_match_status(2);
        LogCapture log;
        send_udp(phone, 1, dk, std::string(R"({"t":"UBind","GnetID":9,"Gnetkey":")") + c.gnetkey + "\"}");
        const std::string answer = answer_with(phone, "UBindok");
        ASSERT_FALSE(answer.empty()) << log.text();
        EXPECT_NE(answer.find(std::string(R"("Gnetkey":")") + kGnetkey + "\""), std::string::npos) << answer;
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(box_->param_text("Gnetkey"), kGnetkey);
        EXPECT_EQ(product_get_copy(product_get_Gnetkey), kGnetkey);
        EXPECT_EQ(product_get_copy(product_get_host_info_gnetkey), kGnetkey);
    }

    // The next start finds the network key: the owner's files and kept address stay.
    ASSERT_EQ(box_->start(), 0);
    miniapp_addr_start_check();
    miniapp_file_start_check();
    for (const char *path : owners)
        EXPECT_EQ(box_->root.read(path), "the owner's") << path;
    EXPECT_EQ(box_->root.read(MINIAPP_ADDR_FILE), std::string(kPhoneIp) + "\n");
    close(phone);
}
