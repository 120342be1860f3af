// The CAN unit table.
//
// The table is one fixed block whose layout the converter plug-in reads directly, so units and
// their value arrays are plain C allocations (malloc/realloc/free) and each value array is kept
// sorted by (col, row) for the plug-in's binary search.
//
// Locking: the CAN link's thread applies frames, the timer thread scans and drops units, the
// request handlers look units up and the plug-in reads the whole table. One recursive mutex
// guards all of it; every entry point here takes it, and a caller that walks the table (the
// scan, the plug-in call) holds it across the walk. The update hook is called after the lock
// is released, so whatever it publishes never runs under the table lock.
//
// The air-box window has a lock of its own, taken after the table lock (never the other way
// round). Its timer is deleted outside that lock, exactly once: whoever clears the pointer
// deletes the timer. Each window carries a generation number as its timer's argument, so an
// expiry that was already running when its window was closed cannot close a newer window.
#include "can_zarn.h"

#include "g_log.h"
#include "g_platform.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>

// Keeps the process-wide table of CAN unit values and applies received unit frames to it.
// can_zarn_write_uart_frm sorts frames by function code and hands value-carrying ones to
// can_zarn_raw_update_sta. That function filters each frame, creates the unit on its first status
// frame, and decodes bit, byte or word values through store_value into the unit's sorted array.
// Changed air-box values of status frames go through air_box_rule, which reports at most one
// change per timer window unless report-frequency mode is on. The lookup functions read values
// back with the same binary search, under the recursive table lock.
static const char *TAG = "can_zarn";

