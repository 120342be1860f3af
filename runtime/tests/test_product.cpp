/*
 * Tests the product record: the identity and settings read at start, the setters that save to the
 * parameter JSON file, the installer restart settings, the room table, and concurrent reads and
 * compare-exchange of the calibration flag. Box wraps the testkit ProductBox with a host id and
 * owns the TempRoot in which start reads the host id file and the parameter file. box.param_text
 * and box.param_number read single members back from that file; "<absent>" and INT_MIN are their
 * answers for a missing member. The record lasts for the whole process, so tests pick values
 * relative to what earlier tests left and put back some of what they change.
 */
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_product.h"
#include "zarn_testkit.h"

#include <atomic>
#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using zarn_test::LevelGuard;
using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

constexpr const char kParams[] = "/data/taldero/data/zarn_params.json";
constexpr const char kHostIdFile[] = "/data/taldero/data/MACFile.config";
// Sixteen characters, the length start accepts. The bad cases below use fifteen, seventeen, none,
// and sixteen with a slash.
constexpr const char kHostId[] = "02fc000000011234";

// The box of these tests: their host id unless told another.
struct Box : zarn_test::ProductBox {
    // Defaults to kHostId. A test passes another id to see how start reacts to it.
    explicit Box(const std::string &host_id = kHostId) : ProductBox(host_id) {}
};

// Credentials already stored, so a start creates none and restarts nothing.
const char kStoredCredentials[] = R"("randomkey": "AbCdEfGhIjKlMnOp", "mqttUser": "02fc000000011234",
    "mqttPsw": "0123456789ABCDEF0123456789ABCDEF", "redisPsw": "0123456789ABCDEF0123456789ABCDEF")";

} // namespace

TEST(ProductStart, BuiltinValuesIdentityAndAddress)
{
    Box box;
    LogCapture cap;
    // 0 means start read the built-in values, the host id and the address without error.
    ASSERT_EQ(box.start(), 0);
    EXPECT_STREQ(product_get_hid(), "880000000002+KXR40DV2.011.img");
    EXPECT_STREQ(product_get_hidver(), "2.011");
    EXPECT_STREQ(product_get_default_key(), "Tq5vN9wP!m2Zr6Lc");
    EXPECT_STREQ(product_get_protocol_ver(), "V3.2.MF");
    EXPECT_STREQ(product_get_mid_str(), "70501");
    EXPECT_STREQ(product_get_version(), "1");
    // The built-in product name is empty.
    EXPECT_STREQ(product_get_product_name(), "");
    EXPECT_STREQ(product_get_mac_str(), kHostId);
    // The address is kept whole: no reader has to drop a line end any more.
    EXPECT_STREQ(product_get_LwIP_ip(), "127.0.0.1");
    EXPECT_TRUE(cap.contains("LwIP_ip ->127.0.0.1\n")) << cap.text();
    EXPECT_TRUE(cap.contains(std::string("read host mac success: ") + kHostId)) << cap.text();

    zarn_dev_info_t copy;
    EXPECT_EQ(product_get_info(&copy), 0);
    EXPECT_STREQ(copy.wifi_mac_str, kHostId);
    // Both get and set answer a null pointer with -2, and the failed argument check is logged.
    EXPECT_EQ(product_get_info(nullptr), -2);
    EXPECT_EQ(product_set_info(nullptr), -2);
    EXPECT_TRUE(cap.contains("<ZARN_ERR_INVALID_ARG> !(product_info)")) << cap.text();
}

TEST(ProductStart, DefaultKeyComesFromSettings)
{
    struct Case {
        const char *setting;
        const char *expected;
    } cases[] = {
        {R"({"default_aes_key": "0123456789abcdef"})", "0123456789abcdef"},
        {R"({"default_aes_key": "short"})", "Tq5vN9wP!m2Zr6Lc"},
        {"{}", "Tq5vN9wP!m2Zr6Lc"},
    };
    // Each case gets a new TempRoot, so the settings file written here is the only source. A key
    // of the wrong length, such as "short", or no key at all falls back to the built-in default,
    // while the module id never changes.
    for (const Case &c : cases) {
        TempRoot root;
        root.write("/etc/zarn/settings.json", c.setting);
        zarn_dev_info_t rec;
        product_builtin_values(&rec);
        EXPECT_STREQ(rec.default_key, c.expected) << c.setting;
        EXPECT_STREQ(rec.mid_str, "70501");
    }
}

