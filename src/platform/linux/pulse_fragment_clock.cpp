/*
 * Dates each fragment by the frames counted since an origin, which take() sets and then nudges
 * towards the reported moments.
 */
#include "platform/linux/pulse_fragment_clock.h"

#include <algorithm>

namespace quillo::pulse {

std::optional<RecordingClock::time_point> FragmentClock::take(size_t frames, RecordingClock::time_point reported,
                                                              RecordingClock::time_point) {
    // As much as a device's clock may drift, and a little more: 0.3 %.
    constexpr double kLargestSteer = 0.003;
    constexpr double kSteering = 0.05;  // of the difference, per fragment
    if (!origin_) {
        origin_ = reported;
        counted_ = 0;
    }
    RecordingClock::time_point at = *origin_ + durationOfFrames(counted_, rate_);
    const double off = std::chrono::duration<double>(reported - at).count();
    // 1920 frames at 48000 Hz allow 0.12 ms: a report 100 ms late asks for 5 ms and gets 0.12.
    const double limit = kLargestSteer * double(frames) / rate_;
    const auto steer = durationOf(std::clamp(off * kSteering, -limit, limit));
    *origin_ += steer;
    at += steer;
    counted_ += double(frames);
    return at;
}

// Before a stretch's first fragment this leaves no trace, as take() then zeroes the count.
void FragmentClock::skip(size_t frames, RecordingClock::time_point) { counted_ += double(frames); }

}  // namespace quillo::pulse
