/*
 * Checks the device registry through its product_*, macId_* and zarn_* calls: records held in a
 * fixed slot table with the mini program's record kept last, lookups by exact id and by a
 * 12-character base id, swap-on-delete, and the bound on records that LAN devices make by binding
 * themselves. It also covers macId numbering, mapping mid strings to device types and groups, JSON
 * pages, the CAN and RS-485 linking lists, sub-sub-devices and their event queues. Each fixture
 * test starts with debug logging, the host id and random key set, linking lists created, the
 * registry emptied and no mid config, so the built-in type rules apply. Many checks read the
 * registry's log lines through LogCapture, or decode packets it publishes with published_on. Tests
 * that write settings reload them and end by restoring "{}".
 */
#include "core/zarn_mid_config.h"
#include "core/zarn_registry.h"
#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_log_limit.h"
#include "zarn_product.h"
#include "zarn_settings.h"
#include "zarn_testkit.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using zarn_test::LogCapture;
using zarn_test::TempRoot;

namespace {

// The host's own id: SetUp installs it with product_set_mac_str, and RefusedRecords expects a
// record with this id to be turned away.
constexpr const char kHostId[] = "02fc000000011234";
// Stored as the random-key credential in SetUp; line-bus entries carry it as their key, and
// published_on uses it to open the packets the registry publishes.
constexpr const char kRandomKey[] = "Rk3vN9wP!m2Zr6Lc";
// The hid a known record takes on when a nameless line-bus report updates it, as
// UpdatesOfAKnownDevice checks.
constexpr const char kLineHid[] = "880000000002+KXR40DV2.011.img";

// Sets the global log level for its lifetime and restores the old one when it goes out of scope.
// The member initializer runs before the constructor body, so level holds the previous value, not
// l.
struct LevelGuard {
    int level = zarn_set_log;
    explicit LevelGuard(int l) { zarn_set_log = l; }
    ~LevelGuard() { zarn_set_log = level; }
};

using corvel_test::Published;
using corvel_test::published_on;

// Builds a record for product_add_subdev_to_host from a default-constructed zarn_subdev_list_t.
// snprintf with "%s" copies each text into its fixed field, cutting it at the field size minus one
// and always leaving a terminator, so an overlong argument is shortened instead of overrunning the
// field.
zarn_subdev_list_t make(const char *mac, const char *mid, dev_type_t type, const char *name = "")
{
    zarn_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.name, sizeof d.name, "%s", name);
    d.dev_type = type;
    return d;
}

// Adds or updates a record and returns the registry's reference: it tests true when the registry
// kept the record and false when it refused it, which the tests check with ASSERT_TRUE and
// EXPECT_FALSE.
zarn_subdev_ref add(const char *mac, const char *mid, dev_type_t type, const char *name = "")
{
    zarn_subdev_list_t d = make(mac, mid, type, name);
    return product_add_subdev_to_host(&d);
}

// Ids of the slots in order.
std::vector<std::string> slot_ids()
{
    std::vector<std::string> ids;
    // product_get_host_list gives a view that includes the slot list; only the first devCnt slots
    // hold records, so the walk stops there.
    zarn_host_info_t h = product_get_host_list();
    for (uint32_t i = 0; i < h.devCnt; ++i)
        ids.push_back(h.subList[i]->mac);
    return ids;
}

// A linking-list entry, value-initialized so that every field other than mac, mid and type starts
// at zero.
zarn_subdev_info_t entry(const char *mac, const char *mid, dev_type_t type)
{
    zarn_subdev_info_t e{};
    snprintf(e.mac, sizeof e.mac, "%s", mac);
    snprintf(e.mid, sizeof e.mid, "%s", mid);
    e.dev_type = type;
    return e;
}

// Prints a tree the registry built and frees it. hold takes ownership before printing, so the tree
// is released even when the comparison fails. A null tree prints as "(none)", so a missing page
// shows up in the failure message as text instead of a crash.
std::string print(cJSON *j)
{
    zarn_json_ptr hold(j);
    return j ? zarn_json_print(j) : std::string("(none)");
}

// Fixture for every TEST_F below. Members are built in declaration order, so logging is already at
// debug level before anything else runs, and the captures in the tests see debug lines.
// root_.write puts each file the tests need under TempRoot.
class Registry : public ::testing::Test {
protected:
    LevelGuard level_{ZARN_LOG_DEBUG};
    TempRoot root_;

    // The order matters: the host id and random key are set first, then the linking lists are
    // created (a later call keeps them, see LinkingListRules), then the registry is emptied and
    // the mid config turned off. Each test therefore starts with no records, macId at 300 and the
    // built-in type rules.
    void SetUp() override
    {
        product_set_mac_str(kHostId);
        product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey);
        product_subdev_info_list_init();
        product_registry_reset_for_test();
        no_mid_config();
    }
    // Empties the registry again, so records made by one test don't reach the next.
    void TearDown() override { product_registry_reset_for_test(); }

    // A text that does not parse leaves no tree: the built-in rules apply.
    void no_mid_config()
    {
        // zarn_mid_config_init still returns 0 for a file that doesn't parse; the check that no
        // tree is held is what shows the built-in rules are in force.
        root_.write("/data/taldero/data/mid_config.json", "not json");
        ASSERT_EQ(zarn_mid_config_init(), 0);
        ASSERT_FALSE(get_mid_config_json());
    }
    // Installs a mid config that must parse. A fatal ASSERT inside a helper leaves only the
    // helper, so the calling test goes on after a failure here.
    void mid_config(const std::string &json)
    {
        root_.write("/data/taldero/data/mid_config.json", json);
        ASSERT_EQ(zarn_mid_config_init(), 0);
        ASSERT_TRUE(get_mid_config_json());
    }
};

} // namespace

// ---- records ----

TEST_F(Registry, NineHundredNinetyNineFitAndUpdatesGoOnWhenFull)
{
    {
        // Only warnings while filling the table, so the 999 add lines don't flood the output. The
        // guard ends with the block, so debug lines are back before the capture below.
        LevelGuard quiet(ZARN_LOG_WARN);
        char mac[17];
        // The loop adds ZARN_SUBDEV_MAX distinct ids and the count below is 999, so the table
        // holds that many records. "dev%05d" gives eight characters, such as "dev00500", which
        // fits mac[17].
        for (int i = 0; i < ZARN_SUBDEV_MAX; ++i) {
            snprintf(mac, sizeof mac, "dev%05d", i);
            ASSERT_TRUE(add(mac, "82001", DEV_TYPE_UDP)) << i;
        }
    }
    EXPECT_EQ(product_get_host_subdev_count(), 999u);

    LogCapture cap;
    // One more distinct id is refused, the count stays at 999, and the log line the test looks for
    // is written.
    EXPECT_FALSE(add("dev99999", "82001", DEV_TYPE_UDP));
    EXPECT_TRUE(cap.contains("the devices number is 1000,the devices list is full,add failed")) << cap.text();
    EXPECT_EQ(product_get_host_subdev_count(), 999u);

    // A known device is still updated, in place.
    zarn_subdev_ref upd = add("dev00500", "82002", DEV_TYPE_UDP, "kitchen");
    // Updating an id already present needs no free slot: the record keeps slot 500 and takes the
    // new mid and name.
    ASSERT_TRUE(upd);
    EXPECT_STREQ(upd->name, "kitchen");
    EXPECT_STREQ(upd->mid, "82002");
    EXPECT_TRUE(cap.contains("'dev00500' dev is already exists in subList!"));
    EXPECT_EQ(slot_ids()[500], "dev00500");
    // The slot list is longer than the number of records, so slot 999, right after the last
    // record, is empty; walks that stop at the first empty slot rely on that.
    EXPECT_EQ(product_get_host_list().subList.size(), static_cast<size_t>(ZARN_SUBDEV_SLOTS));
    EXPECT_FALSE(product_get_host_list().subList[999]);
}

TEST_F(Registry, MiniProgramStaysLastAndNewRecordsTakeTheEnd)
{
    // The mini program's record sits in the last filled slot. The log lines show it added at
    // devCnt 1, with the UDP record reported as the last device before it.
    LogCapture cap;
    ASSERT_TRUE(add("aaaa0001", "82001", DEV_TYPE_UDP));
    ASSERT_TRUE(add("miniApp", "70205", DEV_TYPE_MINIPRO));
    EXPECT_TRUE(cap.contains("add host_info.devCnt -> 1; miniApp"));
    EXPECT_TRUE(cap.contains("the last device mac is aaaa0001 in the subdev list"));
    // Each new record takes the mini program's slot, and the mini program moves one slot further
    // so it stays last. Trace: [aaaa0001, miniApp], then [aaaa0001, bbbb0002, miniApp], then the
    // order checked below.
    ASSERT_TRUE(add("bbbb0002", "6001", DEV_TYPE_CAN));
    ASSERT_TRUE(add("cccc0003", "80501", DEV_TYPE_FASTCON));
    EXPECT_EQ(slot_ids(), (std::vector<std::string>{"aaaa0001", "bbbb0002", "cccc0003", "miniApp"}));
    // product_get_host_counters gives the counters without the slot list, hence subList is empty.
    // localCnt is 1 from the single CAN record, so the FASTCON and UDP records don't add to it.
    zarn_host_info_t h = product_get_host_counters();
    EXPECT_EQ(h.minipro, 1);
    EXPECT_EQ(h.devCnt, 4u);
    EXPECT_EQ(h.canCnt, 1u);
    EXPECT_EQ(h.localCnt, 1u);
    EXPECT_EQ(h.fastconCnt, 1u);
    EXPECT_TRUE(h.subList.empty());

    // Deleting the mini-program record ends the placing before the last record.
    ASSERT_EQ(product_delete_subdev_form_host("miniApp"), 0);
    EXPECT_EQ(product_get_host_counters().minipro, 0);
    // With no mini program, a new record goes into the first free slot after the last record, here
    // slot 3.
    ASSERT_TRUE(add("dddd0004", "82001", DEV_TYPE_UDP));
    EXPECT_EQ(slot_ids(), (std::vector<std::string>{"aaaa0001", "bbbb0002", "cccc0003", "dddd0004"}));
}

TEST_F(Registry, LookupByIdAndByBaseId)
{
    ASSERT_TRUE(add("a1b2c3d4e5f601", "82001", DEV_TYPE_UDP)); // a two-channel device
    ASSERT_TRUE(add("a1b2c3d4e5f6", "82001", DEV_TYPE_UDP));
    ASSERT_TRUE(add("a1b2c3d4e5f6789", "82001", DEV_TYPE_UDP));
    ASSERT_TRUE(add("ffb2c3d4e5f60123", "82001", DEV_TYPE_UDP));
    // Lookups are exact except for a 12-character query, which returns the first record in slot
    // order whose id begins with it. "a1b2c3d4e5f6" therefore finds "a1b2c3d4e5f601", added first,
    // and not the 15-character id added later. The 16-character id beginning with "ffb2c3d4e5f6"
    // is not found that way.
    struct Case {
        const char *query;
        const char *found; // null: none
    } cases[] = {
        {"a1b2c3d4e5f601", "a1b2c3d4e5f601"},
        {"a1b2c3d4e5f6", "a1b2c3d4e5f601"},       // 12 characters: the first record it begins wins
        {"a1b2c3d4e5f60", nullptr},               // 13 characters: exact only
        {"a1b2c3d4e5f6789", "a1b2c3d4e5f6789"},   // exact 15
        {"ffb2c3d4e5f6", nullptr},                // a 16-character id is no multi-channel id
        {"a1b2c3d4e5f602", nullptr},
        {"", nullptr},
    };
    // Each case gets its own capture, so a not-found line is checked against that query only. The
    // empty query logs the same line with nothing between the quotes.
    for (const Case &c : cases) {
        LogCapture cap;
        zarn_subdev_ref r = product_get_subdev_form_host(c.query);
        if (c.found) {
            ASSERT_TRUE(r) << c.query;
            EXPECT_STREQ(r->mac, c.found) << c.query;
        } else {
            EXPECT_FALSE(r) << c.query;
            EXPECT_TRUE(cap.contains(std::string("'") + c.query + "' does not exist in the list!")) << cap.text();
        }
    }
    LogCapture cap;
    // A null query is refused with its own message, not the not-found line.
    EXPECT_FALSE(product_get_subdev_form_host(nullptr));
    EXPECT_TRUE(cap.contains("mac is NULL!"));
}

