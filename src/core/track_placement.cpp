#include "core/track_placement.h"

#include <algorithm>
#include <cmath>

namespace quillo {

TrackPlacement::Decision TrackPlacement::place(int64_t end, double position, uint32_t frames) noexcept {
    Decision decision;
    if (frames == 0) return decision;
    // Frames the track already holds beyond where this piece belongs (negative: a gap).
    const double error = double(end) - (position + drift_);
    const double tolerance = std::chrono::duration<double>(kTolerance).count() * rate_;
    // The first piece goes exactly where it belongs: both tracks start on the same frame.
    if (!placedAny_ || std::fabs(error) > tolerance) {
        const int64_t offBy = std::llround(error);
        if (offBy < 0) decision.silenceBefore = -offBy;
        else decision.skip = uint32_t(std::min<int64_t>(offBy, frames));
        placedAny_ = true;
        return decision;
    }
    // Within the tolerance: left alone, and taken as where the track's clock now stands.
    const double weight = 1.0 - std::exp(-double(frames) / (rate_ * std::chrono::duration<double>(kDriftSmoothing).count()));
    const double largestStep = kLargestDrift * double(frames);
    drift_ += std::clamp(weight * error, -largestStep, largestStep);
    return decision;
}

}  // namespace quillo
