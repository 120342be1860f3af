// Generic I/O object.
//
// With a thread, the object's state machine carries two kinds of events: one endless loop
// event (created once, handled with G_ERR_FSM_HANDLE_AGAIN so it goes back to the tail of the
// queue for ever) and one event per write request. Each event's payload remembers the step it
// runs next; one turn of the queue runs one step per event, so reading and pending writes
// take turns. The object's lock is held around every hook call.
//
// Threadless objects run the same hooks as a chain on the caller's thread, under the lock.
#include "gio.h"

#include <cstdio>
#include <new>
#include <vector>

#include "g_log.h"
#include "g_platform.h"

static const char *TAG = "gio";

namespace {

// Registry of every object gio_create finished building. The mutex guards the vector; gio_create
// appends only after success, and gio_destroy erases before teardown.
struct gio_list_t {
    std::mutex s_gio_list_lk;
    std::vector<gio_t *> s_gio_list_head;
};

gio_list_t &gio_list()
{
    // Allocated once and never destroyed, so the registry stays usable even while static objects
    // are being torn down.
    static gio_list_t *l = new gio_list_t;
    return *l;
}

bool is_step_code(g_err_t rc)
{
    // Treats every code from G_GIO_NEXT_IDLE through G_GIO_NEXT_LOOP as a step code, so these
    // codes must stay contiguous with IDLE first and LOOP last.
    return rc >= G_GIO_NEXT_IDLE && rc <= G_GIO_NEXT_LOOP;
}

gio_ev_t step_of(const gio_t *gio, g_err_t rc)
{
    switch (rc) {
    case G_GIO_NEXT_IDLE: return GIO_EV_IDLE;
    case G_GIO_NEXT_INIT: return GIO_EV_INIT;
    case G_GIO_NEXT_READ: return GIO_EV_READ;
    case G_GIO_NEXT_AFTER_READ: return GIO_EV_AFTER_READ;
    case G_GIO_NEXT_BEFORE_WRITE: return GIO_EV_BEFORE_WRITE;
    case G_GIO_NEXT_WRITE: return GIO_EV_WRITE;
    case G_GIO_NEXT_DEINIT: return GIO_EV_DEINIT;
    // A LOOP result restarts from the object's configured first step, loop_ev.
    default: return gio->loop_ev;  // G_GIO_NEXT_LOOP
    }
}

// Runs after deinit so a later init starts empty: both buffers rewind, and rArg_flush releases any
// values still queued.
void reset_io_state(gio_t *gio)
{
    sBuf_rewind(&gio->read_buf);
    sBuf_rewind(&gio->write_buf);
    rArg_flush(&gio->data_ring);
}

// Runs hooks from a step code until one ends the chain (G_OK, G_FAIL, G_GIO_NEXT_LOOP, or a
// code that is not a step code). Caller holds gio->lk.
g_err_t gio_chain(gio_t *gio, g_err_t code)
{
    // Each hook's result picks the next hook. Example: read returns G_GIO_NEXT_AFTER_READ, then
    // after_read returns G_OK, and the chain returns G_OK. A missing hook yields G_FAIL and ends
    // the chain, and a deinit that returns G_GIO_NEXT_INIT runs init again.
    for (;;) {
        switch (code) {
        case G_GIO_NEXT_DEINIT:
            code = gio->deinit ? gio->deinit(gio) : G_FAIL;
            reset_io_state(gio);
            break;
        case G_GIO_NEXT_IDLE:
            return G_OK;
        case G_GIO_NEXT_INIT:
            code = gio->init ? gio->init(gio) : G_FAIL;
            break;
        case G_GIO_NEXT_READ:
            code = gio->read ? gio->read(gio, &gio->read_buf) : G_FAIL;
            break;
        case G_GIO_NEXT_AFTER_READ:
            code = gio->after_read ? gio->after_read(gio, &gio->read_buf, &gio->data_ring) : G_FAIL;
            break;
        case G_GIO_NEXT_BEFORE_WRITE:
            code = gio->before_write ? gio->before_write(gio, &gio->write_buf, &gio->data_ring)
                                     : G_FAIL;
            break;
        case G_GIO_NEXT_WRITE:
            code = gio->write ? gio->write(gio, &gio->write_buf) : G_FAIL;
            break;
        case G_OK:
        case G_FAIL:
        case G_GIO_NEXT_LOOP:
            return code;
        default:
            // Not a step: end the chain here rather than repeat it.
            G_ERROR_CHECK_WITHOUT_ABORT(code);
            return code;
        }
    }
}

// Start row: the chain from init, on the machine's thread before any event.
g_err_t gio_fsm_start(fsm_ev_id_t ev, arg_t *ev_arg, arg_t *fsm_arg)
{
    (void)ev;
    (void)ev_arg;
    gio_t *gio = static_cast<gio_t *>(fsm_arg->data.p);
    std::lock_guard<std::mutex> guard(gio->lk);
    return gio_chain(gio, G_GIO_NEXT_INIT);
}

// One step of one event of the object.
g_err_t gio_fsm_step(fsm_ev_id_t ev, arg_t *ev_arg, arg_t *fsm_arg)
{
    gio_t *gio = static_cast<gio_t *>(fsm_arg->data.p);
    // A missing event argument leaves no payload, and the event is rejected.
    gio_ev_arg_t *pay = static_cast<gio_ev_arg_t *>(ev_arg ? ev_arg->data.p : nullptr);
    if (!gio || !pay)
        return G_ERR_INVALID_ARG;

    g_err_t rc;
    {
        std::lock_guard<std::mutex> guard(gio->lk);
        // Runs exactly one hook per call, chosen by the step stored in the payload; the result
        // decides what runs on the next turn.
        switch (pay->ev) {
        case GIO_EV_IDLE:
            rc = G_GIO_NEXT_IDLE;
            break;
        case GIO_EV_INIT:
            G_LOGI(TAG, "reinitialize gio[%p]", (void *)gio);
            rc = gio->init ? gio->init(gio) : G_ERR_NOT_SUPPORTED;
            break;
        case GIO_EV_READ:
            rc = gio->read ? gio->read(gio, &gio->read_buf) : G_ERR_NOT_SUPPORTED;
            break;
        case GIO_EV_AFTER_READ:
            rc = gio->after_read ? gio->after_read(gio, &gio->read_buf, &gio->data_ring)
                                 : G_ERR_NOT_SUPPORTED;
            break;
        case GIO_EV_BEFORE_WRITE:
            rc = G_OK;
            // Only a write request queues its value, and only once: queued stops a request that is
            // handled again from queueing its value twice. The loop event reaching this step only
            // encodes values already in the ring.
            if (ev == FSM_EV_GIO_REQUEST_WRITE && !pay->queued) {
                // A refused value stays in the payload and is released with the event.
                if (G_ERROR_CHECK_WITHOUT_ABORT(rArg_write(&gio->data_ring, &pay->arg)) != G_OK)
                    rc = G_FAIL;
                else
                    pay->queued = true;
            }
            // When the ring is full, the request ends with G_FAIL and before_write is not called.
            if (rc == G_OK)
                rc = gio->before_write
                         ? gio->before_write(gio, &gio->write_buf, &gio->data_ring)
                         : G_ERR_NOT_SUPPORTED;
            break;
        case GIO_EV_WRITE:
            rc = gio->write ? gio->write(gio, &gio->write_buf) : G_ERR_NOT_SUPPORTED;
            break;
        case GIO_EV_DEINIT:
            rc = gio->deinit ? gio->deinit(gio) : G_ERR_NOT_SUPPORTED;
            reset_io_state(gio);
            break;
        default:
            rc = G_ERR_INVALID_STATE;
            break;
        }
    }

    // A step code stores the next step in the payload for the next turn. G_GIO_NEXT_DEINIT is
    // logged as an error but still followed.
    if (is_step_code(rc)) {
        if (rc == G_GIO_NEXT_DEINIT)
            G_ERROR_CHECK_WITHOUT_ABORT(rc);
        pay->ev = step_of(gio, rc);
    } else if (rc != G_OK) {
        G_ERROR_CHECK_WITHOUT_ABORT(rc);
    }

    // The loop event never completes. G_OK or G_FAIL sleep loop_invl ms and restart from loop_ev.
    // IDLE sleeps and stays at the idle step. Other step codes run the next step on the next turn
    // without sleeping, and other errors keep pay->ev, so the same step runs again.
    if (ev == FSM_EV_GIO_LOOP) {
        if (rc == G_OK || rc == G_FAIL) {
            pay->ev = gio->loop_ev;
            g_platform_msleep(gio->loop_invl);
        } else if (rc == G_GIO_NEXT_IDLE) {
            g_platform_msleep(gio->loop_invl);
        }
        return G_ERR_FSM_HANDLE_AGAIN;
    }

    // rc is left for a blocked writer. The request completes on G_OK, G_FAIL, G_GIO_NEXT_DEINIT or
    // G_GIO_NEXT_IDLE; anything else requeues it. Example: before_write returns G_GIO_NEXT_WRITE,
    // and the next turn's write returns G_OK.
    pay->rc = rc;
    if (rc == G_OK || rc == G_FAIL || rc == G_GIO_NEXT_DEINIT || rc == G_GIO_NEXT_IDLE)
        return G_OK;
    return G_ERR_FSM_HANDLE_AGAIN;
}

// Matches FSM_EV_EXIT in any state, so deinit runs under the lock however the machine stands;
// gio_destroy counts on this.
g_err_t gio_fsm_exit(fsm_ev_id_t ev, arg_t *ev_arg, arg_t *fsm_arg)
{
    (void)ev;
    (void)ev_arg;
    gio_t *gio = static_cast<gio_t *>(fsm_arg->data.p);
    std::lock_guard<std::mutex> guard(gio->lk);
    return gio->deinit ? gio->deinit(gio) : G_ERR_NOT_SUPPORTED;
}

const fsm_sta_ev_t s_gio_fsm_table[] = {
    {FSM_STA_INIT, 0, gio_fsm_start, 0},
    {FSM_STA_GIO_RUN, 0xFFFFFFF0, gio_fsm_step, FSM_STA_KEEP},
    {FSM_STA_ANY, FSM_EV_EXIT, gio_fsm_exit, FSM_STA_EXIT},
};

// Releases only memory: the ring's values, the buffers, the user arg and the object itself.
// Callers must stop the machine or call deinit first.
void gio_free(gio_t *gio)
{
    sBuf_deinit(&gio->read_buf);
    sBuf_deinit(&gio->write_buf);
    rArg_deinit(&gio->data_ring);
    arg_deinit(&gio->arg);
    delete gio;
}

// Runs on the caller's thread under the object's lock. A full ring returns G_FAIL and leaves the
// value with the caller; otherwise the chain's result is returned, G_GIO_NEXT_LOOP included.
g_err_t write_threadless(gio_p_t gio, arg_t *arg)
{
    std::lock_guard<std::mutex> guard(gio->lk);
    g_err_t rc = rArg_write(&gio->data_ring, arg);
    if (rc != G_OK) {
        G_ERROR_CHECK_WITHOUT_ABORT(rc);
        return G_FAIL;  // the value stays with the caller
    }
    return gio_chain(gio, G_GIO_NEXT_BEFORE_WRITE);
}

} // namespace

