// Value types of the bus bridge's framework: arg_t, a one-word value that may own what it
// points to; sBuf_t, a growable linear byte buffer; rArg_t, a fixed ring of arg_t values.
// None of them locks; their owner guards them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "g_err.h"

typedef void (*arg_dtor_t)(void *p);

typedef union arg_data_t {
    void *p;
    int32_t i;
    uint32_t u_32;
} arg_data_t;

// A holder whose dtor is set owns data.p. Ownership moves by copying both members and
// zeroing the source (arg_move), so a moved-from holder releases nothing.
typedef struct arg_t {
    arg_data_t data;
    arg_dtor_t dtor;
} arg_t;

void arg_init_ptr(arg_t *arg, void *p, arg_dtor_t dtor);
// Calls dtor on data.p when both are set, then zeroes the holder. Safe on an empty holder.
void arg_deinit(arg_t *arg);
// Moves src into dst (dst is overwritten, not released) and zeroes src.
void arg_move(arg_t *dst, arg_t *src);

// Unread data are buf[head, tail); head <= tail <= buf_len. The buffer never shrinks.
typedef struct sBuf_t {
    size_t buf_len;
    size_t tail;
    size_t head;
    uint8_t *buf;
} sBuf_t;

g_err_t sBuf_init(sBuf_t *sbuf, size_t size);
g_err_t sBuf_deinit(sBuf_t *sbuf);
g_err_t sBuf_expand(sBuf_t *sbuf, size_t extra);
// Appends len bytes, growing by exactly the missing amount when needed.
g_err_t sBuf_write(sBuf_t *sbuf, const void *data, size_t len);
// Reads up to *len bytes. Asking for at least all unread bytes copies them all, sets *len to
// that count, rewinds and returns G_ERR_TOOL_BUF_END; less returns G_OK and keeps the rest.
g_err_t sBuf_read(sBuf_t *sbuf, void *data, size_t *len);
g_err_t sBuf_rewind(sBuf_t *sbuf);

// n entries in n + 1 slots (one stays free); 8-bit indexes, so n is at most 254.
typedef struct rArg_t {
    uint8_t head;
    uint8_t tail;
    size_t max_cnt;
    arg_t *r_ptr;
} rArg_t;

g_err_t rArg_init(rArg_t *ring, size_t n);
// Moves *arg into the ring (the caller's holder is zeroed); full: G_ERR_TOOL_BUF_FULL and the
// value stays with the caller.
g_err_t rArg_write(rArg_t *ring, arg_t *arg);
// Moves the oldest value into *arg (the caller owns it); empty: G_ERR_TOOL_BUF_EMPTY.
g_err_t rArg_read(rArg_t *ring, arg_t *arg);
bool rArg_isEmpty(const rArg_t *ring);
// Releases every slot and empties the ring.
g_err_t rArg_flush(rArg_t *ring);
g_err_t rArg_deinit(rArg_t *ring);
