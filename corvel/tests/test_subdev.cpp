// Sub-device control: the fan-out by device type, the binCmd retry list driven tick by tick,
// the host's own UDP commands and how answered or timed-out commands are settled.
//
// Time is driven by hand: the retry list's timer callback stands for the 100 ms tick and one
// call of the handler's walk for one pass of its thread. Sends are what reaches the event loop
// as event 4101 (with the command the record then holds); a marker event posted after a pass
// proves that nothing else was posted before it. What goes on the local bus is read back from
// the publishers' log lines and opened with the key it must open with.
#include "core/device_handle.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_registry.h"
#include "core/zarn_send_handles.h"
#include "core/zarn_subdev_ctrl.h"
#include "core/zarn_subdev_udp.h"

#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testkit.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

using namespace std::chrono_literals;
using namespace corvel_test;
using zarn_test::LevelGuard;
using zarn_test::LogCapture;

namespace {

// Host id given to fresh_registry in SetUp; it is the cid of every /binRequest and the middle part
// of the /binRequest/ and /jsonRequest/ topics that the tests check.
constexpr char kHostId[] = "02fc000000011234";
// Stored as the product's random-key credential in SetUp; scene/resp answers are opened with it,
// and a /binRequest pack must not open with it.
constexpr char kRandomKey[] = "Rk3vN9wP!m2Zr6Lc";
// Default key given to each device by add(); /binRequest and /jsonRequest packs for a device are
// opened with it.
constexpr char kDevKey[] = "D3v1c3K3y0123456";
constexpr char kUdpId[] = "a1b2c3d4e5f6";
// Returned by fixed_clock, so any timestamp a command carries is this value, as in the expected
// reset text.
constexpr time_t kNow = 1700000000;

// Installed through zarn_msg_clock_set_for_test in SetUp and removed in TearDown, so commands
// built during a test are the same on every run.
time_t fixed_clock() { return kNow; }

// ---- what reaches the event loop ----

struct Event {
    // The zarn_event_loop_t value; sends_of keeps only EVENT_BIN_CMD, and flush cuts the list at
    // the first kMarker.
    uint32_t id = 0;
    std::string mac;    // a device context's id
    std::string binCmd; // its command when the event was handled
    std::string text;   // a text context
};

// Shared by record_event on the event-loop thread and flush on the test thread; every access to
// g_events holds g_lock.
std::mutex g_lock;
std::condition_variable g_cv;
std::vector<Event> g_events;
// flush stops at the first event with this id, so a test whose code posted EVENT_DEV_ONLINE_SYNC
// itself would have its events cut short there.
constexpr uint32_t kMarker = EVENT_DEV_ONLINE_SYNC;

// Event handler of the fixture: it takes ownership of the posted context and frees it on return,
// and it reads a device's mac and binCmd inside zarn_subdev_access at the moment of handling.
int record_event(zarn_event_loop_t event, void *ctx)
{
    // A null context gives no handle, and the event is recorded with its id only.
    std::unique_ptr<zarn_event_ctx_t> h = zarn_event_ctx_take(ctx);
    Event e;
    e.id = event;
    if (h) {
        // Only a device reference or a text fills the Event; any other context leaves mac, binCmd
        // and text empty.
        if (const auto *dev = std::get_if<zarn_subdev_ref>(&h->value)) {
            zarn_subdev_access(*dev, [&e](zarn_subdev_list_t &rec) {
                e.mac = rec.mac;
                e.binCmd = rec.binCmd;
            });
        } else if (const auto *text = std::get_if<std::string>(&h->value)) {
            e.text = *text;
        }
    }
    // The lock is taken only after the device record has been read, so the access callback never
    // runs under g_lock.
    std::lock_guard<std::mutex> lk(g_lock);
    g_events.push_back(e);
    g_cv.notify_all();
    return 0;
}

// Every event posted so far, once handled (the marker excluded); they are then forgotten.
std::vector<Event> flush()
{
    // Posts the marker with a zero context; a non-zero return fails the test but flush still
    // waits.
    EXPECT_EQ(zarn_event_post_num(kMarker, 0), 0);
    std::unique_lock<std::mutex> lk(g_lock);
    // Index of the first marker, or the list size while none has arrived.
    auto marker = [] {
        for (size_t i = 0; i < g_events.size(); ++i)
            if (g_events[i].id == kMarker)
                return i;
        return g_events.size();
    };
    // Waits up to 5 s; on a time-out marker() equals the size, so every event so far is returned
    // and erased, e.g. 3 events give at = 3, out = all 3, and 3 erased.
    EXPECT_TRUE(g_cv.wait_for(lk, 5s, [&] { return marker() < g_events.size(); })) << "the event loop is stuck";
    const size_t at = marker();
    std::vector<Event> out(g_events.begin(), g_events.begin() + static_cast<long>(std::min(at, g_events.size())));
    // Erases the marker too (at + 1); events handled after the marker stay for the next flush.
    g_events.erase(g_events.begin(), g_events.begin() + static_cast<long>(std::min(at + 1, g_events.size())));
    return out;
}

// The commands sent (event 4101) among the events, in order.
std::vector<std::string> sends_of(const std::vector<Event> &events)
{
    // Formats each send as "mac binCmd", the same form sent() builds, so whole vectors can be
    // compared.
    std::vector<std::string> out;
    for (const Event &e : events)
        if (e.id == EVENT_BIN_CMD)
            out.push_back(e.mac + " " + e.binCmd);
    return out;
}

// ms of ticks, then one pass of the handler: the commands it sent.
std::vector<std::string> pass(int ms = 0)
{
    // One timer call per 100 ms: pass(2000) makes 20 calls and pass(150) makes 2 (t = 0 and 100);
    // pass() makes none.
    for (int t = 0; t < ms; t += 100)
        bincmd_retry_timer_reflesh(nullptr);
    // Exactly one handler pass, then the sends it caused are collected through the marker.
    bincmd_retry_handler_once();
    return sends_of(flush());
}

std::string sent(const char *mac, const std::string &cmd) { return std::string(mac) + " " + cmd; }

// What a /binRequest log line carried: its topic, envelope members and the pack opened.
struct BinRequest {
    std::string topic, cid, tcid, pack;
    int i = -1, uid = -1;
};

std::vector<BinRequest> bin_requests(const std::string &log)
{
    std::vector<BinRequest> out;
    const std::string head = "binrequest is ";
    // Visits every "binrequest is " in the log; searching from at + 1 moves past the match just
    // handled.
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        // With no newline after the match, find returns npos and substr takes the rest of the log.
        const std::string line = log.substr(at + head.size(), log.find('\n', at) - at - head.size());
        // The last ",topic  --> " splits the JSON envelope from the topic; lines without it are
        // skipped. Its twelve characters give sep + 12.
        const size_t sep = line.rfind(",topic  --> ");
        if (sep == std::string::npos)
            continue;
        BinRequest r;
        r.topic = line.substr(sep + 12);
        zarn_json_ptr env(cJSON_Parse(line.substr(0, sep).c_str()));
        auto text = [&](const char *k) {
            const char *v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(env.get(), k));
            return v ? std::string(v) : std::string("<none>");
        };
        auto num = [&](const char *k) {
            const cJSON *v = cJSON_GetObjectItemCaseSensitive(env.get(), k);
            return cJSON_IsNumber(v) ? v->valueint : -1;
        };
        r.cid = text("cid");
        r.tcid = text("tcid");
        r.pack = text("pack");
        r.i = num("i");
        r.uid = num("uid");
        out.push_back(r);
    }
    return out;
}

