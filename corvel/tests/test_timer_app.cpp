// User timers: the store (limits, ids, switch groups, the Timedat list), the next-execution
// arithmetic on an injected clock, the 20 s pass firing through the device control, and the
// "AddTiming"/"UpdateTiming"/"DeleteTiming" messages with their "tres" answers. Events the
// store and the handler post are recorded by the event loop of the suite.
#include "core/device_handle.h"
#include "core/zarn_handlers.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_registry.h"
#include "core/zarn_socket.h"
#include "services/zarn_app_clock.h"
#include "services/zarn_timer_app.h"

#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_credentials.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testkit.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <string>
#include <vector>

using namespace corvel_test;
using zarn_test::LogCapture;

namespace {

// The host id becomes the "mac" of every "tres" and the last but one part of the answer topic
// "TimerRsp/<host>/<device>". The random key is stored in SetUp, and request() opens the packs of
// those answers with it.
constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "Rk3vN9wP!m2Zr6Lc";
constexpr char kCan[] = "a4c1380a0b0100"; // model 6036, no timers_max: 5
constexpr char kLimited[] = "cafe00000001";  // model 7002, timers_max 2
constexpr char kCentral[] = "ce0000000001";  // central controller, model 7003, timers_max 1
constexpr char kMesh[] = "fa00000000010a";   // mesh light, 14 characters
constexpr char kNoModel[] = "b00000000001";  // model 9999, not in the settings
// The default action of add(). It appears word for word as "action" in the broadcasts and in the
// Timedat lists the tests compare.
constexpr char kCmd[] = R"({"t":"cmd","opt":["Pow"],"p":[1]})";

// 2024-01-01 is a Monday; 02:00 UTC is 10:00 on the scheduling clock.
constexpr time_t kMonday1000 = 1704074400;
// Atomic because the suite's threads, the timer thread and the concurrency test read the clock
// through test_clock while the test body moves it with at().
std::atomic<time_t> g_now{kMonday1000};
time_t test_clock() { return g_now.load(); }
// The tests install this clock with zarn_app_clock_set_for_test, and install it again after each
// timer_app_reset_for_test. at(2, 10, 5) sets kMonday1000 + 2*86400 + 0*3600 + 5*60, which is
// Wednesday 10:05 on the scheduling clock. Negative days such as -3000 put the clock years back.
const zarn_app_clock_t kTestClock{test_clock, nullptr};
// Minutes and days from Monday 10:00.
void at(int days, int hour, int min) { g_now = kMonday1000 + days * 86400 + (hour - 10) * 3600 + min * 60; }

// Handler of the suite's event loop. Every event the store or the request handler posts is
// recorded here, and take_recorded() returns it once recorded_sync() has let the loop catch up.
int record_handler(zarn_event_loop_t event, void *ctx)
{
    record_event(event, ctx);
    zarn_event_ctx_take(ctx); // the holder is the dispatcher's to delete
    return 0;
}

// Fields of a timer's next execution. The clock starts on Monday 2024-01-01, so mday 1 is that
// Monday, 2 is Tuesday, 3 is Wednesday and 8 is the following Monday.
struct Next {
    int mday, hour, min;
};

// Only day of month, hour and minute are read. The month and year are not compared, so cases must
// stay within January 2024.
Next next_of(const timer_node_t &n) { return {n.date_active_next.tm_mday, n.date_active_next.tm_hour, n.date_active_next.tm_min}; }

// Returns the first timer of the first entry whose id matches. Callers use it only where that
// device holds a single timer.
timer_node_t &only_timer(const char *mac)
{
    for (dev_timer_t &d : timer_app_list.dev_timer_list)
        if (std::string(d.mac) == mac)
            return *d.node.front();
    // Static so the returned reference outlives the call. Every failed lookup shares this one
    // default node, which lets the test keep reading after the failure is recorded.
    static timer_node_t none;
    ADD_FAILURE() << "no timer for " << mac;
    return none;
}

// multi asks for switch-group mode (the central controller uses 1), and limit is the count the
// store may hold for the device. The default of 5 matches what model 6036 gets without a
// timers_max. The tests see these results: 0 added, -2 an id already present, -3 at the limit, -1
// refused input.
int add(const char *mac, int tid, int pday, int hour, int min, const char *cmd = kCmd, int enable = 1,
        int multi = 0, int limit = 5)
{
    return timer_node_Add(&timer_app_list, timer_node_create(tid, pday, hour, min, enable, cmd), mac, multi, limit);
}

// Only the events of one kind, their texts.
std::vector<std::string> texts_of(const std::vector<RecordedEvent> &events, uint32_t kind)
{
    // Events keep the order in which they were recorded, so back() is the latest.
    std::vector<std::string> out;
    for (const RecordedEvent &e : events)
        if (e.event == kind)
            out.push_back(e.what.substr(e.what.find(':') + 1));
    return out;
}

// The suite's event loop dispatches to record_handler, so the store's posts become checkable
// records instead of going out.
class TimerApp : public EventLoopSuite<record_handler> {
protected:
    // The level is set once, before the suite's threads start: they read it as they log.
    static void SetUpTestSuite()
    {
        // Set before the base class starts its threads, so none of them reads the level while it
        // changes.
        zarn_log_level_set(ZARN_LOG_INFO);
        EventLoopSuite<record_handler>::SetUpTestSuite();
    }

