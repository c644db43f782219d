/*
 * Allocates sample blocks, hands out typed pointers into them and measures their peak level. The
 * typed accessors check the sample type, then plane() checks the channel and computes the address.
 * peakOf() relies on their null results to choose its float or integer path.
 */
#include "media/audio_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace quillo {

std::unique_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, uint32_t frameCapacity) noexcept {
    if (format.channelCount == 0) return nullptr;
    const size_t bytes = size_t(frameCapacity) * format.channelCount * format.bytesPerSample();
    // Zeroed: a new block is silence until written.
    std::unique_ptr<std::byte[]> storage(new (std::nothrow) std::byte[bytes ? bytes : 1]());
    if (!storage) return nullptr;
    // Plain new, because std::make_unique cannot reach the private constructor.
    return std::unique_ptr<PcmBuffer>(new (std::nothrow) PcmBuffer(format, frameCapacity, std::move(storage)));
}

std::byte* PcmBuffer::plane(uint32_t channel) const {
    if (channel >= format_.channelCount) return nullptr;
    // Planes are spaced by capacity, not frameLength, so changing the length moves no samples.
    // With 480 frames of stereo float, channel 1 starts at byte 1 * 480 * 4 = 1920.
    return storage_.get() + size_t(channel) * frameCapacity_ * format_.bytesPerSample();
}

float* PcmBuffer::floatChannel(uint32_t channel) {
    return format_.sampleType == SampleType::float32 ? reinterpret_cast<float*>(plane(channel)) : nullptr;
}
const float* PcmBuffer::floatChannel(uint32_t channel) const {
    return format_.sampleType == SampleType::float32 ? reinterpret_cast<const float*>(plane(channel)) : nullptr;
}
int16_t* PcmBuffer::int16Channel(uint32_t channel) {
    return format_.sampleType == SampleType::int16 ? reinterpret_cast<int16_t*>(plane(channel)) : nullptr;
}
const int16_t* PcmBuffer::int16Channel(uint32_t channel) const {
    return format_.sampleType == SampleType::int16 ? reinterpret_cast<const int16_t*>(plane(channel)) : nullptr;
}

float peakOf(const PcmBuffer& buffer) {
    const uint32_t frames = buffer.frameLength();
    float peak = 0;
    for (uint32_t c = 0; c < buffer.format().channelCount; ++c) {
        if (const float* samples = buffer.floatChannel(c)) {
            // fmax returns the other operand when one is NaN, so NaN samples do not affect the
            // peak. Float values above 1.0 are not clamped.
            for (uint32_t i = 0; i < frames; ++i) peak = std::fmax(peak, std::fabs(samples[i]));
        } else if (const int16_t* samples = buffer.int16Channel(c)) {
            int magnitude = 0;
            // -32768 counts as 32767: a full-scale sample reads 1.0 either way.
            for (uint32_t i = 0; i < frames; ++i) magnitude = std::max(magnitude, std::min(32767, std::abs(int(samples[i]))));
            // A largest magnitude of 16384 gives about 0.50002.
            peak = std::fmax(peak, float(magnitude) / 32767.0f);
        }
    }
    return peak;
}

}  // namespace quillo
