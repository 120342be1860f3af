// The mesh component's 100 ms tick and countdown words, its timeout check, the byte/hex-text
// conversions and the log switch poller, stepped by hand.
#include "mesh_testkit.h"

#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_recv.h"

#include "zarn_log.h"
#include "zarn_timer.h"

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace mesh_test;

namespace {

class MeshTimer : public MeshTest {};

// The epoch second whose UTC+8 clock reads hh:mm:ss on 2 January 2024.
time_t at_utc8(int hh, int mm, int ss) { return 1704153600 - 28800 + hh * 3600 + mm * 60 + ss; }

} // namespace

TEST_F(MeshTimer, AWordArmedWithNTicksExpiresOnTheNthTick)
{
    utimer16 &w = fastcon_tm_100ms().Fa_Retry_Send_Time;
    for (uint16_t n : {1, 2, 7}) {
        SCOPED_TRACE(n);
        utimer_arm(w, n);
        for (uint16_t i = 1; i < n; ++i) {
            fastcon_timer_cb(nullptr);
            EXPECT_EQ(w.load(), UTIMER_RUN + n - i);
        }
        fastcon_timer_cb(nullptr);
        EXPECT_EQ(w.load(), UTIMER_FOV);
        fastcon_timer_cb(nullptr); // an expired word stays expired until its consumer takes it
        EXPECT_TRUE(utimer_take(w));
        EXPECT_TRUE(utimer_idle(w));
    }
}

TEST_F(MeshTimer, OneSecondWordsStepEveryTenthTickFromTheirStartValues)
{
    tm_1s_t &s = fastcon_tm_1s();
    EXPECT_EQ(s.Sublist_Refresh_Time.load(), 0x4005);
    EXPECT_EQ(s.Sublist_Single_Refresh_Time.load(), 0x4005);
    EXPECT_EQ(s.Offline_Query_Time.load(), 0x403C);
    EXPECT_EQ(s.Cycle_Query_Time.load(), 0);
    fastcon_timer_cb(nullptr);
    for (int i = 0; i < 48; ++i)
        fastcon_timer_cb(nullptr);
    EXPECT_EQ(s.Sublist_Refresh_Time.load(), 0x4001); // 4.9 s
    fastcon_timer_cb(nullptr);
    EXPECT_EQ(s.Sublist_Refresh_Time.load(), UTIMER_FOV); // 5 s
    EXPECT_EQ(s.Sublist_Single_Refresh_Time.load(), UTIMER_FOV);

    // The offline query comes 60 s after the start, and then every 60 s.
    zarn_test::LogCapture log;
    tick(549);
    EXPECT_FALSE(log.contains("[FASTCON]fastcon_offline_device_query"));
    tick(1);
    EXPECT_TRUE(log.contains("[FASTCON]fastcon_offline_device_query"));
    EXPECT_EQ(s.Offline_Query_Time.load(), 0x403C);
}

TEST_F(MeshTimer, TheTimeoutCheckIdlesExpiredWordsAndKeepsAnArmingMadeMeanwhile)
{
    tm_100ms_t &t = fastcon_tm_100ms();
    for (utimer16 *w : {&t.Msg_Send_Time, &t.Query_Wait_Time, &t.Fa_Scene_Send_Time, &t.Fa_Scene_Bind_Send_Time,
                        &t.Fa_Retry_Send_Time})
        utimer_expire(*w);
    utimer_expire(fastcon_tm_1s().Cycle_Query_Time);
    fastcon_event_timeout_handle();
    for (utimer16 *w : {&t.Msg_Send_Time, &t.Query_Wait_Time, &t.Fa_Scene_Send_Time, &t.Fa_Scene_Bind_Send_Time,
                        &t.Fa_Retry_Send_Time})
        EXPECT_TRUE(utimer_idle(*w));
    EXPECT_TRUE(utimer_idle(fastcon_tm_1s().Cycle_Query_Time));
    utimer_arm(t.Msg_Send_Time, 2);
    fastcon_event_timeout_handle();
    EXPECT_EQ(t.Msg_Send_Time.load(), 0x4002);
    // A running word is counted down, never overwritten by a stale count.
    utimer_arm(t.Msg_Send_Time, 5);
    fastcon_timer_cb(nullptr);
    EXPECT_EQ(t.Msg_Send_Time.load(), 0x4004);
}

TEST_F(MeshTimer, TheWholeDeviceQueryRunsOnceAtNineAndAtTwentyTwo)
{
    struct {
        int hh, mm, ss;
        bool runs;
    } cases[] = {{9, 0, 0, true}, {22, 0, 0, true}, {8, 59, 59, false}, {22, 0, 1, false}, {12, 0, 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hh << ":" << c.mm << ":" << c.ss);
        fastcon_timer_words_reset();
        zarn_time_refresh_at(at_utc8(c.hh, c.mm, c.ss));
        zarn_test::LogCapture log;
        tick(30); // the clock stays put: three one-second steps read the same second
        EXPECT_EQ(corvel_test::count_of(log.text(), "[FASTCON]fastcon_whole_device_query"), c.runs ? 1u : 0u)
            << log.text();
    }
    zarn_time_refresh();
}

