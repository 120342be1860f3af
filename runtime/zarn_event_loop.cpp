// The loop is one bounded in-process queue of {event, ctx} records and one thread that takes
// them off in order. Posting never blocks: a full queue refuses the event at once and the
// poster keeps its context. The loop never looks into a context; it only hands it on.
//
// The queue and the thread have lives of their own: the queue may be made before the thread
// starts (the host makes it at the top of its start-up, before any thread that posts), and
// events posted meanwhile wait in it for the thread. Posts are refused only while there is no
// queue at all.
//
// The loop thread is detached, as every service thread is; deinit waits for it through the
// flag it clears on its way out. g_life_lock serialises queue creation, init and deinit and is
// never held while waiting for the thread, since a handler may itself call in. g_delay_lock
// guards the one pending delayed post and is taken before the timer table's own lock, also by
// the timer callback (the tick holds nothing while a callback runs).
#include "zarn_event_loop.h"

#include "zarn_log.h"
#include "zarn_process.h"
#include "zarn_queue.h"
#include "zarn_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

constexpr int kEventQueueProjectId = 11;
constexpr auto kEventPause = std::chrono::milliseconds(50);

// Never destroyed: the detached loop thread may still wait on it while the process exits.
zarn_queue<zarn_event_loop_data_t> &event_queue()
{
    static auto *q = new zarn_queue<zarn_event_loop_data_t>(ZARN_QUEUE_CAPACITY);
    return *q;
}

std::mutex g_life_lock;
std::atomic<int> g_event_queue_handle{-1};
std::atomic<zarn_event_loop_cb_t> g_event_handler_cb{nullptr};
// Set by init (cleared again when it fails) and cleared by deinit: the loop runs or is
// starting. Written under task().lock.
std::atomic<bool> g_loop_started{false};

// The loop thread reports its end here, so deinit can wait for a detached thread.
struct task_state {
    std::mutex lock;
    std::condition_variable done;
    bool running = false;
    pthread_t thread{};
};
task_state &task()
{
    static auto *t = new task_state();
    return *t;
}

std::mutex g_delay_lock;
zarn_timer_t event_loop_delay_timer = -1;

void *zarn_event_loop_task(void *)
{
    zarn_queue<zarn_event_loop_data_t> &q = event_queue();
    for (;;) {
        zarn_event_loop_data_t event_data{};
        if (zarn_queue_recv(q, event_data) < 0) {
            if (!q.is_open())
                break; // deinit
            ZARN_LOGW("g_event_queue_handle recv is fail!");
            std::this_thread::sleep_for(kEventPause);
            continue;
        }
        ZARN_LOGD("event_data.event ->%d", static_cast<int>(event_data.event));
        zarn_event_loop_cb_t cb = g_event_handler_cb.load();
        if (cb == nullptr) {
            ZARN_LOGW("Event handler is empty");
            continue;
        }
        if (cb(event_data.event, event_data.ctx) != 0)
            ZARN_LOGW("Event handling failed");
        // The pacing is behaviour: at most 20 events a second go on to the handler.
        std::this_thread::sleep_for(kEventPause);
    }
    task_state &t = task();
    {
        std::lock_guard<std::mutex> lk(t.lock);
        t.running = false;
    }
    t.done.notify_all();
    return nullptr;
}

// Waits until the thread of a stopped loop has finished. False when called from that thread
// itself (a handler that stopped its own loop), which cannot wait for its own end.
bool stopped_loop_finished(void)
{
    task_state &t = task();
    std::unique_lock<std::mutex> lk(t.lock);
    if (g_loop_started.load())
        return true; // a running loop is not a stopped one
    if (t.running && pthread_equal(pthread_self(), t.thread))
        return false;
    t.done.wait(lk, [&t] { return !t.running || g_loop_started.load(); });
    return true;
}

// The event queue, made when there is none. Caller holds g_life_lock and has made sure that no
// stopped loop's thread is still taking from it.
int event_queue_open(void)
{
    int qid = g_event_queue_handle.load();
    if (qid != -1)
        return qid;
    qid = zarn_queue_create(ZARN_QUEUE_PATH, kEventQueueProjectId);
    if (qid == -1)
        return -1; // no queue: posts keep being refused
    event_queue().bind(qid);
    g_event_queue_handle.store(qid);
    return qid;
}

} // namespace

int zarn_event_loop_queue_create(void)
{
    for (;;) {
        if (!stopped_loop_finished())
            return -1;
        std::lock_guard<std::mutex> life(g_life_lock);
        {
            // Another loop may have come and gone meanwhile.
            std::lock_guard<std::mutex> lk(task().lock);
            if (task().running && !g_loop_started.load())
                continue;
        }
        return event_queue_open();
    }
}

