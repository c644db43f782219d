// The clock a recording is timed on: it stops while the machine sleeps, as the sound server
// and its devices do, so that a suspend adds nothing to a track. On Linux it is
// CLOCK_MONOTONIC, the clock PipeWire times its graph cycles with and PulseAudio its
// fragments, so a backend's own timestamps are moments of this clock as they are.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace quillo {

struct RecordingClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<RecordingClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
    // A moment given in nanoseconds of CLOCK_MONOTONIC, as the sound servers give them.
    static time_point fromNanoseconds(int64_t nanoseconds) noexcept { return time_point(duration(nanoseconds)); }
};

// Seconds as a duration of the clock.
inline RecordingClock::duration durationOf(double seconds) noexcept {
    return std::chrono::duration_cast<RecordingClock::duration>(std::chrono::duration<double>(seconds));
}
// The time `frames` frames at `rate` last.
inline RecordingClock::duration durationOfFrames(double frames, double rate) noexcept { return durationOf(frames / rate); }

// A moment shared with capture threads: one atomic count of nanoseconds, so a capture
// thread publishes it without a lock and a reader always sees a whole value. Starts in the
// distant past (time_point::min()).
class AtomicMoment {
public:
    void store(RecordingClock::time_point moment) noexcept {
        nanoseconds_.store(moment.time_since_epoch().count(), std::memory_order_relaxed);
    }
    RecordingClock::time_point load() const noexcept {
        return RecordingClock::time_point(RecordingClock::duration(nanoseconds_.load(std::memory_order_relaxed)));
    }

private:
    static_assert(std::atomic<int64_t>::is_always_lock_free);
    std::atomic<int64_t> nanoseconds_{std::numeric_limits<int64_t>::min()};
};

}  // namespace quillo
