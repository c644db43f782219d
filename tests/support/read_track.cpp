/*
 * Decodes a whole track block by block into one growing float vector per channel, bringing 16-bit
 * samples to the same scale as float ones.
 */
#include "support/read_track.h"

#include "media/caf_file.h"

namespace quillo::test {

DecodedAudio readTrack(const std::filesystem::path& file) {
    DecodedAudio audio;
    const std::unique_ptr<TrackReader> reader = TrackReader::open(file);
    if (!reader) return audio;
    const AudioFormat format = reader->format();
    const std::unique_ptr<PcmBuffer> block = PcmBuffer::make(format, 4096);
    if (!block) return audio;
    audio.sampleRate = int(format.sampleRate);
    audio.channels.resize(format.channelCount);
    // A count of zero ends the loop. Only the first `frames` samples of a block are taken, as it
    // may be partly filled.
    while (const uint32_t frames = reader->read(*block)) {
        for (uint32_t c = 0; c < format.channelCount; ++c) {
            if (const float* samples = block->floatChannel(c)) {
                audio.channels[c].insert(audio.channels[c].end(), samples, samples + frames);
            } else if (const int16_t* samples = block->int16Channel(c)) {
                // Maps -32768 to -1.0 and 16384 to 0.5; the highest value, 32767, stays just below
                // 1.
                for (uint32_t i = 0; i < frames; ++i) audio.channels[c].push_back(float(samples[i]) / 32768.0f);
            }
        }
    }
    return audio;
}

}  // namespace quillo::test