    // The order matters. The registry and key come first, then the model settings (refreshed so
    // the limits are known), then an empty store with the test clock, then the devices. Finally
    // the events posted during setup are dropped, so each test starts with none recorded.
    void SetUp() override
    {
        fresh_registry(kHostId);
        product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey);
        zarn_test::TempRoot &root = root_;
        // Model 6036 has no timers_max and gets the default 5, 7002 gets 2 and 7003 gets 1. Model
        // 9999 is absent, so zarn_timer_max_quantity_get returns -1 for it.
        root.write("/data/taldero/data/mid_config.json",
                   R"({"6036":{"type_value":1},"7002":{"type_value":3,"timers_max":2},)"
                   R"("7003":{"type_value":6,"timers_max":1},"8001":{"type_value":4}})");
        ASSERT_EQ(zarn_mid_config_refresh(), 0);
        timer_app_reset_for_test();
        zarn_app_clock_set_for_test(&kTestClock);
        at(0, 10, 0);
        add_subdev(kCan, "6036", DEV_TYPE_CAN, 1, SERVER_REGISTERED, "CanUnitKey000001");
        add_subdev(kLimited, "7002", DEV_TYPE_CAN, 1, SERVER_REGISTERED, "CanUnitKey000002");
        add_subdev(kCentral, "7003", DEV_TYPE_CENTCTRL, 1, SERVER_REGISTERED, "CentralKey000001");
        add_subdev(kMesh, "8001", DEV_TYPE_FASTCON, 1, SERVER_REGISTERED, "MeshKey000000001");
        add_subdev(kNoModel, "9999", DEV_TYPE_CAN, 1, SERVER_REGISTERED, "CanUnitKey000003");
        recorded_sync();
        take_recorded();
    }
    void TearDown() override
    {
        // The store is emptied before the registry, and the next SetUp rebuilds both.
        timer_app_reset_for_test();
        product_registry_reset_for_test();
    }

    // The file tree that mid_config.json is written into for this test.
    zarn_test::TempRoot root_;
};

} // namespace

// ---- next execution ----

TEST_F(TimerApp, NextExecutionFollowsTheDayMaskAndTheTimeOfDay)
{
    // want is the expected next execution. For example, a single timer for 10:00 added at 10:01
    // has passed, so it moves to Tuesday 2 at 10:00, while the same timer added at 10:00 is still
    // due today. A Monday-only timer that has passed moves to Monday 8.
    struct Case {
        const char *what;
        int pday, hour, min; // the timer
        int now_h, now_m;    // added on Monday at
        Next want;
    } cases[] = {
        {"once, this minute", SINGLE, 10, 0, 10, 0, {1, 10, 0}},
        {"once, a minute late", SINGLE, 10, 0, 10, 1, {2, 10, 0}},
        {"only today, passed", MONDAY, 10, 0, 10, 1, {8, 10, 0}},
        {"today and tomorrow, passed", MONDAY | TUESDAY, 10, 0, 10, 1, {2, 10, 0}},
        {"only today, ahead", MONDAY, 23, 59, 10, 0, {1, 23, 59}},
        {"Sunday from Monday", SUNDAY, 6, 30, 10, 0, {7, 6, 30}},
        {"everyday, earlier hour", EVERYDAY, 9, 30, 10, 0, {2, 9, 30}},
    };
    // One id serves every case, because the store is emptied before each case and the id never
    // meets itself.
    int tid = 1;
    for (const Case &c : cases) {
        // A fresh store per case keeps only_timer looking at this case's timer alone. The clock is
        // installed again right after the reset.
        timer_app_reset_for_test();
        zarn_app_clock_set_for_test(&kTestClock);
        at(0, c.now_h, c.now_m);
        ASSERT_EQ(add(kCan, tid, c.pday, c.hour, c.min), 0) << c.what;
        const Next n = next_of(only_timer(kCan));
        EXPECT_EQ(n.mday, c.want.mday) << c.what;
        EXPECT_EQ(n.hour, c.want.hour) << c.what;
        EXPECT_EQ(n.min, c.want.min) << c.what;
    }
}

// New York is set as the machine's zone. At 02:00 UTC that zone reads Sunday evening, yet the
// timer must still be due Monday 1 at 10:00, as on the UTC+8 clock.
TEST_F(TimerApp, TheScheduleIsUtcPlusEightWhateverTheMachinesZone)
{
    const char *old = getenv("TZ");
    // Copied before setenv, since the string getenv returned can change along with the
    // environment.
    std::string saved = old != nullptr ? old : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    at(0, 10, 0);
    ASSERT_EQ(add(kCan, 1, SINGLE, 10, 0), 0);
    const Next n = next_of(only_timer(kCan));
    EXPECT_EQ(n.mday, 1);
    EXPECT_EQ(n.hour, 10);
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Applies the restored zone to the C library's time functions.
    tzset();
}

// ---- firing ----

