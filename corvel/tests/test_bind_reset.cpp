// A factory reset and the owner's app, in a test namespace: the request engine, the UDP reader
// and the binding run as on the box, a real UDP socket stands for the phone. Between the reset's
// clear and the reboot the host still holds the old keys in memory (the mini program's record
// opens the phone's sealed packets with the old host random key); none of that may bring back
// what the clear removed.
#include "core/zarn_miniapp_addr.h"
#include "core/zarn_registry.h"
#include "core/zarn_request_engine.h"
#include "core/zarn_socket.h"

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
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace corvel_test;
using zarn_test::LogCapture;

namespace {

constexpr char kHostId[] = "02005e1020305678";
constexpr char kRandomKey[] = "AbCdEfGhIjKlMnOp";
constexpr char kMqttPsw[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kGnetkey[] = "Gk000000";
constexpr char kPhoneIp[] = "127.0.0.3";

int noop_event(zarn_event_loop_t, void *) { return 0; }

// The next answer on fd whose pack opens with the default key and holds text; "" when none
// comes in time.
std::string answer_with(int fd, const std::string &text)
{
    const std::string dk = product_get_copy(product_get_default_key);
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
    void send_udp(int fd, int i, const std::string &key, const std::string &inner)
    {
        static long msgId = 300;
        const std::string text = lan_envelope("miniApp", "", i, ++msgId, seal(key, inner));
        struct sockaddr_in to = addr_of("127.0.0.1", ZARN_UDP_RECV_PORT);
        ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()));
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
    const int phone = udp_peer(kPhoneIp, 5150);
    ASSERT_GE(phone, 0);
    const std::string dk = product_get_copy(product_get_default_key);
    send_udp(phone, 1, dk, std::string(R"({"t":"UBind","Gnetkey":")") + kGnetkey + "\"}");
    ASSERT_NE(answer_with(phone, "UBindok").find(std::string(R"("key":")") + kRandomKey + "\""), std::string::npos);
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

    // The restart: the parameters hold no network key, and no address is kept.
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