TEST_F(MeshTimer, APanelSceneIdIsForgottenOneSecondAfterItsFlagStarts)
{
    scene_vexa2_status = 7;
    vexa2_send_flag_list();
    tick(9);
    EXPECT_EQ(scene_vexa2_status.load(), 7u);
    tick(1);
    EXPECT_EQ(scene_vexa2_status.load(), 0u);
    // The word stays expired: a later id written without a new start is cleared at the next check.
    scene_vexa2_status = 9;
    fastcon_event_timeout_handle();
    EXPECT_EQ(scene_vexa2_status.load(), 0u);
}

TEST_F(MeshTimer, TheNewDeviceWindowClosesAfterSixtyTwoSeconds)
{
    sapp_new_device_list();
    EXPECT_EQ(sapp_new_device_add_get(), 1);
    tick(619);
    EXPECT_EQ(sapp_new_device_add_get(), 1);
    tick(1);
    EXPECT_EQ(sapp_new_device_add_get(), 0);
}

TEST_F(MeshTimer, TheControlQueryPassRearmsItselfEverySecond)
{
    utimer_expire(fastcon_tm_1s().Ctrl_Query_Time);
    fastcon_event_timeout_handle();
    EXPECT_EQ(fastcon_tm_1s().Ctrl_Query_Time.load(), 0x4001);
    tick(10);
    EXPECT_EQ(fastcon_tm_1s().Ctrl_Query_Time.load(), 0x4001);
}

TEST_F(MeshTimer, TheHostTimerDrivesTheTick)
{
    zarn_timer_reset_for_test();
    ASSERT_GE(fastcon_timer_create(), 0);
    utimer_arm(fastcon_tm_100ms().Msg_Send_Time, 2);
    timer_handle_bc();
    EXPECT_EQ(fastcon_tm_100ms().Msg_Send_Time.load(), 0x4001);
    fastcon_timer_delete();
    zarn_timer_reset_for_test();
}

// At rest the tick is not called between one-second steps, and still counts every tick: the
// one-second words expire when they always did, and an armed 100 ms word or a status to send
// gets the next tick.
TEST_F(MeshTimer, AtRestTheTickSleepsBetweenSecondsAndKeepsItsCount)
{
    zarn_timer_reset_for_test();
    ASSERT_GE(fastcon_timer_create(), 0);
    tm_1s_t &s = fastcon_tm_1s();
    utimer16 &w = fastcon_tm_100ms().Msg_Send_Time;
    timer_handle_bc();
    // Not called: a word set behind the tick's back is not stepped.
    w.store(UTIMER_RUN + 2);
    timer_handle_bc();
    EXPECT_EQ(w.load(), UTIMER_RUN + 2);
    w.store(0);
    for (int i = 0; i < 47; ++i)
        timer_handle_bc();
    EXPECT_EQ(s.Sublist_Refresh_Time.load(), 0x4001); // 4.9 s
    timer_handle_bc();
    EXPECT_EQ(s.Sublist_Refresh_Time.load(), UTIMER_FOV); // 5 s
    utimer_take(s.Sublist_Refresh_Time);
    utimer_take(s.Sublist_Single_Refresh_Time);

    timer_handle_bc();
    utimer_arm(w, 2);
    timer_handle_bc();
    EXPECT_EQ(w.load(), 0x4001);
    timer_handle_bc();
    EXPECT_EQ(w.load(), UTIMER_FOV);
    utimer_take(w);
    fastcon_timer_delete();
    zarn_timer_reset_for_test();
}