TEST_F(TimerApp, AWeeklyTimerFiresOnceAMinuteThenMovesToItsNextDay)
{
    // Days MONDAY|WEDNESDAY at 10:05, id 7, with a two-member action, so the command sent can be
    // compared whole.
    ASSERT_EQ(add(kCan, 7, MONDAY | WEDNESDAY, 10, 5, R"({"t":"cmd","opt":["Pow","SetTem"],"p":[1,24]})"), 0);
    LogCapture log;
    // One minute early: the pass must send nothing.
    at(0, 10, 4); // not yet
    timer_node_refresh(&timer_app_list);
    EXPECT_FALSE(log.contains("operate command"));

    at(0, 10, 5);
    timer_node_refresh(&timer_app_list);
    // A pass every 20 s reaches the same minute more than once. The second pass at 10:05 must not
    // fire again, so the count stays 1.
    at(0, 10, 5);
    timer_node_refresh(&timer_app_list); // the second pass of the minute
    EXPECT_EQ(count_of(log.text(), "operate command:"), 1u) << log.text();
    // The fired command is the action with "mac", "sub" and "mid" appended. For a CAN unit, "mac"
    // and "sub" are both its id and "mid" is its model.
    const std::string sent = R"({"t":"cmd","opt":["Pow","SetTem"],"p":[1,24],"mac":")" + std::string(kCan) +
                             R"(","sub":")" + kCan + R"(","mid":"6036"})";
    EXPECT_TRUE(log.contains("operate command:" + sent)) << log.text();
    // Through the device control: the unit's command buffer holds it.
    EXPECT_EQ(field(product_get_subdev_form_host(kCan), &zarn_subdev_list_t::binCmd), sent);
    // After Monday's firing, the next day in the mask is Wednesday the 3rd, at the same time.
    Next n = next_of(only_timer(kCan));
    EXPECT_EQ(n.mday, 3); // Wednesday
    EXPECT_EQ(n.hour, 10);
    EXPECT_EQ(n.min, 5);

    // Firing on Wednesday wraps the mask to the following Monday, the 8th.
    at(2, 10, 5);
    timer_node_refresh(&timer_app_list);
    n = next_of(only_timer(kCan));
    EXPECT_EQ(n.mday, 8); // the following Monday

    // The list went out after each firing; a weekly timer stays enabled.
    recorded_sync();
    const std::vector<RecordedEvent> ev = take_recorded();
    const std::vector<std::string> infos = texts_of(ev, EVENT_TIMER_INFO);
    // One Timedat list per firing: Monday and Wednesday. As the list prints it, the mask is 10;
    // MONDAY alone prints as 2 (see the Timedat check of IdsLimitsAndDeviceKinds).
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_NE(infos.back().find(R"("timeid":7,"action":{"t":"cmd","opt":["Pow","SetTem"],"p":[1,24]},"mday":10,)"
                                R"("hour":10,"min":5,"enable":1)"),
              std::string::npos)
        << infos.back();
    // A weekly firing changes nothing in the timer, so no UpdateTiming goes out.
    EXPECT_TRUE(texts_of(ev, EVENT_TIMER_BROADCAST).empty());
}

TEST_F(TimerApp, AOnceTimerFiresOnceIsDisabledAndAnnounced)
{
    ASSERT_EQ(add(kCan, 3, SINGLE, 10, 1), 0);
    LogCapture log;
    at(0, 10, 1);
    timer_node_refresh(&timer_app_list);
    // Tuesday at the same minute would match an everyday timer, but this one was disabled by its
    // own firing.
    at(1, 10, 1); // the same minute a day later: disabled, nothing more
    timer_node_refresh(&timer_app_list);
    EXPECT_EQ(count_of(log.text(), "operate command:"), 1u);
    EXPECT_EQ(only_timer(kCan).enable, 0);
    recorded_sync();
    const std::vector<RecordedEvent> ev = take_recorded();
    const std::vector<std::string> updates = texts_of(ev, EVENT_TIMER_BROADCAST);
    ASSERT_EQ(updates.size(), 1u);
    // The broadcast reports the disabled timer as an UpdateTiming, with a single timer's mask
    // printed as 0.
    EXPECT_EQ(updates[0], std::string(R"({"t":"UpdateTiming","mac":")") + kCan +
                              R"(","timeid":3,"mday":0,"hour":10,"min":1,"enable":0,"action":)" + kCmd + "}");
    const std::vector<std::string> infos = texts_of(ev, EVENT_TIMER_INFO);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_NE(infos[0].find(R"("enable":0)"), std::string::npos);
}

TEST_F(TimerApp, DisabledGoneAndBrokenTimersSendNothing)
{
    LogCapture log;
    // Disabled: never fires; enabling it again schedules it.
    ASSERT_EQ(add(kCan, 1, EVERYDAY, 10, 2, kCmd, 0), 0);
    at(0, 10, 2);
    timer_node_refresh(&timer_app_list);
    EXPECT_FALSE(log.contains("operate command"));
    // The clock goes back to 10:00 before the update, so the re-enabled timer is scheduled for
    // 10:02 today and fires at the next pass rather than tomorrow.
    at(0, 10, 0);
    ASSERT_EQ(timer_node_Modify(&timer_app_list, kCan, 1, EVERYDAY, 10, 2, 1, kCmd, 0), 0);
    at(0, 10, 2);
    timer_node_refresh(&timer_app_list);
    EXPECT_EQ(count_of(log.text(), "operate command:"), 1u);

    // A device that left the registry: nothing sent, still moved on.
    ASSERT_EQ(add(kLimited, 1, EVERYDAY, 11, 0, kCmd, 1, 0, 2), 0);
    product_delete_subdev_form_host(kLimited);
    at(0, 11, 0);
    timer_node_refresh(&timer_app_list);
    EXPECT_TRUE(log.contains(std::string("[") + kLimited + "]haven't this device in devilist"));
    // The firing is skipped, yet the next execution still moves to Tuesday, so the pass does not
    // retry the missing device every 20 s.
    EXPECT_EQ(next_of(only_timer(kLimited)).mday, 2);
    EXPECT_EQ(count_of(log.text(), "operate command:"), 1u);
}

