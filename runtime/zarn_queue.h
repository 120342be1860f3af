// In-process bounded queues: any number of threads hand owned records to the one thread that
// receives them. A queue is named by an identifier from zarn_queue_create, which keeps the key
// directory the start-up expects; the records themselves never leave the process.
#pragma once

#include "zarn_log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#define ZARN_QUEUE_PATH "/tmp/queue"
// 163840 bytes of queue space at 128 bytes a message: what a queue may hold waiting.
#define ZARN_QUEUE_CAPACITY 1280

// Start-up reset, before any queue is created: removes the key directory (box path
// "/tmp/queue") so this run's queues start fresh, and prints the queue-limit line.
void zarn_queue_init(void);
// Makes sure the key directory exists (created 0700) and is readable and writable, then gives
// the identifier of the queue (path, id): a positive number, the same one for the same pair
// until the next zarn_queue_init or zarn_queue_delete; -1 on failure.
int zarn_queue_create(const char *path, int id);
// Forgets an identifier; 0, or -1 when it names no queue.
int zarn_queue_delete(int qid);

// One queue of records of type T (movable). It starts unbound (identifier -1): sends fail and
// receives return -1 until bind() gives it an identifier.
template <class T>
class zarn_queue {
public:
    explicit zarn_queue(size_t capacity = ZARN_QUEUE_CAPACITY) : capacity_(capacity) {}
    zarn_queue(const zarn_queue &) = delete;
    zarn_queue &operator=(const zarn_queue &) = delete;

    // Binds the queue to an identifier (-1 unbinds it) and opens it empty.
    void bind(int qid)
    {
        std::lock_guard<std::mutex> lk(lock_);
        items_.clear();
        id_ = qid;
        open_ = qid != -1;
        ready_.notify_all();
    }

    // Shuts the queue: waiting records are dropped, later sends fail and a blocked receiver
    // returns -1. The identifier stays until the next bind().
    void close()
    {
        std::lock_guard<std::mutex> lk(lock_);
        items_.clear();
        open_ = false;
        ready_.notify_all();
    }

    int id() const
    {
        std::lock_guard<std::mutex> lk(lock_);
        return id_;
    }
    bool is_open() const
    {
        std::lock_guard<std::mutex> lk(lock_);
        return open_;
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> lk(lock_);
        return items_.size();
    }
    size_t capacity() const { return capacity_; }
    // pontel's sends print a progress line before and after every send.
    void set_send_trace(bool on) { trace_sends_ = on; }
    bool send_trace() const { return trace_sends_; }

    // The primitives behind zarn_queue_send/zarn_queue_recv, without their log lines.
    // try_push takes the record only when it succeeds: on false, rec is left as it was.
    bool try_push(T &&rec)
    {
        {
            std::lock_guard<std::mutex> lk(lock_);
            if (!open_ || items_.size() >= capacity_)
                return false;
            items_.push_back(std::move(rec));
        }
        ready_.notify_one();
        return true;
    }
    // Waits for a record; 0, or -1 when the queue is (or becomes) closed or unbound.
    int pop(T &out)
    {
        std::unique_lock<std::mutex> lk(lock_);
        ready_.wait(lk, [this] { return !items_.empty() || !open_; });
        return take(out);
    }
    // The same with a time-out; -1 also when it expires.
    int pop_for(T &out, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lk(lock_);
        ready_.wait_for(lk, timeout, [this] { return !items_.empty() || !open_; });
        return take(out);
    }

private:
    int take(T &out)
    {
        if (!open_ || items_.empty())
            return -1;
        out = std::move(items_.front());
        items_.pop_front();
        return 0;
    }

    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<T> items_;
    const size_t capacity_;
    int id_ = -1;
    bool open_ = false;
    std::atomic<bool> trace_sends_{false};
};

// Sends without blocking: 0, or -1 with a warning when the queue is full (or not open). On
// failure the record stays with the caller.
template <class T>
int zarn_queue_send(zarn_queue<T> &q, T &&rec)
{
    const bool trace = q.send_trace();
    if (trace)
        zarn_log_raw("Starting enter zarn_queue_send function\n");
    const int ret = q.try_push(std::move(rec)) ? 0 : -1;
    if (trace)
        zarn_log_raw("zarn queue send ret msgsend ret = %d\n", ret);
    if (ret != 0)
        ZARN_LOGW("id %d queue send is fail! The possible cause is that the queue is full", q.id());
    return ret;
}

template <class T>
int zarn_queue_send(zarn_queue<T> &q, const T &rec)
{
    T copy(rec);
    return zarn_queue_send(q, std::move(copy));
}

// Blocks until a record arrives: 0, or -1 for a queue that was never created (with the INFO
// line) or that has been closed.
template <class T>
int zarn_queue_recv(zarn_queue<T> &q, T &out)
{
    if (q.id() == -1) {
        ZARN_LOGI("zarn master control queue id is -1,maybe initialization is not complete");
        return -1;
    }
    return q.pop(out);
}

// As zarn_queue_recv, giving up after timeout (-1, no log line).
template <class T>
int zarn_queue_recv_for(zarn_queue<T> &q, T &out, std::chrono::milliseconds timeout)
{
    if (q.id() == -1) {
        ZARN_LOGI("zarn master control queue id is -1,maybe initialization is not complete");
        return -1;
    }
    return q.pop_for(out, timeout);
}
