/*
 * Keeps pauses as a list whose last entry may be open, and turns a moment into recorded time by
 * subtracting the pauses between the origin and it. One mutex guards origin and list; the private
 * helpers expect it held, since locking it again would deadlock.
 */
#include "core/recording_timeline.h"

#include <algorithm>

namespace quillo {

void RecordingTimeline::pause(RecordingClock::time_point at) {
    std::lock_guard lock(lock_);
    if (!pauses_.empty() && !pauses_.back().end) return;
    pauses_.push_back(Pause{at, std::nullopt});
}

void RecordingTimeline::resume(RecordingClock::time_point at) {
    std::lock_guard lock(lock_);
    if (pauses_.empty() || pauses_.back().end) return;
    // A resume stamped before its pause leaves an empty pause, not a negative one.
    pauses_.back().end = std::max(at, pauses_.back().begin);
}

std::optional<double> RecordingTimeline::position(RecordingClock::time_point moment, double rate) const {
    std::lock_guard lock(lock_);
    if (!origin_) return std::nullopt;
    return std::chrono::duration<double>(recordedUntil(moment)).count() * rate;
}

RecordingClock::time_point RecordingTimeline::originFor(RecordingClock::time_point moment) {
    if (!origin_) origin_ = moment;
    return *origin_;
}

RecordingClock::duration RecordingTimeline::recordedUntil(RecordingClock::time_point moment) const {
    const RecordingClock::time_point origin = *origin_;
    if (moment <= origin) return moment - origin;
    RecordingClock::duration paused{0};
    // Only the pauses between the origin and the moment count; a pause before anything
    // was captured is not on the line at all.
    for (const Pause& pause : pauses_) {
        const auto begin = std::max(pause.begin, origin);
        // An open pause counts up to the moment. With origin 0 s and a pause from 2 s to 5 s, 4 s
        // gives 2 s and 6 s gives 3 s.
        const auto end = std::min(pause.end.value_or(moment), moment);
        if (end > begin) paused += end - begin;
    }
    return moment - origin - paused;
}

}  // namespace quillo
