// Mixes a session's two mono tracks into one stereo AAC file: the system track on the left
// channel, the microphone track on the right, sample for sample, streamed in fixed chunks.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quillo::StereoEncoder {

// Frames read from each track per pass.
constexpr uint32_t kChunkFrames = 8192;
// A track file of this size or less holds no audio worth opening (a bare header): it is
// silent, as a missing one.
constexpr uintmax_t kLargestUnusableTrack = 64;

// Writes `output` (replacing a file there) from the tracks at `mic` and `system`, either of
// which may be missing, and returns the mix's length in whole milliseconds; when the mix
// holds less than a millisecond, the length is `durationHint` seconds instead.
// Throws PlatformError when the old output cannot be removed or the mix cannot be written
// or completed, and CaptureError::encodeFailed() when neither track yields a frame.
int64_t encode(const std::filesystem::path& mic, const std::filesystem::path& system,
               const std::filesystem::path& output, double durationHint);

// The length of a mix of `frames` frames at 48 kHz in whole milliseconds; `durationHint`
// seconds instead when that is less than one millisecond.
int64_t durationMs(int64_t frames, double durationHint);

}  // namespace quillo::StereoEncoder
