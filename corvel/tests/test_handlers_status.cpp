// Status reports and status queries, run on a small registry as the dispatcher would run them:
// what a device's status text and converter text become, which events reach the event loop
// (a recording handler stands in for the dispatcher), what is published (read back from the
// publishers' log lines) and what is answered. The converter plug-in call is the stand-in of
// the plug-in service (it always fails) unless a test puts a converter of its own in.
#include "core/device_handle.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_handlers.h"
#include "core/zarn_handlers_status.h"
#include "core/zarn_registry.h"
#include "core/zarn_send_handles.h"
#include "core/zarn_subdev_ctrl.h"

#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::field;
using corvel_test::Reply;
using zarn_test::LogCapture;

namespace {

// The host's own id: it is the "mac" of every binStatus answer and of list answers, and part of
// the dat publish topic.
constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "Rk3vN9wP!m2Zr6Lc";
constexpr char kDevKey[] = "D3v1c3K3y0123456";
// Each heartbeat stamp comes from this tick source, so a device's hb_ticks equal to kTicks after a
// handler call shows that the call counted as a beat.
constexpr clock_t kTicks = 4242;

clock_t fixed_ticks() { return kTicks; }
time_t fixed_clock() { return 1700000000; } // 2023-11-14 22:13:20 UTC, 2023-11-15 06:13:20 in Shanghai

// ---- the recording loop handler ----

int recorder_cb(zarn_event_loop_t event, void *ctx)
{
    // Each event is recorded as a text such as "4100 dev:cc000001", which take_recorded_texts
    // hands back and clears; the tests compare these texts to tell which events reached the loop.
    corvel_test::record_event(event, ctx);
    zarn_event_ctx_take(ctx);
    return 0;
}

// ---- a converter of the test's own ----

struct converter_call {
    // One converter call as the handler made it: the device's mid and the converter text it was
    // given, so tests can check both inputs.
    std::string mid, input;
};
std::vector<converter_call> g_calls;
std::string g_output;  // what the converter writes
int g_result = 0;      // what it returns

// The output is copied without a terminator, so the handler must go by the returned count; the
// "cut at the returned length" case, with trailing bytes after the status, shows that it does.
int test_converter(const char *mid, const char *input, char *output)
{
    g_calls.push_back({mid, input});
    memcpy(output, g_output.data(), g_output.size());
    return g_result;
}

// ---- registry and handler calls ----

zarn_subdev_ref add(const char *mac, const char *mid, dev_type_t type)
{
    // Registers a device as server-registered with kDevKey; the registry is fresh for each test,
    // so the returned reference is the only record for that mac.
    return corvel_test::add_subdev(mac, mid, type, 1, SERVER_REGISTERED, kDevKey);
}

// The engine's record for a sender that is not registered, or for a cloud request without a
// device: only an id (maybe empty), and maybe a type.
zarn_subdev_ref blank(const char *mac, dev_type_t type = DEV_TYPE_NONE)
{
    // Not put into the registry: the handler sees just this record. The default type is the one
    // DatRefusals shows logged as "illegal deveice type :0".
    auto d = std::make_shared<zarn_subdev_list_t>();
    snprintf(d->mac, sizeof d->mac, "%s", mac);
    d->dev_type = type;
    return d;
}

size_t binParam_size(const zarn_subdev_ref &dev)
{
    // Capacity, not length: tests read the allocation the handler made for the converter text, so
    // they can tell a reuse from a reallocation.
    size_t size = 0;
    zarn_subdev_access(dev, [&](zarn_subdev_list_t &d) { size = d.binParam.capacity(); });
    return size;
}

// Runs a handler on a message as the dispatcher does: the message text in the request
// buffer, its parsed tree, a response buffer with rsp_size 0 and a stale key.
Reply handle(request_func_t fn, const std::string &message, const zarn_subdev_ref &dev)
{
    // The buffer fields start at their defaults, so a message too long for req_data reaches the
    // handler with only its parsed tree.
    request_data_t data;
    // A message the engine could not have taken whole (tests of limits beyond it) comes
    // without its text.
    if (message.size() < data.req_bufSize) {
        memcpy(data.req_data, message.data(), message.size());
        data.req_size = message.size();
    }
    data.data_type = DATA_TYPE_NEED_PARSE;
    data.rsp_key = AES_KEY_TYPE_NONE;
    // The tree is parsed from the whole message even when the text was not copied, so checks on
    // parsed content still run on oversized messages.
    zarn_json_ptr root(cJSON_Parse(message.c_str()));
    EXPECT_TRUE(root) << message;
    return corvel_test::reply_of(fn(root.get(), &data, dev), data);
}

// The same through the dispatcher's inbound table, at a key level.
Reply dispatch(const std::string &message, uint8_t level, const zarn_subdev_ref &dev)
{
    // Unlike handle, this does no parsing of its own: request_handle is left to pick the handler
    // from "t" and to check the message against the key level.
    request_data_t data;
    memcpy(data.req_data, message.data(), message.size());
    data.req_size = message.size();
    data.data_type = DATA_TYPE_NEED_PARSE;
    return corvel_test::reply_of(request_handle(&data, level, dev), data);
}

std::string binStatus(const char *mac, const std::string &b64)
{
    // The base64 text is put in as it stands, with no escaping, so a test can place JSON escapes
    // in it: R"(AQ\"ID)" parses to AQ"ID, and the handler sees a real quote.
    return std::string(R"({"t":"binStatus","mac":")") + mac + R"(","binStatus":")" + b64 + R"("})";
}

std::string converter_text(const std::string &b64)
{
    // The text the converter gets. For "AQID" it is {"base64Param":"AQID","originLength":4}, the
    // count being the base64 length; the sizing steps below are worked from this length.
    return R"({"base64Param":")" + b64 + R"(","originLength":)" + std::to_string(b64.size()) + "}";
}

std::string b64_of(size_t n)
{
    // Cycles through the 64 characters, so any length is made without a quote or backslash; only
    // its size matters to the tests that use it.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += alphabet[i % 64];
    return s;
}

// The jsonStatus answer carries no id, while the binStatus answer (kRetHost) carries the host id.
const std::string kRet = R"({"t":"ret","r":200})";
const std::string kRetHost = std::string(R"({"t":"ret","r":200,"mac":")") + kHostId + R"("})";

class Status : public corvel_test::EventLoopSuite<recorder_cb> {
protected:
    // The random key is stored before any handler runs: answers are then sent under
    // AES_KEY_TYPE_RANDOM, and published texts are read back with this same key.
    void SetUp() override
    {
        ASSERT_EQ(box_.start(), 0);
        corvel_test::fresh_registry(kHostId);
        ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey), 0);
        bincmd_retry_reset_for_test();
        zarn_ticks_set_source(fixed_ticks);
        zarn_msg_clock_set_for_test(fixed_clock);
        zarn_status_converter_set_for_test(nullptr);
        g_calls.clear();
        g_output.clear();
        g_result = 0;
        // Drains events left over from registering devices, so each test's first
        // take_recorded_texts holds only its handlers' events.
        corvel_test::take_recorded_texts();
    }
    void TearDown() override
    {
        corvel_test::take_recorded_texts();
        zarn_status_converter_set_for_test(nullptr);
        bincmd_retry_reset_for_test();
        product_registry_reset_for_test();
        zarn_ticks_set_source(nullptr);
        zarn_msg_clock_set_for_test(nullptr);
    }

    zarn_test::ProductBox box_{kHostId};
    // Info level is needed because most checked lines, the "rsp data" and "publish package" lines
    // among them, are info logs.
    zarn_test::LevelGuard level_{ZARN_LOG_INFO};
    zarn_test::TimeZoneGuard zone_{"Asia/Shanghai"};
};

} // namespace

