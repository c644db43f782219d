#include "core/stereo_encoder.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture_error.h"
#include "media/caf_file.h"
#include "support/audio_analysis.h"
#include "support/scratch_directory.h"

namespace quillo {
namespace {

using test::DecodedAudio;

constexpr double rate = 48000;

// A tone of `frames` frames, the same on every channel, scaled per channel by `gains`.
void writeTone(const std::filesystem::path& file, uint32_t frames, double frequency, std::vector<float> gains,
               SampleType type = SampleType::float32) {
    const AudioFormat format{rate, uint32_t(gains.size()), type};
    auto buffer = PcmBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    for (uint32_t c = 0; c < format.channelCount; ++c) {
        for (uint32_t i = 0; i < frames; ++i) {
            const double value = gains[c] * std::sin(2 * M_PI * frequency * i / rate);
            if (float* plane = buffer->floatChannel(c)) plane[i] = float(value);
            if (int16_t* plane = buffer->int16Channel(c)) plane[i] = int16_t(std::lround(value));
        }
    }
    auto writer = CafFileWriter::create(file, format);
    ASSERT_TRUE(writer->write(*buffer));
    writer->finish();
}

void writeBytes(const std::filesystem::path& file, size_t size, char fill = 'x') {
    std::ofstream(file, std::ios::binary) << std::string(size, fill);
}

// What ffprobe says of the mix's audio stream: "codec,profile,rate,channels,frames".
std::string probe(const std::filesystem::path& file) {
    const std::string command = "ffprobe -v error -select_streams a:0 -show_entries "
                                "stream=codec_name,profile,sample_rate,channels,duration_ts -of csv=p=0 '" +
                                file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char line[256] = {};
    if (!pipe || !fgets(line, sizeof line, pipe.get())) return {};
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Correlation of the decoded channel with a tone of `frequency` over [begin, end) frames,
// at lag 0: near 1 only if the mix starts exactly where the track does.
double correlationWithTone(const DecodedAudio& audio, size_t channel, double frequency, size_t begin, size_t end) {
    double product = 0, energyA = 0, energyB = 0;
    for (size_t i = begin; i < end && i < audio.frames(); ++i) {
        const double a = audio.channels[channel][i];
        const double b = std::sin(2 * M_PI * frequency * double(i) / rate);
        product += a * b;
        energyA += a * a;
        energyB += b * b;
    }
    return energyA > 0 && energyB > 0 ? product / std::sqrt(energyA * energyB) : 0;
}

class StereoEncoderTest : public ::testing::Test {
protected:
    int64_t encode(double hint = 0) { return StereoEncoder::encode(mic, system, mix, hint); }

    test::ScratchDirectory scratch;
    std::filesystem::path mic = scratch.path() / "mic.caf";
    std::filesystem::path system = scratch.path() / "system.caf";
    std::filesystem::path mix = scratch.path() / "mix.m4a";
};

TEST_F(StereoEncoderTest, MicrophoneAloneGoesRightWithSilenceLeft) {
    writeTone(mic, 96000, 440, {0.5f});
    EXPECT_EQ(encode(), 2000);

    EXPECT_EQ(probe(mix), "aac,LC,48000,2,96000");
    const DecodedAudio audio = test::decodeAudio(mix);
    ASSERT_EQ(audio.channels.size(), 2u);
    EXPECT_LT(test::rms(audio, 0, 0, 2), 1e-4);
    EXPECT_NEAR(test::rms(audio, 1, 0.1, 1.9), 0.5 / std::sqrt(2), 0.02);
    EXPECT_GT(correlationWithTone(audio, 1, 440, 4800, 91200), 0.99);
}

// Left is the system track and right the microphone, each from its first sample; the
// shorter track is padded with silence. Passes of 8192, 8192 and 3616 frames.
TEST_F(StereoEncoderTest, TracksOfDifferentLengthsStayAlignedOnTheirOwnSides) {
    writeTone(mic, 10000, 300, {0.5f});
    writeTone(system, 20000, 1000, {0.5f});
    EXPECT_EQ(encode(), 416);

    // The container plays 20 000 frames: the encoder's priming and tail are cut by the
    // edit list. (FFmpeg's own decoder honours the start of the edit list, not its end.)
    EXPECT_EQ(probe(mix), "aac,LC,48000,2,20000");
    const DecodedAudio audio = test::decodeAudio(mix);
    ASSERT_EQ(audio.channels.size(), 2u);
    EXPECT_GE(audio.frames(), 20000u);
    EXPECT_LT(audio.frames(), 20000u + 1024u);
    EXPECT_GT(correlationWithTone(audio, 0, 1000, 0, 19000), 0.99);
    EXPECT_GT(correlationWithTone(audio, 1, 300, 0, 9500), 0.99);
    EXPECT_NEAR(test::toneFrequency(audio, 0, 0.01, 0.4), 1000, 10);
    EXPECT_NEAR(test::toneFrequency(audio, 1, 0.01, 0.2), 300, 10);
    EXPECT_LT(test::rms(audio, 1, 10500 / rate, 20000 / rate), 1e-3);
}

// The writer keeps the sizes of a few thousand packets in memory (about 87 s of mix) and
// the rest in a file of its own: a longer mix still has every packet where its index says.
TEST_F(StereoEncoderTest, MixLongerThanThePacketSizesKeptInMemoryPlaysWhole) {
    constexpr uint32_t frames = uint32_t(100 * rate);
    writeTone(system, frames, 440, {0.5f});
    EXPECT_EQ(encode(), 100000);
    EXPECT_EQ(probe(mix), "aac,LC,48000,2,4800000");
    const DecodedAudio audio = test::decodeAudio(mix);
    ASSERT_EQ(audio.channels.size(), 2u);
    for (const double at : {1.0, 50.0, 98.0}) {
        EXPECT_GT(correlationWithTone(audio, 0, 440, size_t(at * rate), size_t((at + 1) * rate)), 0.99) << "at " << at << " s";
    }
}

// Multi-channel tracks are mixed down to the mean of their channels; 16-bit samples count
// as value / 32 767.
TEST_F(StereoEncoderTest, TracksOfOtherLayoutsAreMixedDownToTheirMean) {
    struct Case {
        const char* name;
        std::vector<float> gains;
        SampleType type;
        double expectedAmplitude;
    };
    const Case cases[] = {
        {"stereo float", {0.6f, 0.2f}, SampleType::float32, 0.4},
        {"stereo float in opposite phase", {0.5f, -0.5f}, SampleType::float32, 0},
        // (AAC itself loses some energy right at full scale, so this one stays below it.)
        {"16-bit", {0.8f * 32767}, SampleType::int16, 0.8},
        {"16-bit stereo, one channel silent", {32767, 0}, SampleType::int16, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeTone(mic, 48000, 440, c.gains, c.type);
        EXPECT_EQ(encode(), 1000);
        const DecodedAudio audio = test::decodeAudio(mix);
        ASSERT_EQ(audio.channels.size(), 2u);
        EXPECT_NEAR(test::rms(audio, 1, 0.1, 0.9), c.expectedAmplitude / std::sqrt(2), 0.02);
    }
}

// A damaged sample in a track is silence in the mix: a quiet tone with a few NaN or
// infinite samples stays a quiet tone, not a burst far above full scale.
TEST_F(StereoEncoderTest, NonFiniteSamplesAreSilenceInTheMix) {
    struct Case {
        const char* name;
        float damage;
    };
    const Case cases[] = {
        {"NaN", std::numeric_limits<float>::quiet_NaN()},
        {"+Inf", std::numeric_limits<float>::infinity()},
        {"-Inf", -std::numeric_limits<float>::infinity()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AudioFormat format{rate, 1, SampleType::float32};
        auto buffer = PcmBuffer::make(format, 48000);
        buffer->setFrameLength(48000);
        float* samples = buffer->floatChannel(0);
        for (uint32_t i = 0; i < 48000; ++i) samples[i] = float(0.1 * std::sin(2 * M_PI * 440 * i / rate));
        for (uint32_t i = 0; i < 10; ++i) samples[24000 + 7 * i] = c.damage;
        {
            auto writer = CafFileWriter::create(mic, format);
            ASSERT_TRUE(writer->write(*buffer));
            writer->finish();
        }
        EXPECT_EQ(encode(), 1000);
        const DecodedAudio audio = test::decodeAudio(mix);
        ASSERT_EQ(audio.channels.size(), 2u);
        float peak = 0;
        for (float sample : audio.channels[1]) peak = std::max(peak, std::fabs(sample));
        EXPECT_LT(peak, 0.2f);
        EXPECT_GT(peak, 0.08f);
    }
}

TEST_F(StereoEncoderTest, UnusableTracksAreSilentWithoutError) {
    struct Case {
        const char* name;
        size_t bytes;
    };
    // 64 bytes or less are not even opened; 65 are opened, fail to read, and are skipped.
    const Case cases[] = {{"64 bytes", 64}, {"65 bytes of garbage", 65}, {"empty", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeTone(mic, 4800, 440, {0.5f});
        writeBytes(system, c.bytes);
        EXPECT_EQ(encode(), 100);
        const DecodedAudio audio = test::decodeAudio(mix);
        ASSERT_EQ(audio.channels.size(), 2u);
        EXPECT_LT(test::rms(audio, 0, 0, 0.1), 1e-4);
    }
}

TEST_F(StereoEncoderTest, NoUsableTrackFailsAndLeavesTheOutput) {
    struct Case {
        const char* name;
        size_t micBytes;   // 0: no file
        size_t systemBytes;
    };
    const Case cases[] = {
        {"no tracks", 0, 0},
        {"a 64-byte track and a missing one", 64, 0},
        {"two 65-byte garbage tracks", 65, 65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(mic);
        std::filesystem::remove(system);
        if (c.micBytes) writeBytes(mic, c.micBytes);
        if (c.systemBytes) writeBytes(system, c.systemBytes);
        try {
            encode(3);
            ADD_FAILURE() << "encode succeeded";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.kind(), CaptureError::Kind::encodeFailed);
            EXPECT_STREQ(error.what(), "Could not encode the recording.");
        }
        EXPECT_TRUE(std::filesystem::exists(mix));
    }
}

TEST_F(StereoEncoderTest, OutputThatCannotBeWrittenGivesThePlatformsText) {
    struct Case {
        const char* name;
        std::filesystem::path output;
        const char* text;
    };
    std::filesystem::create_directories(scratch.path() / "busy" / "inside");
    const Case cases[] = {
        {"directory does not exist", scratch.path() / "gone" / "mix.m4a", "No such file or directory"},
        {"old output cannot be removed", scratch.path() / "busy", "Directory not empty"},
    };
    writeTone(mic, 4800, 440, {0.5f});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            StereoEncoder::encode(mic, system, c.output, 0);
            ADD_FAILURE() << "encode succeeded";
        } catch (const PlatformError& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
    }
}

// The mix is only playable once its index is written when the writer finishes; when that
// write fails, the encoder reports the platform's error instead of a duration.
TEST_F(StereoEncoderTest, MixWhoseIndexCannotBeWrittenIsAnError) {
    writeTone(mic, 96000, 440, {0.5f});
    ASSERT_EQ(encode(), 2000);
    const auto completeSize = std::filesystem::file_size(mix);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for the audio but not for the index that follows it.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{completeSize - 100, completeSize - 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            StereoEncoder::encode(mic, system, scratch.path() / "other.m4a", 0);
            _exit(1);
        } catch (const PlatformError& error) {
            _exit(std::string(error.what()) == "File too large" ? 0 : 2);
        } catch (...) {
            _exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a duration was reported, 2: another error, 3: not a PlatformError";
}

TEST_F(StereoEncoderTest, LeftoverMixIsReplaced) {
    writeBytes(mix, 1 << 20, 'm');
    writeTone(mic, 24000, 440, {0.5f});
    EXPECT_EQ(encode(), 500);
    EXPECT_EQ(probe(mix), "aac,LC,48000,2,24000");
    EXPECT_LT(std::filesystem::file_size(mix), 1u << 16);
}

// Below one millisecond of audio the caller's own measure of the recording stands in.
TEST_F(StereoEncoderTest, DurationOfATinyMixIsTheHint) {
    struct Case {
        uint32_t frames;
        double hint;
        int64_t expected;
    };
    const Case cases[] = {{47, 2.5678, 2567}, {47, 0, 0}, {48, 9, 1}, {95, 9, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, hint " << c.hint);
        writeTone(system, c.frames, 440, {0.5f});
        EXPECT_EQ(encode(c.hint), c.expected);
    }
}

}  // namespace
}  // namespace quillo