TEST_F(Registry, DeleteMovesTheLastRecordIntoTheHole)
{
    // Slots 0 to 4 follow the order of the adds; udp00001 is last, which matters for the delete
    // below.
    ASSERT_TRUE(add("can00001", "6001", DEV_TYPE_CAN));
    ASSERT_TRUE(add("can00002", "6001", DEV_TYPE_CAN));
    ASSERT_TRUE(add("rs485001", "809031", DEV_TYPE_485));
    ASSERT_TRUE(add("ctrl0001", "70601", DEV_TYPE_CENTCTRL));
    ASSERT_TRUE(add("udp00001", "82001", DEV_TYPE_UDP));
    zarn_host_info_t before = product_get_host_counters();
    EXPECT_EQ(before.localCnt, 3u);
    EXPECT_EQ(before.centctrlCnt, 1u);

    // Deleting from the middle moves the last record into the hole instead of shifting the rest:
    // can00002 sat in slot 1, and udp00001, last in slot 4, now takes slot 1. canCnt falls with
    // the delete; localCnt doesn't.
    ASSERT_EQ(product_delete_subdev_form_host("can00002"), 0);
    EXPECT_EQ(slot_ids(), (std::vector<std::string>{"can00001", "udp00001", "rs485001", "ctrl0001"}));
    zarn_host_info_t h = product_get_host_counters();
    EXPECT_EQ(h.devCnt, 4u);
    EXPECT_EQ(h.canCnt, 1u);
    EXPECT_EQ(h.localCnt, 3u); // counts every line-bus device ever added
    ASSERT_EQ(product_delete_subdev_form_host("ctrl0001"), 0); // the last one
    // Deleting the last record moves nothing, and the CENTCTRL counter drops to 0.
    EXPECT_EQ(slot_ids(), (std::vector<std::string>{"can00001", "udp00001", "rs485001"}));
    EXPECT_EQ(product_get_host_counters().centctrlCnt, 0u);

    LogCapture cap;
    // A second delete of the same id fails with -1 and the not-found line.
    EXPECT_EQ(product_delete_subdev_form_host("can00002"), -1);
    EXPECT_TRUE(cap.contains("'can00002' does not exist in the list!"));
    // Deletion needs the exact id: the base id of a multi-channel device deletes nothing.
    ASSERT_TRUE(add("a1b2c3d4e5f601", "82001", DEV_TYPE_UDP));
    // The base id and a null id both give -1. The count of 4 is can00001, udp00001, rs485001 and
    // the two-channel record.
    EXPECT_EQ(product_delete_subdev_form_host("a1b2c3d4e5f6"), -1);
    EXPECT_EQ(product_delete_subdev_form_host(nullptr), -1);
    EXPECT_EQ(product_get_host_subdev_count(), 4u);
}

TEST_F(Registry, RefusedRecords)
{
    // Each case must be refused with its log line: the host's own id; ids with '/', '+', '#', a
    // space or nothing; and mids that are empty, contain '_' or exceed the limit.
    struct Case {
        const char *mac;
        const char *mid;
        const char *line;
    } cases[] = {
        {kHostId, "82001", "'02fc000000011234' is host,so it doesn't need to add to subdev!"},
        {"dev/1", "82001", "device id is not valid, refused"},
        {"dev+1", "82001", "device id is not valid, refused"},
        {"dev#", "82001", "device id is not valid, refused"},
        {"dev 1", "82001", "device id is not valid, refused"},
        {"", "82001", "device id is not valid, refused"},
        {"dev00001", "", "'dev00001' mid is not valid, refused"},
        {"dev00001", "8200_1", "'dev00001' mid is not valid, refused"},
        {"dev00001", "1234567890123456", "mid is too long (16 > 15)"},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        zarn_subdev_list_t d = make(c.mac, c.mid, DEV_TYPE_UDP);
        // Only the last mid is at least as long as the field. snprintf in make cut it, and memcpy
        // then fills the whole field with no terminator, so the registry has to bound its own
        // length check; the expected line reports a length of 16 against the limit of 15.
        if (strlen(c.mid) >= sizeof d.mid)
            memcpy(d.mid, c.mid, sizeof d.mid); // a caller that filled the field to the brim
        EXPECT_FALSE(product_add_subdev_to_host(&d)) << c.mac << " " << c.mid;
        EXPECT_TRUE(cap.contains(c.line)) << cap.text();
    }
    LogCapture cap;
    // A null record is refused too. None of the cases above left a record, so the count is 0.
    EXPECT_FALSE(product_add_subdev_to_host(nullptr));
    EXPECT_TRUE(cap.contains("subdev is NULL!"));
    EXPECT_EQ(product_get_host_subdev_count(), 0u);
}

// A record as a LAN device's own binding makes it: from a peer address, waiting for the app.
zarn_subdev_ref self_bound(const char *mac, const char *peer)
{
    zarn_subdev_list_t d = make(mac, "82001", DEV_TYPE_UDP);
    // lan_self_bound marks the record as made by the device's own binding, which is what the bound
    // counts. lan_peer takes the IPv4 address parsed from text, and that address is what the
    // per-peer share is charged to.
    d.lan_self_bound = true;
    inet_pton(AF_INET, peer, &d.lan_peer);
    return product_add_subdev_to_host(&d);
}

// Records that LAN devices make by binding themselves are bounded until the app registers them;
// other records, and the mini program's (which carries no model id), are not held by the bound.
// The refusals of one peer are told once an interval.
TEST_F(Registry, SelfBoundLanRecordsAreBounded)
{
    // A bound of 2 for records waiting for the app. Writing the file alone changes nothing;
    // zarn_settings_reload applies it.
    root_.write("/etc/zarn/settings.json", R"({"lan_unregistered_max":2})");
    zarn_settings_reload();
    ASSERT_TRUE(self_bound("lan000000001", "192.0.2.21"));
    zarn_subdev_ref second = self_bound("lan000000002", "192.0.2.22");
    ASSERT_TRUE(second);
    // The bound already holds two, yet an update of a known record passes, because it takes no new
    // place.
    EXPECT_TRUE(self_bound("lan000000001", "192.0.2.21")) << "a known record is still updated";
    // Neither a record the app made nor the mini program's record counts, so both are added while
    // the bound is full. The mini record has an empty mid.
    EXPECT_TRUE(add("app000000001", "82001", DEV_TYPE_UDP));
    zarn_subdev_list_t mini = make("miniApp", "", DEV_TYPE_MINIPRO);
    EXPECT_TRUE(product_add_subdev_to_host(&mini));
    // Once the app registered one of them, there is room for one more without dropping any.
    product_subdev_with(second, [](zarn_subdev_list_t &d) { d.f_register = SERVER_REGISTERED; });
    // second now counts as registered, leaving one self-bound record waiting, so a third fits. The
    // count of 5 is three self-bound records plus the app's and the mini program's; lan000000001
    // still being found shows nothing was dropped.
    EXPECT_TRUE(self_bound("lan000000003", "192.0.2.23"));
    EXPECT_EQ(product_get_host_subdev_count(), 5u);
    EXPECT_TRUE(product_get_subdev_form_host("lan000000001"));
    // Back to empty settings, so the bound, held in process-wide settings, doesn't carry into
    // later tests.
    root_.write("/etc/zarn/settings.json", "{}");
    zarn_settings_reload();
}

// One peer address holds a share of the bound: an eighth of it at most, at least one, and never
// more than "lan_unregistered_per_peer". Past its share an address is refused; another address
// still binds.
TEST_F(Registry, OneAddressHoldsItsShareOfTheBound)
{
    // The expected shares worked out: max 16 gives 16/8 = 2; max 64 with per-peer 40 gives min(8,
    // 40) = 8; max 4 gives 4/8 = 0, raised to 1; adding per-peer 0 still gives 1, so the floor of
    // one wins over the setting. The defaults give 16, and per-peer 5 lowers that to 5.
    struct Case {
        const char *settings;
        size_t share;
    } cases[] = {
        {R"({"lan_unregistered_max":16})", 2},
        {R"({})", 16},
        {R"({"lan_unregistered_per_peer":5})", 5},
        {R"({"lan_unregistered_max":64,"lan_unregistered_per_peer":40})", 8},
        {R"({"lan_unregistered_max":4})", 1},
        {R"({"lan_unregistered_max":4,"lan_unregistered_per_peer":0})", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        // The registry is emptied each round, so records from earlier rounds don't count against
        // the new share.
        product_registry_reset_for_test();
        root_.write("/etc/zarn/settings.json", c.settings);
        zarn_settings_reload();
        size_t held = 0;
        LogCapture cap;
        // Forty ids from one address, more than any share here, so exactly the share of them is
        // accepted and the rest refused.
        for (int k = 0; k < 40; ++k) {
            char id[17];
            snprintf(id, sizeof id, "f000000000%02d", k);
            held += self_bound(id, "192.0.2.31") ? 1 : 0;
        }
        EXPECT_EQ(held, c.share);
        EXPECT_TRUE(cap.contains(std::to_string(c.share) + " devices that bound themselves from 192.0.2.31 wait for "
                                                          "the app"))
            << cap.text();
        // Another address is not held back by the first address having used its full share.
        EXPECT_TRUE(self_bound("e00000000001", "192.0.2.32"));
    }
    root_.write("/etc/zarn/settings.json", "{}");
    zarn_settings_reload();
}

// A full bound refuses no address below its share: the newcomer takes the slot of the oldest
// record of the address that holds the most (of two that hold as many, the one whose record is
// older), and nothing else moves. An address at its share is still refused.
TEST_F(Registry, AFullBoundDropsTheOldestRecordOfTheAddressThatHoldsTheMost)
{
    root_.write("/etc/zarn/settings.json", R"({"lan_unregistered_max":16})"); // a share of 2
    zarn_settings_reload();
    // The app's own record takes a slot but never counts against the bound and is never dropped.
    ASSERT_TRUE(add("app000000001", "82001", DEV_TYPE_UDP));
    // Seven addresses hold two each, two more one each: the bound is full.
    for (int a = 1; a <= 9; ++a) {
        // Addresses 1 to 7 take two records each and 8 and 9 one each: 7×2 + 2 = 16, the bound.
        // Ids read "a0" + address + "00000000" + index, for example "a01000000000", so the third
        // character is the address digit.
        for (int k = 0; k < (a <= 7 ? 2 : 1); ++k) {
            const std::string id = "a0" + std::to_string(a) + "00000000" + std::to_string(k);
            const std::string ip = "192.0.2." + std::to_string(a);
            ASSERT_TRUE(self_bound(id.c_str(), ip.c_str())) << id;
        }
    }
    // The mini program goes in last. With the app's record and the 16 self-bound ones, the table
    // holds 18.
    zarn_subdev_list_t mini = make("miniApp", "", DEV_TYPE_MINIPRO);
    ASSERT_TRUE(product_add_subdev_to_host(&mini));
    std::vector<std::string> before = slot_ids();
    ASSERT_EQ(before.size(), 18u);

    // Trace: b1 from .50, which holds none, drops a01000000000, the oldest of addresses 1 to 7.
    // Address 1 then holds one, so b2 from .8 drops the oldest of 2 to 7, a02000000000. b3 from
    // .50, which holds one, drops a03000000000. b4 finds .50 at its share of 2 and is refused.
    struct Step {
        const char *mac;
        const char *peer;
        const char *dropped; // null: refused
    } steps[] = {
        {"b10000000000", "192.0.2.50", "a01000000000"}, // all of 1..7 hold two: 1's record is the oldest
        {"b20000000000", "192.0.2.8", "a02000000000"},  // 8 holds one, below its share
        {"b30000000000", "192.0.2.50", "a03000000000"}, // 50 holds one now
        {"b40000000000", "192.0.2.50", nullptr},         // 50 holds its share
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.mac);
        LogCapture cap;
        zarn_subdev_ref got = self_bound(st.mac, st.peer);
        // A refusal moves no slot and drops nothing.
        if (st.dropped == nullptr) {
            EXPECT_FALSE(got);
            EXPECT_TRUE(cap.contains("2 devices that bound themselves from 192.0.2.50 wait for the app")) << cap.text();
            EXPECT_EQ(slot_ids(), before);
            continue;
        }
        ASSERT_TRUE(got) << cap.text();
        EXPECT_FALSE(product_get_subdev_form_host(st.dropped));
        EXPECT_TRUE(cap.contains("'" + std::string(st.dropped) + "' of 192.0.2." + st.dropped[2] +
                                 " is dropped: 16 devices bound themselves over the LAN and wait for the app, '" +
                                 st.mac + "' of " + st.peer + " takes its place"))
            << cap.text();
        // The newcomer is in the dropped record's slot; the others stay where they were.
        for (std::string &id : before)
            if (id == st.dropped)
                id = st.mac;
        EXPECT_EQ(slot_ids(), before);
    }
    // The swaps never touch the mini program's slot: it is still counted and still last.
    EXPECT_EQ(product_get_host_counters().minipro, 1u);
    EXPECT_EQ(slot_ids().back(), "miniApp");
    root_.write("/etc/zarn/settings.json", "{}");
    zarn_settings_reload();
}