// On the host's running timer, which lets the mesh tick sleep between seconds while it has
// nothing to step: a pacing word or a scene echo begun while the tick sleeps counts only the
// ticks after it began, as one begun while the tick runs does; the ticks slept through before
// are not its. Counted ticks decide (the table's count read before and after the beginning,
// and while waiting); the only wall-clock figure is the least pause the tick grid allows (a
// loaded machine only makes it longer).
TEST_F(MeshTimer, OnTheRunningTimerAWordOrAnEchoCountsOnlyTheTicksAfterItBegan)
{
    using namespace std::chrono;
    zarn_timer_reset_for_test();
    ASSERT_EQ(zarn_timer_init(false), 0);
    struct TickEnds {
        ~TickEnds()
        {
            fastcon_timer_delete();
            zarn_timer_deinit();
            zarn_timer_reset_for_test();
        }
    } tick_ends;
    ASSERT_GE(fastcon_timer_create(), 0);
    // No table refresh is due (no handle thread runs here to take it): between seconds the tick
    // has nothing to do.
    utimer_clear(fastcon_tm_1s().Sublist_Refresh_Time);
    utimer_clear(fastcon_tm_1s().Sublist_Single_Refresh_Time);
    utimer16 &pause = fastcon_tm_100ms().Msg_Send_Time;
    utimer16 &busy = fastcon_tm_100ms().Uart_Check_Time; // counted only: keeps the tick awake

    struct Case {
        const char *how;
        bool asleep;   // begun while the tick sleeps (two quiet ticks or more behind it)
        bool echo;     // a scene echo (10 ticks) instead of the 2-tick pause of fa_queue
        unsigned ticks;
    };
    const Case cases[] = {
        {"pause armed while the tick sleeps", true, false, 2},
        {"pause armed while the tick runs", false, false, 2},
        {"echo begun while the tick sleeps", true, true, 10},
        {"pause armed again while the tick sleeps", true, false, 2},
    };
    int scene = 700;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        if (c.asleep) {
            utimer_clear(busy);
            ASSERT_TRUE(corvel_test::eventually([] { return fastcon_timer_ticks_since_call() >= 3; }, 5s));
        } else {
            utimer_arm(busy, 0x3FFF);
            ASSERT_TRUE(corvel_test::eventually([&busy] { return busy.load() != UTIMER_RUN + 0x3FFF; }, 5s));
        }
        const int id = ++scene;
        auto running = [&] { return c.echo ? send_scene_id_compare(id) == 1 : !utimer_expired(pause); };
        const unsigned long before = zarn_timer_ticks();
        const auto began = steady_clock::now();
        if (c.echo)
            send_scene_id_add(id);
        else
            utimer_arm(pause, static_cast<uint16_t>(c.ticks));
        const unsigned long after = zarn_timer_ticks();
        unsigned long ended = 0;
        for (;;) {
            const unsigned long now = zarn_timer_ticks();
            if (!running()) {
                ended = zarn_timer_ticks();
                break;
            }
            // Every tick the table counts once this one has begun is the countdown's own.
            ASSERT_LE(now, after + c.ticks) << "still running " << c.ticks << " ticks after it began";
            std::this_thread::sleep_for(1ms);
        }
        const auto took = steady_clock::now() - began;
        EXPECT_GE(ended - before, c.ticks) << "ended before " << c.ticks << " ticks after it began";
        if (c.asleep) {
            EXPECT_GE(took, c.ticks * 100ms - 100ms) << duration_cast<milliseconds>(took).count() << " ms";
        }
        utimer_take(pause);
    }
}

TEST(MeshHex, BytesAndHexText)
{
    uint8_t two[2];
    EXPECT_TRUE(StringToHex("0a1B", 4, two, 2));
    EXPECT_EQ(two[0], 0x0A);
    EXPECT_EQ(two[1], 0x1B);
    uint8_t one[1] = {0x55};
    EXPECT_FALSE(StringToHex("0g", 2, one, 1));
    EXPECT_EQ(one[0], 0x00);
    EXPECT_FALSE(StringToHex("0a1b2c", 6, two, 2)); // longer than the output
    uint8_t key[4];
    EXPECT_TRUE(StringToHex("0a1B2c3D99", 8, key, 4)); // the first 8 digits of a key text
    EXPECT_EQ(key[3], 0x3D);

    const uint8_t src[2] = {0xAB, 0x01};
    char text[5];
    EXPECT_TRUE(HexToString(src, 2, text, 5));
    EXPECT_STREQ(text, "ab01");
    char small[3];
    EXPECT_FALSE(HexToString(src, 2, small, 3));
}

TEST_F(MeshTimer, TheLogSwitchFileSetsWhichLinesPrint)
{
    fastcon_log_reset_for_test();
    const std::string path = box_.root.at("/home/root/moduletest/fastconlog.config");
    box_.root.write("/home/root/moduletest/fastconlog.config", "");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct {
        const char *text;
        uint8_t debug;
    } steps[] = {{"abc", 0}, {"3", 3}, {"abc", 3}, {"15\n", 15}, {"257", 1}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.text);
        ASSERT_EQ(pwrite(fd, s.text, strlen(s.text), 0), static_cast<ssize_t>(strlen(s.text)));
        zarn_test::LogCapture log;
        fastcon_log_poll_once(fd);
        EXPECT_EQ(fastcon_debug_get(), s.debug);
        EXPECT_TRUE(log.contains(std::string("[FASCTON_LOG]get char done read_ret:") + s.text));
        EXPECT_EQ(box_.root.read("/home/root/moduletest/fastconlog.config"), ""); // emptied each time
    }
    close(fd);
    // With the switch at 1 only failure lines print.
    fastcon_debug_set(FASTCON_DEBUG_ERROR);
    zarn_test::LogCapture log;
    FA_LOG("progress\n\r");
    FA_LOG_ERR("failure\n\r");
    EXPECT_FALSE(log.contains("[FASTCON]progress"));
    EXPECT_TRUE(log.contains("[TestBody]failure\n\r")) << log.text();
    fastcon_debug_set(0x0F);
}
