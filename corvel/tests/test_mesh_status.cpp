// The status tables: the five query kinds, the control-query marks with their pass, and the
// poll walk that turns the cycle into status queries on the rings.
#include "mesh_testkit.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_ctrl.h"
#include "mesh/fastcon_handle.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_recv.h"
#include "mesh/fastcon_status.h"

using namespace mesh_test;

namespace {

class MeshStatus : public MeshTest {
protected:
    void SetUp() override
    {
        MeshTest::SetUp();
        // No table rebuild pending: the whole queries run.
        utimer_clear(fastcon_tm_1s().Sublist_Refresh_Time);
        // One plug-in for every model here: it publishes any payload it does not know as "raw".
        for (const char *mid : {"70314", "70718", "70710", "70709", "80205"})
            install_light_plugin(mid);
    }
    // One walk step with nothing in the way of a query, and what it queued.
    std::vector<Queued> walk()
    {
        fastcon_rings_reset();
        utimer_clear(fastcon_tm_100ms().Query_Wait_Time);
        fastcon_status_query_cycle_check();
        return queued(FA_QUEUE);
    }
    // The raw payload a fixed status report published for a device.
    std::string reported(const char *mac)
    {
        std::vector<Sent> s = sent_on(std::string("/jsonStatus/") + kHost + "/" + mac);
        if (s.empty())
            return "<none>";
        const std::string inner = s.back().inner();
        const size_t at = inner.find(R"("p":[")");
        return at == std::string::npos ? inner : inner.substr(at + 6, inner.find('"', at + 6) - at - 6);
    }
};

// The addresses a poll-list record or a single query asks for.
std::vector<int> asked(const std::vector<Queued> &q)
{
    std::vector<int> out;
    for (const Queued &r : q) {
        if (r.atcmd == "AT+IHG" && r.payload.size() >= 5 && r.payload[0] == 0x06) {
            out.push_back(r.payload[3] | r.payload[4] << 8);
            continue;
        }
        if (r.atcmd != "AT+BYPASS")
            continue;
        for (size_t b = 5; b < r.payload.size(); ++b)
            for (int bit = 0; bit < 8; ++bit)
                if (r.payload[b] & (1 << bit))
                    out.push_back(r.payload[4] + static_cast<int>(b - 5) * 8 + bit);
    }
    return out;
}

} // namespace

TEST_F(MeshStatus, APartQueryPollsDevicesAloneAndReportsTheFixedModels)
{
    std::vector<host_fastcon_devcie_info_t> rows = {row(5, "a4c1380a0b05", "70314", 1), row(6, "a4c1380a0b06", "70718"),
                                                    row(7, "a4c1380a0b07", "70709"), row(300, "a4c1380a0b2c", "70314", 0)};
    add_rows(rows);
    fastcon_part_device_query(rows.data(), static_cast<int>(rows.size()));
    cycle_query_addr_t e = fastcon_status_cycle_entry(5);
    EXPECT_EQ(e.enable, 1);
    EXPECT_EQ(e.repeat, 10);
    EXPECT_EQ(e.online, 1);
    EXPECT_EQ(e.single, 1);
    EXPECT_EQ(e.check_online, 1);
    EXPECT_STREQ(e.mac, "a4c1380a0b05");
    EXPECT_EQ(fastcon_status_cycle_entry(300).enable, 1); // its own address, above 255
    EXPECT_EQ(fastcon_status_cycle_entry(6).enable, 0);
    EXPECT_EQ(fastcon_status_cycle_entry(7).enable, 0);
    cycle_query_header_t h = fastcon_status_cycle_header();
    EXPECT_EQ(h.min_addr, 0);
    EXPECT_EQ(h.max_addr, 300);
    EXPECT_EQ(h.counts, 301);
    EXPECT_EQ(reported("a4c1380a0b06"), "500707181001");
    EXPECT_EQ(reported("a4c1380a0b07"), "<none>");
}

