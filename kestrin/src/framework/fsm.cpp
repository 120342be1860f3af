// State-machine threads.
//
// Each machine is a pool slot with its own worker thread. The worker takes one event at a
// time from its queue (exit events go to the head, everything else to the tail), finds the
// first table row whose state mask and event mask both match, and runs its handler without
// holding the machine's lock, so handlers may send to their own machine. A handler's result
// decides what happens next: G_OK moves to the row's next state, AGAIN and RETRY put the same
// event back at the tail (AGAIN also moves to the next state), anything else is logged and the
// event dropped.
//
// Events are reference counted: the creator holds one reference, every send adds one that
// the machine drops when done. A blocking sender waits on the event's condition until the
// machine drops its reference.
//
// Lock order: the pool lock before a machine's lock; the live-event lock before an event's
// lock. An event's lock is never taken while a machine's lock is held.
//
// A slot stays reserved until its thread has finished (not merely until the exit event was
// taken), so a new machine never shares a slot with a thread that still drains its queue.
// Worker threads are detached; fsm_destroy waits for the slot's generation to change.
#include "fsm.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "g_log.h"

static const char *TAG = "fsm";

struct fsm_ev_t {
    std::mutex lk;
    std::condition_variable cond;
    arg_t arg{};
    fsm_ev_id_t id = 0;
    bool block = false;
    uint8_t ref = 1;
};

struct fsm_t {
    char name[FSM_NAME_MAX + 1] = {};
    fsm_sta_t table_cur_sta = 0;
    std::mutex lk;
    std::condition_variable cond;  // queue grew, or a holder released the machine
    arg_t arg{};
    std::thread::id tid{};
    std::vector<fsm_sta_ev_t> table;
    std::deque<fsm_ev_t *> ev_ref_list_head;
    fsm_id_t id = 0;
    uint8_t ref = 0;
    bool alive = false;     // the worker thread has not finished
    uint32_t gen = 0;       // bumped (under the pool lock) when the worker finishes
};

