#include "mesh/fastcon_thread.h"

#include <system_error>

bool fastcon_periodic::start(std::function<void()> pass, std::chrono::milliseconds period)
{
    std::lock_guard<std::mutex> lk(lock_);
    if (thread_.joinable())
        return true;
    stop_ = false;
    try {
        thread_ = std::thread(&fastcon_periodic::run, this, std::move(pass), period);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void fastcon_periodic::stop()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(lock_);
        stop_ = true;
        t = std::move(thread_);
    }
    wake_.notify_all();
    if (t.joinable())
        t.join();
}

void fastcon_periodic::run(std::function<void()> pass, std::chrono::milliseconds period)
{
    std::unique_lock<std::mutex> lk(lock_);
    while (!stop_) {
        lk.unlock();
        pass();
        lk.lock();
        wake_.wait_for(lk, period, [this] { return stop_; });
    }
}
