// The tick runs on the host's timer thread, the timeout check on a thread of its own; both only
// touch countdown words (atomics) and call into modules that guard their own state. The words
// are the one channel between the tick and the consumers: the tick only counts down running
// words, and every consumer returns an expired word to idle by compare-and-exchange, so an
// arming that happens in between is never lost.
#include "mesh/fastcon_init.h"

#include "mesh/fastcon_ctrl.h"
#include "mesh/fastcon_handle.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_recv.h"
#include "mesh/fastcon_status.h"
#include "mesh/fastcon_thread.h"

#include "zarn_log.h"
#include "zarn_msg_list.h"
#include "zarn_product.h"
#include "zarn_timer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

tm_100ms_t g_tm_100ms;
tm_1s_t g_tm_1s;
std::atomic<int> g_tick_count{0};
// The timer table's tick count at the tick's last call: the ticks between two calls were slept
// through while the tick had nothing to do (see fastcon_timer_cb).
std::atomic<unsigned long> g_last_call{0};
// The day and slot (09:00 or 22:00) the daily test fired last, so a clock that reads the same
// second at two one-second steps starts the query once.
std::atomic<long> g_last_daily{-1};

std::atomic<int> g_uart_fd{-1};

struct ids_state {
    std::mutex lock;
    char host_mac[17] = {0};
    char fa_mac[13] = {0};
};

ids_state &ids()
{
    static ids_state s;
    return s;
}

fastcon_periodic &checker()
{
    static fastcon_periodic t;
    return t;
}

zarn_timer_t g_timer = -1;
std::atomic<int> g_timer_id{-1}; // g_timer as other threads read it to kick the tick

bool is_100ms_word(const utimer16 &w)
{
    const auto *first = reinterpret_cast<const char *>(&g_tm_100ms);
    const auto *at = reinterpret_cast<const char *>(&w);
    return at >= first && at < first + sizeof g_tm_100ms;
}

// The words counted every tick, in the order the tick steps them.
std::array<utimer16 *, 6> words_100ms(void)
{
    tm_100ms_t &t = g_tm_100ms;
    return {&t.Msg_Send_Time,           &t.Query_Wait_Time,    &t.Fa_Scene_Send_Time,
            &t.Fa_Scene_Bind_Send_Time, &t.Fa_Retry_Send_Time, &t.Uart_Check_Time};
}

bool words_100ms_running(void)
{
    for (const utimer16 *w : words_100ms())
        if ((w->load() & UTIMER_RUN) != 0)
            return true;
    return false;
}

// A word expired: the timeout check acts on it, and the handle thread may have a refresh due.
void words_expired(void)
{
    checker().kick();
    fastcon_handle_kick();
}

// Whether a word that the timeout check returns to idle (or acts on) is expired. The panel
// scene flag is left expired on purpose and is not work.
bool check_has_work(void)
{
    tm_100ms_t &a = g_tm_100ms;
    tm_1s_t &b = g_tm_1s;
    for (const utimer16 *w : {&a.Msg_Send_Time, &a.Fa_Retry_Send_Time, &b.Cycle_Query_Time, &a.Query_Wait_Time,
                              &a.Fa_Scene_Send_Time, &a.Fa_Scene_Bind_Send_Time, &b.Offline_Query_Time,
                              &b.Timing_Query_Time, &b.Scene_Query_Time, &b.Sapp_New_Device_Time,
                              &b.Ctrl_Query_Time})
        if (utimer_expired(*w))
            return true;
    return false;
}

// One pass of the timeout check thread: the queries it may start fill the poll cycle, which
// the handle thread walks.
bool check_pass(void)
{
    fastcon_event_timeout_handle();
    fastcon_handle_kick();
    return check_has_work();
}

void step_100ms(void)
{
    for (utimer16 *w : words_100ms())
        utimer_step(*w);
}

void step_1s(void)
{
    tm_1s_t &t = g_tm_1s;
    utimer_step(t.Cycle_Query_Time);
    utimer_step(t.Sublist_Refresh_Time);
    utimer_step(t.Sublist_Single_Refresh_Time);
    utimer_step(t.Sapp_New_Device_Time);
    utimer_step(t.Scene_Query_Time);
    utimer_step(t.Offline_Query_Time);
    utimer_step(t.Timing_Query_Time);
    utimer_step(t.Ctrl_Query_Time);
    utimer_step(t.Scene_Status_Flag_Time);
}

void daily_clock_test(void)
{
    struct tm now = real_time;
    if (now.tm_min != 0 || now.tm_sec != 0 || (now.tm_hour != 22 && now.tm_hour != 9))
        return;
    const long slot = (static_cast<long>(now.tm_year) * 400 + now.tm_yday) * 24 + now.tm_hour;
    if (g_last_daily.exchange(slot) == slot)
        return;
    utimer_expire(g_tm_1s.Timing_Query_Time);
}