// The order a full bound drops self-bound records in: among the addresses that hold the most, a
// record whose key was never proved goes first; when each of theirs was proved, the one proved
// least recently goes (whatever the order they were made in), so a proved record is dropped too.
// A record of an address that holds fewer stays, proved or not. A record the app registered, the
// app's own and the mini program's are never dropped, however old and unproved.
TEST_F(Registry, AFullBoundDropsAnUnprovedRecordFirstThenTheOneProvedLeastRecently)
{
    root_.write("/etc/zarn/settings.json", R"({"lan_unregistered_max":16})"); // a share of 2
    zarn_settings_reload();
    // Neither of these records is ever dropped, as the final check shows.
    ASSERT_TRUE(add("app000000001", "82001", DEV_TYPE_UDP));
    zarn_subdev_list_t mini = make("miniApp", "", DEV_TYPE_MINIPRO);
    ASSERT_TRUE(product_add_subdev_to_host(&mini));
    // Eight addresses hold two each, made in order; each key was proved, the older records less
    // recently, but for the second record of 192.0.2.5.
    auto id_of = [](int a, int k) { return "p0" + std::to_string(a) + "00000000" + std::to_string(k); };
    // Records p0a00000000k from 192.0.2.a are each proved at 1000 + 10a + k ms, for example
    // p03000000001 at 1031; p05000000001 is left without proof. All 16 places are taken.
    for (int a = 1; a <= 8; ++a) {
        for (int k = 0; k < 2; ++k) {
            zarn_subdev_ref rec = self_bound(id_of(a, k).c_str(), ("192.0.2." + std::to_string(a)).c_str());
            ASSERT_TRUE(rec) << id_of(a, k);
            if (a == 5 && k == 1)
                continue;
            product_subdev_with(rec, [a, k](zarn_subdev_list_t &d) { d.lan_key_proved_ms = 1000 + 10 * a + k; });
        }
    }
    // Sets the proof time of a record looked up by id, for the steps below.
    auto proved_at = [](const std::string &id, int64_t ms) {
        product_subdev_with(product_get_subdev_form_host(id.c_str()),
                            [ms](zarn_subdev_list_t &d) { d.lan_key_proved_ms = ms; });
    };
    // Trace: n1 from .50 drops p05000000001, the only unproved record among the addresses holding
    // two. p03000000001 is then set to 1005, below every other proof time (the lowest other is
    // 1010), and n2 from .51 drops it. p01000000000 is then registered and unproved, so it leaves
    // the bound and n3 from .52 is added with no drop. n4 from .53 fills the bound again; address
    // 1 holds one, so its p01000000001 at 1011 stays, and p02000000000 at 1020 goes.
    struct Step {
        const char *mac;
        const char *peer;
        std::function<void()> before;
        std::string dropped;
    } steps[] = {
        // All hold two: the one never proved goes, though it is among the newest.
        {"n10000000000", "192.0.2.50", [] {}, id_of(5, 1)},
        // A newer record proved less recently than every other goes before the older ones; the
        // newcomer of .50, never proved, stays: its address holds one.
        {"n20000000000", "192.0.2.51", [&] { proved_at(id_of(3, 1), 1005); }, id_of(3, 1)},
        // The oldest record, never proved, registered by the app: it leaves the bound, which then
        // has room, and is not dropped when it is full again.
        {"n30000000000", "192.0.2.52",
         [&] {
             product_subdev_with(product_get_subdev_form_host(id_of(1, 0).c_str()), [](zarn_subdev_list_t &d) {
                 d.f_register = SERVER_REGISTERED;
                 d.lan_key_proved_ms = 0;
             });
         },
         ""},
        // Full again, with no record left that was never proved among the addresses that hold
        // two: the one proved least recently goes, proved as it is.
        {"n40000000000", "192.0.2.53", [] {}, id_of(2, 0)},
    };
    for (Step &st : steps) {
        SCOPED_TRACE(st.mac);
        // The step's change is made before the count is read, so the expected count already
        // reflects it.
        st.before();
        const size_t count = product_get_host_subdev_count();
        LogCapture cap;
        ASSERT_TRUE(self_bound(st.mac, st.peer)) << cap.text();
        // An empty dropped id means the newcomer found room: the count grows by one and no drop
        // line is logged.
        if (st.dropped.empty()) {
            EXPECT_EQ(product_get_host_subdev_count(), count + 1) << cap.text();
            EXPECT_FALSE(cap.contains("is dropped")) << cap.text();
            continue;
        }
        // A drop leaves the count unchanged. The dropped record's address comes from the third
        // character of its id, as in the previous test.
        EXPECT_EQ(product_get_host_subdev_count(), count);
        EXPECT_FALSE(product_get_subdev_form_host(st.dropped.c_str())) << cap.text();
        EXPECT_TRUE(cap.contains("'" + st.dropped + "' of 192.0.2." + st.dropped[2] + " is dropped")) << cap.text();
    }
    // p01000000000 stays, though it was registered while unproved. p01000000001, now proved least
    // recently of all, stays because its address holds one. n1, never proved, stays because .50
    // holds one.
    for (const std::string &kept : {id_of(1, 0), id_of(1, 1), std::string("n10000000000"),
                                    std::string("app000000001"), std::string("miniApp")})
        EXPECT_TRUE(product_get_subdev_form_host(kept.c_str())) << kept;
    root_.write("/etc/zarn/settings.json", "{}");
    zarn_settings_reload();
}

// A record whose device has not proved its key for the expiry time is dropped when the next one
// is made; a record the app has registered never expires and no longer counts.
TEST_F(Registry, SelfBoundLanRecordsExpire)
{
    root_.write("/etc/zarn/settings.json",
                R"({"lan_unregistered_max":16,"lan_unregistered_per_peer":2,"lan_unregistered_expire_s":60})");
    zarn_settings_reload();
    ASSERT_TRUE(self_bound("lan000000001", "192.0.2.31"));
    zarn_subdev_ref quiet = self_bound("lan000000002", "192.0.2.31");
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(self_bound("lan000000003", "192.0.2.31"));
    ASSERT_TRUE(self_bound("lan000000004", "192.0.2.32"));

    // One record of the full address never proved its key again, another one did lately: the
    // first makes room, for its own address's next device too.
    zarn_subdev_ref proved = product_get_subdev_form_host("lan000000001");
    // lan_proved_ms is moved 61 s back on both records, past the 60 s expiry.
    // product_subdev_proved then refreshes lan000000001 inside the same callback, so only
    // lan000000002 is stale.
    product_subdev_with(quiet, [](zarn_subdev_list_t &d) { d.lan_proved_ms -= 61 * 1000; });
    product_subdev_with(proved, [](zarn_subdev_list_t &d) {
        d.lan_proved_ms -= 61 * 1000;
        product_subdev_proved(d);
    });
    LogCapture cap;
    // Making the next record first drops the stale one, which frees a place in .31's share, so
    // lan3, refused before, now fits. Left are lan1, lan3 and lan4, a count of 3.
    EXPECT_TRUE(self_bound("lan000000003", "192.0.2.31"));
    EXPECT_TRUE(cap.contains("1 devices that bound themselves over the LAN did not prove their key in 60 s and are "
                             "dropped ('lan000000002' first)"))
        << cap.text();
    EXPECT_FALSE(product_get_subdev_form_host("lan000000002"));
    EXPECT_TRUE(product_get_subdev_form_host("lan000000001"));
    EXPECT_EQ(product_get_host_subdev_count(), 3u);
    // A record the app has registered never expires, and no longer counts.
    zarn_subdev_ref registered = product_get_subdev_form_host("lan000000004");
    // lan_proved_ms of 1 is far past the expiry, yet the registered record is kept. With it out of
    // the count, .32 takes two more records.
    product_subdev_with(registered, [](zarn_subdev_list_t &d) {
        d.f_register = SERVER_REGISTERED;
        d.lan_proved_ms = 1;
    });
    EXPECT_TRUE(self_bound("lan000000005", "192.0.2.32"));
    EXPECT_TRUE(self_bound("lan000000006", "192.0.2.32"));
    EXPECT_TRUE(product_get_subdev_form_host("lan000000004"));
    root_.write("/etc/zarn/settings.json", "{}");
    zarn_settings_reload();
}

