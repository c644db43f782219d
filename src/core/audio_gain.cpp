#include "core/audio_gain.h"

#include <algorithm>
#include <cmath>

namespace quillo {

float AutomaticGain::process(float* samples, uint32_t frames) noexcept {
    if (samples == nullptr || frames == 0) return 1.0f;

    float blockPeak = 0;
    for (uint32_t i = 0; i < frames; ++i) blockPeak = std::max(blockPeak, std::fabs(samples[i]));

    // The decay is per block whatever its length, so the block size sets the release time.
    runningPeak_ = std::max(runningPeak_ * kDecayPerBlock, blockPeak);
    const float gain = runningPeak_ <= kSilenceThreshold
                           ? kMaximumGain
                           : std::clamp(kTargetPeak / runningPeak_, kMinimumGain, kMaximumGain);

    for (uint32_t i = 0; i < frames; ++i) samples[i] = std::clamp(samples[i] * gain, -kClip, kClip);
    return gain;
}

}  // namespace quillo
