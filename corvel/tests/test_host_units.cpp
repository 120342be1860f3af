// The host's own services without a broker: the host status record and when it is pushed, the
// run information, the host commands, the host service requests of the mini program and the
// app service, the status upload, the multi-channel switches and the device check's pieces.
// What the publishers put on the bus is read back from their log lines and opened with the
// host random key; events go to a recording loop.
#include "bus/zarn_uds.h"
#include "bus/zarn_uds_host.h"
#include "bus/zarn_uds_room.h"
#include "core/device_handle.h"
#include "core/zarn_dev_check.h"
#include "core/zarn_dev_monitor.h"
#include "core/zarn_dispatch.h"
#include "core/zarn_handlers.h"
#include "core/zarn_host_cmd.h"
#include "core/zarn_host_service.h"
#include "core/zarn_host_status.h"
#include "core/zarn_miniapp.h"
#include "core/zarn_registry.h"
#include "core/zarn_send_handles.h"
#include "core/zarn_subdev_ctrl.h"
#include "mesh/fastcon_main.h"
#include "services/zarn_app_clock.h"
#include "services/zarn_backend.h"
#include "services/zarn_file.h"
#include "services/zarn_sd_service.h"
#include "services/zarn_timer_app_restart.h"

#include "corvel_testkit.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testkit.h"
#include "zarn_utils.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace std::chrono_literals;
using corvel_test::add_subdev;
using corvel_test::count_of;
using corvel_test::Published;
using corvel_test::RecordedEvent;
using zarn_test::LogCapture;

namespace {

// The host's id serves as the "sub" of every host command built below and as the suffix of the
// host's own status topic; a command whose "sub" differs from it is refused as not meant for this
// host.
constexpr char kHostId[] = "02005e1020309876";
// SetUp writes this key into the box parameters before the box starts, so the publishers seal with
// it and published() can open every captured message; the mini program is also registered with it,
// which is why its replies read back in plain text.
constexpr char kRandomKey[] = "Hk7vN9wP!m2Zr6Lq";
// SetUp writes this user and the password below into the box parameters; the login-information
// request must hand exactly these two back, so changing either means changing the expected answer
// too.
constexpr char kMqttUser[] = "hostUser";
constexpr char kMqttPsw[] = "Mq_Test_Psw_0042";
// The private key of registered LAN devices and of the lighting gateway; requests forwarded to
// them are sealed with it, not with the random key, so they must be opened with it.
constexpr char kDevKey[] = "DevKey0123456789";

// Syncing first lets the recording loop deliver events that were posted but not yet handled, so a
// test sees everything its call caused; draining also empties the record, so the next call starts
// from nothing.
std::vector<RecordedEvent> take_events()
{
    corvel_test::recorded_sync();
    return corvel_test::take_recorded();
}

// Keeps the recorded order and returns only each event's text, such as "dev:<mac>" or "num:1", so
// expectations can be written as plain string lists.
std::vector<std::string> events_of(const std::vector<RecordedEvent> &all, uint32_t event)
{
    std::vector<std::string> out;
    for (const RecordedEvent &e : all)
        if (e.event == event)
            out.push_back(e.what);
    return out;
}

// Returns every publication on the exact topic found in the captured log, each opened with the
// host random key; an empty vector means nothing was published, and callers compare sizes to prove
// "exactly once".
std::vector<Published> published(const LogCapture &log, const std::string &topic)
{
    return corvel_test::all_published_on(log.text(), topic, kRandomKey);
}


// A member of the record {"opt","p"} (or {"cols","dat"}) printed unformatted.
std::string value_of(const cJSON *record, const char *name)
{
    // The command form {"opt","p"} is tried first; the status form {"cols","dat"} is used only
    // when "opt" is absent, so one helper reads both the built record and the published one.
    const cJSON *names = cJSON_GetObjectItem(record, "opt");
    const cJSON *values = cJSON_GetObjectItem(record, "p");
    if (names == nullptr) {
        names = cJSON_GetObjectItem(record, "cols");
        values = cJSON_GetObjectItem(record, "dat");
    }
    const int at = array_contains_string(names, name);
    return at < 0 ? "<absent>" : zarn_json_print(cJSON_GetArrayItem(values, at));
}

// The 21 names of the host status record in the order the record must hold them; "opToken" goes in
// at index 8, between "BindResult" and "ipv4", and "restore_id" is appended when it is asked for.
const std::vector<std::string> kRecordNames = {
    "mac",       "hid",          "ver",          "mid",    "vender",        "active",
    "scenelock", "BindResult",   "ipv4",         "soVer",  "sdCap",         "can",
    "unit",      "net",          "systemStatus", "cloud_backup_sw", "cloud_backup_time", "restart_timer_sw",
    "restart_timer_time", "restart_interval", "restore_download"};

// Replies meant for the mini program are stored as its device data, so this is where the tests
// read a handler's answer.
std::string dev_data(const zarn_subdev_ref &dev) { return product_subdev_get_data(dev); }

// The copy is made inside the access callback, so the hid is read while the registry entry is held
// and not through a reference that outlives it.
std::string hid_of(const zarn_subdev_ref &dev)
{
    std::string hid;
    zarn_subdev_access(dev, [&hid](zarn_subdev_list_t &d) { hid = d.hid; });
    return hid;
}

// Built on a recording loop: events posted by the code under test are recorded rather than
// dispatched, so a test sees what would be triggered without anything running it.
class HostUnits : public corvel_test::EventLoopSuite<corvel_test::recording_loop_cb> {
protected:
    // Every module keeps state between calls, so each one is reset here; this keeps the tests
    // independent of their order.
    void SetUp() override
    {
        // The parameters must be on disk before start(), which reads them.
        corvel_test::write_box_params(box_.root, kRandomKey, kMqttUser, kMqttPsw);
        ASSERT_EQ(box_.start(), 0);
        corvel_test::fresh_registry(kHostId);
        device_handle_reset_for_test();
        zarn_uds_host_reset_for_test();
        zarn_miniapp_reset_for_test();
        zarn_backend_reset_for_test();
        zarn_host_service_reset_for_test();
        zarn_dev_check_reset_for_test();
        zarn_timer_app_restart_reset_for_test();
        product_clear_rooms();
        // Calibration 0 leaves the clock uncalibrated, so the run time counts minutes instead of
        // measuring from a recorded start.
        product_set_time_calibration(0);
        // Drops the events that the reset and the registry setup produced, so a test's first
        // take_events() holds only its own.
        take_events();
    }
    // Puts back what the tests change: the real clock, the "lo" interface with its address read
    // again, and the registry; the registry goes last, after events that name its devices have
    // been drained.
    void TearDown() override
    {
        // Done before the test's own clock object goes out of scope, so the box never calls
        // through a dangling clock.
        zarn_app_clock_set_for_test(nullptr);
        product_set_netif("lo");
        product_set_LwIP_ip();
        zarn_miniapp_reset_for_test();
        zarn_dev_check_reset_for_test();
        zarn_uds_host_reset_for_test();
        take_events();
        product_registry_reset_for_test();
    }