// Whose key on a packet shows a device of the home: the mini program's, and a record's that the
// app, the cloud or the box's own programs made or registered; not that of a record a LAN host
// made by binding itself, until the app registers it.
TEST_F(Registry, OnlyTheHomesRecordsVouchForTheirSender)
{
    // A plain record vouches. Once marked as self-bound it doesn't, and it waits for the app. With
    // f_register at SERVER_RELEASE it still doesn't vouch; only SERVER_REGISTERED makes it vouch,
    // and then it no longer waits. The mini program's record vouches with an empty mid.
    zarn_subdev_list_t rec = make("lan000000001", "82001", DEV_TYPE_UDP);
    EXPECT_TRUE(product_subdev_vouches(rec));
    rec.lan_self_bound = true;
    EXPECT_FALSE(product_subdev_vouches(rec));
    EXPECT_TRUE(product_subdev_waits_for_app(rec));
    rec.f_register = SERVER_RELEASE;
    EXPECT_FALSE(product_subdev_vouches(rec));
    rec.f_register = SERVER_REGISTERED;
    EXPECT_TRUE(product_subdev_vouches(rec));
    EXPECT_FALSE(product_subdev_waits_for_app(rec));
    EXPECT_TRUE(product_subdev_vouches(make("miniApp", "", DEV_TYPE_MINIPRO)));
}

// A device followed to where its packets come from: moving from one LAN address to another is
// told once per address and interval, outside the sender's allowance; a new link at the same
// address, or a reply path that is no LAN link, tells nothing.
TEST_F(Registry, AFollowedDeviceThatMovesIsTold)
{
    // Builds the source of a packet: link type, socket and IPv4 address.
    auto at = [](const char *ip, connect_type_t type, int fd) {
        dev_socket_t s{};
        s.type = type;
        s.fd = fd;
        s.ip_addr.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &s.ip_addr.sin_addr);
        return s;
    };
    zarn_subdev_list_t rec = make("lan000000001", "82001", DEV_TYPE_UDP);
    LogCapture cap;
    // The same address with a new socket: the record takes fd 9 and msgId 4, and nothing is logged
    // about a move.
    product_subdev_follow(rec, at("192.0.2.50", SOCKET_CONNECT_TYPE_TCP, 7), 3);
    product_subdev_follow(rec, at("192.0.2.50", SOCKET_CONNECT_TYPE_TCP, 9), 4);
    EXPECT_EQ(rec.dev_socket.fd, 9);
    EXPECT_EQ(rec.msgId, 4u);
    EXPECT_FALSE(cap.contains("is reached at")) << cap.text();
    {
        zarn_log_peer_scope flood(rec.dev_socket.ip_addr); // a peer whose own allowance is spent
        // 300 lines under this peer spend its allowance, so the move lines below appear only
        // because they are not charged to it.
        for (int k = 0; k < 300; ++k)
            ZARN_LOGI("noise %d", k);
        // Three moves: .50 to .51, back to .50, then .51 again. The third repeats the first line
        // within the interval and is not told again, so each line appears exactly once.
        product_subdev_follow(rec, at("192.0.2.51", SOCKET_CONNECT_TYPE_UDP, 5), 5);
        product_subdev_follow(rec, at("192.0.2.50", SOCKET_CONNECT_TYPE_TCP, 7), 6);
        product_subdev_follow(rec, at("192.0.2.51", SOCKET_CONNECT_TYPE_UDP, 5), 7);
    }
    EXPECT_EQ(zarn_test::count_of(cap.text(), "'lan000000001' is reached at 192.0.2.51 from now on (was 192.0.2.50)"), 1u)
        << cap.text();
    EXPECT_EQ(zarn_test::count_of(cap.text(), "'lan000000001' is reached at 192.0.2.50 from now on (was 192.0.2.51)"), 1u)
        << cap.text();
    product_subdev_follow(rec, at("0.0.0.0", SOCKET_CONNECT_TYPE_MQTT, -1), 8);
    EXPECT_EQ(zarn_test::count_of(cap.text(), "is reached at"), 2u) << cap.text();
}

TEST_F(Registry, UpdatesOfAKnownDevice)
{
    // A first registration with every field set. Status data and online are set afterwards, to see
    // which later reports keep them.
    zarn_subdev_list_t reg = make("udp00001", "82001", DEV_TYPE_UDP, "lamp");
    snprintf(reg.hid, sizeof reg.hid, "hid-1");
    snprintf(reg.key, sizeof reg.key, "0123456789abcdef");
    reg.scene = 1;
    reg.macId = 301;
    reg.hb_ticks = 77;
    reg.devExt = "{\"ext\":1}";
    zarn_subdev_ref r = product_add_subdev_to_host(&reg);
    ASSERT_TRUE(r);
    ASSERT_EQ(product_subdev_set_data(r, "{\"on\":1}"), 0);
    EXPECT_TRUE(product_subdev_with(r, [](zarn_subdev_list_t &d) { d.online = 1; }));

    // Nameless LAN report: only hid and scene.
    zarn_subdev_list_t lan = make("udp00001", "82999", DEV_TYPE_UDP);
    // A report with no name: of its fields only hid and scene are taken, and the different mid,
    // macId and key are ignored.
    snprintf(lan.hid, sizeof lan.hid, "hid-2");
    lan.scene = 0;
    lan.macId = 999;
    snprintf(lan.key, sizeof lan.key, "ffffffffffffffff");
    ASSERT_EQ(product_add_subdev_to_host(&lan), r);
    product_subdev_with(r, [](zarn_subdev_list_t &d) {
        EXPECT_STREQ(d.hid, "hid-2");
        EXPECT_EQ(d.scene, 0);
        EXPECT_STREQ(d.mid, "82001");
        EXPECT_EQ(d.macId, 301);
        EXPECT_STREQ(d.key, "0123456789abcdef");
        EXPECT_STREQ(d.name, "lamp");
    });

    // Nameless line-bus report: the fixed line-bus hid, nothing else.
    zarn_subdev_list_t can = make("udp00001", "6001", DEV_TYPE_CAN);
    // A nameless CAN report for an existing UDP record: hid becomes kLineHid, scene becomes 0
    // though the report says 5, and the record's type stays UDP.
    can.scene = 5;
    ASSERT_EQ(product_add_subdev_to_host(&can), r);
    product_subdev_with(r, [](zarn_subdev_list_t &d) {
        EXPECT_STREQ(d.hid, kLineHid);
        EXPECT_EQ(d.scene, 0);
        EXPECT_EQ(d.dev_type, DEV_TYPE_UDP);
    });

    // Full registration: the registration fields; type, status, online and zero ticks stay.
    LogCapture cap;
    // A named report with f_register REGISTERED, logged as a registration. The registration fields
    // are taken, hid is cleared, and type, online and status data stay. hb_ticks and devExt are
    // left unset in this report, so the stored 77 and {"ext":1} stay.
    zarn_subdev_list_t full = make("udp00001", "82002", DEV_TYPE_CAN, "new lamp");
    snprintf(full.noteName, sizeof full.noteName, "by the door");
    snprintf(full.key, sizeof full.key, "fedcba9876543210");
    full.macId = 302;
    full.roomId = 9;
    full.f_register = SERVER_REGISTERED;
    ASSERT_EQ(product_add_subdev_to_host(&full), r);
    EXPECT_TRUE(cap.contains("miniApp register."));
    product_subdev_with(r, [](zarn_subdev_list_t &d) {
        EXPECT_STREQ(d.name, "new lamp");
        EXPECT_STREQ(d.noteName, "by the door");
        EXPECT_STREQ(d.mid, "82002");
        EXPECT_STREQ(d.key, "fedcba9876543210");
        EXPECT_EQ(d.macId, 302);
        EXPECT_EQ(d.roomId, 9u);
        EXPECT_EQ(d.f_register, SERVER_REGISTERED);
        EXPECT_EQ(d.hid[0], '\0');
        EXPECT_EQ(d.dev_type, DEV_TYPE_UDP);
        EXPECT_EQ(d.online, 1);
        EXPECT_EQ(d.hb_ticks, 77u);
        EXPECT_EQ(d.devExt, "{\"ext\":1}");
    });
    EXPECT_EQ(product_subdev_get_data(r), "{\"on\":1}");
    // With ticks and devExt set, the same report overwrites them, giving 88 and {"ext":2}.
    full.hb_ticks = 88;
    full.devExt = "{\"ext\":2}";
    ASSERT_EQ(product_add_subdev_to_host(&full), r);
    product_subdev_with(r, [](zarn_subdev_list_t &d) {
        EXPECT_EQ(d.hb_ticks, 88u);
        EXPECT_EQ(d.devExt, "{\"ext\":2}");
    });
    // Every report above updated the one record.
    EXPECT_EQ(product_get_host_subdev_count(), 1u);
}

TEST_F(Registry, StatusTextIsBounded)
{
    zarn_subdev_ref r = add("udp00001", "82001", DEV_TYPE_UDP);
    ASSERT_TRUE(r);
    EXPECT_EQ(product_subdev_get_data(r), "");
    // ZARN_SUBDEV_DATA_SIZE - 1 characters fit with the terminator. One more is refused with "5120
    // > 5119", so the size is 5120, and the stored text stays as it was.
    std::string fits(ZARN_SUBDEV_DATA_SIZE - 1, 'x');
    ASSERT_EQ(product_subdev_set_data(r, fits.c_str()), 0);
    LogCapture cap;
    std::string too_long(ZARN_SUBDEV_DATA_SIZE, 'y');
    EXPECT_EQ(product_subdev_set_data(r, too_long.c_str()), -1);
    EXPECT_TRUE(cap.contains("status data is too long (5120 > 5119)")) << cap.text();
    EXPECT_EQ(product_subdev_get_data(r), fits);
}

TEST_F(Registry, IndexRoomAndTypeWalks)
{
    // Slots in order: fc000001 (0), udp00001 (1, room 7, macId 340), fc000002 (2), udp00002 (3,
    // room 7).
    ASSERT_TRUE(add("fc000001", "80501", DEV_TYPE_FASTCON));
    zarn_subdev_list_t d = make("udp00001", "82001", DEV_TYPE_UDP);
    d.roomId = 7;
    d.macId = 340;
    ASSERT_TRUE(product_add_subdev_to_host(&d));
    ASSERT_TRUE(add("fc000002", "80502", DEV_TYPE_FASTCON));
    d = make("udp00002", "82001", DEV_TYPE_UDP);
    d.roomId = 7;
    ASSERT_TRUE(product_add_subdev_to_host(&d));

    // Index 2 gives slot 2. Index 4, equal to the record count, gives nothing and writes the log
    // line expected.
    EXPECT_STREQ(product_get_indexdev_form_host(2)->mac, "fc000002");
    LogCapture cap;
    EXPECT_FALSE(product_get_indexdev_form_host(4));
    EXPECT_TRUE(cap.contains("roomId is too big!"));

    zarn_subdev_list_t copy;
    // Returns the slot of the first record in the room at or after the start index, and copies
    // that record out when a buffer is given: from 0 it is slot 1, from 2 slot 3. Room 0, a start
    // at the end and room 8 all give -1.
    EXPECT_EQ(product_get_roomIddev_form_host(0, 7, &copy), 1);
    EXPECT_STREQ(copy.mac, "udp00001");
    EXPECT_EQ(copy.macId, 340);
    EXPECT_EQ(product_get_roomIddev_form_host(2, 7, nullptr), 3);
    EXPECT_EQ(product_get_roomIddev_form_host(0, 0, nullptr), -1);
    EXPECT_EQ(product_get_roomIddev_form_host(4, 7, nullptr), -1);
    EXPECT_EQ(product_get_roomIddev_form_host(0, 8, nullptr), -1);

    std::vector<std::string> seen;
    int index = 0;
    // index is a cursor that each call advances past the record it returns. The walk finds the two
    // FASTCON records in slot order and ends with index at 4, the record count.
    while (zarn_subdev_ref r = product_get_dev_by_type(&index, DEV_TYPE_FASTCON))
        seen.push_back(r->mac);
    EXPECT_EQ(seen, (std::vector<std::string>{"fc000001", "fc000002"}));
    EXPECT_EQ(index, 4);
}

