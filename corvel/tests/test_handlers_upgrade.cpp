// The host's own orders: "upgrade" (a firmware download from a URL, taken from the cloud link
// only) and "configStatus" (the app's configuration buffer file), run as the dispatcher runs
// them.
#include "core/zarn_handlers.h"
#include "services/zarn_ota.h"

#include "corvel_testkit.h"
#include "zarn_json.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

using corvel_test::Reply;
using zarn_test::LogCapture;

namespace {

// The id the box is opened with and the one the host's own record carries; the upgrade handler
// compares a request's "mac" against it.
constexpr char kHostId[] = "02fc000000011234";

// The request's entry: the host as the cloud link addresses it, or a device on the LAN.
zarn_subdev_ref sender(dev_type_t type, connect_type_t link)
{
    auto d = std::make_shared<zarn_subdev_list_t>();
    // The host record gets the box's id; every other type, central controller included, gets one
    // fixed LAN id, which is why the refusal warning counted at the end quotes that id.
    snprintf(d->mac, sizeof d->mac, "%s", type == DEV_TYPE_HOST ? kHostId : "a1b2c3d4e5f6");
    d->dev_type = type;
    d->dev_socket.type = link;
    return d;
}

// The request as the engine hands it over: it came where the sender's record is reached.
Reply handle(request_func_t fn, const std::string &message, const zarn_subdev_ref &dev)
{
    zarn_json_ptr root(cJSON_Parse(message.c_str()));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void and this one returns a Reply.
    EXPECT_TRUE(root) << message;
    request_data_t data;
    // The reply key starts as NONE, so a reply under AES_KEY_TYPE_RANDOM shows that the handler
    // chose the key itself.
    data.rsp_key = AES_KEY_TYPE_NONE;
    // Origin and link are copied from the sender's socket; the handlers tell a cloud order from a
    // LAN one by these, as the LAN cases show.
    data.origin = dev->dev_socket;
    data.link = dev->dev_socket.type;
    // fn is an argument, so it runs before reply_of reads data, and the text and key it set are
    // seen.
    return corvel_test::reply_of(fn(root.get(), &data, dev), data);
}

class HostOrders : public ::testing::Test {
protected:
    HostOrders() : box_(kHostId) {}
    // A box that fails to start stops the test here, before any handler runs.
    void SetUp() override { ASSERT_EQ(box_.start(), 0); }
    zarn_test::ProductBox box_;
};

TEST_F(HostOrders, UpgradeIsEchoedWhenItAddressesThisHostFromTheCloud)
{
    const zarn_subdev_ref cloud = sender(DEV_TYPE_HOST, SOCKET_CONNECT_TYPE_MQTT);
    const zarn_subdev_ref lan = sender(DEV_TYPE_UDP, SOCKET_CONNECT_TYPE_UDP);
    // The leading comma lets this fragment follow the "t" member in each message.
    const std::string mac = std::string(",\"mac\":\"") + kHostId + "\"";
    struct Case {
        const char *name;
        std::string message;
        zarn_subdev_ref from;
        bool answered;
        const char *warning;
    } cases[] = {
        {"9 characters", R"({"t":"upgrade")" + mac + R"(,"url":"https://x"})", cloud, true, nullptr},
        {"8 characters", R"({"t":"upgrade")" + mac + R"(,"url":"https://"})", cloud, false, "url is error!"},
        {"256 characters", R"({"t":"upgrade")" + mac + R"(,"url":"https://)" + std::string(248, 'a') + "\"}", cloud,
         false, "url is error!"},
        {"another host", R"({"t":"upgrade","mac":"02fc000000019999","url":"https://host/f/1"})", cloud, false,
         "the target host isn't this machine"},
        {"no url", R"({"t":"upgrade")" + mac + "}", cloud, false, "t_json or mac_json or url_json is null!"},
        {"key case", R"({"t":"upgrade")" + mac + R"(,"URL":"https://host/f/1"})", cloud, false,
         "t_json or mac_json or url_json is null!"},
        {"type case", R"({"t":"Upgrade")" + mac + R"(,"url":"https://host/f/1"})", cloud, false, "this isn't upgrade!"},
        {"from the LAN", R"({"t":"upgrade")" + mac + R"(,"url":"https://host/f/1"})", lan, false,
         "an upgrade order is only taken from the cloud, refused!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so a warning logged by an earlier case cannot satisfy
        // this one.
        LogCapture log;
        const Reply r = handle(request_handle_upgrade, c.message, c.from);
        EXPECT_EQ(r.rc, c.answered ? 0 : -1);
        if (c.answered) {
            // The order itself is the answer, unformatted, under the sender's key.
            zarn_json_ptr j(cJSON_Parse(c.message.c_str()));
            EXPECT_EQ(r.text, zarn_json_print(j.get()));
            EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
            EXPECT_TRUE(log.contains("url : https://x!"));
        } else {
            EXPECT_EQ(r.text, "");
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        }
        // Checked after every case, the answered one included: the handler returns with the OTA
        // service not busy.
        EXPECT_FALSE(zarn_ota_busy());
    }
}

TEST_F(HostOrders, ConfigurationBufferKeepsTheLastTextWritten)
{
    const zarn_subdev_ref app = sender(DEV_TYPE_MINIPRO, SOCKET_CONNECT_TYPE_UDP);
    auto run = [&](const std::string &m) { return handle(request_handle_configStatus, m, app); };
    LogCapture log;

    // Read before any write: the file is absent, yet the answer is rc 0 with empty data.
    Reply r = run(R"({"t":"configStatus","oper":"r"})");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, R"({"t":"configStatusAck","data":""})");
    EXPECT_TRUE(log.contains("the file is not existent!"));

    r = run(R"({"t":"configStatus","oper":"w","data":"abc"})");
    EXPECT_EQ(r.text, R"({"t":"configStatusAck"})");
    EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
    // The written text lands in the file verbatim.
    EXPECT_EQ(box_.root.read("/data/taldero/data/config_buffer"), "abc");
    EXPECT_EQ(run(R"({"t":"configStatus","oper":"r"})").text, R"({"t":"configStatusAck","data":"abc"})");
    // A second write replaces the text rather than appending: the read gives "x", not "abcx".
    run(R"({"t":"configStatus","oper":"w","data":"x"})");
    EXPECT_EQ(run(R"({"t":"configStatus","oper":"r"})").text, R"({"t":"configStatusAck","data":"x"})");

    // Warnings are copied exactly, doubled and trailing spaces included, since the log is searched
    // for substrings.
    struct Refusal {
        const char *message;
        const char *warning;
    } refusals[] = {
        {R"({"t":"configStatus","oper":"W","data":"y"})", "oper_json value is error,W"},
        {R"({"t":"configStatus"})", "oper_json is NULL"},
        {R"({"t":"configStatus","oper":1})", "oper_json value type  is error"},
        {R"({"t":"configStatus","oper":"w"})", "data_json is NULL"},
        {R"({"t":"configStatus","oper":"w","data":5})", "data_json is not a text"},
        {R"({"t":"ConfigStatus","oper":"r"})", "type isn't configStatus package "},
    };
    for (const Refusal &f : refusals) {
        const Reply refused = run(f.message);
        EXPECT_EQ(refused.rc, -1) << f.message;
        EXPECT_EQ(refused.text, "") << f.message;
        EXPECT_TRUE(log.contains(f.warning)) << f.warning;
    }
    // No refusal touched the file, not even the upper-case "W" that carried data.
    EXPECT_EQ(box_.root.read("/data/taldero/data/config_buffer"), "x");
}

// The buffer is the app's own text. A lamp's key proves nothing about the app (the lamp sends it
// under the default key, the same on every box, whenever it binds): on the LAN only the mini
// program reads or writes the buffer; what comes over the cloud link is taken as before.
TEST_F(HostOrders, OnTheLanOnlyTheMiniProgramReadsOrWritesTheConfigurationBuffer)
{
    // On UDP or TCP only DEV_TYPE_MINIPRO is taken; over the cloud link any type is taken, a lamp
    // included.
    const struct {
        const char *what;
        dev_type_t type;
        connect_type_t link;
        bool taken;
    } cases[] = {
        {"the mini program over UDP", DEV_TYPE_MINIPRO, SOCKET_CONNECT_TYPE_UDP, true},
        {"the mini program over TCP", DEV_TYPE_MINIPRO, SOCKET_CONNECT_TYPE_TCP, true},
        {"a lamp over UDP", DEV_TYPE_UDP, SOCKET_CONNECT_TYPE_UDP, false},
        {"a central controller over TCP", DEV_TYPE_CENTCTRL, SOCKET_CONNECT_TYPE_TCP, false},
        {"the host over the cloud link", DEV_TYPE_HOST, SOCKET_CONNECT_TYPE_MQTT, true},
        {"a lamp over the cloud link", DEV_TYPE_UDP, SOCKET_CONNECT_TYPE_MQTT, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Seeded again in each case, so "new" written by a taken case cannot carry into the next.
        box_.root.write(ZARN_CONFIG_BUFFER_FILE, "the app's text");
        const zarn_subdev_ref from = sender(c.type, c.link);
        LogCapture log;
        // The read goes before the write, so a taken read returns the seeded text.
        const Reply read = handle(request_handle_configStatus, R"({"t":"configStatus","oper":"r"})", from);
        const Reply write =
            handle(request_handle_configStatus, R"({"t":"configStatus","oper":"w","data":"new"})", from);
        if (c.taken) {
            EXPECT_EQ(read.rc, 0);
            EXPECT_EQ(read.text, R"({"t":"configStatusAck","data":"the app's text"})");
            EXPECT_EQ(write.text, R"({"t":"configStatusAck"})");
            EXPECT_EQ(box_.root.read(ZARN_CONFIG_BUFFER_FILE), "new");
            EXPECT_FALSE(log.contains("is not the mini program")) << log.text();
            // Taken cases skip the refusal checks below.
            continue;
        }
        for (const Reply &r : {read, write}) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(r.text, "");
        }
        EXPECT_EQ(box_.root.read(ZARN_CONFIG_BUFFER_FILE), "the app's text");
        // Two warnings, one for the read and one for the write, both naming the LAN id that sender
        // gives every non-host type.
        EXPECT_EQ(zarn_test::count_of(log.text(), "'a1b2c3d4e5f6' is not the mini program, configStatus refused"), 2u)
            << log.text();
    }
}

} // namespace