// ---- jsonStatus ----

TEST_F(Status, JsonStatusStoresTheMessageAsReceivedAndPassesGatewaysOn)
{
    struct Case {
        const char *mac;
        dev_type_t type;
        std::vector<std::string> events;
    };
    // Central controllers and power gateways get two events per report, the same two on every
    // report; a UDP device gets none, yet its text is stored all the same.
    const Case cases[] = {
        {"cc000001", DEV_TYPE_CENTCTRL, {"4107 dev:cc000001", "4100 dev:cc000001"}},
        {"pg000001", DEV_TYPE_PWRGATEWAY, {"4107 dev:pg000001", "4100 dev:pg000001"}},
        {"udp00001", DEV_TYPE_UDP, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mac);
        zarn_subdev_ref dev = add(c.mac, "82001", c.type);
        ASSERT_TRUE(dev);
        const std::string first = R"({"t":"jsonStatus", "jsonStatus":{"cols":["Pow"],"dat":[1]}})";
        LogCapture cap;
        Reply r = handle(request_handle_jsonStatus, first, dev);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, kRet);
        EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::data), first); // as received, blanks and all
        // Checked after each of the two reports, so the events do not depend on whether memory was
        // taken for the first time.
        EXPECT_EQ(corvel_test::take_recorded_texts(), c.events);
        EXPECT_TRUE(cap.contains(std::string("'") + c.mac + "' applied for memory of data for the first time"));
        EXPECT_TRUE(cap.contains("rsp data : " + kRet)) << cap.text();

        // A later report replaces the text whole.
        cap.clear();
        const std::string second = R"({"t":"jsonStatus","jsonStatus":{"cols":["Mod"],"dat":[2]}})";
        EXPECT_EQ(handle(request_handle_jsonStatus, second, dev).rc, 0);
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::data), second);
        EXPECT_EQ(corvel_test::take_recorded_texts(), c.events);
        EXPECT_FALSE(cap.contains("for the first time"));
    }
}