gio_ev_arg_t *gio_ev_arg_create(gio_ev_t ev, arg_t *arg)
{
    // rc and queued start zeroed, and the caller's holder is zeroed by the move.
    gio_ev_arg_t *pay = new gio_ev_arg_t{};
    pay->ev = ev;
    if (arg)
        arg_move(&pay->arg, arg);
    return pay;
}

void gio_ev_arg_destroy(void *ev_arg)
{
    // Serves as the dtor of event arguments; it also releases a value that never entered the ring.
    gio_ev_arg_t *pay = static_cast<gio_ev_arg_t *>(ev_arg);
    if (!pay)
        return;
    arg_deinit(&pay->arg);
    delete pay;
}

g_err_t gio_create(gio_p_t *out, gio_cfg_t *cfg)
{
    if (!out || !cfg)
        return G_ERR_INVALID_ARG;
    gio_t *gio = new gio_t;
    // cfg->arg is zeroed here, even when creation fails later.
    arg_move(&gio->arg, &cfg->arg);
    gio->init = cfg->init;
    gio->read = cfg->read;
    gio->after_read = cfg->after_read;
    gio->before_write = cfg->before_write;
    gio->write = cfg->write;
    gio->deinit = cfg->deinit;
    gio->loop_ev = cfg->loop_ev;
    gio->loop_invl = cfg->loop_invl;
    gio->ref = 1;

    g_err_t rc = sBuf_init(&gio->read_buf, cfg->read_buf_size);
    if (rc == G_OK)
        rc = sBuf_init(&gio->write_buf, cfg->write_buf_size);
    if (rc == G_OK)
        rc = rArg_init(&gio->data_ring, cfg->data_ring_size);
    if (rc != G_OK) {
        G_ERROR_CHECK_WITHOUT_ABORT(rc);
        gio_free(gio);
        return rc;
    }

    if (!cfg->threadless) {
        char name[FSM_NAME_MAX + 1];
        snprintf(name, sizeof(name), "gio[%p]", (void *)gio);
        arg_t fsm_arg{};
        // The machine's argument has no dtor, so the machine never frees the object.
        arg_init_ptr(&fsm_arg, gio, nullptr);
        rc = fsm_create(&gio->fsm, name, s_gio_fsm_table,
                        sizeof(s_gio_fsm_table) / sizeof(s_gio_fsm_table[0]), FSM_STA_GIO_RUN,
                        &fsm_arg);
        if (rc == G_OK) {
            arg_t loop_arg{};
            // The loop event's payload starts at loop_ev and is owned by its event argument.
            arg_init_ptr(&loop_arg, gio_ev_arg_create(gio->loop_ev, nullptr), gio_ev_arg_destroy);
            fsm_ev_p_t loop_ev = nullptr;
            rc = fsm_ev_create(&loop_ev, FSM_EV_GIO_LOOP, &loop_arg);
            if (rc == G_OK) {
                rc = fsm_ev_send(loop_ev, gio->fsm);
                fsm_ev_destroy(&loop_ev);
            } else {
                arg_deinit(&loop_arg);
            }
        }
    } else if (gio->init) {
        // Here init runs alone rather than as a chain; a step-code result counts as success.
        rc = gio->init(gio);
        if (is_step_code(rc))
            rc = G_OK;
    }

    if (rc != G_OK) {
        // With a machine, destroying it runs deinit through the exit row; without one, deinit is
        // called directly, even when init failed.
        if (gio->fsm)
            fsm_destroy(&gio->fsm);
        else if (gio->deinit)
            gio->deinit(gio);
        gio_free(gio);
        G_ERROR_CHECK_WITHOUT_ABORT(rc);
        return rc;
    }

    {
        gio_list_t &l = gio_list();
        std::lock_guard<std::mutex> guard(l.s_gio_list_lk);
        l.s_gio_list_head.push_back(gio);
    }
    *out = gio;
    return G_OK;
}

