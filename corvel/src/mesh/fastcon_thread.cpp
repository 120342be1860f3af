/*
 * Runs a caller's pass on its own thread, paced by a zarn_step_grid built from the period.
 * start_paced creates the grid and the thread under lock_; start wraps a pass that always asks for
 * the next period. kick and stop reach the grid under the same lock. stop joins outside the lock,
 * so a pass that calls kick cannot block on the lock while stop waits for it.
 */
#include "mesh/fastcon_thread.h"

#include <system_error>

bool fastcon_periodic::start_paced(std::function<bool()> pass, std::chrono::milliseconds period)
{
    std::lock_guard<std::mutex> lk(lock_);
    // The new pass and period are dropped and the running thread keeps its own.
    if (thread_.joinable())
        return true;
    grid_ = std::make_unique<zarn_step_grid>(period);
    grid_->start();
    try {
        thread_ = std::thread(&fastcon_periodic::run, this, std::move(pass));
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

bool fastcon_periodic::start(std::function<void()> pass, std::chrono::milliseconds period)
{
    return start_paced(
        [pass = std::move(pass)] {
            pass();
            return true;
        },
        period);
}

void fastcon_periodic::kick()
{
    std::lock_guard<std::mutex> lk(lock_);
    if (grid_)
        grid_->kick();
}

void fastcon_periodic::stop()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (grid_)
            grid_->stop();
        // The thread is moved out under the lock, so a second stop finds nothing to join.
        t = std::move(thread_);
    }
    if (t.joinable())
        t.join();
}

void fastcon_periodic::run(std::function<bool()> pass)
{
    // grid_ is read without the lock; start_paced sets it before the thread exists.
    zarn_step_grid &grid = *grid_;
    uint64_t step = 0;
    while (!grid.stopped()) {
        if (!pass()) {
            asleep_ = true;
            // Work that came during the pass left its kick: the sleep ends at once.
            grid.sleep_until(zarn_step_grid::kNone);
            asleep_ = false;
            // Steps that passed while asleep are not made up: the walk restarts from the grid's
            // current step.
            step = grid.now_step();
        }
        // A false return is retried for the same step unless the grid has stopped.
        while (!grid.sleep_until(step + 1))
            if (grid.stopped())
                return;
        ++step;
    }
}