std::string open_with(const char *key, const std::string &pack)
{
    // A pack that does not decrypt becomes "<does not open>", so the expectation fails with
    // readable text.
    return zarn_aes_decrypt_str(key, pack).value_or("<does not open>");
}

// Fixture whose event loop hands every event to record_event; each test reads the events back
// through flush, pass and sends_of.
class Subdev : public EventLoopSuite<record_event> {
protected:
    LevelGuard level_{ZARN_LOG_INFO};

    void SetUp() override
    {
        // Order of set-up: an empty registry for the host, the random key that scene answers are
        // sealed with, the fixed clock, an empty retry list, then flush to drop earlier events.
        fresh_registry(kHostId);
        ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey), 0);
        zarn_msg_clock_set_for_test(fixed_clock);
        bincmd_retry_reset_for_test();
        flush();
    }
    // Clears the retry list and the registry, restores the real clock and drops leftover events,
    // so the next test starts with none.
    void TearDown() override
    {
        bincmd_retry_reset_for_test();
        product_registry_reset_for_test();
        zarn_msg_clock_set_for_test(nullptr);
        flush();
    }

    // A bound device with its own key (and, for LAN devices, its binary parameters).
    static zarn_subdev_ref add(const char *mac, dev_type_t type, unsigned room = 0, const char *key = kDevKey)
    {
        zarn_subdev_list_t d;
        snprintf(d.mac, sizeof d.mac, "%s", mac);
        // Every added device has mid 1001, which the refused JSON-cmd warning names.
        snprintf(d.mid, sizeof d.mid, "%s", "1001");
        snprintf(d.key, sizeof d.key, "%s", key);
        d.dev_type = type;
        d.roomId = room;
        d.f_register = SERVER_REGISTERED;
        // Only LAN UDP devices get binary parameters; one without them is refused (see
        // LanUdpDeviceWithoutBinaryParametersIsRefused).
        if (type == DEV_TYPE_UDP)
            d.binParam = R"({"base64Param":"AQI="})";
        // The returned reference is what the control calls take; it is checked with ASSERT_TRUE
        // where a failure matters.
        return product_add_subdev_to_host(&d);
    }

    static std::string binCmd_of(const zarn_subdev_ref &dev)
    {
        std::string text;
        // Read inside zarn_subdev_access, like record_event, rather than through the reference
        // directly.
        zarn_subdev_access(dev, [&text](zarn_subdev_list_t &rec) { text = rec.binCmd; });
        return text;
    }

    // Commands of the device's node in the retry list; an empty result cannot tell no node from an
    // empty queue, which has_node settles.
    static std::vector<std::string> queued(const char *mac)
    {
        for (const bincmd_retry_view_t &v : bincmd_retry_list_snapshot())
            if (v.mac == mac)
                return v.cmds;
        return {};
    }
    // True while the retry list holds a node for mac, even one whose queue is empty.
    static bool has_node(const char *mac)
    {
        for (const bincmd_retry_view_t &v : bincmd_retry_list_snapshot())
            if (v.mac == mac)
                return true;
        return false;
    }
};

// ---- the retry list ----

