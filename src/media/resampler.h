// Rate and channel conversion of deinterleaved float blocks to a fixed output format
// (libswresample behind it). Used on capture threads: after construction, convert()
// allocates nothing but what the caller asks for.
#pragma once

#include <cstdint>
#include <memory>

#include "media/audio_buffer.h"

namespace quillo {

class Resampler {
public:
    // Whether the conversion's rate can be steered while it runs (setRateCorrection). A
    // steerable converter resamples even between equal rates, so that steering it later
    // needs neither a new filter nor an allocation.
    enum class Rate { fixed, steerable };

    // nullptr when the pair of formats cannot be converted.
    static std::unique_ptr<Resampler> make(const AudioFormat& input, const AudioFormat& output, Rate rate = Rate::fixed);
    ~Resampler();
    // Converts `input` (in the input format) into `output` (in the output format), setting its
    // frameLength to the frames produced (possibly 0 while the converter fills). Returns false
    // on a conversion error.
    bool convert(const PcmBuffer& input, PcmBuffer& output) noexcept;
    // Takes more of what earlier input left inside the converter, without new input and
    // without ending the stream: for an output that was filled to its capacity.
    bool convertHeld(PcmBuffer& output) noexcept;
    // Makes `correction` more frames of output per frame (negative: fewer), e.g. 0.0001 for
    // a hundred parts per million, for the next ten seconds of output: a correction that is
    // to last is set again within that. Only for a steerable converter.
    bool setRateCorrection(double correction) noexcept;
    // Seconds of input the converter holds that have not come out yet: the first frame of
    // the next output was taken in this long before the next input's first frame.
    double heldSeconds() const noexcept;
    // Frames of output that `inputFrames` frames of input can produce at most.
    uint32_t maxOutputFrames(uint32_t inputFrames) const noexcept;

private:
    Resampler() = default;
    bool run(const uint8_t* const* inputPlanes, uint32_t inputFrames, PcmBuffer& output) noexcept;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillo
