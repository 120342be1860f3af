// The requester owns its request and blocks on the request's own condition; the queue only
// holds the pointer. Whoever carries a request out finishes it by setting is_response_received
// under the request's mutex, after which it never touches the request again, so the requester
// may free it as soon as it sees the flag.
//
// The wire (busy) is held by one runner at a time, and a runner always takes the oldest request,
// so the exchanges keep their arrival order whichever thread carries them out. A requester that
// queues onto a free wire runs the queue on its own thread until its own exchange is done: a
// lone requester (the maintenance walk, the discovery) then pays no hand-over to the worker and
// back, which is two wake-ups an exchange. A runner that lets the wire go while requests wait
// wakes the worker for them; the worker also carries out what enqueue queues.
#include "modbus_queue.h"

#include "g_log.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <pthread.h>

ModbusQueue &global_queue = *new ModbusQueue;

namespace {

const char *TAG = "485";

struct wire_t {
    std::mutex lk;
    modbus_wire_fn_t fn = nullptr;
    void *ctx = nullptr;
};

wire_t &wire()
{
    static wire_t w;
    return w;
}

int line_read_timeout(int fd)
{
    if (fd == fd_1.load())
        return modbus_read_timeout_fd1.load();
    if (fd == fd_2.load())
        return modbus_read_timeout_fd2.load();
    return 0;
}

// One exchange: the request built, written (or handed to the test seam) and what the line
// returned judged against it, for every caller alike. A failed write still runs the receiver, as
// the line's outputs are lowered there; nothing that comes then answers anything.
void exchange(ModbusRequest *req)
{
    modbus_wire_fn_t fn;
    void *ctx;
    {
        wire_t &w = wire();
        std::lock_guard<std::mutex> g(w.lk);
        fn = w.fn;
        ctx = w.ctx;
    }
    uint8_t frame[MODBUS_FRAME_MAX] = {};
    const int len = req->property == nullptr
                        ? -1
                        : modbus_frame_build(req->r_or_w, req->dev_address, req->property, req->item, frame);
    if (req->property == nullptr)
        G_LOGW(TAG, "property == NULL");
    int got = 0;
    if (fn != nullptr) {
        req->send_frame_length = len < 0 ? -1 : fn(ctx, req->fd, frame, len, req->response_frame, &got);
        got = got < 0 ? 0 : (got > MODBUS_RESPONSE_MAX ? MODBUS_RESPONSE_MAX : got);
    } else {
        std::chrono::steady_clock::time_point written_at;
        req->send_frame_length = len < 0 ? -1 : modbus_frame_write(req->fd, frame, len, req->r_or_w, &written_at);
        const int timeout = line_read_timeout(req->fd);
        const int rc = req->send_frame_length < 0
                           ? read_modbus_frame(req->fd, req->response_frame, &got, timeout)
                           : read_modbus_answer(req->fd, frame, len, written_at, req->response_frame, &got, timeout);
        if (rc != 0)
            got = 0;
    }
    const bool sent = req->send_frame_length > 0;
    std::string why;
    if (modbus_reply_check(sent ? frame : nullptr, sent ? len : 0, req->response_frame, &got, &why) ==
        MODBUS_REPLY_REFUSED)
        G_LOGW(TAG, "answer to address %u, function 0x%02X refused: %s", frame[0], frame[1], why.c_str());
    req->response_length = got;
}

bool queue_empty(const ModbusQueue *q) { return q->front == q->rear; }

// The queue's lock is held by the callers of these three.
bool push_locked(ModbusQueue *q, ModbusRequest *req)
{
    if ((q->rear + 1) % MODBUS_QUEUE_SLOTS == q->front)
        return false;
    q->queue[q->rear] = req;
    q->rear = (q->rear + 1) % MODBUS_QUEUE_SLOTS;
    return true;
}

// The oldest request, with the wire; the queue is not empty and the wire is free.
ModbusRequest *take_front_locked(ModbusQueue *q)
{
    ModbusRequest *req = q->queue[q->front];
    q->queue[q->front] = nullptr;
    q->front = (q->front + 1) % MODBUS_QUEUE_SLOTS;
    q->busy = true;
    return req;
}

void release_locked(ModbusQueue *q)
{
    q->busy = false;
    if (!queue_empty(q))
        q->cond.notify_one();
}

// Carries out a request taken with the wire: the exchange, the wire let go (the line is done with
// it), then the request finished, after which it may be gone.
void carry_out(ModbusQueue *q, ModbusRequest *req)
{
    exchange(req);
    modbus_wire_release(q);
    std::lock_guard<std::mutex> g(req->mutex);
    req->is_response_received = 1;
    req->cond.notify_one();
}

} // namespace

void init_queue(ModbusQueue *q)
{
    std::lock_guard<std::mutex> g(q->mutex);
    q->front = 0;
    q->rear = 0;
    q->busy = false;
}

int enqueue(ModbusQueue *q, ModbusRequest *req)
{
    {
        std::lock_guard<std::mutex> g(q->mutex);
        if (!push_locked(q, req))
            return -1;
    }
    q->cond.notify_one();
    return 0;
}

ModbusRequest *dequeue(ModbusQueue *q)
{
    std::unique_lock<std::mutex> g(q->mutex);
    q->cond.wait(g, [q] { return !queue_empty(q) && !q->busy; });
    return take_front_locked(q);
}

void modbus_wire_release(ModbusQueue *q)
{
    std::lock_guard<std::mutex> g(q->mutex);
    release_locked(q);
}

void *process_queue(void *arg)
{
    ModbusQueue *q = static_cast<ModbusQueue *>(arg);
    G_LOGI(TAG, "Message queue thread function startup!");
    for (;;)
        carry_out(q, dequeue(q));
    return nullptr;
}

void modbus_init(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        init_queue(&global_queue);
        pthread_attr_t attr;
        pthread_t tid;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&tid, &attr, process_queue, &global_queue) != 0)
            G_LOGE(TAG, "Message queue thread create fail!");
        pthread_attr_destroy(&attr);
    });
}

int send_and_receive_modbus(int fd, int rw, uint16_t addr, const DeviceProperty *p, const cJSON *item,
                            uint8_t *resp, int *resp_len, int *send_len)
{
    ModbusRequest req;
    req.fd = fd;
    req.r_or_w = rw;
    req.dev_address = addr;
    req.property = p;
    req.item = item;
    ModbusQueue *q = &global_queue;
    {
        std::unique_lock<std::mutex> g(q->mutex);
        if (!push_locked(q, &req))
            return -1;
        while (!q->busy && !queue_empty(q)) {
            ModbusRequest *next = take_front_locked(q);
            const bool mine = next == &req;
            g.unlock();
            carry_out(q, next);
            if (mine)
                break;
            g.lock();
        }
    }
    std::unique_lock<std::mutex> g(req.mutex);
    req.cond.wait(g, [&req] { return req.is_response_received != 0; });
    if (resp != nullptr && resp_len != nullptr) {
        memcpy(resp, req.response_frame, static_cast<size_t>(req.response_length));
        *resp_len = req.response_length;
    }
    if (send_len != nullptr)
        *send_len = req.send_frame_length;
    return 0;
}

void modbus_wire_set(modbus_wire_fn_t fn, void *ctx)
{
    wire_t &w = wire();
    std::lock_guard<std::mutex> g(w.lk);
    w.fn = fn;
    w.ctx = ctx;
}