int zarn_event_loop_init(zarn_event_loop_cb_t cb)
{
    task_state &t = task();
    for (;;) {
        // A loop stopped from inside its own handler may still be finishing that handler;
        // waited for without g_life_lock, which that handler may still need.
        if (!stopped_loop_finished())
            return -1;
        std::lock_guard<std::mutex> life(g_life_lock);
        if (g_loop_started.load()) {
            ZARN_LOGW("<%d> The event loop has been initialized", -1);
            return -1;
        }
        ZARN_CHECK_ARG(cb);
        {
            // Started from here on, so a second init meanwhile is refused rather than taken
            // for one waiting on a stopped loop.
            std::lock_guard<std::mutex> lk(t.lock);
            if (t.running)
                continue; // another loop came and went meanwhile
            t.running = true;
            g_loop_started.store(true);
        }
        auto not_started = [&t] {
            {
                std::lock_guard<std::mutex> lk(t.lock);
                t.running = false;
                g_loop_started.store(false);
            }
            t.done.notify_all();
        };

        const bool made_here = g_event_queue_handle.load() == -1;
        int qid = event_queue_open();
        if (qid == -1) {
            not_started();
            return -1;
        }
        // The handler is in place before the thread can take its first event.
        g_event_handler_cb.store(cb);
        int rc;
        {
            // The thread is known before it can run a handler (events may already wait), so a
            // handler that stops its own loop is told apart from any other caller.
            std::lock_guard<std::mutex> lk(t.lock);
            pthread_t tid;
            rc = zarn_pthread_create_detach(&tid, nullptr, zarn_event_loop_task, nullptr, "zarn_event_loop_task");
            if (rc == 0)
                t.thread = tid;
        }
        if (rc != 0) {
            not_started();
            g_event_handler_cb.store(nullptr);
            // A queue made earlier keeps what waits in it; one made here goes again.
            if (made_here) {
                g_event_queue_handle.store(-1);
                event_queue().bind(-1);
                zarn_queue_delete(qid);
            }
            return rc;
        }
        return 0;
    }
}

int zarn_event_loop_send(zarn_event_loop_t event, void *ctx)
{
    if (g_event_queue_handle.load() == -1) {
        ZARN_LOGW("<%d> The event loop isn't initialized", -1);
        return -1;
    }
    if (zarn_queue_send(event_queue(), zarn_event_loop_data_t{event, ctx}) != 0) {
        ZARN_LOGW("<%d> g_event_queue_handle send is failed!", -1);
        return -1;
    }
    return 0;
}

int zarn_event_loop_delay_send(zarn_event_loop_t event, void *ctx, uint32_t delay_ms)
{
    if (g_event_queue_handle.load() == -1) {
        ZARN_LOGW("<%d> The event loop isn't initialized", -1);
        return -1;
    }
    if (delay_ms == 0)
        return zarn_event_loop_send(event, ctx);

    auto *holder = static_cast<zarn_event_loop_data_t *>(malloc(sizeof(zarn_event_loop_data_t)));
    if (holder == nullptr) {
        ZARN_NOMEM(sizeof(zarn_event_loop_data_t));
    }
    holder->event = event;
    holder->ctx = ctx;

    // Held across the creation and the store, so the timer's callback (which takes the lock
    // first) always finds the id of its own timer.
    std::lock_guard<std::mutex> lk(g_delay_lock);
    zarn_timer_t id = zarn_timer_create("event_loop_delay", event_send_timer_cb, delay_ms, holder,
                                        ZARN_TIMER_ONESHOT);
    if (id < 0) {
        ZARN_LOGW("event_loop_delay timer is fail!");
        free(holder);
        return -1;
    }
    event_loop_delay_timer = id;
    ZARN_LOGI("event_loop_delay timer is success, id : %d", id);
    return 0;
}

void event_send_timer_cb(void *arg)
{
    auto *event_data = static_cast<zarn_event_loop_data_t *>(arg);
    std::lock_guard<std::mutex> lk(g_delay_lock);
    if (event_data != nullptr) {
        ZARN_LOGD("event_data->event -> %d", static_cast<int>(event_data->event));
        zarn_event_loop_send(event_data->event, event_data->ctx);
        free(event_data);
    }
    zarn_timer_delete(&event_loop_delay_timer);
}

int zarn_event_loop(zarn_event_loop_t event, void *ctx)
{
    if (g_event_queue_handle.load() == -1) {
        ZARN_LOGW("<%d> The event loop isn't initialized", -1);
        return -1;
    }
    zarn_event_loop_cb_t cb = g_event_handler_cb.load();
    if (cb == nullptr) {
        ZARN_LOGW("<%d> Event handler is empty", -1);
        return -1;
    }
    return cb(event, ctx);
}

zarn_event_loop_cb_t zarn_event_loop_set(zarn_event_loop_cb_t cb)
{
    return g_event_handler_cb.exchange(cb);
}

int zarn_event_loop_deinit(void)
{
    {
        std::lock_guard<std::mutex> life(g_life_lock);
        int qid = g_event_queue_handle.exchange(-1);
        if (qid == -1) {
            ZARN_LOGW("<%d> The event loop isn't initialized", -1);
            return -1;
        }
        zarn_queue_delete(qid);
        event_queue().close();
        g_event_handler_cb.store(nullptr);
        std::lock_guard<std::mutex> lk(task().lock);
        g_loop_started.store(false);
    }
    // Waited for outside g_life_lock: the handler still running may call in here itself.
    task_state &t = task();
    std::unique_lock<std::mutex> lk(t.lock);
    // From inside a handler the loop thread ends by itself once the handler returns.
    if (!pthread_equal(pthread_self(), t.thread))
        t.done.wait(lk, [&t] { return !t.running; });
    return 0;
}