TEST_F(Subdev, CommandOfADeviceThatNeverAnswersIsSentThreeTimesThenTimesOut)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    const std::string cmd = R"({"t":"binCmd","sceneId":4,"reqId":"req-1"})";
    LogCapture log;
    // Queuing alone posts nothing; sends appear only in pass().
    ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, cmd.c_str()), 0);

    // A new node is served on the first handler pass, with no ticks needed.
    EXPECT_EQ(pass(), std::vector<std::string>{sent(kUdpId, cmd)}) << "the first send is at once";
    EXPECT_TRUE(pass(1900).empty()) << "sent again before 2 s";
    // 19 ticks sent nothing; one more makes 20 ticks, 2000 ms since the first send, and the
    // command goes out again.
    EXPECT_EQ(pass(100), std::vector<std::string>{sent(kUdpId, cmd)});
    EXPECT_EQ(pass(2000), std::vector<std::string>{sent(kUdpId, cmd)});
    // Three sends so far and no time-out yet.
    EXPECT_FALSE(log.contains("timeout ,delete at retry done"));
    EXPECT_FALSE(published_on(log.text(), "scene/resp", kRandomKey).has_value());

    // 2 s after the third send: reported as timed out, not sent again.
    EXPECT_TRUE(pass(2000).empty());
    // The time-out comes one 2 s interval after the third send, with no fourth send.
    EXPECT_TRUE(log.contains("timeout ,delete at retry done")) << log.text();
    std::optional<Published> rsp = published_on(log.text(), "scene/resp", kRandomKey);
    ASSERT_TRUE(rsp) << log.text();
    EXPECT_EQ(rsp->tcid, kUdpId);
    // A time-out is answered with r 500 for the command's reqId, sealed with the random key.
    EXPECT_NE(rsp->inner.find(R"("plaintext":{"reqId":"req-1","r":500})"), std::string::npos) << rsp->inner;
    EXPECT_TRUE(queued(kUdpId).empty());
    EXPECT_TRUE(pass(2000).empty());
    // The node outlives its emptied queue.
    EXPECT_TRUE(has_node(kUdpId)) << "an idle device keeps its node while it is registered";
}

TEST_F(Subdev, ResultStopsTheResendingAndTheNextCommandGoesOutInTheSameService)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    const std::string first = R"({"t":"binCmd","reqId":"req-2"})";
    const std::string second = R"({"t":"binCmd","roomId":3})";
    ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, first.c_str()), 0);
    ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, second.c_str()), 0);
    // Two commands queued, only the head is sent; the second waits for the head to settle.
    EXPECT_EQ(pass(), std::vector<std::string>{sent(kUdpId, first)});
    EXPECT_EQ(pass(2000), std::vector<std::string>{sent(kUdpId, first)});

    LogCapture log;
    // Result 1 for the command in flight; nothing is sent until the device's next 2 s service.
    ASSERT_EQ(bincmd_res_handle(kUdpId, 1), 0);
    EXPECT_TRUE(pass(1000).empty()) << "a result is acted on at the device's next service";
    // 1000 + 1000 ms makes 2000 ms since the last send, so the service settles the first command
    // and sends the second.
    EXPECT_EQ(pass(1000), std::vector<std::string>{sent(kUdpId, second)});
    EXPECT_TRUE(log.contains("delete at response"));
    std::optional<Published> rsp = published_on(log.text(), "scene/resp", kRandomKey);
    ASSERT_TRUE(rsp) << log.text();
    // A success result is answered with r 200.
    EXPECT_NE(rsp->inner.find(R"({"reqId":"req-2","r":200})"), std::string::npos) << rsp->inner;

    // A failure is reported as one, and a result for the command in hand only.
    log.clear();
    // Result 0 settles the second command; it has no reqId, so no scene answer follows.
    ASSERT_EQ(bincmd_res_handle(kUdpId, 0), 0);
    EXPECT_TRUE(pass(2000).empty());
    EXPECT_TRUE(queued(kUdpId).empty());
    EXPECT_FALSE(published_on(log.text(), "scene/resp", kRandomKey).has_value()) << "no reqId, no scene answer";
}

TEST_F(Subdev, FailedSceneCommandIsAnsweredWithAFailure)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, R"({"t":"binCmd","reqId":"req-3"})"), 0);
    ASSERT_EQ(pass().size(), 1u);
    LogCapture log;
    ASSERT_EQ(bincmd_res_handle(kUdpId, 0), 0);
    EXPECT_TRUE(pass(2000).empty());
    std::optional<Published> rsp = published_on(log.text(), "scene/resp", kRandomKey);
    ASSERT_TRUE(rsp) << log.text();
    // Result 0 is answered with r 500, as a time-out is.
    EXPECT_NE(rsp->inner.find(R"({"reqId":"req-3","r":500})"), std::string::npos) << rsp->inner;
}

