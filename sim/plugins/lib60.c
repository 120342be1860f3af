/* Test CAN converter plug-in for the sample unit model 0x0101.
 *
 * Model: "Pow" = BIT type 19 row 0, "Quiet" = BIT type 19 row 1, "SetTem" = BYTE type 17 row 0,
 * "WdSpd" = BYTE type 18 row 0; type 16 rows 4/5 hold the model code (low/high) and rows 7..12
 * the MAC. The filter keeps CAN1 8 and 12..112, data types 16 to 19, all rows.
 *
 * It reads the command tree with the host's cJSON functions and is built without linking
 * cJSON. Compile-time variants give the misbehaving plug-ins the tests need:
 *   LIB60_NO_JSON_TO_HEX  the json_to_hex export is missing
 *   LIB60_FRAMES_60       json_to_hex fills all 60 frame slots
 *   LIB60_NO_FRAME        json_to_hex writes nothing
 *   LIB60_DAT_LEN_12      json_to_hex's first frame claims 12 data bytes
 *   LIB60_FULL_TEXT       hex_to_json fills all 1024 bytes without a terminator */
#include "can_zarn_plugin_abi.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#define LIB60_EXPORT __attribute__((visibility("default")))

#define COL_IDENT 16
#define COL_SET_TEM 17
#define COL_WD_SPD 18
#define COL_SWITCHES 19
#define ROW_POW 0
#define ROW_QUIET 1

static void mask_set(uint32_t *words, unsigned bit)
{
    words[bit / 32] |= 1u << (bit % 32);
}

LIB60_EXPORT int can_filter_get(can_zarn_raw_filter_t *filter)
{
    unsigned a, t, r;
    if (!filter)
        return -1;
    memset(filter, 0, sizeof(*filter));
    mask_set(filter->unit, 8);
    for (a = 12; a <= 112; a++)
        mask_set(filter->unit, a);
    for (t = COL_IDENT; t <= COL_SWITCHES; t++) {
        mask_set(filter->col, t);
        for (r = 0; r < CAN_ZARN_ROW_NUM; r++)
            filter->row[t / 32][r] |= 1u << (t % 32);
    }
    return 0;
}

