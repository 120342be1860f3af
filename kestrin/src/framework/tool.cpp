/*
 * Gives arg_t holders, sBuf_t byte buffers and rArg_t rings their memory and ownership rules.
 * Every allocation failure aborts instead of returning an error, and buffers grow with realloc but
 * only ever rewind. The ring moves holders in and out with arg_move, so each owned value has one
 * holder at a time; rArg_flush and rArg_deinit release whatever values are still queued.
 */
#include "tool.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

void arg_init_ptr(arg_t *arg, void *p, arg_dtor_t dtor)
{
    if (!arg)
        return;
    arg->data.p = p;
    arg->dtor = dtor;
}

void arg_deinit(arg_t *arg)
{
    if (!arg)
        return;
    // The dtor runs only when both it and data.p are set; zeroing afterwards makes a second deinit
    // of the same holder do nothing.
    if (arg->dtor && arg->data.p)
        arg->dtor(arg->data.p);
    memset(arg, 0, sizeof(*arg));
}

void arg_move(arg_t *dst, arg_t *src)
{
    if (!dst || !src)
        return;
    *dst = *src;
    memset(src, 0, sizeof(*src));
}

g_err_t sBuf_init(sBuf_t *sbuf, size_t size)
{
    if (!sbuf || size == 0)
        return G_ERR_INVALID_ARG;
    sbuf->buf = static_cast<uint8_t *>(calloc(size, 1));
    if (!sbuf->buf)
        abort();
    sbuf->buf_len = size;
    sbuf->head = 0;
    sbuf->tail = 0;
    return G_OK;
}

g_err_t sBuf_deinit(sBuf_t *sbuf)
{
    if (!sbuf)
        return G_ERR_INVALID_ARG;
    free(sbuf->buf);
    memset(sbuf, 0, sizeof(*sbuf));
    return G_OK;
}

g_err_t sBuf_expand(sBuf_t *sbuf, size_t extra)
{
    if (!sbuf)
        return G_ERR_INVALID_ARG;
    if (extra == 0)
        return G_OK;
    uint8_t *grown = static_cast<uint8_t *>(realloc(sbuf->buf, sbuf->buf_len + extra));
    if (!grown)
        abort();
    // The added bytes are zeroed, and head and tail keep their offsets, so unread data stay where
    // they were.
    memset(grown + sbuf->buf_len, 0, extra);
    sbuf->buf = grown;
    sbuf->buf_len += extra;
    return G_OK;
}

g_err_t sBuf_write(sBuf_t *sbuf, const void *data, size_t len)
{
    if (!sbuf || !data)
        return G_ERR_INVALID_ARG;
    // Example: with buf_len 8, tail 6 and len 5, the buffer grows by 3 to 11, the bytes land at
    // offset 6, and tail becomes 11.
    if (sbuf->tail + len > sbuf->buf_len)
        sBuf_expand(sbuf, sbuf->tail + len - sbuf->buf_len);
    if (len)
        memcpy(sbuf->buf + sbuf->tail, data, len);
    sbuf->tail += len;
    return G_OK;
}

g_err_t sBuf_read(sBuf_t *sbuf, void *data, size_t *len)
{
    if (!sbuf || !data || !len)
        return G_ERR_INVALID_ARG;
    // Example: with head 2 and tail 10 there are 8 unread bytes. Asking for 3 copies 3, moves head
    // to 5 and returns G_OK. Asking for 8 or more copies all 8, sets *len to 8, rewinds and
    // returns G_ERR_TOOL_BUF_END.
    size_t avail = sbuf->tail - sbuf->head;
    if (*len >= avail) {
        if (avail)
            memcpy(data, sbuf->buf + sbuf->head, avail);
        *len = avail;
        sbuf->head = 0;
        sbuf->tail = 0;
        return G_ERR_TOOL_BUF_END;
    }
    memcpy(data, sbuf->buf + sbuf->head, *len);
    sbuf->head += *len;
    return G_OK;
}

g_err_t sBuf_rewind(sBuf_t *sbuf)
{
    if (!sbuf)
        return G_ERR_INVALID_ARG;
    sbuf->head = 0;
    sbuf->tail = 0;
    return G_OK;
}

g_err_t rArg_init(rArg_t *ring, size_t n)
{
    // The indexes are 8 bits wide, so 255 slots (254 entries) is the most a ring can address.
    if (!ring || n == 0 || n > 254)
        return G_ERR_INVALID_ARG;
    // One spare slot tells full from empty, and max_cnt of at most 255 keeps every index result
    // within uint8_t.
    ring->r_ptr = static_cast<arg_t *>(calloc(n + 1, sizeof(arg_t)));
    if (!ring->r_ptr)
        abort();
    ring->max_cnt = n + 1;
    ring->head = 0;
    ring->tail = 0;
    return G_OK;
}

g_err_t rArg_write(rArg_t *ring, arg_t *arg)
{
    if (!ring || !arg || !ring->r_ptr)
        return G_ERR_INVALID_ARG;
    // Full when advancing tail would reach head. Example: n 3 gives max_cnt 4; with head 0 and
    // tail 3, (3 + 1) % 4 is 0, so a fourth entry is refused.
    if ((ring->tail + 1) % ring->max_cnt == ring->head)
        return G_ERR_TOOL_BUF_FULL;
    arg_move(&ring->r_ptr[ring->tail], arg);
    ring->tail = (uint8_t)((ring->tail + 1) % ring->max_cnt);
    return G_OK;
}

g_err_t rArg_read(rArg_t *ring, arg_t *arg)
{
    if (!ring || !arg || !ring->r_ptr)
        return G_ERR_INVALID_ARG;
    if (ring->head == ring->tail)
        return G_ERR_TOOL_BUF_EMPTY;
    arg_move(arg, &ring->r_ptr[ring->head]);
    ring->head = (uint8_t)((ring->head + 1) % ring->max_cnt);
    return G_OK;
}

bool rArg_isEmpty(const rArg_t *ring)
{
    return ring && ring->head == ring->tail;
}

g_err_t rArg_flush(rArg_t *ring)
{
    if (!ring)
        return G_ERR_INVALID_ARG;
    if (ring->r_ptr) {
        // Every slot is released, empty ones too; slots emptied by arg_move are zeroed, so their
        // deinit does nothing.
        for (size_t i = 0; i < ring->max_cnt; i++)
            arg_deinit(&ring->r_ptr[i]);
    }
    ring->head = 0;
    ring->tail = 0;
    return G_OK;
}

g_err_t rArg_deinit(rArg_t *ring)
{
    if (!ring)
        return G_ERR_INVALID_ARG;
    rArg_flush(ring);
    free(ring->r_ptr);
    memset(ring, 0, sizeof(*ring));
    return G_OK;
}
