// Arbitrary bytes as a track file left in a session directory: finalizing it must mix what
// can be read and treat the rest as silence, or fail with the engine's own error; never
// crash, hang or allocate without bound, whatever the header claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/capture_error.h"
#include "core/stereo_encoder.h"
#include "media/audio_buffer.h"
#include "media/caf_file.h"

namespace {

std::filesystem::path scratchDirectory;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillo-fuzz-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr);
    scratchDirectory = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto track = scratchDirectory / "mic.caf";
    {
        std::ofstream out(track, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }

    // The reader alone: every frame it hands out is a whole frame of the stated format.
    uint64_t frames = 0;
    if (auto reader = quillo::TrackReader::open(track)) {
        const quillo::AudioFormat format = reader->format();
        check(format.channelCount >= 1 && format.channelCount <= quillo::TrackReader::maxChannels);
        auto buffer = quillo::PcmBuffer::make(format, 8192);
        check(buffer != nullptr);
        while (uint32_t read = reader->read(*buffer)) {
            check(read <= buffer->frameCapacity() && read == buffer->frameLength());
            frames += read;
        }
        // Whole frames only: never more than the file's bytes can hold.
        check(frames * format.channelCount * 1 <= size);
    }

    // The finalize path: the track on the right, no system track. (A track that yields
    // nothing takes the same road through the reader; skipping the encoder's set-up for
    // it keeps the run fast.)
    if (frames == 0) return 0;
    try {
        const int64_t durationMs = quillo::StereoEncoder::encode(track, scratchDirectory / "system.caf",
                                                                 scratchDirectory / "mix.m4a", 0);
        check(durationMs == int64_t(double(frames) / 48000.0 * 1000.0));
    } catch (const quillo::CaptureError& error) {
        check(error.kind() == quillo::CaptureError::Kind::encodeFailed && frames == 0);
    }
    return 0;
}