TEST_F(Status, JsonStatusLongerThanAStatusTextIsRefused)
{
    zarn_subdev_ref dev = add("cc000001", "82001", DEV_TYPE_CENTCTRL);
    const std::string kept = R"({"t":"jsonStatus","v":1})";
    ASSERT_EQ(handle(request_handle_jsonStatus, kept, dev).rc, 0);
    corvel_test::take_recorded_texts();

    for (size_t length : {size_t{5119}, size_t{5120}}) {
        const std::string head = R"({"t":"jsonStatus","pad":")";
        // Pads between the head and the closing quote and brace so the whole message has exactly
        // the given length.
        const std::string message = head + std::string(length - head.size() - 2, 'x') + "\"}";
        ASSERT_EQ(message.size(), length);
        LogCapture cap;
        Reply r = handle(request_handle_jsonStatus, message, dev);
        if (length == 5119) {
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(field(dev, &zarn_subdev_list_t::data), message);
            EXPECT_EQ(corvel_test::take_recorded_texts().size(), 2u);
        } else {
            EXPECT_EQ(r.rc, -1);
            EXPECT_TRUE(r.text.empty());
            EXPECT_TRUE(cap.contains("status data is too long (5120 > 5119)")) << cap.text();
            EXPECT_EQ(field(dev, &zarn_subdev_list_t::data).size(), 5119u); // the last sound text stays
            EXPECT_TRUE(corvel_test::take_recorded_texts().empty());
        }
    }
}

// ---- binStatus ----

TEST_F(Status, BinStatusSizesItsConverterTextAndAnswersWhenTheConversionFails)
{
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    struct Step {
        size_t length;
        size_t size; // of binParam afterwards
        const char *log;
    };
    // Worked sizes: a first text of length 100 gets 100 + 256 = 356 bytes; at 300, 556 = 300 +
    // 256. 491 leaves 556 - 491 = 65 bytes to spare and is reused; 492 leaves only 64 and gets 492
    // + 256 = 748.
    const Step steps[] = {
        {100, 356, "'udp00001' applied for memory of binParam for the first time"},
        {300, 556, "the raw size is too small,reallocate 556 bytes"},
        {200, 556, nullptr}, // reused
        {491, 556, nullptr}, // still more than 64 bytes to spare
        {492, 748, "the raw size is too small,reallocate 748 bytes"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.length);
        const std::string b64 = b64_of(s.length);
        LogCapture cap;
        Reply r = handle(request_handle_binStatus, binStatus("udp00001", b64), dev);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, kRetHost);
        EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::binParam), converter_text(b64));
        // Each step builds on the allocation the step before left, so the steps must run in this
        // order.
        EXPECT_EQ(binParam_size(dev), s.size);
        EXPECT_EQ(cap.contains("applied for memory of binParam") || cap.contains("reallocate"), s.log != nullptr);
        if (s.log) {
            EXPECT_TRUE(cap.contains(s.log)) << cap.text();
        }
        EXPECT_TRUE(cap.contains("dev_list->binParam -> " + converter_text(b64)));
        // The plug-in service's stand-in fails every conversion: nothing stored or sent on.
        EXPECT_TRUE(cap.contains("hex_to_json is fail!")) << cap.text();
        // The data stays empty because the device has never had a converted status stored.
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::data), "");
        EXPECT_FALSE(cap.contains("zarn_udpdev_set_scene"));
        EXPECT_TRUE(corvel_test::take_recorded_texts().empty());
        // Even a failed conversion counts as a heartbeat for this LAN device.
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::hb_ticks), static_cast<unsigned long>(kTicks));
    }
}