TEST_F(Subdev, LongQueueLosesItsOldestCommandAtEachServiceUntilTenRemain)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    std::vector<std::string> cmds;
    for (int i = 1; i <= 12; ++i) {
        // Twelve distinct commands, n = 1 to 12, so each send can be told apart.
        cmds.push_back(R"({"t":"binCmd","n":)" + std::to_string(i) + "}");
        ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, cmds.back().c_str()), 0);
    }
    // The first is dropped unsent and the second sent; then the second is dropped for the third.
    EXPECT_EQ(pass(), std::vector<std::string>{sent(kUdpId, cmds[1])});
    // The count includes the command in flight: 12 less the dropped first leaves 11.
    EXPECT_EQ(queued(kUdpId).size(), 11u);
    EXPECT_EQ(pass(2000), std::vector<std::string>{sent(kUdpId, cmds[2])});
    // 11 less the dropped second leaves 10, and dropping stops at ten.
    EXPECT_EQ(queued(kUdpId).size(), 10u);
    // Ten remain: each now gets its three tries, in order.
    EXPECT_EQ(pass(2000), std::vector<std::string>{sent(kUdpId, cmds[2])});
    EXPECT_EQ(pass(2000), std::vector<std::string>{sent(kUdpId, cmds[2])});
    // The third try of cmds[2] has gone unanswered for 2 s.
    EXPECT_TRUE(pass(2000).empty()); // time-out of the third
    EXPECT_EQ(pass(2000), std::vector<std::string>{sent(kUdpId, cmds[3])});
    // cmds[3] was sent at the next service after the time-out; 9 remain, counting it.
    EXPECT_EQ(queued(kUdpId).size(), 9u);
}

TEST_F(Subdev, DevicesAreServedIndependently)
{
    zarn_subdev_ref a = add(kUdpId, DEV_TYPE_UDP);
    zarn_subdev_ref b = add("0a0b0c0d0e0f", DEV_TYPE_WIFI);
    ASSERT_EQ(subdev_udp_bincmd_ctrl(a, R"({"t":"a"})"), 0);
    EXPECT_EQ(pass(), std::vector<std::string>{sent(kUdpId, R"({"t":"a"})")});
    ASSERT_EQ(subdev_udp_bincmd_ctrl(b, R"({"t":"b"})"), 0);
    // The Wi-Fi device's node is new, so it is sent on this pass though a's 2 s have not passed
    // (1000 ms).
    EXPECT_EQ(pass(1000), std::vector<std::string>{sent("0a0b0c0d0e0f", R"({"t":"b"})")})
        << "a new device is served at once, the other one on its own time";
    // 2000 ms since a's first send, so a is resent.
    EXPECT_EQ(pass(1000), std::vector<std::string>{sent(kUdpId, R"({"t":"a"})")});
}

TEST_F(Subdev, DeletedDeviceLosesItsNodeAndAReturningOneStartsAfresh)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, R"({"t":"binCmd","reqId":"gone"})"), 0);
    ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, R"({"t":"binCmd","n":2})"), 0);
    ASSERT_EQ(pass().size(), 1u);
    // Deleting the device leaves its node in the retry list until the next service.
    ASSERT_EQ(product_delete_subdev_form_host(kUdpId), 0);

    LogCapture log;
    EXPECT_TRUE(pass(2000).empty());
    // The service found no device for the node and removed it with its queued commands.
    EXPECT_FALSE(has_node(kUdpId));
    EXPECT_TRUE(log.contains(std::string(kUdpId) + " haven't this device,clear the retry list node:")) << log.text();
    // The command with reqId "gone" was dropped without a scene answer.
    EXPECT_FALSE(published_on(log.text(), "scene/resp", kRandomKey).has_value()) << "dropped without a report";

    zarn_subdev_ref again = add(kUdpId, DEV_TYPE_UDP);
    ASSERT_EQ(subdev_udp_bincmd_ctrl(again, R"({"t":"binCmd","n":3})"), 0);
    // Queuing for the re-added device creates a fresh node, served at once.
    EXPECT_TRUE(log.contains(std::string("create ") + kUdpId + " bincmd retry node"));
    EXPECT_EQ(pass(), std::vector<std::string>{sent(kUdpId, R"({"t":"binCmd","n":3})")});
}

TEST_F(Subdev, ArgumentsAndResultsWithoutACommand)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    struct Case {
        int rc;
        const char *warning;
    };
    LogCapture log;
    // Each call runs while the array is initialised, inside the LogCapture scope, so its warning
    // is captured.
    const Case cases[] = {
        {subdev_udp_bincmd_ctrl(nullptr, "{}"), "subdev is null"},
        {subdev_udp_bincmd_ctrl(dev, nullptr), "bincmd is null"},
        {subdev_udp_bincmd_clean(nullptr), "subdev is null"},
        {bincmd_res_handle(nullptr, 1), "list or mac  is NULL"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.rc, -1) << c.warning;
        EXPECT_TRUE(log.contains(c.warning)) << c.warning;
    }
    // A result for a device without a node, and a clean of one, change nothing.
    EXPECT_EQ(bincmd_res_handle(kUdpId, 1), 0);
    // The device was added but never given a command, so it has no node; the clean returns 0.
    EXPECT_EQ(subdev_udp_bincmd_clean(dev), 0);
    // Neither the result nor the clean created a node.
    EXPECT_TRUE(bincmd_retry_list_snapshot().empty());
    EXPECT_TRUE(pass(2000).empty());
}

// ---- reset and scan ----

