// The CAN side end to end: the whole bridge started in this process (so its clock can be
// injected and its timers re-armed), a real mosquitto in the test's own namespaces, one
// simulated unit on the user-space CAN bus and the test plug-in installed in the box root. A
// peer on the broker sends requests in envelopes under the host random key and reads what the
// bridge publishes; the hub's receive log shows the frames the unit got.
//
// The bridge cannot be stopped once started, so the suite starts it once and its tests run in
// order against the same bridge; main ends the process as every test program ends, without
// running static destructors.
#include "can.h"
#include "can2json.h"
#include "can_request.h"
#include "can_timer.h"
#include "can_zarn.h"
#include "kestrin_log_capture.h"
#include "local_mqtt_event.h"
#include "zarn_can.h"
#include "zarn_envelope.h"
#include "zarn_json.h"
#include "zarn_settings.h"
#include "zarn_sim_can.h"
#include "zarn_test_end.h"
#include "zarn_testbox.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using kestrin_test::eventually;
using kestrin_test::GLogCapture;

namespace fs = std::filesystem;

namespace {

// The host identity: written into MACFile.config, used as the middle part of every request, status
// and response topic, and expected as "tcid" in each envelope head the bridge sends.
constexpr const char kHost[] = "a1b2c3d4e5f61234";
constexpr const char kKey[] = "Kq3vB8mN2xR5tY7w";
// The unit id as the bridge reports it; it spells the simulated unit's six MAC bytes in hex
// followed by two zeros, and is the last part of the unit's topics.
constexpr const char kId[] = "11223344556600";
// Where the test plug-in is copied inside the box root; the plug-in test renames the file away and
// back at this path.
constexpr const char kLib[] = "/data/taldero/data/lib/lib60.so";

// Frames the unit at CAN2 none (127 on the wire), CAN1 12 receives: 0xE5 with the extended bit.
constexpr const char kPowOn[] = "RX id=0x9CBFC613 len=3 data=00 01 01";
// Each line is compared whole against entries of the hub's receive log, so it must match the hub's
// log format exactly, length and data bytes included.
constexpr const char kPowOff[] = "RX id=0x9CBFC613 len=3 data=00 01 00";
constexpr const char kQuietOn[] = "RX id=0x9CBFC613 len=3 data=00 02 02";
constexpr const char kWdSpd6[] = "RX id=0x9CBFC612 len=3 data=00 01 06";
constexpr const char kSetTem22[] = "RX id=0x9CBFC611 len=3 data=00 01 16";

// Built once by SetUpTestSuite and shared by every test in order; main resets the peer and the box
// after the run.
std::unique_ptr<zarn_test::TestBox> g_box;
std::unique_ptr<zarn_sim::CanHub> g_hub;
std::unique_ptr<zarn_test::TestMqtt> g_peer;
// Injected into can_zarn and can_timer as their clock, so a test can age the units by adding to it
// (the silent-unit test adds 121) instead of waiting.
std::atomic<uint32_t> g_now{1000};
uint32_t fake_clock() { return g_now.load(); }

// What the bridge queued, seen on its way to the client: the topic, the publishing thread, and
// for responses how many frames the hub had received at that moment.
std::atomic<std::thread::id> g_timer_thread;
// Guards g_pubs, which the bridge's publishing threads append to while test threads read it.
std::mutex g_pub_lk;
// One entry per message the bridge queued; from_timer is true only when the timer thread recorded
// by the suite's probe queued it.
struct Pub {
    std::string topic;
    bool from_timer;
    // The hub's receive log size when the message was queued; a response with rx_at equal to the
    // size before the request was queued before any frame reached the bus.
    size_t rx_at;
};
// Grows for the whole run and is never cleared; tests keep an index from pubs_now and read only
// later entries with pubs_since.
std::vector<Pub> g_pubs;

// Installed with zarn_can_set_queue before the bridge starts, so every message it queues is
// recorded here first and then handed on to mqtt_event_publish, whose result is returned
// unchanged.
int forward(const char *topic, const char *text, int len, int isretain)
{
    {
        std::lock_guard<std::mutex> lk(g_pub_lk);
        // Until the probe has run, g_timer_thread holds a default id, which no running thread's
        // get_id equals, so early entries count as not from the timer.
        g_pubs.push_back({topic, std::this_thread::get_id() == g_timer_thread.load(), g_hub->rx_log().size()});
    }
    // Published outside the lock, so a slow publish never holds up readers of g_pubs.
    return mqtt_event_publish(topic, text, len, isretain);
}

// Clamps the index to the current size, so an index at or past the end gives an empty vector
// rather than an iterator past end().
std::vector<Pub> pubs_since(size_t from)
{
    std::lock_guard<std::mutex> lk(g_pub_lk);
    return std::vector<Pub>(g_pubs.begin() + static_cast<long>(std::min(from, g_pubs.size())), g_pubs.end());
}
size_t pubs_now()
{
    std::lock_guard<std::mutex> lk(g_pub_lk);
    return g_pubs.size();
}

// Callback of the one-shot probe timer; the thread id it stores is the one forward compares
// against to tell timer-driven publications from request-driven ones.
void record_timer_thread(void *) { g_timer_thread = std::this_thread::get_id(); }

// Request topic /jsonRequest/<host>/<dev>; other dev values let the malformed-request test reach
// the topic-level drops.
std::string ctrl_topic(const std::string &dev = kId) { return std::string("/jsonRequest/") + kHost + "/" + dev; }

// Wraps the inner text in an envelope built with the given random key; a different key, as in the
// wrong-key row, leaves the bridge unable to open the payload.
std::string envelope(const std::string &inner, const char *key = kKey)
{
    zarn_envelope_keys_t keys;
    keys.random_key = key;
    zarn_json_ptr env(zarn_envelope_build("", 0, kHost, 0, inner.c_str(), keys));
    return zarn_json_print(env.get());
}

void send(const std::string &topic, const std::string &inner, const char *key = kKey)
{
    // An ASSERT inside a void helper only leaves this helper; the calling test goes on, with the
    // failure recorded.
    ASSERT_TRUE(g_peer->publish(topic, envelope(inner, key)));
}

std::string cmd(const std::string &opt, const std::string &p, const std::string &extra = "")
{
    // opt and p are pasted in as raw JSON text, so callers can pass non-arrays or mismatched sizes
    // on purpose; cmd(R"(["Pow"])", "[1]") gives
    // {"mac":host,"sub":id,"t":"cmd","opt":["Pow"],"p":[1]}, with extra inserted before the
    // closing brace.
    return std::string(R"({"mac":")") + kHost + R"(","sub":")" + kId + R"(","t":"cmd","opt":)" + opt + R"(,"p":)" + p + extra + "}";
}

// Opens a message from the bridge: its envelope (without "pack") and its inner JSON text.
struct Opened {
    std::string head, inner;
};
Opened open_msg(const zarn_test::MqttMessage &m)
{
    Opened o;
    // If the payload is not JSON, head stays empty and only the decryption below decides inner.
    zarn_json_ptr env(cJSON_Parse(m.payload.c_str()));
    if (env) {
        // "pack" holds the encrypted body, so it is dropped before printing to let tests compare
        // the rest of the envelope as exact text.
        cJSON_DeleteItemFromObjectCaseSensitive(env.get(), "pack");
        o.head = zarn_json_print(env.get());
    }
    // Opened with the same random key the box was given; a failure yields a fixed marker so
    // comparisons fail with readable output instead of crashing.
    zarn_json_ptr in(local_mqtt_get_pack_str(m.payload.c_str(), kKey, false));
    o.inner = in ? zarn_json_print(in.get()) : "<undecryptable>";
    return o;
}

// Waits for a message on the topic whose inner text contains needle; others on it are skipped.
std::optional<Opened> wait_inner(const std::string &topic, const std::string &needle, std::chrono::milliseconds t = 15s)
{
    // The remaining time is recomputed on each pass, so the total wait stays within t however many
    // non-matching messages arrive.
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
        auto m = g_peer->wait_topic(topic, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (!m)
            break;
        // Messages on the topic without the needle are consumed and lost, so a later wait on the
        // same topic will not see them.
        Opened o = open_msg(*m);
        if (o.inner.find(needle) != std::string::npos)
            return o;
    }
    return std::nullopt;
}

// Discards everything until 100 ms pass with nothing new, so the waits that follow see only
// messages caused by the current test; it keeps looping as long as messages keep arriving.
void drain()
{
    while (g_peer->wait(100ms)) {
    }
}

std::vector<std::string> rx_since(size_t from)
{
    // A copy of the hub's whole log; the index is clamped as in pubs_since.
    auto rx = g_hub->rx_log();
    return std::vector<std::string>(rx.begin() + static_cast<long>(std::min(from, rx.size())), rx.end());
}

bool rx_has(size_t from, const std::string &line)
{
    for (const auto &l : rx_since(from))
        if (l == line)
            return true;
    return false;
}

std::string status_topic() { return std::string("/jsonStatus/") + kHost + "/" + kId; }
std::string response_topic() { return std::string("/jsonResponse/") + kHost + "/" + kId; }
// The exact inner text of a status message, columns in this fixed order; status_inner(0, 26, 1, 0)
// is the state the unit starts in, as the first test expects.
std::string status_inner(int pow, int settem, int wdspd, int quiet)
{
    return R"({"cols":["MIdType","Pow","SetTem","WdSpd","Quiet","Mid"],"dat":["0101",)" + std::to_string(pow) + "," +
           std::to_string(settem) + "," + std::to_string(wdspd) + "," + std::to_string(quiet) +
           R"(,"0101"],"mid":"0101","mac":")" + kId + R"(","r":200,"t":"dat"})";
}

class CanBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Outside the test namespace the suite builds nothing and each SetUp skips; the g_box
        // check keeps a second call from building a second box.
        if (!zarn_test::in_test_namespace() || g_box)
            return;
        g_box = std::make_unique<zarn_test::TestBox>();
        auto &root = g_box->root();
        // The parent directories must exist before the identity files and the plug-in are written
        // or copied into them.
        for (const char *d : {"/data/taldero/data/lib", "/data/taldero/SoftWDT", "/var"})
            fs::create_directories(root.at(d));
        root.write("/data/taldero/data/MACFile.config", kHost);
        // The mid and the same random key the peer encrypts with, so requests from the peer can be
        // opened by the bridge and its answers by open_msg.
        root.write("/data/taldero/data/zarn_params.json", std::string(R"({"mid":"70501","randomkey":")") + kKey + "\"}");
        fs::copy_file(std::string(ZARN_CAN_TEST_PLUGIN_DIR) + "/lib60.so", root.at(kLib));
        // The user transport puts the link on the hub's user-space bus instead of a kernel CAN
        // interface; settings are reloaded so the bridge sees it.
        root.write("/etc/zarn/settings.json", R"({"can_transport":"user"})");
        zarn_settings_reload();

        g_hub = std::make_unique<zarn_sim::CanHub>(root.at("/run/zarn/can"), 1000ms);
        zarn_sim::CanUnitConfig unit;
        // CAN2 0 and CAN1 12 are the address await_unit looks up and the one the cleanup log
        // prints as unit[0x0][0xc].
        unit.can2 = 0;
        unit.can1 = 12;
        unit.mac = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
        g_hub->add_unit(unit);
        ASSERT_TRUE(g_hub->start());

        // The peer subscribes before the bridge starts, so the first status and online list are
        // not missed.
        g_peer = std::make_unique<zarn_test::TestMqtt>(g_box->mqtt().uri(), "canapp_peer");
        ASSERT_TRUE(g_peer->connect(g_box->mqtt().options().user, g_box->mqtt().options().password));
        for (const char *f : {"/jsonStatus/#", "/jsonResponse/#", "/online", "Factory/can"})
            ASSERT_TRUE(g_peer->subscribe(f));

        // Pauses, clocks, the shortened report-frequency window and the queue hook are all set
        // before the bridge thread starts, so no timer or publication ever runs with the defaults.
        can_setting_pause_set(0);
        local_mqtt_key_poll_ms_set(100);
        can_zarn_set_clock(fake_clock);
        can_timer_set_clock(fake_clock);
        can_request_report_freq_window_us_set(6000000);
        zarn_can_set_queue(forward);
        // can2json_main runs on a detached thread for the rest of the process; nothing in the
        // suite stops it.
        std::thread(can2json_main).detach();

        // The bridge's request client must be subscribed before any test publishes, or early
        // requests would be lost; 0 means it is.
        ASSERT_EQ(local_mqtt_wait_subscribed(CAN_REQUEST_CLIENTID, 0, 30000), 0);
        // The start-up arms the connect trigger timer; waiting for it lets the trigger test fetch
        // it from s_product.
        ASSERT_TRUE(eventually([] { return s_product.connect_tirgger_pack.load() != nullptr; }, 20s));
        // A throwaway one-shot timer whose callback records the thread that runs timer callbacks;
        // it is deleted once that id has been seen.
        g_timer_t probe = nullptr;
        g_timer_create(&probe, record_timer_thread, nullptr);
        g_timer_start_once(probe, 1000);
        ASSERT_TRUE(eventually([] { return g_timer_thread.load() != std::thread::id(); }));
        g_timer_delete(probe);
    }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        // A failed ASSERT in SetUpTestSuite stops the set-up partway, possibly with g_box built
        // but g_peer null, so both are checked.
        ASSERT_TRUE(g_box && g_peer) << "the suite's set-up failed";
    }
    // A unit known to the bridge, its initial status seen: every control test needs one.
    static void await_unit()
    {
        // Checks the bridge's own unit table rather than a published message, and requires a
        // non-zero mid, which the unit only has once its status was read.
        ASSERT_TRUE(eventually([] { return can_zarn_unit_exists(can_zarn_dat(), 0, 12) && can_zarn_get_units_mid(can_zarn_dat(), 0, 12) != 0; }, 30s));
    }
    // Requests of a control are answered in order on one connection: a last valid request whose
    // answer is the first to arrive shows that none of the earlier ones was answered.
    static void expect_first_response_is(const std::string &needle)
    {
        // Takes the very next response rather than searching for one, so any earlier request that
        // had been answered would show up here instead.
        auto m = g_peer->wait_topic(response_topic(), 15s);
        ASSERT_TRUE(m);
        EXPECT_NE(open_msg(*m).inner.find(needle), std::string::npos) << open_msg(*m).inner;
    }
};

