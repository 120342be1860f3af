// Answers to the mini-program repeated until acknowledged, and the paged pushes of the device
// list, the online list and the check result.
//
// The event loop runs the real dispatcher (behind a small recorder), so every send of an
// answer ends as a "miniAppRes" record on the request queue, which the tests drain. The resend
// timer is stepped by hand (timer_handle_bc, 10 ticks a second); no tick thread runs.
#include "core/device_handle.h"
#include "core/zarn_miniapp.h"
#include "core/zarn_registry.h"
#include "core/zarn_request.h"

#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_event_loop.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using zarn_test::LogCapture;

namespace {

// Host id given to fresh_registry in every SetUp, so each test starts from a registry owned by the
// same host.
constexpr const char kHostId[] = "02fc000000011234";
// Stored as the host's random key in the persistent sync test and passed to published_on, which
// needs the same key to open the record the follow-up publishes.
constexpr const char kRandomKey[] = "Rk3vN9wP!m2Zr6Lc";

using corvel_test::Published;
using corvel_test::published_on;

// g_lock guards g_markers; recorder_cb raises the count under it and wakes g_cv, and loop_sync
// waits on g_cv for the count to pass the value it read.
std::mutex g_lock;
std::condition_variable g_cv;
int g_markers = 0;

// Counts the marker events and hands everything to the dispatcher.
int recorder_cb(zarn_event_loop_t event, void *ctx)
{
    // EVENT_SYSTEM_RESTORE serves only as a marker: it is stopped here and never reaches
    // zarn_event_loop_cb, so its context is taken in this branch instead.
    if (event == EVENT_SYSTEM_RESTORE) {
        zarn_event_ctx_take(ctx);
        {
            std::lock_guard<std::mutex> lk(g_lock);
            ++g_markers;
        }
        // Notified after the lock_guard's scope ends, so a woken loop_sync can take the lock at
        // once.
        g_cv.notify_all();
        return 0;
    }
    // Every other event goes to the real dispatcher, whose answer sends end as "miniAppRes"
    // records on the request queue.
    return zarn_event_loop_cb(event, ctx);
}

// Waits until the loop has handled everything posted so far.
void loop_sync()
{
    // The count is read before posting: read after, it might already include this call's marker,
    // and the wait below would then need a second marker that never comes and run into its
    // timeout.
    int before;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        before = g_markers;
    }
    ASSERT_EQ(zarn_event_post(EVENT_SYSTEM_RESTORE), 0);
    std::unique_lock<std::mutex> lk(g_lock);
    // The 10 s bound turns a stuck loop into a failure instead of a hang; an ASSERT in a void
    // helper only returns from the helper, not from the test.
    ASSERT_TRUE(g_cv.wait_for(lk, 10s, [&] { return g_markers > before; }));
}

// "miniAppRes" sends since the last call, each checked for its target.
int sends_to(const zarn_subdev_ref &target)
{
    // Syncing first puts the records of everything posted before this call on the queue, so the
    // drain below counts all of them.
    loop_sync();
    int n = 0;
    request_type_t r;
    // A timeout of 0 drains without waiting; the loop ends at the first call that finds the queue
    // empty and returns nonzero.
    while (zarn_request_queue_recv_for(&r, 0) == 0) {
        EXPECT_EQ(r.data, "miniAppRes");
        EXPECT_EQ(r.sockinfo.type, SOCKET_CONNECT_TYPE_UDP);
        const zarn_subdev_ref *d = std::get_if<zarn_subdev_ref>(&r.ctx);
        EXPECT_TRUE(d && *d == target);
        ++n;
        // Reset so the next receive starts from an empty record rather than the fields of the one
        // just checked.
        r = request_type_t();
    }
    return n;
}

// Ten calls of timer_handle_bc per second: seconds(3) makes 30 ticks.
void seconds(int n)
{
    for (int i = 0; i < n * 10; ++i)
        timer_handle_bc();
}

