// A thread of the mesh component that runs one pass every period until it is stopped (the
// handle thread, the timeout check and the log poller).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class fastcon_periodic {
public:
    // Starts the thread (a running one is kept); false when it cannot be created.
    bool start(std::function<void()> pass, std::chrono::milliseconds period);
    // Ends the thread after its current pass and waits for it.
    void stop();

private:
    void run(std::function<void()> pass, std::chrono::milliseconds period);

    std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stop_ = false;
};
