// Our Modbus framing against a library we did not write: a libmodbus RTU server at address 5
// behind line 1 of the simulated bus (which echoes the bridge's requests and relays them) answers
// the bridge's probes and polls, and its registers and coils change after app commands that
// reach the bridge's control handler.
#include "test_kestrin_rs485_util.h"

#include "kestrin_log_capture.h"

#include "qxgateway_property_update.h"
#include "rs485_request.h"
#include "zarn_aes.h"
#include "zarn_local_mqtt.h"
#include "zarn_product.h"
#include "zarn_sim_modbus_peer.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace rs485_test;

namespace {

constexpr int kAnswerSilenceUs = 400000;

class Rs485Peer : public ::testing::Test {
protected:
    void SetUp() override
    {
        identity_setup(root);
        std::string err;
        ASSERT_TRUE(bus.start(&err)) << err;
        ASSERT_TRUE(peer.start(&err)) << err;
        modbus_wire_set(nullptr, nullptr);
        get_sys_serial_port_fd(9600, 9600);
        ASSERT_GE(fd_1.load(), 0);
        fd1_inv = 0;
        // An answer crosses three threads here (the line, the server, its relay) before it
        // reaches the bridge, which on a loaded or emulated machine can take longer than the
        // 100 ms of silence that ends a unit's answer on the real line; a late answer is no
        // answer. The line's silence is longer than that here: the framing and the exchanges
        // are what this test checks, not the timing.
        const modbus_timing_t slow = {9600, 9000, 11000, kAnswerSilenceUs};
        modbus_timing_profiles_set(&slow, nullptr);
        modbus_line_timing_set(1, false);
        modbus_line_timing_set(2, false);
        modbus_init();
        devlist_clear(&my_devlist);
        zarn_can_set_queue(capture);
        queued_clear();
    }
    void TearDown() override
    {
        modbus_timing_profiles_set(nullptr, nullptr);
        zarn_can_set_queue(nullptr);
        devlist_clear(&my_devlist);
        peer.stop();
        close(fd_1.exchange(-1));
        close(fd_2.exchange(-1));
        bus.stop();
    }

    void command(const std::string &opt, const std::string &p)
    {
        const std::string topic = std::string("/jsonRequest/") + kHost + "/" + kId5;
        const std::string env = envelope(std::string(R"({"mac":")") + kHost + R"(","sub":")" + kId5 +
                                         R"(","t":"cmd","opt":)" + opt + R"(,"p":)" + p + "}");
        std::vector<char> t(topic.begin(), topic.end()), e(env.begin(), env.end());
        t.push_back('\0');
        e.push_back('\0');
        env_485_dev_common_callback_function(t.data(), e.data());
    }

    zarn_test::TempRoot root;
    zarn_sim::RtuBus bus{root.path()};
    zarn_sim::ModbusPeer peer{bus, 1, 5};
};

TEST_F(Rs485Peer, ServerAnswersTheProbeAndThePollsAndTakesTheCommands)
{
    EXPECT_EQ(check_device_list(1, 8), 1);
    ASSERT_EQ(my_devlist.count, 1u);
    device_ref d = devlist_at(&my_devlist, 0);
    EXPECT_EQ(d->dev_address, 5);
    EXPECT_STREQ(d->sub_mac_485, kId5);
    EXPECT_EQ(peer.replies(), 1) << "only address 5 was answered";

    // Registers 0..96 and coils 0..127 through the library's own framing.
    peer.set_reg(2, 0xAA);
    peer.set_reg(19, 4);
    EXPECT_EQ(check_6400_device_status_multiple_at_once(d.get()), 1);
    EXPECT_EQ(peer.replies(), 3);
    zarn_json_ptr status(dev_status_object(d.get()));
    const std::string text = zarn_json_print(status.get());
    EXPECT_NE(text.find("\"dat\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,1,4,26,"), std::string::npos) << text;

    // App commands: write multiple registers and coils, answered by the server.
    command(R"(["Pow"])", "[0]");
    EXPECT_EQ(peer.reg(2), 0x55);
    peer.set_reg(17, 1);
    command(R"(["Mod","WdSpd"])", "[2,3]");
    EXPECT_FALSE(peer.coil(30)) << "quiet first";
    EXPECT_EQ(peer.reg(17), 3);
    EXPECT_EQ(peer.reg(19), 3);
    command(R"(["Quiet"])", "[1]");
    EXPECT_TRUE(peer.coil(30));
    EXPECT_EQ(peer.replies(), 8);
    EXPECT_EQ(queued_on(status_topic(kId5)).size(), 3u);
}

TEST_F(Rs485Peer, AGatewayIsProbedPolledAndWrittenOneRegisterAtATime)
{
    EXPECT_EQ(check_device_list3(1, 8), 0) << "the type register reads 0";
    peer.set_reg(131, 16);
    peer.set_reg(262, 2);
    EXPECT_EQ(check_device_list3(1, 8), 1);
    device_ref d = devlist_at(&my_devlist, 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mid, RS485_MID_QXGATEWAY_70801);
    EXPECT_EQ(check_qxgateway_device_status(d.get()), 1);
    zarn_json_ptr status(dev_status_object(d.get()));
    EXPECT_EQ(zarn_json_print(status.get()), R"({"cols":["MidType","Pow","CnPow"],"dat":[16,2,2],"t":"dat"})");
    command(R"(["Pow"])", "[1]");
    EXPECT_EQ(peer.reg(262), 1);
}

TEST_F(Rs485Peer, TheServersExceptionIsAnAnswerButNeitherADeviceNorAValue)
{
    // A register past the server's map: the library answers with its own exception frame.
    const DeviceProperty far = property_row("far", 0x03, 0x10, 900, 1, 2, 0, {});
    kestrin_test::GLogCapture log;
    uint8_t resp[MODBUS_RESPONSE_MAX];
    int len = 0, sent = 0;
    ASSERT_EQ(send_and_receive_modbus(fd_1, MODBUS_READ_ONE, 5, &far, nullptr, resp, &len, &sent), 0);
    ASSERT_EQ(len, sent + 5) << zarn_sim::rtu_hex(resp, static_cast<size_t>(len));
    EXPECT_EQ(zarn_sim::rtu_hex(resp + sent, 3), "05 83 02") << "illegal data address";
    EXPECT_FALSE(log.contains("refused")) << log.text();
    // Taken as a probe's answer it finds nothing, whatever the kind would accept.
    const devlist_found_fn_t any = [](int fd, uint16_t address, uint16_t) { return add_6400_dev_to_my_devlist(fd, address); };
    EXPECT_EQ(devlist_probe(fd_1, 5, 1, &far, any), 0);
    EXPECT_EQ(my_devlist.count, 0u);
    EXPECT_EQ(peer.replies(), 2);
}

} // namespace
