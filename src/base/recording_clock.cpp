/*
 * Turns the kernel's monotonic time into the clock's moments.
 */
#include "base/recording_clock.h"

#include <time.h>

namespace quillo {

RecordingClock::time_point RecordingClock::now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The sum is exact: 2 s and 5 ns give 2000000005 ns.
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace quillo