TEST_F(Subdev, ResetReplacesWhatWasQueuedAndAnAcknowledgedOneRemovesTheDevice)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, (R"({"t":"binCmd","reqId":"r)" + std::to_string(i) + "\"}").c_str()), 0);
    // Three commands with reqIds queued; the first is in flight when the reset comes.
    ASSERT_EQ(pass().size(), 1u); // the first is in flight

    LogCapture log;
    // The reset takes the place of every queued command.
    ASSERT_EQ(subdev_udp_reset_command_send(dev), 0);
    // The timestamp is kNow because fixed_clock is installed.
    const std::string reset = std::string(R"({"t":"reset","mac":")") + kUdpId + R"(","timestamp":1700000000})";
    // An answer to the command the reset replaced counts for nothing.
    ASSERT_EQ(bincmd_res_handle(kUdpId, 1), 0);
    // The pending result was ignored; the next service sends the reset and nothing else.
    EXPECT_EQ(pass(2000), std::vector<std::string>{sent(kUdpId, reset)});
    // The test expects exactly three ignore lines over the reset and the result.
    EXPECT_EQ(count_of(log.text(), "this node is ignore....."), 3u);
    // No scene answer for any replaced command, though each carried a reqId.
    EXPECT_FALSE(published_on(log.text(), "scene/resp", kRandomKey).has_value()) << log.text();

    // Announced on the local bus, under the device's own key.
    std::vector<BinRequest> announced = bin_requests(log.text());
    // The reset is also published on /binRequest, sealed with the device's key and ending in a
    // newline.
    ASSERT_EQ(announced.size(), 1u) << log.text();
    EXPECT_EQ(announced[0].topic, std::string("/binRequest/") + kHostId + "/" + kUdpId);
    EXPECT_EQ(open_with(kDevKey, announced[0].pack), reset + "\n");

    // Acknowledged: the device leaves the registry, its retained record is cleared, its node goes.
    ASSERT_EQ(bincmd_res_handle(kUdpId, 1), 0);
    // 20 ticks, 2 s, then one pass: the device's next service acts on the acknowledgement.
    for (int t = 0; t < 20; ++t)
        bincmd_retry_timer_reflesh(nullptr);
    bincmd_retry_handler_once();
    std::vector<Event> events = flush();
    // The acknowledged reset removed the device from the registry.
    EXPECT_EQ(product_get_subdev_form_host(kUdpId), nullptr);
    // The only event is the device-info delete with the mac as its text; no send was posted.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, static_cast<uint32_t>(EVENT_HTTP_DEVINFO_DELETE));
    EXPECT_EQ(events[0].text, kUdpId);
    // The node went with the device.
    EXPECT_FALSE(has_node(kUdpId));
}

TEST_F(Subdev, ResetThatTimesOutLeavesTheDeviceRegistered)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    LogCapture log;
    ASSERT_EQ(subdev_udp_reset_command_send(dev), 0);
    EXPECT_EQ(pass().size(), 1u);
    EXPECT_EQ(pass(2000).size(), 1u);
    EXPECT_EQ(pass(2000).size(), 1u);
    // Clears the reset's own announcement, so the check below covers the time-out pass only.
    log.clear();
    EXPECT_TRUE(pass(2000).empty());
    EXPECT_TRUE(log.contains("timeout ,delete at retry done"));
    // Unlike an acknowledged reset, a timed-out one keeps the device.
    EXPECT_NE(product_get_subdev_form_host(kUdpId), nullptr);
    EXPECT_FALSE(log.contains("publish package")) << log.text();
}

TEST_F(Subdev, ScanIsQueuedButNotAnnounced)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    LogCapture log;
    ASSERT_EQ(subdev_udp_scan_command_send(dev), 0);
    // The scan command is queued and sent like any retry-list command.
    EXPECT_EQ(pass(), std::vector<std::string>{sent(kUdpId, R"({"t":"scan","allRange":1})")});
    // No /binRequest is published for a scan.
    EXPECT_TRUE(bin_requests(log.text()).empty());
    EXPECT_EQ(subdev_udp_scan_command_send(nullptr), -1);
    EXPECT_EQ(subdev_udp_reset_command_send(nullptr), -1);
}

TEST_F(Subdev, SettlingRefusalsAndCommandsWithoutConsequence)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    struct Case {
        const zarn_subdev_ref dev;
        const char *cmd;
        int kind;
        int rc;
        const char *warning;
    };
    // Null arguments and text that is not JSON return -1; the accepted cases return 0 with no
    // warning checked.
    const Case cases[] = {
        {nullptr, "{}", 1, -1, "parameters error!"},
        {dev, nullptr, 1, -1, "parameters error!"},
        {dev, "not json", 1, -1, "j_cmd is NULL!"},
        {dev, R"({"t":"reset"})", 2, 0, ""},
        {dev, R"({"t":"reset"})", 3, 0, ""},
        {dev, R"({"t":"binCmd"})", 1, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd ? c.cmd : "(null)");
        LogCapture log;
        EXPECT_EQ(zarn_udp_respone_handle(c.dev, c.cmd, c.kind), c.rc);
        // An empty warning means nothing is checked in the log for that case.
        if (*c.warning) {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        }
        // Whatever the kind, the device stays registered.
        EXPECT_NE(product_get_subdev_form_host(kUdpId), nullptr);
    }
    // None of the cases posted an event.
    EXPECT_TRUE(flush().empty());
}

// ---- /binRequest ----

