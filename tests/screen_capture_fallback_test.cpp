/*
 * Drives the screen-stream audio fallback against a fake stream. Start looks up the displays,
 * creates a stream for the first one, adds an audio output and begins capture; buffers the fake
 * then delivers are appended to system.caf as mono floats. The tests cover failure at these steps,
 * the stream's configuration, and which buffers are written or ignored. Those that read the track
 * stop the fallback first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/capture_error.h"
#include "core/screen_capture_fallback.h"
#include "fakes/fake_platform.h"
#include "support/audio_analysis.h"
#include "support/read_track.h"
#include "support/scratch_directory.h"

namespace quillo {
namespace {

using Calls = std::vector<std::string>;

// Describes the samples without copying them, so the vector must outlive the delivery. Equal
// contiguous and total lengths mark the data as lying in one piece.
SampleBuffer contiguous(const std::vector<float>& samples) {
    SampleBuffer buffer;
    buffer.hasDataBuffer = true;
    buffer.data = reinterpret_cast<const std::byte*>(samples.data());
    buffer.contiguousLength = buffer.totalLength = samples.size() * sizeof(float);
    return buffer;
}

class ScreenCaptureFallbackTest : public ::testing::Test {
protected:
    void TearDown() override { fallback->stop(); }

    test::ScratchDirectory directory;
    test::FakePlatform fakes;
    test::FakeScreenAudioStream& screen = fakes.screenStream();
    std::shared_ptr<ScreenCaptureFallback> fallback = ScreenCaptureFallback::make(fakes.platform(), directory.path());
};

TEST_F(ScreenCaptureFallbackTest, NoDisplayFailsWithAnEmptyFreshTrack) {
    // The fixture has already made the fallback, so replacing this text with a real track has to
    // happen after make, even though start then fails for want of a display.
    std::ofstream(directory.path() / "system.caf") << "left over by the tap";
    screen.setDisplays({});
    try {
        fallback->start();
        ADD_FAILURE() << "start succeeded";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.kind(), CaptureError::Kind::tapFailed);
        EXPECT_STREQ(error.what(), "System audio capture failed. No display is available for the audio fallback.");
    }
    fallback->stop();
    // The display lookup is the only call: start gives up before creating a stream, which leaves
    // stop nothing to end.
    EXPECT_EQ(screen.calls(), Calls{"shareableContent"}) << "a stop after a failed start makes no stream call";
    EXPECT_FALSE(fallback->started());

    ASSERT_TRUE(std::filesystem::exists(directory.path() / "system.caf"));
    const test::DecodedAudio track = test::readTrack(directory.path() / "system.caf");
    EXPECT_EQ(track.sampleRate, 48000);
    // The track is readable though empty: a valid header at 48000 Hz and no frames.
    EXPECT_EQ(track.frames(), 0u);
}

TEST_F(ScreenCaptureFallbackTest, StartCapturesTheFirstDisplaysAudioOnly) {
    screen.setDisplays({7, 9});
    fallback->start();
    EXPECT_EQ(screen.calls(), (Calls{"shareableContent", "createStream(7)", "addStreamOutput(audio)", "startCapture"}));
    const StreamConfiguration configuration = screen.configuration().value();
    EXPECT_TRUE(configuration.capturesAudio);
    EXPECT_TRUE(configuration.excludesCurrentProcessAudio);
    // The stream carries a picture as well as sound; these values hold it to 2 by 2 pixels and at
    // most one frame a second.
    EXPECT_EQ(configuration.width, 2);
    EXPECT_EQ(configuration.height, 2);
    EXPECT_EQ(configuration.minimumFrameIntervalSeconds, 1.0);
    EXPECT_EQ(configuration.sampleRate, 48000);
    // One channel at 48000 Hz is already the track's own format, so samples can be written as they
    // arrive.
    EXPECT_EQ(configuration.channelCount, 1);
    EXPECT_TRUE(fallback->started());
    EXPECT_EQ(fallback->lastBufferAt(), RecordingClock::time_point::min());

    fallback->stop();
    EXPECT_EQ(screen.calls().back(), "stopCapture");
    EXPECT_FALSE(fallback->started());
    EXPECT_FALSE(screen.deliverSamples({0.5f})) << "no buffer after stop";
}

TEST_F(ScreenCaptureFallbackTest, StreamFailuresArePassedUpAndDropTheStream) {
    struct Case {
        const char* name;
        std::function<void(test::FakeScreenAudioStream&)> script;
    };
    // The failures strike before a stream exists, after it is created, and when capture begins. In
    // each case the platform's own error and text must come through, unlike the missing display,
    // which is reported as a CaptureError.
    const std::vector<Case> cases = {
        {"shareable content", [](auto& fake) { fake.failShareableContent("content refused"); }},
        {"stream output", [](auto& fake) { fake.failAddStreamOutput("content refused"); }},
        {"start of capture", [](auto& fake) { fake.failStartCapture("content refused"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDirectory here;
        test::FakePlatform platform;
        c.script(platform.screenStream());
        auto failing = ScreenCaptureFallback::make(platform.platform(), here.path());
        try {
            failing->start();
            ADD_FAILURE() << "start succeeded";
        } catch (const PlatformError& error) {
            EXPECT_STREQ(error.what(), "content refused");
        }
        EXPECT_FALSE(failing->started());
        EXPECT_FALSE(platform.screenStream().deliverSamples({0.5f}));
        // Counted before stop, to show that the failed start left no stream for stop to act on.
        const size_t calls = platform.screenStream().calls().size();
        failing->stop();
        EXPECT_EQ(platform.screenStream().calls().size(), calls);
    }
}

TEST_F(ScreenCaptureFallbackTest, AudioBufferBecomesOneMonoBlock) {
    fallback->start();
    std::vector<float> samples(4800, 0.1f);  // 19 200 bytes
    // The loudest sample is negative, so a peak of 0.6 is found only by comparing absolute values.
    samples[1234] = -0.6f;
    ASSERT_TRUE(screen.deliver(contiguous(samples), StreamOutputType::audio));
    EXPECT_EQ(fallback->writer()->framesWritten(), 4800);
    EXPECT_FLOAT_EQ(fallback->lastPeak(), 0.6f);
    EXPECT_GT(fallback->lastBufferAt(), RecordingClock::time_point::min());
    fallback->stop();

    const test::DecodedAudio track = test::readTrack(directory.path() / "system.caf");
    ASSERT_EQ(track.frames(), 4800u);
    // Compared exactly, not within a tolerance: the floats must reach the file unchanged.
    EXPECT_EQ(track.channels[0], samples);
}

TEST_F(ScreenCaptureFallbackTest, UnusableBuffersAreIgnored) {
    fallback->start();
    const std::vector<float> samples(480, 0.5f);
    struct Case {
        const char* name;
        SampleBuffer buffer;
        StreamOutputType type;
    };
    // Each copy shares the same samples and spoils a single field, so a case can only be ignored
    // for the reason it names.
    SampleBuffer noDataBuffer = contiguous(samples);
    noDataBuffer.hasDataBuffer = false;
    SampleBuffer failedPointer = contiguous(samples);
    failedPointer.status = -12704;
    SampleBuffer noPointer = contiguous(samples);
    noPointer.data = nullptr;
    SampleBuffer inPieces = contiguous(samples);
    // 480 floats are 1920 bytes, of which only the first 960 can be reached through the pointer;
    // reading the total length from it would run past the piece.
    inPieces.contiguousLength = inPieces.totalLength / 2;
    const std::vector<Case> cases = {
        {"screen picture", contiguous(samples), StreamOutputType::screen},
        {"no data buffer", noDataBuffer, StreamOutputType::audio},
        {"data pointer failed", failedPointer, StreamOutputType::audio},
        {"no data pointer", noPointer, StreamOutputType::audio},
        {"data in several pieces", inPieces, StreamOutputType::audio},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // True means the buffer reached the output and was dropped there. The fallback is shared
        // by all cases, so one wrongly accepted buffer would make the later ones fail too.
        ASSERT_TRUE(screen.deliver(c.buffer, c.type));
        EXPECT_EQ(fallback->lastBufferAt(), RecordingClock::time_point::min());
        EXPECT_EQ(fallback->lastPeak(), 0.0f);
        EXPECT_EQ(fallback->writer()->framesWritten(), 0);
    }
}

}  // namespace
}  // namespace quillo