TEST_F(Status, BinStatusConvertedIsStoredAndSentOn)
{
    zarn_status_converter_set_for_test(test_converter);
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    const std::string status = R"({"t":"dat","opt":["Pow"],"p":[1]})";
    struct Case {
        const char *what;
        std::string output;
        int result;
        std::string stored; // the status text afterwards
        bool sent;
        const char *warning;
    };
    // Cases run in order: the two refused ones expect the 5119-byte text from "longest" to be
    // still stored, which shows that a refused or failed conversion keeps the previous status.
    const Case cases[] = {
        {"whole", status, static_cast<int>(status.size()), status, true, nullptr},
        {"cut at the returned length", status + "trailing", static_cast<int>(status.size()), status, true, nullptr},
        {"longest", std::string(5119, 's'), 5119, std::string(5119, 's'), true, nullptr},
        {"one too long", std::string(5120, 'l'), 5120, std::string(5119, 's'), false,
         "hex_to_json output is too long (5120 > 5119), dropped!"},
        {"failed", "partial", -1, std::string(5119, 's'), false, "hex_to_json is fail!"},
    };
    // Only the converter's output changes between cases; the message and the converter text stay
    // the same.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_calls.clear();
        g_output = c.output;
        g_result = c.result;
        LogCapture cap;
        Reply r = handle(request_handle_binStatus, binStatus("udp00001", "AQID"), dev);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, kRetHost);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].mid, "82001");
        EXPECT_EQ(g_calls[0].input, R"({"base64Param":"AQID","originLength":4})");
        // A result of 5119 is stored whole, 5120 is dropped, and a negative result counts as
        // failure even when the output buffer holds bytes.
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::data), c.stored);
        if (c.sent) {
            EXPECT_EQ(corvel_test::take_recorded_texts(), std::vector<std::string>{"4100 dev:udp00001"});
            EXPECT_TRUE(cap.contains("zarn_udpdev_set_scene")) << cap.text();
            EXPECT_TRUE(cap.contains("]dev_list->data -> ")) << cap.text();
        } else {
            EXPECT_TRUE(corvel_test::take_recorded_texts().empty());
            EXPECT_FALSE(cap.contains("zarn_udpdev_set_scene"));
            EXPECT_TRUE(cap.contains(c.warning)) << cap.text();
        }
    }
}

TEST_F(Status, BinStatusRefusalsComeAfterTheHeartbeat)
{
    zarn_status_converter_set_for_test(test_converter);
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    const std::string kept = converter_text("AQID");
    ASSERT_EQ(handle(request_handle_binStatus, binStatus("udp00001", "AQID"), dev).rc, 0);
    g_calls.clear();
    struct Case {
        std::string message;
        const char *warning;
    };
    // Each case fails before the converter is called. The mac must be present, a text, and equal
    // to the device's own. The escape cases reach the handler as a real quote, backslash or
    // newline once parsed.
    const Case cases[] = {
        {R"({"t":"binStatus","binStatus":"AQID"})", "lack mac key!"},
        {binStatus("udp00002", "AQID"), "status packet mac is err!"},
        {R"({"t":"binStatus","mac":7,"binStatus":"AQID"})", "status packet mac is err!"},
        // Its length would not survive the 16-bit count the converter text carries.
        {binStatus("udp00001", b64_of(65536)), "binStatus is too long (65536 > 65535), refused!"},
        // A quote or backslash would end or escape the converter text's string.
        {binStatus("udp00001", R"(AQ\"ID)"), "binStatus holds a quote, backslash or control character, refused!"},
        {binStatus("udp00001", R"(AQ\\ID)"), "binStatus holds a quote, backslash or control character, refused!"},
        {binStatus("udp00001", R"(AQ\nID)"), "binStatus holds a quote, backslash or control character, refused!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.substr(0, 80));
        // hb_ticks is set away from kTicks before each case, so finding kTicks afterwards shows
        // that the beat was stamped before the refusal.
        zarn_subdev_access(dev, [](zarn_subdev_list_t &d) { d.hb_ticks = 1; });
        LogCapture cap;
        Reply r = handle(request_handle_binStatus, c.message, dev);
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(r.text.empty());
        EXPECT_TRUE(cap.contains(c.warning)) << cap.text();
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::hb_ticks), static_cast<unsigned long>(kTicks));
        // The converter text from the first, accepted report stays as it was after every refusal.
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::binParam), kept);
        EXPECT_TRUE(g_calls.empty());
    }

    // The longest text the count can carry is taken.
    Reply r = handle(request_handle_binStatus, binStatus("udp00001", b64_of(65535)), dev);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::binParam), converter_text(b64_of(65535)));
    // The sizing rule still holds at the top of the range: 65535 + 256 = 65791 bytes.
    EXPECT_EQ(binParam_size(dev), 65535u + 256u);
}

