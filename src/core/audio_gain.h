// The microphone's automatic gain: a decaying envelope of block peaks sets a gain that
// brings speech towards a steady level, and a hard clip keeps the result below full scale.
#pragma once

#include <cstdint>

namespace quillo {

class AutomaticGain {
public:
    static constexpr float kInitialRunningPeak = 0.04f;
    static constexpr float kDecayPerBlock = 0.982f;
    static constexpr float kSilenceThreshold = 0.004f;
    static constexpr float kTargetPeak = 0.42f;
    static constexpr float kMinimumGain = 2.4f;
    static constexpr float kMaximumGain = 14.0f;
    static constexpr float kClip = 0.95f;

    // Applies gain and clip to one block in place and returns the gain used. A block
    // without samples changes nothing (not even the envelope) and returns 1.
    float process(float* samples, uint32_t frames) noexcept;

    float runningPeak() const noexcept { return runningPeak_; }

private:
    // Touched only by the capture thread once capture runs; never reset.
    float runningPeak_ = kInitialRunningPeak;
};

}  // namespace quillo