g_err_t gio_destroy(gio_p_t *pgio)
{
    if (!pgio || !*pgio)
        return G_ERR_INVALID_ARG;
    gio_t *gio = *pgio;
    {
        gio_list_t &l = gio_list();
        std::lock_guard<std::mutex> guard(l.s_gio_list_lk);
        // The object leaves the registry before teardown begins.
        std::erase(l.s_gio_list_head, gio);
    }
    g_err_t rc = G_OK;
    if (gio->fsm) {
        rc = fsm_destroy(&gio->fsm);  // the exit row runs deinit
    } else if (gio->deinit) {
        std::lock_guard<std::mutex> guard(gio->lk);
        gio->deinit(gio);
    }
    gio_free(gio);
    *pgio = nullptr;
    return rc;
}

g_err_t gio_write_to_write_buf(gio_p_t gio, arg_t *arg)
{
    if (!gio || !arg)
        return G_ERR_INVALID_ARG;
    if (!gio->fsm)
        return write_threadless(gio, arg);

    fsm_t *fsm = fsm_hold(gio->fsm);
    // rc starts as a failure so a request that is drained unhandled (the machine ended)
    // never reports success.
    gio_ev_arg_t pay{};
    // The payload lives on this stack frame, so the event argument gets no dtor and the event
    // never frees it.
    arg_move(&pay.arg, arg);
    pay.ev = GIO_EV_BEFORE_WRITE;
    pay.rc = G_FAIL;
    arg_t tmp_arg{};
    arg_init_ptr(&tmp_arg, &pay, nullptr);
    fsm_ev_p_t tmp_ev = nullptr;
    G_ERROR_CHECK(fsm_ev_create(&tmp_ev, FSM_EV_GIO_REQUEST_WRITE, &tmp_arg));
    g_err_t rc = fsm_ev_send_block(tmp_ev, fsm);
    // A failed send returns the send's own code; otherwise the step's final result is returned.
    if (rc == G_OK)
        rc = pay.rc;
    fsm_ev_destroy(&tmp_ev);
    arg_deinit(&pay.arg);  // a value the ring refused
    fsm_rele(fsm);
    return rc;
}

g_err_t gio_write_to_write_buf_noblock(gio_p_t gio, arg_t *arg)
{
    if (!gio || !arg)
        return G_ERR_INVALID_ARG;
    if (!gio->fsm)
        return write_threadless(gio, arg);

    fsm_t *fsm = fsm_hold(gio->fsm);
    arg_t tmp_arg{};
    // The payload is on the heap and owned by the event. The value is moved in, so G_OK here only
    // means the request was sent; a value the ring refuses is freed with the event.
    arg_init_ptr(&tmp_arg, gio_ev_arg_create(GIO_EV_BEFORE_WRITE, arg), gio_ev_arg_destroy);
    fsm_ev_p_t tmp_ev = nullptr;
    G_ERROR_CHECK(fsm_ev_create(&tmp_ev, FSM_EV_GIO_REQUEST_WRITE, &tmp_arg));
    G_ERROR_CHECK(fsm_ev_send(tmp_ev, gio->fsm));
    fsm_ev_destroy(&tmp_ev);
    fsm_rele(fsm);
    return G_OK;
}