// The 14-character id is cut to its first 12, "fa0000000001", for both "mac" and "sub".
TEST_F(TimerApp, AMeshLightIsAddressedByItsTwelveCharacterMeshAddress)
{
    ASSERT_EQ(add(kMesh, 1, EVERYDAY, 10, 0), 0);
    LogCapture log;
    // The clock is still at SetUp's 10:00, so the everyday 10:00 timer fires at this pass.
    timer_node_refresh(&timer_app_list);
    EXPECT_TRUE(log.contains(R"("mac":"fa0000000001","sub":"fa0000000001","mid":"8001"})")) << log.text();
}

// ---- the store ----

TEST_F(TimerApp, IdsLimitsAndDeviceKinds)
{
    EXPECT_EQ(zarn_timer_max_quantity_get("6036"), 5);
    EXPECT_EQ(zarn_timer_max_quantity_get("7002"), 2);
    EXPECT_EQ(zarn_timer_max_quantity_get("9999"), -1);
    EXPECT_EQ(zarn_timer_max_quantity_get(nullptr), -1);

    EXPECT_EQ(add(kLimited, 1, EVERYDAY, 8, 0, kCmd, 1, 0, 2), 0);
    // Same id twice gives -2, a third id at limit 2 gives -3, and limit 0 gives -1.
    EXPECT_EQ(add(kLimited, 1, EVERYDAY, 9, 0, kCmd, 1, 0, 2), -2);
    EXPECT_EQ(add(kLimited, 2, EVERYDAY, 9, 0, kCmd, 1, 0, 2), 0);
    EXPECT_EQ(add(kLimited, 3, EVERYDAY, 9, 0, kCmd, 1, 0, 2), -3);
    EXPECT_EQ(add(kLimited, 4, EVERYDAY, 9, 0, kCmd, 1, 0, 0), -1);
    // A device entry keeps its kind.
    EXPECT_EQ(add(kLimited, 5, EVERYDAY, 9, 0, R"({"opt":["Sw1"],"p":[1]})", 1, 1, 2), -1);
    EXPECT_EQ(add(nullptr, 6, EVERYDAY, 9, 0), -1);
    // 17 characters, one more than the longest id the store accepts.
    EXPECT_EQ(add("0123456789abcdef0", 6, EVERYDAY, 9, 0), -1); // longer than an id
    // timer_node_create gives no node for a mask of PDAY_MAX or more, a negative mask, or no
    // action.
    EXPECT_FALSE(timer_node_create(1, PDAY_MAX, 0, 0, 1, kCmd));
    EXPECT_FALSE(timer_node_create(1, -1, 0, 0, 1, kCmd));
    EXPECT_FALSE(timer_node_create(1, EVERYDAY, 0, 0, 1, nullptr));

    // Delete: unknown ids and devices are no error; a freed place takes a new timer.
    EXPECT_EQ(timer_app_delete(&timer_app_list, kLimited, 99, 0), 0);
    EXPECT_EQ(timer_app_delete(&timer_app_list, "nobody", 1, 0), 0);
    EXPECT_EQ(timer_app_delete(&timer_app_list, nullptr, 1, 0), -1);
    EXPECT_EQ(timer_app_delete(&timer_app_list, kLimited, 1, 0), 0);
    // Id 3 was refused with -3 above, and fits now that id 1 has been deleted.
    EXPECT_EQ(add(kLimited, 3, EVERYDAY, 9, 0, kCmd, 1, 0, 2), 0);

    // Modify: only an existing timer, only a legal mask (the timer then unchanged).
    EXPECT_EQ(timer_node_Modify(&timer_app_list, kLimited, 42, EVERYDAY, 1, 1, 1, kCmd, 0), -1);
    // A rejected mask leaves timer 3 unchanged; the list below shows only the later, accepted
    // update.
    EXPECT_EQ(timer_node_Modify(&timer_app_list, kLimited, 3, PDAY_MAX, 1, 1, 1, kCmd, 0), -1);
    ASSERT_EQ(timer_node_Modify(&timer_app_list, kLimited, 3, MONDAY, 12, 30, 1, R"({"opt":["Pow"],"p":[0]})", 0),
              0);
    // Timers are listed in the order they were added (2 before 3). The actions are stored as
    // given: an update with no "t" keeps none. EVERYDAY prints as 127.
    const std::string list = timer_app_list_get_Timedat(&timer_app_list).value_or("");
    EXPECT_EQ(list, std::string(R"({"t":"Timedat","list":[{"mac":")") + kLimited +
                        R"(","timeid":2,"action":{"t":"cmd","opt":["Pow"],"p":[1]},"mday":127,"hour":9,"min":0,)"
                        R"("enable":1},{"mac":")" +
                        kLimited + R"(","timeid":3,"action":{"opt":["Pow"],"p":[0]},"mday":2,"hour":12,"min":30,)"
                                   R"("enable":1}]})");
}

