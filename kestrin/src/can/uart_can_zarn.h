// The CAN link's driver for the generic I/O object: the four hooks that set the link up, read
// one unit frame per turn, write queued unit frames one per turn, and the call other threads
// use to queue a frame for sending.
#pragma once

#include "can_zarn_plugin_abi.h"
#include "g_err.h"
#include "gio.h"

// The pause between two frames that stand in the write buffer together (the object's
// loop_invl, 50 ms for the CAN link).
constexpr uint32_t UART_CAN_ZARN_LOOP_INVL_MS = 50;

// Sets the 20 kbit/s timing, opens the link and keeps its socket in the object's io.fd.
g_err_t uart_can_zarn_gio_init(gio_t *gio);
// Reads one frame into the read buffer as a 17-byte unit frame (G_GIO_NEXT_AFTER_READ); an
// empty wait, a read error or a datagram that is not a valid frame is logged: G_OK. While
// frames wait in the write buffer, or when a write request woke the wait: G_GIO_NEXT_LOOP at
// once, so the write goes next.
g_err_t uart_can_zarn_gio_read(gio_t *gio, sBuf_t *buf);
// Writes the first unit frame of the write buffer (checksum made here); G_GIO_NEXT_WRITE
// while frames remain, G_OK when the buffer is empty. A frame that is not whole or claims more
// than 8 data bytes is logged and dropped.
g_err_t uart_can_zarn_gio_write(gio_t *gio, sBuf_t *buf);
g_err_t uart_can_zarn_gio_deinit(gio_t *gio);

// The CAN link's object: these driver hooks with the protocol layer's, its buffer sizes and
// read loop; record (not owned) is the protocol record the hooks work on.
gio_cfg_t uart_can_zarn_gio_cfg(void *record);
// Queues a copy of the frame on the object without waiting, and wakes the link's read.
g_err_t uart_can_zarn_gio_write_request_noblock(gio_p_t gio, const uart_can_zarn_frm_t *frm);