    zarn_test::ProductBox box_{kHostId};
};

// ==== the host status record ====

TEST_F(HostUnits, StatusRecordHoldsThePartsMembersInOrder)
{
    // Month 3, day 14, 2:30 with an interval of 90 must come back as the record's
    // "restart_timer_time" text and as "restart_interval" given as the string "90", not as a
    // number.
    product_set_restart_sw(1);
    product_set_restart_interval(90);
    product_set_restart_time("month", 3);
    product_set_restart_time("day", 14);
    product_set_restart_time("hour", 2);
    product_set_restart_time("minutes", 30);
    product_set_cloud_backup_sw(1);
    ASSERT_EQ(product_set_cloud_backup_timer("2025年3月15日1时-2时"), 0);
    // Refreshes the cached run information (address, card, line buses) that the record reads;
    // without it the record would carry whatever an earlier call left there.
    set_host_run_info();

    // The first argument comes back as "restore_download" (3 here). The second argument set to 0
    // leaves "restore_id" out, so the names match kRecordNames exactly.
    zarn_json_ptr record(host_status_record_build(3, 0));
    ASSERT_TRUE(record);
    EXPECT_EQ(corvel_test::json_texts(cJSON_GetObjectItem(record.get(), "opt")), kRecordNames);
    EXPECT_EQ(value_of(record.get(), "mac"), std::string("\"") + kHostId + "\"");
    EXPECT_EQ(value_of(record.get(), "mid"), "\"70501\"");
    EXPECT_EQ(value_of(record.get(), "ver"), "\"V3.2.MF\"");
    EXPECT_EQ(value_of(record.get(), "ipv4"), "\"127.0.0.1\"");
    EXPECT_EQ(value_of(record.get(), "soVer"), "\"V1.00.16\"");
    EXPECT_EQ(value_of(record.get(), "systemStatus"), "1");
    EXPECT_EQ(value_of(record.get(), "cloud_backup_time"), "\"2025年3月15日1时-2时\"");
    EXPECT_EQ(value_of(record.get(), "restart_timer_time"), "\"3月14日2时30分\"");
    EXPECT_EQ(value_of(record.get(), "restart_interval"), "\"90\"");
    EXPECT_EQ(value_of(record.get(), "restore_download"), "3");

    // The lighting gateway's token sits between "BindResult" and "ipv4"; a restore id closes the
    // record when asked for.
    zarn_json_ptr tokens(cJSON_Parse(R"({"cols":["opToken"],"dat":[{"token":"T0k3n-Secret"}]})"));
    // A "/host" message whose cols name "opToken" stores the lighting gateway's token, and every
    // record built after it carries the token as an object.
    env_type_1_handle(tokens.get(), "", "/host");
    set_restore_file_id(35);
    // With 1 and 1 the record now holds 23 names: the 21, the token at index 8 and "restore_id" at
    // the end.
    record.reset(host_status_record_build(1, 1));
    std::vector<std::string> names = kRecordNames;
    names.insert(names.begin() + 8, "opToken");
    names.push_back("restore_id");
    EXPECT_EQ(corvel_test::json_texts(cJSON_GetObjectItem(record.get(), "opt")), names);
    EXPECT_EQ(value_of(record.get(), "opToken"), R"({"token":"T0k3n-Secret"})");
    EXPECT_EQ(value_of(record.get(), "restore_id"), "35");

    // Published as the host's status on "/jsonStatus/<host>"; the token never reaches the log.
    LogCapture log;
    // The published form uses "cols"/"dat" with "t":"dat", while the built record uses "opt"/"p";
    // value_of() reads both. The token is inside the sealed payload, but no line written to the
    // log may show it.
    EXPECT_EQ(update_host_mqtt_status(1, 1), 0);
    auto out = published(log, std::string("/jsonStatus/") + kHostId);
    ASSERT_EQ(out.size(), 1u) << log.text();
    zarn_json_ptr sent(cJSON_Parse(out[0].inner.c_str()));
    ASSERT_TRUE(sent) << out[0].inner;
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(sent.get(), "t")), "dat");
    EXPECT_EQ(corvel_test::json_texts(cJSON_GetObjectItem(sent.get(), "cols")), names);
    EXPECT_EQ(value_of(sent.get(), "opToken"), R"({"token":"T0k3n-Secret"})");
    EXPECT_TRUE(log.contains("dev_info.data -> "));
    EXPECT_TRUE(log.contains(std::string("'") + kHostId + "' even_dev_ctrl_publish is ok."));
    EXPECT_FALSE(log.contains("T0k3n-Secret")) << log.text();

    // Without an address the record carries an empty one.
    product_set_netif("zarn-none0");
    product_set_LwIP_ip();
    record.reset(host_status_record_build(1, 0));
    EXPECT_EQ(value_of(record.get(), "ipv4"), "\"\"");
}

TEST_F(HostUnits, PushRequestsGoThroughTheEventLoopWithLinkStateOne)
{
    // The call does not publish by itself: it posts EVENT_MQTT_SERVER_CHANGE with link state 1,
    // and the event loop does the push later.
    EXPECT_EQ(zarn_host_status_upload_mqtt(), 0);
    auto events = take_events();
    EXPECT_EQ(events_of(events, EVENT_MQTT_SERVER_CHANGE), std::vector<std::string>{"num:1"});
}