// The mid is "1" for the mini-program and "82001" for every other kind; the returned reference is
// tested for truth by the callers, so a failed add shows as false.
zarn_subdev_ref add_dev(const char *mac, dev_type_t type, uint8_t online = 0)
{
    zarn_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", type == DEV_TYPE_MINIPRO ? "1" : "82001");
    d.dev_type = type;
    d.online = online;
    return product_add_subdev_to_host(&d);
}

// Parses the data last stored for the device, which is the text of the most recent answer; a text
// that is not JSON gives a null pointer, caught by ASSERT_TRUE in the tests.
zarn_json_ptr answer_of(const zarn_subdev_ref &dev)
{
    return zarn_json_ptr(cJSON_Parse(product_subdev_get_data(dev).c_str()));
}

// Items, or their named member, that are not strings come back as "?", so the vector still has one
// element per array entry and a mismatch shows in the comparison.
std::vector<std::string> strings_of(const cJSON *arr, const char *member = nullptr)
{
    std::vector<std::string> out;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, arr)
    {
        const cJSON *s = member ? cJSON_GetObjectItemCaseSensitive(item, member) : item;
        out.push_back(cJSON_IsString(s) ? s->valuestring : "?");
    }
    return out;
}

// -12345 marks a missing or non-numeric member, a value no expected count or index in these tests
// can equal.
int number_of(const cJSON *obj, const char *member)
{
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(obj, member);
    return cJSON_IsNumber(n) ? n->valueint : -12345;
}

// Prefix plus a four-digit zero-padded number: ("can", 20) gives "can0020"; buf holds 16
// characters and the terminator, and snprintf truncates anything longer.
std::string id_of(const char *prefix, int i)
{
    char buf[17];
    snprintf(buf, sizeof buf, "%s%04d", prefix, i);
    return buf;
}

// The event loop of this suite calls recorder_cb for every event, so markers and dispatcher work
// share one queue and one order.
class MiniApp : public corvel_test::EventLoopSuite<recorder_cb> {
protected:
    void SetUp() override
    {
        // A fresh registry and a reset resend state come before adding the "miniApp" entry that
        // pushes go to when no entry is given.
        corvel_test::fresh_registry(kHostId);
        zarn_miniapp_reset_for_test();
        mini_ = add_dev("miniApp", DEV_TYPE_MINIPRO);
        ASSERT_TRUE(mini_);
        // Drains whatever the add queued, so each test counts its sends from zero.
        sends_to(mini_);
    }
    void TearDown() override
    {
        // The reset comes first so no resend series can queue records after the drain below; the
        // drain does not check what it takes.
        zarn_miniapp_reset_for_test();
        loop_sync();
        request_type_t r;
        while (zarn_request_queue_recv_for(&r, 0) == 0) {
        }
        product_registry_reset_for_test();
    }

    // INFO level, so the info lines the tests look for in LogCapture are printed.
    zarn_test::LevelGuard level_{ZARN_LOG_INFO};
    zarn_subdev_ref mini_;
};

} // namespace

// ---- resend ----

TEST_F(MiniApp, AnUnacknowledgedAnswerGoesOutElevenTimesASecondApart)
{
    LogCapture log;
    // The answer is stored as the entry's data and sent at once, before any tick.
    ASSERT_EQ(miniApp_retry_response_send(mini_, "{\"t\":\"answer\"}"), 0);
    EXPECT_EQ(product_subdev_get_data(mini_), "{\"t\":\"answer\"}");
    EXPECT_EQ(sends_to(mini_), 1); // at once

    // Each of the ten resends comes on the tenth tick of its second: nine ticks send nothing, the
    // tenth sends one, so the series totals 1 + 10 = 11 sends.
    for (int s = 1; s <= 10; ++s) {
        SCOPED_TRACE(s);
        for (int t = 0; t < 9; ++t)
            timer_handle_bc();
        EXPECT_EQ(sends_to(mini_), 0); // not before the full second
        timer_handle_bc();
        EXPECT_EQ(sends_to(mini_), 1);
    }
    seconds(1); // the tick that finds ten resends done stops the timer
    EXPECT_TRUE(log.contains("miniAppRes_repeat is 10"));
    // The sends_to below also counts the eleventh second's ticks, so neither the stopping tick nor
    // the five seconds after it send anything.
    seconds(5);
    EXPECT_EQ(sends_to(mini_), 0);
}