TEST_F(Subdev, BinRequestIsSealedWithTheDevicesOwnKey)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    const std::string cmd = R"({"t":"binCmd","roomId":2})";
    LogCapture log;
    // Only cmd.size() bytes are taken; the "trailing" suffix must not reach the pack.
    pub_binReques_event(dev, (cmd + "trailing").c_str(), cmd.size());
    std::vector<BinRequest> got = bin_requests(log.text());
    ASSERT_EQ(got.size(), 1u) << log.text();
    EXPECT_EQ(got[0].topic, std::string("/binRequest/") + kHostId + "/" + kUdpId);
    EXPECT_EQ(got[0].cid, kHostId);
    EXPECT_EQ(got[0].tcid, kUdpId);
    // The envelope's i and uid are both 0.
    EXPECT_EQ(got[0].i, 0);
    EXPECT_EQ(got[0].uid, 0);
    EXPECT_EQ(open_with(kDevKey, got[0].pack), cmd + "\n") << "only the given length is sent";
    // The pack does not open with the host's random key.
    EXPECT_EQ(open_with(kRandomKey, got[0].pack), "<does not open>");

    // No device or text, or a device without a key: nothing is published.
    zarn_subdev_ref keyless = add("0a0b0c0d0e0f", DEV_TYPE_UDP, 0, "");
    // Clears the good request so the checks below see only the refusals.
    log.clear();
    pub_binReques_event(nullptr, cmd.c_str(), cmd.size());
    pub_binReques_event(dev, nullptr, 0);
    pub_binReques_event(keyless, cmd.c_str(), cmd.size());
    // A null device and a null text share one warning; the keyless device fails later at creating
    // the request.
    EXPECT_EQ(count_of(log.text(), "subdev or bincmd is null"), 2u);
    EXPECT_TRUE(log.contains("binRequest create failed"));
    EXPECT_TRUE(bin_requests(log.text()).empty());
}

// ---- the fan-out ----

TEST_F(Subdev, DevicesOfOtherProcessesGetADeviceRequestOnTheLocalBus)
{
    struct Case {
        const char *mac;
        dev_type_t type;
        const char *ok_line;
    };
    // The FASTCON line has one space before ok where the others have two.
    const Case cases[] = {
        {"ca0000000001", DEV_TYPE_CAN, "even_dev_ctrl_publish  ok."},
        {"4850000000001", DEV_TYPE_485, "even_dev_ctrl_publish  ok."},
        {"fc0000000001", DEV_TYPE_FASTCON, "even_dev_ctrl_publish ok."},
        {"cc0000000001", DEV_TYPE_CENTCTRL, "even_dev_ctrl_publish  ok."},
        {"0a0000000001", DEV_TYPE_OPGATEWAY, "even_dev_ctrl_publish  ok."},
        {"0d0000000001", DEV_TYPE_OPDEV, "even_dev_ctrl_publish  ok."},
        {"9a0000000001", DEV_TYPE_QXGATEWAY, "even_dev_ctrl_publish  ok."},
    };
    const std::string cmd = R"({"t":"cmd","opt":["Pow"],"p":[1]})";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mac);
        zarn_subdev_ref dev = add(c.mac, c.type);
        ASSERT_TRUE(dev);
        LogCapture log;
        // The command ends at its length.
        EXPECT_EQ(product_subdev_ctrl_handle(dev, (cmd + "xyz").c_str(), cmd.size()), 0);
        // The record's binCmd is written now, with the command cut at its length.
        EXPECT_EQ(binCmd_of(dev), cmd);
        std::optional<Published> req =
            published_on(log.text(), std::string("/jsonRequest/") + kHostId + "/" + c.mac, kDevKey);
        ASSERT_TRUE(req) << log.text();
        EXPECT_EQ(req->tcid, c.mac);
        EXPECT_EQ(req->inner, cmd + "\n");
        // The leading "]: " and trailing newline make the match exact, so the one-space and
        // two-space forms are not confused.
        EXPECT_TRUE(log.contains(std::string("]: ") + c.ok_line + "\n")) << log.text();
    }
    // None of these types uses the retry list.
    EXPECT_TRUE(bincmd_retry_list_snapshot().empty());
}

TEST_F(Subdev, ALargerCommandGrowsTheBufferAndIsSentWhole)
{
    zarn_subdev_ref dev = add("ca0000000001", DEV_TYPE_CAN);
    const std::string small = R"({"t":"cmd","opt":["Pow"],"p":[0]})";
    // Over 2000 characters, larger than the buffer the small command allocated.
    const std::string big = R"({"t":"cmd","opt":["Txt"],"p":[")" + std::string(2000, 'x') + "\"]}";
    LogCapture log;
    ASSERT_EQ(product_subdev_ctrl_handle(dev, small.c_str(), small.size()), 0);
    // The first command allocates the device's binCmd buffer.
    EXPECT_TRUE(log.contains("'ca0000000001' applied for memory of binCmd for the first time"));
    ASSERT_EQ(product_subdev_ctrl_handle(dev, big.c_str(), big.size()), 0);
    // The larger command grows the buffer and is kept whole.
    EXPECT_TRUE(log.contains("is more than bincmd_size")) << log.text();
    EXPECT_EQ(binCmd_of(dev), big);
    std::vector<Published> all = all_published_on(log.text(), "/jsonRequest/" + std::string(kHostId) + "/ca0000000001",
                                                   kDevKey);
    // Both commands are published; the second arrives in full.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].inner, big + "\n");
}