TEST_F(HostUnits, PeriodicPushWaitsForTheFirstPushThenPushesOnChangeOnly)
{
    LogCapture log;
    // Until a first push has happened, the periodic step returns -1 and publishes nothing, even
    // though there is a host status to send.
    EXPECT_EQ(update_host_jsonstatus_step(), -1);
    EXPECT_TRUE(published(log, std::string("/jsonStatus/") + kHostId).empty());

    // State 1 is what a cloud link event passes. After this first push, the step has a saved state
    // to compare with and returns 0 while nothing changes.
    int state = 1; // a cloud link event: the first push
    ASSERT_EQ(zarn_send_hoststatus_to_mqtt(&state), 0);
    log.clear();
    EXPECT_EQ(update_host_jsonstatus_step(), 0);
    EXPECT_TRUE(log.contains("host run info is not change"));

    // Each case makes one change. The step must then push once and return 1, and a second step
    // must return 0, which shows that the push stored the new state as the one to compare with.
    struct Case {
        const char *what;
        void (*change)();
        const char *reason;
    } cases[] = {
        {"address lost",
         [] {
             product_set_netif("zarn-none0");
             product_set_LwIP_ip();
         },
         "ip change"},
        {"address back",
         [] {
             product_set_netif("lo");
             product_set_LwIP_ip();
         },
         "ip change"},
        {"a CAN unit comes", [] { add_subdev("c0ffee00000101", "6036", DEV_TYPE_CAN, 1); }, "can status change"},
        {"every CAN unit offline",
         [] {
             // Changes the stored entry in place, so the next run-information refresh sees every
             // CAN unit offline.
             product_subdev_with(product_get_subdev_form_host("c0ffee00000101"),
                                 [](zarn_subdev_list_t &d) { d.online = 0; });
         },
         "can status change"},
        {"every RS-485 unit offline", [] { add_subdev("c0ffee00000201", "4850", DEV_TYPE_485, 0); },
         "485 status change"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        log.clear();
        EXPECT_EQ(update_host_jsonstatus_step(), 1);
        EXPECT_TRUE(log.contains(c.reason)) << log.text();
        EXPECT_TRUE(log.contains("host mqtt jsonstatus will be pushed"));
        EXPECT_EQ(published(log, std::string("/jsonStatus/") + kHostId).size(), 1u);
        log.clear();
        EXPECT_EQ(update_host_jsonstatus_step(), 0);
        EXPECT_TRUE(published(log, std::string("/jsonStatus/") + kHostId).empty());
    }
}

// ==== run information ====

TEST_F(HostUnits, DiskUsageText)
{
    // Each line is a df row of 1K blocks: device, total, used, free, use and mount point. 31166976
    // kB / 1048576 = 29.72 GiB, printed as 29.7, and 1048576 kB used prints as 1.0. The header row
    // and the empty row give no text.
    const struct {
        const char *line;
        const char *text;
    } cases[] = {
        {"/dev/mmcblk1p1 31166976 1048576 30118400 4% /home/root/sdcard", "已使用1.0GB(共29.7GB)"},
        {"/dev/mmcblk1p1 7340032 0 7340032 0%", "已使用0.0GB(共7.0GB)"},
        {"/dev/mmcblk1p1 10000 100 9900 1%", ""}, // smaller than 0.01 GiB
        {"Filesystem 1K-blocks Used Available Use% Mounted on", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zarn_disk_usage_text(c.line), c.text) << c.line;
}

TEST_F(HostUnits, LineBusStatesFromTheRegistry)
{
    struct Dev {
        const char *mac;
        dev_type_t type;
        uint8_t online;
    };
    // The two values the run information gives for each mix of line-bus devices, including the
    // cases where they differ, such as CAN units that are all offline or an RS-485 unit alone.
    const struct {
        const char *what;
        std::vector<Dev> devs;
        int can, unit;
    } cases[] = {
        {"no line-bus device", {{"a1b2c3d4e5f6", DEV_TYPE_UDP, 1}}, 0, 0},
        {"every CAN unit offline", {{"c0ffee00000101", DEV_TYPE_CAN, 0}, {"c0ffee00000201", DEV_TYPE_CAN, 0}}, 0, 1},
        {"one CAN unit online", {{"c0ffee00000101", DEV_TYPE_CAN, 0}, {"c0ffee00000201", DEV_TYPE_CAN, 1}}, 1, 1},
        {"RS-485 only, offline", {{"c0ffee00000301", DEV_TYPE_485, 0}}, 1, 0},
        {"RS-485 only, online", {{"c0ffee00000301", DEV_TYPE_485, 1}}, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty registry, so devices from earlier cases do not count.
        product_registry_reset_for_test();
        for (const Dev &d : c.devs)
            ASSERT_TRUE(add_subdev(d.mac, "6036", d.type, d.online));
        // The getters return what this refresh computed, not a fresh look at the registry.
        set_host_run_info();
        EXPECT_EQ(get_host_can_info(), c.can);
        EXPECT_EQ(get_host_485_info(), c.unit);
    }
}

// A clock for the schedules: sleeping moves its time on; the hook runs at each sleep.
std::atomic<time_t> g_now{0};
// Counts sleeps across the run, so the hook can act at one exact sleep of the recorder loop.
std::atomic<int> g_sleeps{0};
void (*g_sleep_hook)(int sleeps) = nullptr;

// These two functions are the clock the box reads while a test has installed them; time moves only
// when something sleeps.
time_t fake_now(void) { return g_now.load(); }
// Time moves first and the hook runs after it, so code in the hook sees the time of the sleep that
// just ended.
void fake_sleep(unsigned seconds)
{
    g_now += seconds;
    const int n = ++g_sleeps;
    if (g_sleep_hook != nullptr)
        g_sleep_hook(n);
}

std::string g_run_time_before;
std::string g_run_time_1500;

// Each counted minute is one 60 s sleep, so 1500 sleeps move the clock 90000 s and count 1500
// minutes. The start is taken as now minus that, which is the starting value again.
TEST_F(HostUnits, RunTimeCountsMinutesUntilCalibrationThenFromTheStart)
{
    g_now = 1741931520; // 2025-03-14 13:52 UTC+8
    g_sleeps = 0;
    // A local object is enough here because TearDown sets the clock back to null before this
    // object goes out of scope.
    zarn_app_clock_t clock{fake_now, fake_sleep};
    zarn_app_clock_set_for_test(&clock);

    set_host_run_info();
    // Uncalibrated and under a minute, the run time already reads one minute, not zero.
    EXPECT_STREQ(get_host_run_info().runTime, "0天0时1分"); // under a minute
    // 1500 counted minutes are one day and one hour; then the clock is calibrated.
    g_sleep_hook = [](int sleeps) {
        if (sleeps == 1500) {
            set_host_run_info();
            // 1500 minutes are 1440 plus 60, hence one day and one hour.
            g_run_time_1500 = get_host_run_info().runTime;
            product_set_time_calibration(2);
        }
    };
    LogCapture log;
    record_host_run_time_pthread();
    // Cleared so that sleeps in later code do not run a hook that belongs to this test.
    g_sleep_hook = nullptr;
    EXPECT_EQ(g_run_time_1500, "1天1时0分");
    EXPECT_TRUE(log.contains("manual caculte host run time"));
    EXPECT_EQ(get_host_run_minutes(), 1500);
    EXPECT_EQ(get_host_run_time(true), 1741931520);

    // After calibration the time since the recorded start counts.
    g_now += 86400;
    set_host_run_info();
    EXPECT_STREQ(get_host_run_info().runTime, "2天1时0分");
    EXPECT_TRUE(log.contains("automatic caculte host tun time"));
    // Passing false gives the current time instead of the recorded start.
    EXPECT_EQ(get_host_run_time(false), g_now.load());
}

TEST_F(HostUnits, RunInformationChangesAndTheInstallersAnswer)
{
    set_host_run_info();
    info_2_miniapp_t rec = get_host_run_info();
    EXPECT_STREQ(rec.devMap, "HC-MX42");
    EXPECT_STREQ(rec.soVer, "V1.00.16"); // the plug-in table has no entry for the host
    // "ver" is a "V" followed by the first four characters of the hid version, so it is derived,
    // not stored.
    EXPECT_EQ(std::string(rec.ver), "V" + product_get_copy(product_get_hidver).substr(0, 4));
    EXPECT_STREQ(rec.sdCap, "");
    // Right after a refresh nothing differs, so the comparison reports 0.
    EXPECT_EQ(compare_host_run_info(), 0);

    // A card comes and the card service mounts it: its use is read with df (the stand-in lists
    // the mount table: 31154688 kB, 2048 kB used) and the change is seen; it goes again.
    box_.root.write("/dev/mmcblk1p1", "card");
    ASSERT_EQ(sd_mount(zarn_sd_object()), 0);
    LogCapture log;
    // A comparison reports 1 only when a value differs from the last refresh, and it logs which
    // one changed.
    EXPECT_EQ(compare_host_run_info(), 1);
    EXPECT_TRUE(log.contains("sd status change"));
    // 2048 kB used is about 0.002 GiB, printed as 0.0; 31154688 kB total is 29.71 GiB, printed as
    // 29.7.
    EXPECT_EQ(get_host_sdcap_info(), "已使用0.0GB(共29.7GB)");
    // Removing the device node takes the card away, so the next comparison reports a change again
    // and the card text is empty.
    ASSERT_EQ(unlink(box_.root.at("/dev/mmcblk1p1").c_str()), 0);
    EXPECT_EQ(compare_host_run_info(), 1);
    EXPECT_STREQ(get_host_sdcap_info().c_str(), "");

    // The installer's answer on "host/info/resp".
    set_host_net(1);
    log.clear();
    hostInfo_response_publish();
    auto out = published(log, "host/info/resp");
    ASSERT_EQ(out.size(), 1u) << log.text();
    zarn_json_ptr payload(cJSON_Parse(out[0].inner.c_str()));
    const cJSON *plain = cJSON_GetObjectItem(payload.get(), "plaintext");
    EXPECT_EQ(corvel_test::json_texts(cJSON_GetObjectItem(plain, "cols")),
              (std::vector<std::string>{"devMap", "devModel", "ipv4", "ver", "soVer", "sdCap", "can", "485", "net",
                                        "systemStatus", "runTime"}));
    const std::string dat = zarn_json_print(cJSON_GetObjectItem(plain, "dat"));
    // Values follow the cols order. "ver" is matched loosely because it comes from the hid
    // version; "can" and "485" are 0 because the registry has no line-bus device.
    EXPECT_TRUE(zarn_test::re_match(dat, R"(\["HC-MX42","HC-MX42","127.0.0.1","V[^"]*","V1.00.16","",0,0,1,1,"0天0时1分"\])"))
        << dat;
    EXPECT_TRUE(log.contains("current_host_info.systemStatus is 1"));
}

// ==== host commands ====

std::string host_cmd(const std::string &opt, const std::string &p, const std::string &sub = kHostId)
{
    return R"({"t":"cmd","sub":")" + sub + R"(","opt":)" + opt + R"(,"p":)" + p + "}";
}

TEST_F(HostUnits, HostCommandRefusals)
{
    const struct {
        const char *cmd;
        const char *warning;
    } cases[] = {
        {"{not json", "cmd parse failed:cmd:{not json"},
        {R"({"sub":"02005e1020309876","opt":["Pow"]})", "jcmd_sub or jcmd_opt or jcmd_p is null"},
        {R"({"sub":"02005e1020309876","opt":"Pow","p":[1]})", "jcmd_opt or jcmd_p isn't array type "},
        {R"({"sub":"ffffffffffff0000","opt":["Pow"],"p":[1]})", "the target is not this host"},
        {R"({"sub":"02005e1020309876","opt":["Pow","RoomID"],"p":[1]})", "opt size or p size is invalid"},
        {R"({"sub":"02005e1020309876","opt":[],"p":[]})", "opt size or p size is invalid"},
    };
    // Every refusal returns -1 and publishes nothing; "publish package:" is the log text of any
    // publication.
    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(host_cloud_cmd_handle(c.cmd), -1) << c.cmd;
        EXPECT_TRUE(log.contains(c.warning)) << c.cmd << "\n" << log.text();
        EXPECT_EQ(log.text().find("publish package:"), std::string::npos);
    }
    EXPECT_EQ(host_cloud_cmd_handle(nullptr), -1);
    // Group control needs the room as a text and the class as a number.
    LogCapture log;
    // Group control without "DevType" is skipped with a warning, yet the command as a whole still
    // returns 0.
    EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["RoomID","Pow"])", R"(["12",1])").c_str()), 0);
    EXPECT_TRUE(log.contains("The opt array doesn't have roomid and devtype fields. "));
    EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["RoomID","DevType","Pow"])", R"([12,8,1])").c_str()), 0);
    EXPECT_TRUE(log.contains("The roomid  type isn't string or the devtype  type isn't number. "));
    // A number with no integer value is no number.
    log.clear();
    // 1e19 does not fit an int, so it counts as no number, just like a string would; no
    // "/GroupCtrl" goes out.
    EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["RoomID","DevType","Pow"])", R"(["12",1e19,1])").c_str()), 0);
    EXPECT_TRUE(log.contains("The roomid  type isn't string or the devtype  type isn't number. "));
    EXPECT_TRUE(published(log, "/GroupCtrl").empty());
    const int restore_id = get_restore_file_id();
    // 4294967296 is 2^32, outside the id's range, so the restore id stays unchanged. 1e999
    // overflows to infinity when parsed, and the warning prints it as "inf".
    EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["restore_id","cloud_backup_sw"])", "[4294967296,1e999]").c_str()), 0);
    EXPECT_TRUE(log.contains("restore_id type isn't number")) << log.text();
    EXPECT_TRUE(log.contains("cloud_backup_sw: inf is no switch, left out")) << log.text();
    EXPECT_EQ(get_restore_file_id(), restore_id);
    // A backup switch is 0 or 1; another number is left out.
    product_set_cloud_backup_sw(1);
    EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["cloud_backup_sw"])", "[5]").c_str()), 0);
    EXPECT_TRUE(log.contains("cloud_backup_sw: 5 is no switch, left out")) << log.text();
    EXPECT_EQ(product_get_cloud_backup_sw(), 1);
    EXPECT_TRUE(published(log, "/key").empty());
}