TEST_F(MiniApp, TheAcknowledgementEndsTheRepetition)
{
    // Right after the answer: no further send.
    ASSERT_EQ(miniApp_retry_response_send(mini_, "{\"t\":\"a\"}"), 0);
    LogCapture log;
    // Cancelling before any tick: the single send counted below is the immediate one from the
    // answer.
    checkRes_send_retry_cansle();
    EXPECT_TRUE(log.contains("miniAppRes_repeat is 10"));
    seconds(5);
    EXPECT_EQ(sends_to(mini_), 1);

    // After three resends: it stops there, and a later answer starts a full series again.
    ASSERT_EQ(miniApp_retry_response_send(mini_, "{\"t\":\"b\"}"), 0);
    seconds(3);
    // One immediate send plus one resend in each of the three seconds gives 4.
    EXPECT_EQ(sends_to(mini_), 4);
    checkRes_send_retry_cansle();
    seconds(5);
    EXPECT_EQ(sends_to(mini_), 0);
    ASSERT_EQ(miniApp_retry_response_send(mini_, "{\"t\":\"c\"}"), 0);
    seconds(15);
    // Fifteen seconds cover all ten resends and the stop: 1 + 10 = 11.
    EXPECT_EQ(sends_to(mini_), 11);
}

TEST_F(MiniApp, ANewerAnswerReplacesTheOneBeingRepeated)
{
    zarn_subdev_ref other = add_dev("miniApp2", DEV_TYPE_MINIPRO);
    ASSERT_TRUE(other);
    ASSERT_EQ(miniApp_retry_response_send(mini_, "{\"t\":\"first\"}"), 0);
    seconds(4);
    // One immediate send and four resends to the first entry.
    EXPECT_EQ(sends_to(mini_), 5);

    // The new series has its own target: the first entry is not sent again.
    ASSERT_EQ(miniApp_retry_response_send(other, "{\"t\":\"second\"}"), 0);
    seconds(15);
    // sends_to(other) checks every record's target, so a resend still aimed at mini_ would fail
    // there; 11 is the new series' full count.
    EXPECT_EQ(sends_to(other), 11);
    EXPECT_EQ(product_subdev_get_data(other), "{\"t\":\"second\"}");
}

TEST_F(MiniApp, AnswersThatCannotBeRepeatedAreRefused)
{
    EXPECT_EQ(miniApp_retry_response_send(nullptr, "{}"), -1);
    EXPECT_EQ(miniApp_retry_response_send(mini_, nullptr), -1);
    // The status buffer holds 5119 characters and its terminator.
    ASSERT_EQ(miniApp_retry_response_send(mini_, "{\"t\":\"kept\"}"), 0);
    EXPECT_EQ(sends_to(mini_), 1);
    // ZARN_SUBDEV_DATA_SIZE characters leave no room for the terminator: refused, and the stored
    // "kept" answer stays.
    std::string too_long(ZARN_SUBDEV_DATA_SIZE, 'x');
    EXPECT_EQ(miniApp_retry_response_send(mini_, too_long.c_str()), -1);
    EXPECT_EQ(product_subdev_get_data(mini_), "{\"t\":\"kept\"}");
    std::string fits(ZARN_SUBDEV_DATA_SIZE - 1, 'y');
    EXPECT_EQ(miniApp_retry_response_send(mini_, fits.c_str()), 0);
    EXPECT_EQ(product_subdev_get_data(mini_), fits);
    // Only the accepted answer of ZARN_SUBDEV_DATA_SIZE - 1 characters was sent; the refused one
    // sent nothing, and "kept" was drained earlier.
    EXPECT_EQ(sends_to(mini_), 1);
}

// ---- device list pages ----

