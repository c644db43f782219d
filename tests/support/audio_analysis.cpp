#include "support/audio_analysis.h"

#include <algorithm>
#include <cmath>
#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace quillo::test {

namespace {

std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    for (char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

std::string capture(const std::string& commandLine) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(commandLine.c_str(), "r"), pclose);
    std::string text;
    if (!pipe) return text;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) text.append(chunk, n);
    return text;
}

}  // namespace

DecodedAudio decodeAudio(const std::filesystem::path& file) {
    DecodedAudio audio;
    const std::string probe = capture("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels "
                                      "-of csv=p=0 " + quoted(file));
    int rate = 0, channels = 0;
    if (sscanf(probe.c_str(), "%d,%d", &rate, &channels) != 2 || rate <= 0 || channels <= 0) return audio;
    const std::string samples = capture("ffmpeg -v error -i " + quoted(file) + " -f f32le -acodec pcm_f32le -");
    const size_t frames = samples.size() / sizeof(float) / size_t(channels);
    audio.sampleRate = rate;
    audio.channels.assign(size_t(channels), std::vector<float>(frames));
    const float* interleaved = reinterpret_cast<const float*>(samples.data());
    for (size_t i = 0; i < frames; ++i) {
        for (size_t c = 0; c < size_t(channels); ++c) audio.channels[c][i] = interleaved[i * size_t(channels) + c];
    }
    return audio;
}

static std::pair<size_t, size_t> span(const DecodedAudio& audio, double begin, double end) {
    const size_t first = std::min(audio.frames(), size_t(std::max(0.0, begin) * audio.sampleRate));
    const size_t last = std::min(audio.frames(), size_t(std::max(0.0, end) * audio.sampleRate));
    return {first, std::max(first, last)};
}

double rms(const DecodedAudio& audio, size_t channel, double begin, double end) {
    const auto [first, last] = span(audio, begin, end);
    if (channel >= audio.channels.size() || last == first) return 0;
    double sum = 0;
    for (size_t i = first; i < last; ++i) sum += double(audio.channels[channel][i]) * audio.channels[channel][i];
    return std::sqrt(sum / double(last - first));
}

namespace {

// Rising zero crossings per second over [first, last), with a little hysteresis, so that the
// codec's noise in silence counts for nothing: a crossing is a climb from below -threshold
// to above +threshold.
double crossingRate(const std::vector<float>& samples, size_t first, size_t last, int sampleRate) {
    constexpr float kThreshold = 0.005f;
    size_t crossings = 0;
    bool below = false;
    for (size_t i = first; i < last; ++i) {
        if (samples[i] < -kThreshold) below = true;
        if (below && samples[i] > kThreshold) {
            ++crossings;
            below = false;
        }
    }
    return double(crossings) / (double(last - first) / sampleRate);
}

}  // namespace

double toneFrequency(const DecodedAudio& audio, size_t channel, double begin, double end) {
    const auto [first, last] = span(audio, begin, end);
    if (channel >= audio.channels.size() || last - first < 2) return 0;
    // The typical tenth of a second (the median): a player that missed a deadline on a busy
    // machine leaves a click, whose extra crossings must not read as another pitch.
    const size_t window = size_t(audio.sampleRate) / 10;
    if (last - first < 2 * window) return crossingRate(audio.channels[channel], first, last, audio.sampleRate);
    std::vector<double> rates;
    for (size_t at = first; at + window <= last; at += window) {
        rates.push_back(crossingRate(audio.channels[channel], at, at + window, audio.sampleRate));
    }
    std::nth_element(rates.begin(), rates.begin() + std::ptrdiff_t(rates.size() / 2), rates.end());
    return rates[rates.size() / 2];
}

double toneLevel(const float* samples, size_t count, int sampleRate, double frequency) {
    if (count == 0 || sampleRate <= 0) return 0;
    double real = 0, imaginary = 0;
    const double step = 2 * M_PI * frequency / sampleRate;
    for (size_t i = 0; i < count; ++i) {
        real += samples[i] * std::cos(step * double(i));
        imaginary += samples[i] * std::sin(step * double(i));
    }
    return 2 * std::hypot(real, imaginary) / double(count);
}

double typicalToneLevel(const float* samples, size_t count, int sampleRate, double frequency) {
    const size_t window = size_t(sampleRate) / 10;
    if (count < 2 * window) return toneLevel(samples, count, sampleRate, frequency);
    std::vector<double> levels;
    for (size_t at = 0; at + window <= count; at += window) levels.push_back(toneLevel(samples + at, window, sampleRate, frequency));
    std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

double toneLevel(const DecodedAudio& audio, size_t channel, double frequency, double begin, double end) {
    const auto [first, last] = span(audio, begin, end);
    if (channel >= audio.channels.size()) return 0;
    return typicalToneLevel(audio.channels[channel].data() + first, last - first, audio.sampleRate, frequency);
}

std::optional<std::pair<double, double>> toneSpan(const DecodedAudio& audio, size_t channel, double frequency,
                                                  double begin, double end) {
    constexpr double kWindow = 0.25;
    end = std::min(end, audio.seconds());
    std::optional<std::pair<double, double>> heard;
    for (double at = std::max(0.0, begin); at + kWindow <= end; at += kWindow) {
        const bool hasTone = std::fabs(toneFrequency(audio, channel, at, at + kWindow) - frequency) <= frequency * 0.05 &&
                             rms(audio, channel, at, at + kWindow) > 0.02;
        if (!hasTone) continue;
        if (!heard) heard.emplace(at, at + kWindow);
        heard->second = at + kWindow;
    }
    return heard;
}

void writeToneWav(const std::filesystem::path& file, double frequency, double seconds, int rate, double amplitude) {
    const uint32_t frames = uint32_t(seconds * rate);
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(uint32_t(rate));
    u32(uint32_t(rate) * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        u16(uint16_t(int16_t(std::lround(amplitude * 32767 * std::sin(2 * M_PI * frequency * i / rate)))));
    }
}

int run(const std::string& commandLine) {
    const int status = std::system(commandLine.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillo::test