TEST_F(Registry, RoomLookupBySId)
{
    // product_set_room takes slot, roomId, sId and name. The lookup goes by sId and returns the
    // roomId, so sId 4 gives 1002.
    product_clear_rooms();
    product_set_room(0, 1001, 3, "hall");
    product_set_room(1, 1002, 4, "kitchen");
    EXPECT_EQ(product_get_roomId_form_rooomlist(4), 1002);
    EXPECT_EQ(product_get_roomId_form_rooomlist(3), 1001);
    LogCapture cap;
    EXPECT_EQ(product_get_roomId_form_rooomlist(9), -1);
    EXPECT_TRUE(cap.contains("'9' sId is vaild!"));
    // Fills every room slot, slot s with roomId 2000 + s and sId s + 1, so sId 200 is slot 199 and
    // gives 2199.
    for (int slot = 0; slot < PRODUCT_ROOM_MAX; ++slot)
        product_set_room(slot, 2000 + slot, slot + 1, "r");
    EXPECT_EQ(product_get_roomId_form_rooomlist(200), 2199);
    EXPECT_EQ(product_get_roomId_form_rooomlist(0), -1); // past the last slot
    // Clears the rooms so later tests see none.
    product_clear_rooms();
}

TEST_F(Registry, IdListsAndHighestNumbers)
{
    struct {
        const char *mac;
        const char *mid;
        dev_type_t type;
        uint16_t macId;
    } devs[] = {
        {"fc000001", "80501", DEV_TYPE_FASTCON, 310}, {"udp00001", "82001", DEV_TYPE_UDP, 0},
        {"ctrl0001", "70601", DEV_TYPE_CENTCTRL, 305}, {"udp00002", "82001", DEV_TYPE_UDP, 320},
        {"fc000002", "80502", DEV_TYPE_FASTCON, 303},  {"can00001", "6001", DEV_TYPE_CAN, 400},
    };
    // Slots follow the table order; udp00001 has macId 0.
    for (const auto &x : devs) {
        zarn_subdev_list_t d = make(x.mac, x.mid, x.type);
        d.macId = x.macId;
        ASSERT_TRUE(product_add_subdev_to_host(&d));
    }
    // The id list starts with product_get_GnetID(), then lists the macIds of the FASTCON and
    // CENTCTRL records in slot order: 310, 305, 303. The CAN record's 400 isn't in it. The other
    // list has only udp00002's 320, not udp00001's 0. The highest numbers, 310 and 320, come from
    // the same records.
    EXPECT_EQ(print(product_get_fastcon_Id_List()), "[" + std::to_string(product_get_GnetID()) + ",310,305,303]");
    EXPECT_EQ(print(product_get_BLE_Id_List()), "[320]");
    EXPECT_EQ(product_get_fastcon_max_Id(), 310);
    EXPECT_EQ(product_get_udpDev_max_Id(), 320);
}

TEST_F(Registry, HeldReferenceSurvivesDelete)
{
    // held keeps the record alive after the registry lets it go. Its fields and status text can
    // still be read, but product_subdev_with won't run on it and returns false.
    zarn_subdev_ref held = add("udp00001", "82001", DEV_TYPE_UDP, "lamp");
    ASSERT_TRUE(held);
    ASSERT_EQ(product_subdev_set_data(held, "{\"on\":1}"), 0);
    ASSERT_EQ(product_delete_subdev_form_host("udp00001"), 0);
    EXPECT_STREQ(held->name, "lamp");
    EXPECT_EQ(product_subdev_get_data(held), "{\"on\":1}");
    bool ran = false;
    EXPECT_FALSE(product_subdev_with(held, [&](zarn_subdev_list_t &) { ran = true; }));
    EXPECT_FALSE(ran);
    // The same id added again is a new record; the old reference stays detached.
    zarn_subdev_ref again = add("udp00001", "82001", DEV_TYPE_UDP);
    // The new record is a different object from held. Only the new one accepts
    // product_subdev_with, and a null reference is refused.
    ASSERT_TRUE(again);
    EXPECT_NE(again, held);
    EXPECT_TRUE(product_subdev_with(again, [](zarn_subdev_list_t &) {}));
    EXPECT_FALSE(product_subdev_with(held, [](zarn_subdev_list_t &) {}));
    EXPECT_FALSE(product_subdev_with(nullptr, [](zarn_subdev_list_t &) {}));
}

TEST_F(Registry, ConcurrentAddDeleteLookupWith)
{
    LevelGuard quiet(ZARN_LOG_ERROR);
    // Four threads of 3000 rounds each, over 24 ids, mix adds, deletes, lookups, edits through
    // held references and page reads. Only errors are logged, so the run stays quiet.
    constexpr int kIds = 24;
    constexpr int kRounds = 3000;
    std::vector<std::string> ids;
    for (int i = 0; i < kIds; ++i)
        ids.push_back("dev" + std::to_string(10000 + i));
    std::atomic<int> with_runs{0};
    auto worker = [&](int seed) {
        // Each thread gets its own seed, and x is stepped by a linear congruential rule each
        // round.
        unsigned x = static_cast<unsigned>(seed) * 2654435761u + 1;
        std::vector<zarn_subdev_ref> held;
        for (int n = 0; n < kRounds; ++n) {
            // The bits above 8 pick the id, the bits above 4 pick one of five actions, and bit 0
            // decides whether an added record gets a name.
            x = x * 1103515245u + 12345u;
            const std::string &id = ids[(x >> 8) % kIds];
            switch ((x >> 4) % 5) {
            case 0:
                add(id.c_str(), "6001", DEV_TYPE_CAN, (x & 1) ? "named" : "");
                break;
            case 1:
                product_delete_subdev_form_host(id.c_str());
                break;
            case 2:
                // Keeps at most the 8 newest references; other threads may delete their records
                // before case 3 uses them.
                if (zarn_subdev_ref r = product_get_subdev_form_host(id.c_str())) {
                    held.push_back(r);
                    if (held.size() > 8)
                        held.erase(held.begin());
                }
                break;
            case 3:
                for (const zarn_subdev_ref &r : held) {
                    // Counts only runs on records still in the table; for a detached reference the
                    // call returns false and the callback doesn't run.
                    if (product_subdev_with(r, [](zarn_subdev_list_t &d) { d.online ^= 1; }))
                        ++with_runs;
                    product_subdev_set_data(r, "{\"x\":1}");
                }
                break;
            default: {
                // Reads a page of the CAN records from a copy of the table, and frees the tree
                // right away.
                zarn_host_info_t h = product_get_host_list();
                cJSON *page = product_devList_subdev_jsonArry_get(&h, 0, 10, DEV_TYPE_CAN);
                cJSON_Delete(page);
                break;
            }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(worker, t + 1);
    for (std::thread &t : threads)
        t.join();

    // The table is whole: devCnt filled slots, distinct ids, counters that match.
    zarn_host_info_t h = product_get_host_list();
    // Every add in the workers is CAN, so canCnt equals devCnt only if the counters kept pace with
    // every add and delete. The slot after the last record must be empty, and with_runs above zero
    // shows case 3 reached live records.
    std::set<std::string> distinct;
    for (uint32_t i = 0; i < h.devCnt; ++i) {
        ASSERT_TRUE(h.subList[i]);
        distinct.insert(h.subList[i]->mac);
    }
    EXPECT_EQ(distinct.size(), h.devCnt);
    EXPECT_FALSE(h.subList[h.devCnt]);
    EXPECT_EQ(h.canCnt, h.devCnt);
    EXPECT_GT(with_runs.load(), 0);
}

// ---- device numbers ----

TEST_F(Registry, DeviceNumbers)
{
    // After reset the next number is 300. macId_set moves it to 305; each allocation hands out the
    // current number and moves on, giving 305, then 306, with 307 next.
    EXPECT_EQ(macId_get(), 300);
    EXPECT_EQ(macId_set(305), 305);
    EXPECT_EQ(macId_allocate(), 305);
    EXPECT_EQ(macId_allocate(), 306);
    EXPECT_EQ(macId_get(), 307);

    product_registry_reset_for_test();
    // After another reset, setting 10 yields 300, so the next number doesn't go below 300. The
    // first allocation is then 300 and the next is 301.
    EXPECT_EQ(macId_set(10), 300);
    EXPECT_EQ(macId_allocate(), 300);

    // Allocations from several threads never hand out a number twice.
    std::vector<std::thread> threads;
    // 4 × 1000 allocations starting from 301: all 4000 differ, and the next number is 301 + 4000 =
    // 4301.
    std::vector<std::vector<uint16_t>> got(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i)
                got[t].push_back(macId_allocate());
        });
    }
    for (std::thread &t : threads)
        t.join();
    std::set<uint16_t> all;
    for (const auto &v : got)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(macId_get(), 4301);
}

// ---- types ----

TEST_F(Registry, BuiltInTypeRules)
{
    // With no mid config, the built-in rules set the type from the mid alone, and the adapter
    // returns 0 in every case. The starting WIFI type is replaced each time, by NONE where no rule
    // matches. "807001" is UDP while "8070011" is FASTCON, so the rules look at more than a
    // leading prefix.
    struct Case {
        const char *mid;
        dev_type_t type;
    } cases[] = {
        {"70205", DEV_TYPE_MINIPRO},   {"70601", DEV_TYPE_CENTCTRL}, {"80405", DEV_TYPE_PWRGATEWAY},
        {"809031", DEV_TYPE_485},      {"6400", DEV_TYPE_485},       {"70314", DEV_TYPE_FASTCON},
        {"80501", DEV_TYPE_FASTCON},   {"80", DEV_TYPE_FASTCON},     {"807001", DEV_TYPE_UDP},
        {"8070011", DEV_TYPE_FASTCON}, {"82001", DEV_TYPE_UDP},      {"28123", DEV_TYPE_UDP},
        {"60", DEV_TYPE_CAN},          {"6011", DEV_TYPE_CAN},       {"6200", DEV_TYPE_CAN},
        {"6301", DEV_TYPE_CAN},        {"6201", DEV_TYPE_NONE},      {"6401", DEV_TYPE_NONE},
        {"70501", DEV_TYPE_NONE},      {"8", DEV_TYPE_NONE},
    };
    for (const Case &c : cases) {
        zarn_subdev_list_t d = make("dev00001", c.mid, DEV_TYPE_WIFI);
        EXPECT_EQ(product_subdev_type_adapter(&d), 0) << c.mid;
        EXPECT_EQ(d.dev_type, c.type) << c.mid;
    }
    LogCapture cap;
    // An empty mid is the one failure: -1 and a log line. With no config, type_by_config returns 0
    // even for "60".
    zarn_subdev_list_t d = make("dev00001", "", DEV_TYPE_WIFI);
    EXPECT_EQ(product_subdev_type_adapter(&d), -1);
    EXPECT_TRUE(cap.contains("dev00001 device mid is null"));
    EXPECT_EQ(product_get_subdev_type_by_config("60"), 0);
}