// One tick towards the second's step: every tenth steps the one-second words and runs the
// daily clock test.
void count_second(void)
{
    if (++g_tick_count >= 10) {
        g_tick_count = 0;
        step_1s();
        daily_clock_test();
    }
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

void utimer_arm(utimer16 &w, uint16_t ticks)
{
    w.store(static_cast<uint16_t>(UTIMER_RUN + (ticks & 0x3FFF)));
    if (is_100ms_word(w))
        fastcon_timer_kick();
}

void utimer_expire(utimer16 &w)
{
    w.store(UTIMER_FOV);
    words_expired();
}

void utimer_clear(utimer16 &w)
{
    w.store(0);
    fastcon_handle_kick();
}

bool utimer_idle(const utimer16 &w) { return w.load() == 0; }

bool utimer_expired(const utimer16 &w) { return w.load() == UTIMER_FOV; }

bool utimer_take(utimer16 &w)
{
    uint16_t expect = UTIMER_FOV;
    if (!w.compare_exchange_strong(expect, 0))
        return false;
    fastcon_handle_kick();
    return true;
}

void utimer_step(utimer16 &w)
{
    uint16_t v = w.load();
    while ((v & UTIMER_RUN) != 0) {
        uint16_t left = v & 0x3FFF;
        uint16_t next = left <= 1 ? UTIMER_FOV : static_cast<uint16_t>(v - 1);
        if (w.compare_exchange_weak(v, next)) {
            if (next == UTIMER_FOV)
                words_expired();
            return;
        }
    }
}

tm_100ms_t &fastcon_tm_100ms(void) { return g_tm_100ms; }

tm_1s_t &fastcon_tm_1s(void) { return g_tm_1s; }

void fastcon_timer_words_reset(void)
{
    for (utimer16 *w : {&g_tm_100ms.Msg_Send_Time, &g_tm_100ms.Query_Wait_Time, &g_tm_100ms.Fa_Scene_Send_Time,
                        &g_tm_100ms.Fa_Scene_Bind_Send_Time, &g_tm_100ms.Fa_Retry_Send_Time,
                        &g_tm_100ms.Uart_Check_Time, &g_tm_1s.Cycle_Query_Time, &g_tm_1s.Sapp_New_Device_Time,
                        &g_tm_1s.Scene_Query_Time, &g_tm_1s.Timing_Query_Time, &g_tm_1s.Ctrl_Query_Time,
                        &g_tm_1s.Scene_Delete_Check_Time, &g_tm_1s.Scene_Status_Flag_Time})
        utimer_clear(*w);
    utimer_arm(g_tm_1s.Sublist_Refresh_Time, 5);
    utimer_arm(g_tm_1s.Sublist_Single_Refresh_Time, 5);
    utimer_arm(g_tm_1s.Offline_Query_Time, 60);
    g_tick_count = 0;
    g_last_call = zarn_timer_ticks();
    g_last_daily = -1;
    fastcon_timer_kick();
}

int fastcon_timer_create(void)
{
    fastcon_timer_words_reset();
    g_last_call = zarn_timer_ticks();
    g_timer = zarn_timer_create("fastcon_time", fastcon_timer_cb, 100, nullptr, ZARN_TIMER_PERIODIC);
    g_timer_id = g_timer;
    if (g_timer >= 0)
        FA_LOG_ERR("hb_timeout timer is success, id : %d\n\r", g_timer);
    return g_timer;
}

void fastcon_timer_delete(void)
{
    g_timer_id = -1;
    if (g_timer >= 0)
        zarn_timer_delete(&g_timer);
}

void fastcon_timer_kick(void)
{
    const int id = g_timer_id.load();
    if (id >= 0)
        zarn_timer_kick(id);
}

void fastcon_timer_cb(void *)
{
    // The ticks slept through since the last call count towards the second's step only. The
    // tick sleeps only while no word runs and no echo waits, and whatever is armed or sent
    // while it sleeps kicks it, so every word running now, and every echo, began after those
    // ticks: this tick is the first of theirs.
    const unsigned long now = zarn_timer_ticks();
    const unsigned long last = g_last_call.exchange(now);
    for (unsigned long slept = now > last + 1 ? now - last - 1 : 0; slept > 0; --slept)
        count_second();
    step_100ms();
    count_second();
    timer_100ms_handle();
    status_send_msg();
    // The threads that give the handle thread work kick it; this look catches work that came
    // another way (a query run from some other thread), a tick later at most.
    if (fastcon_handle_asleep() && fastcon_handle_has_work())
        fastcon_handle_kick();
    // Nothing to count down, age, send or hand over before the next second's step: the tick
    // sleeps until then, or until such work comes (it kicks the tick).
    if (!words_100ms_running() && fastcon_scene_echo_idle() &&
        getTheQueMsgNodeNumInList(status_send_get_msg_list()) <= 0 && !fastcon_handle_has_work())
        zarn_timer_idle(g_timer_id.load(), static_cast<zarn_ticktype_t>(10 - g_tick_count));
}

unsigned long fastcon_timer_ticks_since_call(void)
{
    const unsigned long last = g_last_call.load();
    const unsigned long now = zarn_timer_ticks();
    return now > last ? now - last : 0;
}

void fastcon_event_timeout_handle(void)
{
    tm_100ms_t &a = g_tm_100ms;
    tm_1s_t &b = g_tm_1s;
    utimer_take(a.Msg_Send_Time);
    utimer_take(a.Fa_Retry_Send_Time);
    utimer_take(b.Cycle_Query_Time);
    utimer_take(a.Query_Wait_Time);
    utimer_take(a.Fa_Scene_Send_Time);
    utimer_take(a.Fa_Scene_Bind_Send_Time);
    if (utimer_take(b.Offline_Query_Time)) {
        fastcon_offline_device_query();
        utimer_arm(b.Offline_Query_Time, 60);
    }
    if (utimer_take(b.Timing_Query_Time))
        fastcon_timing_query();
    if (utimer_take(b.Scene_Query_Time))
        fastcon_whole_device_query(0);
    if (utimer_take(b.Sapp_New_Device_Time))
        sapp_new_device_add_set(0);
    if (utimer_take(b.Ctrl_Query_Time)) {
        timer_1s_handle();
        utimer_arm(b.Ctrl_Query_Time, 1);
    }
    // Left expired: a panel scene id written later without a new arming is forgotten at once.
    if (utimer_expired(b.Scene_Status_Flag_Time))
        scene_vexa2_status = 0;
}

void fastcon_timing_query(void) { fastcon_whole_device_query(0); }

bool fastcon_check_thread_create(void)
{
    if (checker().start_paced(check_pass, std::chrono::milliseconds(10)))
        return true;
    FA_LOG_ERR("fastcon_check_id create failed\n\r");
    return false;
}

void fastcon_check_thread_stop(void) { checker().stop(); }

bool fastcon_check_thread_asleep(void) { return checker().asleep(); }

unsigned fastcon_scene_vexa2_status_get(void)
{
    // What the timeout check does to it: an expired flag word forgets the id.
    if (utimer_expired(g_tm_1s.Scene_Status_Flag_Time))
        scene_vexa2_status = 0;
    return scene_vexa2_status.load();
}

int fastcon_uart_fd_get(void) { return g_uart_fd.load(); }

void fastcon_uart_fd_set(int fd) { g_uart_fd.store(fd); }

void fastcon_get_host_mac(void)
{
    std::string mac = product_get_copy(product_get_mac_str);
    {
        ids_state &s = ids();
        std::lock_guard<std::mutex> lk(s.lock);
        memset(s.host_mac, 0, sizeof s.host_mac);
        memcpy(s.host_mac, mac.data(), std::min(mac.size(), sizeof s.host_mac - 1));
    }
    FA_LOG("get host mac : %s\n\r", mac.c_str());
}

std::string fastcon_host_mac(void)
{
    ids_state &s = ids();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.host_mac;
}

void fastcon_fa_mac_set(const char *mac12)
{
    ids_state &s = ids();
    std::lock_guard<std::mutex> lk(s.lock);
    memset(s.fa_mac, 0, sizeof s.fa_mac);
    if (mac12 != nullptr)
        strncpy(s.fa_mac, mac12, sizeof s.fa_mac - 1);
}

std::string fastcon_fa_mac_copy(void)
{
    ids_state &s = ids();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.fa_mac;
}

bool HexToString(const uint8_t *src, int srclen, char *des, int deslen)
{
    if (src == nullptr || des == nullptr || srclen < 0 || deslen < 2 * srclen)
        return false;
    memset(des, 0, static_cast<size_t>(deslen));
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < srclen; ++i) {
        des[2 * i] = digits[src[i] >> 4];
        des[2 * i + 1] = digits[src[i] & 0x0F];
    }
    return true;
}

bool StringToHex(const char *src, int srclen, uint8_t *des, int deslen)
{
    if (src == nullptr || des == nullptr || deslen < 0 || srclen > 2 * deslen)
        return false;
    memset(des, 0, static_cast<size_t>(deslen));
    for (int i = 0; i < deslen; ++i) {
        if (2 * i + 1 >= srclen)
            return false;
        int hi = hex_digit(src[2 * i]);
        int lo = hex_digit(src[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        des[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}