TEST_F(MiniApp, TwentyFiveLinkingEntriesGoOutInPagesOfTenTenAndFive)
{
    zarn_host_info_t host = product_get_host_counters();
    ASSERT_NE(host.list_can_linking, nullptr);
    for (int i = 0; i < 25; ++i) {
        zarn_subdev_info_t e{};
        snprintf(e.mac, sizeof e.mac, "%s", id_of("can", i).c_str());
        snprintf(e.mid, sizeof e.mid, "%s", "20101");
        e.dev_type = DEV_TYPE_CAN;
        // Each add returns the index the entry takes, 0 through 24 in order.
        ASSERT_EQ(product_subdev_info_list_add(host.list_can_linking, &e), i);
    }

    struct page {
        int start;
        size_t entries;
    };
    // Pages hold ten entries: starting at 0, 10 and 20 gives 10, 10 and the remaining 5.
    for (const page &p : {page{0, 10}, page{10, 10}, page{20, 5}}) {
        SCOPED_TRACE(p.start);
        // No entry given: the page goes to the registry's "miniApp" entry.
        ASSERT_EQ(zarn_miniApp_devListPush_send(nullptr, MINIAPP_SRC_LINKING_LIST, p.start, host.list_can_linking,
                                                DEV_TYPE_CAN),
                  0);
        EXPECT_EQ(sends_to(mini_), 1);
        zarn_json_ptr push = answer_of(mini_);
        ASSERT_TRUE(push);
        EXPECT_STREQ(push->child->valuestring, "devListPush"); // "t" first
        EXPECT_EQ(number_of(push.get(), "i"), p.start);
        EXPECT_EQ(number_of(push.get(), "sum"), 25);
        std::vector<std::string> ids = strings_of(cJSON_GetObjectItemCaseSensitive(push.get(), "devList"), "mac");
        ASSERT_EQ(ids.size(), p.entries);
        EXPECT_EQ(ids.front(), id_of("can", p.start));
        EXPECT_EQ(ids.back(), id_of("can", p.start + static_cast<int>(p.entries) - 1));
    }
    const std::string last = product_subdev_get_data(mini_);
    const std::string prefix = "{\"t\":\"devListPush\",\"i\":20,\"sum\":25,\"devList\":[{\"mac\":\"can0020\"";
    // The prefix pins the member order as well as the values: "t", "i", "sum", then the list,
    // beginning with can0020.
    EXPECT_EQ(last.compare(0, prefix.size(), prefix), 0) << last;

    // Past the end: nothing to send.
    EXPECT_EQ(zarn_miniApp_devListPush_send(mini_, MINIAPP_SRC_LINKING_LIST, 25, host.list_can_linking, DEV_TYPE_CAN),
              0);
    // A start equal to the entry count returns 0 but sends nothing and leaves the stored answer
    // unchanged.
    EXPECT_EQ(sends_to(mini_), 0);
    EXPECT_EQ(product_subdev_get_data(mini_), last);
}

TEST_F(MiniApp, RegistryPagesCountTheEntriesOfTheKind)
{
    // Twelve UDP entries and one CAN entry besides the mini-program's own.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(add_dev(id_of("udp", i).c_str(), DEV_TYPE_UDP));
    ASSERT_TRUE(add_dev("can0001", DEV_TYPE_CAN));
    zarn_host_info_t host = product_get_host_list();
    ASSERT_EQ(zarn_miniApp_devListPush_send(mini_, MINIAPP_SRC_REGISTRY, 10, &host, DEV_TYPE_UDP), 0);
    zarn_json_ptr push = answer_of(mini_);
    ASSERT_TRUE(push);
    // The sum counts only the UDP kind: 12, not the 14 entries in the registry; a page starting at
    // 10 holds the last two.
    EXPECT_EQ(number_of(push.get(), "sum"), 12);
    EXPECT_EQ(strings_of(cJSON_GetObjectItemCaseSensitive(push.get(), "devList"), "mac"),
              (std::vector<std::string>{"udp0010", "udp0011"}));
}

