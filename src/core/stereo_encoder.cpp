#include "core/stereo_encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "core/capture_error.h"
#include "media/aac_file_writer.h"
#include "media/audio_buffer.h"
#include "media/caf_file.h"

namespace quillo::StereoEncoder {

namespace {

constexpr double mixSampleRate = 48000;

// One input track as the mix reads it: the reader, a buffer in the reader's own format,
// and the chunk of mono samples made from it. A track without a reader is silent.
struct Track {
    std::unique_ptr<TrackReader> reader;
    std::unique_ptr<PcmBuffer> samples;
    std::vector<float> mono;
};

Track open(const std::filesystem::path& location) {
    Track track;
    std::error_code error;
    if (!std::filesystem::exists(location, error)) return track;
    const uintmax_t size = std::filesystem::file_size(location, error);
    if (error || size <= kLargestUnusableTrack) return track;
    auto reader = TrackReader::open(location);
    if (!reader) return track;
    track.samples = PcmBuffer::make(reader->format(), kChunkFrames);
    if (!track.samples) return track;
    track.mono.resize(kChunkFrames);
    track.reader = std::move(reader);
    return track;
}

// The next chunk of at most kChunkFrames frames, mixed down to the mean of the track's
// channels, in track.mono; returns its length, 0 when nothing (more) could be read.
uint32_t read(Track& track) {
    if (!track.reader) return 0;
    PcmBuffer& samples = *track.samples;
    const uint32_t frames = track.reader->read(samples);
    const uint32_t channels = samples.format().channelCount;
    if (frames == 0 || channels == 0) return 0;
    float* mono = track.mono.data();
    if (samples.floatChannel(0)) {
        std::fill_n(mono, frames, 0.0f);
        for (uint32_t c = 0; c < channels; ++c) {
            const float* plane = samples.floatChannel(c);
            for (uint32_t i = 0; i < frames; ++i) mono[i] += plane[i];
        }
    } else if (samples.int16Channel(0)) {
        std::fill_n(mono, frames, 0.0f);
        for (uint32_t c = 0; c < channels; ++c) {
            const int16_t* plane = samples.int16Channel(c);
            for (uint32_t i = 0; i < frames; ++i) mono[i] += float(plane[i]) / 32767.0f;
        }
    } else {
        return 0;
    }
    if (channels > 1) {
        const float count = float(channels);
        for (uint32_t i = 0; i < frames; ++i) mono[i] /= count;
    }
    return frames;
}

// Copies `frames` samples of `source` into `target`, then silence up to `length`.
void fillChannel(float* target, const std::vector<float>& source, uint32_t frames, uint32_t length) {
    std::copy_n(source.data(), frames, target);
    std::fill(target + frames, target + length, 0.0f);
}

int64_t millisecondsFromSeconds(double seconds) {
    const double milliseconds = std::trunc(seconds * 1000.0);
    if (!std::isfinite(milliseconds)) return 0;
    return int64_t(std::clamp(milliseconds, double(std::numeric_limits<int64_t>::min()),
                              double(std::numeric_limits<int64_t>::max() / 2)));
}

}  // namespace

int64_t encode(const std::filesystem::path& mic, const std::filesystem::path& system,
               const std::filesystem::path& output, double durationHint) {
    std::error_code error;
    if (std::filesystem::exists(output, error)) {
        std::filesystem::remove(output, error);
        if (error) throw PlatformError(error.message());
    }

    Track micTrack = open(mic);
    Track systemTrack = open(system);
    auto writer = AacFileWriter::create(output);

    int64_t total = 0;
    if (auto mix = PcmBuffer::make(AacFileWriter::inputFormat(), kChunkFrames)) {
        for (;;) {
            // Both tracks advance one chunk per pass, so they stay aligned from their
            // first samples; a track that has ended is silence from then on.
            const uint32_t micFrames = read(micTrack);
            const uint32_t systemFrames = read(systemTrack);
            const uint32_t frames = std::max(micFrames, systemFrames);
            if (frames == 0) break;
            mix->setFrameLength(frames);
            fillChannel(mix->floatChannel(0), systemTrack.mono, systemFrames, frames);
            fillChannel(mix->floatChannel(1), micTrack.mono, micFrames, frames);
            writer->write(*mix);
            total += frames;
        }
    }

    if (total == 0) {
        // Nothing to complete: the empty file stays, and the failure is the recording's.
        try {
            writer->finish();
        } catch (const PlatformError&) {
        }
        throw CaptureError::encodeFailed();
    }
    writer->finish();
    return durationMs(total, durationHint);
}

int64_t durationMs(int64_t frames, double durationHint) {
    const double duration = std::trunc(double(frames) / mixSampleRate * 1000.0);
    if (duration <= 0) return millisecondsFromSeconds(durationHint);
    return int64_t(duration);
}

}  // namespace quillo::StereoEncoder