TEST_F(Registry, TypesFromMidConfig)
{
    // The entries give type_value and class_value: 61 has no type_value, 62 has it as a string, 63
    // and 64 are out of range, and 66 and 67 have a class_value that has no entry in the class
    // table.
    mid_config(R"({"60":{"type_value":1,"class_value":10},"61":{"timers_max":4},"62":{"type_value":"1"},)"
               R"("63":{"type_value":15},"64":{"type_value":-1},"65":{"type_value":14},"66":{"class_value":11},)"
               R"("67":{"class_value":1e19}})");
    struct Case {
        const char *mid;
        int rc;
        dev_type_t type;
        const char *line;
    } cases[] = {
        {"60", 0, DEV_TYPE_CAN, "mid 60 is adpted to type 1"},
        {"65", 0, DEV_TYPE_QXGATEWAY, "mid 65 is adpted to type 14"},
        {"61", -1, DEV_TYPE_WIFI, "mid 61 haven't type value"},
        {"62", -1, DEV_TYPE_WIFI, "Is't number type"},
        {"63", -1, DEV_TYPE_WIFI, "type value is illegal:15"},
        {"64", -1, DEV_TYPE_WIFI, "type value is illegal:-1"},
        {"82001", -1, DEV_TYPE_WIFI, "mid 82001 isn't existed in mid config"}, // no built-in fallback
    };
    // 1 and 14 are accepted; 15 and -1 aren't. On any failure the type stays WIFI, as it came in.
    // With a config present, a mid it lacks fails, because the built-in rules no longer apply.
    for (const Case &c : cases) {
        LogCapture cap;
        zarn_subdev_list_t d = make("dev00001", c.mid, DEV_TYPE_WIFI);
        EXPECT_EQ(product_subdev_type_adapter(&d), c.rc) << c.mid;
        EXPECT_EQ(d.dev_type, c.type) << c.mid;
        EXPECT_TRUE(cap.contains(c.line)) << cap.text();
    }

    // An unknown model takes the type of its shared linking-list entry; an untyped entry fails.
    zarn_host_info_t h = product_get_host_counters();
    zarn_subdev_info_t e = entry("rs485001", "809031", DEV_TYPE_485);
    ASSERT_EQ(product_subdev_info_list_add(h.subLinkingList, &e), 0);
    e = entry("untyped1", "809031", DEV_TYPE_NONE);
    ASSERT_EQ(product_subdev_info_list_add(h.subLinkingList, &e), 1);
    // 809031 isn't in this config, so the record's id is looked up in the shared linking list,
    // whose entry gives DEV_TYPE_485. untyped1's entry has type NONE, so the same route fails with
    // "type error!".
    zarn_subdev_list_t d = make("rs485001", "809031", DEV_TYPE_WIFI);
    EXPECT_EQ(product_subdev_type_adapter(&d), 0);
    EXPECT_EQ(d.dev_type, DEV_TYPE_485);
    LogCapture cap;
    d = make("untyped1", "809031", DEV_TYPE_WIFI);
    EXPECT_EQ(product_subdev_type_adapter(&d), -1);
    EXPECT_TRUE(cap.contains("type error!"));

    // type_by_config returns the configured value or 0: 1 for 60, 0 for 63 because its 15 is out
    // of range, and 0 for a mid not listed.
    EXPECT_EQ(product_get_subdev_type_by_config("60"), 1);
    EXPECT_EQ(product_get_subdev_type_by_config("63"), 0);
    EXPECT_EQ(product_get_subdev_type_by_config("99"), 0);
    // class_value 10 maps to DEV_CLASS_TYPE_AC. A missing class_value, an unknown class, an
    // unknown mid and an empty mid all give DEV_CLASS_TYPE_NONE, each with its own log line.
    EXPECT_EQ(get_dev_class_type_by_mid("60"), DEV_CLASS_TYPE_AC);
    cap.clear();
    EXPECT_EQ(get_dev_class_type_by_mid("61"), DEV_CLASS_TYPE_NONE);
    EXPECT_TRUE(cap.contains("get class_value failed!"));
    for (const char *mid : {"66", "67"}) { // no class of the table
        cap.clear();
        EXPECT_EQ(get_dev_class_type_by_mid(mid), DEV_CLASS_TYPE_NONE) << mid;
        EXPECT_TRUE(cap.contains("get class_value failed!")) << mid;
    }
    EXPECT_EQ(get_dev_class_type_by_mid("99"), DEV_CLASS_TYPE_NONE);
    EXPECT_TRUE(cap.contains("mid unpair!"));
    EXPECT_EQ(get_dev_class_type_by_mid(""), DEV_CLASS_TYPE_NONE);
    EXPECT_TRUE(cap.contains("mid invalid"));
}

TEST_F(Registry, TypeNames)
{
    // Names for types 0 to 11 in value order. 12 and above, and -1, read as "NONE";
    // DEV_TYPE_QXGATEWAY, 14, is among them.
    const char *names[] = {"NONE", "CAN",  "485",        "UDP",     "FASTCON", "MINIPRO", "CENTCTRL",
                           "HOST", "PWRGATEWAY", "GATEWAY", "BLE",     "WIFI"};
    for (int t = 0; t < 12; ++t)
        EXPECT_STREQ(product_get_subdev_type_str(t), names[t]);
    for (int t : {12, 13, 14, 15, 50, -1})
        EXPECT_STREQ(product_get_subdev_type_str(t), "NONE") << t;
}

TEST_F(Registry, GroupMatching)
{
    // product_dev_type_isPaired(type, pairing, mid) gives 0 when the type belongs to the pairing.
    // Using TypeNames' values: pairing 0 takes 1 and 2; equal values match, except 0; 50 takes 3
    // and 6 but not 9; 52 takes 3, 6 and 9 but not 4; 70 takes 4 only with mid "80501", not
    // "80502" or null. 51, 69 and 15 take nothing; 71 and -1 are illegal on either side.
    struct Case {
        int type;
        int pairing;
        const char *mid;
        int rc;
    } cases[] = {
        {1, 0, "", 0},     {2, 0, "", 0},        {3, 0, "", -1},      {0, 0, "", -1},
        {4, 4, "", 0},     {14, 14, "", 0},      {3, 4, "", -1},      {3, 50, "", 0},
        {6, 50, "", 0},    {9, 50, "", -1},      {9, 52, "", 0},      {3, 52, "", 0},
        {6, 52, "", 0},    {4, 52, "", -1},      {4, 70, "80501", 0}, {4, 70, "80502", -1},
        {1, 70, "80501", -1}, {4, 70, nullptr, -1}, {1, 51, "", -1},  {1, 69, "", -1},
        {1, 15, "", -1},   {71, 1, "", -1},      {1, 71, "", -1},     {-1, 1, "", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(product_dev_type_isPaired(c.type, c.pairing, c.mid), c.rc) << c.type << " " << c.pairing;
    // Illegal arguments are logged twice: first the pair as given, then the refusal.
    LogCapture cap;
    product_dev_type_isPaired(71, 2, "");
    EXPECT_TRUE(cap.contains("src 71 ;pair 2"));
    EXPECT_TRUE(cap.contains("parameters illegal: 71 2"));
}

TEST_F(Registry, CountingByTypeAndGroup)
{
    // Type values in slot order: 3, 6, 9, 4, 4, 1, 14.
    struct {
        const char *mac;
        const char *mid;
        dev_type_t type;
    } devs[] = {
        {"udp00001", "82001", DEV_TYPE_UDP},     {"ctrl0001", "70601", DEV_TYPE_CENTCTRL},
        {"gw000001", "90001", DEV_TYPE_GATEWAY}, {"fc000001", "80501", DEV_TYPE_FASTCON},
        {"fc000002", "80502", DEV_TYPE_FASTCON}, {"can00001", "6001", DEV_TYPE_CAN},
        {"qx000001", "6500", DEV_TYPE_QXGATEWAY},
    };
    for (const auto &x : devs)
        ASSERT_TRUE(add(x.mac, x.mid, x.type));
    zarn_host_info_t h = product_get_host_list();
    struct {
        int type;
        uint32_t count;
    } cases[] = {{1, 1}, {3, 1}, {4, 2}, {14, 1}, {5, 0}, {50, 2}, {52, 3}, {70, 1}, {51, 0}, {15, 0}};
    // Worked counts: 50 finds udp00001 and ctrl0001; 52 adds gw000001 for 3; 70 finds only
    // fc000001, whose mid is 80501; 5 finds none, since no mini program was added.
    for (const auto &c : cases)
        EXPECT_EQ(product_subDevList_devType_count(h.subList.data(), ZARN_SUBDEV_SLOTS, c.type), c.count) << c.type;
    // The count stops at n and at the first empty slot.
    EXPECT_EQ(product_subDevList_devType_count(h.subList.data(), 4, 4), 1u);
    LogCapture cap;
    // Type 0 and a null list both give 0, each with a log line.
    EXPECT_EQ(product_subDevList_devType_count(h.subList.data(), ZARN_SUBDEV_SLOTS, 0), 0u);
    EXPECT_TRUE(cap.contains("type error!"));
    EXPECT_EQ(product_subDevList_devType_count(nullptr, ZARN_SUBDEV_SLOTS, 1), 0u);
    EXPECT_TRUE(cap.contains("list is NULL!"));
}

// ---- pages ----

TEST_F(Registry, SubDevicePages)
{
    // Five records, all in room 5 with macId 300 + i; slot 2 is UDP and the rest are FASTCON.
    for (int i = 0; i < 5; ++i) {
        char mac[17];
        snprintf(mac, sizeof mac, "fc00000%d", i);
        zarn_subdev_list_t d = make(mac, i == 2 ? "82001" : "80501", i == 2 ? DEV_TYPE_UDP : DEV_TYPE_FASTCON,
                                    "light");
        d.macId = static_cast<uint16_t>(300 + i);
        d.roomId = 5;
        snprintf(d.hid, sizeof d.hid, "h");
        snprintf(d.key, sizeof d.key, "k");
        snprintf(d.ver, sizeof d.ver, "v");
        snprintf(d.vender, sizeof d.vender, "1");
        ASSERT_TRUE(product_add_subdev_to_host(&d));
    }
    zarn_host_info_t h = product_get_host_list();
    // start counts matching records, not slots. The FASTCON records are fc000000, fc000001,
    // fc000003 and fc000004, so start 1 with count 2 gives fc000001 and fc000003, and start 3
    // gives fc000004. The keys come in a fixed order.
    EXPECT_EQ(print(product_devList_subdev_jsonArry_get(&h, 1, 2, DEV_TYPE_FASTCON)),
              R"([{"mac":"fc000001","macId":301,"name":"light","roomId":5,"mid":"80501","hid":"h","key":"k","ver":"v","vender":"1"},)"
              R"({"mac":"fc000003","macId":303,"name":"light","roomId":5,"mid":"80501","hid":"h","key":"k","ver":"v","vender":"1"}])");
    EXPECT_EQ(print(product_devList_subdev_jsonArry_get(&h, 3, 10, DEV_TYPE_FASTCON)),
              R"([{"mac":"fc000004","macId":304,"name":"light","roomId":5,"mid":"80501","hid":"h","key":"k","ver":"v","vender":"1"}])");
    EXPECT_EQ(print(product_devList_subdev_jsonArry_get(&h, 0, 10, DEV_TYPE_GROUP_UDP_CENTCTRL)),
              R"([{"mac":"fc000002","macId":302,"name":"light","roomId":5,"mid":"82001","hid":"h","key":"k","ver":"v","vender":"1"}])");
    LogCapture cap;
    // start 4 is past the four FASTCON records, which gives null and "get done!". A negative start
    // and a null list give null too.
    EXPECT_EQ(product_devList_subdev_jsonArry_get(&h, 4, 10, DEV_TYPE_FASTCON), nullptr);
    EXPECT_TRUE(cap.contains("get done!"));
    EXPECT_EQ(product_devList_subdev_jsonArry_get(&h, 0, 10, DEV_TYPE_NONE), nullptr); // type 0: always empty
    EXPECT_EQ(product_devList_subdev_jsonArry_get(&h, -1, 10, DEV_TYPE_FASTCON), nullptr);
    EXPECT_EQ(product_devList_subdev_jsonArry_get(nullptr, 0, 10, DEV_TYPE_FASTCON), nullptr);
    EXPECT_TRUE(cap.contains("list is NULL!"));
}

TEST_F(Registry, LinkingListPages)
{
    zarn_host_info_t h = product_get_host_counters();
    // candev_add and 485dev_add also put their entries in the shared list, so the direct add of
    // qx000001 lands at index 2 there. They return the index in their own list, so the two CAN
    // entries get 0 and 1.
    ASSERT_EQ(product_linkinglist_candev_add("can00001", "6001"), 0);
    ASSERT_EQ(product_linkinglist_485dev_add("rs485001", "809031"), 0);
    zarn_subdev_info_t e = entry("qx000001", "6500", DEV_TYPE_QXGATEWAY);
    ASSERT_EQ(product_subdev_info_list_add(h.subLinkingList, &e), 2);
    e = entry("none0001", "6600", DEV_TYPE_NONE);
    ASSERT_EQ(product_subdev_info_list_add(h.subLinkingList, &e), 3);
    ASSERT_EQ(product_linkinglist_candev_add("can00002", "6001"), 1);

    auto macs = [](cJSON *page) {
        std::vector<std::string> out;
        zarn_json_ptr hold(page);
        cJSON *o;
        cJSON_ArrayForEach(o, page) out.push_back(cJSON_GetObjectItem(o, "mac")->valuestring);
        return out;
    };
    // The shared list holds can00001, rs485001, qx000001, none0001 and can00002; type 0 lists all
    // of them except qx000001.
    EXPECT_EQ(macs(product_devList_info_jsonArry_get(h.subLinkingList, 0, 10, 0)),
              (std::vector<std::string>{"can00001", "rs485001", "none0001", "can00002"}));
    EXPECT_EQ(macs(product_devList_info_jsonArry_get(h.subLinkingList, 2, 10, 0)),
              (std::vector<std::string>{"none0001", "can00002"})); // from entry 2, not the 2nd selected
    EXPECT_EQ(macs(product_devList_info_jsonArry_get(h.subLinkingList, 0, 2, 0)),
              (std::vector<std::string>{"can00001", "rs485001"}));
    EXPECT_EQ(macs(product_devList_info_jsonArry_get(h.subLinkingList, 0, 10, DEV_TYPE_QXGATEWAY)),
              (std::vector<std::string>{"qx000001"}));
    EXPECT_EQ(macs(product_devList_info_jsonArry_get(h.list_can_linking, 0, 10, DEV_TYPE_CAN)),
              (std::vector<std::string>{"can00001", "can00002"}));

    // Keys in their order, numbers where the list wants numbers.
    std::string page = print(product_devList_info_jsonArry_get(h.list_can_linking, 0, 1, DEV_TYPE_CAN));
    // The CAN entry got macId 300, the first number after reset, and the random key as its key;
    // macId is printed as a number, not text.
    EXPECT_EQ(page, std::string(R"([{"mac":"can00001","macId":300,"name":"","roomId":0,"mid":"6001",)") +
                        R"("hid":"9880000000001+KXR40DV1.0.bin","key":")" + kRandomKey +
                        R"(","ver":"V3.2.MF","vender":"1"}])");
    LogCapture cap;
    // start 2 on the two-entry CAN list is past its end.
    EXPECT_EQ(product_devList_info_jsonArry_get(h.list_can_linking, 2, 10, DEV_TYPE_CAN), nullptr);
    EXPECT_TRUE(cap.contains("get done!"));
    EXPECT_EQ(product_devList_info_jsonArry_get(nullptr, 0, 10, 0), nullptr);
    EXPECT_TRUE(cap.contains("list is NULL!"));
}