TEST_F(Status, BinStatusWithoutATextOnlyAnswers)
{
    zarn_status_converter_set_for_test(test_converter);
    zarn_subdev_ref lan = add("udp00001", "82001", DEV_TYPE_UDP);
    zarn_subdev_ref wifi = add("wifi0001", "82001", DEV_TYPE_WIFI);
    struct Case {
        zarn_subdev_ref dev;
        std::string message;
        unsigned long ticks; // only LAN devices beat
    };
    // A missing binStatus, one that is not a text, and one under a differently cased key are all
    // answered with success, but no converter text is made and the converter is not called.
    const Case cases[] = {
        {lan, R"({"t":"binStatus","mac":"udp00001"})", static_cast<unsigned long>(kTicks)},
        {lan, R"({"t":"binStatus","mac":"udp00001","binStatus":12})", static_cast<unsigned long>(kTicks)},
        {lan, R"({"t":"binStatus","mac":"udp00001","BinStatus":"AQID"})", static_cast<unsigned long>(kTicks)},
        {wifi, R"({"t":"binStatus","mac":"wifi0001"})", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Reply r = handle(request_handle_binStatus, c.message, c.dev);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, kRetHost);
        EXPECT_EQ(field(c.dev, &zarn_subdev_list_t::binParam), "");
        // The LAN device's beat is stamped even without a text; the WiFi device keeps the 0 a new
        // record starts with.
        EXPECT_EQ(field(c.dev, &zarn_subdev_list_t::hb_ticks), c.ticks);
        EXPECT_TRUE(g_calls.empty());
    }
}

// The road a LAN device takes to be controllable: until its first binary status it has no
// converter text and its commands are refused (its heartbeat asks it for a scan); the status
// arrives without envelope, and from then on its commands are queued.
TEST_F(Status, LanDeviceIsControllableOnceItsFirstBinaryStatusArrived)
{
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    const char cmd[] = R"({"t":"binCmd","opt":["Pow"],"p":[1]})";
    {
        LogCapture cap;
        // With no converter text yet, control is refused outright and nothing is queued for retry.
        EXPECT_EQ(product_subdev_ctrl_handle(dev, cmd, strlen(cmd)), -1);
        EXPECT_TRUE(cap.contains("subdev type is UDP,but binParam is NULL")) << cap.text();
        EXPECT_TRUE(bincmd_retry_list_snapshot().empty());
    }

    LogCapture cap;
    // Through the inbound table at key level AES_KEY_TYPE_NONE, a binStatus from a registered LAN
    // device is still taken and answered.
    Reply r = dispatch(binStatus("udp00001", b64_of(100)), AES_KEY_TYPE_NONE, dev);
    EXPECT_EQ(r.rc, 0) << cap.text();
    EXPECT_EQ(r.text, kRetHost);
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::binParam), converter_text(b64_of(100)));
    EXPECT_EQ(binParam_size(dev), 356u);

    EXPECT_EQ(product_subdev_ctrl_handle(dev, cmd, strlen(cmd)), 0) << cap.text();
    std::vector<bincmd_retry_view_t> queued = bincmd_retry_list_snapshot();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].mac, "udp00001");
    ASSERT_EQ(queued[0].cmds.size(), 1u);
    EXPECT_EQ(queued[0].cmds[0], cmd);
}

// ---- dat ----

TEST_F(Status, DatStoresNamesAndValuesAndPublishesThem)
{
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    const std::string topic = std::string("/jsonStatus/") + kHostId + "/udp00001";
    struct Case {
        const char *message;
        const char *stored;
        const char *published; // null: nothing
    };
    // Cases run in order on one device: the last, refused case expects the third case's stored
    // text, unchanged.
    const Case cases[] = {
        {R"({"t":"dat","opt":["Pow"],"p":[1]})", R"({"opt":["Pow"],"p":[1],"t":"dat"})",
         R"({"cols":["Pow"],"dat":[1],"r":200,"t":"dat","mid":"82001","mac":"udp00001"})"},
        {R"({"t":"dat","cols":["Mod","Tmp"],"dat":[2,21.5]})", R"({"opt":["Mod","Tmp"],"p":[2,21.5],"t":"dat"})",
         R"({"cols":["Mod","Tmp"],"dat":[2,21.5],"r":200,"t":"dat","mid":"82001","mac":"udp00001"})"},
        // Half a pair is no pair: the other one is taken.
        {R"({"t":"dat","opt":["Pow"],"cols":["Mod"],"dat":[3]})", R"({"opt":["Mod"],"p":[3],"t":"dat"})",
         R"({"cols":["Mod"],"dat":[3],"r":200,"t":"dat","mid":"82001","mac":"udp00001"})"},
        // Names in exact case only; nothing to store.
        {R"({"t":"dat","OPT":["Pow"],"P":[0]})", R"({"opt":["Mod"],"p":[3],"t":"dat"})", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture cap;
        Reply r = handle(request_handle_dat, c.message, dev);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.text.empty());
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::data), c.stored);
        // The published text is found in the log lines for this topic and decrypted with the
        // stored random key; it comes back empty when nothing was published.
        std::optional<corvel_test::Published> pub = corvel_test::published_on(cap.text(), topic, kRandomKey);
        if (c.published) {
            ASSERT_TRUE(pub) << cap.text();
            // The published form renames opt/p to cols/dat and adds r, t, mid and mac, whereas the
            // stored form keeps opt/p with "t" at the end.
            EXPECT_EQ(pub->inner, std::string(c.published) + "\n");
        } else {
            EXPECT_FALSE(pub);
        }
    }
}