TEST_F(MiniApp, DeviceListPushRefusals)
{
    LogCapture log;
    // A null list is refused before any target is looked up.
    EXPECT_EQ(zarn_miniApp_devListPush_send(mini_, MINIAPP_SRC_REGISTRY, 0, nullptr, DEV_TYPE_UDP), -1);
    EXPECT_TRUE(log.contains("dev or list is NULL"));
    // With the "miniApp" entry gone, a push without an entry has no target to fall back to.
    ASSERT_EQ(product_delete_subdev_form_host("miniApp"), 0);
    zarn_host_info_t host = product_get_host_list();
    EXPECT_EQ(zarn_miniApp_devListPush_send(nullptr, MINIAPP_SRC_REGISTRY, 0, &host, DEV_TYPE_UDP), -1);
    EXPECT_TRUE(log.contains("miniApp get dev target failed"));
    EXPECT_EQ(miniApp_devListPush_Package_send(nullptr, 0, 0, cJSON_CreateArray()), -1); // page freed
}

// ---- online pages ----

TEST_F(MiniApp, TwoHundredFiftyPlacesGiveOnlinePagesAtZeroHundredAndTwoHundred)
{
    // The mini-program's entry stays in the last place; devices at even places are online.
    for (int i = 0; i < 249; ++i)
        ASSERT_TRUE(add_dev(id_of("dev", i).c_str(), DEV_TYPE_UDP, i % 2 == 0 ? 1 : 0));
    // 249 devices and the mini-program's entry make 250 places.
    ASSERT_EQ(product_get_host_subdev_count(), 250u);

    struct page {
        int start;
        int first;
        size_t online;
        size_t offline;
    };
    // Pages cover 100 places; with every even place online that is 50 and 50, and the page at 200
    // covers devices 200 to 248 (25 even, 24 odd) before the mini-program's place; the sum of 249
    // leaves the mini-program out.
    for (const page &p : {page{0, 1, 50, 50}, page{100, 0, 50, 50}, page{200, 0, 25, 24}}) {
        SCOPED_TRACE(p.start);
        ASSERT_EQ(checkRes_devOnlinePush_send(mini_, p.start, p.first), 0);
        EXPECT_EQ(sends_to(mini_), 1);
        zarn_json_ptr push = answer_of(mini_);
        ASSERT_TRUE(push);
        EXPECT_STREQ(push->child->valuestring, "DevOnlinePush");
        std::vector<std::string> on = strings_of(cJSON_GetObjectItemCaseSensitive(push.get(), "online"));
        std::vector<std::string> off = strings_of(cJSON_GetObjectItemCaseSensitive(push.get(), "offline"));
        EXPECT_EQ(on.size(), p.online);
        EXPECT_EQ(off.size(), p.offline);
        EXPECT_EQ(on.front(), id_of("dev", p.start));
        EXPECT_EQ(off.front(), id_of("dev", p.start + 1));
        EXPECT_EQ(number_of(push.get(), "sum"), 249);
        EXPECT_EQ(number_of(push.get(), "i"), p.start);
    }
    const std::string last = product_subdev_get_data(mini_);
    const std::string prefix = "{\"t\":\"DevOnlinePush\",\"online\":[\"dev0200\"";
    EXPECT_EQ(last.compare(0, prefix.size(), prefix), 0) << last;

    LogCapture log;
    // A position below the last one asked for is refused.
    EXPECT_EQ(checkRes_devOnlinePush_send(mini_, 100, 0), 0);
    // Refused calls still return 0, but send nothing and keep the stored answer.
    EXPECT_TRUE(log.contains("send device index is error,old:200,new:100"));
    // Nothing beyond the devices.
    EXPECT_EQ(checkRes_devOnlinePush_send(mini_, 249, 0), 0);
    // Place 249 is the mini-program's own, so a start there has no device to report.
    EXPECT_TRUE(log.contains("index_start:249 more than devCnt 250"));
    EXPECT_EQ(sends_to(mini_), 0);
    EXPECT_EQ(product_subdev_get_data(mini_), last);

    // A first page starts over.
    EXPECT_EQ(checkRes_devOnlinePush_send(mini_, 0, 1), 0);
    EXPECT_EQ(sends_to(mini_), 1);
}