TEST_F(MeshStatus, ANewPartQueryReportsEveryFixedModelButOne)
{
    std::vector<host_fastcon_devcie_info_t> rows = {row(8, "a4c1380a0b08", "70710"), row(7, "a4c1380a0b07", "70709"),
                                                    row(9, "a4c1380a0b09", "80205")};
    add_rows(rows);
    fastcon_new_part_device_query(rows.data(), static_cast<int>(rows.size()));
    EXPECT_EQ(reported("a4c1380a0b08"), "900064000000000000"); // no limit row
    EXPECT_EQ(reported("a4c1380a0b07"), "<none>");
    EXPECT_EQ(reported("a4c1380a0b09"), "500802051665");
    const host_limit_set_info_t lim{8, 1, 0};
    ASSERT_TRUE(fastcon_limit_set_sql_table_insert(FASTCON_LIMIT_DB, FASTCON_LIMIT_TABLE, &lim));
    fastcon_new_part_device_query(rows.data(), 1);
    EXPECT_EQ(reported("a4c1380a0b08"), "900064000000000100");
    // The plain part query leaves the shutter to its own reports.
    clear_sent();
    fastcon_part_device_query(rows.data(), 1);
    EXPECT_EQ(reported("a4c1380a0b08"), "<none>");
}

TEST_F(MeshStatus, AWholeQueryStartsAFreshCycleOfEveryPollableDevice)
{
    add_rows({row(3, "a4c1380a0b03", "70314", 1), row(3, "a4c1380a0b03", "70314", 0), row(9, "a4c1380a0b09", "70718"),
              row(12, "a4c1380a0b0c", "70314", 0)});
    host_fastcon_devcie_info_t old = row(40, "a4c1380a0b28", "70314");
    fastcon_part_device_query(&old, 1);
    fastcon_whole_device_query(1);
    EXPECT_EQ(fastcon_status_cycle_entry(40).enable, 0); // the running cycle was dropped
    cycle_query_addr_t e = fastcon_status_cycle_entry(3);
    EXPECT_EQ(e.repeat, 6);
    EXPECT_EQ(e.single, 0);
    EXPECT_EQ(e.online, 1); // the first row of an address stands
    EXPECT_EQ(e.check_online, 1);
    EXPECT_EQ(fastcon_status_cycle_entry(9).enable, 0);
    EXPECT_EQ(fastcon_status_cycle_entry(12).enable, 1);
    cycle_query_header_t h = fastcon_status_cycle_header();
    EXPECT_EQ(h.index, 0);
    EXPECT_EQ(h.max_addr, 12);
    EXPECT_EQ(h.counts, 13);
    // While a table rebuild is pending, neither whole query changes anything.
    fastcon_status_reset();
    fastcon_all_refresh_list();
    fastcon_whole_device_query(0);
    fastcon_whole_offline_device_query();
    EXPECT_EQ(fastcon_status_cycle_header().counts, 0);
}

// The tables keep pages only for the addresses they were given: clearing forgets entries at
// both ends of the address range, and the control-query pass finds a mark at the top.
TEST_F(MeshStatus, ClearedTablesForgetEntriesAtBothEndsOfTheAddressRange)
{
    add_rows({row(5, "a4c1380a0b05", "70314", 1)});
    std::vector<host_fastcon_devcie_info_t> far = {row(1, "a4c1380a0b01", "70314", 1),
                                                   row(65000, "a4c1380afde8", "70314", 1)};
    fastcon_part_device_query(far.data(), static_cast<int>(far.size()));
    EXPECT_EQ(fastcon_status_cycle_entry(65000).enable, 1);
    fastcon_whole_device_query(1);
    for (uint16_t a : {1, 65000}) {
        const cycle_query_addr_t e = fastcon_status_cycle_entry(a);
        EXPECT_EQ(e.enable, 0) << a;
        EXPECT_STREQ(e.mac, "") << a;
    }
    EXPECT_EQ(fastcon_status_cycle_entry(5).enable, 1);
    EXPECT_EQ(fastcon_status_cycle_header().max_addr, 5);

    fastcon_status_ctrl_mark(65000, "70314");
    fastcon_status_ctrl_mark(2, "70314");
    uint16_t due = 0;
    for (int pass = 0; pass < 5; ++pass)
        EXPECT_FALSE(fastcon_status_ctrl_pass(&due));
    EXPECT_TRUE(fastcon_status_ctrl_pass(&due));
    EXPECT_EQ(due, 2);
    EXPECT_TRUE(fastcon_status_ctrl_pass(&due));
    EXPECT_EQ(due, 65000);
    fastcon_status_ctrl_mark(65000, "70314");
    fastcon_status_reset();
    EXPECT_EQ(fastcon_status_ctrl_delay(65000), -1);
    EXPECT_EQ(fastcon_status_cycle_entry(5).enable, 0);
}