TEST_F(Subdev, LanUdpCommandsAreQueuedAndAnnouncedConvertedOrAsTheyAre)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    const std::string raw = R"({"t":"binCmd","roomId":2})";
    LogCapture log;
    EXPECT_EQ(product_subdev_ctrl_handle(dev, raw.c_str(), raw.size()), 0);
    // A raw binCmd is queued on the retry list and announced at once.
    EXPECT_EQ(queued(kUdpId), std::vector<std::string>{raw});
    EXPECT_TRUE(log.contains("subdev_udp_bincmd_ctrl ok."));
    std::vector<BinRequest> announced = bin_requests(log.text());
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(open_with(kDevKey, announced[0].pack), raw + "\n");
    // binCmd stays empty until the retry list sends the command.
    EXPECT_TRUE(binCmd_of(dev).empty()) << "the retry list writes the command when it sends it";

    // A JSON "cmd" needs the model's plug-in: no conversion, nothing sent. Not JSON: nothing.
    struct Case {
        std::string cmd;
        const char *warning;
    };
    // Each refusal still returns 0 and leaves the queue at the one command queued above.
    const Case refused[] = {
        {R"({"t":"cmd","opt":["Pow"],"p":[1]})", "It's not binCmd,zarn_json_to_hex_handle failed:mid:1001"},
        {"not json", "j_cmd is NULL"},
        {R"({"t":"binCmd","pad":")" + std::string(SUBDEV_CTRL_UDP_BUFFER_SIZE, 'x') + "\"}",
         "does not fit the UDP command buffer"},
    };
    for (const Case &c : refused) {
        log.clear();
        EXPECT_EQ(product_subdev_ctrl_handle(dev, c.cmd.c_str(), c.cmd.size()), 0);
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
        EXPECT_TRUE(bin_requests(log.text()).empty());
        EXPECT_EQ(queued(kUdpId).size(), 1u);
    }
}

TEST_F(Subdev, LanUdpDeviceWithoutBinaryParametersIsRefused)
{
    zarn_subdev_ref dev = add(kUdpId, DEV_TYPE_UDP);
    // Clearing binParam through product_subdev_with changes the registered record itself.
    product_subdev_with(dev, [](zarn_subdev_list_t &rec) { rec.binParam.clear(); });
    const std::string raw = R"({"t":"binCmd","roomId":2})";
    for (int i = 0; i < 2; ++i) {
        LogCapture log;
        // Refused each time with -1, and no node is created.
        EXPECT_EQ(product_subdev_ctrl_handle(dev, raw.c_str(), raw.size()), -1);
        EXPECT_TRUE(log.contains("subdev type is UDP,but binParam is NULL"));
    }
    EXPECT_TRUE(bincmd_retry_list_snapshot().empty());
}

TEST_F(Subdev, WifiHostAndUncontrollableTypes)
{
    const std::string cmd = R"({"t":"cmd","opt":["Pow"],"p":[1]})";
    zarn_subdev_ref wifi = add("0b0000000001", DEV_TYPE_WIFI);
    LogCapture log;
    // A Wi-Fi command is queued on the retry list as it is.
    EXPECT_EQ(product_subdev_ctrl_handle(wifi, cmd.c_str(), cmd.size()), 0);
    EXPECT_EQ(queued("0b0000000001"), std::vector<std::string>{cmd});
    EXPECT_TRUE(bin_requests(log.text()).empty()) << "Wi-Fi commands are not announced";

    // The host's own record: to the host command handler, binCmd untouched.
    auto host = std::make_shared<zarn_subdev_list_t>();
    // Built outside the registry with no binary parameters.
    snprintf(host->mac, sizeof host->mac, "%s", kHostId);
    host->dev_type = DEV_TYPE_HOST;
    log.clear();
    EXPECT_EQ(product_subdev_ctrl_handle(host, cmd.c_str(), cmd.size()), 0);
    EXPECT_TRUE(log.contains("host_cloud_cmd_handle")) << log.text();
    EXPECT_TRUE(host->binCmd.empty());
    // Capacity equal to a default string's shows no binCmd buffer was allocated.
    EXPECT_EQ(host->binCmd.capacity(), std::string().capacity());

    // Gateways and BLE devices take nothing; a mini-program or typeless record is refused.
    for (dev_type_t type : {DEV_TYPE_PWRGATEWAY, DEV_TYPE_GATEWAY, DEV_TYPE_BLE}) {
        // A distinct mac per type: "0c00000000" plus 10 + type.
        zarn_subdev_ref dev = add(("0c00000000" + std::to_string(10 + type)).c_str(), type);
        log.clear();
        // Returns 0 but publishes nothing.
        EXPECT_EQ(product_subdev_ctrl_handle(dev, cmd.c_str(), cmd.size()), 0);
        EXPECT_FALSE(log.contains("publish package")) << log.text();
    }
    struct Case {
        dev_type_t type;
        const char *warning;
    };
    for (const Case &c : {Case{DEV_TYPE_MINIPRO, "device type error,type:MINIPRO!"},
                          Case{DEV_TYPE_NONE, "device type error,type:"}}) {
        auto rec = std::make_shared<zarn_subdev_list_t>();
        snprintf(rec->mac, sizeof rec->mac, "%s", "miniApp");
        rec->dev_type = c.type;
        log.clear();
        // A MINIPRO or typeless record is refused with -1 and its type named in the warning.
        EXPECT_EQ(product_subdev_ctrl_handle(rec, cmd.c_str(), cmd.size()), -1);
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
    }
    log.clear();
    EXPECT_EQ(product_subdev_ctrl_handle(nullptr, cmd.c_str(), cmd.size()), -1);
    EXPECT_EQ(product_subdev_ctrl_handle(wifi, nullptr, 0), -1);
    // A null device and a null command give the same warning.
    EXPECT_EQ(count_of(log.text(), "subdev or command is null"), 2u);
    // The Wi-Fi queue still holds its one command.
    EXPECT_EQ(queued("0b0000000001").size(), 1u);
}