TEST_F(MiniApp, AnOnlinePushWithOnlyTheMiniProgramSendsNothing)
{
    LogCapture log;
    EXPECT_EQ(checkRes_devOnlinePush_send(mini_, 0, 1), 0);
    // With only the mini-program registered the count is 1, and even start 0 is refused.
    EXPECT_TRUE(log.contains("index_start:0 more than devCnt 1"));
    EXPECT_EQ(checkRes_devOnlinePush_send(nullptr, 0, 1), -1);
    EXPECT_EQ(sends_to(mini_), 0);
}

// ---- check result pages ----

TEST_F(MiniApp, ACheckWithoutOfflineDevicesSendsEmptyPages)
{
    ASSERT_TRUE(add_dev("dev0001", DEV_TYPE_UDP, 1));
    ASSERT_EQ(checkRes_checkResPush_send(mini_, 0, 1), 0);
    EXPECT_EQ(sends_to(mini_), 1);
    // No offline device gives an empty failDev and a sum of 0; the first check's id is 1.
    EXPECT_EQ(product_subdev_get_data(mini_), "{\"t\":\"CheckResPush\",\"failDev\":[],\"i\":0,\"sum\":0,\"checkId\":1}");
    // Unlike the online push, a later start past an empty list still sends an empty page, keeping
    // checkId 1.
    ASSERT_EQ(checkRes_checkResPush_send(mini_, 100, 0), 0);
    EXPECT_EQ(sends_to(mini_), 1);
    EXPECT_EQ(product_subdev_get_data(mini_),
              "{\"t\":\"CheckResPush\",\"failDev\":[],\"i\":100,\"sum\":0,\"checkId\":1}");
}

TEST_F(MiniApp, CheckResultPagesOfAHundredFailedDevices)
{
    // 140 devices, the first ten online, leave 130 offline to report.
    for (int i = 0; i < 140; ++i)
        ASSERT_TRUE(add_dev(id_of("dev", i).c_str(), DEV_TYPE_UDP, i < 10 ? 1 : 0));

    // Each first-page call starts a new check, so two calls raise checkId to 2; each call sends
    // one page.
    ASSERT_EQ(checkRes_checkResPush_send(mini_, 0, 1), 0); // a second check
    ASSERT_EQ(checkRes_checkResPush_send(mini_, 0, 1), 0);
    EXPECT_EQ(sends_to(mini_), 2);
    zarn_json_ptr push = answer_of(mini_);
    ASSERT_TRUE(push);
    std::vector<std::string> failed = strings_of(cJSON_GetObjectItemCaseSensitive(push.get(), "failDev"));
    ASSERT_EQ(failed.size(), 100u);
    EXPECT_EQ(failed.front(), "dev0010");
    EXPECT_EQ(number_of(push.get(), "sum"), 130);
    EXPECT_EQ(number_of(push.get(), "checkId"), 2);

    // The list was taken at the first page: a device that comes back meanwhile stays listed.
    zarn_subdev_ref back = product_get_subdev_form_host("dev0139");
    ASSERT_TRUE(back);
    product_subdev_with(back, [](zarn_subdev_list_t &d) { d.online = 1; });
    ASSERT_EQ(checkRes_checkResPush_send(mini_, 100, 0), 0);
    EXPECT_EQ(sends_to(mini_), 1);
    push = answer_of(mini_);
    ASSERT_TRUE(push);
    failed = strings_of(cJSON_GetObjectItemCaseSensitive(push.get(), "failDev"));
    ASSERT_EQ(failed.size(), 30u);
    // dev0139 is online by now but still last in the second page of 30, as the list was taken at
    // the first page.
    EXPECT_EQ(failed.back(), "dev0139");
    EXPECT_EQ(number_of(push.get(), "i"), 100);

    LogCapture log;
    EXPECT_EQ(checkRes_checkResPush_send(mini_, 130, 0), 0);
    // A start equal to the failed count sends nothing.
    EXPECT_TRUE(log.contains("index_start:130 more than fail dev number 130"));
    EXPECT_EQ(checkRes_checkResPush_send(mini_, 50, 0), 0);
    // The refused request at 130 still left 130 as the last position, so 50 is compared against it
    // and refused.
    EXPECT_TRUE(log.contains("send device index is error,old:130,new:50"));
    EXPECT_EQ(sends_to(mini_), 0);
}

