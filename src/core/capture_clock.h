// The "last buffer" timestamp the capture sources share with the session's timers: one
// atomic count of nanoseconds on the continuous clock, so a capture thread can publish it
// without a lock and a reader always sees a whole value.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/dispatch/continuous_clock.h"

namespace quillo {

class AtomicTimePoint {
public:
    // Starts in the distant past (time_point::min()).
    AtomicTimePoint() = default;

    void setNow() noexcept { nanoseconds_.store(ContinuousClock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    ContinuousClock::time_point load() const noexcept {
        return ContinuousClock::time_point(ContinuousClock::duration(nanoseconds_.load(std::memory_order_relaxed)));
    }

private:
    static_assert(std::atomic<int64_t>::is_always_lock_free);
    std::atomic<int64_t> nanoseconds_{std::numeric_limits<int64_t>::min()};
};

}  // namespace quillo
