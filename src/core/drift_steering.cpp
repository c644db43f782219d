#include "core/drift_steering.h"

#include <algorithm>
#include <cmath>

namespace quillo {

namespace {
// Critically damped at a radian a second: an offset is gone in a few seconds, a change of
// rate costs less than a millisecond on the way, and the jitter of single blocks (already
// smoothed by the track's drift) barely moves the rate.
constexpr double kNaturalFrequency = 1.0;  // radians per second
constexpr double kProportional = 2 * kNaturalFrequency;
constexpr double kIntegral = kNaturalFrequency * kNaturalFrequency;
}  // namespace

double DriftSteering::update(double aheadSeconds, double elapsedSeconds) noexcept {
    if (!std::isfinite(aheadSeconds) || !(elapsedSeconds > 0)) return correction_;
    // The integral alone never asks for more than the largest correction.
    const double integralLimit = kLargestCorrection / kIntegral;
    const double integral = std::clamp(integral_ + aheadSeconds * elapsedSeconds, -integralLimit, integralLimit);
    // While the correction is held at its limit the integral stands still: what it would
    // gather then is an offset the limit keeps from being taken out faster, not the devices'
    // difference in rate, and it would carry the track past its place once the offset is gone.
    if (std::fabs(kProportional * aheadSeconds + kIntegral * integral) <= kLargestCorrection) integral_ = integral;
    correction_ = std::clamp(-(kProportional * aheadSeconds + kIntegral * integral_), -kLargestCorrection, kLargestCorrection);
    return correction_;
}

}  // namespace quillo