TEST_F(TimerApp, SwitchGroupsOfACentralControllerHaveTheirOwnIdsAndLimits)
{
    const char *sw1 = R"({"t":"cmd","opt":["Sw1"],"p":[1]})";
    const char *sw2 = R"({"t":"cmd","opt":["Pow","Sw2"],"p":[1,0]})";
    // The switch name comes back with its closing quote. An opt with no switch entry, or an opt
    // that is not an array, gives an empty name.
    EXPECT_EQ(get_timer_node_switch_name(sw2), "Sw2\"");
    EXPECT_EQ(get_timer_node_switch_name(R"({"opt":["Pow"]})"), "");
    EXPECT_EQ(get_timer_node_switch_name(R"({"opt":"Sw1"})"), "");

    EXPECT_EQ(add(kCentral, 1, EVERYDAY, 7, 0, sw1, 1, 1, 1), 0);
    EXPECT_EQ(add(kCentral, 1, EVERYDAY, 7, 0, sw2, 1, 1, 1), 0);  // the same id in another group
    // Sw1's group already holds one timer, which is the limit of 1, so a second id there gives -3.
    EXPECT_EQ(add(kCentral, 2, EVERYDAY, 7, 0, sw1, 1, 1, 1), -3); // the group's own limit
    EXPECT_EQ(add(kCentral, 1, EVERYDAY, 7, 0, sw1, 1, 1, 1), -2);
    EXPECT_EQ(add(kCentral, 3, EVERYDAY, 7, 0, kCmd, 1, 1, 1), -1); // no switch named
    EXPECT_EQ(add(kCentral, 3, EVERYDAY, 7, 0, sw1, 1, 0, 1), -1);  // not as a plain device

    // An update must name the timer's own switch.
    EXPECT_EQ(timer_node_Modify(&timer_app_list, kCentral, 1, EVERYDAY, 8, 0, 1, R"({"opt":["Sw3"],"p":[1]})", 1),
              -1);
    EXPECT_EQ(timer_node_Modify(&timer_app_list, kCentral, 1, EVERYDAY, 8, 0, 1, sw2, 1), 0);
    // Delete takes the first group's timer with that id, then the next.
    EXPECT_EQ(timer_app_delete(&timer_app_list, kCentral, 1, 1), 0);
    std::string list = timer_app_list_get_Timedat(&timer_app_list).value_or("");
    EXPECT_EQ(count_of(list, R"("timeid":1)"), 1u);
    EXPECT_NE(list.find(R"("opt":["Pow","Sw2"])"), std::string::npos) << list;
    // Sw1's group is empty again, so id 2 fits its limit of 1. The next delete of id 1 then
    // removes Sw2's.
    EXPECT_EQ(add(kCentral, 2, EVERYDAY, 7, 0, sw1, 1, 1, 1), 0); // the group had room again
    EXPECT_EQ(timer_app_delete(&timer_app_list, kCentral, 1, 1), 0);

    // Emptying keeps the entry and its kind; the list is posted with no timer left.
    take_recorded();
    EXPECT_EQ(zarn_timer_app_empty(kCentral), 0);
    // Emptying leaves the entry in place: the count stays 1, the list is empty, and the entry is
    // still switch-grouped, so a plain add gives -1.
    EXPECT_EQ(timer_app_list.dev_timer_count, 1);
    EXPECT_EQ(timer_app_list_get_Timedat(&timer_app_list).value_or(""), R"({"t":"Timedat","list":[]})");
    EXPECT_EQ(add(kCentral, 9, EVERYDAY, 7, 0, sw1, 1, 0, 1), -1);
    recorded_sync();
    const std::vector<std::string> infos = texts_of(take_recorded(), EVENT_TIMER_INFO);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], R"({"t":"Timedat","list":[]})");
}

TEST_F(TimerApp, RefreshAllAndAnEmptyList)
{
    LogCapture log;
    // An empty store yields no list at all, not an empty one, and logs that it is empty.
    EXPECT_FALSE(timer_app_list_get_Timedat(&timer_app_list));
    EXPECT_TRUE(log.contains("list is empty"));
    EXPECT_EQ(timer_execute_time_refresh_all(&timer_app_list), -1);
    EXPECT_EQ(timer_execute_time_refresh_all(nullptr), -1);
    // With no entry for "nobody" there is nothing to empty or post, and the call still returns 0.
    EXPECT_EQ(zarn_timer_app_empty("nobody"), 0); // nothing posted: no entry
    EXPECT_EQ(zarn_timer_app_empty(nullptr), -1);

    // Added before the clock was right, moved when it is.
    at(-3000, 10, 0);
    ASSERT_EQ(add(kCan, 1, SINGLE, 9, 0), 0);
    at(0, 10, 0);
    // Recomputes from the current clock: 9:00 has passed today, so the timer moves to Tuesday the
    // 2nd. This refresh posts no list.
    ASSERT_EQ(timer_execute_time_refresh_all(&timer_app_list), 0);
    EXPECT_EQ(next_of(only_timer(kCan)).mday, 2);
    recorded_sync();
    EXPECT_TRUE(texts_of(take_recorded(), EVENT_TIMER_INFO).empty());
}

