// Arbitrary unit frames into the CAN unit table, as the bus or a plug-in could deliver them,
// with lookups and unit removal in between. Checks that every value array stays sorted and
// that nothing reads or writes out of bounds (the sanitizers watch the rest).
#include "can_zarn.h"
#include "g_log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

can_zarn_raw_t s_raw;

void discard(const char *, size_t, void *) {}

void check_sorted(const can_zarn_raw_t *raw)
{
    for (int c2 = 0; c2 < CAN_ZARN_CAN2_NUM; c2++) {
        for (int c1 = 0; c1 < CAN_ZARN_CAN1_NUM; c1++) {
            const can_zarn_raw_unit_t *u = raw->unit[c2][c1];
            for (size_t i = 1; u && i < u->xys_sz; i++) {
                const can_zarn_raw_unit_xy_t &a = u->xys[i - 1], &b = u->xys[i];
                if (!(a.col < b.col || (a.col == b.col && a.row < b.row)))
                    __builtin_trap();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    g_log_level_min = GLOG_MAX;
    g_log_set_sink(discard, nullptr); // check lines are printed whatever the level
    can_zarn_init(&s_raw);
    // First byte: the filter (everything, or only some units, types and rows) and the mode.
    uint8_t mode = data[0];
    if (mode & 1) {
        memset(&s_raw.filter, 0xFF, sizeof(s_raw.filter));
    } else {
        s_raw.filter.unit[0] = 0xFFFFF000u;
        s_raw.filter.col[0] = 0x000F0000u;
        s_raw.filter.col[2] = 0x00002003u; // 0x40, 0x41, 0x4D
        for (int r = 0; r < CAN_ZARN_ROW_NUM; r += 2)
            for (int w = 0; w < 4; w++)
                s_raw.filter.row[w][r] = 0xFFFFFFFFu;
    }
    can_zarn_set_time_report_freq(mode & 2);
    data++;
    size--;
    while (size >= sizeof(uart_can_zarn_frm_t) + 1) {
        uint8_t op = data[0];
        uart_can_zarn_frm_t frm;
        memcpy(&frm, data + 1, sizeof(frm));
        data += sizeof(frm) + 1;
        size -= sizeof(frm) + 1;
        can_zarn_parse_res_t res{};
        switch (op % 8) {
        case 0: {
            uint8_t mac[6];
            can_zarn_get_units_mac_by_can2ip_and_can1ip(&s_raw, frm.can2_ip, frm.can1_ip, mac);
            uint8_t c2, c1;
            can_zarn_get_units_can2ip_and_can1ip_by_mac(&s_raw, frm.dat, &c2, &c1);
            can_zarn_get_units_mid(&s_raw, frm.can2_ip & 0x0F, frm.can1_ip & 0x7F);
            break;
        }
        case 1:
            can_zarn_unit_cleanup(&s_raw, frm.can2_ip, frm.can1_ip);
            break;
        default:
            // Mostly well-formed frames of the handled kinds, so the walk is reached.
            if (op & 0x80) {
                static const uint8_t funs[] = {0xF7, 0xE7, 0xE5, 0xE4};
                frm.preamble[0] = 0xAA;
                frm.fun_code = funs[(op >> 3) & 3];
                frm.can2_ip &= 0x0F;
                frm.can1_ip &= 0x7F;
            }
            can_zarn_write_uart_frm(&s_raw, &frm, &res);
            break;
        }
    }
    check_sorted(&s_raw);
    can_zarn_deinit(&s_raw);
    return 0;
}
