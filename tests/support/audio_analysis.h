// Reading audio files back the way a listener would, through FFmpeg's decoders (not the
// engine's own reading), and the few measurements the tests make on them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace quillo::test {

struct DecodedAudio {
    int sampleRate = 0;
    std::vector<std::vector<float>> channels;  // one vector per channel
    size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
    double seconds() const { return sampleRate ? double(frames()) / sampleRate : 0; }
};

// Decodes any file ffmpeg reads to float samples at the file's own rate; empty on failure.
DecodedAudio decodeAudio(const std::filesystem::path& file);

// Root mean square over [begin, end) in seconds.
double rms(const DecodedAudio& audio, size_t channel, double begin, double end);
// The longest stretch of digital silence (samples exactly 0) in a channel, in seconds: where
// silence was put in.
double longestSilence(const DecodedAudio& audio, size_t channel = 0);
// Frequency of a tone over [begin, end) in seconds, from its rising zero crossings: the
// median of its tenths of a second (a stretch shorter than two tenths is taken whole).
double toneFrequency(const DecodedAudio& audio, size_t channel, double begin, double end);

// Amplitude of the sine at `frequency` in the samples (rate `sampleRate`), whatever else
// they hold: 0.5 for a tone of amplitude 0.5.
double toneLevel(const float* samples, size_t count, int sampleRate, double frequency);
// The same in the typical tenth of a second (the median; a stretch shorter than two tenths is
// taken whole): a pitch a fraction of a hertz off (a resampler still settling), or a click
// where a player or the graph missed a deadline on a busy machine, must not read as a weaker
// tone.
double typicalToneLevel(const float* samples, size_t count, int sampleRate, double frequency);
double toneLevel(const DecodedAudio& audio, size_t channel, double frequency, double begin, double end);

// Where a tone is heard: from the start of the first to the end of the last quarter second
// of [begin, end) whose frequency is within 5 % of `frequency` and whose level is clearly
// above silence; nullopt when no quarter second has it.
std::optional<std::pair<double, double>> toneSpan(const DecodedAudio& audio, size_t channel, double frequency,
                                                  double begin = 0, double end = 1e9);

// Writes a sine tone of `seconds` at `frequency` as a 16-bit WAV at `rate` Hz.
void writeToneWav(const std::filesystem::path& file, double frequency, double seconds, int rate = 48000,
                  double amplitude = 0.5);

// Runs a shell command line (test fixtures only); returns its exit status.
int run(const std::string& commandLine);

}  // namespace quillo::test