TEST_F(CanBridge, AUnitAppearsWithItsStatusAndInTheOnlineList)
{
    auto status = wait_inner(status_topic(), "\"mac\":\"11223344556600\"", 30s);
    ASSERT_TRUE(status);
    // The unit's status carries its own id as cid; the online list below is host-wide and carries
    // an empty cid.
    EXPECT_EQ(status->head, std::string(R"({"cid":")") + kId + R"(","tcid":")" + kHost + R"(","uid":0,"t":"pack","i":0})");
    EXPECT_EQ(status->inner, status_inner(0, 26, 1, 0));

    auto list = wait_inner("/online", kId, 20s);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->head, std::string(R"({"cid":"","tcid":")") + kHost + R"(","uid":0,"t":"pack","i":0})");
    EXPECT_EQ(list->inner, std::string(R"({"mac":")") + kHost +
                               R"(","sub":"","mid":"70501","plaintext":{"t":"connect","onlineSub":["11223344556600"],"offlineSub":[]}})");
    await_unit();
}

TEST_F(CanBridge, TheStartTriggerPublishesTheFullOnlineListUnchanged)
{
    await_unit();
    // The start-up armed the one-shot trigger for CONNECT_TRIGGER_PACK_DELAY_TIME_US (50 s);
    // brought forward here, it publishes the stored list although the scan saw no change.
    EXPECT_EQ(CONNECT_TRIGGER_PACK_DELAY_TIME_US, 50000000u);
    // The pointer is loaded from s_product, where the bridge stored the timer at start-up.
    g_timer_t trigger = s_product.connect_tirgger_pack.load();
    ASSERT_NE(trigger, nullptr);
    // Still ONCE because the injected clock and the real time since start-up are far short of the
    // 50 s delay.
    EXPECT_EQ(g_timer_state_get(trigger), GTIMER_STA_ONCE);
    drain();
    // Capture starts before re-arming, so the success line cannot be logged before it is being
    // recorded.
    GLogCapture log;
    g_timer_start_once(trigger, 200000);
    auto list = wait_inner("/online", "\"onlineSub\":[\"11223344556600\"],\"offlineSub\":[]", 10s);
    ASSERT_TRUE(list);
    EXPECT_TRUE(log.wait_for("push connect_trigger_pack success !"));
}