// The cloud backup switch through the host command and through the retained installer settings:
// one rule of what sets it, one warning for a number that is no switch, the value as it came.
TEST_F(HostUnits, ASwitchFollowsOneRuleWhicheverMessageSetsIt)
{
    // Switch values from both messages: fractions are cut toward zero (1.9 gives 1, -0.5 gives 0),
    // and any other whole value is refused. Cut to 32 bits, 4294967297 would be 1, so its case
    // proves the full value is checked.
    const struct {
        const char *value;
        int stored;          // the switch afterwards, from 0 (and from 1 for the refused ones)
        const char *warning; // for a value that is no switch; null when it is one
        bool command_only;   // a text: the retained settings take numbers only, and say nothing
    } cases[] = {
        {"0", 0, nullptr, false},
        {"1", 1, nullptr, false},
        {"1.9", 1, nullptr, false},
        {"-0.5", 0, nullptr, false},
        {"2", -1, "cloud_backup_sw: 2 is no switch, left out", false},
        {"-1", -1, "cloud_backup_sw: -1 is no switch, left out", false},
        {"1e10", -1, "cloud_backup_sw: 10000000000 is no switch, left out", false},
        {"4294967297", -1, "cloud_backup_sw: 4294967297 is no switch, left out", false},
        {"1e999", -1, "cloud_backup_sw: inf is no switch, left out", false},
        {R"("1")", 1, nullptr, true},
        {R"("5")", -1, R"(cloud_backup_sw: "5" is no switch, left out)", true},
    };
    for (const auto &c : cases) {
        for (bool command : {true, false}) {
            if (!command && c.command_only)
                continue;
            // Starting from both 0 and 1 shows that a refused value leaves whatever was stored;
            // stored -1 in the table stands for "unchanged".
            for (int before : {0, 1}) {
                SCOPED_TRACE(std::string(c.value) + (command ? " (command)" : " (settings)") + " from " +
                             std::to_string(before));
                product_set_cloud_backup_sw(before);
                LogCapture log;
                if (command) {
                    EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["cloud_backup_sw"])", std::string("[") + c.value + "]").c_str()),
                              0);
                } else {
                    zarn_json_ptr msg(cJSON_Parse((std::string(R"({"plaintext":{"t":"appInfo","cloudBackup":{"cloud_backup_sw":)") +
                                                   c.value + "}}}")
                                                      .c_str()));
                    // The settings handler returns -1 because the message has no restart member,
                    // yet the backup switch it carries is still applied, as the check below shows.
                    EXPECT_EQ(evnt_handler_cb_appInfo("/appInsInfo", msg.get()), -1) << "no restart member";
                }
                EXPECT_EQ(product_get_cloud_backup_sw(), c.stored >= 0 ? c.stored : before);
                if (c.warning != nullptr) {
                    EXPECT_TRUE(log.contains(c.warning)) << log.text();
                }
                // A number, or a number given as text, must never be reported as a wrong type.
                EXPECT_EQ(log.text().find("type isn't number"), std::string::npos) << log.text();
            }
        }
    }
    // Neither a number nor its text: the command says so; the settings leave it without a word.
    LogCapture log;
    EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["cloud_backup_sw"])", R"(["on"])").c_str()), 0);
    EXPECT_TRUE(log.contains("cloud_backup_sw type isn't number")) << log.text();
    log.clear();
    zarn_json_ptr msg(cJSON_Parse(R"({"plaintext":{"t":"appInfo","cloudBackup":{"cloud_backup_sw":"on"}}})"));
    EXPECT_EQ(evnt_handler_cb_appInfo("/appInsInfo", msg.get()), -1);
    // The retained settings ignore a non-numeric switch silently; only the command path warns
    // about it.
    EXPECT_EQ(log.text().find("cloud_backup_sw"), std::string::npos) << log.text();
}

TEST_F(HostUnits, DefaultSceneIdsOfGroupControl)
{
    // Room "12" is set up with the value 5, which the expected ids carry in their top byte; room
    // "99" has no entry and gets 0xff in that place.
    ASSERT_EQ(product_set_room(0, 12, 5, "hall"), 0);
    // The ids are room byte, class byte and action byte: class 8 gives 01 for on and 02 for off,
    // class 7 gives 0x64 and 00, and class 264 (0x108) keeps only 0x08.
    const struct {
        const char *room;
        int cls, pow;
        uint32_t id;
    } cases[] = {
        {"12", 8, 1, 0x050801}, {"12", 8, 0, 0x050802}, {"12", 7, 1, 0x050764},
        {"12", 7, 0, 0x050700}, {"99", 8, 1, 0xff0801}, // an unknown room: the low byte of all ones
        {"12", 264, 1, 0x050801},                         // the class keeps its low 8 bits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.room);
        LogCapture log;
        // Drains earlier frames, so the count below covers only this command.
        corvel_test::take_mesh_scene_frames();
        const std::string cmd = host_cmd(R"(["RoomID","DevType","Pow"])", std::string("[\"") + c.room + "\"," +
                                                                               std::to_string(c.cls) + "," +
                                                                               std::to_string(c.pow) + "]");
        EXPECT_EQ(host_cloud_cmd_handle(cmd.c_str()), 0);
        // The global holds the last broadcast scene id, so each case checks the id that was
        // actually sent, not only the log line.
        EXPECT_EQ(scene_vexa2_status, c.id);
        char line[64];
        snprintf(line, sizeof line, "sceneid broadcast:0x%x", c.id);
        EXPECT_TRUE(log.contains(line)) << log.text();
        // Stored as the host's default scene, its mesh activation queued three times.
        EXPECT_EQ(scene_id_default_get(), static_cast<int>(c.id));
        // Curtains get the mesh component's own curtain scene as well, queued three times too.
        EXPECT_EQ(corvel_test::take_mesh_scene_frames(), c.cls == 7 ? 6u : 3u);
        // The whole command is announced on "/GroupCtrl".
        auto group = published(log, "/GroupCtrl");
        ASSERT_EQ(group.size(), 1u);
        // The announcement carries the command text verbatim under "plaintext".
        EXPECT_NE(group[0].inner.find(std::string("\"plaintext\":") + cmd), std::string::npos) << group[0].inner;
    }
}

