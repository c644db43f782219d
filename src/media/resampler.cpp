#include "media/resampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <climits>
#include <vector>

#include "media/ffmpeg_support.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace quillo {

namespace {

constexpr uint32_t maxChannels = 64;  // libswresample's own limit (SWR_CH_MAX)

struct FreeResampler {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

AVSampleFormat planarFormatOf(const AudioFormat& format) {
    return format.sampleType == SampleType::float32 ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16P;
}

bool usable(const AudioFormat& format) {
    return format.channelCount >= 1 && format.channelCount <= maxChannels && format.sampleRate >= 1 &&
           format.sampleRate <= INT_MAX && format.sampleRate == std::floor(format.sampleRate);
}

}  // namespace

struct Resampler::Impl {
    AudioFormat input;
    AudioFormat output;
    std::unique_ptr<SwrContext, FreeResampler> context;
};

namespace {
// The stretch of output a rate correction is spread over: long, so that a correction of a
// few parts per million is still a whole number of frames. Once it is out, the converter
// goes back to the plain rate.
constexpr int kCorrectionDistance = 10 * 48000;
}  // namespace

std::unique_ptr<Resampler> Resampler::make(const AudioFormat& input, const AudioFormat& output, Rate rate) {
    if (!usable(input) || !usable(output)) return nullptr;
    ffmpeg::keepQuiet();
    AVChannelLayout inputLayout{}, outputLayout{};
    av_channel_layout_default(&inputLayout, int(input.channelCount));
    av_channel_layout_default(&outputLayout, int(output.channelCount));
    SwrContext* raw = nullptr;
    int result = swr_alloc_set_opts2(&raw, &outputLayout, planarFormatOf(output), int(output.sampleRate), &inputLayout,
                                     planarFormatOf(input), int(input.sampleRate), 0, nullptr);
    std::unique_ptr<SwrContext, FreeResampler> context(raw);
    av_channel_layout_uninit(&inputLayout);
    av_channel_layout_uninit(&outputLayout);
    if (result < 0 || !context) return nullptr;

    // Folding several channels into one takes their mean, whatever their positions:
    // the default matrix would weigh channels by their place in a speaker layout.
    if (output.channelCount == 1 && input.channelCount > 1) {
        std::vector<double> matrix(input.channelCount, 1.0 / input.channelCount);
        if (swr_set_matrix(context.get(), matrix.data(), int(input.channelCount)) < 0) return nullptr;
    }
    if (rate == Rate::steerable && av_opt_set_int(context.get(), "flags", SWR_FLAG_RESAMPLE, 0) < 0) return nullptr;
    if (swr_init(context.get()) < 0) return nullptr;
    // The first correction rebuilds the filter bank at its finest phase resolution (an
    // allocation); done now, later corrections only change a step size.
    if (rate == Rate::steerable &&
        (swr_set_compensation(context.get(), 1, kCorrectionDistance) < 0 || swr_set_compensation(context.get(), 0, 0) < 0)) {
        return nullptr;
    }

    std::unique_ptr<Resampler> resampler(new Resampler());
    resampler->impl_ = std::make_unique<Impl>(Impl{input, output, std::move(context)});
    return resampler;
}

Resampler::~Resampler() = default;

bool Resampler::convert(const PcmBuffer& input, PcmBuffer& output) noexcept {
    Impl& impl = *impl_;
    output.setFrameLength(0);
    if (input.format() != impl.input) return false;
    if (input.frameLength() > uint32_t(INT_MAX)) return false;
    std::array<const uint8_t*, maxChannels> inputPlanes{};
    for (uint32_t c = 0; c < impl.input.channelCount; ++c) {
        inputPlanes[c] = impl.input.sampleType == SampleType::float32
                             ? reinterpret_cast<const uint8_t*>(input.floatChannel(c))
                             : reinterpret_cast<const uint8_t*>(input.int16Channel(c));
    }
    return run(inputPlanes.data(), input.frameLength(), output);
}

bool Resampler::convertHeld(PcmBuffer& output) noexcept {
    // Planes without samples: libswresample ends the stream only for no planes at all.
    std::array<const uint8_t*, maxChannels> noInput{};
    output.setFrameLength(0);
    return run(noInput.data(), 0, output);
}

bool Resampler::run(const uint8_t* const* inputPlanes, uint32_t inputFrames, PcmBuffer& output) noexcept {
    Impl& impl = *impl_;
    if (output.format() != impl.output || output.frameCapacity() > uint32_t(INT_MAX)) return false;
    std::array<uint8_t*, maxChannels> outputPlanes{};
    for (uint32_t c = 0; c < impl.output.channelCount; ++c) {
        outputPlanes[c] = impl.output.sampleType == SampleType::float32
                              ? reinterpret_cast<uint8_t*>(output.floatChannel(c))
                              : reinterpret_cast<uint8_t*>(output.int16Channel(c));
    }
    const int produced = swr_convert(impl.context.get(), outputPlanes.data(), int(output.frameCapacity()),
                                     const_cast<const uint8_t**>(inputPlanes), int(inputFrames));
    if (produced < 0) return false;
    output.setFrameLength(uint32_t(produced));
    return true;
}

bool Resampler::setRateCorrection(double correction) noexcept {
    if (!std::isfinite(correction)) return false;
    const int delta = int(std::lround(std::clamp(correction, -0.1, 0.1) * kCorrectionDistance));
    return swr_set_compensation(impl_->context.get(), delta, delta == 0 ? 0 : kCorrectionDistance) >= 0;
}

double Resampler::heldSeconds() const noexcept {
    const int64_t held = swr_get_delay(impl_->context.get(), 1'000'000'000);
    return held > 0 ? double(held) * 1e-9 : 0;
}

uint32_t Resampler::maxOutputFrames(uint32_t inputFrames) const noexcept {
    const int frames = swr_get_out_samples(impl_->context.get(), int(std::min<uint32_t>(inputFrames, INT_MAX / 2)));
    return frames > 0 ? uint32_t(frames) : 0;
}

}  // namespace quillo