// ---- batches ----

TEST_F(Subdev, BatchesByTypeAndRoom)
{
    const std::string cmd = R"({"t":"cmd","opt":["Pow"],"p":[0]})";
    add("ca0000000001", DEV_TYPE_CAN, 3);
    add("ca0000000002", DEV_TYPE_CAN, 4);
    add("0a0000000001", DEV_TYPE_OPGATEWAY, 3);
    add("0a0000000002", DEV_TYPE_OPGATEWAY, 3);
    add("fc0000000001", DEV_TYPE_FASTCON, 3);
    zarn_subdev_ref udp = add(kUdpId, DEV_TYPE_UDP, 3);
    // Without binary parameters the UDP device is refused in every batch that reaches it.
    product_subdev_with(udp, [](zarn_subdev_list_t &rec) { rec.binParam.clear(); });
    // The macs at the end of each /jsonRequest topic in the log, in publishing order.
    auto topics = [](const std::string &log) {
        std::vector<std::string> out;
        const std::string arrow = "--> /jsonRequest/" + std::string(kHostId) + "/";
        for (size_t at = log.find(arrow); at != std::string::npos; at = log.find(arrow, at + 1))
            out.push_back(log.substr(at + arrow.size(), log.find('\n', at) - at - arrow.size()));
        return out;
    };
    using ids = std::vector<std::string>;

    LogCapture log;
    EXPECT_EQ(subdev_ctrl_batch_by_type(DEV_TYPE_CAN, cmd.c_str()), 0);
    EXPECT_EQ(topics(log.text()), (ids{"ca0000000001", "ca0000000002"}));
    log.clear();
    EXPECT_EQ(subdev_ctrl_batch_by_type(DEV_TYPE_OPGATEWAY, cmd.c_str()), 0);
    // The type batch stops after the first Opple gateway; the room batch sends both.
    EXPECT_EQ(topics(log.text()), (ids{"0a0000000001"})) << "only the first Opple gateway";
    log.clear();
    // A type with no devices returns 0.
    EXPECT_EQ(subdev_ctrl_batch_by_type(DEV_TYPE_485, cmd.c_str()), 0) << "no such device";
    // The single UDP device is refused, and its -1 becomes the batch's result.
    EXPECT_EQ(subdev_ctrl_batch_by_type(DEV_TYPE_UDP, cmd.c_str()), -1) << "the last device's result";
    EXPECT_TRUE(topics(log.text()).empty());

    log.clear();
    EXPECT_EQ(subdev_ctrl_batch_by_roomid_devType(3, DEV_TYPE_CAN, cmd.c_str()), 0);
    // Only the CAN device in room 3 matches both room and type.
    EXPECT_EQ(topics(log.text()), (ids{"ca0000000001"}));
    log.clear();
    EXPECT_EQ(subdev_ctrl_batch_by_roomid(3, cmd.c_str()), 0);
    // Room 3 in registry order: CAN, both Opple gateways, FASTCON; the UDP device is refused but
    // the batch returns 0.
    EXPECT_EQ(topics(log.text()), (ids{"ca0000000001", "0a0000000001", "0a0000000002", "fc0000000001"}));
    EXPECT_TRUE(log.contains("subdev type is UDP,but binParam is NULL"));
    log.clear();
    EXPECT_EQ(subdev_nonFast_ctrl_batch_by_roomid(3, cmd.c_str()), 0);
    // The non-FASTCON batch leaves out the FASTCON and the LAN UDP device.
    EXPECT_EQ(topics(log.text()), (ids{"ca0000000001", "0a0000000001", "0a0000000002"}));
    EXPECT_FALSE(log.contains("subdev type is UDP")) << "LAN devices are left out";

    struct Case {
        int rc;
        const char *warning;
    };
    log.clear();
    // Type 0 or 15, room 0 and a null command are refused; each call runs while the array is
    // initialised, inside the capture.
    const Case refused[] = {
        {subdev_ctrl_batch_by_type(0, cmd.c_str()), "type or command or host is error;"},
        {subdev_ctrl_batch_by_type(15, cmd.c_str()), "type or command or host is error;"},
        {subdev_ctrl_batch_by_type(DEV_TYPE_CAN, nullptr), "type or command or host is error;"},
        {subdev_ctrl_batch_by_roomid_devType(0, DEV_TYPE_CAN, cmd.c_str()), "oomid or command or host is error;"},
        {subdev_ctrl_batch_by_roomid_devType(3, 15, cmd.c_str()), "oomid or command or host is error;"},
        {subdev_ctrl_batch_by_roomid_devType(3, DEV_TYPE_CAN, nullptr), "oomid or command or host is error;"},
        {subdev_ctrl_batch_by_roomid(0, cmd.c_str()), "oomid or command or host is error;"},
        {subdev_nonFast_ctrl_batch_by_roomid(3, nullptr), "oomid or command or host is error;"},
    };
    for (const Case &c : refused) {
        EXPECT_EQ(c.rc, -1);
        EXPECT_TRUE(log.contains(c.warning));
    }
    // No refused call published anything.
    EXPECT_TRUE(topics(log.text()).empty());
}

} // namespace
