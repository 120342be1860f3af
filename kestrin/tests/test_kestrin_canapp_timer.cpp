// The CAN side's own reports, in-process: units fed to the unit table through the protocol
// layer's after-read hook (the one change report that drives the push), the test plug-in under
// a temporary box root, publishes captured before the bus client, and an injected monotonic
// clock for the 120 s silence rule.
#include "can.h"
#include "can2json.h"
#include "can_timer.h"
#include "can_zarn.h"
#include "json_hex_transfer.h"
#include "kestrin_log_capture.h"
#include "local_mqtt_event.h"
#include "protocol.h"
#include "zarn_aes.h"
#include "zarn_can.h"
#include "zarn_json.h"
#include "zarn_product.h"
#include "zarn_sim_can.h"
#include "zarn_testkit.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kestrin_test::eventually;
using kestrin_test::GLogCapture;
using zarn_sim::CanUnit;
using zarn_sim::CanUnitConfig;

namespace fs = std::filesystem;

namespace {

// Drives the CAN side's timed reports in-process: simulated units' frames go through
// proto_gio_after_read, whose update hook fills the unit table and marks changed units, and a
// one-shot push timer later publishes the marked units' status. SetUp installs the test plug-in
// under a temporary root, one fake clock for table and timer, and a capture hook that decrypts
// each message. Tests either let the timer run, with real sleeps and scaled delays, or freeze it
// and call the push walk and online scan by hand. TearDown undoes all of this.
constexpr const char kHost[] = "a1b2c3d4e5f61234";
constexpr const char kKey[] = "Kq3vB8mN2xR5tY7w";

// Seconds seen by both modules; atomic because timer threads may read it while a test sets it. It
// starts at 10, so units first seen at setup have last-seen time 10.
std::atomic<uint32_t> g_now{10};
uint32_t fake_clock() { return g_now.load(); }

struct Queued {
    std::string topic, inner;
};
std::mutex g_lk;
std::vector<Queued> g_queued;

// Decrypts each envelope at once with kKey and stores only topic and inner text; undecryptable
// text becomes a marker so an inner-text comparison fails visibly. Returning 0 makes every queue
// call succeed.
int capture(const char *topic, const char *text, int, int)
{
    zarn_json_ptr in(local_mqtt_get_pack_str(text, kKey, false));
    std::lock_guard<std::mutex> lk(g_lk);
    g_queued.push_back({topic, in ? zarn_json_print(in.get()) : std::string("<undecryptable>")});
    return 0;
}

// Copies the records whose topic starts with topic_prefix: rfind at position 0 is a prefix test,
// and the empty default matches all.
std::vector<Queued> queued(const std::string &topic_prefix = "")
{
    std::lock_guard<std::mutex> lk(g_lk);
    std::vector<Queued> out;
    for (const auto &q : g_queued)
        if (q.topic.rfind(topic_prefix, 0) == 0)
            out.push_back(q);
    return out;
}

void queued_clear()
{
    std::lock_guard<std::mutex> lk(g_lk);
    g_queued.clear();
}

// A simulated unit at addresses can2/can1 whose MAC differs from the others only in its last byte;
// passing model 0 gives a unit with no model code.
CanUnitConfig unit_cfg(uint8_t can2, uint8_t can1, uint8_t last_mac_byte, uint16_t model = zarn_sim::CAN_SIM_MODEL)
{
    CanUnitConfig c;
    c.can2 = can2;
    c.can1 = can1;
    c.mac = {0x11, 0x22, 0x33, 0x44, 0x55, last_mac_byte};
    c.model = model;
    return c;
}

// The sub id text for that MAC: fourteen characters plus NUL, the six bytes in hex and then "00",
// as CanSubId shows.
std::string id_of(uint8_t last_mac_byte)
{
    char id[15];
    const uint8_t mac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, last_mac_byte};
    can_sub_id_make(mac, id);
    return id;
}