// ---- linking lists ----

TEST_F(Registry, LinkingListRules)
{
    // The three lists exist after SetUp, with room for 100, 200 and 300 entries.
    zarn_host_info_t h = product_get_host_counters();
    ASSERT_TRUE(h.list_can_linking && h.list_485_linking && h.subLinkingList);
    EXPECT_EQ(product_subdev_info_list_size(h.list_can_linking), 100u);
    EXPECT_EQ(product_subdev_info_list_size(h.list_485_linking), 200u);
    EXPECT_EQ(product_subdev_info_list_size(h.subLinkingList), 300u);
    // Created once: a second init keeps the lists.
    EXPECT_EQ(product_subdev_info_list_init(), 0);
    EXPECT_EQ(product_get_host_counters().list_can_linking, h.list_can_linking);

    LogCapture cap;
    // An empty list finds nothing, and removing an absent entry still returns 0.
    EXPECT_FALSE(product_subdev_info_list_get(h.list_can_linking, "can00001"));
    EXPECT_TRUE(cap.contains("list is empty!"));
    EXPECT_EQ(product_subdev_info_list_remove(h.list_can_linking, "can00001"), 0);

    // Full and duplicate.
    char mac[17];
    // zarn_linkinglist_dev_add picks the list by type and returns the entry's index there, 0 to 99
    // here. Each entry also goes into the shared list, which then counts 100.
    for (int i = 0; i < 100; ++i) {
        snprintf(mac, sizeof mac, "can%05d", i);
        zarn_subdev_info_t e = entry(mac, "6001", DEV_TYPE_CAN);
        ASSERT_EQ(zarn_linkinglist_dev_add(&e), i);
    }
    EXPECT_EQ(product_subdev_info_list_count(h.subLinkingList), 100u);
    cap.clear();
    zarn_subdev_info_t extra = entry("can99999", "6001", DEV_TYPE_CAN);
    // The 101st CAN entry is refused by its full list before the shared list is touched.
    EXPECT_EQ(zarn_linkinglist_dev_add(&extra), -1);
    EXPECT_TRUE(cap.contains("list is full!"));
    EXPECT_FALSE(product_subdev_info_list_get(h.subLinkingList, "can99999")); // shared list untouched
    zarn_subdev_info_t dup = entry("rs485001", "809031", DEV_TYPE_485);
    // RS-485 has its own list: the first add returns 0, the same id again -1. WIFI has no type
    // list and is refused. An id with '/' is refused by the shared list's own add.
    ASSERT_EQ(zarn_linkinglist_dev_add(&dup), 0);
    EXPECT_EQ(zarn_linkinglist_dev_add(&dup), -1);
    EXPECT_TRUE(cap.contains("rs485001 device is existing"));
    zarn_subdev_info_t wifi = entry("wifi0001", "82001", DEV_TYPE_WIFI);
    EXPECT_EQ(zarn_linkinglist_dev_add(&wifi), -1);
    EXPECT_TRUE(cap.contains("list_p is NULL!"));
    zarn_subdev_info_t bad = entry("can/0001", "6001", DEV_TYPE_CAN);
    EXPECT_EQ(product_subdev_info_list_add(h.subLinkingList, &bad), -1);

    // Remove moves the last entry into the hole; an entry held by a caller stays valid.
    zarn_subdev_info_ref held = product_subdev_info_list_get(h.list_can_linking, "can00010");
    // held points at the entry, which stays readable after offline removes it. Slot 10 now holds
    // what was the last entry, can00099, and the count is 99.
    ASSERT_TRUE(held);
    EXPECT_EQ(product_linkinglist_linedev_offline("can00010", DEV_TYPE_CAN), 0);
    EXPECT_STREQ(held->mac, "can00010");
    EXPECT_STREQ(product_subdev_info_list_at(h.list_can_linking, 10)->mac, "can00099");
    EXPECT_EQ(product_subdev_info_list_count(h.list_can_linking), 99u);
    EXPECT_FALSE(product_linkinglist_dev_get("can00010", DEV_TYPE_CAN, true));
    cap.clear();
    // Removing it again returns 0 with a log line; a null list returns -1.
    EXPECT_EQ(product_subdev_info_list_remove(h.list_can_linking, "can00010"), 0);
    EXPECT_TRUE(cap.contains("target isn't exist!"));
    EXPECT_EQ(product_subdev_info_list_remove(nullptr, "x"), -1);
    EXPECT_TRUE(cap.contains("list or mac is NULL!"));
    EXPECT_EQ(zarn_linkinglist_dev_remove("rs485001", DEV_TYPE_QXGATEWAY), 0); // 14 uses the RS-485 list
    EXPECT_FALSE(product_linkinglist_dev_get("rs485001", DEV_TYPE_485, true));
    EXPECT_EQ(product_linkinglist_linedev_offline("x", DEV_TYPE_UDP), 0);

    // A type list other than CAN or RS-485 has no list.
    cap.clear();
    // With false, type 14 maps to no list, and its name is printed as NONE.
    EXPECT_FALSE(product_linkinglist_dev_get("can00001", DEV_TYPE_QXGATEWAY, false));
    EXPECT_TRUE(cap.contains("NONE list_p is NULL!")) << cap.text(); // names stop at 11

    // synced_index belongs to the pushers.
    product_subdev_info_list_synced_index_set(h.subLinkingList, 0xffffffffu);
    EXPECT_EQ(product_subdev_info_list_synced_index_get(h.subLinkingList), 0xffffffffu);
}

