// Time of the controller's workers: the steady clock and real sleeps, or a clock a test puts in
// their place so that the periodic passes (whose pauses are seconds to hours) run at once.
#pragma once

#include <chrono>
#include <functional>

using VentrelClock = std::chrono::steady_clock;

VentrelClock::time_point ventrelNow();
void ventrelSleep(std::chrono::milliseconds pause);

// Replaces the clock and the sleep (an empty function keeps the real one); a call with both
// empty restores the real pair. Meant to be set before the workers run.
void setVentrelTime(std::function<VentrelClock::time_point()> now,
                    std::function<void(std::chrono::milliseconds)> sleep);