namespace {

struct fsm_pool_t {
    std::mutex s_all_fsm_set_lk;
    std::condition_variable finished;  // a worker finished (gen changed)
    fsm_t s_all_fsm_set[FSM_MAX_NUM];
    fsm_set_t s_all_fsm_set_index = 0; // running machines
    fsm_set_t busy = 0;                // slots whose worker has not finished
    std::mutex s_ev_list_lk;
    std::unordered_set<fsm_ev_t *> s_ev_list_head;
};

// Never destroyed: worker threads may outlive static destruction at exit.
fsm_pool_t &pool()
{
    static fsm_pool_t *p = [] {
        fsm_pool_t *np = new fsm_pool_t;
        for (size_t i = 0; i < FSM_MAX_NUM; i++)
            np->s_all_fsm_set[i].id = (fsm_id_t)i;
        return np;
    }();
    return *p;
}

const fsm_sta_ev_t *find_row(const fsm_t *fsm, fsm_ev_id_t ev)
{
    for (const fsm_sta_ev_t &row : fsm->table) {
        if ((fsm->table_cur_sta & row.cur) != 0 && (ev & row.event) != 0)
            return &row;
    }
    return nullptr;
}

void change_state(fsm_t *fsm, fsm_sta_t next)
{
    if (next == FSM_STA_KEEP)
        return;
    if (next != fsm->table_cur_sta)
        G_LOGV(TAG, "FSM[%d]\"%s\" state change from 0x%X to 0x%X", fsm->id, fsm->name,
               fsm->table_cur_sta, next);
    fsm->table_cur_sta = next;
}

// Clears the machine's bit in the occupancy set. Called with the machine's lock held; takes
// the pool lock first as the lock order wants.
void leave_index(fsm_t *fsm, std::unique_lock<std::mutex> &lk)
{
    fsm_pool_t &p = pool();
    lk.unlock();
    {
        std::lock_guard<std::mutex> pg(p.s_all_fsm_set_lk);
        fsm_set_clear(&p.s_all_fsm_set_index, fsm->id);
    }
    lk.lock();
}

void fsm_task(fsm_t *fsm)
{
    fsm_pool_t &p = pool();
    std::unique_lock<std::mutex> lk(fsm->lk);
    G_LOGD(TAG, "FSM[%d]\"%s\" ready to run", fsm->id, fsm->name);

    for (size_t i = 0; i < fsm->table.size(); i++) {
        fsm_sta_ev_t row = fsm->table[i];
        if (row.cur != FSM_STA_INIT || !row.handle)
            continue;
        lk.unlock();
        g_err_t rc = row.handle(0, nullptr, &fsm->arg);
        lk.lock();
        if (rc != G_OK)
            _g_error_check_fail_without_abort(G_ERR_FSM_INIT_FAIL, __FILE__, __LINE__, __func__,
                                              "row.handle(0, NULL, &fsm->arg)");
    }

    bool terminating = false;
    std::unique_lock<std::mutex> pool_lk(p.s_all_fsm_set_lk, std::defer_lock);
    for (;;) {
        if (fsm->ev_ref_list_head.empty()) {
            if (!terminating) {
                fsm->cond.wait(lk);
                continue;
            }
            // Terminating: end once the creator's reference is the last one.
            lk.unlock();
            pool_lk.lock();
            lk.lock();
            if (fsm->ev_ref_list_head.empty() && fsm->ref == 1)
                break;  // leaves with the pool lock held
            pool_lk.unlock();
            if (fsm->ev_ref_list_head.empty())
                fsm->cond.wait(lk);
            continue;
        }

        fsm_ev_t *ev = fsm->ev_ref_list_head.front();
        fsm->ev_ref_list_head.pop_front();
        if (ev->id == FSM_EV_EXIT && !terminating) {
            terminating = true;
            leave_index(fsm, lk);
            G_LOGD(TAG, "FSM[%d]\"%s\" is terminating", fsm->id, fsm->name);
        }

        const fsm_sta_ev_t *found = find_row(fsm, ev->id);
        fsm_sta_ev_t row{};
        g_err_t rc = G_OK;
        if (found) {
            row = *found;
            lk.unlock();
            if (row.handle)
                rc = row.handle(ev->id, &ev->arg, &fsm->arg);
            lk.lock();
        }

        bool keep = false;
        if (terminating) {
            fsm->table_cur_sta = FSM_STA_EXIT;
        } else {
            if (!found)
                rc = G_ERR_NOT_FOUND;
            else if (row.next == 0)
                rc = G_ERR_INVALID_STATE;
            if (rc == G_OK) {
                change_state(fsm, row.next);
            } else if (rc == G_ERR_FSM_HANDLE_AGAIN) {
                fsm->ev_ref_list_head.push_back(ev);
                change_state(fsm, row.next);
                keep = true;
            } else {
                G_LOGE(TAG,
                       "FSM[%d]\"%s\" receives incorrect event[0x%X] in state[0x%X] occurs "
                       "\"[0x%X]%s\"",
                       fsm->id, fsm->name, ev->id, fsm->table_cur_sta, (unsigned)rc,
                       g_err_to_name(rc));
                if (rc == G_ERR_FSM_HANDLE_RETRY) {
                    fsm->ev_ref_list_head.push_back(ev);
                    keep = true;
                }
            }
        }
        if (!keep) {
            lk.unlock();
            fsm_ev_rele(ev);
            lk.lock();
        }
    }

    // Pool lock and machine lock held.
    fsm->ref -= 1;
    G_LOGD(TAG, "FSM[%d]\"%s\" exit", fsm->id, fsm->name);
    fsm->table.clear();
    fsm->table.shrink_to_fit();
    memset(fsm->name, 0, sizeof(fsm->name));
    arg_deinit(&fsm->arg);
    fsm->alive = false;
    fsm->tid = std::thread::id();
    fsm_set_clear(&p.busy, fsm->id);
    fsm->gen++;
    p.finished.notify_all();
    lk.unlock();
    pool_lk.unlock();
}

g_err_t send(fsm_ev_p_t ev, fsm_t *fsm, bool block)
{
    if (!ev || !fsm)
        return G_ERR_INVALID_ARG;
    {
        std::lock_guard<std::mutex> eg(ev->lk);
        ev->ref += 1;
        ev->block = block;
    }
    const char *refusal = nullptr;
    {
        std::lock_guard<std::mutex> fg(fsm->lk);
        if (!fsm->alive)
            refusal = "no such machine";  // nobody would ever take the event
        else if (block && fsm->tid == std::this_thread::get_id())
            refusal = "blocking send on the machine's own thread";
        else if (ev->id == FSM_EV_EXIT)
            fsm->ev_ref_list_head.push_front(ev);
        else
            fsm->ev_ref_list_head.push_back(ev);
    }
    if (refusal) {
        G_LOGE(TAG, "event send fail: %s", refusal);
        std::lock_guard<std::mutex> eg(ev->lk);
        ev->ref -= 1;
        ev->block = false;
        return G_ERR_INVALID_STATE;
    }
    fsm->cond.notify_one();
    if (block) {
        std::unique_lock<std::mutex> eg(ev->lk);
        ev->cond.wait(eg, [ev] { return !ev->block; });
    }
    return G_OK;
}

} // namespace