TEST_F(CanBridge, ControlIsAnsweredBeforeItsFrameAndPushedOnceTheUnitSettles)
{
    await_unit();
    drain();
    // The expected frames and timings assume the 20 kbit/s link.
    ASSERT_FALSE(can_get_can2_bitrate()) << "the link runs at 20 kbit/s";
    const size_t rx0 = g_hub->rx_log().size();
    // Snapshots taken before the request, so pubs_since and rx_since cover only what this request
    // caused.
    const size_t pub0 = pubs_now();
    send(ctrl_topic(), cmd(R"(["Pow"])", "[1]"));

    auto res = g_peer->wait_topic(response_topic(), 10s);
    ASSERT_TRUE(res);
    auto answered = std::chrono::steady_clock::now();
    Opened r = open_msg(*res);
    EXPECT_EQ(r.head, std::string(R"({"cid":")") + kId + R"(","tcid":")" + kHost + R"(","uid":0,"t":"pack","i":0})");
    EXPECT_EQ(r.inner, std::string(R"({"cols":["Pow","AddCanStatus"],"dat":[1,1],"mid":"101","mac":")") + kId +
                           R"(","r":200,"t":"dat"})");
    // Queued before any frame reached the bus.
    for (const auto &p : pubs_since(pub0)) {
        if (p.topic == response_topic()) {
            // Equal means the hub had received no new frame when the response was queued.
            EXPECT_EQ(p.rx_at, rx0) << "the answer was queued after a frame";
        }
    }

    ASSERT_TRUE(eventually([&] { return rx_has(rx0, kPowOn); }, 10s)) << "the unit gets 0xE5 type 19 row 0";
    // Exactly one frame: the request asks for power only.
    EXPECT_EQ(rx_since(rx0).size(), 1u);

    // The unit answers at once; its new state goes out 6 s after that (7 s after the frame).
    auto status = wait_inner(status_topic(), "\"dat\":[\"0101\",1,", 20s);
    ASSERT_TRUE(status);
    auto after = std::chrono::steady_clock::now() - answered;
    // Lower bound loose against the 6 s delay, upper bound loose for a slow run; the point is that
    // the push waited for the bus to go quiet.
    EXPECT_GE(after, 4500ms) << "pushed only once the bus had been quiet for the control delay";
    EXPECT_LE(after, 12s);
    EXPECT_EQ(status->inner, status_inner(1, 26, 1, 0));
    // The push queues the status for the publisher, then steps the delay back: the status can
    // reach the broker first.
    EXPECT_TRUE(eventually([] { return s_product.cu_remote_delay_idx.load() == 0; }, 5s))
        << "back to 0.5 s after the push";
}

