/* Binary interface between kestrin and its CAN converter plug-in (lib60.so): the 17-byte unit
 * frame, the unit record, the unit table and its filter, and the three entry points. Plain C so
 * the plug-in may be built from C or C++; every size and offset is pinned by a static assert.
 *
 * The layouts assume the box's 64-bit little-endian ABI with natural alignment. The unit record
 * `can_device_info_t` passes by value; the unit table passes by pointer and is read-only for
 * `hex_to_json`. The plug-in reads the command tree of `json_to_hex` with the host's cJSON
 * functions (kestrin links the shared cJSON, which stands in global scope), so a plug-in is
 * built without linking cJSON itself. */
#ifndef CAN_ZARN_PLUGIN_ABI_H
#define CAN_ZARN_PLUGIN_ABI_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define CAN_ZARN_ABI_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#define CAN_ZARN_ABI_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

struct cJSON;

/* ---- the maker's 17-byte unit frame ---------------------------------------------------- */

#define UART_CAN_ZARN_FRM_LEN 17
#define UART_CAN_ZARN_FRM_DAT_MAX_LEN 8
#define UART_CAN_ZARN_FRM_PREAMBLE 0xAA
#define UART_CAN_ZARN_FRM_EOF 0xFF

typedef enum uart_can_zarn_fun_code {
    UART_CAN_ZARN_FUN_CODE_START = 0x24,
    UART_CAN_ZARN_FUN_CODE_ASSIGN_IP = 0x47,
    UART_CAN_ZARN_FUN_CODE_APPL_IP = 0x67,
    UART_CAN_ZARN_FUN_CODE_WiFi_RESET = 0x82,
    UART_CAN_ZARN_FUN_CODE_NGV_CTRL = 0xE4,
    UART_CAN_ZARN_FUN_CODE_NSV_CTRL = 0xE5,
    UART_CAN_ZARN_FUN_CODE_NSI_CTRL = 0xE7,
    UART_CAN_ZARN_FUN_CODE_N_STA = 0xF7,
} uart_can_zarn_fun_code_t;

typedef enum uart_can_zarn_fun_code_board {
    UART_CAN_ZARN_FUN_CODE_BOARD_INFO = 0xFC,
    UART_CAN_ZARN_FUN_CODE_BOARD_DATA_ACK = 0xFD,
    UART_CAN_ZARN_FUN_CODE_BOARD_DATA = 0xFE,
} uart_can_zarn_fun_code_board_t;

/* Byte 2 holds `dat_len` in its low nibble and `flag` in its high nibble (0x8 = extended
 * identifier when sending). Bytes 4 to 6 carry other names in the address-assignment and
 * board-update frames. */
typedef struct uart_can_zarn_frm {
    uint8_t preamble[2];
    uint8_t dat_len : 4;
    uint8_t flag : 4;
    uint8_t fun_code;
    union {
        uint8_t can2_ip;
        uint8_t ip;
        uint8_t mac_14_20;
        uint8_t addr8_15;
    };
    union {
        uint8_t can1_ip;
        uint8_t mac_7_13;
        uint8_t addr0_7;
    };
    union {
        uint8_t data_type;
        uint8_t mac_0_6;
        uint8_t record_type;
    };
    uint8_t dat[UART_CAN_ZARN_FRM_DAT_MAX_LEN];
    uint8_t xor_check;
    uint8_t eof;
} __attribute__((packed)) uart_can_zarn_frm_t;

/* ---- records handed to the plug-in ----------------------------------------------------- */

/* The unit addressed: `mid` is its model code (0xFFFF broadcast, 0 left open). */
typedef struct can_device_info {
    uint16_t mid;
    uint8_t can2_ip;
    uint8_t can1_ip;
} can_device_info_t;

#define CAN_ZARN_MID_BROADCAST 0xFFFF

/* One stored value, read by the width of its data type. */
typedef union can_zarn_val {
    uint16_t word;
    uint8_t byte;
    bool bit;
} can_zarn_val_t;

typedef struct can_zarn_raw_unit_xy {
    uint8_t col;
    uint8_t row;
    can_zarn_val_t val;
} can_zarn_raw_unit_xy_t;

/* `xys` is sorted by col, then row, both ascending. */
typedef struct can_zarn_raw_unit {
    can_zarn_raw_unit_xy_t *xys;
    uint64_t xys_sz;
    uint32_t last_pack_time;
} can_zarn_raw_unit_t;

#define CAN_ZARN_CAN2_NUM 16
#define CAN_ZARN_CAN1_NUM 129
#define CAN_ZARN_ROW_NUM 256

/* 128-bit masks: bit n%32 of word n/32. `row[t / 32][r]` bit t%32 keeps row r of type t. */
typedef struct can_zarn_raw_filter {
    uint32_t unit[4];
    uint32_t col[4];
    uint32_t row[4][CAN_ZARN_ROW_NUM];
} can_zarn_raw_filter_t;