TEST_F(HostUnits, GroupControlOfLightsFollowsBehindTheLightingGateway)
{
    // The gateway is registered with its own key, so what is forwarded to it is sealed with
    // kDevKey.
    ASSERT_TRUE(add_subdev("0a0b0c0d0e0f1011", "90001", DEV_TYPE_OPGATEWAY, 1, SERVER_REGISTERED, kDevKey));
    // Through the control fan-out, as a cloud command for the host arrives.
    auto host = std::make_shared<zarn_subdev_list_t>();
    snprintf(host->mac, sizeof host->mac, "%s", kHostId);
    host->dev_type = DEV_TYPE_HOST;
    const std::string cmd = host_cmd(R"(["RoomID","DevType","Pow","Lum"])", R"(["12",8,1,60])");
    LogCapture log;
    EXPECT_EQ(product_subdev_ctrl_handle(host, cmd.c_str(), cmd.size()), 0);
    auto fwd = corvel_test::all_published_on(log.text(), std::string("/jsonRequest/") + kHostId + "/0a0b0c0d0e0f1011",
                                             kDevKey);
    ASSERT_EQ(fwd.size(), 1u) << log.text();
    // The forwarded command swaps "sub" for the gateway's mac and appends the gateway's model id;
    // the trailing newline belongs to the opened text.
    EXPECT_EQ(fwd[0].inner,
              R"({"t":"cmd","opt":["RoomID","DevType","Pow","Lum"],"p":["12",8,1,60],"sub":"0a0b0c0d0e0f1011","mid":"90001"})"
              "\n");
    // Curtains are not the gateway's.
    log.clear();
    // Class 7 is not forwarded to the gateway, but it is still handled as group control and
    // announced once.
    EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["RoomID","DevType","CurPercent"])", R"(["12",7,40])").c_str()), 0);
    EXPECT_FALSE(log.contains("/jsonRequest/"));
    EXPECT_EQ(published(log, "/GroupCtrl").size(), 1u);
}

TEST_F(HostUnits, RestartScheduleSettings)
{
    // The starting point: switch off, interval 90, month 1. The cases then run in order, each on
    // the state the one before it left.
    product_set_restart_sw(0);
    product_set_restart_interval(90);
    product_set_restart_time("month", 1);
    const struct {
        const char *what;
        const char *opt;
        const char *p;
        int sw, month, interval;
        bool pushed;
    } cases[] = {
        {"switch off keeps the date", R"(["restart_timer_sw","restart_timer_time","restart_interval"])",
         R"([0,"3月14日2时30分","30"])", 0, 1, 90, true},
        {"switch on stores date and interval", R"(["restart_timer_sw","restart_timer_time","restart_interval"])",
         R"([1,"3月14日2时30分","30"])", 1, 3, 30, true},
        {"a date alone changes nothing", R"(["restart_timer_time"])", R"(["5月1日0时0分"])", 1, 3, 30, false},
        {"date and interval under the stored switch", R"(["restart_timer_time","restart_interval"])",
         R"(["6月2日3时4分",7])", 1, 6, 7, true},
        {"an interval of 0 days is refused", R"(["restart_timer_time","restart_interval"])", R"(["7月1日0时0分","0"])",
         1, 6, 7, true},
        {"a date that cannot be is refused", R"(["restart_timer_time","restart_interval"])",
         R"(["13月1日0时0分","5"])", 1, 6, 7, true},
        {"a switch of 5 is left out", R"(["restart_timer_sw"])", "[5]", 1, 6, 7, true},
        {"a switch of \"2\" is left out", R"(["restart_timer_sw"])", R"(["2"])", 1, 6, 7, true},
    };
    // A refused date, interval or switch still answers with a settings and status push that
    // carries the kept values; only a date sent without an interval or switch pushes nothing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(host_cloud_cmd_handle(host_cmd(c.opt, c.p).c_str()), 0);
        EXPECT_EQ(product_get_restart_sw(), c.sw);
        EXPECT_EQ(product_get_restart_time_info("month"), c.month);
        EXPECT_EQ(product_get_restart_interval(), c.interval);
        EXPECT_EQ(published(log, "/appInsInfo").size(), c.pushed ? 1u : 0u);
        EXPECT_EQ(published(log, std::string("/jsonStatus/") + kHostId).size(), c.pushed ? 1u : 0u);
    }
    // Day 2, hour 3 and minute 4 come from the fourth case, the last date that was accepted.
    EXPECT_EQ(product_get_restart_time_info("day"), 2);
    EXPECT_EQ(product_get_restart_time_info("hour"), 3);
    EXPECT_EQ(product_get_restart_time_info("minutes"), 4);
}

TEST_F(HostUnits, RestoreIdStartsTheRestoreAndBothHandlersRunInOrder)
{
    LogCapture log;
    // A restore id from a command sets the touch flag to 2, while the cloud backup request sets it
    // to 1, so the two origins can be told apart.
    EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["restore_id"])", "[35]").c_str()), 0);
    EXPECT_EQ(get_restore_file_id(), 35);
    EXPECT_EQ(get_restore_touch_flag(), 2);
    EXPECT_EQ(product_get_restore_download(), 1);
    auto key = published(log, "/key");
    ASSERT_EQ(key.size(), 1u);
    EXPECT_NE(key[0].inner.find(R"("plaintext":{"cols":["key"],"dat":["webRestore"]})"), std::string::npos);
    auto status = published(log, std::string("/jsonStatus/") + kHostId);
    ASSERT_EQ(status.size(), 1u);
    zarn_json_ptr sent(cJSON_Parse(status[0].inner.c_str()));
    EXPECT_EQ(value_of(sent.get(), "restore_download"), "1");
    EXPECT_EQ(value_of(sent.get(), "restore_id"), "35");

    // Group names and the backup switch in one command: group control first.
    log.clear();
    // "cloud_backup_sw" comes first in opt, yet the group control publication comes before the
    // settings one, so the order of handling does not follow the order of opt.
    EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["cloud_backup_sw","RoomID","DevType","Pow"])", R"([1,"1",8,0])").c_str()),
              0);
    EXPECT_EQ(product_get_cloud_backup_sw(), 1);
    const std::string text = log.text();
    // The trailing newline makes the match the end of the log line that names the topic, so a
    // longer topic with the same start does not count.
    const size_t group = text.find("/GroupCtrl\n");
    const size_t settings = text.find("/appInsInfo\n");
    ASSERT_NE(group, std::string::npos);
    ASSERT_NE(settings, std::string::npos);
    EXPECT_LT(group, settings);
}

// ==== host service requests ====

class HostRequests : public HostUnits {
protected:
    void SetUp() override
    {
        // The mini program is registered with the host random key and the LAN device with its own
        // key; handlers check the sender's type and registration.
        HostUnits::SetUp();
        mini_ = add_subdev("miniApp", "0", DEV_TYPE_MINIPRO, 1, SERVER_REGISTERED, kRandomKey);
        lan_ = add_subdev("a1b2c3d4e5f6", "1001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, kDevKey);
        ASSERT_TRUE(mini_);
        ASSERT_TRUE(lan_);
    }
    // Each call gets a fresh request structure, so reply() and rsp_size show only this call's
    // answer.
    int call(request_func_t fn, const std::string &json, const zarn_subdev_ref &from)
    {
        zarn_json_ptr root(cJSON_Parse(json.c_str()));
        data_ = std::make_unique<request_data_t>();
        return fn(root.get(), data_.get(), from);
    }
    // The answer is rsp_size bytes long and is read by length, not up to a terminator.
    std::string reply() const { return std::string(data_->rsp_data, data_->rsp_size); }

    zarn_subdev_ref mini_, lan_;
    std::unique_ptr<request_data_t> data_;
};

// Only mqttPort, mqttUser, mqttPsw and redisPsw are ever answered; unknown names, non-strings and
// a repeated name add nothing, and the answer is sealed with the random key.
TEST_F(HostRequests, LoginInformationNamesOnlyTheFourItsListAllows)
{
    const struct {
        const char *ask;
        std::string answer;
    } cases[] = {
        {R"(["mqttPort","nothing"])", R"({"t":"loginInfoRes","loginInfo":{"mqttPort":1883}})"},
        {R"(["mqttUser","mqttPsw","redisPsw","randomkey","Gnetkey","key",7,"mqttUser"])",
         std::string(R"({"t":"loginInfoRes","loginInfo":{"mqttUser":")") + kMqttUser + R"(","mqttPsw":")" + kMqttPsw +
             R"(","redisPsw":")" + product_get_copy(product_get_redispsw) + R"("}})"},
        {"[]", R"({"t":"loginInfoRes","loginInfo":{}})"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(call(request_handle_getLoginInfo, std::string(R"({"t":"getLoginInfo","loginInfo":)") + c.ask + "}", lan_),
                  0)
            << c.ask;
        EXPECT_EQ(reply(), c.answer);
        EXPECT_EQ(data_->rsp_key, AES_KEY_TYPE_RANDOM);
    }
    const struct {
        const char *json;
        bool registered;
        const char *warning;
    } refused[] = {
        {R"({"t":"getLoginInfo","loginInfo":["mqttPort"]})", false, "dev_list is not register "},
        {R"({"t":"getLoginInfo"})", true, "json_login is NULL"},
        {R"({"t":"getLoginInfo","loginInfo":"mqttPsw"})", true, "getLoginInfo type isn't cjson_array"},
    };
    // A device that is not registered is refused before its list is looked at.
    zarn_subdev_ref stranger = add_subdev("0a0b0c0d0e0f", "1001", DEV_TYPE_UDP, 1, SERVER_UNREGISTER, kDevKey);
    for (const auto &c : refused) {
        LogCapture log;
        EXPECT_EQ(call(request_handle_getLoginInfo, c.json, c.registered ? lan_ : stranger), -1) << c.json;
        // A refusal leaves no answer at all.
        EXPECT_EQ(data_->rsp_size, 0u);
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
    }
}