// Expected decrypted online message; on and off are JSON array texts spliced in as they stand.
std::string online_inner(const std::string &on, const std::string &off)
{
    return std::string(R"({"mac":")") + kHost + R"(","sub":"","mid":"70501","plaintext":{"t":"connect","onlineSub":)" + on +
           R"(,"offlineSub":)" + off + "}}";
}

class CanTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root.at("/data/taldero/data/lib"));
        fs::copy_file(std::string(ZARN_CAN_TEST_PLUGIN_DIR) + "/lib60.so", root.at("/data/taldero/data/lib/lib60.so"));
        strcpy(LOCAL_MAC, kHost);
        zarn_aes_set_variant(ZARN_AES_BRIDGE);
        ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kKey), 0);
        zarn_can_set_queue(capture);
        queued_clear();
        g_now = 10;
        // Both modules read the same fake clock, so the table's last-seen times and the scan's
        // silence check share one time base.
        can_zarn_set_clock(fake_clock);
        can_timer_set_clock(fake_clock);

        // Order matters: the plug-in config is loaded before the table is initialised and its
        // filter read from that config; the table is then handed to the protocol layer with
        // can_zarn_deinit as its release, which TearDown's arg_deinit invokes.
        ASSERT_EQ(zarn_so_config_init(), 0);
        ASSERT_EQ(can_zarn_init(can_zarn_dat()), G_OK);
        ASSERT_EQ(can_filter_get(&can_zarn_dat()->filter, zarn_so_config_get()), 0);
        arg_t dat{};
        arg_init_ptr(&dat, can_zarn_dat(), can_zarn_deinit);
        ASSERT_EQ(proto_raw_init(&s_product.inner_dat, &dat, PROTO_TYPE_CAN_ZARN, can_dat_update_ev_hdl, nullptr), G_OK);
        g_timer_t t = nullptr;
        // The push timer runs the walk _60_zcloud_dat_cu_remote_sub_sta; the update hook marks
        // units only while this timer is installed.
        ASSERT_EQ(g_timer_create(&t, _60_zcloud_dat_cu_remote_sub_sta, nullptr), G_OK);
        s_product.cu_remote_sub_sta = t;
        s_product.cu_remote_delay_idx = 0;
        // link carries s_product, which is how proto_gio_after_read reaches the product's table
        // and timer.
        link.arg.data.p = &s_product;
        sBuf_init(&buf, 17);
    }
    void TearDown() override
    {
        // exchange takes the timer out of s_product before deleting it, so later readers see null
        // rather than a deleted timer.
        g_timer_delete(s_product.cu_remote_sub_sta.exchange(nullptr));
        arg_deinit(&s_product.inner_dat.dat);
        can2json_online_lists_set(nullptr, nullptr);
        for (uint8_t c2 = 0; c2 < CAN2JSON_CAN2_NUM; c2++)
            for (uint8_t c1 = 0; c1 < CAN2JSON_CAN1_NUM; c1++)
                can2json_sub_sta_clear(c2, c1);
        sBuf_deinit(&buf);
        // Restores the delay scale; 1000000 is the unscaled value, since 4000000 turns the 0.5 s
        // delay into 2 s.
        can_timer_delay_scale_set(1000000);
        can_zarn_set_clock(nullptr);
        can_timer_set_clock(nullptr);
        zarn_can_set_queue(nullptr);
    }

    // One received frame through the protocol layer, as the CAN link's thread hands it over.
    void receive(const can_frame &f)
    {
        uart_can_zarn_frm_t frm;
        can_raw2zarn(&f, &frm);
        sBuf_write(&buf, &frm, sizeof frm);
        // after_read must report G_GIO_NEXT_LOOP for each frame the test feeds.
        EXPECT_EQ(proto_gio_after_read(&link, &buf, nullptr), G_GIO_NEXT_LOOP);
    }
    void receive_status(const CanUnit &u)
    {
        for (const can_frame &f : u.status_frames())
            receive(f);
    }
    // A frame of the maker's that marks a unit by hand.
    static uart_can_zarn_frm_t frame_for(uint8_t can2, uint8_t can1)
    {
        // Zeroed frame with only preamble, function code and addresses set, which is enough for
        // the update hook to mark that unit.
        uart_can_zarn_frm_t f{};
        f.preamble[0] = f.preamble[1] = UART_CAN_ZARN_FRM_PREAMBLE;
        f.fun_code = UART_CAN_ZARN_FUN_CODE_N_STA;
        f.can2_ip = can2;
        f.can1_ip = can1;
        return f;
    }
    static void mark(uint8_t can2, uint8_t can1)
    {
        uart_can_zarn_frm_t f = frame_for(can2, can1);
        // Calls the update hook as an update event without going through the buffer or the
        // protocol layer.
        can_dat_update_ev_hdl(PROTO_RAW_UPDATE_EV_UPDATE, &s_product.inner_dat, &f);
    }
    // Timers that never fire while the test drives the walk by hand.
    static void freeze_push() { can_timer_delay_scale_set(1000000000); }

    zarn_test::TempRoot root;
    gio_t link;
    sBuf_t buf{};
};