TEST(ProductStart, BadHostIdFileFailsTwiceAndReboots)
{
    // Fifteen and seventeen characters, an empty id, and a sixteen-character id containing a
    // slash: each one must be refused.
    const char *cases[] = {"02fc00000001123", "02fc0000000112345", "", "02fc0000/0011234"};
    for (const char *id : cases) {
        Box box(id);
        LogCapture cap;
        EXPECT_EQ(box.start(), -1) << id;
        std::string log = cap.text();
        // The read error must appear twice, because start tries a second time before it gives up
        // and asks for a reboot.
        size_t first = log.find("read host mac error: ");
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_NE(log.find("read host mac error: ", first + 1), std::string::npos) << log;
        EXPECT_TRUE(cap.contains("host mac set fail!\n")) << log;
        EXPECT_TRUE(cap.contains("host mac set fail on second times,it will reboot now!")) << log;
        // The stub commands record the reboot instead of carrying it out.
        EXPECT_EQ(box.root.read("/var/commands.log"), "sync\nreboot\n") << id;
        // No credential is made without a host id.
        EXPECT_FALSE(box.root.exists(kParams)) << id;
    }
}

TEST(ProductStart, StoredSettingsLoadAndActivationIsAdded)
{
    Box box;
    box.root.write(kParams, std::string("{") + kStoredCredentials + R"(,
        "Gnetkey": "k8k8k8k8", "dishost": "dis.example.com", "disport": 8090,
        "nluhost": "nlu.example.com", "nluport": 7070, "homeId": 4711, "active": 1,
        "province": "Zhejiang", "city": "Hangzhou", "domain": "api.example.com",
        "lng": "120.1", "lat": "30.2", "GnetID": 99, "orderID": "ord-1", "nluinfo_flag": 1,
        "ts": 1})");
    // With every credential stored, start creates and restarts nothing, so each stored member is
    // read back unchanged.
    ASSERT_EQ(box.start(), 0);
    EXPECT_STREQ(product_get_Gnetkey(), "k8k8k8k8");
    EXPECT_STREQ(product_get_host_info_gnetkey(), "k8k8k8k8");
    // Match status 1 follows from the stored mesh key; the second start, which has no key, shows
    // 0.
    EXPECT_EQ(product_get_match_status(), 1);
    EXPECT_STREQ(product_get_dis_host(), "dis.example.com");
    EXPECT_EQ(product_get_dis_port(), 8090);
    EXPECT_STREQ(product_get_nlu_host(), "nlu.example.com");
    EXPECT_EQ(product_get_nlu_port(), 7070);
    EXPECT_EQ(product_get_homeId(), 4711);
    EXPECT_EQ(product_get_active_status(), 1);
    EXPECT_STREQ(product_get_province(), "Zhejiang");
    EXPECT_STREQ(product_get_city(), "Hangzhou");
    EXPECT_STREQ(product_get_APIDomain(), "api.example.com");
    EXPECT_STREQ(product_get_lng(), "120.1");
    EXPECT_STREQ(product_get_lat(), "30.2");
    EXPECT_EQ(product_get_GnetID(), 99u);
    EXPECT_STREQ(product_get_orderID(), "ord-1");
    EXPECT_STREQ(product_get_mqttpsw(), "0123456789ABCDEF0123456789ABCDEF");
    // The missing activation state is written as 0.
    EXPECT_EQ(product_get_activation(), 0);
    EXPECT_EQ(box.param_number("activation"), 0);

    // A stored state loads as it is; a box without a mesh key is not matched.
    box.root.write(kParams, std::string("{") + kStoredCredentials + R"(, "activation": 2, "ts": 1})");
    // A second start on the same Box reloads from the file and replaces the earlier values, so the
    // mesh key comes back empty.
    ASSERT_EQ(box.start(), 0);
    EXPECT_EQ(product_get_activation(), 2);
    EXPECT_EQ(product_get_match_status(), 0);
    EXPECT_STREQ(product_get_Gnetkey(), "");
}

