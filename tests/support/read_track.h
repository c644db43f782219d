// A track file read back in process through the engine's own reader: much quicker than
// decoding through the ffmpeg tool, for unit tests that check what a source wrote.
#pragma once

#include <filesystem>

#include "support/audio_analysis.h"

namespace quillo::test {

// Every channel as float samples at the file's rate; empty when the file cannot be read.
DecodedAudio readTrack(const std::filesystem::path& file);

}  // namespace quillo::test