TEST_F(HostRequests, Rs485ConfigurationIsWrittenWholeAndAnsweredEvenWhenItCannotBe)
{
    const std::string cfg = R"({"t":"485Configure","configure":{"line1":{"baud":9600,"parity":"N"}, "line2":[1, 2]}})";
    LogCapture log;
    EXPECT_EQ(call(request_handle_485Configure, cfg, mini_), 0);
    // Only the "configure" object is written, reprinted compact without the spaces it arrived
    // with.
    EXPECT_EQ(box_.root.read(ZARN_485_CONFIG_FILE), R"({"line1":{"baud":9600,"parity":"N"},"line2":[1,2]})");
    EXPECT_EQ(dev_data(mini_), R"({"t":"485ConfigureAck","r":200})");
    auto host = published(log, "/host");
    ASSERT_EQ(host.size(), 1u);
    EXPECT_NE(host[0].inner.find(R"("plaintext":{"cols":["485Config"],"dat":["upgrade"]})"), std::string::npos);

    // A file that cannot be replaced: still answered, nothing announced, the old one kept.
    const std::string path = box_.root.at(ZARN_485_CONFIG_FILE);
    // A directory without write permission stops the file from being replaced.
    ASSERT_EQ(chmod(box_.root.at("/data/taldero/data").c_str(), 0500), 0);
    log.clear();
    // The reset and the emptied data make sure the answer checked below is a new one.
    zarn_miniapp_reset_for_test();
    product_subdev_set_data(mini_, "");
    EXPECT_EQ(call(request_handle_485Configure, R"({"t":"485Configure","configure":{"line1":{}}})", mini_), 0);
    // Permissions are put back before any check, so a failed check cannot leave the directory
    // locked for later tests.
    chmod(box_.root.at("/data/taldero/data").c_str(), 0755);
    // Root ignores permission bits, so a directory put in place of the file makes the write fail
    // instead.
    if (geteuid() == 0) {
        // root writes anyway: the refusal is seen through a directory in place of the file.
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        log.clear();
        zarn_miniapp_reset_for_test();
        EXPECT_EQ(call(request_handle_485Configure, R"({"t":"485Configure","configure":{"line1":{}}})", mini_), 0);
    }
    EXPECT_EQ(dev_data(mini_), R"({"t":"485ConfigureAck","r":200})");
    EXPECT_TRUE(published(log, "/host").empty()) << log.text();

    // Only the mini program configures the lines.
    log.clear();
    // A LAN device gets -1 and nothing is announced.
    EXPECT_EQ(call(request_handle_485Configure, cfg, lan_), -1);
    EXPECT_TRUE(log.contains("485Configure is only taken from the mini program"));
    EXPECT_TRUE(published(log, "/host").empty());
}

TEST_F(HostRequests, UpDownSettingsAreHandledOncePerRequestId)
{
    const std::string msg = R"({"t":"updownFlag","requestId":"r-1","config":[)"
                            R"({"sub":"a1b2c3d4e5f6","reqId":"e1","updown":1},)"
                            R"({"sub":"ffeeddccbbaa","reqId":"e2","updown":0},)"
                            R"({"updown":1}]})";
    LogCapture log;
    // Both entries that have a "sub" are answered with 200, but only the registered device
    // receives a request; the entry without a "sub" is logged and gets no answer entry.
    EXPECT_EQ(call(request_handle_updown, msg, mini_), 0);
    EXPECT_EQ(dev_data(mini_), R"({"t":"updownFlagRes","r":[{"mac":"a1b2c3d4e5f6","r":200,"reqId":"e1"},)"
                               R"({"mac":"ffeeddccbbaa","r":200,"reqId":"e2"}]})");
    // Published to the registered device only, under the host random key.
    auto out = corvel_test::all_published_on(log.text(), std::string("/jsonRequest/") + kHostId + "/a1b2c3d4e5f6",
                                             kRandomKey);
    ASSERT_EQ(out.size(), 1u) << log.text();
    EXPECT_EQ(out[0].tcid, "a1b2c3d4e5f6");
    EXPECT_EQ(out[0].inner, R"({"sub":"a1b2c3d4e5f6","reqId":"e1","updown":1})"
                            "\n");
    EXPECT_FALSE(log.contains("/ffeeddccbbaa"));
    EXPECT_TRUE(log.contains("updown sub is null"));

    // The same request id again: refused, nothing sent.
    log.clear();
    // A repeated request id is refused before anything is sent.
    EXPECT_EQ(call(request_handle_updown, msg, mini_), -1);
    EXPECT_TRUE(log.contains("updown info  reqid is same"));
    EXPECT_FALSE(log.contains("publish package:"));
    // A new id without "config" is refused but becomes the last one.
    EXPECT_EQ(call(request_handle_updown, R"({"t":"updownFlag","requestId":"r-2"})", mini_), -1);
    EXPECT_EQ(call(request_handle_updown, R"({"t":"updownFlag","requestId":"r-2","config":[{"sub":"x"}]})", mini_), -1);
    // Other senders: accepted and ignored.
    log.clear();
    // A sender other than the mini program gets 0, but nothing is sent.
    EXPECT_EQ(call(request_handle_updown, R"({"t":"updownFlag","requestId":"r-3","config":[{"sub":"a1b2c3d4e5f6"}]})",
                   lan_),
              0);
    EXPECT_FALSE(log.contains("publish package:"));
    // A request without "requestId" is refused.
    EXPECT_EQ(call(request_handle_updown, R"({"t":"updownFlag","config":[]})", mini_), -1);
}

TEST_F(HostRequests, ActivationFromTheMiniProgramAndTheAppService)
{
    ASSERT_EQ(product_set_Gnetkey("gK7sEc01"), 0);
    ASSERT_EQ(product_set_activation(0, 1), 0);
    LogCapture log;
    EXPECT_EQ(call(request_handle_activation, R"({"t":"activation"})", lan_), -1);
    EXPECT_TRUE(log.contains("activation is only taken from the mini program"));
    // Activation moves the state to 2 and hands the net key to the mini program only; after that a
    // second activation is refused.
    EXPECT_EQ(call(request_handle_activation, R"({"t":"activation"})", mini_), 0);
    EXPECT_EQ(dev_data(mini_), R"({"t":"activationRes","Gnetkey":"gK7sEc01"})");
    EXPECT_EQ(product_get_activation(), 2);
    EXPECT_EQ(call(request_handle_activation, R"({"t":"activation"})", mini_), -1);
    EXPECT_TRUE(log.contains("host isn't need to activated!"));
    EXPECT_EQ(call(request_handle_activation, R"({"t":"activate"})", mini_), -1);
    EXPECT_TRUE(log.contains("t is activate , which isn't activation!"));
    EXPECT_FALSE(log.contains("gK7sEc01")) << "the net key reached the log";

    // The app service: answered on "activationResHttp" by the state.
    const struct {
        int activation;
        const char *gnetkey;
        int rc;
        const char *answer;
        int after;
    } cases[] = {
        {0, "gK7sEc01", 0, R"({"t":"activationResHttp","GnetKey":"gK7sEc01","r":200})", 2},
        {1, "gK7sEc01", -1, R"({"t":"activationResHttp","GnetKey":"gK7sEc01","r":200})", 1},
        {0, "", -1, R"({"t":"activationResHttp","GnetKey":"","r":500})", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.activation);
        product_set_activation(c.activation, 0);
        product_set_Gnetkey(c.gnetkey);
        zarn_json_ptr msg(cJSON_Parse(R"({"t":"activation"})"));
        log.clear();
        EXPECT_EQ(zarn_activation_handle(msg.get(), nullptr), c.rc);
        auto out = published(log, "activationResHttp");
        ASSERT_EQ(out.size(), 1u) << log.text();
        EXPECT_NE(out[0].inner.find(std::string("\"plaintext\":") + c.answer), std::string::npos) << out[0].inner;
        EXPECT_EQ(product_get_activation(), c.after);
    }
    zarn_json_ptr other(cJSON_Parse(R"({"t":"x"})"));
    // Any "t" other than "activation", and a null message, return -1.
    EXPECT_EQ(zarn_activation_handle(other.get(), nullptr), -1);
    EXPECT_EQ(zarn_activation_handle(nullptr, nullptr), -1);
}