TEST(ProductSetters, NluAddressOfBindingWins)
{
    Box box;
    box.root.write(kParams, std::string("{") + kStoredCredentials + R"(, "activation": 0, "ts": 1})");
    ASSERT_EQ(box.start(), 0);
    // A binding value sets nluinfo_flag to 1 together with the host and port.
    EXPECT_EQ(product_set_nlu_server_info("nlu.bind.example", 8080), 0);
    EXPECT_EQ(box.param_number("nluinfo_flag"), 1);
    EXPECT_EQ(box.param_text("nluhost"), "nlu.bind.example");
    EXPECT_EQ(box.param_number("nluport"), 8080);

    LogCapture cap;
    std::string before = box.root.read(kParams);
    // Once the flag is 1, these calls with an empty host, a null host or a zero port all return 0,
    // log that the address came from the dis server, and leave memory and the file byte for byte
    // as they were.
    EXPECT_EQ(product_set_nlu_server_info("", 0), 0);
    EXPECT_EQ(product_set_nlu_server_info(nullptr, 9000), 0);
    EXPECT_EQ(product_set_nlu_server_info("nlu.other.example", 0), 0);
    EXPECT_TRUE(cap.contains("nluinfo has been gotten from dis server")) << cap.text();
    EXPECT_STREQ(product_get_nlu_host(), "nlu.bind.example");
    EXPECT_EQ(product_get_nlu_port(), 8080);
    EXPECT_EQ(box.root.read(kParams), before);

    // Each survives a restart on its own.
    EXPECT_EQ(product_set_dis_server_info("dis.example", 8090), 0);
    // A restart reloads both values: the saved flag keeps the binding's NLU address, and the dis
    // address is read back as set.
    ASSERT_EQ(box.start(), 0);
    EXPECT_STREQ(product_get_nlu_host(), "nlu.bind.example");
    EXPECT_STREQ(product_get_dis_host(), "dis.example");
    EXPECT_EQ(product_get_dis_port(), 8090);
}

TEST(ProductSetters, PersistedTextsSaveOnlyChanges)
{
    struct Case {
        int (*set)(const char *);
        const char *(*get)(void);
        const char *key;
    } cases[] = {
        {product_set_province, product_get_province, "province"},
        {product_set_city, product_get_city, "city"},
        {product_set_APIDomain, product_get_APIDomain, "domain"},
        {product_set_lng, product_get_lng, "lng"},
        {product_set_lat, product_get_lat, "lat"},
        {product_set_orderID, product_get_orderID, "orderID"},
    };
    Box box;
    // 63 characters is the longest text accepted; 64 is refused below.
    const std::string longest(63, 'x');
    for (const Case &c : cases) {
        // Each case starts from a file holding only ts, so any member found there was written by
        // this setter.
        box.root.write(kParams, R"({"ts": 1})");
        EXPECT_EQ(c.set("first"), 0) << c.key;
        EXPECT_EQ(box.param_text(c.key), "first") << c.key;
        EXPECT_EQ(c.set(longest.c_str()), 0) << c.key;
        EXPECT_EQ(c.get(), longest) << c.key;
        EXPECT_EQ(box.param_text(c.key), longest) << c.key;

        // The same value again is not saved: the member removed behind its back stays away.
        box.root.write(kParams, R"({"ts": 1})");
        EXPECT_EQ(c.set(longest.c_str()), 0) << c.key;
        EXPECT_EQ(box.param_text(c.key), "<absent>") << c.key;

        // Empty, null and 64-character values return -1 and leave the last accepted value in
        // place.
        EXPECT_EQ(c.set(""), -1) << c.key;
        EXPECT_EQ(c.set(nullptr), -1) << c.key;
        EXPECT_EQ(c.set(std::string(64, 'y').c_str()), -1) << c.key;
        EXPECT_EQ(c.get(), longest) << c.key;
    }

    // Numbers the same way (the record outlives this test, so start from a new value).
    unsigned gnetid = product_get_GnetID() + 1;
    EXPECT_EQ(product_set_GnetID(gnetid), 0);
    EXPECT_EQ(box.param_number("GnetID"), static_cast<int>(gnetid));
    int home = product_get_homeId() + 1;
    EXPECT_EQ(product_set_homeId(home), 0);
    EXPECT_EQ(box.param_number("homeId"), home);
    // Emptying the file and then setting the same homeId shows that numbers also skip saving when
    // nothing changed; INT_MIN marks the missing member.
    box.root.write(kParams, R"({"ts": 1})");
    EXPECT_EQ(product_set_homeId(home), 0);
    EXPECT_EQ(box.param_number("homeId"), INT_MIN);
}