TEST_F(CanTimer, ANewUnitIsPushedOnceTheBusHasSettled)
{
    CanUnit unit(unit_cfg(0, 12, 0x66));
    receive_status(unit);
    ASSERT_TRUE(eventually([] { return !queued("/jsonStatus/").empty(); }, 10s));
    // With the default delay the first push has come; waiting a further 1.5 s shows the burst of
    // new values led to no second push.
    std::this_thread::sleep_for(1500ms);
    auto pushed = queued("/jsonStatus/");
    ASSERT_EQ(pushed.size(), 1u) << "one push for the whole burst of new values";
    EXPECT_EQ(pushed[0].topic, std::string("/jsonStatus/") + kHost + "/" + id_of(0x66));
    EXPECT_EQ(pushed[0].inner, R"({"cols":["MIdType","Pow","SetTem","WdSpd","Quiet","Mid"],"dat":["0101",0,26,1,0,"0101"],"mid":"0101","mac":")" +
                                   id_of(0x66) + R"(","r":200,"t":"dat"})");
    // The push cleared the unit's mark.
    EXPECT_FALSE(can2json_sub_sta_isSet(0, 12));

    // Frames that change nothing do not push again.
    receive_status(unit);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(queued("/jsonStatus/").size(), 1u);
}

TEST_F(CanTimer, ChangesKeepDeferringThePushUntilTheBusIsQuiet)
{
    // 0.5 s becomes 2 s; changes come every 100 ms for 1.5 s.
    can_timer_delay_scale_set(4000000);
    CanUnit unit(unit_cfg(0, 12, 0x66));
    receive_status(unit);
    // Fifteen SetTem changes, 16 through 30, 100 ms apart: each restarts the 2 s delay, so nothing
    // is pushed during the loop and the single push carries the last value, 30.
    for (int i = 0; i < 15; i++) {
        unit.set_value(zarn_sim::CAN_SIM_TYPE_SETTEM, 0, static_cast<uint16_t>(16 + i));
        for (const can_frame &f : unit.type_frames(zarn_sim::CAN_SIM_TYPE_SETTEM))
            receive(f);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(queued("/jsonStatus/").empty()) << "no push while changes keep coming";
    ASSERT_TRUE(eventually([] { return !queued("/jsonStatus/").empty(); }, 15s));
    auto pushed = queued("/jsonStatus/");
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_NE(pushed[0].inner.find(R"("dat":["0101",0,30,1,0,"0101"])"), std::string::npos) << pushed[0].inner;
}

TEST_F(CanTimer, AWrittenFrameMarksItsUnitAndArmsThePush)
{
    // A delay scale so large the push timer doesn't fire during the test.
    freeze_push();
    GLogCapture log;
    uart_can_zarn_frm_t f = frame_for(2, 40);
    f.fun_code = UART_CAN_ZARN_FUN_CODE_NSV_CTRL;
    f.dat_len = 3;
    can_dat_update_ev_hdl(PROTO_RAW_UPDATE_EV_WRITE, &s_product.inner_dat, &f);
    EXPECT_TRUE(log.contains("write dat to can"));
    EXPECT_TRUE(can2json_sub_sta_isSet(2, 40));
    // The write marked the unit and armed the timer once.
    EXPECT_EQ(g_timer_state_get(s_product.cu_remote_sub_sta.load()), GTIMER_STA_ONCE);
    // Without a CAN link object the frame cannot be queued: logged, nothing else breaks.
    EXPECT_TRUE(log.contains("uart_can_zarn_gio_write_request_noblock")) << log.text();

    // A frame that is not the maker's marks nothing; a reset does nothing.
    uart_can_zarn_frm_t other = frame_for(3, 40);
    // Changing a preamble byte makes the frame not the maker's, so neither event marks it.
    other.preamble[0] = 0x55;
    can_dat_update_ev_hdl(PROTO_RAW_UPDATE_EV_UPDATE, &s_product.inner_dat, &other);
    can_dat_update_ev_hdl(PROTO_RAW_UPDATE_EV_RESET, &s_product.inner_dat, &other);
    EXPECT_FALSE(can2json_sub_sta_isSet(3, 40));

    // Without the push timer nothing is marked.
    g_timer_t t = s_product.cu_remote_sub_sta.exchange(nullptr);
    mark(4, 40);
    EXPECT_FALSE(can2json_sub_sta_isSet(4, 40));
    s_product.cu_remote_sub_sta = t;
}

TEST_F(CanTimer, TheOutdoorUnitPushesTheFirstOnlineUnitStillInTheTable)
{
    freeze_push();
    receive_status(CanUnit(unit_cfg(0, 12, 0x66)));
    receive_status(CanUnit(unit_cfg(0, 13, 0x77)));
    // The first id of the stored list is gone; the second is found.
    can2json_online_lists_set(cJSON_Parse(("[\"" + id_of(0x01) + "\",\"" + id_of(0x77) + "\",\"" + id_of(0x66) + "\"]").c_str()),
                              cJSON_CreateArray());
    const struct {
        const char *name;
        uint8_t outdoor_can2;
        size_t pushes_first_walk;
    } rows[] = {
        {"outdoor unit before the indoor one: pushed in the same walk", 0, 1},
        {"outdoor unit after the indoor one: the mark waits for the next walk", 1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        queued_clear();
        for (uint8_t c1 : {12, 13})
            can2json_sub_sta_clear(0, c1);
        GLogCapture log;
        mark(r.outdoor_can2, 8);
        // The first walk clears the outdoor mark at address 8, logs the missing id and marks 0x77.
        // With the outdoor unit at can2 0 the walk still reaches the mark at (0,13) and pushes it;
        // at can2 1 the indoor units were passed, so the second walk pushes it.
        _60_zcloud_dat_cu_remote_sub_sta(nullptr);
        EXPECT_FALSE(can2json_sub_sta_isSet(r.outdoor_can2, 8));
        EXPECT_TRUE(log.contains("unit(" + id_of(0x01) + ") not found"));
        char line[64];
        snprintf(line, sizeof line, "outdoor unit[%02x][08] update", r.outdoor_can2);
        EXPECT_TRUE(log.contains(line));
        EXPECT_EQ(queued("/jsonStatus/").size(), r.pushes_first_walk);
        EXPECT_FALSE(can2json_sub_sta_isSet(0, 12)) << "only the first unit found is marked";
        _60_zcloud_dat_cu_remote_sub_sta(nullptr);
        auto pushed = queued("/jsonStatus/");
        ASSERT_EQ(pushed.size(), 1u);
        EXPECT_EQ(pushed[0].topic, std::string("/jsonStatus/") + kHost + "/" + id_of(0x77));
        EXPECT_FALSE(can2json_sub_sta_isSet(0, 13));
    }
}

TEST_F(CanTimer, MarksThePushCannotServeStaySet)
{
    freeze_push();
    receive_status(CanUnit(unit_cfg(0, 112, 0x70)));
    GLogCapture log;
    // 112 lies past the walk's range, 20 has no unit and 5 is not a unit address: all three stay
    // set and nothing is pushed. The log shows 20 in hex, as [00][14].
    mark(0, 112); // beyond the push walk
    mark(0, 20);  // no unit there
    mark(0, 5);   // not a unit address
    _60_zcloud_dat_cu_remote_sub_sta(nullptr);
    EXPECT_TRUE(queued("/jsonStatus/").empty());
    EXPECT_TRUE(can2json_sub_sta_isSet(0, 112));
    EXPECT_TRUE(can2json_sub_sta_isSet(0, 20));
    EXPECT_TRUE(can2json_sub_sta_isSet(0, 5));
    EXPECT_TRUE(log.contains("[00][14] was cleaned"));
    // The unit at 112 is listed online all the same.
    _60_can_dat_scan(nullptr);
    auto lists = queued("/online");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].inner, online_inner("[\"" + id_of(0x70) + "\"]", "[]"));
}