void fsm_list_init(void)
{
    fsm_pool_t &p = pool();
    std::lock_guard<std::mutex> pg(p.s_all_fsm_set_lk);
    for (size_t i = 0; i < FSM_MAX_NUM; i++) {
        if (!fsm_set_isSet(p.busy, (fsm_id_t)i))
            p.s_all_fsm_set[i].id = (fsm_id_t)i;
    }
}

void fsm_ev_list_init(void)
{
}

g_err_t fsm_create(fsm_t **fsm, const char *name, const fsm_sta_ev_t *table, size_t table_size,
                   fsm_sta_t init_sta, arg_t *arg)
{
    if (!fsm || !table || table_size == 0)
        return G_ERR_INVALID_ARG;
    fsm_pool_t &p = pool();
    std::lock_guard<std::mutex> pg(p.s_all_fsm_set_lk);
    size_t idx = 0;
    while (idx < FSM_MAX_NUM && fsm_set_isSet(p.busy, (fsm_id_t)idx))
        idx++;
    if (idx == FSM_MAX_NUM) {
        G_ERROR_CHECK_WITHOUT_ABORT(G_ERR_FSM_OUT_OF_NUM);
        return G_ERR_FSM_OUT_OF_NUM;
    }
    fsm_t *m = &p.s_all_fsm_set[idx];
    std::unique_lock<std::mutex> lk(m->lk);
    fsm_set_set(&p.busy, m->id);
    fsm_set_set(&p.s_all_fsm_set_index, m->id);
    m->table.assign(table, table + table_size);
    m->table_cur_sta = init_sta;
    m->ref = 1;
    m->ev_ref_list_head.clear();
    memset(m->name, 0, sizeof(m->name));
    if (name)
        strncpy(m->name, name, FSM_NAME_MAX);
    if (arg)
        arg_move(&m->arg, arg);
    m->alive = true;
    try {
        std::thread worker(fsm_task, m);
        m->tid = worker.get_id();
        worker.detach();
    } catch (const std::system_error &e) {
        if (arg)
            arg_move(arg, &m->arg);  // the value goes back to its owner
        m->alive = false;
        m->table.clear();
        fsm_set_clear(&p.busy, m->id);
        fsm_set_clear(&p.s_all_fsm_set_index, m->id);
        G_LOGE(TAG, "pthread_create: %s", e.what());
        G_ERROR_CHECK_WITHOUT_ABORT(G_ERR_FSM_PTHREAD_FAIL);
        return G_ERR_FSM_PTHREAD_FAIL;
    }
    *fsm = m;
    return G_OK;
}

g_err_t fsm_destroy(fsm_t **pfsm)
{
    if (!pfsm || !*pfsm)
        return G_ERR_INVALID_ARG;
    fsm_t *fsm = *pfsm;
    fsm_pool_t &p = pool();
    uint32_t gen;
    {
        std::lock_guard<std::mutex> pg(p.s_all_fsm_set_lk);
        gen = fsm->gen;
    }
    {
        std::lock_guard<std::mutex> fg(fsm->lk);
        if (fsm->tid == std::this_thread::get_id()) {
            G_LOGE(TAG, "FSM[%d]\"%s\" cannot end itself", fsm->id, fsm->name);
            return G_ERR_INVALID_STATE;
        }
    }
    fsm_ev_p_t ev = nullptr;
    g_err_t rc = fsm_ev_create(&ev, FSM_EV_EXIT, nullptr);
    if (rc != G_OK)
        return rc;
    rc = fsm_ev_send(ev, fsm);
    fsm_ev_destroy(&ev);
    if (rc == G_OK) {
        std::unique_lock<std::mutex> pg(p.s_all_fsm_set_lk);
        p.finished.wait(pg, [fsm, gen] { return fsm->gen != gen; });
    }
    *pfsm = nullptr;
    return rc;
}