TEST_F(HostRequests, CloudBackupRestoreRequest)
{
    // A restore needs fileId as a number that fits an int (3000000000 is above 2147483647),
    // hostMac as a string, and env.
    const struct {
        const char *json;
        const char *warning; // null: accepted
    } cases[] = {
        {R"({"fileId":7,"hostMac":"02005e1020301111"})", "json_id or json_mac or json_env is null"},
        {R"({"fileId":"7","hostMac":"02005e1020301111","env":"pro"})", "id type is error"},
        // Numbers no file id can hold are refused the same way, never restored as the nearest id.
        {R"({"fileId":3000000000,"hostMac":"02005e1020301111","env":"pro"})", "id type is error"},
        {R"({"fileId":1e300,"hostMac":"02005e1020301111","env":"pro"})", "id type is error"},
        {R"({"fileId":-1e19,"hostMac":"02005e1020301111","env":"pro"})", "id type is error"},
        {R"({"fileId":7,"hostMac":12,"env":"pro"})", "hostMac type is error"},
        {R"({"fileId":7,"hostMac":"02005e1020301111","env":"pro"})", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        zarn_json_ptr msg(cJSON_Parse(c.json));
        LogCapture log;
        // The flag and id are preset, so a refusal shows up as both staying unchanged.
        set_restore_touch_flag(0);
        set_restore_file_id(5);
        EXPECT_EQ(zarn_cloudbackup_handle(msg.get(), nullptr), c.warning ? -1 : 0);
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning));
            EXPECT_TRUE(published(log, "/key").empty());
            EXPECT_EQ(get_restore_touch_flag(), 0);
            EXPECT_EQ(get_restore_file_id(), 5);
            continue;
        }
        EXPECT_EQ(get_restore_file_id(), 7);
        // An accepted request stores the id, sets the touch flag to 1 and publishes the
        // web-restore key.
        EXPECT_EQ(get_restore_touch_flag(), 1);
        auto key = published(log, "/key");
        ASSERT_EQ(key.size(), 1u);
        EXPECT_NE(key[0].inner.find(R"({"cols":["key"],"dat":["webRestore"]})"), std::string::npos);
    }
}

// ==== device check pieces ====

TEST_F(HostUnits, DeviceCheckStepTimeAndTheRequestPathsDevCheck)
{
    // The cases fit 300 ms per device, kept between 10 s and 30 s: 50 devices give 15000, 80 give
    // 24000, 150 would give 45000 and are cut to 30000.
    const struct {
        unsigned long devices, step_ms;
    } cases[] = {{0, 10000}, {10, 10000}, {50, 15000}, {80, 24000}, {150, 30000}, {200, 30000}};
    for (const auto &c : cases)
        EXPECT_EQ(dev_checking_step_ms(c.devices), c.step_ms) << c.devices;

    // "DevCheck" on the request path: accepted under a private key, answered with nothing.
    zarn_subdev_ref dev = add_subdev("a1b2c3d4e5f6", "1001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, kDevKey);
    // At level 0 the DevCheck handler runs and logs; at level 1 it does not. In both cases nothing
    // is answered and the check stays idle.
    for (uint8_t level : {0, 1}) {
        request_data_t req;
        const std::string text = R"({"t":"DevCheck","oper":1})";
        // The terminator is copied along, but req_size leaves it out.
        memcpy(req.req_data, text.c_str(), text.size() + 1);
        req.req_size = text.size();
        req.data_type = DATA_TYPE_NEED_PARSE;
        LogCapture log;
        request_handle(&req, level, dev);
        EXPECT_EQ(req.rsp_size, 0u);
        EXPECT_EQ(dev_checking_stage_get(), DEV_CHECK_IDLE);
        EXPECT_EQ(log.contains("request_handle_devCheck"), level == 0) << log.text();
    }
}

TEST_F(HostUnits, StepWhileIdlePushesTheHostStatusOnly)
{
    LogCapture log;
    // While idle, a step only asks for a host status push; no device upload, no check answer and
    // no scene go out.
    EXPECT_EQ(dev_checking_handle(nullptr), 0);
    auto events = take_events();
    EXPECT_EQ(events_of(events, EVENT_MQTT_SERVER_CHANGE), std::vector<std::string>{"num:1"});
    EXPECT_TRUE(events_of(events, EVENT_DEV_CONNECT_UPLOAD).empty());
    EXPECT_FALSE(log.contains("checkDevAckHttp"));
    EXPECT_FALSE(log.contains("sceneid"));

    std::vector<std::string> ids;
    add_subdev("fc0000000001", "80001", DEV_TYPE_FASTCON, 1);
    add_subdev("fc0000000002", "80001", DEV_TYPE_FASTCON, 1);
    add_subdev("fc0000000003", "80001", DEV_TYPE_FASTCON, 1);
    add_subdev("miniApp", "0", DEV_TYPE_MINIPRO, 1);
    product_subdev_set_data(product_get_subdev_form_host("fc0000000001"), R"({"opt":["Pow"],"p":[1]})");
    product_subdev_set_data(product_get_subdev_form_host("fc0000000002"), R"({"cols":["Sw1","SW2"],"dat":[1,0]})");
    zarn_json_ptr off(cJSON_CreateArray());
    zarn_json_ptr on(cJSON_CreateArray());
    // A device with no stored data lands in both lists and the mini program in neither; state 3 is
    // refused with -1.
    EXPECT_EQ(dev_checking_status(1, off.get()), 0);
    EXPECT_EQ(dev_checking_status(2, on.get()), 0);
    EXPECT_EQ(corvel_test::json_texts(off.get()), (std::vector<std::string>{"fc0000000002", "fc0000000003"}));
    EXPECT_EQ(corvel_test::json_texts(on.get()), (std::vector<std::string>{"fc0000000001", "fc0000000003"}));
    EXPECT_EQ(dev_checking_status(3, on.get()), -1);
    EXPECT_EQ(get_dev_pow_status("not json"), -1);
}

// ==== status upload, switches, firmware identity ====

TEST_F(HostUnits, StatusUploadGivesEveryOnlineDeviceOneEventAndRunsOnceAtATime)
{
    // Faster pacing lets the upload finish within the wait; the values are set back to 100 and
    // 10000 at the end.
    local_device_monitor_pace_ms_set(30, 10000);
    add_subdev("c0ffee00000101", "6036", DEV_TYPE_CAN, 1);
    add_subdev("a1b2c3d4e5f6", "1001", DEV_TYPE_UDP, 0);
    add_subdev("fc0000000001", "80001", DEV_TYPE_FASTCON, 1);
    add_subdev("miniApp", "0", DEV_TYPE_MINIPRO, 1);
    add_subdev("c0ffee00000201", "6036", DEV_TYPE_CAN, 1);

    LogCapture log;
    mqtt_upload_all_devices_status_thread();
    // The first upload is still running, so the second call is refused and logs so.
    mqtt_upload_all_devices_status_thread(); // still running: refused
    EXPECT_TRUE(log.contains("the tid is exiting!!!return"));
    ASSERT_TRUE(corvel_test::wait_log(log, "executing done!"));
    EXPECT_FALSE(mqtt_upload_all_devices_running());
    auto events = take_events();
    // One event per online device, in registry order; the offline LAN device and the mini program
    // get none.
    EXPECT_EQ(events_of(events, EVENT_JSON_STATUS_MQTT),
              (std::vector<std::string>{"dev:c0ffee00000101", "dev:fc0000000001", "dev:c0ffee00000201"}));

    // Once it has finished, the next connection starts a new one.
    log.clear();
    mqtt_upload_all_devices_status_thread();
    ASSERT_TRUE(corvel_test::wait_log(log, "executing done!"));
    EXPECT_FALSE(log.contains("the tid is exiting!!!return"));
    // The second run again gives three events: the same devices, each once.
    EXPECT_EQ(events_of(take_events(), EVENT_JSON_STATUS_MQTT).size(), 3u);
    local_device_monitor_pace_ms_set(100, 10000);
}

TEST_F(HostUnits, ChannelFilterOfMultiChannelSwitches)
{
    // The last two hex digits of the mac pick the channel: 00 gives Sw1 and 01 gives Sw2. Ending
    // 01 keeps "Sw2" and its value 0.
    const struct {
        const char *mac;
        const char *cols;
        const char *dat;
        int rc;
        const char *out; // cols and dat printed, when made
    } cases[] = {
        {"fc000000000101", R"(["Sw1","Sw2"])", "[1,0]", 0, R"(["Sw2"][0])"},
        {"fc000000000100", R"(["Sw1","Sw2"])", "[1,0]", 0, R"(["Sw1"][1])"},
        {"fc000000000103", R"(["Sw1","Sw2"])", "[1,0]", -1, ""},     // no "Sw4" among the names
        {"fc000000000105", R"(["Sw1","Sw2"])", "[1,0]", -1, ""},     // no such channel
        {"fc000000000100", R"(["Sw1","Sw2"])", R"(["1",0])", -1, ""}, // not a number
        {"fc000000000100", R"(["Sw1","Sw2"])", "[1]", -1, ""},
        {"fc000000000100", "[]", "[]", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mac) + " " + c.cols + c.dat);
        auto dev = std::make_shared<zarn_subdev_list_t>();
        snprintf(dev->mac, sizeof dev->mac, "%s", c.mac);
        zarn_json_ptr cols(cJSON_Parse(c.cols));
        zarn_json_ptr dat(cJSON_Parse(c.dat));
        // Both outputs start as non-null markers, so a failure is shown to set them to null rather
        // than leave them as they were.
        cJSON *cols_out = reinterpret_cast<cJSON *>(1);
        cJSON *dat_out = reinterpret_cast<cJSON *>(1);
        EXPECT_EQ(multi_switch_status_filter(dev, cols.get(), dat.get(), &cols_out, &dat_out), c.rc);
        zarn_json_ptr co(cols_out), da(dat_out);
        if (c.rc == 0)
            EXPECT_EQ(zarn_json_print(co.get()) + zarn_json_print(da.get()), c.out);
        else
            EXPECT_TRUE(co == nullptr && da == nullptr);
    }
    cJSON *a = nullptr, *b = nullptr;
    // A null device is refused.
    EXPECT_EQ(multi_switch_status_filter(nullptr, nullptr, nullptr, &a, &b), -1);
}