TEST(ProductSetters, OverlongTextsAreRefused)
{
    Box box;
    box.root.write(kParams, R"({"ts": 1})");
    // Eight characters are accepted for both mesh keys and nine are refused. Host names of 33
    // characters and a 128-character backup time are refused too.
    ASSERT_EQ(product_set_Gnetkey("12345678"), 0);
    ASSERT_EQ(product_set_host_info_gnetkey("12345678"), 0);
    ASSERT_EQ(product_set_cloud_backup_timer("2024-01-01 00:00"), 0);
    LogCapture cap;
    EXPECT_EQ(product_set_Gnetkey("123456789"), -1);
    EXPECT_EQ(product_set_host_info_gnetkey("123456789"), -1);
    EXPECT_TRUE(cap.contains("setting gnetkey is too biggrt")) << cap.text();
    EXPECT_EQ(product_set_dis_server_info(std::string(33, 'd').c_str(), 1), -1);
    EXPECT_EQ(product_set_nlu_server_info(std::string(33, 'n').c_str(), 1), -1);
    EXPECT_EQ(product_set_cloud_backup_timer(std::string(128, 't').c_str()), -1);
    EXPECT_STREQ(product_get_Gnetkey(), "12345678");
    EXPECT_STREQ(product_get_host_info_gnetkey(), "12345678");
    EXPECT_STREQ(product_get_cloud_backup_time(), "2024-01-01 00:00");
    // Seventeen characters, one more than a host id, is refused.
    EXPECT_EQ(product_set_mac_str("0123456789abcdef0"), -1);
}

TEST(ProductSetters, ActivationStateRange)
{
    Box box;
    box.root.write(kParams, R"({"ts": 1})");
    // States 1 and 2 are accepted here. 3 and -1 are refused, and neither the state nor the file
    // changes.
    ASSERT_EQ(product_set_activation(1, 1), 0);
    EXPECT_EQ(product_set_activation(3, 1), -1);
    EXPECT_EQ(product_set_activation(-1, 1), -1);
    EXPECT_EQ(product_get_activation(), 1);
    EXPECT_EQ(box.param_number("activation"), 1);

    // With save set to 0, the state changes in memory only, so the file still holds 1.
    EXPECT_EQ(product_set_activation(2, 0), 0);
    EXPECT_EQ(product_get_activation(), 2);
    EXPECT_EQ(box.param_number("activation"), 1);
    // With save set it saves even an unchanged state.
    box.root.write(kParams, R"({"ts": 1})");
    EXPECT_EQ(product_set_activation(2, 1), 0);
    EXPECT_EQ(box.param_number("activation"), 2);
}

TEST(ProductInstaller, InitialValues)
{
    // A fresh process: the installer settings as they are at load.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = product_get_cloud_backup_sw() == 0 && product_get_restart_sw() == 0 &&
                      product_get_restart_interval() == 90 && product_get_restore_download() == 3 &&
                      product_get_restart_time_info("month") == 1 && product_get_restart_time_info("day") == 1 &&
                      product_get_restart_time_info("hour") == 0 &&
                      product_get_restart_time_info("minutes") == 0 && product_get_cloud_backup_time()[0] == '\0' &&
                      !product_get_resotre_status() && product_get_time_calibration() == 0;
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ProductInstaller, RestartTimeByName)
{
    LevelGuard level;
    const char *names[] = {"month", "day", "hour", "minutes"};
    int value = 10;
    for (const char *name : names) {
        EXPECT_EQ(product_set_restart_time(name, value), 0);
        EXPECT_EQ(product_get_restart_time_info(name), value) << name;
        ++value;
    }
    LogCapture cap;
    // An unknown name is answered 0 but stores nothing: reading it gives -1, and a log line names
    // it.
    EXPECT_EQ(product_set_restart_time("week", 5), 0);
    EXPECT_EQ(product_get_restart_time_info("week"), -1);
    EXPECT_TRUE(cap.contains("key_string is error type -->week")) << cap.text();
    EXPECT_EQ(product_set_restart_time(nullptr, 5), -1);
    EXPECT_EQ(product_get_restart_time_info(nullptr), -1);
    // The null cases log slightly different texts, one with a space before the newline, so both
    // messages are checked.
    EXPECT_TRUE(cap.contains("key_string is null \n")) << cap.text();
    EXPECT_TRUE(cap.contains("key_string is null\n")) << cap.text();
    // The four known names keep their values through the bad calls.
    value = 10;
    for (const char *name : names)
        EXPECT_EQ(product_get_restart_time_info(name), value++) << name;

    EXPECT_EQ(product_set_restart_interval(30), 0);
    EXPECT_EQ(product_get_restart_interval(), 30);
    EXPECT_EQ(product_set_resotre_status(true), 0);
    EXPECT_TRUE(product_get_resotre_status());
    // Cleared again so the restore status does not carry into later tests.
    EXPECT_EQ(product_set_resotre_status(false), 0);
}