TEST_F(Registry, LineBusEntriesAndPresence)
{
    // 809031 is configured as type 14 and 809032 as type 0; macId_set(400) makes the next line-bus
    // entry's number 400.
    mid_config(R"({"809031":{"type_value":14},"809032":{"type_value":0}})");
    macId_set(400);
    ASSERT_EQ(product_linkinglist_candev_add("can00001", "6001"), 0);
    zarn_subdev_info_ref c = product_linkinglist_dev_get("can00001", DEV_TYPE_CAN, false);
    ASSERT_TRUE(c);
    // The registry fills in a CAN entry itself: fixed hid, version and vendor, the random key, no
    // name, online, room 0.
    EXPECT_EQ(c->macId, 400);
    EXPECT_STREQ(c->hid, "9880000000001+KXR40DV1.0.bin");
    EXPECT_STREQ(c->ver, "V3.2.MF");
    EXPECT_STREQ(c->vender, "1");
    EXPECT_STREQ(c->key, kRandomKey);
    EXPECT_STREQ(c->name, "");
    EXPECT_EQ(c->online, 1);
    EXPECT_EQ(c->roomId, 0u);
    EXPECT_EQ(c->dev_type, DEV_TYPE_CAN);

    // The RS-485 entry's type comes from the model settings, 2 when they give 0.
    ASSERT_EQ(product_linkinglist_485dev_add("qx000001", "809031"), 0);
    // Each line-bus add takes one number: can00001 got 400, qx000001 401, rs485001 402.
    ASSERT_EQ(product_linkinglist_485dev_add("rs485001", "809032"), 1);
    EXPECT_EQ(product_linkinglist_dev_get("qx000001", DEV_TYPE_485, true)->dev_type, DEV_TYPE_QXGATEWAY);
    EXPECT_EQ(product_linkinglist_dev_get("rs485001", DEV_TYPE_485, false)->dev_type, DEV_TYPE_485);
    EXPECT_EQ(product_linkinglist_dev_get("rs485001", DEV_TYPE_485, false)->macId, 402);

    LogCapture cap;
    // An id with '/', a 9-character mid (the limit here is 8) and a null id are all refused.
    EXPECT_EQ(product_linkinglist_candev_add("can/0002", "6001"), -1);
    EXPECT_EQ(product_linkinglist_candev_add("can00002", "123456789"), -1);
    EXPECT_TRUE(cap.contains("mid is too long (9 > 8)"));
    EXPECT_EQ(product_linkinglist_candev_add(nullptr, "6001"), -1);
    EXPECT_TRUE(cap.contains("mac or mid is NULL!"));

    // Presence: a known device asks nothing, an unknown one gets a status check.
    cap.clear();
    // A known CAN device publishes nothing. An unknown one gets a packet on "can/check", opened
    // with the random key, addressed to it and asking for its status. A FASTCON device publishes
    // nothing.
    EXPECT_EQ(product_linkinglist_linedev_online("can00001", DEV_TYPE_CAN), 0);
    EXPECT_FALSE(cap.contains("publish package:")) << cap.text();
    EXPECT_EQ(product_linkinglist_linedev_online("can00009", DEV_TYPE_CAN), 0);
    std::optional<Published> check = published_on(cap.text(), "can/check", kRandomKey);
    ASSERT_TRUE(check) << cap.text();
    EXPECT_EQ(check->tcid, "can00009");
    EXPECT_NE(check->inner.find(R"("sub":"can00009")"), std::string::npos) << check->inner;
    EXPECT_NE(check->inner.find(R"("plaintext":{"cols":["status"],"dat":[1]})"), std::string::npos) << check->inner;
    cap.clear();
    EXPECT_EQ(product_linkinglist_linedev_online("fc000001", DEV_TYPE_FASTCON), 0);
    EXPECT_FALSE(cap.contains("publish package:")) << cap.text();
}

// ---- sub-sub-devices ----

TEST_F(Registry, SubSubDevicesAndTheirEvents)
{
    zarn_subdev_ref gw = add("gw000001", "82001", DEV_TYPE_UDP);
    ASSERT_TRUE(gw);
    LogCapture cap;
    zarn_subdev_list_t child = make("lock0001", "82100", DEV_TYPE_UDP);
    // gw.get() hands the parent record to the add; the child is added under it, and its record is
    // published.
    zarn_subdev_ref c = product_add_subsubdev_to_host(gw.get(), &child);
    ASSERT_TRUE(c);
    // The child's record goes out in the parent's name, under the parent's id (where the next
    // start reads it back as the parent's child).
    std::optional<Published> record = published_on(cap.text(), "devInfoHttp/gw000001/lock0001", kRandomKey);
    ASSERT_TRUE(record) << cap.text();
    EXPECT_EQ(record->tcid, "lock0001");
    EXPECT_NE(record->inner.find(R"({"mac":"gw000001","sub":"lock0001")"), std::string::npos) << record->inner;
    // Adding the same child again returns the same reference and logs that it exists.
    EXPECT_EQ(product_add_subsubdev_to_host(gw.get(), &child), c);
    EXPECT_TRUE(cap.contains("the sub_sub device is exitst"));
    for (const char *m : {"lock0002", "lock0003"}) {
        zarn_subdev_list_t more = make(m, "82100", DEV_TYPE_UDP);
        ASSERT_TRUE(product_add_subsubdev_to_host(gw.get(), &more));
    }
    // Two more children make three, the maximum, so the fourth is refused.
    zarn_subdev_list_t fourth = make("lock0004", "82100", DEV_TYPE_UDP);
    EXPECT_FALSE(product_add_subsubdev_to_host(gw.get(), &fourth));
    EXPECT_TRUE(cap.contains("The sub_sub device nodes have reached the maximum of 3."));
    zarn_subdev_list_t orphan_parent = make("gw000009", "82001", DEV_TYPE_UDP);
    // A parent that is not in the registry, and a child id with '#', are both refused.
    EXPECT_FALSE(product_add_subsubdev_to_host(&orphan_parent, &fourth));
    EXPECT_TRUE(cap.contains("the host subdev list haven't this subdev"));
    zarn_subdev_list_t bad = make("lock#001", "82100", DEV_TYPE_UDP);
    EXPECT_FALSE(product_add_subsubdev_to_host(gw.get(), &bad));

    // Lookup goes by parent id and child id; each kind of failure has its own log line.
    EXPECT_EQ(product_get_subsubdev_form_host("gw000001", "lock0002")->mac, std::string("lock0002"));
    cap.clear();
    EXPECT_FALSE(product_get_subsubdev_form_host("gw000001", "lock0009"));
    EXPECT_TRUE(cap.contains("'gw000001' subdev haven't lock0009 sub-sub device!"));
    EXPECT_FALSE(product_get_subsubdev_form_host("gw000009", "lock0001"));
    EXPECT_TRUE(cap.contains("host subdev list haven't this subdevice!"));
    EXPECT_FALSE(product_get_subsubdev_form_host(nullptr, "lock0001"));
    EXPECT_TRUE(cap.contains("mac or submac is NULL!"));

    // The queue keeps the newest 20.
    for (int i = 0; i < 25; ++i) {
        // 25 events go in and the 5 oldest drop out, so the first one kept is {"ev":5}.
        std::string ev = "{\"ev\":" + std::to_string(i) + "}";
        ASSERT_EQ(product_subsubdev_event_insert(gw, c, ev.c_str(), false), 0);
    }
    EXPECT_EQ(getTheQueMsgNodeNumInList(c->event_list.get()), 20);
    std::string first;
    ASSERT_EQ(readTheQueMsgInList(c->event_list.get(), 0, first), 0);
    EXPECT_EQ(first, "{\"ev\":5}");
    cap.clear();
    // With the flag set, the event is also published on "store4massage/event/lock0001". The event
    // is JSON text inside the packet's JSON, hence the escaped quotes. The queue still holds 20.
    ASSERT_EQ(product_subsubdev_event_insert(gw, c, "{\"ev\":25}", true), 0);
    std::optional<Published> stored = published_on(cap.text(), "store4massage/event/lock0001", kRandomKey);
    ASSERT_TRUE(stored) << cap.text();
    EXPECT_EQ(stored->tcid, "lock0001");
    EXPECT_NE(stored->inner.find(R"({"mac":"gw000001","sub":"lock0001")"), std::string::npos) << stored->inner;
    EXPECT_NE(stored->inner.find(R"(\"ev\":25)"), std::string::npos) << stored->inner;
    EXPECT_EQ(getTheQueMsgNodeNumInList(c->event_list.get()), 20);

    // The parent passed as the child, a null event, and an event of ZARN_SUBDEV_DATA_SIZE
    // characters are each refused with -1.
    EXPECT_EQ(product_subsubdev_event_insert(gw, gw, "{}", false), -1);
    EXPECT_TRUE(cap.contains("gw000001 device isn't sub-sub device"));
    EXPECT_EQ(product_subsubdev_event_insert(gw, c, nullptr, false), -1);
    EXPECT_TRUE(cap.contains("subdev or subsubdev or event is null"));
    std::string huge(ZARN_SUBDEV_DATA_SIZE, 'e');
    EXPECT_EQ(product_subsubdev_event_insert(gw, c, huge.c_str(), false), -1);

    // Children leave with their parent; a held child stays readable but detached.
    EXPECT_TRUE(product_subdev_with(c, [](zarn_subdev_list_t &d) { d.online = 1; }));
    // Deleting the parent detaches the child: product_subdev_with refuses it, but the held
    // reference still owns its queue of 20.
    ASSERT_EQ(product_delete_subdev_form_host("gw000001"), 0);
    EXPECT_FALSE(product_subdev_with(c, [](zarn_subdev_list_t &) {}));
    EXPECT_EQ(getTheQueMsgNodeNumInList(c->event_list.get()), 20);
}

// ---- the registry record ----

TEST_F(Registry, HostRecordViewAndSettersAndReset)
{
    zarn_host_info_t h = product_get_host_counters();
    // The host record starts with mid "70501" and t_syncPersistent DEV_TYPE_MAX, and the setters
    // change the counters directly.
    EXPECT_STREQ(h.mid, "70501");
    EXPECT_EQ(h.t_syncPersistent, DEV_TYPE_MAX);
    product_host_set_miniproCnt(12);
    product_host_set_miniprocurCnt(10);
    product_host_set_t_syncPersistent(DEV_TYPE_485);
    ASSERT_TRUE(add("udp00001", "82001", DEV_TYPE_UDP));
    ASSERT_EQ(product_linkinglist_candev_add("can00001", "6001"), 0);
    h = product_get_host_counters();
    EXPECT_EQ(h.miniproCnt, 12u);
    EXPECT_EQ(h.miniprocurCnt, 10u);
    EXPECT_EQ(h.t_syncPersistent, DEV_TYPE_485);

    // The reset returns all of these to their start: no records, counters at 0, t_syncPersistent
    // DEV_TYPE_MAX, an empty shared linking list and macId back at 300.
    product_registry_reset_for_test();
    h = product_get_host_counters();
    EXPECT_EQ(h.devCnt, 0u);
    EXPECT_EQ(h.miniproCnt, 0u);
    EXPECT_EQ(h.t_syncPersistent, DEV_TYPE_MAX);
    EXPECT_EQ(product_subdev_info_list_count(h.subLinkingList), 0u);
    EXPECT_EQ(macId_get(), 300);
}

TEST(RegistryRecord, OwnsItsEventQueueAcrossMoves)
{
    // Run under ASan: a queue dropped by assignment or destruction leaves no leak.
    zarn_subdev_list_t a;
    // A plain TEST without the fixture. The queue must be initialized before events go in.
    a.event_list = std::make_unique<queue_msg_list>();
    ASSERT_EQ(queueMsgListInit(a.event_list.get()), 0);
    ASSERT_EQ(insertQueMsgNodeToList(a.event_list.get(), "{\"ev\":1}"), 0);
    // Moving a record moves ownership of its queue: a is left without one, and b holds the one
    // event.
    zarn_subdev_list_t b(std::move(a));
    EXPECT_FALSE(a.event_list);
    ASSERT_TRUE(b.event_list);
    EXPECT_EQ(getTheQueMsgNodeNumInList(b.event_list.get()), 1);
    // Assigning a new record releases b's queue; the record from make has none.
    b = make("dev00001", "82001", DEV_TYPE_UDP);
    EXPECT_FALSE(b.event_list);
    EXPECT_STREQ(b.mac, "dev00001");
}
