// PCM formats and buffers: the small value types every track, capture source and the
// encoder exchange. Deinterleaved (one plane per channel), 32-bit float or 16-bit integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillo {

enum class SampleType { float32, int16 };

struct AudioFormat {
    double sampleRate = 0;
    uint32_t channelCount = 0;
    SampleType sampleType = SampleType::float32;

    // Deinterleaved 32-bit float at the given rate and channel count.
    static AudioFormat standard(double sampleRate, uint32_t channelCount) {
        return AudioFormat{sampleRate, channelCount, SampleType::float32};
    }
    size_t bytesPerSample() const { return sampleType == SampleType::float32 ? 4 : 2; }
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// One block of audio. Storage is a single allocation holding every plane.
class PcmBuffer {
public:
    // Silence until written; nullptr when the format is unusable (no channels) or memory
    // cannot be had.
    static std::unique_ptr<PcmBuffer> make(const AudioFormat& format, uint32_t frameCapacity) noexcept;

    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return frameCapacity_; }
    uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t frames) { frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_; }

    // One plane per channel; nullptr when the buffer holds the other sample type or the
    // channel does not exist.
    float* floatChannel(uint32_t channel);
    const float* floatChannel(uint32_t channel) const;
    int16_t* int16Channel(uint32_t channel);
    const int16_t* int16Channel(uint32_t channel) const;

private:
    PcmBuffer(const AudioFormat& format, uint32_t capacity, std::unique_ptr<std::byte[]> storage)
        : format_(format), frameCapacity_(capacity), storage_(std::move(storage)) {}
    std::byte* plane(uint32_t channel) const;

    AudioFormat format_;
    uint32_t frameCapacity_;
    uint32_t frameLength_ = 0;
    std::unique_ptr<std::byte[]> storage_;
};

// Level convention shared by every capture source: the largest absolute sample value over
// all channels and frames; 16-bit samples are divided by 32 767; 0 for an empty block.
float peakOf(const PcmBuffer& buffer);

}  // namespace quillo
