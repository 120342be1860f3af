// The CAN side's own reports: the protocol record's change handler that marks units whose
// status is to be pushed, the status push once the bus has been quiet for a while, the 5 s scan
// that drops units silent for 120 s and publishes the online list when it changed, and the
// one-shot online-list trigger.
#pragma once

#include "protocol.h"

#include <cstdint>

// Push delays by cu_remote_delay_idx (0.5, 0.5, 1, 6, 7, 16 s); a written frame re-arms with
// entry 4.
constexpr int CAN_TIMER_DELAY_NUM = 6;
extern const uint64_t s_zcloud_dat_cu_remote_delay_us[CAN_TIMER_DELAY_NUM];
constexpr uint8_t CAN_TIMER_DELAY_IDX_CONTROL = 3;
constexpr uint8_t CAN_TIMER_DELAY_IDX_WRITE = 4;
// A unit is offline after this many seconds without a status frame.
constexpr uint32_t CAN_TIMER_OFFLINE_S = 120;
// The delay of the online-list trigger after an "online" check.
constexpr uint64_t CAN_TIMER_ONLINE_CHECK_US = 300000;

// The protocol record's change handler. WRITE: the 17-byte frame is queued on the CAN link and
// its unit marked, the push re-armed with 7 s. UPDATE: a unit frame that changed the table marks
// its unit and re-arms the push with the delay at cu_remote_delay_idx. RESET: nothing.
void can_dat_update_ev_hdl(proto_raw_update_ev_t ev, proto_raw_t *raw, const void *data);

// Callback of the one-shot push timer: pushes the status of every marked unit (CAN1 12..111;
// CAN1 8, the outdoor unit, marks the first online unit instead).
void _60_zcloud_dat_cu_remote_sub_sta(void *arg);
// Marks the first unit of the stored online list that is still in the table.
void _60_zcloud_dat_cu_remote_sub_sta_map_set(void);
// Callback of the 5 s scan timer.
void _60_can_dat_scan(void *arg);
// Callback of the one-shot online trigger: publishes the stored lists.
void publish_connect_trigger_pack_once(void *arg);

// The 14-character id of a unit's MAC: six "%02hhx" and "00" (out: at least 15 bytes).
void can_sub_id_make(const uint8_t mac[6], char *out);
// The MAC back from an id: true only when all six "%02hhx" conversions succeed.
bool can_sub_id_parse(const char *id, uint8_t mac[6]);

// ---- test knobs ----

// Scales every push delay to us_per_s microseconds per second of the table (1000000 restores).
void can_timer_delay_scale_set(uint64_t us_per_s);
// The delay the push timer is armed with for an index (scaled).
uint64_t can_timer_delay_us(uint8_t idx);
// The monotonic seconds the scan judges silence by (null restores the system's clock).
typedef uint32_t (*can_timer_clock_t)(void);
void can_timer_set_clock(can_timer_clock_t clock);