TEST_F(HostUnits, PanelKeysReportedOneByOneKeepTheirOwnCurrentIndex)
{
    // A three-key panel's report as the mesh component publishes it, one message per key with
    // "num" and the key's own "currentIndex", each stored for its key and copied to the others
    // as the status handler does: every key ends with its own index, and the shared values.
    std::vector<zarn_subdev_ref> keys;
    // Keys ending 00, 01 and 02 report currentIndex 1, 2 and 3; the sync copies the shared switch
    // values but each key keeps its own index.
    for (const char *id : {"a4c1380a0b0800", "a4c1380a0b0801", "a4c1380a0b0802"})
        keys.push_back(add_subdev(id, "80401", DEV_TYPE_FASTCON, 1));
    auto report = [](int index) {
        return R"({"opt":["Sw1","Sw2","Sw3","num","currentIndex"],"p":[1,0,1,3,)" + std::to_string(index) +
               R"(],"t":"dat"})";
    };
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(product_subdev_set_data(keys[k], report(k + 1).c_str()), 0);
        EXPECT_EQ(fastcon_switch_status_sync(keys[k]), 0);
    }
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(dev_data(keys[k]), report(k + 1)) << "key " << k;

    // A later report of the first key alone reaches the others with their own indexes too.
    const std::string off = R"({"opt":["Sw1","Sw2","Sw3","num","currentIndex"],"p":[0,0,0,3,1],"t":"dat"})";
    // All switches off from the first key reach the third key, which still ends with index 3.
    ASSERT_EQ(product_subdev_set_data(keys[0], off.c_str()), 0);
    EXPECT_EQ(fastcon_switch_status_sync(keys[0]), 0);
    EXPECT_EQ(dev_data(keys[2]), R"({"opt":["Sw1","Sw2","Sw3","num","currentIndex"],"p":[0,0,0,3,3],"t":"dat"})");
}

TEST_F(HostUnits, ChannelStatusReachesItsSiblingsAndFirmwareIdentityFollowsIt)
{
    zarn_subdev_ref ch0 = add_subdev("fc000000000100", "80601", DEV_TYPE_FASTCON, 1);
    zarn_subdev_ref ch1 = add_subdev("fc000000000101", "80601", DEV_TYPE_FASTCON, 1);
    zarn_subdev_ref ch2 = add_subdev("fc000000000102", "80601", DEV_TYPE_FASTCON, 1);
    // Naming "Sw4" makes the sync look for a fourth channel ending 03, which is absent and is
    // logged; the siblings get the status verbatim, hid included.
    const char *status = R"({"t":"dat","opt":["Sw1","Sw3","Sw4","hid"],"p":[1,0,1,"HW-2.0"]})";
    ASSERT_EQ(product_subdev_set_data(ch1, status), 0);
    LogCapture log;
    EXPECT_EQ(fastcon_switch_status_sync(ch1), 0);
    EXPECT_EQ(dev_data(ch0), status);
    EXPECT_EQ(dev_data(ch2), status);
    EXPECT_TRUE(log.contains("have no this device,mac is fc000000000103"));
    EXPECT_EQ(hid_of(ch0), "HW-2.0");
    // Each sibling's new identity is announced; the reporting channel's own is not touched here.
    EXPECT_EQ(events_of(take_events(), EVENT_HTTP_DEVINFO),
              (std::vector<std::string>{"dev:fc000000000100", "dev:fc000000000102"}));
    EXPECT_EQ(hid_of(ch1), "");

    // Each malformed status is refused with its own warning, and the siblings keep the last good
    // status.
    const struct {
        const char *data;
        int rc;
        const char *warning;
    } bad[] = {{"Sw1=1", -1, "dev_list -> data isn't json type"},
               {R"({"cols":["Sw1"],"dat":[1]})", -1, "opt_josn is null"},
               {R"({"opt":[],"p":[]})", -1, "opt size is 0"}};
    for (const auto &c : bad) {
        ASSERT_EQ(product_subdev_set_data(ch1, c.data), 0);
        log.clear();
        EXPECT_EQ(fastcon_switch_status_sync(ch1), c.rc);
        EXPECT_TRUE(log.contains(c.warning)) << c.data;
        EXPECT_EQ(dev_data(ch0), status);
    }
    // A null device is refused.
    EXPECT_EQ(fastcon_switch_status_sync(nullptr), -1);

    // The firmware identity of a status, wrapped or not, by "opt"/"p" or "cols"/"dat".
    zarn_subdev_ref cc = add_subdev("cc0000000001", "70601", DEV_TYPE_CENTCTRL, 1);
    const struct {
        const char *data;
        const char *hid;
        size_t events;
    } hids[] = {
        {R"({"opt":["hid"],"p":["CC-1"]})", "CC-1", 1},
        {R"({"opt":["hid"],"p":["CC-1"]})", "CC-1", 0}, // unchanged: no event
        {R"({"jsonStatus":{"cols":["Pow","hid"],"dat":[1,"CC-2"]}})", "CC-2", 1},
        {R"({"t":"dat","x":1})", "CC-2", 0},
    };
    // Drains the sibling events, so each case counts only its own.
    take_events();
    for (const auto &c : hids) {
        SCOPED_TRACE(c.data);
        ASSERT_EQ(product_subdev_set_data(cc, c.data), 0);
        update_hid_from_dat(cc);
        EXPECT_EQ(hid_of(cc), c.hid);
        EXPECT_EQ(events_of(take_events(), EVENT_HTTP_DEVINFO).size(), c.events);
    }
}

} // namespace
