// Start-up and supervision of the bus bridge: the application record of the CAN side and the
// accessors that guard its shared parts, the host id, the fixed start order and the heartbeat
// of the outside software watchdog.
#pragma once

#include "g_timer_wrapper.h"
#include "gio.h"
#include "protocol.h"

#include <atomic>
#include <cjson/cJSON.h>
#include <cstdint>

constexpr const char *CAN2JSON_VERSION = "2.40.006";
constexpr uint64_t ZCLOUD_CAN_DAT_SCAN_US = 5000000;
constexpr uint64_t CONNECT_TRIGGER_PACK_DELAY_TIME_US = 50000000;
// Box paths.
constexpr const char *CAN2JSON_HOST_ID_FILE = "/data/taldero/data/MACFile.config";
constexpr const char *CAN2JSON_HEARTBEAT_FILE = "/data/taldero/SoftWDT/zarn_hc_kestrin.hb";

constexpr int CAN2JSON_CAN2_NUM = 16;
constexpr int CAN2JSON_CAN1_NUM = 128;

// The CAN side's application record. The CAN link object's argument points at it, so
// `inner_dat` stays its first member. The timers and the link object are set during start-up
// while other threads already run, hence atomic; the unit table itself is reached through
// can_zarn_dat() and its own lock, never through `inner_dat`, from other threads.
typedef struct product_t {
    proto_raw_t inner_dat;
    std::atomic<gio_p_t> inner_dat_io;
    std::atomic<g_timer_t> can_dat_scan;
    std::atomic<g_timer_t> cu_remote_sub_sta;
    std::atomic<g_timer_t> connect_tirgger_pack;
    // Bit can1 % 32 of word can1 / 32 of row can2: that unit's status is still to be pushed.
    // Set and cleared on several threads: only through can2json_sub_sta_*.
    std::atomic<uint32_t> needCU_remote_sub_sta_map[CAN2JSON_CAN2_NUM][4];
    std::atomic<uint8_t> cu_remote_delay_idx;
    // Unit ids found online / dropped by the last scan. Replaced on the timer thread and read
    // on the request threads: only through can2json_online_lists_*.
    cJSON *online;
    cJSON *offline;
    std::atomic<g_timer_t> airbox_update_freq_timeout;
} product_t;

extern product_t s_product;
// The 16-character host id and its terminator: written once, before any other thread of the
// bridge exists, and only read afterwards.
extern char LOCAL_MAC[17];
// The heartbeat loop runs while it is non-zero; nothing in the bridge clears it.
extern std::atomic<int> s_loop;

// Marks, clears and tests one unit's pending status push (CAN2 0..15, CAN1 0..127; others are
// ignored and test false). Lock-free and safe on any thread.
void can2json_sub_sta_set(uint8_t can2_ip, uint8_t can1_ip);
void can2json_sub_sta_clear(uint8_t can2_ip, uint8_t can1_ip);
bool can2json_sub_sta_isSet(uint8_t can2_ip, uint8_t can1_ip);

// Replaces both lists at once (the record takes ownership; null keeps no list) and frees the
// previous ones.
void can2json_online_lists_set(cJSON *online, cJSON *offline);
// Deep copies of both lists as they stood together (null where none is kept); either pointer
// may be null when that list is not wanted. The caller owns the copies.
void can2json_online_lists_get(cJSON **online, cJSON **offline);

// Writes "1\n" into the heartbeat file; 0, or -1 when it could not be written.
int feed_dog(void);

// corvel's product record in the shared runtime has a product_set_mac of its own.
namespace kestrin {
// Waits for the host id: retries every second (for ever) until the host-id file holds more than
// 15 bytes, takes the first 16 into LOCAL_MAC and logs them; 0.
int product_set_mac(void);
} // namespace kestrin

// The whole bridge: start-up in its fixed order, then the heartbeat every 10 s while s_loop
// holds. Returns 0 only when s_loop is cleared.
int can2json_main(void);
// The heartbeat loop alone (the last step of can2json_main).
void can2json_supervise(void);

// Test knobs: the host-id retry pause (1000 ms) and the heartbeat period (10000 ms).
void can2json_host_id_poll_ms_set(unsigned ms);
void can2json_heartbeat_period_ms_set(unsigned ms);
