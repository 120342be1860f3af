// Start-up and supervision of the bus bridge: the shared parts of its record under concurrent
// use, the host-id wait, the heartbeat, and the whole program as a black box in the test's own
// namespaces (host-id wait, key wait, the order it comes up in, the heartbeat).
#include "can2json.h"
#include "kestrin_log_capture.h"
#include "zarn_json.h"
#include "zarn_testbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kestrin_test::eventually;
using kestrin_test::GLogCapture;
using zarn_test::TempRoot;

namespace fs = std::filesystem;

namespace {

constexpr const char kHostId[] = "a1b2c3d4e5f61234";
constexpr const char kKey[] = "Kq3vB8mN2xR5tY7w";
constexpr const char kParams[] = "/data/taldero/data/zarn_params.json";

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// ---- shared parts of the record ----

TEST(KestrinRecord, PushMaskLosesNoUpdateBetweenThreads)
{
    // Eight threads share the words of every CAN2 row: each owns the CAN1 addresses
    // congruent to its number modulo 8, sets and clears them over and over, and leaves them
    // set (even threads) or clear (odd threads).
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int round = 0; round < 200; ++round)
                for (int c2 = 0; c2 < CAN2JSON_CAN2_NUM; ++c2)
                    for (int c1 = t; c1 < CAN2JSON_CAN1_NUM; c1 += kThreads) {
                        can2json_sub_sta_set(static_cast<uint8_t>(c2), static_cast<uint8_t>(c1));
                        if (t % 2 == 1 || round < 199)
                            can2json_sub_sta_clear(static_cast<uint8_t>(c2), static_cast<uint8_t>(c1));
                    }
        });
    for (auto &th : threads)
        th.join();
    for (int c2 = 0; c2 < CAN2JSON_CAN2_NUM; ++c2)
        for (int c1 = 0; c1 < CAN2JSON_CAN1_NUM; ++c1)
            ASSERT_EQ(can2json_sub_sta_isSet(static_cast<uint8_t>(c2), static_cast<uint8_t>(c1)), (c1 % kThreads) % 2 == 0)
                << c2 << "/" << c1;

    // Addresses outside the table are ignored.
    can2json_sub_sta_set(16, 0);
    can2json_sub_sta_set(0, 128);
    EXPECT_FALSE(can2json_sub_sta_isSet(16, 0));
    EXPECT_FALSE(can2json_sub_sta_isSet(0, 128));
    for (int c2 = 0; c2 < CAN2JSON_CAN2_NUM; ++c2)
        for (int c1 = 0; c1 < CAN2JSON_CAN1_NUM; ++c1)
            can2json_sub_sta_clear(static_cast<uint8_t>(c2), static_cast<uint8_t>(c1));
}

cJSON *id_list(int n, const char *prefix)
{
    cJSON *a = cJSON_CreateArray();
    for (int i = 0; i < n; ++i)
        cJSON_AddItemToArray(a, cJSON_CreateString((prefix + std::to_string(n)).c_str()));
    return a;
}

TEST(KestrinRecord, OnlineListsAreReadAsWholeCopiesWhileReplaced)
{
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                cJSON *on = nullptr, *off = nullptr;
                can2json_online_lists_get(&on, &off);
                zarn_json_ptr hold_on(on), hold_off(off);
                if ((on == nullptr) != (off == nullptr)) {
                    ++mismatches;
                    continue;
                }
                if (on == nullptr)
                    continue;
                // Both lists of one replacement: same size, every entry named after it.
                int n = cJSON_GetArraySize(on);
                if (cJSON_GetArraySize(off) != n)
                    ++mismatches;
                const std::string want_on = "on" + std::to_string(n), want_off = "off" + std::to_string(n);
                for (int i = 0; i < n; ++i)
                    if (want_on != cJSON_GetArrayItem(on, i)->valuestring ||
                        want_off != cJSON_GetArrayItem(off, i)->valuestring)
                        ++mismatches;
                // One list alone.
                cJSON *only = nullptr;
                can2json_online_lists_get(&only, nullptr);
                cJSON_Delete(only);
            }
        });
    for (int i = 0; i < 3000; ++i)
        can2json_online_lists_set(id_list(i % 20, "on"), id_list(i % 20, "off"));
    done = true;
    for (auto &th : readers)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);

    can2json_online_lists_set(nullptr, nullptr);
    cJSON *on = reinterpret_cast<cJSON *>(1), *off = reinterpret_cast<cJSON *>(1);
    can2json_online_lists_get(&on, &off);
    EXPECT_EQ(on, nullptr);
    EXPECT_EQ(off, nullptr);
}

// ---- host id and heartbeat, in-process ----

class KestrinFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        can2json_host_id_poll_ms_set(20);
        fs::create_directories(root.at("/data/taldero/data"));
        fs::create_directories(root.at("/data/taldero/SoftWDT"));
    }
    void TearDown() override
    {
        can2json_host_id_poll_ms_set(1000);
        can2json_heartbeat_period_ms_set(10000);
        s_loop = 1;
    }
    TempRoot root;
};

TEST_F(KestrinFiles, HostIdWaitTakesTheFirstSixteenCharacters)
{
    const struct {
        const char *name;
        std::vector<std::string> waits; // contents (absent for "") that keep it waiting
        std::string last;
        const char *id;
    } rows[] = {
        {"absent, then short, then exactly 16", {"", "a1b2c3d4e5f6123"}, "a1b2c3d4e5f61234", "a1b2c3d4e5f61234"},
        {"with a line end", {}, "a1b2c3d4e5f61234\n", "a1b2c3d4e5f61234"},
        {"longer", {"x"}, "0123456789abcdefGHIJ", "0123456789abcdef"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(root.at(CAN2JSON_HOST_ID_FILE));
        memset(LOCAL_MAC, 0, sizeof LOCAL_MAC);
        GLogCapture log;
        auto waiting = std::async(std::launch::async, [] { return kestrin::product_set_mac(); });
        for (const auto &w : r.waits) {
            if (w.empty())
                fs::remove(root.at(CAN2JSON_HOST_ID_FILE));
            else
                root.write(CAN2JSON_HOST_ID_FILE, w);
            EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "still waiting on \"" << w << "\"";
        }
        root.write(CAN2JSON_HOST_ID_FILE, r.last);
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), 0);
        EXPECT_STREQ(LOCAL_MAC, r.id);
        EXPECT_TRUE(log.contains(std::string("mac is ") + r.id));
    }
}

TEST_F(KestrinFiles, HeartbeatWritesOneAndReportsFailure)
{
    root.write(CAN2JSON_HEARTBEAT_FILE, "stale and longer\n");
    EXPECT_EQ(feed_dog(), 0);
    EXPECT_EQ(root.read(CAN2JSON_HEARTBEAT_FILE), "1\n");
    fs::remove_all(root.at("/data/taldero/SoftWDT"));
    EXPECT_EQ(feed_dog(), -1) << "no folder, no heartbeat";
    EXPECT_FALSE(root.exists(CAN2JSON_HEARTBEAT_FILE));
}

TEST_F(KestrinFiles, HeartbeatIsRewrittenEveryPeriodUntilTheLoopEnds)
{
    can2json_heartbeat_period_ms_set(100);
    std::thread loop(can2json_supervise);
    EXPECT_TRUE(eventually([&] { return root.exists(CAN2JSON_HEARTBEAT_FILE); }));
    for (int i = 0; i < 3; ++i) {
        fs::remove(root.at(CAN2JSON_HEARTBEAT_FILE));
        EXPECT_TRUE(eventually([&] { return root.exists(CAN2JSON_HEARTBEAT_FILE); }, 5s)) << i;
    }
    s_loop = 0;
    loop.join();
    fs::remove(root.at(CAN2JSON_HEARTBEAT_FILE));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(root.exists(CAN2JSON_HEARTBEAT_FILE)) << "nothing writes after the loop ended";
}

// ---- the program ----

#ifdef KESTRIN_BIN

class KestrinProgram : public ::testing::Test {
protected:
    void SetUp() override { ZARN_REQUIRE_NS(); }
    void TearDown() override
    {
        if (HasFailure() && box) {
            std::string text = out();
            printf("---- kestrin's output (end) ----\n%s\n", text.substr(text.size() > 6000 ? text.size() - 6000 : 0).c_str());
        }
    }

    std::string out() const { return box->root().read("/var/kestrin.out"); }
    bool out_shows(const std::string &text, std::chrono::milliseconds t = 10s) const
    {
        return eventually([&] { return out().find(text) != std::string::npos; }, t);
    }

    std::unique_ptr<zarn_test::TestBox> box;
};

