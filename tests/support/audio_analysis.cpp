/*
 * Decodes a whole audio file into float samples in memory and measures tones, levels and silence
 * in them. Most measures turn their stretch of seconds into frames with span; toneSpan steps
 * through quarter seconds and asks toneFrequency and rms about each. A file that fails to decode
 * comes back without channels, which the measures answer with 0 or nullopt. A WAV writer and a
 * shell call serve the fixtures.
 */
#include "support/audio_analysis.h"

#include <algorithm>
#include <cmath>
#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace quillo::test {

namespace {

// FFmpeg's free functions want the address of the pointer so they can null it. They get that of
// the deleter's own copy, since unique_ptr drops its pointer anyway.
template <typename T, void (*free)(T**)>
struct FreedBy {
    void operator()(T* pointer) const { free(&pointer); }
};
using Input = std::unique_ptr<AVFormatContext, FreedBy<AVFormatContext, avformat_close_input>>;
using Decoder = std::unique_ptr<AVCodecContext, FreedBy<AVCodecContext, avcodec_free_context>>;
using Packet = std::unique_ptr<AVPacket, FreedBy<AVPacket, av_packet_free>>;
using Frame = std::unique_ptr<AVFrame, FreedBy<AVFrame, av_frame_free>>;
using Converter = std::unique_ptr<SwrContext, FreedBy<SwrContext, swr_free>>;

}  // namespace

// FFmpeg's own demuxers and decoders in this process, as its command-line tool uses them
// (a tool of its own per file would load a few hundred libraries each time).
DecodedAudio decodeAudio(const std::filesystem::path& file) {
    DecodedAudio audio;
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);  // as the tool's "-v error"
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, file.c_str(), nullptr, nullptr) < 0) return audio;
    const Input input(opened);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return audio;
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) return audio;
    const Decoder decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar) < 0) return audio;
    decoder->pkt_timebase = input->streams[stream]->time_base;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return audio;
    const int channels = decoder->ch_layout.nb_channels;
    if (channels <= 0 || decoder->sample_rate <= 0) return audio;

    // Filled apart from the result and moved into it at the very end, so a failure halfway returns
    // empty audio, not a shortened recording.
    std::vector<std::vector<float>> samples(static_cast<size_t>(channels));
    Converter converter;
    const Frame frame(av_frame_alloc());
    const auto take = [&]() -> bool {
        if (frame->ch_layout.nb_channels != channels) return false;
        if (!converter) {
            SwrContext* made = nullptr;
            // Rate and layout are the same on both sides: only the sample format changes, to one
            // float plane per channel.
            if (swr_alloc_set_opts2(&made, &frame->ch_layout, AV_SAMPLE_FMT_FLTP, frame->sample_rate, &frame->ch_layout,
                                    AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr) < 0) {
                return false;
            }
            // Owned before swr_init, so it is freed if that fails.
            converter.reset(made);
            if (swr_init(converter.get()) < 0) return false;
        }
        std::vector<uint8_t*> planes(static_cast<size_t>(channels));
        // Each channel grows by the frame's length and its plane points at the new tail. The
        // pointer is taken after the resize, which may move the samples.
        for (size_t c = 0; c < planes.size(); ++c) {
            samples[c].resize(samples[c].size() + size_t(frame->nb_samples));
            planes[c] = reinterpret_cast<uint8_t*>(samples[c].data() + samples[c].size() - size_t(frame->nb_samples));
        }
        const int converted = swr_convert(converter.get(), planes.data(), frame->nb_samples,
                                          const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        if (converted < 0) return false;
        // Cuts off what the converter did not fill: 1000 samples out of 1024 drop the last 24.
        for (auto& channel : samples) channel.resize(channel.size() - size_t(frame->nb_samples - converted));
        return true;
    };
    // A packet can yield several frames or none, so the decoder is emptied after each. Any nonzero
    // code ends the loop, including the request for more input; only a frame that take refuses is
    // a failure.
    const auto receive = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            const bool taken = take();
            av_frame_unref(frame.get());
            if (!taken) return false;
        }
        return true;
    };
    const Packet packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        // A packet the decoder refuses is passed over, as the command-line tool does.
        const bool ours = packet->stream_index == stream;
        if (ours) avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (ours && !receive()) return audio;
    }
    // The null packet tells the decoder that the input is over, so frames it still holds come out
    // in the last receive.
    avcodec_send_packet(decoder.get(), nullptr);
    if (!receive()) return audio;
    audio.sampleRate = decoder->sample_rate;
    audio.channels = std::move(samples);
    return audio;
}

// Clamps both ends to the audio and never lets the last frame precede the first, so callers can
// subtract them unsigned. In one second at 48 kHz, 0.5 to 2 s becomes frames 24000 to 48000.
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

double longestSilence(const DecodedAudio& audio, size_t channel) {
    if (channel >= audio.channels.size() || audio.sampleRate <= 0) return 0;
    size_t quiet = 0, longest = 0;
    for (const float sample : audio.channels[channel]) {
        quiet = sample == 0.0f ? quiet + 1 : 0;
        longest = std::max(longest, quiet);
    }
    return double(longest) / audio.sampleRate;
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
        // Only a climb armed by an earlier dip counts, so a window that opens on a rising edge
        // misses that one. In a tenth of a second each crossing is worth 10 Hz.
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
    // A rest shorter than a window is left out: 18720 frames at 48 kHz make three windows of 4800,
    // and the last 4320 go unread.
    for (size_t at = first; at + window <= last; at += window) {
        rates.push_back(crossingRate(audio.channels[channel], at, at + window, audio.sampleRate));
    }
    // Puts just the middle value in its place, without a full sort. Of an even number it is the
    // upper middle one: index 2 of four.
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
    // The cosine and sine sums together make the result independent of phase. Over whole cycles a
    // sine of amplitude 0.5 in 4800 samples sums to 1200, and 2 * 1200 / 4800 gives 0.5 back.
    return 2 * std::hypot(real, imaginary) / double(count);
}

double typicalToneLevel(const float* samples, size_t count, int sampleRate, double frequency) {
    const size_t window = size_t(sampleRate) / 10;
    if (count < 2 * window) return toneLevel(samples, count, sampleRate, frequency);
    std::vector<double> levels;
    // Each window starts its reference phase afresh, so a small pitch error cannot add up: 1 Hz
    // off cancels a tone completely over a second, but costs under 2 % over a tenth.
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
    // Windows do not overlap, and a last partial one is skipped. Gaps are bridged: a tone heard in
    // 0.5 to 0.75 and again in 1.0 to 1.25 gives 0.5 to 1.25.
    for (double at = std::max(0.0, begin); at + kWindow <= end; at += kWindow) {
        // For 440 Hz this accepts 418 to 462. The level floor equals a sine of amplitude about
        // 0.028.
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
    // The RIFF size counts everything after its own field: 36 header bytes plus two per frame, so
    // 96036 for 48000 frames.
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
    // A shell that did not exit normally gives -1, which no exit code (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillo::test