TEST_F(Status, DatRefusals)
{
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    const std::string long_names = R"({"t":"dat","opt":[")" + std::string(5100, 'n') + R"("],"p":[1]})";
    struct Case {
        zarn_subdev_ref dev;
        std::string message;
        const char *warning;
    };
    // The first three refusals come from the record: a bad type (no type, or one past the valid
    // range) or an empty id. The last comes from the stored text, which counts 5130 characters, 11
    // past the limit.
    const Case cases[] = {
        {blank("stranger1"), R"({"t":"dat","opt":["Pow"],"p":[1]})", "illegal deveice type :0 "},
        {blank("stranger1", DEV_TYPE_ALL_MAX), R"({"t":"dat","opt":["Pow"],"p":[1]})", "illegal deveice type :71 "},
        {blank("", DEV_TYPE_UDP), R"({"t":"dat","opt":["Pow"],"p":[1]})", "dev_list->mac length is 0 "},
        {dev, long_names, "status data is too long (5130 > 5119)"},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        Reply r = handle(request_handle_dat, c.message, c.dev);
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(r.text.empty());
        EXPECT_TRUE(cap.contains(c.warning)) << cap.text();
        // Every record here starts with empty data, so an empty value shows that nothing was
        // stored.
        EXPECT_EQ(field(c.dev, &zarn_subdev_list_t::data), "");
        EXPECT_FALSE(cap.contains("publish package:"));
    }
}

// ---- status, one device ----

TEST_F(Status, QueryOfTheHostAnswersTheHostsOwnValues)
{
    // The server host and active state set here come back as the "host" and "active" values of the
    // answer.
    ASSERT_EQ(product_set_dis_server_info("dis.example.com", 1812), 0);
    ASSERT_EQ(product_set_active_status(1), 0);
    zarn_subdev_ref dev = add("udp00001", "82001", DEV_TYPE_UDP);
    LogCapture cap;
    Reply r = handle(request_handle_status,
                     std::string(R"({"t":"status","mac":")") + kHostId +
                         R"(","cols":["mid","ver","time","hid","host","active","rssi"]})",
                     dev);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
    // The hid is read back from the product store, not fixed, so the expected answer uses whatever
    // value the box holds.
    const std::string hid = product_get_copy(product_get_hid);
    EXPECT_EQ(r.text, std::string(R"({"mac":")") + kHostId +
                          R"(","cols":["mid","ver","time","hid","host","active"],"dat":["70501","V3.2.MF",)"
                          R"("2023-11-15 06:13:20",")" + hid + R"(","dis.example.com",1],"t":"dat","r":200})");
    // "time" is the system's local time: the same second in another zone reads otherwise.
    {
        zarn_test::TimeZoneGuard utc("UTC");
        Reply again = handle(request_handle_status,
                             std::string(R"({"t":"status","mac":")") + kHostId + R"(","cols":["time"]})", dev);
        EXPECT_EQ(again.text, std::string(R"({"mac":")") + kHostId +
                                  R"(","cols":["time"],"dat":["2023-11-14 22:13:20"],"t":"dat","r":200})");
    }
    // The log names the queried mac next to the requesting device's id: asking about the host from
    // a LAN device still gets the host's values.
    EXPECT_TRUE(cap.contains(std::string("mac ") + kHostId + " , dev mac udp00001!")) << cap.text();
    EXPECT_TRUE(cap.contains(std::string("the ") + kHostId + " hid is " + hid + "!")) << cap.text();
    EXPECT_TRUE(cap.contains("'rssi' is illegal!")); // the host is no LAN device
}