fsm_t *fsm_hold(fsm_t *fsm)
{
    if (!fsm)
        return nullptr;
    std::lock_guard<std::mutex> fg(fsm->lk);
    fsm->ref += 1;
    return fsm;
}

void fsm_rele(fsm_t *fsm)
{
    if (!fsm)
        return;
    {
        std::lock_guard<std::mutex> fg(fsm->lk);
        if (fsm->ref <= 1) {
            G_LOGE(TAG, "incorrect fsm release");
            return;
        }
        fsm->ref -= 1;
    }
    fsm->cond.notify_all();
}

g_err_t fsm_ev_create(fsm_ev_p_t *pev, fsm_ev_id_t id, arg_t *arg)
{
    if (!pev)
        return G_ERR_INVALID_ARG;
    fsm_ev_t *ev = new fsm_ev_t;
    ev->id = id;
    if (arg)
        arg_move(&ev->arg, arg);
    fsm_pool_t &p = pool();
    {
        std::lock_guard<std::mutex> lg(p.s_ev_list_lk);
        p.s_ev_list_head.insert(ev);
    }
    *pev = ev;
    return G_OK;
}

g_err_t fsm_ev_send(fsm_ev_p_t ev, fsm_t *fsm)
{
    return send(ev, fsm, false);
}

g_err_t fsm_ev_send_block(fsm_ev_p_t ev, fsm_t *fsm)
{
    return send(ev, fsm, true);
}

void fsm_ev_rele(fsm_ev_p_t ev)
{
    if (!ev)
        return;
    {
        std::lock_guard<std::mutex> eg(ev->lk);
        if (ev->ref != 1) {
            if (ev->block) {
                ev->block = false;
                ev->cond.notify_all();
            }
            ev->ref -= 1;
            return;
        }
    }
    fsm_pool_t &p = pool();
    {
        std::lock_guard<std::mutex> lg(p.s_ev_list_lk);
        std::lock_guard<std::mutex> eg(ev->lk);
        if (ev->ref != 1) {
            ev->ref -= 1;
            return;
        }
        p.s_ev_list_head.erase(ev);
    }
    arg_deinit(&ev->arg);
    delete ev;
}

void fsm_ev_destroy(fsm_ev_p_t *pev)
{
    if (!pev || !*pev)
        return;
    fsm_ev_rele(*pev);
    *pev = nullptr;
}

arg_t *fsm_ev_arg_get(fsm_ev_p_t ev)
{
    return ev ? &ev->arg : nullptr;
}

void fsm_set_set(fsm_set_t *set, fsm_id_t id)
{
    if (set && id < FSM_MAX_NUM)
        *set |= (fsm_set_t)1u << id;
}

void fsm_set_clear(fsm_set_t *set, fsm_id_t id)
{
    if (set && id < FSM_MAX_NUM)
        *set &= ~((fsm_set_t)1u << id);
}

bool fsm_set_isSet(fsm_set_t set, fsm_id_t id)
{
    return id < FSM_MAX_NUM && (set & ((fsm_set_t)1u << id)) != 0;
}

fsm_id_t fsm_id_get(const fsm_t *fsm)
{
    return fsm ? fsm->id : 0;
}

fsm_sta_t fsm_state_get(fsm_t *fsm)
{
    if (!fsm)
        return 0;
    std::lock_guard<std::mutex> fg(fsm->lk);
    return fsm->table_cur_sta;
}

fsm_set_t fsm_all_set_get(void)
{
    fsm_pool_t &p = pool();
    std::lock_guard<std::mutex> pg(p.s_all_fsm_set_lk);
    return p.s_all_fsm_set_index;
}

size_t fsm_ev_live_count(void)
{
    fsm_pool_t &p = pool();
    std::lock_guard<std::mutex> lg(p.s_ev_list_lk);
    return p.s_ev_list_head.size();
}
