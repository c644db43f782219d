#include "core/recording_timeline.h"

#include <algorithm>
#include <cmath>

namespace quillo {

void RecordingTimeline::pause(ContinuousClock::time_point at) noexcept {
    if (pausedSince_.load(std::memory_order_relaxed) == 0) pausedSince_.store(ticks(at), std::memory_order_release);
}

void RecordingTimeline::resume(ContinuousClock::time_point at) noexcept {
    const int64_t since = pausedSince_.load(std::memory_order_acquire);
    if (since == 0) return;
    // A pause before anything was captured is not on the line at all.
    if (origin_.load(std::memory_order_acquire) != kNoOrigin) {
        pausedBefore_.fetch_add(std::max<int64_t>(0, ticks(at) - since), std::memory_order_release);
    }
    // A reader between these two stores counts this pause twice: at worst one block placed
    // in the very nanoseconds of a resume starts early by the pause, which a writer clips.
    pausedSince_.store(0, std::memory_order_release);
}

int64_t RecordingTimeline::place(ContinuousClock::time_point moment, double rate) noexcept {
    const int64_t at = ticks(moment);
    int64_t origin = kNoOrigin;
    if (origin_.compare_exchange_strong(origin, at, std::memory_order_acq_rel)) return 0;
    const int64_t since = pausedSince_.load(std::memory_order_acquire);
    int64_t paused = pausedBefore_.load(std::memory_order_acquire);
    if (since != 0 && at > since) paused += at - std::max(since, origin);
    return std::llround(double(at - origin - paused) * 1e-9 * rate);
}

}  // namespace quillo