TEST_F(Status, QueryOfADeviceAnswersFromItsRecord)
{
    zarn_subdev_ref lan = add("udp00001", "82001", DEV_TYPE_UDP);
    zarn_subdev_ref can = add("can0000a", "6001", DEV_TYPE_CAN);
    zarn_subdev_access(lan, [](zarn_subdev_list_t &d) {
        d.RSSI = -47;
        snprintf(d.ver, sizeof d.ver, "1.2");
        snprintf(d.hid, sizeof d.hid, "H-udp");
    });
    zarn_subdev_access(can, [](zarn_subdev_list_t &d) { snprintf(d.ver, sizeof d.ver, "3.0"); });
    struct Case {
        const char *what;
        zarn_subdev_ref requester;
        const char *message;
        const char *answer;
        std::vector<std::string> warnings;
    };
    // Names that cannot be answered for a device are dropped from "cols", with a warning for each,
    // and the answer stays a 200 with whatever is left, even when nothing is.
    const Case cases[] = {
        {"a LAN device about itself", lan, R"({"t":"status","mac":"udp00001","cols":["rssi","mid","ver","hid"]})",
         R"({"mac":"udp00001","cols":["rssi","mid","ver","hid"],"dat":[-47,"82001","1.2","H-udp"],"t":"dat","r":200})",
         {}},
        {"a device that is not on the LAN", can, R"({"t":"status","mac":"can0000a","cols":["rssi","Pow"]})",
         R"({"mac":"can0000a","cols":[],"dat":[],"t":"dat","r":200})", {"'rssi' is illegal!", "'Pow' is illegal!"}},
        // Another registered device: its record answers, under the requester's id; no RSSI.
        {"another device by sub", lan, R"({"t":"status","sub":"can0000a","cols":["mid","ver","rssi"]})",
         R"({"mac":"udp00001","cols":["mid","ver"],"dat":["6001","3.0"],"t":"dat","r":200})", {"'rssi' is illegal!"}},
        // A cloud request without a device about an unknown id: the requester's (empty) record.
        {"unknown id", blank(""), R"({"t":"status","mac":"nobody01","cols":["mid"]})",
         R"({"mac":"nobody01","cols":["mid"],"dat":[""],"t":"dat","r":200})", {}},
        {"names that are no texts", lan, R"({"t":"status","mac":"udp00001","cols":[5,{"a":1},"mid"]})",
         R"({"mac":"udp00001","cols":["mid"],"dat":["82001"],"t":"dat","r":200})",
         {"'5' is illegal!", R"('{"a":1}' is illegal!)"}},
        {"no names", lan, R"({"t":"status","mac":"udp00001"})",
         R"({"mac":"udp00001","cols":[],"dat":[],"t":"dat","r":200})", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap;
        // Every case answers with rc 0; problems show only in what the answer leaves out and in
        // the warnings.
        Reply r = handle(request_handle_status, c.message, c.requester);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, c.answer);
        for (const std::string &w : c.warnings) {
            EXPECT_TRUE(cap.contains(w)) << w << "\n" << cap.text();
        }
    }
}

TEST_F(Status, QueryRefusals)
{
    zarn_subdev_ref lan = add("udp00001", "82001", DEV_TYPE_UDP);
    struct Case {
        const char *message;
        const char *warning;
    };
    // A query needs "mac" or "list". A "sub" that is present but is not a text is refused even
    // when a list is given, as the third case shows.
    const Case cases[] = {
        {R"({"t":"status","cols":["mid"]})", "status packet have not 'mac' or 'list' key!"},
        {R"({"t":"status","mac":5,"cols":["mid"]})", "status packet mac is not a text!"},
        {R"({"t":"status","sub":null,"list":[]})", "status packet mac is not a text!"},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        Reply r = handle(request_handle_status, c.message, lan);
        EXPECT_EQ(r.rc, -1) << c.message;
        EXPECT_TRUE(r.text.empty());
        EXPECT_TRUE(cap.contains(c.warning)) << cap.text();
    }
}

// ---- status, a list of devices ----