// ---- the timer messages ----

namespace {

// rc is the handler's result, topic is where its answer would go, inner is the opened "tres", and
// key is the key level of the answer.
struct Answer {
    int rc;
    std::string topic;
    std::string inner; // the "tres" payload, opened with the host random key
    aes_key_t key;
};

// The request_data_t is default-built, so link and key level are whatever its defaults are.
// APlainPacketFromTheLanChangesNoTimer sets them explicitly.
Answer request(const std::string &message, const zarn_subdev_ref &from)
{
    zarn_json_ptr root(cJSON_Parse(message.c_str()));
    EXPECT_TRUE(root) << message;
    request_data_t data;
    const int rc = request_handle_time(root.get(), &data, from);
    // The topic is read right after the handler, which is what sets it for this answer.
    Answer a{rc, uds_send_topic_get(), "", data.rsp_key};
    zarn_json_ptr env(cJSON_ParseWithLength(data.rsp_data, data.rsp_size));
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
    // Without a pack, inner stays empty, and ATypeInAnotherCaseIsRefusedUnanswered relies on that.
    if (pack != nullptr)
        a.inner = zarn_aes_decrypt_str(kRandomKey, pack).value_or("<does not open>");
    return a;
}

// The expected opened answer: the host's id with empty "sub" and "mid" around the plaintext
// "tres". Its trailing newline is part of every opened pack in these tests.
std::string tres(int r, int tid, const std::string &mac)
{
    return std::string(R"({"mac":")") + kHostId + R"(","sub":"","mid":"","plaintext":{"t":"tres","r":)" +
           std::to_string(r) + R"(,"timeid":)" + std::to_string(tid) + R"(,"mac":")" + mac + "\"}}\n";
}

// rest must begin with a comma. An empty rest leaves only "t", "mac" and "timeid", which is all a
// delete needs.
std::string timing(const char *t, const char *mac, int tid, const std::string &rest)
{
    return std::string(R"({"t":")") + t + R"(","mac":")" + mac + R"(","timeid":)" + std::to_string(tid) + rest + "}";
}

} // namespace

TEST_F(TimerApp, TimerMessagesAreAnsweredWithTheirCodes)
{
    // Mask 31, so the stored timer prints "mday":31.
    const std::string full = R"(,"mday":31,"hour":7,"min":0,"action":{"t":"cmd","opt":["Pow"],"p":[1]},"enable":1)";
    // Every message comes from kLimited. The expected topic always names kLimited, even when the
    // message's mac is kNoModel or unregistered, so the topic follows the requester.
    zarn_subdev_ref requester = product_get_subdev_form_host(kLimited);
    struct Case {
        const char *what;
        std::string message;
        // Codes seen here: 200 done, 501 the same id again, 503 the model's limit, 500 any bad or
        // unknown input. A delete of a missing timer still gets 200 and posts.
        int r;
        int tid;
        const char *mac;
        bool posted; // broadcast and list
    } cases[] = {
        {"add", timing("AddTiming", kLimited, 3, full), 200, 3, kLimited, true},
        {"the same id again", timing("AddTiming", kLimited, 3, full), 501, 3, kLimited, false},
        {"day mask 128", timing("AddTiming", kLimited, 4, R"(,"mday":128,"hour":7,"min":0,"action":{},"enable":1)"),
         500, 4, kLimited, false},
        {"a member missing", timing("AddTiming", kLimited, 4, R"(,"mday":1,"hour":7,"action":{},"enable":1)"), 500,
         4, kLimited, false},
        {"a member of the wrong kind",
         timing("AddTiming", kLimited, 4, R"(,"mday":"1","hour":7,"min":0,"action":{},"enable":1)"), 500, 4,
         kLimited, false},
        {"second", timing("AddTiming", kLimited, 4, full), 200, 4, kLimited, true},
        {"at the model's limit", timing("AddTiming", kLimited, 5, full), 503, 5, kLimited, false},
        {"a model without settings", timing("AddTiming", kNoModel, 1, full), 500, 1, kNoModel, false},
        {"an unregistered device", timing("AddTiming", "0a0b0c0d0e0f", 1, full), 500, 1, "0a0b0c0d0e0f", false},
        {"no timeid", R"({"t":"AddTiming","mac":"cafe00000001"})", 500, -1, kLimited, false},
        {"update", timing("UpdateTiming", kLimited, 3, full), 200, 3, kLimited, true},
        {"update of no timer", timing("UpdateTiming", kLimited, 9, full), 500, 9, kLimited, false},
        {"delete of no timer", timing("DeleteTiming", kLimited, 9, ""), 200, 9, kLimited, true},
        {"delete", timing("DeleteTiming", kLimited, 3, ""), 200, 3, kLimited, true},
    };
    for (const Case &c : cases) {
        // Each case counts only its own posts.
        take_recorded();
        const Answer a = request(c.message, requester);
        EXPECT_EQ(a.rc, 0) << c.what;
        EXPECT_EQ(a.key, AES_KEY_TYPE_NONE) << c.what;
        EXPECT_EQ(a.topic, std::string("TimerRsp/") + kHostId + "/" + kLimited) << c.what;
        EXPECT_EQ(a.inner, tres(c.r, c.tid, c.mac)) << c.what;
        recorded_sync();
        const std::vector<RecordedEvent> ev = take_recorded();
        const std::vector<std::string> broadcasts = texts_of(ev, EVENT_TIMER_BROADCAST);
        const std::vector<std::string> infos = texts_of(ev, EVENT_TIMER_INFO);
        EXPECT_EQ(broadcasts.size(), c.posted ? 1u : 0u) << c.what;
        EXPECT_EQ(infos.size(), c.posted ? 1u : 0u) << c.what;
        if (c.posted && !broadcasts.empty()) {
            zarn_json_ptr sent(cJSON_Parse(c.message.c_str()));
            // The broadcast is the request itself as zarn_json_print prints it.
            EXPECT_EQ(broadcasts[0], zarn_json_print(sent.get())) << c.what;
        }
    }
    // After the last delete the device's list is empty but still published.
    EXPECT_EQ(timer_app_list_get_Timedat(&timer_app_list).value_or(""),
              std::string(R"({"t":"Timedat","list":[{"mac":")") + kLimited +
                  R"(","timeid":4,"action":{"t":"cmd","opt":["Pow"],"p":[1]},"mday":31,"hour":7,"min":0,"enable":1}]})");
}

