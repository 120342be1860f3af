/*
 * Holds the CAN link's two protocol hooks for the generic I/O object. The after-read hook finds
 * the protocol record through the object's arg and applies the received unit frame to the unit
 * table. It tells the record's handler only about status-bearing frames that changed the table.
 * The before-write hook drains the queued frame pointers from the ring into the write buffer.
 */
#include "protocol.h"

#include "can_zarn.h"
#include "g_log.h"

#include <cstring>

namespace {

const char *TAG = "protocol";

// The record behind the object's arg, or null (logged) when the object was built wrong.
proto_raw_t *record_of(gio_t *gio)
{
    // The object's arg must point at a record that begins with proto_raw_t; a null object or arg
    // yields null.
    proto_raw_t *raw_p = gio ? static_cast<proto_raw_t *>(gio->arg.data.p) : nullptr;
    if (raw_p == nullptr) {
        G_LOGE(TAG, "NULL != raw_p");
        return nullptr;
    }
    if (raw_p->type != PROTO_TYPE_CAN_ZARN) {
        G_LOGE(TAG, "PROTO_TYPE_CAN_ZARN == raw_p->type (%d)", raw_p->type);
        return nullptr;
    }
    return raw_p;
}

bool reports_update(uint8_t fun_code)
{
    // Only these three function codes raise the update event; other frames still reach the table.
    return fun_code == UART_CAN_ZARN_FUN_CODE_NSV_CTRL ||
           fun_code == UART_CAN_ZARN_FUN_CODE_NSI_CTRL || fun_code == UART_CAN_ZARN_FUN_CODE_N_STA;
}

} // namespace

g_err_t proto_raw_init(proto_raw_t *raw, arg_t *dat, proto_type_t type,
                       proto_raw_update_ev_hdl_t ev_hdl, arg_t *arg)
{
    if (raw == nullptr || dat == nullptr)
        return G_ERR_INVALID_ARG;
    // Zeroing first leaves arg empty and ev_hdl null when the caller gives none.
    memset(raw, 0, sizeof *raw);
    arg_move(&raw->dat, dat);
    raw->type = type;
    raw->ev_hdl = ev_hdl;
    if (arg != nullptr)
        arg_move(&raw->arg, arg);
    return G_OK;
}

g_err_t proto_gio_after_read(gio_t *gio, sBuf_t *buf, rArg_t *ring)
{
    (void)ring;
    proto_raw_t *raw_p = record_of(gio);
    if (raw_p == nullptr) {
        // Rewound even on failure, so stale bytes never pile up in the read buffer.
        sBuf_rewind(buf);
        return G_FAIL;
    }
    // A read shorter than one unit frame is discarded without touching the table.
    if (buf->tail - buf->head >= sizeof(uart_can_zarn_frm_t)) {
        const auto *frm = reinterpret_cast<const uart_can_zarn_frm_t *>(buf->buf + buf->head);
        can_zarn_parse_res_t res;
        memset(&res, 0, sizeof res);
        g_err_t rc = can_zarn_write_uart_frm(static_cast<can_zarn_raw_t *>(raw_p->dat.data.p), frm,
                                             &res);
        if (rc == G_OK && frm->preamble[0] == UART_CAN_ZARN_FRM_PREAMBLE &&
            reports_update(frm->fun_code) && can_zarn_parse_res_updated(&res) &&
            raw_p->ev_hdl != nullptr)
            raw_p->ev_hdl(PROTO_RAW_UPDATE_EV_UPDATE, raw_p, frm);
    }
    // Only one frame ever stands in the read buffer.
    sBuf_rewind(buf);
    return G_GIO_NEXT_LOOP;
}

g_err_t proto_gio_before_write(gio_t *gio, sBuf_t *buf, rArg_t *ring)
{
    G_LOGV(TAG, "IN");
    if (record_of(gio) == nullptr)
        return G_FAIL;
    int moved = 0;
    while (!rArg_isEmpty(ring)) {
        arg_t val{};
        g_err_t rc = rArg_read(ring, &val);
        if (rc != G_OK) {
            G_LOGE(TAG, "rArg_read fail: [0x%X]%s", static_cast<unsigned>(rc), g_err_to_name(rc));
            return G_FAIL;
        }
        // Null entries are skipped and not counted; arg_deinit releases each entry, using the
        // deleter it was queued with.
        if (val.data.p != nullptr) {
            sBuf_write(buf, val.data.p, sizeof(uart_can_zarn_frm_t));
            moved++;
        }
        arg_deinit(&val);
    }
    // G_GIO_NEXT_WRITE makes the write hook run next; with nothing moved, G_OK.
    return moved > 0 ? G_GIO_NEXT_WRITE : G_OK;
}