/* The stored value (its word), or 0 when absent. */
static unsigned value_of(const can_zarn_raw_unit_t *unit, uint8_t col, uint8_t row, int *found)
{
    size_t lo = 0, hi = (size_t)unit->xys_sz;
    *found = 0;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const can_zarn_raw_unit_xy_t *xy = &unit->xys[mid];
        int diff = xy->col != col ? (int)xy->col - (int)col : (int)xy->row - (int)row;
        if (diff == 0) {
            *found = 1;
            return xy->val.word;
        }
        if (diff < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

LIB60_EXPORT int hex_to_json(can_device_info_t info, const can_zarn_raw_t *raw, char *out)
{
    const can_zarn_raw_unit_t *unit;
    unsigned mac[6], mid_low, mid_high, i;
    int found, any = 0;
    if (!raw || !out || info.can2_ip >= CAN_ZARN_CAN2_NUM || info.can1_ip >= CAN_ZARN_CAN1_NUM)
        return -1;
    unit = raw->unit[info.can2_ip][info.can1_ip];
    if (!unit)
        return -1;
    for (i = 0; i < 6; i++) {
        mac[i] = value_of(unit, COL_IDENT, (uint8_t)(7 + i), &found) & 0xFF;
        if (!found)
            return -1;
        any |= mac[i] != 0;
    }
    if (!any)
        return -1;
    mid_low = value_of(unit, COL_IDENT, 4, &found) & 0xFF;
    mid_high = value_of(unit, COL_IDENT, 5, &found) & 0xFF;
#ifdef LIB60_FULL_TEXT
    memset(out, 'x', CAN_ZARN_PLUGIN_BUF_LEN);
    (void)mid_low;
    (void)mid_high;
    return 0;
#else
    int n = snprintf(out, CAN_ZARN_PLUGIN_BUF_LEN,
                 "{\"mac\":\"%02x%02x%02x%02x%02x%02x00\",\"t\":\"dat\","
                 "\"opt\":[\"MIdType\",\"Pow\",\"SetTem\",\"WdSpd\",\"Quiet\"],"
                 "\"p\":[\"%04x\",%u,%u,%u,%u]}",
                 mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], mid_low | (mid_high << 8),
                 value_of(unit, COL_SWITCHES, ROW_POW, &found) & 1,
                 value_of(unit, COL_SET_TEM, 0, &found) & 0xFF,
                 value_of(unit, COL_WD_SPD, 0, &found) & 0xFF,
                 value_of(unit, COL_SWITCHES, ROW_QUIET, &found) & 1);
    return n > 0 && n < CAN_ZARN_PLUGIN_BUF_LEN ? 0 : -1;
#endif
}

#ifndef LIB60_NO_JSON_TO_HEX

/* One 0xE5 frame: d[0] = first row, d[1] = mask, then the value byte. Broadcasts go to
 * CAN2 0, CAN1 127. */
static void frame_put(uint8_t *slot, can_device_info_t info, uint8_t type, uint8_t row0,
                      uint8_t mask, uint8_t value)
{
    uart_can_zarn_frm_t f;
    const uint8_t *b = (const uint8_t *)&f;
    unsigned i;
    memset(&f, 0, sizeof(f));
    f.preamble[0] = UART_CAN_ZARN_FRM_PREAMBLE;
    f.preamble[1] = UART_CAN_ZARN_FRM_PREAMBLE;
    f.dat_len = 3;
    f.flag = 0x8;
    f.fun_code = UART_CAN_ZARN_FUN_CODE_NSV_CTRL;
    f.can2_ip = info.mid == CAN_ZARN_MID_BROADCAST ? 0 : info.can2_ip;
    f.can1_ip = info.mid == CAN_ZARN_MID_BROADCAST ? 127 : info.can1_ip;
    f.data_type = type;
    f.dat[0] = row0;
    f.dat[1] = mask;
    f.dat[2] = value;
    for (i = 0; i < 15; i++)
        f.xor_check ^= b[i];
    f.eof = UART_CAN_ZARN_FRM_EOF;
    memcpy(slot, &f, sizeof(f));
}

LIB60_EXPORT int json_to_hex(can_device_info_t info, struct cJSON *cmd, uint8_t *frames)
{
    const cJSON *item;
    int count = 0;
    if (!cmd || !frames || !cJSON_IsObject(cmd))
        return -1;
#ifdef LIB60_NO_FRAME
    return 0;
#endif
    cJSON_ArrayForEach(item, cmd)
    {
        uint8_t *slot;
        uint8_t v;
        if (!item->string || !cJSON_IsNumber(item) || count >= CAN_ZARN_PLUGIN_FRM_MAX)
            continue;
        slot = frames + UART_CAN_ZARN_FRM_LEN * count;
        v = (uint8_t)item->valueint;
        if (strcmp(item->string, "Pow") == 0)
            frame_put(slot, info, COL_SWITCHES, ROW_POW, 0x01, (uint8_t)(v & 1));
        else if (strcmp(item->string, "Quiet") == 0)
            frame_put(slot, info, COL_SWITCHES, ROW_POW, 0x02, (uint8_t)((v & 1) << 1));
        else if (strcmp(item->string, "SetTem") == 0)
            frame_put(slot, info, COL_SET_TEM, 0, 0x01, v);
        else if (strcmp(item->string, "WdSpd") == 0)
            frame_put(slot, info, COL_WD_SPD, 0, 0x01, v);
        else
            continue;
        count++;
    }
#ifdef LIB60_FRAMES_60
    /* Repeat the last frame into every slot. */
    while (count > 0 && count < CAN_ZARN_PLUGIN_FRM_MAX) {
        memcpy(frames + UART_CAN_ZARN_FRM_LEN * count, frames + UART_CAN_ZARN_FRM_LEN * (count - 1),
               UART_CAN_ZARN_FRM_LEN);
        count++;
    }
#endif
#ifdef LIB60_DAT_LEN_12
    if (count > 0)
        frames[2] = 0x80 | 12;
#endif
    return count;
}

#endif /* LIB60_NO_JSON_TO_HEX */
