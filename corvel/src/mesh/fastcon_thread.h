// A thread of the mesh component that runs one pass per period on a fixed grid until it is
// stopped (the handle thread, the timeout check and the log poller). A pass may say that it
// left nothing for the next period: the thread then sleeps until another thread kicks it with
// new work, and takes its next pass at the next point of its grid, as it would have had it
// passed every period.
#pragma once

#include "zarn_process.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class fastcon_periodic {
public:
    // Starts the thread (a running one is kept); false when it cannot be created. The pass
    // returns whether the next period has work for it.
    bool start_paced(std::function<bool()> pass, std::chrono::milliseconds period);
    // A pass for every period.
    bool start(std::function<void()> pass, std::chrono::milliseconds period);
    // New work: a sleeping thread passes at the next point of its grid.
    void kick();
    // Ends the thread after its current pass and waits for it.
    void stop();
    // Whether the thread sleeps until a kick (tests).
    bool asleep() const { return asleep_.load(); }

private:
    void run(std::function<bool()> pass);

    std::mutex lock_;
    std::thread thread_;
    std::unique_ptr<zarn_step_grid> grid_;
    std::atomic<bool> asleep_{false};
};