TEST_F(MeshStatus, AWholeOfflineQueryAsksTheOfflineDevicesOnce)
{
    add_rows({row(3, "a4c1380a0b03", "70314", 1), row(4, "a4c1380a0b04", "70314", 0)});
    fastcon_whole_offline_device_query();
    EXPECT_EQ(fastcon_status_cycle_entry(3).enable, 0);
    cycle_query_addr_t e = fastcon_status_cycle_entry(4);
    EXPECT_EQ(e.enable, 1);
    EXPECT_EQ(e.repeat, 1);
    EXPECT_EQ(e.single, 0);
}

TEST_F(MeshStatus, AControlledDeviceIsAskedSixPassesLaterUnlessItReportsFirst)
{
    add_rows({row(5, "a4c1380a0b05", "70314"), row(6, "a4c1380a0b06", "70314")});
    fastcon_status_ctrl_mark(0, "70314"); // address 0 carries no mark
    EXPECT_EQ(fastcon_status_ctrl_delay(0), -1);
    fastcon_status_ctrl_mark(5, "70314");
    fastcon_status_ctrl_mark(6, "70314");
    for (int pass = 1; pass <= 5; ++pass)
        timer_1s_handle();
    fastcon_status_ctrl_mark(6, "70314"); // a second control starts its six passes again
    timer_1s_handle();
    EXPECT_EQ(fastcon_status_ctrl_delay(5), -1);
    cycle_query_addr_t e = fastcon_status_cycle_entry(5);
    EXPECT_EQ(e.enable, 1);
    EXPECT_EQ(e.repeat, 10);
    EXPECT_EQ(e.single, 1);
    EXPECT_EQ(fastcon_status_ctrl_delay(6), 6); // the pass ended at address 5, before it
    // Device 6 reports by itself: no query follows.
    std::vector<uint8_t> mdata = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', 7, 0, 0, 0, 0, 6, 0, 0x60, 0x80, 0, 0, 0, 0, 0};
    fastcon_recv_data_handle(mdata.data(), static_cast<uint16_t>(mdata.size()));
    for (int pass = 0; pass < 10; ++pass)
        timer_1s_handle();
    EXPECT_EQ(fastcon_status_cycle_entry(6).enable, 0);
}