TEST_F(TimerApp, TimesOutsideTheirRangeCountAsMissing)
{
    zarn_subdev_ref requester = product_get_subdev_form_host(kLimited);
    const std::string stored = timing("AddTiming", kLimited, 3, R"(,"mday":1,"hour":7,"min":0,"action":{},"enable":1)");
    // Timer 3 is stored first so the updates below have a timer to aim at, and the final list can
    // show that they changed nothing.
    ASSERT_EQ(request(stored, requester).inner, tres(200, 3, kLimited));
    recorded_sync();
    const char *members = "json_mday json_hour json_min json_action json_enable is null";
    const struct {
        const char *what;
        std::string message;
        // -1 when the timer id itself is out of range. The answer then carries no usable id.
        int tid; // in the answer
        const char *warning;
    } cases[] = {
        {"hour 24", timing("AddTiming", kLimited, 4, R"(,"mday":1,"hour":24,"min":0,"action":{},"enable":1)"), 4,
         members},
        {"hour -1", timing("AddTiming", kLimited, 4, R"(,"mday":1,"hour":-1,"min":0,"action":{},"enable":1)"), 4,
         members},
        {"min 60", timing("AddTiming", kLimited, 4, R"(,"mday":1,"hour":7,"min":60,"action":{},"enable":1)"), 4,
         members},
        {"enable 2", timing("AddTiming", kLimited, 4, R"(,"mday":1,"hour":7,"min":0,"action":{},"enable":2)"), 4,
         members},
        {"a day mask past an int",
         timing("AddTiming", kLimited, 4, R"(,"mday":4294967297,"hour":7,"min":0,"action":{},"enable":1)"), 4,
         members},
        {"an update to minute 60", timing("UpdateTiming", kLimited, 3, R"(,"mday":1,"hour":7,"min":60,"action":{},"enable":1)"),
         3, members},
        {"an update to enable 1e10",
         timing("UpdateTiming", kLimited, 3, R"(,"mday":1,"hour":7,"min":0,"action":{},"enable":1e10)"), 3, members},
        {"a timer id past an int",
         std::string(R"({"t":"AddTiming","mac":")") + kLimited +
             R"(","timeid":1e10,"mday":1,"hour":7,"min":0,"action":{},"enable":1})",
         -1, "json_mac or json_tid is null"},
        {"a deletion of timer id -1e19", std::string(R"({"t":"DeleteTiming","mac":")") + kLimited + R"(","timeid":-1e19})",
         -1, "json_mac or json_tid is null"},
    };
    for (const auto &c : cases) {
        take_recorded();
        LogCapture log;
        const Answer a = request(c.message, requester);
        EXPECT_EQ(a.rc, 0) << c.what;
        EXPECT_EQ(a.inner, tres(500, c.tid, kLimited)) << c.what;
        EXPECT_TRUE(log.contains(c.warning)) << c.what << "\n" << log.text();
        recorded_sync();
        // A refused request posts no broadcast.
        EXPECT_TRUE(texts_of(take_recorded(), EVENT_TIMER_BROADCAST).empty()) << c.what;
    }
    // The stored timer is as it was added.
    EXPECT_EQ(timer_app_list_get_Timedat(&timer_app_list).value_or(""),
              std::string(R"({"t":"Timedat","list":[{"mac":")") + kLimited +
                  R"(","timeid":3,"action":{},"mday":1,"hour":7,"min":0,"enable":1}]})");
}

TEST_F(TimerApp, ATypeInAnotherCaseIsRefusedUnanswered)
{
    LogCapture log;
    const Answer a = request(R"({"t":"addtiming","mac":"cafe00000001","timeid":1})",
                             product_get_subdev_form_host(kLimited));
    // A "t" in another case is not treated as a timer message: -1, no answer built, and a warning
    // naming the type.
    EXPECT_EQ(a.rc, -1);
    EXPECT_TRUE(a.inner.empty());
    EXPECT_TRUE(log.contains("t is illegel,addtiming"));
}

