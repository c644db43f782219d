// Mixes a session's two mono tracks into one stereo AAC file: the system track on the left
// channel, the microphone track on the right, sample for sample, streamed in fixed chunks.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quillo::StereoEncoder {

// Writes `output` (replacing a file there) from the tracks at `mic` and `system`, either of
// which may be missing, and returns the mix's length in whole milliseconds; when the mix
// holds less than a millisecond, the length is `durationHint` seconds instead.
// Throws PlatformError when the old output cannot be removed or the mix cannot be written
// or completed, and CaptureError::encodeFailed() when neither track yields a frame.
int64_t encode(const std::filesystem::path& mic, const std::filesystem::path& system,
               const std::filesystem::path& output, double durationHint);

}  // namespace quillo::StereoEncoder
