// Frames reach the link from outside the program (the bus) and from the converter plug-in, so
// neither direction trusts their shape: a datagram that is not one 16-byte Linux frame, or a
// frame that claims more than 8 data bytes, is logged and dropped rather than stopping the link.
//
// A frame to send never waits for the bus: queueing it wakes the read that may be waiting on a
// quiet bus, and while frames stand in the write buffer the read turn gives way at once, so the
// write request's turns follow each other. What is written, and in which order, is unchanged.
#include "uart_can_zarn.h"

#include "can.h"
#include "protocol.h"
#include "g_log.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const char *TAG = "uart_can";

} // namespace

g_err_t uart_can_zarn_gio_init(gio_t *gio)
{
    can_setting(CAN_DEV_NAME, CAN_BAUDRATE, 1);
    gio->io.fd = can_init(CAN_DEV_NAME);
    return G_OK;
}

g_err_t uart_can_zarn_gio_read(gio_t *gio, sBuf_t *buf)
{
    // Frames waiting in the write buffer are written on the write request's next turn, which
    // comes right after this one: no wait for the bus in between.
    if (gio->write_buf.tail != gio->write_buf.head)
        return G_GIO_NEXT_LOOP;
    struct can_frame raw;
    int ret = can_read(gio->io.fd, &raw);
    if (ret == CAN_READ_WOKEN)
        return G_GIO_NEXT_LOOP;
    if (ret == static_cast<int>(sizeof raw)) {
        if (raw.can_dlc > UART_CAN_ZARN_FRM_DAT_MAX_LEN) {
            G_LOGE(TAG, "drop frame id=0x%08X: length %d above %d", raw.can_id, raw.can_dlc,
                   UART_CAN_ZARN_FRM_DAT_MAX_LEN);
            return G_OK;
        }
        uart_can_zarn_frm_t frm;
        can_raw2zarn(&raw, &frm);
        sBuf_write(buf, &frm, sizeof frm);
        return G_GIO_NEXT_AFTER_READ;
    }
    if (ret == 0) {
        G_LOGE(TAG, "no can data!\n");
    } else if (ret < 0) {
        int err = errno;
        G_LOGE(TAG, "read fail[%d]: %s", err, strerror(err));
    } else {
        G_LOGE(TAG, "drop %d bytes read: not a CAN frame", ret);
    }
    return G_OK;
}

g_err_t uart_can_zarn_gio_write(gio_t *gio, sBuf_t *buf)
{
    if (buf->tail == buf->head)
        return G_OK;
    uart_can_zarn_frm_t frm;
    size_t len = sizeof frm;
    sBuf_read(buf, &frm, &len);
    if (len != sizeof frm) {
        G_LOGE(TAG, "drop %u bytes: not a whole frame", static_cast<unsigned>(len));
        sBuf_rewind(buf);
        return G_OK;
    }
    bool more = buf->tail != buf->head;
    if (frm.dat_len > UART_CAN_ZARN_FRM_DAT_MAX_LEN) {
        G_LOGE(TAG, "drop frame: dat_len %d above %d", frm.dat_len, UART_CAN_ZARN_FRM_DAT_MAX_LEN);
        return more ? G_GIO_NEXT_WRITE : G_OK;
    }
    memset(frm.dat + frm.dat_len, 0, UART_CAN_ZARN_FRM_DAT_MAX_LEN - frm.dat_len);
    frm.xor_check = uart_can_zarn_frm_xor(&frm);
    G_LOG_HEXDUMP(GLOG_VERBOSE, TAG, &frm, sizeof frm);
    struct can_frame raw;
    can_zarn2raw(&frm, &raw);
    can_write(gio->io.fd, &raw, sizeof raw);
    if (!more)
        return G_OK;
    if (frm.preamble[0] == UART_CAN_ZARN_FRM_PREAMBLE)
        std::this_thread::sleep_for(std::chrono::milliseconds(gio->loop_invl));
    return G_GIO_NEXT_WRITE;
}

g_err_t uart_can_zarn_gio_deinit(gio_t *gio)
{
    (void)gio;
    G_LOGW(TAG, "socket can deinit!");
    return G_GIO_NEXT_IDLE;
}

g_err_t uart_can_zarn_gio_write_request_noblock(gio_p_t gio, const uart_can_zarn_frm_t *frm)
{
    if (gio == nullptr || frm == nullptr)
        return G_ERR_INVALID_ARG;
    void *copy = malloc(sizeof *frm);
    if (copy == nullptr)
        return G_ERR_NO_MEM;
    memcpy(copy, frm, sizeof *frm);
    arg_t holder{};
    arg_init_ptr(&holder, copy, free);
    g_err_t rc = gio_write_to_write_buf_noblock(gio, &holder);
    arg_deinit(&holder);
    // The request is queued before the wake-up, so the read it ends is followed by its turn.
    if (rc == G_OK)
        can_read_wake();
    return rc;
}

gio_cfg_t uart_can_zarn_gio_cfg(void *record)
{
    gio_cfg_t cfg{};
    cfg.init = uart_can_zarn_gio_init;
    cfg.read = uart_can_zarn_gio_read;
    cfg.after_read = proto_gio_after_read;
    cfg.before_write = proto_gio_before_write;
    cfg.write = uart_can_zarn_gio_write;
    cfg.deinit = uart_can_zarn_gio_deinit;
    cfg.read_buf_size = 170;
    cfg.data_ring_size = 5;
    cfg.write_buf_size = 170;
    cfg.loop_ev = GIO_EV_READ;
    cfg.loop_invl = UART_CAN_ZARN_LOOP_INVL_MS;
    cfg.threadless = false;
    arg_init_ptr(&cfg.arg, record, nullptr);
    return cfg;
}