TEST_F(KestrinProgram, ComesUpInOrderAndFeedsTheWatchdog)
{
    box = std::make_unique<zarn_test::TestBox>();
    auto &root = box->root();
    fs::create_directories(root.at("/data/taldero/data"));
    fs::create_directories(root.at("/data/taldero/SoftWDT"));
    fs::create_directories(root.at("/var"));
    root.write(kParams, R"({"mid":"70501"})");
    const auto launched = std::chrono::steady_clock::now();
    zarn_test::Child kestrin({KESTRIN_BIN}, root.at("/var/kestrin.out"));

    // No host id: the wait message about once a second, and nothing else starts. A loaded
    // machine only makes the messages later and fewer, so they are counted against the time
    // since the launch.
    const char *wait_line = "can't open file: No such file or directory";
    EXPECT_TRUE(eventually([&] { return count_of(out(), wait_line) >= 2; }, 20s)) << "the wait repeats";
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(kestrin.running());
    std::string text = out();
    const auto since_launch = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - launched);
    EXPECT_NE(text.find("---------------CAN_AND_485-VERSION2.40.006---------------"), std::string::npos);
    EXPECT_NE(text.find("+++++++++++++++CAN_START+++++++++++++++"), std::string::npos);
    EXPECT_LE(count_of(text, wait_line), static_cast<size_t>(since_launch.count()) + 2) << "not much more than once a second";

    // 15 bytes: still waiting.
    root.write(CAN2JSON_HOST_ID_FILE, std::string(kHostId, 15));
    EXPECT_FALSE(out_shows("mac is", 2500ms));

    // 16: the id is taken; then the start stops at the key.
    root.write(CAN2JSON_HOST_ID_FILE, kHostId);
    EXPECT_TRUE(out_shows(std::string("mac is ") + kHostId));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(box->mqtt().log().find("LocalPub_CAN"), std::string::npos) << "nothing connects before the key";
    EXPECT_EQ(box->mqtt().log().find("mqtt_CAN"), std::string::npos) << "nothing subscribes before the key";
    EXPECT_EQ(out().find("): over"), std::string::npos);
    EXPECT_FALSE(root.exists(CAN2JSON_HEARTBEAT_FILE));

    // The key: within a few seconds the bus client connects and the start runs to its end.
    root.write(kParams, std::string(R"({"mid":"70501","randomkey":")") + kKey + "\"}");
    EXPECT_TRUE(eventually([&] { return box->mqtt().log().find("as LocalPub_CAN ") != std::string::npos; }, 20s));
    ASSERT_TRUE(out_shows("): over", 20s));
    text = out();
    EXPECT_NE(text.find("host_randomkey is ********......."), std::string::npos);
    EXPECT_EQ(text.find(kKey), std::string::npos) << "the key is never printed";
    // The steps between, in their order; the CAN-side subscriber and the RS-485 side run on
    // threads of their own (the RS-485 side opens its lines, which this box does not have).
    const char *steps[] = {"mac is", "host_randomkey is", "): over"};
    EXPECT_NE(text.find("+++++++++++++++RS485_START+++++++++++++++"), std::string::npos);
    EXPECT_TRUE(out_shows("Open the /dev/ttyS4 fail."));
    size_t at = 0;
    for (const char *s : steps) {
        size_t pos = text.find(s, at);
        EXPECT_NE(pos, std::string::npos) << s << " in order";
        if (pos != std::string::npos)
            at = pos;
    }
    // The CAN-side subscriber subscribes once the key is there; without any RS-485 device the
    // RS-485 side never does.
    EXPECT_TRUE(eventually([&] { return box->mqtt().log().find("Received SUBSCRIBE from mqtt_CAN") != std::string::npos; },
                           10s));
    EXPECT_EQ(box->mqtt().log().find("mqtt_485"), std::string::npos);

    // The heartbeat: "1", written at once and again every 10 s. A rewrite truncates the file
    // and then writes it, which may show as two modification times; the period is taken from
    // the times of whole rewrites (the file holding "1\n" again), as the file system stamped
    // them, so however late this thread looks the figure is the writer's own.
    ASSERT_TRUE(eventually([&] { return root.exists(CAN2JSON_HEARTBEAT_FILE); }, 5s));
    auto mtime = [&] {
        std::error_code ec;
        return fs::last_write_time(root.at(CAN2JSON_HEARTBEAT_FILE), ec);
    };
    fs::file_time_type seen;
    auto rewritten_after = [&](fs::file_time_type before) {
        return eventually([&] {
            if (mtime() == before || root.read(CAN2JSON_HEARTBEAT_FILE) != "1\n")
                return false;
            seen = mtime();
            return true;
        }, 20s);
    };
    ASSERT_TRUE(rewritten_after(fs::file_time_type::min())) << "written";
    ASSERT_TRUE(rewritten_after(seen)) << "rewritten";
    const auto first = seen;
    ASSERT_TRUE(rewritten_after(seen)) << "and again";
    const auto period = seen - first;
    EXPECT_GE(period, 7s);
    EXPECT_LE(period, 14s);
    // The scan timer runs meanwhile.
    EXPECT_TRUE(out_shows("online units(", 10s));
    EXPECT_TRUE(kestrin.running());
}

#endif

} // namespace
