// The CAN unit table: the last known values of every air-conditioning unit on the bus, filled
// from the units' frames, read by the converter plug-in, the scan and the request handlers.
// One recursive table lock guards every unit; hold it (can_zarn_lock) across a walk.
#pragma once

#include "can_zarn_plugin_abi.h"
#include "g_err.h"
#include "g_timer_wrapper.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

typedef enum {
    CAN_ZARN_VAL_TYPE_NULL = 0,
    CAN_ZARN_VAL_TYPE_BIT = 1,
    CAN_ZARN_VAL_TYPE_BYTE = 2,
    CAN_ZARN_VAL_TYPE_WORD = 3,
} can_zarn_val_type_t;

// The key of one value.
typedef struct can_zarn_idx {
    uint8_t can2_ip;
    uint8_t can1_ip;
    uint8_t col;
    uint8_t row;
} can_zarn_idx_t;

// Bit 0 is set when applying a frame changed the table, whichever member reads it.
typedef union can_zarn_parse_res {
    struct {
        uint8_t isReset : 1;
    } fc_82;
    struct {
        uint8_t isUpdate : 1;
    } fc_e5;
    struct {
        uint8_t isUpdate : 1;
    } fc_e7;
    struct {
        uint8_t isUpdate : 1;
    } fc_f7;
    struct {
        uint8_t isUpdate : 1;
    } fc_board_info;
    struct {
        uint8_t isUpdate : 1;
    } fc_board_data_ack;
    uint8_t flags;
} can_zarn_parse_res_t;
static_assert(sizeof(can_zarn_parse_res_t) == 1, "parse result is one byte");

inline bool can_zarn_parse_res_updated(const can_zarn_parse_res_t *res)
{
    return res && (res->flags & 1u);
}

// The air-box window: at most one change of the air-quality values per window is reported,
// unless report-frequency mode is on. Process-wide; its own lock.
typedef struct air_box_time {
    g_timer_t air_box_timeout;
    bool time_report_freq;
} air_box_time_t;

constexpr uint64_t AIR_BOX_UPDATE_TIMEOUT_US = 60000000ULL;

// The one table of the process.
can_zarn_raw_t *can_zarn_dat(void);
// The table lock (recursive): every function below takes it itself; hold it across a walk
// that must see the units stay put. Never hold it while publishing or calling an event hook.
std::unique_lock<std::recursive_mutex> can_zarn_lock(void);

// Width of a data type (0..127); NULL beyond.
can_zarn_val_type_t can_zarn_col_type(uint8_t data_type);

// Stops the air-box window, then zeroes the whole table, filter included.
g_err_t can_zarn_init(can_zarn_raw_t *raw);
// Entry for every received frame: applies 0xF7/0xE7/0xE5 (0xE4 is refused), logs 0x67/0x47,
// accepts 0x24. After a change by 0xE5/0xE7/0xF7 the update hook is called outside the lock.
g_err_t can_zarn_write_uart_frm(can_zarn_raw_t *raw, const uart_can_zarn_frm_t *frm,
                                can_zarn_parse_res_t *res);
// Applies one frame; res (optional) receives the change flag.
g_err_t can_zarn_raw_update_sta(can_zarn_raw_t *raw, const uart_can_zarn_frm_t *frm,
                                can_zarn_parse_res_t *res);

// A stored value (its 16-bit word): G_ERR_INVALID_ARG for addresses out of range,
// G_ERR_NOT_FOUND without the unit or the value.
g_err_t can_zarn_read_raw(can_zarn_raw_t *raw, can_zarn_idx_t idx, uint16_t *val);
// Data type 16 rows 7..12; all zero: G_ERR_INVALID_STATE.
g_err_t can_zarn_get_units_mac_by_can2ip_and_can1ip(can_zarn_raw_t *raw, uint8_t can2_ip,
                                                     uint8_t can1_ip, uint8_t mac[6]);
// First unit (CAN2 0..15 outer, CAN1 0..127 inner) with that mac; G_ERR_NOT_FOUND.
g_err_t can_zarn_get_units_can2ip_and_can1ip_by_mac(can_zarn_raw_t *raw, const uint8_t mac[6],
                                                     uint8_t *can2_ip, uint8_t *can1_ip);
// Model id: data type 16 row 4 + 256 x row 5; 0 when unknown.
uint16_t can_zarn_get_units_mid(can_zarn_raw_t *raw, uint8_t can2_ip, uint8_t can1_ip);
// Monotonic seconds of the unit's last 0xF7 frame; 0 without the unit.
uint32_t can_zarn_get_units_last_pack_time(can_zarn_raw_t *raw, uint8_t can2_ip, uint8_t can1_ip);
// True when a unit stands at the address.
bool can_zarn_unit_exists(can_zarn_raw_t *raw, uint8_t can2_ip, uint8_t can1_ip);
// Frees one unit and clears its slot (nothing when absent).
void can_zarn_unit_cleanup(can_zarn_raw_t *raw, uint8_t can2_ip, uint8_t can1_ip);
// Frees every unit; the release function of the table's holder (an arg_dtor_t).
void can_zarn_deinit(void *raw);

// Callback of the air-box window's timer.
void can_zarn_get_airbox_timeout(void *arg);

// Report-frequency mode, set while the request handlers' 90 s window is open.
void can_zarn_set_time_report_freq(bool on);
bool can_zarn_get_time_report_freq(void);
// True while an air-box window is open.
bool can_zarn_airbox_window_open(void);
// Length of the air-box window (AIR_BOX_UPDATE_TIMEOUT_US; tests shorten it).
void can_zarn_set_airbox_window_us(uint64_t us);

// Bit test in 32-bit words; len (bytes) must be a multiple of 4 and cover the bit.
bool array_bit_isOne(const uint32_t *words, size_t len, uint32_t bit_pos);

// Called after a received frame changed the table, outside the table lock, with that frame
// (the scan and push timers plug in here). Unset: nothing is called.
typedef void (*can_zarn_update_hook_t)(const uart_can_zarn_frm_t *frm);
void can_zarn_set_update_hook(can_zarn_update_hook_t hook);

// The monotonic seconds stamped into last_pack_time (tests inject a clock; null restores it).
typedef uint32_t (*can_zarn_clock_t)(void);
void can_zarn_set_clock(can_zarn_clock_t clock);
