/*
 * Checks TrackReader against CAF files and Resampler against constant signals. Small helpers
 * assemble a CAF byte string field by field, so a case can break one field and leave the others
 * intact; the bytes go to a scratch file, TrackReader::open accepts or refuses it, and framesIn
 * drains an accepted reader. A second reader test has ffmpeg write the files and compares samples
 * with a separate decode. The resampler test feeds the same block repeatedly and judges total
 * length and settled value.
 */
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/caf_file.h"
#include "media/resampler.h"
#include "support/audio_analysis.h"
#include "support/scratch_directory.h"

namespace quillo {
namespace {

// Big-endian fields of a CAF file built by hand.
std::string be32(uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}
std::string be64(uint64_t value) { return be32(uint32_t(value >> 32)) + be32(uint32_t(value)); }
// `size` is written as given and not compared with `body`, so a case can state a length that is
// negative, unknown or larger than what follows.
std::string chunk(const char* type, int64_t size, const std::string& body = {}) {
    return std::string(type, 4) + be64(uint64_t(size)) + body;
}

// The defaults describe mono float PCM whose packet is one 4-byte frame. Designated initializers
// in the cases must follow this declaration order.
struct Description {
    const char* format = "lpcm";
    uint32_t flags = 3;  // float, little-endian
    uint32_t bytesPerPacket = 4;
    uint32_t framesPerPacket = 1;
    uint32_t channels = 1;
    uint32_t bits = 32;
};

std::string header(const Description& d = {}) {
    double rate = 48000;
    uint64_t rateBits;
    // Copies the bit pattern of the double so that be64 can write it; a cast would convert the
    // value to an integer instead.
    std::memcpy(&rateBits, &rate, sizeof rate);
    // The explicit length 8 keeps the NUL bytes, which would otherwise end the literal. The desc
    // body adds up to the stated 32 bytes: 8 for the rate, 4 for the format and five fields of 4.
    return std::string("caff\0\1\0\0", 8) +
           chunk("desc", 32, be64(rateBits) + std::string(d.format, 4) + be32(d.flags) + be32(d.bytesPerPacket) +
                                 be32(d.framesPerPacket) + be32(d.channels) + be32(d.bits));
}

// `frames` float samples of value 0.25, little-endian.
std::string floatSamples(size_t frames) {
    std::string bytes(frames * 4, '\0');
    const float value = 0.25f;
    for (size_t i = 0; i < frames; ++i) std::memcpy(bytes.data() + i * 4, &value, 4);
    return bytes;
}

// The four zero bytes ahead of the samples count towards the chunk size, hence `4 +` in the cases:
// 2500 frames make 4 + 10000 bytes. A size of -1 means unknown, with data up to the end of the
// file.
std::string dataChunk(int64_t size, const std::string& samples) { return chunk("data", size, be32(0) + samples); }

size_t framesIn(TrackReader& reader) {
    // Room for 1000 frames forces several reads of a 2500-frame track, so the joins between reads
    // are covered too.
    auto buffer = PcmBuffer::make(reader.format(), 1000);
    size_t total = 0;
    while (uint32_t frames = reader.read(*buffer)) {
        for (uint32_t i = 0; i < frames; ++i) EXPECT_EQ(buffer->floatChannel(0)[i], 0.25f);
        total += frames;
    }
    EXPECT_EQ(reader.read(*buffer), 0u);  // an ended track stays ended
    return total;
}

TEST(TrackReaderTest, ReadsToTheEndOfTheFileAndRefusesWhatIsNotAPcmTrack) {
    struct Case {
        const char* name;
        std::string bytes;
        int expectedFrames;  // -1: refused
    };
    const std::string samples = floatSamples(2500);
    // Refused cases keep the other fields consistent: 1000 channels come with a matching 4000
    // bytes per packet. In the partial frame case, 10002 bytes at 4 per frame give 2500 frames and
    // 2 bytes over.
    const Case cases[] = {
        {"sized data chunk", header() + dataChunk(4 + 10000, samples), 2500},
        {"data of unknown size", header() + dataChunk(-1, samples), 2500},
        {"partial trailing frame is dropped", header() + dataChunk(-1, samples + "\1\2"), 2500},
        {"data cut short of its stated size", header() + dataChunk(4 + 40000, samples), 2500},
        {"chunks after sized data", header() + dataChunk(4 + 10000, samples) + chunk("free", 3, "abc"), 2500},
        {"header only", header() + dataChunk(-1, ""), 0},
        {"not a CAF file", "RIFF" + std::string(200, '\0'), -1},
        {"no data chunk", header() + chunk("free", 0), -1},
        {"compressed", header({.format = "aac ", .bytesPerPacket = 0, .framesPerPacket = 1024}) + dataChunk(-1, samples), -1},
        {"too many channels", header({.bytesPerPacket = 4 * 1000, .channels = 1000}) + dataChunk(-1, samples), -1},
        {"packet table", header() + chunk("pakt", 24, be64(0x7fffffff) + std::string(16, '\0')) + dataChunk(-1, samples), -1},
        {"cookie larger than the file", header() + chunk("kuki", 1 << 30) + dataChunk(-1, samples), -1},
        {"endless information chunk", header() + chunk("info", 4, be32(0xffffffff)) + dataChunk(-1, samples), -1},
        {"chunk of negative size", header() + chunk("free", -5) + dataChunk(-1, samples), -1},
    };
    test::ScratchDirectory scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = scratch.path() / "track.caf";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // open() runs; trunc drops the previous case's bytes.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        auto reader = TrackReader::open(file);
        if (c.expectedFrames < 0) {
            EXPECT_EQ(reader, nullptr);
            continue;
        }
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->format(), AudioFormat::standard(48000, 1));
        EXPECT_EQ(framesIn(*reader), size_t(c.expectedFrames));
    }
}