TEST_F(TimerApp, APlainPacketFromTheLanChangesNoTimer)
{
    const std::string add = timing("AddTiming", kLimited, 1, R"(,"mday":1,"hour":7,"min":0,"action":{},"enable":1)");
    struct Case {
        const char *what;
        connect_type_t link;
        uint8_t level;
        bool refused;
    } cases[] = {
        {"plain over UDP", SOCKET_CONNECT_TYPE_UDP, AES_KEY_TYPE_NONE, true},
        {"plain over TCP", SOCKET_CONNECT_TYPE_TCP, AES_KEY_TYPE_NONE, true},
        {"an envelope over UDP", SOCKET_CONNECT_TYPE_UDP, AES_KEY_TYPE_RANDOM, false},
        {"a frame of the local bus", SOCKET_CONNECT_TYPE_UDS, AES_KEY_TYPE_NONE, false},
    };
    for (const Case &c : cases) {
        timer_app_reset_for_test();
        LogCapture log;
        zarn_json_ptr root(cJSON_Parse(add.c_str()));
        request_data_t data;
        // link and key_level are what the checks test. A plain packet over UDP or TCP is refused,
        // while an envelope over UDP and a plain frame of the local bus are handled.
        data.link = c.link;
        data.key_level = c.level;
        const int rc = request_handle_time(root.get(), &data, product_get_subdev_form_host(kLimited));
        EXPECT_EQ(rc, c.refused ? -1 : 0) << c.what;
        // A refusal writes no answer.
        EXPECT_EQ(data.rsp_size == 0, c.refused) << c.what;
        EXPECT_EQ(log.contains("AddTiming without envelope from the LAN, refused"), c.refused) << c.what;
        // The store was emptied at the top of the case, so one timer means the add went through.
        EXPECT_EQ(timer_app_list.dev_timer_count, c.refused ? 0 : 1) << c.what;
    }
}

TEST_F(TimerApp, TheStoreHoldsUnderConcurrentUse)
{
    // The request engine, the event layer, the timer thread and the clock calibration reach the
    // store at once; every count must still match what is listed. The timers are set for an hour
    // that never comes (none fires) and few lists are posted: the event loop takes 50 ms each.
    ASSERT_EQ(add(kLimited, 1, EVERYDAY, 25, 0, kCmd, 1, 0, 2), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([] {
        for (int i = 0; i < 400; ++i) {
            // Ids 0 to 6 against a limit of 5: some adds return -3 and some deletes find nothing.
            // The results are ignored; only the final counts are checked.
            add(kCan, i % 7, EVERYDAY, 25, 0);
            timer_app_delete(&timer_app_list, kCan, (i + 3) % 7, 0);
        }
    });
    threads.emplace_back([] {
        for (int i = 0; i < 400; ++i)
            timer_node_Modify(&timer_app_list, kLimited, 1, EVERYDAY, 25, 0, i % 2, kCmd, 0);
    });
    // Emptying keeps kCan's entry while the first thread keeps adding to it.
    threads.emplace_back([] {
        for (int i = 0; i < 10; ++i)
            zarn_timer_app_empty(kCan);
    });
    threads.emplace_back([&stop] {
        while (!stop.load()) {
            timer_node_refresh(&timer_app_list);
            timer_execute_time_refresh_all(&timer_app_list);
            timer_app_list_get_Timedat(&timer_app_list);
        }
    });
    // Every writer is joined before the reader is told to stop, so the reader runs for the whole
    // of the writing.
    for (size_t i = 0; i + 1 < threads.size(); ++i)
        threads[i].join();
    stop = true;
    threads.back().join();

    // Holding the store's lock means the counts are read in one consistent state.
    std::lock_guard<std::mutex> lk(timer_app_list.oper_lock);
    // Each count must match the list it counts, and no device may hold more timers than its limit.
    EXPECT_EQ(timer_app_list.dev_timer_count, static_cast<int>(timer_app_list.dev_timer_list.size()));
    for (const dev_timer_t &d : timer_app_list.dev_timer_list) {
        EXPECT_EQ(d.timer_count, static_cast<int>(d.node.size())) << d.mac;
        EXPECT_LE(d.timer_count, d.timers_max) << d.mac;
    }
}

// Last in this program: the timer thread it starts stays for the rest of the process.
TEST_F(TimerApp, TheFirstClockCalibrationMovesEveryTimer)
{
    zarn_test::use_stub_bin();
    // Starts the timer thread, which then stays for the rest of the process.
    server_timer_app();
    // Added on a clock years behind: due on a day long past.
    at(-3000, 10, 0);
    ASSERT_EQ(add(kCan, 1, SINGLE, 9, 0), 0);
    // Kept only to show in the failure message where the timer stood before the calibration.
    const int stale = next_of(only_timer(kCan)).mday;
    at(0, 10, 0);
    // The calibration state is set to 0 first, so this call is taken as the first calibration, the
    // one that moves every timer.
    product_set_time_calibration(0);
    // The time given matches at(0, 10, 0) on the scheduling clock. The 9:00 timer then moves to
    // Tuesday the 2nd, as timer_execute_time_refresh_all did in RefreshAllAndAnEmptyList.
    ASSERT_EQ(product_systime_calibrate(0, "2024-01-01 10:00:00"), 0);
    EXPECT_EQ(next_of(only_timer(kCan)).mday, 2) << "was " << stale;
    product_set_time_calibration(0);
}