// ---- persistent sync follow-up ----

TEST_F(MiniApp, PersistentSyncFollowUpPublishesTheOneEntryNotYetGiven)
{
    zarn_host_info_t host = product_get_host_counters();
    for (int i = 0; i < 3; ++i) {
        zarn_subdev_info_t e{};
        snprintf(e.mac, sizeof e.mac, "%s", id_of("can", i).c_str());
        snprintf(e.mid, sizeof e.mid, "%s", "20101");
        e.dev_type = DEV_TYPE_CAN;
        ASSERT_GE(product_subdev_info_list_add(host.list_can_linking, &e), 0);
    }
    product_host_set_t_syncPersistent(DEV_TYPE_CAN);
    // With three entries and a synced index of 1, the index equals count - 2, the case the
    // follow-up acts on.
    product_subdev_info_list_synced_index_set(host.list_can_linking, 1);

    // The record is sealed with the host random key.
    ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey), 0);
    LogCapture log;
    EXPECT_EQ(zarn_miniApp_syncDev_persistent(DEV_TYPE_CAN), 0);
    EXPECT_TRUE(log.contains("type is CAN"));
    EXPECT_TRUE(log.contains("index is 1 ,subdev_count is 3"));
    std::optional<Published> record = published_on(log.text(), "syncAckHttp/can0001", kRandomKey);
    ASSERT_TRUE(record) << log.text();
    EXPECT_EQ(record->tcid, "can0001");
    EXPECT_NE(record->inner.find(R"("sub":"can0001")"), std::string::npos) << record->inner;
    EXPECT_NE(record->inner.find(R"("newly":0)"), std::string::npos) << record->inner;
    EXPECT_EQ(corvel_test::count_of(log.text(), "publish package:"), 1u) << log.text();
    // The follow-up published only the entry at index 1, can0001, as "newly":0, and moved the
    // index to 2.
    EXPECT_EQ(product_subdev_info_list_synced_index_get(host.list_can_linking), 2u);

    // Already up to date: nothing more.
    log.clear();
    // At index 2 the index no longer meets count - 2, so nothing is published.
    EXPECT_EQ(zarn_miniApp_syncDev_persistent(DEV_TYPE_CAN), 0);
    EXPECT_FALSE(log.contains("publish package:")) << log.text();

    // The RS-485 kind during a CAN sync has no list.
    EXPECT_EQ(zarn_miniApp_syncDev_persistent(DEV_TYPE_485), -1);

    // No sync running.
    product_host_set_t_syncPersistent(DEV_TYPE_MAX);
    EXPECT_EQ(zarn_miniApp_syncDev_persistent(DEV_TYPE_CAN), 0);
    EXPECT_TRUE(log.contains("it's sysnc now"));
}

TEST_F(MiniApp, PersistentSyncFollowUpNeverReadsBeforeTheList)
{
    // A sync that has pushed nothing yet (index all ones) with a single entry: the index
    // meets count - 2, but there is no entry before the first.
    zarn_host_info_t host = product_get_host_counters();
    zarn_subdev_info_t e{};
    snprintf(e.mac, sizeof e.mac, "%s", "rs0001");
    snprintf(e.mid, sizeof e.mid, "%s", "30101");
    e.dev_type = DEV_TYPE_485;
    ASSERT_GE(product_subdev_info_list_add(host.list_485_linking, &e), 0);
    product_host_set_t_syncPersistent(DEV_TYPE_485);
    // All ones is the index of a sync that has pushed nothing yet.
    product_subdev_info_list_synced_index_set(host.list_485_linking, ~0u);

    LogCapture log;
    EXPECT_EQ(zarn_miniApp_syncDev_persistent(DEV_TYPE_485), 0);
    EXPECT_FALSE(log.contains("publish package:")) << log.text();
    EXPECT_EQ(product_subdev_info_list_synced_index_get(host.list_485_linking), ~0u);
}