TEST_F(MeshStatus, TheWalkAsksEightAtATimeAndASingleDeviceAlone)
{
    std::vector<host_fastcon_devcie_info_t> rows;
    for (uint16_t a = 1; a <= 10; ++a)
        rows.push_back(row(a, ("a4c1380a0b" + std::string(a < 16 ? "0" : "") + "0123456789abcdef"[a]).c_str(),
                           "70314", 1));
    add_rows(rows);
    fastcon_whole_device_query(0);
    host_fastcon_devcie_info_t lone = row(12, "a4c1380a0b0c", "70314");
    fastcon_part_device_query(&lone, 1);
    EXPECT_EQ(asked(walk()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(asked(walk()), (std::vector<int>{9, 10})); // stops in front of the single device
    EXPECT_EQ(asked(walk()), (std::vector<int>{12}));
    EXPECT_EQ(queued(FA_QUEUE).size(), 1u);
    EXPECT_EQ(fastcon_tm_100ms().Query_Wait_Time.load(), 0x401E);

    // Held back by a waiting command, the scene ring or the last query's answer time; the bind
    // and retry rings do not hold it.
    struct {
        const char *what;
        std::function<void()> in_the_way;
        bool held;
    } cases[] = {
        {"fa_queue", [] { at_type_msg_add_queue(); }, true},
        {"scene ring", [] { at_scene_msg_delete_queue(1, 1); }, true},
        {"answer time", [] { utimer_arm(fastcon_tm_100ms().Query_Wait_Time, 3); }, true},
        {"bind ring", [] { at_scene_msg_bind_queue(1, 1, 1, "r"); }, false},
        {"retry ring", [] { at_ctrl_reset_msg_add_queue(1); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fastcon_rings_reset();
        utimer_clear(fastcon_tm_100ms().Query_Wait_Time);
        c.in_the_way();
        const cycle_query_header_t before = fastcon_status_cycle_header();
        fastcon_status_query_cycle_check();
        EXPECT_EQ(fastcon_status_cycle_header().index == before.index, c.held);
        EXPECT_EQ(asked(queued(FA_QUEUE)).empty(), c.held);
    }
}

TEST_F(MeshStatus, ASilentOnlineDeviceGoesOfflineOnceAndIsAskedAgainEveryMinute)
{
    corvel_test::add_subdev("a4c1380a0b05", "70314", DEV_TYPE_FASTCON, 1);
    add_rows({row(5, "a4c1380a0b05", "70314", 1)});
    fastcon_whole_device_query(1);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(asked(walk()), std::vector<int>{5}) << i;
    EXPECT_TRUE(asked(walk()).empty()); // out of repeats: marked offline, the cycle ends
    std::vector<host_fastcon_devcie_info_t> rows;
    ASSERT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows), 1);
    EXPECT_EQ(rows[0].online, 0);
    offline_addr_t o = fastcon_status_offline_entry(5);
    EXPECT_EQ(o.enable, 1);
    EXPECT_EQ(o.check_time, 255);
    EXPECT_STREQ(o.mac, "a4c1380a0b05");
    EXPECT_EQ(fastcon_status_offline_flag(), 1);
    EXPECT_EQ(fastcon_status_cycle_header().counts, 0);
    std::vector<Sent> online = sent_on("/online");
    ASSERT_EQ(online.size(), 1u);
    EXPECT_NE(online[0].inner().find(R"("onlineSub":[],"offlineSub":["a4c1380a0b05"])"), std::string::npos)
        << online[0].inner();

    // Once a minute the offline query asks it again, once (offline now: never marked twice).
    fastcon_offline_device_query();
    cycle_query_addr_t e = fastcon_status_cycle_entry(5);
    EXPECT_EQ(e.repeat, 1);
    EXPECT_EQ(e.online, 0);
    EXPECT_EQ(fastcon_status_offline_entry(5).check_time, 254);
    fastcon_offline_device_query(); // a cycle is running: nothing
    EXPECT_EQ(fastcon_status_offline_entry(5).check_time, 254);
    EXPECT_EQ(asked(walk()), std::vector<int>{5});
    EXPECT_TRUE(asked(walk()).empty());
    EXPECT_EQ(sent_on("/online").size(), 1u); // no second offline report
    for (int minute = 0; minute < 254; ++minute) {
        fastcon_offline_device_query();
        walk();
        walk();
    }
    EXPECT_EQ(fastcon_status_offline_entry(5).enable, 0); // given up after 255 queries
    fastcon_offline_device_query();
    EXPECT_EQ(fastcon_status_offline_flag(), 0);
}

TEST_F(MeshStatus, ADeviceThatAnswersLeavesTheRepollListAtOnce)
{
    add_rows({row(5, "a4c1380a0b05", "70314", 1)});
    fastcon_whole_device_query(1);
    for (int i = 0; i < 7; ++i)
        walk();
    ASSERT_EQ(fastcon_status_offline_entry(5).enable, 1);
    std::vector<uint8_t> mdata = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', 7, 0, 0, 0, 0, 5, 0, 0x60, 0x80, 0, 0, 0, 0, 0};
    fastcon_recv_data_handle(mdata.data(), static_cast<uint16_t>(mdata.size()));
    EXPECT_EQ(fastcon_status_offline_entry(5).enable, 0);
    std::vector<host_fastcon_devcie_info_t> rows;
    ASSERT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows), 1);
    EXPECT_EQ(rows[0].online, 1);
}
