#include "platform/linux/pulse/fragment_clock.h"

#include <algorithm>

namespace quillo::pulse {

std::optional<RecordingClock::time_point> FragmentClock::take(size_t frames, RecordingClock::time_point reported,
                                                              RecordingClock::time_point arrivedAt) {
    // As much as a device's clock may drift, and a little more: 0.3 %.
    constexpr double kLargestSteer = 0.003;
    constexpr double kSteering = 0.05;  // of the difference, per fragment
    if (origin_ && lostTime(frames, reported, arrivedAt)) {
        restart();
        return std::nullopt;
    }
    if (!origin_) {
        origin_ = reported;
        counted_ = 0;
        disagreeingFor_ = RecordingClock::duration::zero();
    }
    lastArrival_ = arrivedAt;
    RecordingClock::time_point at = *origin_ + durationOfFrames(counted_, rate_);
    const double off = std::chrono::duration<double>(reported - at).count();
    const double limit = kLargestSteer * double(frames) / rate_;
    const auto steer = durationOf(std::clamp(off * kSteering, -limit, limit));
    *origin_ += steer;
    at += steer;
    counted_ += double(frames);
    return at;
}

void FragmentClock::skip(size_t frames, RecordingClock::time_point arrivedAt) {
    counted_ += double(frames);
    lastArrival_ = arrivedAt;
}

bool FragmentClock::lostTime(size_t frames, RecordingClock::time_point reported, RecordingClock::time_point arrivedAt) {
    const auto sinceLast = arrivedAt - lastArrival_;
    if (sinceLast > kStalledFragments * fragmentLength_) return true;
    // A fragment that comes right on the heels of the one before belongs to a burst: the
    // stream catches up on what the server held back, and the reports, which count that as
    // latency measured before the burst began, lag behind it. Only fragments that come in
    // step with the sound are measured against them.
    if (sinceLast < durationOfFrames(double(frames), rate_) / 2) return false;
    const auto off = reported - (*origin_ + durationOfFrames(counted_, rate_));
    if (off > kLargestDisagreement || -off > kLargestDisagreement) {
        disagreeingFor_ += durationOfFrames(double(frames), rate_);
    } else {
        disagreeingFor_ = RecordingClock::duration::zero();
    }
    return disagreeingFor_ >= kDisagreeingFragments * fragmentLength_;
}

}  // namespace quillo::pulse