TEST(ProductRooms, RoomIdToShortId)
{
    // The table is process-wide, so clearing first removes rooms left by other tests.
    product_clear_rooms();
    ASSERT_EQ(product_set_room(0, 1001, 1, "living"), 0);
    ASSERT_EQ(product_set_room(1, 1002, 2, "kitchen"), 0);
    // Slot 2 stays empty. The test expects 1004 and 1200, both placed after that empty slot, to
    // answer UINT_MAX, the not-found value.
    ASSERT_EQ(product_set_room(3, 1004, 4, "behind a free slot"), 0);
    ASSERT_EQ(product_set_room(PRODUCT_ROOM_MAX - 1, 1200, 200, "last"), 0);
    // An index equal to PRODUCT_ROOM_MAX, or negative, lies outside the table and is refused.
    EXPECT_EQ(product_set_room(PRODUCT_ROOM_MAX, 1, 1, "x"), -1);
    EXPECT_EQ(product_set_room(-1, 1, 1, "x"), -1);

    struct Case {
        unsigned id;
        unsigned sId;
    } cases[] = {{1001, 1}, {1002, 2}, {1004, UINT_MAX}, {1200, UINT_MAX}, {4242, UINT_MAX}};
    for (const Case &c : cases)
        EXPECT_EQ(roomId_to_sId(c.id), c.sId) << c.id;

    // A full table is searched to its last slot.
    for (int i = 0; i < PRODUCT_ROOM_MAX; ++i)
        product_set_room(i, 2000u + static_cast<unsigned>(i), static_cast<unsigned>(i), "room");
    EXPECT_EQ(roomId_to_sId(2000 + PRODUCT_ROOM_MAX - 1), static_cast<unsigned>(PRODUCT_ROOM_MAX - 1));
    product_clear_rooms();
    EXPECT_EQ(roomId_to_sId(2000), UINT_MAX);
}

TEST(ProductNet, MacOfTheInterface)
{
    LevelGuard level;
    // The loopback interface always exists and has a known hardware address, so the result does
    // not depend on the machine.
    product_set_netif("lo");
    LogCapture cap;
    EXPECT_EQ(product_set_mac(), 0);
    EXPECT_STREQ(product_get_mac_str(), "000000000000");
    EXPECT_TRUE(cap.contains("HWaddr ->00:00:00:00:00:00")) << cap.text();
    product_set_netif("zarn-none0");
    // An interface that does not exist gives -1.
    EXPECT_EQ(product_set_mac(), -1);
    // No such interface: no address, the field is emptied.
    EXPECT_EQ(product_set_LwIP_ip(), 0);
    EXPECT_STREQ(product_get_LwIP_ip(), "");
    // Leaves the interface set to eth0 for later tests.
    product_set_netif("eth0");
}

TEST(ProductNet, HostIdStaysWhileTheMacMatches)
{
    Box box("0000000000004321");
    ASSERT_EQ(product_set_host_mac(), 0);
    LogCapture cap;
    // The test expects regenerate to find the mac still matching, log "Native host" and leave the
    // host id file as it was.
    EXPECT_EQ(hostMac_regenerate_handle(), 0);
    EXPECT_TRUE(cap.contains("Native host")) << cap.text();
    EXPECT_EQ(box.root.read(kHostIdFile), "0000000000004321");
}

TEST(ProductConcurrency, CopiesAreNeverTorn)
{
    // 127 characters, the longest backup time accepted, against one character: a torn read would
    // mix parts of both.
    const std::string a(127, 'a');
    const std::string b = "b";
    ASSERT_EQ(product_set_cloud_backup_timer(b.c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            product_set_cloud_backup_timer((i % 2 ? a : b).c_str());
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        // Reads through the getter into a string of its own. Anything that is not exactly a or b
        // counts as torn.
        std::string v = product_get_copy(product_get_cloud_backup_time);
        if (v != a && v != b)
            ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST(ProductConcurrency, CalibrationCompareExchangeAdmitsOne)
{
    // Twenty rounds give the race many chances to admit two threads.
    for (int round = 0; round < 20; ++round) {
        product_set_time_calibration(0);
        std::atomic<int> admitted{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                // Each thread spins until go, so the four calls start as close together as
                // possible.
                while (!go) {
                }
                if (product_time_calibration_cas(0, 1))
                    ++admitted;
            });
        }
        go = true;
        for (std::thread &t : threads)
            t.join();
        // Exactly one compare-exchange from 0 to 1 succeeds; the other three find 1 already set.
        EXPECT_EQ(admitted.load(), 1);
        EXPECT_EQ(product_get_time_calibration(), 1);
    }
    product_set_time_calibration(0);
}