TEST_F(CanTimer, ASilentUnitIsListedOfflineOnceThenForgotten)
{
    freeze_push();
    CanUnit a(unit_cfg(0, 12, 0x66)), b(unit_cfg(3, 40, 0x77)), no_model(unit_cfg(0, 13, 0x88, 0));
    receive_status(a);
    receive_status(b);
    receive_status(no_model);
    const std::string ida = "\"" + id_of(0x66) + "\"", idb = "\"" + id_of(0x77) + "\"";

    GLogCapture log;
    // The unit with model 0 is left out of the online list.
    _60_can_dat_scan(nullptr);
    EXPECT_TRUE(log.contains("mid is 0x0000")) << "a unit without a model code is passed over";
    auto lists = queued("/online");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].inner, online_inner("[" + ida + "," + idb + "]", "[]"));
    EXPECT_TRUE(log.contains("push dev_can_list success!"));

    // Nothing changed: nothing published. Before the clock has run 120 s no unit is offline.
    g_now = 119;
    // At 119 the units last seen at 10 have been silent 109 s, short of 120, so the list is
    // unchanged and nothing is published.
    _60_can_dat_scan(nullptr);
    EXPECT_EQ(queued("/online").size(), 1u);

    // a speaks again at 130; b has been silent for 120 s.
    g_now = 130;
    receive_status(a);
    // At 130 a's new frames renew its time while b, last seen at 10, reaches 120 s of silence: it
    // is listed offline once and dropped from the table.
    _60_can_dat_scan(nullptr);
    lists = queued("/online");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[1].inner, online_inner("[" + ida + "]", "[" + idb + "]"));
    EXPECT_FALSE(can_zarn_unit_exists(can_zarn_dat(), 3, 40)) << "dropped from the table";
    EXPECT_TRUE(log.contains("unit[0x3][0x28] was cleaned up"));

    // Next scan: b is forgotten.
    _60_can_dat_scan(nullptr);
    lists = queued("/online");
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[2].inner, online_inner("[" + ida + "]", "[]"));
    _60_can_dat_scan(nullptr);
    EXPECT_EQ(queued("/online").size(), 3u);

    // The trigger publishes what is stored, changed or not.
    publish_connect_trigger_pack_once(nullptr);
    lists = queued("/online");
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_EQ(lists[3].inner, online_inner("[" + ida + "]", "[]"));
    EXPECT_TRUE(log.contains("push connect_trigger_pack success !"));
}

