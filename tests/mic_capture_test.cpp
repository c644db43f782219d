/*
 * Drives MicCapture through a fake microphone and reads the mic.caf it leaves behind, and tests
 * AutomaticGain directly on blocks of samples. Starting refuses an unusable input format;
 * otherwise it taps the input, and delivered blocks pass through the gain into a 48 kHz mono
 * track. The track is read after stop(). Tests that vary the input format or the number of inputs
 * build a fresh platform and scratch directory for each case, so no state carries over.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>
#include <algorithm>

#include "core/audio_gain.h"
#include "core/capture_error.h"
#include "core/mic_capture.h"
#include "fakes/fake_platform.h"
#include "support/audio_analysis.h"
#include "support/read_track.h"
#include "support/scratch_directory.h"

namespace quillo {
namespace {

using test::FakePlatform;

// Members are built in declaration order, and capture uses both the directory and the fakes, so it
// has to stay last. TearDown also runs after tests that never started this capture, so stop() must
// cope with that.
class MicCaptureTest : public ::testing::Test {
protected:
    void TearDown() override { capture->stop(); }

    test::ScratchDirectory directory;
    FakePlatform fakes;
    test::FakeAudioInput& microphone = fakes.microphone();
    std::shared_ptr<MicCapture> capture = MicCapture::make(fakes.platform(), directory.path());
};

TEST_F(MicCaptureTest, InputWithoutUsableFormatIsUnavailable) {
    struct Case { double rate; uint32_t channels; };
    for (const Case& input : {Case{0, 1}, Case{-44100, 2}, Case{48000, 0}}) {
        SCOPED_TRACE(testing::Message() << input.rate << " Hz, " << input.channels << " channels");
        test::ScratchDirectory here;
        FakePlatform platform;
        platform.microphone().setInputFormat(AudioFormat::standard(input.rate, input.channels));
        auto mic = MicCapture::make(platform.platform(), here.path());
        // Caught by hand because both the kind and the text are checked. After that, a refused
        // start must have left no file, no tap and no running input.
        try {
            mic->start();
            ADD_FAILURE() << "start succeeded";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.kind(), CaptureError::Kind::microphoneUnavailable);
            EXPECT_STREQ(error.what(), "The microphone is not available.");
        }
        EXPECT_FALSE(std::filesystem::exists(here.path() / "mic.caf"));
        EXPECT_FALSE(platform.microphone().tapInstalled());
        EXPECT_FALSE(platform.microphone().running());
    }
}

TEST_F(MicCaptureTest, StartIgnoresVoiceProcessingFailureAndTapsBlocksOf2048Frames) {
    microphone.failVoiceProcessing("not supported");
    capture->start();
    // The exact order is required: the format is read after the input is prepared, and the tap is
    // in place before the input starts. The failed first call is recorded but does not end the
    // sequence.
    EXPECT_EQ(microphone.calls(),
              (std::vector<std::string>{"setVoiceProcessing(false)", "prepare", "inputFormat", "installTap(2048)", "start"}));
    EXPECT_TRUE(microphone.running());
    EXPECT_TRUE(std::filesystem::exists(directory.path() / "mic.caf"));
    EXPECT_EQ(capture->fileURL(), (directory.path() / "mic.caf").string());
    // time_point::min() means that no block has arrived yet; starting alone does not count as one.
    EXPECT_EQ(capture->lastBufferAt(), RecordingClock::time_point::min());
}

TEST_F(MicCaptureTest, InputStartFailureIsPassedUp) {
    microphone.failStart("device busy");
    EXPECT_THROW(
        {
            try {
                capture->start();
            } catch (const PlatformError& error) {
                EXPECT_STREQ(error.what(), "device busy");
                // Rethrown so that EXPECT_THROW still sees the exception after its text has been
                // checked.
                throw;
            }
        },
        PlatformError);
}

TEST(AutomaticGainTest, SilenceRaisesTheGainUntilItHoldsAtTheMaximum) {
    AutomaticGain gain;
    std::vector<float> silence(2048, 0.0f);
    std::vector<float> gains;
    for (int block = 0; block < 40; ++block) {
        gains.push_back(gain.process(silence.data(), uint32_t(silence.size())));
        for (float sample : silence) ASSERT_EQ(sample, 0.0f);
    }
    // The envelope starts at 0.04 and shrinks by the factor 0.982 per silent block; the gain is
    // 0.42 divided by it, about 10.69 after the first block and 13.79 after the fifteenth.
    EXPECT_NEAR(gains[0], 0.42f / (0.04f * 0.982f), 1e-4);
    for (size_t i = 1; i < gains.size(); ++i) EXPECT_GE(gains[i], gains[i - 1]);
    // The envelope reaches 0.03 (0.42 / 14) at the sixteenth block.
    EXPECT_LT(gains[14], 14.0f);
    EXPECT_FLOAT_EQ(gains[15], 14.0f);
    EXPECT_FLOAT_EQ(gains.back(), 14.0f);

    const float envelope = gain.runningPeak();
    EXPECT_EQ(gain.process(silence.data(), 0), 1.0f);
    EXPECT_EQ(gain.runningPeak(), envelope) << "an empty block must not decay the envelope";
}

TEST(AutomaticGainTest, BlockAfterAQuietSpellIsBroughtToTheTargetAndClipped) {
    struct Case {
        const char* name;
        std::vector<float> block;
        float gain;
        std::vector<float> expected;
    };
    // A peak of 0.1 gives 0.42 / 0.1 = 4.2. For 0.5 the same division would give 0.84, but the
    // expected gain is 2.4: 0.5 becomes 1.2 and 0.4 becomes 0.96, both clipped to 0.95, while 0.3
    // and 0.2 stay below the limit.
    const std::vector<Case> cases = {
        {"speech at 0.1", {0.1f, -0.05f, 0.0f}, 4.2f, {0.42f, -0.21f, 0.0f}},
        {"loud at 0.5", {0.5f, -0.5f, 0.3f, -0.2f, 0.4f}, 2.4f, {0.95f, -0.95f, 0.72f, -0.48f, 0.95f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutomaticGain gain;
        std::vector<float> silence(2048, 0.0f);
        // Far more than the sixteen blocks that bring the gain to 14, so the next block shows the
        // gain dropping within a single block.
        for (int block = 0; block < 500; ++block) gain.process(silence.data(), uint32_t(silence.size()));

        // process() changes the samples in place, so the constant case is copied first.
        std::vector<float> block = c.block;
        EXPECT_NEAR(gain.process(block.data(), uint32_t(block.size())), c.gain, 1e-5);
        for (size_t i = 0; i < block.size(); ++i) EXPECT_NEAR(block[i], c.expected[i], 1e-5) << "sample " << i;
    }
}

TEST_F(MicCaptureTest, LevelIsMeasuredAfterGainAndClip) {
    capture->start();
    // Silence raises the gain first; the peaks below then match the gain test: 0.1 * 4.2 = 0.42,
    // and 0.5 ends at the clip limit.
    for (int block = 0; block < 300; ++block) ASSERT_TRUE(microphone.deliverConstant(0.0f));
    EXPECT_EQ(capture->lastPeak(), 0.0f);

    microphone.deliverConstant(0.1f);
    EXPECT_NEAR(capture->lastPeak(), 0.42f, 0.005f);
    microphone.deliverConstant(0.5f);
    EXPECT_FLOAT_EQ(capture->lastPeak(), 0.95f);
}

// Whatever the device's rate and channels, the track is 48 kHz mono and as long as the
// time the device delivered: a slow input (a headset in call mode at 8 kHz) yields six
// output frames per input frame, and none of them may stay behind in the converter.
TEST_F(MicCaptureTest, TrackIs48000HzMonoAndAsLongAsTheInputAtEveryRate) {
    struct Case {
        double rate;
        uint32_t channels;
    };
    for (const Case& input : {Case{8000, 1}, Case{16000, 1}, Case{44100, 2}, Case{96000, 2}}) {
        SCOPED_TRACE(testing::Message() << input.rate << " Hz, " << input.channels << " channels");
        test::ScratchDirectory here;
        FakePlatform platform;
        platform.microphone().setInputFormat(AudioFormat::standard(input.rate, input.channels));
        auto mic = MicCapture::make(platform.platform(), here.path());
        mic->start();
        constexpr int blocks = 100;
        for (int block = 0; block < blocks; ++block) ASSERT_TRUE(platform.microphone().deliverTone(1000, 0.05f));
        mic->stop();

        const test::DecodedAudio track = test::readTrack(here.path() / "mic.caf");
        EXPECT_EQ(track.sampleRate, 48000);
        EXPECT_EQ(track.channels.size(), 1u);
        // Within the converter's own filter delay, a few milliseconds.
        const double recorded = blocks * MicCapture::kTapFrames / input.rate;
        EXPECT_NEAR(track.seconds(), recorded, 0.005);
        // The pitch shows that the rate was really converted: 44.1 kHz samples stored unchanged at
        // 48 kHz would put the tone near 1088 Hz. The window leaves out both ends of the track.
        EXPECT_NEAR(test::toneFrequency(track, 0, 0.2, track.seconds() - 0.1), 1000, 15);
    }
}

// An input may come back in another format, as after a resume once the sound server has
// restarted: the track goes on at 48 kHz mono with every block of the new format.
TEST_F(MicCaptureTest, InputThatChangesItsFormatKeepsFillingTheTrack) {
    struct Case {
        AudioFormat before;
        AudioFormat after;
    };
    const Case cases[] = {
        {AudioFormat::standard(48000, 1), AudioFormat::standard(16000, 1)},
        {AudioFormat::standard(44100, 2), AudioFormat::standard(48000, 2)},
        {AudioFormat::standard(8000, 1), AudioFormat::standard(96000, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before.sampleRate << " Hz, " << c.before.channelCount << " channels to "
                                        << c.after.sampleRate << " Hz, " << c.after.channelCount << " channels");
        test::ScratchDirectory here;
        FakePlatform platform;
        platform.microphone().setInputFormat(c.before);
        auto mic = MicCapture::make(platform.platform(), here.path());
        mic->start();
        constexpr int blocks = 50;
        for (int block = 0; block < blocks; ++block) ASSERT_TRUE(platform.microphone().deliverTone(1000, 0.05f));
        // The format changes while the capture runs, with no stop() or second start() between the
        // blocks.
        platform.microphone().setInputFormat(c.after);
        for (int block = 0; block < blocks; ++block) ASSERT_TRUE(platform.microphone().deliverTone(1000, 0.05f));
        mic->stop();

        const test::DecodedAudio track = test::readTrack(here.path() / "mic.caf");
        const double before = blocks * MicCapture::kTapFrames / c.before.sampleRate;
        const double after = blocks * MicCapture::kTapFrames / c.after.sampleRate;
        // Each converter keeps back no more than its filter delay, a few milliseconds.
        EXPECT_NEAR(track.seconds(), before + after, 0.01);
        // Looks at the part after the change: 16 kHz blocks still treated as 48 kHz would put the
        // tone at 3000 Hz.
        EXPECT_NEAR(test::toneFrequency(track, 0, before + 0.1, before + after - 0.05), 1000, 15);
    }
}

TEST_F(MicCaptureTest, StopRemovesTheTapOnlyFromAnInputThatHasOne) {
    for (const uint32_t inputs : {1u, 0u}) {
        SCOPED_TRACE(testing::Message() << inputs << " inputs");
        test::ScratchDirectory here;
        FakePlatform platform;
        auto mic = MicCapture::make(platform.platform(), here.path());
        mic->start();
        // The count changes once the tap is installed, as when a device goes away during a
        // recording.
        platform.microphone().setInputCount(inputs);
        mic->stop();
        const auto calls = platform.microphone().calls();
        // Without an input just the last call is compared, so the tapInstalled() check below is
        // what shows that the tap was left alone.
        const std::vector<std::string> tail(calls.end() - (inputs ? 2 : 1), calls.end());
        const std::vector<std::string> expected =
            inputs ? std::vector<std::string>{"removeTap", "stop"} : std::vector<std::string>{"stop"};
        EXPECT_EQ(tail, expected);
        EXPECT_FALSE(platform.microphone().running());
        EXPECT_EQ(platform.microphone().tapInstalled(), inputs == 0);
    }
}

}  // namespace
}  // namespace quillo