TEST(TrackReaderTest, ReadsTracksOtherToolsWrite) {
    struct Case {
        const char* codec;
        int channels;
        AudioFormat format;
    };
    const Case cases[] = {
        {"pcm_f32le", 1, AudioFormat::standard(48000, 1)},
        {"pcm_s16le", 2, {48000, 2, SampleType::int16}},
        {"pcm_s24le", 1, AudioFormat::standard(48000, 1)},
        {"pcm_f32be", 6, AudioFormat::standard(48000, 6)},
    };
    test::ScratchDirectory scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        const auto file = scratch.path() / (std::string(c.codec) + ".caf");
        ASSERT_EQ(test::run("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.5 -ac " +
                            std::to_string(c.channels) + " -c:a " + c.codec + " '" + file.string() + "'"),
                  0);
        auto reader = TrackReader::open(file);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->format(), c.format);
        // Twice the 24000 frames that 0.5 s at 48 kHz holds, so a single read must return the
        // whole track.
        auto buffer = PcmBuffer::make(reader->format(), 48000);
        ASSERT_EQ(reader->read(*buffer), 24000u);
        // Sample for sample what ffmpeg itself decodes (which scales 16-bit by 1/32768).
        const test::DecodedAudio decoded = test::decodeAudio(file);
        ASSERT_EQ(decoded.channels.size(), size_t(c.channels));
        ASSERT_EQ(decoded.frames(), 24000u);
        for (int ch = 0; ch < c.channels; ++ch) {
            size_t mismatches = 0;
            for (uint32_t i = 0; i < 24000; ++i) {
                // floatChannel is null for an int16 buffer, which selects the scaled integer
                // instead. The tolerance of 1e-6 is far below one 16-bit step, about 3e-5.
                const float sample = buffer->floatChannel(ch) ? buffer->floatChannel(ch)[i]
                                                              : float(buffer->int16Channel(ch)[i]) / 32768.0f;
                mismatches += std::fabs(sample - decoded.channels[ch][i]) > 1e-6f;
            }
            EXPECT_EQ(mismatches, 0u) << "channel " << ch;
        }
    }
}

TEST(ResamplerTest, ConvertsBlocksToTheOutputRateAndChannelMean) {
    struct Case {
        const char* name;
        AudioFormat input;
        std::vector<float> channelValues;  // constant value per input channel
        float expected;
    };
    const AudioFormat output = AudioFormat::standard(48000, 1);
    // Expected values are the mean over the channels. The 16-bit values are raw samples: (3 * 8192
    // - 8192) / 4 = 4096, and 4096 / 32768 = 0.125.
    const Case cases[] = {
        {"44.1 kHz stereo", AudioFormat::standard(44100, 2), {0.8f, 0.2f}, 0.5f},
        {"48 kHz mono passes through", AudioFormat::standard(48000, 1), {0.3f}, 0.3f},
        {"16 kHz 16-bit quad", {16000, 4, SampleType::int16}, {8192, 8192, 8192, -8192}, 0.125f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto resampler = Resampler::make(c.input, output);
        ASSERT_NE(resampler, nullptr);
        auto block = PcmBuffer::make(c.input, 2048);
        block->setFrameLength(2048);
        for (uint32_t ch = 0; ch < c.input.channelCount; ++ch) {
            for (uint32_t i = 0; i < 2048; ++i) {
                if (float* plane = block->floatChannel(ch)) plane[i] = c.channelValues[ch];
                if (int16_t* plane = block->int16Channel(ch)) plane[i] = int16_t(c.channelValues[ch]);
            }
        }
        auto converted = PcmBuffer::make(output, resampler->maxOutputFrames(2048));
        size_t total = 0;
        float last = 0;
        for (int n = 0; n < 20; ++n) {
            ASSERT_TRUE(resampler->convert(*block, *converted));
            EXPECT_LE(converted->frameLength(), resampler->maxOutputFrames(2048));
            total += converted->frameLength();
            // A call may succeed without output, and frameLength() - 1 would then wrap around.
            // Judging the final sample gives the filter time to settle on the constant.
            if (converted->frameLength()) last = converted->floatChannel(0)[converted->frameLength() - 1];
        }
        // At 44.1 kHz, 40960 input frames become about 44582. The margin of 100 frames, about 2
        // ms, allows for what the filter still holds back.
        const double expectedTotal = 20 * 2048 * output.sampleRate / c.input.sampleRate;
        EXPECT_NEAR(double(total), expectedTotal, 100);
        EXPECT_NEAR(last, c.expected, 1e-3);
    }
    EXPECT_EQ(Resampler::make(AudioFormat::standard(0, 1), output), nullptr);
}

}  // namespace
}  // namespace quillo
