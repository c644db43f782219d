/*
 * Reads the time since boot, which setting the date leaves alone, and the adjustable wall clock.
 */
#include "core/dispatch/continuous_clock.h"

#include <time.h>

namespace quillo {

// CLOCK_BOOTTIME, unlike CLOCK_MONOTONIC, goes on counting while the machine is suspended.
ContinuousClock::time_point ContinuousClock::now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

double wallClockSeconds() noexcept {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quillo