TEST_F(CanBridge, CommandNamesAreFilteredAsTheProtocolWants)
{
    await_unit();
    const struct {
        const char *name;
        std::string opt, p;
        std::vector<std::string> frames;
        std::string response_dat;
    } rows[] = {
        {"WdSpd 6 silences a later Quiet", R"(["WdSpd","Quiet"])", "[6,1]", {kWdSpd6}, R"("cols":["WdSpd","Quiet","AddCanStatus"],"dat":[6,1,1])"},
        {"a Quiet before WdSpd 6 is sent", R"(["Quiet","WdSpd"])", "[1,6]", {kQuietOn, kWdSpd6}, R"("cols":["Quiet","WdSpd","AddCanStatus"],"dat":[1,6,1])"},
        {"MIdType is answered but never converted", R"(["MIdType","Pow"])", R"(["0101",0])", {kPowOff},
         R"("cols":["MIdType","Pow","AddCanStatus"],"dat":["0101",0,1])"},
        {"jsonCmd is a cmd", R"(["Pow"])", "[1]", {kPowOn}, R"("cols":["Pow","AddCanStatus"],"dat":[1,1])"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        drain();
        const size_t rx0 = g_hub->rx_log().size();
        std::string inner = cmd(r.opt, r.p);
        // The row's label doubles as the switch: the nine characters "t":"cmd" are replaced so the
        // same request goes out as jsonCmd.
        if (std::string(r.name) == "jsonCmd is a cmd")
            inner.replace(inner.find("\"t\":\"cmd\""), 9, "\"t\":\"jsonCmd\"");
        send(ctrl_topic(), inner);
        auto res = g_peer->wait_topic(response_topic(), 10s);
        ASSERT_TRUE(res);
        EXPECT_NE(open_msg(*res).inner.find(r.response_dat), std::string::npos) << open_msg(*res).inner;
        // Waits for at least the expected number of frames, then 300 ms more, so an unexpected
        // extra frame would still show in the comparison.
        ASSERT_TRUE(eventually([&] { return rx_since(rx0).size() >= r.frames.size(); }, 10s));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(rx_since(rx0), r.frames);
    }
}

TEST_F(CanBridge, AutoCleanPublishesTheStatusAtOnce)
{
    await_unit();
    drain();
    const size_t pub0 = pubs_now();
    send(ctrl_topic(), cmd(R"(["AutoClean"])", "[1]"));
    ASSERT_TRUE(g_peer->wait_topic(response_topic(), 10s));
    // The 5 s bound is well under the push delay seen in the control test, so the status must come
    // from another path.
    ASSERT_TRUE(g_peer->wait_topic(status_topic(), 5s)) << "well before any push delay";
    bool from_request = false;
    for (const auto &p : pubs_since(pub0))
        from_request |= p.topic == status_topic() && !p.from_timer;
    EXPECT_TRUE(from_request) << "published by the request, not by the push timer";
}

TEST_F(CanBridge, ReportFreqOnlyOpensTheWindowAndANewRequestMovesItsEnd)
{
    await_unit();
    drain();
    // The window is shortened to 6 s for this suite.
    const size_t rx0 = g_hub->rx_log().size();
    // The window must start closed, or opening it could not be told apart.
    ASSERT_FALSE(can_zarn_get_time_report_freq());
    send(ctrl_topic(), cmd(R"(["Pow","ReportFreq"])", "[1,1]"));
    ASSERT_TRUE(eventually([] { return can_zarn_get_time_report_freq(); }, 10s));
    auto opened = std::chrono::steady_clock::now();
    // At 3 s the first window, 6 s long, is still open; the second request is sent then.
    std::this_thread::sleep_until(opened + 3s);
    send(ctrl_topic(), cmd(R"(["ReportFreq"])", "[1]"));
    std::this_thread::sleep_until(opened + 7s);
    // At 7 s the first window would have ended, so still being open shows the second request moved
    // the end to about 9 s.
    EXPECT_TRUE(can_zarn_get_time_report_freq()) << "the second request moved the end";
    EXPECT_TRUE(eventually([] { return !can_zarn_get_time_report_freq(); }, 15s));
    // The power command next to ReportFreq produced no frame.
    EXPECT_TRUE(rx_since(rx0).empty()) << "nothing sent";
    EXPECT_FALSE(g_peer->wait_topic(response_topic(), 100ms)) << "nothing answered";
}

TEST_F(CanBridge, MalformedControlRequestsChangeNothing)
{
    await_unit();
    drain();
    const size_t rx0 = g_hub->rx_log().size();
    // The start of an inner JSON carrying only the host mac, so rows can leave out or vary sub, t,
    // opt and p.
    const std::string host_sub = std::string(R"({"mac":")") + kHost + R"(",)";
    const struct {
        const char *name;
        std::string topic, inner;
        const char *key;
        const char *log; // null: dropped without a word
    } rows[] = {
        {"wrong key", ctrl_topic(), cmd(R"(["Pow"])", "[1]"), "0000000000000000", "payload_json is null"},
        {"no sub", ctrl_topic(), host_sub + R"("t":"cmd","opt":["Pow"],"p":[1]})", kKey, "sub_json is null!!!!"},
        {"sub not a text", ctrl_topic(), host_sub + R"("sub":5,"t":"cmd","opt":["Pow"],"p":[1]})", kKey, "sub_json is null!!!!"},
        {"empty sub", ctrl_topic(), host_sub + R"("sub":"","t":"cmd","opt":["Pow"],"p":[1]})", kKey, "no host mac or subdevice mac"},
        {"no t", ctrl_topic(), host_sub + R"("sub":"11223344556600","opt":["Pow"],"p":[1]})", kKey, "json_t is empty!"},
        {"t not a text", ctrl_topic(), host_sub + R"("sub":"11223344556600","t":1,"opt":["Pow"],"p":[1]})", kKey, "json_t is empty!"},
        {"t dat", ctrl_topic(), host_sub + R"("sub":"11223344556600","t":"dat","opt":["Pow"],"p":[1]})", kKey, "is not a cmd or jsonCmd"},
        {"no p", ctrl_topic(), host_sub + R"("sub":"11223344556600","t":"cmd","opt":["Pow"]})", kKey, "opt or p is NULL"},
        {"opt not an array", ctrl_topic(), cmd(R"("Pow")", "[1]"), kKey, "opt or p is not array"},
        {"sizes differ", ctrl_topic(), cmd(R"(["Pow","SetTem"])", "[1]"), kKey, "the number of opt is not equal to p"},
        {"empty", ctrl_topic(), cmd("[]", "[]"), kKey, "the number of opt is not equal to p"},
        {"a name not a text", ctrl_topic(), cmd(R"(["Pow",7])", "[1,1]"), kKey, "opt or p is NULL"},
        {"sub not a MAC", ctrl_topic(), host_sub + R"("sub":"zz2233445566","t":"cmd","opt":["Pow"],"p":[1]})", kKey,
         "unit(zz2233445566) not found"},
        {"sub of no unit", ctrl_topic(), host_sub + R"("sub":"aabbccddeeff00","t":"cmd","opt":["Pow"],"p":[1]})", kKey,
         "unit(aabbccddeeff00) not found"},
        {"empty device part", std::string("/jsonRequest/") + kHost + "/", cmd(R"(["Pow"])", "[1]"), kKey, nullptr},
        {"short device part", ctrl_topic("112233"), cmd(R"(["Pow"])", "[1]"), kKey, nullptr},
        {"another bridge's device", ctrl_topic("aabbccddeeff00"), cmd(R"(["Pow"])", "[1]"), kKey, nullptr},
    };
    // The rows that log come first and wait for their line; the silent ones follow, and the
    // valid request after them shows they were handled (one connection, in order).
    GLogCapture log;
    // Logging rows clear the capture before sending and after their line arrived, so a line from
    // one row cannot satisfy the next.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.log) {
            log.clear();
            send(r.topic, r.inner, r.key);
            EXPECT_TRUE(log.wait_for(r.log, 10s)) << log.text();
            log.clear();
        } else {
            // Silent rows are only sent; the valid request after the loop, answered in order on
            // the same connection, shows they were handled.
            send(r.topic, r.inner, r.key);
        }
    }
    // A last valid request: the first answer is its own, and its frame is the only one.
    send(ctrl_topic(), cmd(R"(["SetTem"])", "[22]"));
    expect_first_response_is(R"("cols":["SetTem","AddCanStatus"],"dat":[22,1])");
    ASSERT_TRUE(eventually([&] { return !rx_since(rx0).empty(); }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rx_since(rx0), std::vector<std::string>{kSetTem22});
    EXPECT_TRUE(log.contains("cmd_list: {\"SetTem\":22}"));
    // Had any dropped row reached the conversion, its Pow 1 would have been logged.
    EXPECT_FALSE(log.contains("cmd_list: {\"Pow\":1}")) << "the dropped topics never reached the conversion";
}

TEST_F(CanBridge, ACommandValueWithoutAnIntIsLeftOutAndTheRestConverted)
{
    await_unit();
    drain();
    const size_t rx0 = g_hub->rx_log().size();
    // Past either end of the 64-bit range, the infinities of an overlong exponent, one past
    // either end of int, and 2^32 + 1, which a 32-bit wrap would make 1.
    const char *const values[] = {"1e19", "-1e19", "1e999", "-1e999", "2147483648", "-2147483649", "4294967297"};
    GLogCapture log;
    for (const char *v : values) {
        SCOPED_TRACE(v);
        log.clear();
        // The bad value goes first and a good Pow 1 second, e.g. p = [1e19,1], to show the rest of
        // the request is still converted.
        send(ctrl_topic(), cmd(R"(["SetTem","Pow"])", std::string("[") + v + ",1]"));
        // Answered as any request, with the names it asked for.
        auto res = g_peer->wait_topic(response_topic(), 10s);
        ASSERT_TRUE(res);
        EXPECT_NE(open_msg(*res).inner.find(R"("cols":["SetTem","Pow","AddCanStatus"])"), std::string::npos)
            << open_msg(*res).inner;
        // Waiting for the Pow line marks this request as done before the next one is sent.
        EXPECT_TRUE(log.wait_for("cmd_list: {\"Pow\":1}", 10s)) << log.text();
        EXPECT_TRUE(log.contains("SetTem: ")) << log.text();
        EXPECT_TRUE(log.contains(" is no integer, left out")) << log.text();
    }
    // One frame per request, in order: the power alone, then a last request's own frame.
    send(ctrl_topic(), cmd(R"(["SetTem"])", "[22]"));
    ASSERT_TRUE(eventually([&] { return rx_has(rx0, kSetTem22); }, 10s));
    // Seven requests each send only the power frame; the last request's SetTem frame closes the
    // list.
    std::vector<std::string> expected(std::size(values), kPowOn);
    expected.push_back(kSetTem22);
    EXPECT_EQ(rx_since(rx0), expected);
}

TEST_F(CanBridge, ChecksAnswerWithStatusOrTheOnlineListForThisHostOnly)
{
    await_unit();
    auto check = [](const std::string &mac, const std::string &sub, const std::string &cols, const std::string &dat) {
        // A check message is a plain JSON body, wrapped by send in an envelope with the suite's
        // key like any request.
        send("can/check", R"({"mac":")" + mac + R"(","sub":")" + sub + R"(","mid":"60","plaintext":{"cols":)" + cols +
                              R"(,"dat":)" + dat + "}}");
    };
    auto request_statuses = [](size_t from) {
        size_t n = 0;
        for (const auto &p : pubs_since(from))
            n += p.topic == status_topic() && !p.from_timer;
        return n;
    };
    GLogCapture log;
    const struct {
        const char *name;
        std::string mac, sub, cols, dat;
        size_t statuses;
        bool list;
        const char *log;
    } rows[] = {
        {"one unit's status", kHost, kId, R"(["status"])", "[1]", 1, false, nullptr},
        {"every online unit's status", kHost, "0", R"(["status"])", "[1]", 1, false, "all can status publish finished"},
        {"only the last pair counts", kHost, kId, R"(["status","online"])", "[1,1]", 0, true, nullptr},
        {"another host's check is dropped", "ffffffffffff9999", kId, R"(["status"])", "[1]", 0, false,
         "the target isn't this machine!"},
        {"status 0 does nothing", kHost, kId, R"(["status"])", "[0]", 0, false, nullptr},
        {"a status of 2^32 + 1 is no 1", kHost, kId, R"(["status"])", "[4294967297]", 0, false, nullptr},
        {"an infinity is no 1", kHost, kId, R"(["status"])", "[1e999]", 0, false, nullptr},
        {"a unit that is not there", kHost, "aabbccddeeff00", R"(["status"])", "[1]", 0, false, " unit [aabbccddeeff00] not found"},
        {"no mid", kHost, kId, "", "", 0, false, "mac_json or sub_json or plaintext_json or mid is null"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        drain();
        log.clear();
        const size_t pub0 = pubs_now();
        // This row sends no mid and an empty plaintext, to reach the bridge's null-field drop.
        if (r.cols.empty())
            send("can/check", R"({"mac":")" + r.mac + R"(","sub":")" + r.sub + R"(","plaintext":{}})");
        else
            check(r.mac, r.sub, r.cols, r.dat);
        // A following check for a unit that is not there, answered in order, marks the end
        // of this one.
        check(kHost, "ffeeddccbbaa00", R"(["status"])", "[1]");
        ASSERT_TRUE(log.wait_for(" unit [ffeeddccbbaa00] not found", 10s));
        // The online list is awaited before counting statuses, as this row expects the list and no
        // status.
        if (r.list) {
            EXPECT_TRUE(wait_inner("/online", kId, 10s)) << "this check's own list";
        }
        EXPECT_EQ(request_statuses(pub0), r.statuses);
        if (r.log) {
            EXPECT_TRUE(log.contains(r.log)) << log.text();
        }
    }
}

TEST_F(CanBridge, SceneAndFactoryCommandsSwitchEveryUnit)
{
    await_unit();
    ASSERT_FALSE(can_get_can2_bitrate());
    const std::string host = kHost;
    const struct {
        const char *name;
        std::string topic, inner;
        const char *frame; // null: none
        const char *log;
        bool factory_status;
    } rows[] = {
        {"scene 1", "/vexa2/scenebroadcast", R"({"mac":")" + host + R"(","plaintext":{"linksceneid":1}})", kPowOn, "All devices turned on", false},
        {"scene 2", "/vexa2/scenebroadcast", R"({"mac":")" + host + R"(","plaintext":{"linksceneid":2}})", kPowOff, "All devices turned off", false},
        {"scene 3", "/vexa2/scenebroadcast", R"({"mac":")" + host + R"(","plaintext":{"linksceneid":3}})", nullptr, "Set dev all device fail", false},
        {"scene 2^32 + 1 is no scene 1", "/vexa2/scenebroadcast", R"({"mac":")" + host + R"(","plaintext":{"linksceneid":4294967297}})",
         nullptr, "Set dev all device fail", false},
        {"scene id as text", "/vexa2/scenebroadcast", R"({"mac":")" + host + R"(","plaintext":{"linksceneid":"1"}})", nullptr,
         "linksceneid isn't a number", false},
        {"scene without id", "/vexa2/scenebroadcast", R"({"mac":")" + host + R"(","plaintext":{}})", nullptr, "linksceneid is empty", false},
        {"scene for another host", "/vexa2/scenebroadcast", R"({"mac":"ffffffffffff9999","plaintext":{"linksceneid":1}})", nullptr,
         "the target isn't this machine!", false},
        {"scene without host", "/vexa2/scenebroadcast", R"({"mac":"","plaintext":{"linksceneid":1}})", nullptr, "no host mac", false},
        {"factory once counts as on", "Factory/cmd/can", R"({"plaintext":{"t":"once"}})", kPowOn, "All devices turned on --factory_test", true},
        {"factory off", "Factory/cmd/can", R"({"plaintext":{"t":"off"}})", kPowOff, "All devices turned off --factory_test", true},
        {"factory other", "Factory/cmd/can", R"({"plaintext":{"t":"reset"}})", nullptr, "Set dev all device fail --factory_test", false},
        {"factory t not a text", "Factory/cmd/can", R"({"plaintext":{"t":5}})", nullptr, "factory_test t isn't a string", false},
        {"factory without plaintext", "Factory/cmd/can", R"({"t":"on"})", nullptr, "factory_test plaintext_json is null", false},
    };
    GLogCapture log;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        drain();
        log.clear();
        const size_t rx0 = g_hub->rx_log().size();
        send(r.topic, r.inner);
        // The row's log line shows the message was handled before the bus is looked at.
        ASSERT_TRUE(log.wait_for(r.log, 10s)) << log.text();
        if (r.frame) {
            ASSERT_TRUE(eventually([&] { return !rx_since(rx0).empty(); }, 10s));
            // 300 ms more so a second frame would be seen.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(rx_since(rx0), std::vector<std::string>{r.frame});
        } else {
            // With no frame expected, the test can only wait; 1500 ms of quiet stands for none.
            std::this_thread::sleep_for(1500ms);
            EXPECT_TRUE(rx_since(rx0).empty());
        }
        if (r.factory_status) {
            // Factory on and off also publish a status on Factory/can, carrying the unit id as
            // cid.
            auto m = g_peer->wait_topic("Factory/can", 10s);
            ASSERT_TRUE(m);
            Opened o = open_msg(*m);
            EXPECT_EQ(o.head, std::string(R"({"cid":")") + kId + R"(","tcid":")" + kHost + R"(","uid":0,"t":"pack","i":0})");
            EXPECT_NE(o.inner.find(R"("cols":["MIdType","Pow","SetTem","WdSpd","Quiet"],"dat":["0101",)"), std::string::npos) << o.inner;
        }
    }
}

TEST_F(CanBridge, WithoutThePlugInConversionsFailAndTheBridgeRuns)
{
    await_unit();
    auto &root = g_box->root();
    // Renamed rather than deleted, so it can be put back at the same path at the end of the test.
    fs::rename(root.at(kLib), root.at("/data/taldero/data/lib60.so.away"));
    drain();
    GLogCapture log;
    const size_t rx0 = g_hub->rx_log().size();
    send(ctrl_topic(), cmd(R"(["Pow"])", "[0]"));
    // Accepted first, as always; then the loader's error and no frame.
    expect_first_response_is(R"("dat":[0,1])");
    EXPECT_TRUE(log.wait_for("lib60.so: cannot open shared object file"));
    send("can/check", std::string(R"({"mac":")") + kHost + R"(","sub":")" + kId + R"(","mid":"60","plaintext":{"cols":["status"],"dat":[1]}})");
    // The check path also fails without the plug-in and logs its own line.
    EXPECT_TRUE(log.wait_for("CAN_JOSN is empty!"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(rx_since(rx0).empty());

    // Put back, the next call takes it again.
    fs::rename(root.at("/data/taldero/data/lib60.so.away"), root.at(kLib));
    send(ctrl_topic(), cmd(R"(["Pow"])", "[0]"));
    // Only a frame is awaited, which shows the plug-in is loaded again on the next call rather
    // than once at start.
    ASSERT_TRUE(eventually([&] { return rx_has(rx0, kPowOff); }, 10s));
}

TEST_F(CanBridge, ASilentUnitIsListedOfflineOnceThenForgotten)
{
    await_unit();
    // Stopping the hub silences the unit; the 2 s sleep lets frames in flight settle first.
    g_hub->stop();
    std::this_thread::sleep_for(2s);
    drain();
    GLogCapture log;
    // Advances the injected clock by 121 at once, so the bridge sees the unit as silent that long
    // on its next scan without any real waiting.
    g_now += 121;
    auto list = wait_inner("/online", "\"offlineSub\":[\"11223344556600\"]", 15s);
    ASSERT_TRUE(list);
    EXPECT_NE(list->inner.find(R"("onlineSub":[],"offlineSub":["11223344556600"])"), std::string::npos) << list->inner;
    // The unit left the bridge's table in the same pass that listed it offline.
    EXPECT_FALSE(can_zarn_unit_exists(can_zarn_dat(), 0, 12));
    EXPECT_TRUE(log.contains("unit[0x0][0xc] was cleaned up"));
    // The next scans have nothing to list: the empty list is not published.
    EXPECT_TRUE(log.wait_for("CAN  device list is empty !!!", 15s));
    // 6 s without any /online message shows the empty list is never published.
    EXPECT_FALSE(g_peer->wait_topic("/online", 6s));
}

} // namespace

// The bridge's threads run until the process ends: once the broker is down, the end every test
// program has (flush, leak check, _exit), so no static destructor runs under them.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The result is kept and passed on, since zarn_test_end ends the process with it.
    int rc = RUN_ALL_TESTS();
    // The peer is a client of the box's broker, so it is closed before the box takes the broker
    // down.
    g_peer.reset();
    g_box.reset();
    zarn_test_end(rc);
}