TEST_F(CanTimer, WithNoUnitNothingIsEverListed)
{
    GLogCapture log;
    // With no unit, trigger and scan each log the empty-list line and queue nothing; the scan logs
    // its count of 0 only on the first run, not on a later one that finds no change.
    publish_connect_trigger_pack_once(nullptr);
    _60_can_dat_scan(nullptr);
    EXPECT_EQ(log.count("CAN  device list is empty !!!"), 2u);
    EXPECT_EQ(log.count("online units(0): []"), 1u);
    _60_can_dat_scan(nullptr);
    EXPECT_EQ(log.count("online units(0)"), 1u) << "later scans change nothing";
    EXPECT_TRUE(queued().empty());
}

TEST(CanSubId, MacTextsConvertBothWays)
{
    const uint8_t mac[6] = {0x00, 0xab, 0x10, 0xff, 0x7e, 0x01};
    char id[15];
    // Writes the six bytes as lowercase hex followed by "00", into a buffer of fifteen.
    can_sub_id_make(mac, id);
    EXPECT_STREQ(id, "00ab10ff7e0100");
    const struct {
        const char *id;
        bool ok;
    } rows[] = {
        {"00ab10ff7e0100", true}, {"00AB10FF7E01", true}, {"00ab10ff7e01zz", true},
        {"", false}, {"00ab10ff7e", false}, {"00ab10ff7ezz00", false}, {"zz", false},
    };
    // Parsing reads the first twelve characters as hex, either case, ignoring whatever follows
    // ("zz" after twelve passes); shorter text or a non-hex character among the twelve fails.
    for (const auto &r : rows) {
        uint8_t out[6] = {};
        EXPECT_EQ(can_sub_id_parse(r.id, out), r.ok) << r.id;
        if (r.ok) {
            EXPECT_EQ(memcmp(out, mac, 6), 0) << r.id;
        }
    }
    EXPECT_FALSE(can_sub_id_parse(nullptr, nullptr));
}

} // namespace
