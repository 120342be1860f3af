// The low layer of the mesh component: its 100 ms timer "fastcon_time" with the countdown words
// it steps, the timeout check that acts on expired words (every 10 ms while there are any), the radio port's
// descriptor, the host's and the radio's own ids, and the byte/hex-text conversions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// A countdown word: idle 0, running 0x4000 plus the ticks left, expired 0x8000. Every change is
// a compare-and-exchange (or a plain store of a new state), so the tick never overwrites an
// arming or clearing made by another thread with a stale count.
typedef std::atomic<uint16_t> utimer16;

constexpr uint16_t UTIMER_RUN = 0x4000;
constexpr uint16_t UTIMER_FOV = 0x8000;

// Stores running with n ticks (1 to 0x3FFF).
void utimer_arm(utimer16 &w, uint16_t ticks);
void utimer_expire(utimer16 &w);
void utimer_clear(utimer16 &w);
bool utimer_idle(const utimer16 &w);
bool utimer_expired(const utimer16 &w);
// Returns an expired word to idle (true), or leaves it as it is (false).
bool utimer_take(utimer16 &w);
// One counting step of a running word; it becomes expired when its count reaches 0.
void utimer_step(utimer16 &w);

// Counted every 100 ms tick.
struct tm_100ms_t {
    utimer16 Msg_Send_Time{0};
    utimer16 Query_Wait_Time{0};
    utimer16 Fa_Scene_Send_Time{0};
    utimer16 Fa_Scene_Bind_Send_Time{0};
    utimer16 Fa_Retry_Send_Time{0};
    utimer16 Uart_Check_Time{0};
};

// Counted once every ten ticks. Values at start: Sublist_Refresh_Time and
// Sublist_Single_Refresh_Time 5 s, Offline_Query_Time 60 s, the others idle.
struct tm_1s_t {
    utimer16 Cycle_Query_Time{0};
    utimer16 Sublist_Refresh_Time{0};
    utimer16 Sublist_Single_Refresh_Time{0};
    utimer16 Sapp_New_Device_Time{0};
    utimer16 Scene_Query_Time{0};
    utimer16 Offline_Query_Time{0};
    utimer16 Timing_Query_Time{0};
    utimer16 Ctrl_Query_Time{0};
    utimer16 Scene_Delete_Check_Time{0}; // not counted
    utimer16 Scene_Status_Flag_Time{0};
};

tm_100ms_t &fastcon_tm_100ms(void);
tm_1s_t &fastcon_tm_1s(void);
// Puts every word and the tick counter back to their values at start.
void fastcon_timer_words_reset(void);

// Creates "fastcon_time" (100 ms, periodic) on the host's software timer; its slot or -1.
int fastcon_timer_create(void);
// Deletes it again (tests).
void fastcon_timer_delete(void);
// Work for the tick before its next second's step: a status to send, an echo to age, a poll
// cycle to look at (a 100 ms word armed kicks it itself).
void fastcon_timer_kick(void);
// One 100 ms tick: steps the words, every tenth tick the one-second words and the daily clock
// test (09:00:00 and 22:00:00 of the cached clock expire Timing_Query_Time once each), then
// the echo list of the receive side and the paced status publisher.
void fastcon_timer_cb(void *ctx);
// The ticks the host's timer has counted since the tick's last call (tests): more than 1 only
// once the tick has slept through a tick it had nothing for.
unsigned long fastcon_timer_ticks_since_call(void);

// One pass of the timeout check (what its thread runs every 10 ms).
void fastcon_event_timeout_handle(void);
// The whole-device query the daily clock test starts.
void fastcon_timing_query(void);
// The timeout check thread: a pass every 10 ms while a word it acts on has expired, asleep
// otherwise; a word that expires (the tick, or a request that expires one at once) wakes it.
bool fastcon_check_thread_create(void);
void fastcon_check_thread_stop(void);
bool fastcon_check_thread_asleep(void);
// The panel scene id as a reader must see it: once the flag word has expired, an id written
// without a new start of the word counts as forgotten (the timeout check clears it, at the
// latest here).
unsigned fastcon_scene_vexa2_status_get(void);

// The radio port's descriptor (negative when it did not open).
int fastcon_uart_fd_get(void);
void fastcon_uart_fd_set(int fd);

// The host id, copied once at start ("[FASTCON]get host mac : %s\n\r").
void fastcon_get_host_mac(void);
std::string fastcon_host_mac(void);
// The radio's own MAC, 12 lower-case hex digits ("" until the radio told it).
void fastcon_fa_mac_set(const char *mac12);
std::string fastcon_fa_mac_copy(void);

// Bytes to lower-case hex text: false when deslen < 2 * srclen; des is zeroed first and
// terminated only when longer than 2 * srclen.
bool HexToString(const uint8_t *src, int srclen, char *des, int deslen);
// Hex text to deslen bytes: false when srclen > 2 * deslen or at the first character that is
// not a hex digit (the bytes converted so far stay); des is zeroed first.
bool StringToHex(const char *src, int srclen, uint8_t *des, int deslen);