namespace {

constexpr uint8_t CAN_ZARN_COL_MAC = 16;
constexpr uint8_t CAN_ZARN_ROW_MID_LOW = 4;
constexpr uint8_t CAN_ZARN_ROW_MID_HIGH = 5;
constexpr uint8_t CAN_ZARN_ROW_MAC_FIRST = 7;

// Highest CAN2 address; the table has CAN_ZARN_CAN2_NUM (16) rows, so 0..15 index it directly.
constexpr uint8_t CAN_ZARN_CAN2_MAX = 15;
constexpr uint8_t CAN_ZARN_CAN1_MAX = 127;    // what the bus can address
// Address 128 is accepted by addr_ok and freed by can_zarn_deinit, but status frames above 127 are
// refused, so only other code can fill it.
constexpr uint8_t CAN_ZARN_CAN1_LOOKUP = 128; // the table's extra column

struct col_type_tbl_t {
    uint8_t t[128];
};

// Built at compile time: every data type not in one of the three lists stays 0, which is
// CAN_ZARN_VAL_TYPE_NULL, and can_zarn_raw_update_sta rejects it.
constexpr col_type_tbl_t make_col_type_tbl()
{
    col_type_tbl_t tbl{};
    constexpr uint8_t bit_types[] = {19, 28, 29, 30, 31, 34, 35, 41, 44, 45, 51, 54, 55, 61, 62, 63, 67,
                                     68, 79, 81, 82, 83, 84, 90, 93, 95, 96, 97, 103, 106, 109, 110,
                                     111, 123};
    constexpr uint8_t byte_types[] = {16, 17, 18, 21, 22, 23, 24, 26, 32, 33, 36, 37, 38, 39,
                                      40, 47, 48, 52, 64, 65, 69, 71, 80, 85, 86, 87, 91, 94,
                                      99, 100, 104, 108, 112, 113, 120, 121, 122, 124, 125};
    constexpr uint8_t word_types[] = {20, 25, 46, 49, 50, 53, 70, 77, 88, 89, 92, 102, 105, 107,
                                      114, 115, 126};
    // Pins the list lengths, so an edit that adds or drops a type also has to update the null
    // count below.
    static_assert(sizeof(bit_types) == 34 && sizeof(byte_types) == 39 && sizeof(word_types) == 17,
                  "width table counts");
    for (uint8_t t : bit_types)
        tbl.t[t] = CAN_ZARN_VAL_TYPE_BIT;
    for (uint8_t t : byte_types)
        tbl.t[t] = CAN_ZARN_VAL_TYPE_BYTE;
    for (uint8_t t : word_types)
        tbl.t[t] = CAN_ZARN_VAL_TYPE_WORD;
    return tbl;
}

constexpr col_type_tbl_t s_col_type_tbl = make_col_type_tbl();

constexpr int count_null_types()
{
    int n = 0;
    for (uint8_t v : s_col_type_tbl.t)
        n += v == CAN_ZARN_VAL_TYPE_NULL;
    return n;
}
// 128 types minus 34 bit, 39 byte and 17 word types leaves 38 without a width. A duplicate or
// overlapping entry would change this count and fail the build.
static_assert(count_null_types() == 38, "38 data types are not handled");

// Static storage, so every unit pointer starts null and the filter starts all zero.
can_zarn_raw_t s_can_dat;

// A function-local static is built on its first call, so any thread can take the lock without an
// init step. It is recursive because the MAC and model lookups call can_zarn_read_raw while
// already holding it.
std::recursive_mutex &table_lk()
{
    static std::recursive_mutex lk;
    return lk;
}

std::atomic<can_zarn_update_hook_t> s_update_hook{nullptr};
std::atomic<can_zarn_clock_t> s_clock{nullptr};

// generation is handed to each new timer as its argument, and the expiry compares the two.
// window_us is read only when a window opens, so a change applies from the next window.
struct air_box_state_t {
    std::mutex lk;
    air_box_time_t t{nullptr, false};
    uintptr_t generation = 0;
    uint64_t window_us = AIR_BOX_UPDATE_TIMEOUT_US;
};

air_box_state_t &air_box()
{
    static air_box_state_t s;
    return s;
}

// An injected clock replaces the platform clock for every later stamp. Loading the atomic once
// keeps a concurrent can_zarn_set_clock(nullptr) from leaving a null pointer to call.
uint32_t monotonic_now()
{
    can_zarn_clock_t clock = s_clock.load();
    return clock ? clock() : g_platform_monotonic_time();
}

bool addr_ok(uint8_t can2_ip, uint8_t can1_ip)
{
    return can2_ip <= CAN_ZARN_CAN2_MAX && can1_ip <= CAN_ZARN_CAN1_LOOKUP;
}

// The caller keeps type below 128, so type / 32 selects one of the four row-mask words (0..3) and
// row (0..255) fits CAN_ZARN_ROW_NUM.
bool filter_keeps_row(const can_zarn_raw_filter_t *f, uint8_t type, uint8_t row)
{
    return (f->row[type / 32][row] >> (type % 32)) & 1u;
}

// Binary search: the index of (col, row), or where it would go (*found false).
size_t xy_search(const can_zarn_raw_unit_t *unit, uint8_t col, uint8_t row, bool *found)
{
    // Orders by col first, then row, the same order the plug-in relies on. Example: with xys
    // (16,4),(16,7), searching (16,5) ends with lo 1, the slot store_value inserts into.
    size_t lo = 0, hi = (size_t)unit->xys_sz;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const can_zarn_raw_unit_xy_t &xy = unit->xys[mid];
        int diff = xy.col != col ? (int)xy.col - (int)col : (int)xy.row - (int)row;
        if (diff == 0) {
            *found = true;
            return mid;
        }
        if (diff < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = false;
    return lo;
}

// Air-box values: rows 7..16 of type 0x40, rows 5..9 of type 0x41 and rows 6..35 of type 0x4D.
bool air_box_value(uint8_t type, uint8_t row)
{
    return (type == 0x40 && row >= 7 && row <= 16) || (type == 0x41 && row >= 5 && row <= 9) ||
           (type == 0x4D && row >= 6 && row <= 35);
}

// A changed air-box value of a status frame: whether the change is reported.
bool air_box_rule()
{
    air_box_state_t &s = air_box();
    g_timer_t to_delete = nullptr;
    bool flag;
    {
        std::lock_guard<std::mutex> guard(s.lk);
        // Report-frequency mode reports every change and closes any open window at once. The timer
        // is deleted after the mutex is dropped, by the one caller that cleared the pointer.
        if (s.t.time_report_freq) {
            to_delete = s.t.air_box_timeout;
            s.t.air_box_timeout = nullptr;
            flag = true;
        } else if (!s.t.air_box_timeout) {
            s.generation++;
            G_ERROR_CHECK(g_timer_create(&s.t.air_box_timeout, can_zarn_get_airbox_timeout,
                                         (void *)s.generation));
            G_ERROR_CHECK_WITHOUT_ABORT(g_timer_stop(s.t.air_box_timeout));
            G_ERROR_CHECK(g_timer_start_once(s.t.air_box_timeout, s.window_us));
            flag = true;
        } else {
            // A window is open: the value is still stored but the change is not reported until the
            // expiry clears the pointer.
            flag = false;
        }
    }
    if (to_delete)
        g_timer_delete(to_delete);
    return flag;
}

// Stores one value; true when the change is to be reported.
bool store_value(can_zarn_raw_unit_t *unit, uint8_t type, uint8_t row, uint16_t v,
                 can_zarn_val_type_t width, uint8_t fun_code)
{
    bool found;
    // A missing value is inserted at its sorted position. Such a value counts as a change even for
    // air-box rows, so a first reading is always reported.
    size_t at = xy_search(unit, type, row, &found);
    if (!found) {
        size_t n = (size_t)unit->xys_sz;
        auto *grown = static_cast<can_zarn_raw_unit_xy_t *>(
            realloc(unit->xys, (n + 1) * sizeof(can_zarn_raw_unit_xy_t)));
        if (!grown) {
            G_LOGE(TAG, "no memory for unit values");
            // On allocation failure the array and its size are left as they were, and the value is
            // dropped without being reported.
            return false;
        }
        // Shifts the n - at records from the insertion point up by one. When at equals n this
        // moves nothing.
        memmove(&grown[at + 1], &grown[at], (n - at) * sizeof(can_zarn_raw_unit_xy_t));
        grown[at].col = type;
        grown[at].row = row;
        grown[at].val.word = v;
        unit->xys = grown;
        unit->xys_sz = n + 1;
        return true;
    }
    can_zarn_val_t &val = unit->xys[at].val;
    // Bit and byte values compare only the low byte, which is enough because they are stored from
    // at most 8 bits.
    bool same = width == CAN_ZARN_VAL_TYPE_WORD ? val.word == v : val.byte == (uint8_t)v;
    if (same)
        return false;
    val.word = v;
    // Only status (0xF7) frames are throttled. Control replies 0xE5 and 0xE7 report each change.
    if (fun_code == UART_CAN_ZARN_FUN_CODE_N_STA && air_box_value(type, row))
        return air_box_rule();
    return true;
}

void unit_free(can_zarn_raw_unit_t *unit)
{
    if (!unit)
        return;
    free(unit->xys);
    free(unit);
}

void hexdump_frame(const uart_can_zarn_frm_t *frm)
{
    G_LOG_HEXDUMP(GLOG_VERBOSE, TAG, frm, sizeof(*frm));
}

} // namespace

can_zarn_raw_t *can_zarn_dat(void)
{
    return &s_can_dat;
}

// Returned by value, so the caller's guard holds the table lock until it goes out of scope.
std::unique_lock<std::recursive_mutex> can_zarn_lock(void)
{
    return std::unique_lock<std::recursive_mutex>(table_lk());
}

can_zarn_val_type_t can_zarn_col_type(uint8_t data_type)
{
    return data_type < 128 ? (can_zarn_val_type_t)s_col_type_tbl.t[data_type] : CAN_ZARN_VAL_TYPE_NULL;
}

bool array_bit_isOne(const uint32_t *words, size_t len, uint32_t bit_pos)
{
    // len is in bytes. For a 16-byte mask, bit positions 0..127 pass (127 / 8 = 15 < 16) and 128
    // fails the check.
    const bool fits = !(len % 4) && (len > bit_pos / 8);
    assert(fits && "!(len % 4) && (len > bit_pos/8)");
    if (!fits)
        return false;
    return (words[bit_pos / 32] >> (bit_pos % 32)) & 1u;
}

g_err_t can_zarn_init(can_zarn_raw_t *raw)
{
    g_timer_t to_delete = nullptr;
    {
        air_box_state_t &s = air_box();
        std::lock_guard<std::mutex> guard(s.lk);
        // The window is cleared under its own lock and its timer deleted outside it, the same
        // order air_box_rule uses.
        to_delete = s.t.air_box_timeout;
        s.t.air_box_timeout = nullptr;
        s.t.time_report_freq = false;
    }
    if (to_delete)
        g_timer_delete(to_delete);
    if (!raw)
        return G_ERR_INVALID_ARG;
    auto lock = can_zarn_lock();
    // An all-zero filter makes array_bit_isOne fail for every address, so frames are ignored until
    // a filter is loaded.
    memset(raw, 0, sizeof(*raw));
    return G_OK;
}

g_err_t can_zarn_raw_update_sta(can_zarn_raw_t *raw, const uart_can_zarn_frm_t *frm,
                                can_zarn_parse_res_t *res)
{
    if (!raw || !frm)
        return G_ERR_INVALID_ARG;
    const uint8_t n = frm->dat_len;
    const uint8_t *d = frm->dat;
    // A frame longer than its 8 data bytes would make the walk read past them.
    if (n < 2 || n > UART_CAN_ZARN_FRM_DAT_MAX_LEN || frm->can1_ip > CAN_ZARN_CAN1_MAX ||
        frm->can2_ip > CAN_ZARN_CAN2_MAX) {
        hexdump_frame(frm);
        return G_ERR_INVALID_ARG;
    }
    auto lock = can_zarn_lock();
    // Addresses the unit filter leaves out are dropped silently with G_OK, before any unit is
    // allocated.
    if (!array_bit_isOne(raw->filter.unit, sizeof(raw->filter.unit), frm->can1_ip))
        return G_OK;
    can_zarn_raw_unit_t *&slot = raw->unit[frm->can2_ip][frm->can1_ip];
    if (!slot) {
        // Only a status frame creates a unit. Control replies for an unknown unit are accepted and
        // ignored.
        if (frm->fun_code != UART_CAN_ZARN_FUN_CODE_N_STA)
            return G_OK;
        slot = static_cast<can_zarn_raw_unit_t *>(calloc(1, sizeof(can_zarn_raw_unit_t)));
        if (!slot) {
            G_LOGE(TAG, "no memory for unit[0x%02X][0x%02X]", frm->can2_ip, frm->can1_ip);
            return G_ERR_NO_MEM;
        }
        G_LOGI(TAG, "add unit[0x%02X][0x%02X]", frm->can2_ip, frm->can1_ip);
    }
    can_zarn_raw_unit_t *unit = slot;
    const uint8_t type = frm->data_type;
    // The type must be below 128, both for the 128-bit column mask and for the row masks
    // filter_keeps_row reads.
    if (type >= 128 || !array_bit_isOne(raw->filter.col, sizeof(raw->filter.col), type))
        return G_OK;

    const can_zarn_val_type_t width = can_zarn_col_type(type);
    // s is the index of the first value byte and k the number of bytes each step consumes. For
    // 0xE5, byte 1 of byte and word frames is a per-row mask, and bit frames pair a mask byte with
    // a value byte.
    uint8_t s = 1, k = 1;
    switch (width) {
    case CAN_ZARN_VAL_TYPE_BIT:
        k = frm->fun_code == UART_CAN_ZARN_FUN_CODE_NSV_CTRL ? 2 : 1;
        break;
    case CAN_ZARN_VAL_TYPE_BYTE:
        s = frm->fun_code == UART_CAN_ZARN_FUN_CODE_NSV_CTRL ? 2 : 1;
        break;
    case CAN_ZARN_VAL_TYPE_WORD:
        s = frm->fun_code == UART_CAN_ZARN_FUN_CODE_NSV_CTRL ? 2 : 1;
        k = 2;
        break;
    default:
        G_LOGW(TAG, "unknown cols type %d", type);
        hexdump_frame(frm);
        return G_ERR_INVALID_ARG;
    }
    const bool e5 = frm->fun_code == UART_CAN_ZARN_FUN_CODE_NSV_CTRL;
    // The arrival time is stamped on every accepted status frame, even one that changes nothing.
    // Any other code besides 0xE7 and 0xE5 (such as 0xE4) is refused here, after the unit may
    // already have been created.
    if (frm->fun_code == UART_CAN_ZARN_FUN_CODE_N_STA) {
        unit->last_pack_time = monotonic_now();
    } else if (frm->fun_code != UART_CAN_ZARN_FUN_CODE_NSI_CTRL && !e5) {
        hexdump_frame(frm);
        return G_ERR_INVALID_ARG;
    }

    // A byte at or past dat_len reads as 0 (a value's high byte, an 0xE5 value byte).
    auto at = [&](unsigned i) -> uint8_t { return i < n ? d[i] : 0; };
    bool changed = false;
    // d[0] is the first row. Word example, 0xF7 with n 5: i is 1 then 3, so step is 0 then 2,
    // giving rows d[0] and d[0]+2 with values d[1]+256*d[2] and d[3]+256*d[4].
    for (unsigned i = s; i < n; i += k) {
        const unsigned step = i - s;
        if (width == CAN_ZARN_VAL_TYPE_BIT) {
            for (unsigned b = 0; b < 8; b++) {
                // Each data byte covers 8 rows. With 0xF7 and d[0] 8, byte i=2 (step 1) gives rows
                // 16..23. The row wraps modulo 256.
                uint8_t row = (uint8_t)(d[0] + 8 * (step / k) + b);
                if (!filter_keeps_row(&raw->filter, type, row))
                    continue;
                uint8_t v;
                if (e5) {
                    // For 0xE5, only bits set in the mask byte d[i] are written, taking their
                    // value from the same bit of the next byte.
                    if (!((d[i] >> b) & 1u))
                        continue;
                    v = (at(i + 1) >> b) & 1u;
                } else {
                    v = (d[i] >> b) & 1u;
                }
                changed |= store_value(unit, type, row, v, width, frm->fun_code);
            }
            continue;
        }
        uint8_t row = (uint8_t)(d[0] + step);
        // For 0xE5 byte and word frames, bit step of d[1] decides whether that row is written.
        if (e5 && !((d[1] >> step) & 1u))
            continue;
        if (!filter_keeps_row(&raw->filter, type, row))
            continue;
        uint16_t v = width == CAN_ZARN_VAL_TYPE_WORD ? (uint16_t)(d[i] + 256u * at(i + 1)) : d[i];
        changed |= store_value(unit, type, row, v, width, frm->fun_code);
    }
    if (res) {
        // Clearing flags first leaves only bit 0 possibly set, which can_zarn_parse_res_updated
        // reads whichever member set it.
        res->flags = 0;
        res->fc_f7.isUpdate = changed;
    }
    return G_OK;
}

g_err_t can_zarn_write_uart_frm(can_zarn_raw_t *raw, const uart_can_zarn_frm_t *frm,
                                can_zarn_parse_res_t *res)
{
    if (!raw || !frm)
        return G_ERR_INVALID_ARG;
    if (frm->preamble[0] != UART_CAN_ZARN_FRM_PREAMBLE) {
        G_LOGV(TAG, "invalid preamble");
        return G_ERR_INVALID_ARG;
    }
    switch (frm->fun_code) {
    case UART_CAN_ZARN_FUN_CODE_N_STA:
    case UART_CAN_ZARN_FUN_CODE_NSI_CTRL:
    case UART_CAN_ZARN_FUN_CODE_NSV_CTRL:
    case UART_CAN_ZARN_FUN_CODE_NGV_CTRL: {
        can_zarn_parse_res_t local{};
        // A local result stands in when the caller passes none, so the hook check still sees the
        // change flag.
        can_zarn_parse_res_t *out = res ? res : &local;
        // can_zarn_raw_update_sta releases the table lock when it returns, so the hook below runs
        // without it.
        g_err_t rc = can_zarn_raw_update_sta(raw, frm, out);
        can_zarn_update_hook_t hook = s_update_hook.load();
        if (rc == G_OK && hook && can_zarn_parse_res_updated(out) &&
            frm->fun_code != UART_CAN_ZARN_FUN_CODE_NGV_CTRL)
            hook(frm);
        return rc;
    }
    case UART_CAN_ZARN_FUN_CODE_APPL_IP:
        // Logs byte 0 and then bytes 4 down to 1; the table is not touched.
        G_LOGV(TAG, "0x%02x unit(%02x:%02x:%02x:%02x) apply", frm->dat[0], frm->dat[4], frm->dat[3],
               frm->dat[2], frm->dat[1]);
        return G_OK;
    case UART_CAN_ZARN_FUN_CODE_ASSIGN_IP:
        G_LOGV(TAG, "0x%02x unit(%02x:%02x:%02x:%02x) was asigned %d", frm->dat[0], frm->dat[4],
               frm->dat[3], frm->dat[2], frm->dat[1], frm->can2_ip);
        return G_OK;
    case UART_CAN_ZARN_FUN_CODE_START:
        return G_OK;
    default:
        G_LOGV(TAG, "invalid fun code");
        return G_ERR_INVALID_ARG;
    }
}

g_err_t can_zarn_read_raw(can_zarn_raw_t *raw, can_zarn_idx_t idx, uint16_t *val)
{
    if (!raw || !val)
        return G_ERR_INVALID_ARG;
    if (!addr_ok(idx.can2_ip, idx.can1_ip)) {
        G_LOGW(TAG, "invalid ip: %d", idx.can1_ip);
        return G_ERR_INVALID_ARG;
    }
    auto lock = can_zarn_lock();
    const can_zarn_raw_unit_t *unit = raw->unit[idx.can2_ip][idx.can1_ip];
    if (!unit)
        return G_ERR_NOT_FOUND;
    bool found;
    size_t at = xy_search(unit, idx.col, idx.row, &found);
    if (!found)
        return G_ERR_NOT_FOUND;
    *val = unit->xys[at].val.word;
    return G_OK;
}

g_err_t can_zarn_get_units_mac_by_can2ip_and_can1ip(can_zarn_raw_t *raw, uint8_t can2_ip,
                                                     uint8_t can1_ip, uint8_t mac[6])
{
    if (!raw || !mac)
        return G_ERR_INVALID_ARG;
    if (!addr_ok(can2_ip, can1_ip)) {
        G_LOGW(TAG, "invalid ip: %d", can1_ip);
        return G_ERR_INVALID_ARG;
    }
    auto lock = can_zarn_lock();
    uint8_t out[6];
    bool any = false;
    for (uint8_t i = 0; i < 6; i++) {
        uint16_t v = 0;
        // Each read takes the lock again, which the recursive lock allows. Any missing row ends
        // the lookup with that read's error, usually G_ERR_NOT_FOUND.
        g_err_t rc = can_zarn_read_raw(
            raw, can_zarn_idx_t{can2_ip, can1_ip, CAN_ZARN_COL_MAC, (uint8_t)(CAN_ZARN_ROW_MAC_FIRST + i)},
            &v);
        if (rc != G_OK)
            return rc;
        out[i] = (uint8_t)v;
        any |= out[i] != 0;
    }
    // An all-zero MAC counts as not yet known, so no six zero bytes are ever returned.
    if (!any)
        return G_ERR_INVALID_STATE;
    memcpy(mac, out, 6);
    return G_OK;
}

g_err_t can_zarn_get_units_can2ip_and_can1ip_by_mac(can_zarn_raw_t *raw, const uint8_t mac[6],
                                                     uint8_t *can2_ip, uint8_t *can1_ip)
{
    if (!raw || !mac || !can2_ip || !can1_ip)
        return G_ERR_INVALID_ARG;
    auto lock = can_zarn_lock();
    for (uint8_t c2 = 0; c2 <= CAN_ZARN_CAN2_MAX; c2++) {
        // The scan stops at address 127, so a unit in the extra column 128 is never matched.
        for (uint8_t c1 = 0; c1 <= CAN_ZARN_CAN1_MAX; c1++) {
            if (!raw->unit[c2][c1])
                continue;
            uint8_t unit_mac[6];
            if (can_zarn_get_units_mac_by_can2ip_and_can1ip(raw, c2, c1, unit_mac) == G_OK &&
                memcmp(unit_mac, mac, 6) == 0) {
                *can2_ip = c2;
                *can1_ip = c1;
                return G_OK;
            }
        }
    }
    return G_ERR_NOT_FOUND;
}

uint16_t can_zarn_get_units_mid(can_zarn_raw_t *raw, uint8_t can2_ip, uint8_t can1_ip)
{
    if (!raw || !addr_ok(can2_ip, can1_ip))
        return 0;
    uint16_t low = 0, high = 0;
    auto lock = can_zarn_lock();
    if (G_ERROR_CHECK_WITHOUT_ABORT(can_zarn_read_raw(
            raw, can_zarn_idx_t{can2_ip, can1_ip, CAN_ZARN_COL_MAC, CAN_ZARN_ROW_MID_LOW}, &low)) !=
        G_OK)
        return 0;
    if (G_ERROR_CHECK_WITHOUT_ABORT(can_zarn_read_raw(
            raw, can_zarn_idx_t{can2_ip, can1_ip, CAN_ZARN_COL_MAC, CAN_ZARN_ROW_MID_HIGH}, &high)) !=
        G_OK)
        return 0;
    // Example: row 4 holding 0x34 and row 5 holding 0x12 give 0x1234. A failed read also gives 0,
    // which cannot be told apart from a stored model id of 0.
    return (uint16_t)((low & 0xFF) + 256u * (high & 0xFF));
}

uint32_t can_zarn_get_units_last_pack_time(can_zarn_raw_t *raw, uint8_t can2_ip, uint8_t can1_ip)
{
    if (!raw || !addr_ok(can2_ip, can1_ip))
        return 0;
    auto lock = can_zarn_lock();
    const can_zarn_raw_unit_t *unit = raw->unit[can2_ip][can1_ip];
    // 0 also stands for a unit that has never been stamped.
    return unit ? unit->last_pack_time : 0;
}

bool can_zarn_unit_exists(can_zarn_raw_t *raw, uint8_t can2_ip, uint8_t can1_ip)
{
    if (!raw || !addr_ok(can2_ip, can1_ip))
        return false;
    auto lock = can_zarn_lock();
    return raw->unit[can2_ip][can1_ip] != nullptr;
}

void can_zarn_unit_cleanup(can_zarn_raw_t *raw, uint8_t can2_ip, uint8_t can1_ip)
{
    if (!raw || !addr_ok(can2_ip, can1_ip))
        return;
    auto lock = can_zarn_lock();
    // unit_free accepts null, so clearing an empty slot does nothing. The slot is reset so later
    // lookups see no unit.
    unit_free(raw->unit[can2_ip][can1_ip]);
    raw->unit[can2_ip][can1_ip] = nullptr;
}

void can_zarn_deinit(void *raw)
{
    auto *table = static_cast<can_zarn_raw_t *>(raw);
    if (!table)
        return;
    auto lock = can_zarn_lock();
    // Walks addresses up to and including 128, so the extra column is freed too. The table lock is
    // held across the whole walk.
    for (uint8_t c2 = 0; c2 <= CAN_ZARN_CAN2_MAX; c2++)
        for (uint8_t c1 = 0; c1 <= CAN_ZARN_CAN1_LOOKUP; c1++)
            can_zarn_unit_cleanup(table, c2, c1);
}

void can_zarn_get_airbox_timeout(void *arg)
{
    air_box_state_t &s = air_box();
    g_timer_t to_delete = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lk);
        // The argument is the generation of the window this timer opened. A mismatch means a newer
        // window owns the state, and returning keeps that window open.
        if ((uintptr_t)arg != s.generation)
            return; // a window that was closed while this expiry was on its way
        to_delete = s.t.air_box_timeout;
        s.t.air_box_timeout = nullptr;
    }
    // A null pointer means report-frequency mode or init closed the window and already deleted the
    // timer.
    if (!to_delete)
        return; // closed by report-frequency mode meanwhile
    g_timer_delete(to_delete);
    G_LOGI(TAG, "can_zarn_get_airbox_timeout %d\n", 1);
}

void can_zarn_set_time_report_freq(bool on)
{
    air_box_state_t &s = air_box();
    std::lock_guard<std::mutex> guard(s.lk);
    // While on, air-box changes skip the window, and the next change closes any window still open.
    s.t.time_report_freq = on;
}

bool can_zarn_get_time_report_freq(void)
{
    air_box_state_t &s = air_box();
    std::lock_guard<std::mutex> guard(s.lk);
    return s.t.time_report_freq;
}

bool can_zarn_airbox_window_open(void)
{
    air_box_state_t &s = air_box();
    std::lock_guard<std::mutex> guard(s.lk);
    // The pointer is non-null exactly from the change that opens a window until its expiry, init
    // or report-frequency mode clears it.
    return s.t.air_box_timeout != nullptr;
}

void can_zarn_set_airbox_window_us(uint64_t us)
{
    air_box_state_t &s = air_box();
    std::lock_guard<std::mutex> guard(s.lk);
    s.window_us = us;
}

void can_zarn_set_update_hook(can_zarn_update_hook_t hook)
{
    s_update_hook.store(hook);
}

void can_zarn_set_clock(can_zarn_clock_t clock)
{
    s_clock.store(clock);
}
