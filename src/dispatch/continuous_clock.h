// The clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME).
#pragma once

#include <chrono>
#include <cstdint>

namespace quillo {

struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Sleeps for `duration` on the continuous clock, in this thread. Needs no descriptor and
// cannot fail, so a wait that must end (the record job's hour) has no way to throw.
void sleepContinuously(std::chrono::nanoseconds duration) noexcept;

// Wall-clock time in seconds since the epoch, double precision.
double wallClockSeconds() noexcept;

}  // namespace quillo