typedef struct can_zarn_raw {
    can_zarn_raw_unit_t *unit[CAN_ZARN_CAN2_NUM][CAN_ZARN_CAN1_NUM];
    can_zarn_raw_filter_t filter;
} can_zarn_raw_t;

/* ---- entry points ---------------------------------------------------------------------- */

/* Output buffers are zeroed by the caller: text for hex_to_json (one JSON object, at most
 * CAN_ZARN_PLUGIN_BUF_LEN - 1 bytes and a terminating 0), 17-byte frames back to back from
 * offset 0 for json_to_hex (at most CAN_ZARN_PLUGIN_FRM_MAX of them). */
#define CAN_ZARN_PLUGIN_BUF_LEN 1024
#define CAN_ZARN_PLUGIN_FRM_MAX (CAN_ZARN_PLUGIN_BUF_LEN / UART_CAN_ZARN_FRM_LEN)

#define CAN_ZARN_PLUGIN_HEX_TO_JSON "hex_to_json"
#define CAN_ZARN_PLUGIN_JSON_TO_HEX "json_to_hex"
#define CAN_ZARN_PLUGIN_CAN_FILTER_GET "can_filter_get"

typedef int (*zarn_hex_to_json)(can_device_info_t info, const can_zarn_raw_t *raw, char *out);
typedef int (*zarn_json_to_hex)(can_device_info_t info, struct cJSON *cmd, uint8_t *frames);
typedef int (*zarn_can_filter_get)(can_zarn_raw_filter_t *filter);

/* ---- the layout is the interface ------------------------------------------------------- */

CAN_ZARN_ABI_ASSERT(sizeof(void *) == 8, "the plug-in interface is 64-bit");
CAN_ZARN_ABI_ASSERT(sizeof(uart_can_zarn_frm_t) == UART_CAN_ZARN_FRM_LEN, "unit frame size");
CAN_ZARN_ABI_ASSERT(offsetof(uart_can_zarn_frm_t, fun_code) == 3, "fun_code offset");
CAN_ZARN_ABI_ASSERT(offsetof(uart_can_zarn_frm_t, can2_ip) == 4, "can2_ip offset");
CAN_ZARN_ABI_ASSERT(offsetof(uart_can_zarn_frm_t, can1_ip) == 5, "can1_ip offset");
CAN_ZARN_ABI_ASSERT(offsetof(uart_can_zarn_frm_t, data_type) == 6, "data_type offset");
CAN_ZARN_ABI_ASSERT(offsetof(uart_can_zarn_frm_t, dat) == 7, "dat offset");
CAN_ZARN_ABI_ASSERT(offsetof(uart_can_zarn_frm_t, xor_check) == 15, "xor_check offset");
CAN_ZARN_ABI_ASSERT(offsetof(uart_can_zarn_frm_t, eof) == 16, "eof offset");
CAN_ZARN_ABI_ASSERT(CAN_ZARN_PLUGIN_FRM_MAX == 60, "frame slots in a plug-in buffer");

CAN_ZARN_ABI_ASSERT(sizeof(can_device_info_t) == 4, "unit record size");
CAN_ZARN_ABI_ASSERT(offsetof(can_device_info_t, can2_ip) == 2, "unit record can2_ip");
CAN_ZARN_ABI_ASSERT(offsetof(can_device_info_t, can1_ip) == 3, "unit record can1_ip");

CAN_ZARN_ABI_ASSERT(sizeof(bool) == 1, "bool is one byte");
CAN_ZARN_ABI_ASSERT(sizeof(can_zarn_val_t) == 2, "value size");
CAN_ZARN_ABI_ASSERT(sizeof(can_zarn_raw_unit_xy_t) == 4, "value record size");
CAN_ZARN_ABI_ASSERT(offsetof(can_zarn_raw_unit_xy_t, row) == 1, "value record row");
CAN_ZARN_ABI_ASSERT(offsetof(can_zarn_raw_unit_xy_t, val) == 2, "value record val");

CAN_ZARN_ABI_ASSERT(sizeof(can_zarn_raw_unit_t) == 24, "unit size");
CAN_ZARN_ABI_ASSERT(offsetof(can_zarn_raw_unit_t, xys_sz) == 8, "unit xys_sz");
CAN_ZARN_ABI_ASSERT(offsetof(can_zarn_raw_unit_t, last_pack_time) == 16, "unit last_pack_time");

CAN_ZARN_ABI_ASSERT(sizeof(can_zarn_raw_filter_t) == 4128, "filter size");
CAN_ZARN_ABI_ASSERT(offsetof(can_zarn_raw_filter_t, col) == 16, "filter col");
CAN_ZARN_ABI_ASSERT(offsetof(can_zarn_raw_filter_t, row) == 32, "filter row");

CAN_ZARN_ABI_ASSERT(sizeof(can_zarn_raw_t) == 20640, "unit table size");
CAN_ZARN_ABI_ASSERT(offsetof(can_zarn_raw_t, filter) == 16512, "unit table filter");

#ifdef __cplusplus
}
#endif

#endif /* CAN_ZARN_PLUGIN_ABI_H */