TEST_F(Status, ListQueryAnswersWhatDevicesLastReported)
{
    zarn_subdev_ref a = add("udp0000a", "82001", DEV_TYPE_UDP);
    zarn_subdev_ref b = add("cc00000b", "82001", DEV_TYPE_CENTCTRL);
    add("can0000c", "6001", DEV_TYPE_CAN); // has reported nothing
    zarn_subdev_ref d = add("can0000d", "6001", DEV_TYPE_CAN);
    // Device a stores opt/p; b stores a text sent to the jsonStatus handler as received; c reports
    // nothing; d holds a text that does not parse.
    ASSERT_EQ(handle(request_handle_dat,
                     R"({"t":"dat","opt":["Pow","Tmp","Mod","Lst","On"],"p":[1,21.5,"auto",[1,2],true]})", a)
                  .rc,
              0);
    ASSERT_EQ(handle(request_handle_jsonStatus, R"({"t":"dat","cols":["Pow"],"dat":[0]})", b).rc, 0);
    ASSERT_EQ(product_subdev_set_data(d, "not json"), 0);
    corvel_test::take_recorded_texts();

    // The list mixes one entry that is not an object, entries with no mac or a numeric one, an
    // unknown id, a device with no data, one with data that does not parse, and cols that are
    // missing or hold names that cannot be answered.
    const std::string query = R"({"t":"status","list":[)"
                              R"({"mac":"udp0000a","cols":["Tmp","Pow","Mod","Lst","On","Nope",7]},)"
                              R"({"mac":"udp0000a"},)"
                              R"({"mac":"cc00000b"},)"
                              R"({"mac":"cc00000b","cols":["Pow"]},)"
                              R"("udp0000a",{"cols":["Pow"]},{"mac":3},)"
                              R"({"mac":"nobody01"},{"mac":"can0000c"},{"mac":"can0000d"}]})";
    LogCapture cap;
    Reply r = handle(request_handle_status, query, blank("app00001"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
    // Numbers come back as their integer value; names without a usable value are left out.
    EXPECT_EQ(r.text, std::string(R"({"mac":")") + kHostId + R"(","list":[)"
                          R"({"mac":"udp0000a","cols":["Tmp","Pow","Mod","Lst"],"dat":[21,1,"auto",[1,2]]},)"
                          R"({"mac":"udp0000a","cols":["Pow","Tmp","Mod","Lst","On"],)"
                          R"("dat":[1,21.5,"auto",[1,2],true]},)"
                          R"({"mac":"cc00000b","cols":["Pow"],"dat":[0]}],"t":"dat","r":200})");
    // Each bad entry adds its own warning and is left out of the list; the query as a whole still
    // gets an answer.
    for (const char *w : {"zarn_cjson_array_to_keypair fail!", "jlist_temp is not object type!",
                          "jlist_mac or jlist_cols is NULL!", "'nobody01' is not Unbind!",
                          "'can0000c' json data is NULL, Unable to query status!", "jdata json is NULL!",
                          "jtemp_p->type is ERR!"}) {
        EXPECT_TRUE(cap.contains(w)) << w << "\n" << cap.text();
    }
    // The count shows that this warning comes from exactly two entries, not from each entry that
    // was left out.
    EXPECT_EQ(corvel_test::count_of(cap.text(), "jlist_mac or jlist_cols is NULL!"), 2u);
}

TEST_F(Status, ListQueryLeavesOutValuesPastAnInt)
{
    zarn_subdev_ref a = add("udp0000a", "82001", DEV_TYPE_UDP);
    // 2147483647 is the largest int and is kept; 1e10 lies above the int range and -1e300 far
    // below it, so both are left out.
    ASSERT_EQ(handle(request_handle_dat, R"({"t":"dat","opt":["Pow","Lum","Tmp"],"p":[1e10,2147483647,-1e300]})", a)
                  .rc,
              0);
    corvel_test::take_recorded_texts();
    LogCapture cap;
    Reply r = handle(request_handle_status, R"({"t":"status","list":[{"mac":"udp0000a","cols":["Pow","Lum","Tmp"]}]})",
                     blank("app00001"));
    EXPECT_EQ(r.rc, 0);
    // Only names whose values fit an int remain in cols and dat, in the order they were asked.
    EXPECT_EQ(r.text, std::string(R"({"mac":")") + kHostId +
                          R"(","list":[{"mac":"udp0000a","cols":["Lum"],"dat":[2147483647]}],"t":"dat","r":200})");
    EXPECT_TRUE(cap.contains("Pow: 10000000000 is no integer, left out")) << cap.text();
    EXPECT_TRUE(cap.contains("Tmp: -1e+300 is no integer, left out")) << cap.text();
}

TEST_F(Status, ListQueryWithoutAnyAnswerIsA500)
{
    add("can0000c", "6001", DEV_TYPE_CAN);
    // Both a list whose entries all fail and an empty list get a list answer with r 500, while the
    // handler still returns 0.
    for (const char *list : {R"([{"mac":"can0000c"},{"mac":"nobody01"}])", "[]"}) {
        Reply r =
            handle(request_handle_status, std::string(R"({"t":"status","list":)") + list + "}", blank("app00001"));
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, std::string(R"({"mac":")") + kHostId + R"(","list":[],"t":"dat","r":500})") << list;
    }
}
