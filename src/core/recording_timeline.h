// The clock both tracks of a recording are placed on: it starts with the first frame any
// source captured and leaves out the time spent paused. A source's first block (and a source
// that takes over a track) is written where the frame it starts with was captured on this
// line, so that a sound heard by the microphone and played by the system at one moment lands
// at one place in both tracks, whichever source woke first.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/dispatch/continuous_clock.h"

namespace quillo {

class RecordingTimeline {
public:
    // Starts at the first moment placed.
    RecordingTimeline() noexcept = default;
    explicit RecordingTimeline(ContinuousClock::time_point origin) noexcept : origin_(ticks(origin)) {}

    // Pauses and resumes run on the control thread; place() may run on any capture thread.
    void pause(ContinuousClock::time_point at) noexcept;
    void resume(ContinuousClock::time_point at) noexcept;

    // Frames at `rate` of recorded (not paused) time from the origin to `moment`, which
    // becomes the origin when there is none yet; negative for a moment before the origin.
    // The moment is taken to follow every pause that has ended, as a block just captured does.
    int64_t place(ContinuousClock::time_point moment, double rate) noexcept;

private:
    static constexpr int64_t kNoOrigin = std::numeric_limits<int64_t>::min();
    static int64_t ticks(ContinuousClock::time_point moment) noexcept { return moment.time_since_epoch().count(); }

    std::atomic<int64_t> origin_{kNoOrigin};
    std::atomic<int64_t> pausedBefore_{0};  // nanoseconds of the pauses that ended after the origin
    std::atomic<int64_t> pausedSince_{0};   // start of the running pause; 0: none
};

}  // namespace quillo
