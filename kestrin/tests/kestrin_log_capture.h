// Test helper: captures what the bus bridge's logger writes while it lives, and sets the
// logger's level for its life.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "g_log.h"

namespace kestrin_test {

class GLogCapture {
public:
    // Saves the level in force before lowering or raising it, so the destructor can restore it;
    // the sink is registered with this object as its context.
    explicit GLogCapture(int level = GLOG_INFO) : old_level_(g_log_level_min.load())
    {
        g_log_level_min = level;
        g_log_set_sink(&GLogCapture::sink, this);
    }
    ~GLogCapture()
    {
        // The sink is removed first because the logger holds this object's address as the sink
        // context.
        g_log_set_sink(nullptr, nullptr);
        g_log_level_min = old_level_;
    }
    // Copying is deleted because a copy would share the registered context address with the
    // original.
    GLogCapture(const GLogCapture &) = delete;
    GLogCapture &operator=(const GLogCapture &) = delete;

    std::string text() const
    {
        std::lock_guard<std::mutex> g(lk_);
        return text_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lk_);
        text_.clear();
    }
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    size_t count(const std::string &needle) const
    {
        std::string t = text();
        size_t n = 0;
        // Searching again from pos + 1 counts overlapping matches, so "aa" in "aaa" counts 2.
        for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1))
            n++;
        return n;
    }
    // Waits (generously) until needle has been logged.
    bool wait_for(const std::string &needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        // The predicate reads text_ under the mutex the sink appends under, and every append
        // notifies, so each new line is checked; false means the limit passed first.
        std::unique_lock<std::mutex> g(lk_);
        return cv_.wait_for(g, limit, [&] { return text_.find(needle) != std::string::npos; });
    }

private:
    // The chunk need not end in a NUL, so exactly len bytes are appended; the notify comes after
    // the lock is released.
    static void sink(const char *text, size_t len, void *ctx)
    {
        auto *self = static_cast<GLogCapture *>(ctx);
        {
            std::lock_guard<std::mutex> g(self->lk_);
            self->text_.append(text, len);
        }
        self->cv_.notify_all();
    }

    int old_level_;
    mutable std::mutex lk_;
    mutable std::condition_variable cv_;
    std::string text_;
};

// Polls cond until it holds or the (generous) limit passes.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is checked every 2 ms, and false is returned only after a check that fails
    // past the deadline.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace kestrin_test
