// What the three capture sources (the microphone, the process tap, the screen-audio fallback)
// do alike: paused, they report no level and their track leaves out what was heard during the
// pause; and one let go while a delivery runs ends on its owner's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/mic_capture.h"
#include "core/process_tap_capture.h"
#include "core/screen_capture_fallback.h"
#include "fakes/fake_platform.h"
#include "support/scratch_directory.h"

namespace quillo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakePlatform;

// Each source, made and driven through its fake. Deliveries are 48 kHz blocks of one level,
// stamped with the moment given.
struct Microphone {
    static std::shared_ptr<MicCapture> make(FakePlatform& fakes, const fs::path& directory) {
        return MicCapture::make(fakes.platform(), directory);
    }
    // The session places the microphone's track after the system track.
    static constexpr CAFWriter::Role role = CAFWriter::Role::follower;
    static constexpr uint32_t blockFrames = MicCapture::kTapFrames;
    // Its converter's filter delay: the frames' exact moments are known within it.
    static constexpr double frameTolerance = 40;
    // Its gain makes the level other than what was played.
    static constexpr bool levelIsAsPlayed = false;
    // Pausing pauses the input.
    static constexpr bool runsWhilePaused = false;
    static bool running(FakePlatform& fakes) { return fakes.microphone().running(); }
    static bool deliver(FakePlatform& fakes, float level, RecordingClock::time_point at) {
        auto block = PcmBuffer::make(AudioFormat::standard(48000, 1), blockFrames);
        block->setFrameLength(blockFrames);
        std::fill_n(block->floatChannel(0), blockFrames, level);
        return fakes.microphone().deliver(*block, at);
    }
    // Half a minute of a slow input (a headset in call mode at 8 kHz): the capture thread
    // converts it well after the capture has seen it.
    static void beforeALongDelivery(FakePlatform& fakes) { fakes.microphone().setInputFormat(AudioFormat::standard(8000, 1)); }
    static void deliverALongOne(FakePlatform& fakes) {
        auto block = PcmBuffer::make(AudioFormat::standard(8000, 1), 8000 * 30);
        block->setFrameLength(block->frameCapacity());
        std::fill_n(block->floatChannel(0), block->frameLength(), 0.1f);
        fakes.microphone().deliver(*block);
    }
    static std::thread::id portReleasedOn(FakePlatform& fakes) { return fakes.microphone().portReleasedOn(); }
};

struct ProcessTap {
    static std::shared_ptr<ProcessTapCapture> make(FakePlatform& fakes, const fs::path& directory) {
        return ProcessTapCapture::make(fakes.platform(), directory);
    }
    static constexpr CAFWriter::Role role = CAFWriter::Role::reference;
    static constexpr uint32_t blockFrames = 480;
    static constexpr double frameTolerance = 0;
    static constexpr bool levelIsAsPlayed = true;
    // Pausing leaves the device running.
    static constexpr bool runsWhilePaused = true;
    static bool running(FakePlatform& fakes) { return fakes.systemTap().running(); }
    static bool deliver(FakePlatform& fakes, float level, RecordingClock::time_point at) {
        const std::vector<float> stereo(2 * blockFrames, level);
        return fakes.systemTap().deliver({TapInputBuffer{stereo.data(), uint32_t(stereo.size() * sizeof(float)), 2, 48000, at}});
    }
    // Half a minute of a device at 8 kHz: the callback converts it well after it was seen.
    static void beforeALongDelivery(FakePlatform&) {}
    static void deliverALongOne(FakePlatform& fakes) {
        fakes.systemTap().deliverInterleaved(std::vector<float>(2 * 8000 * 30, 0.25f), 2, 8000);
    }
    static std::thread::id portReleasedOn(FakePlatform& fakes) { return fakes.systemTap().portReleasedOn(); }
};

struct ScreenAudioFallback {
    static std::shared_ptr<ScreenCaptureFallback> make(FakePlatform& fakes, const fs::path& directory) {
        return ScreenCaptureFallback::make(fakes.platform(), directory);
    }
    static constexpr CAFWriter::Role role = CAFWriter::Role::reference;
    static constexpr uint32_t blockFrames = 480;
    static constexpr double frameTolerance = 0;
    static constexpr bool levelIsAsPlayed = true;
    // Pausing leaves the stream capturing.
    static constexpr bool runsWhilePaused = true;
    static bool running(FakePlatform& fakes) { return fakes.screenStream().capturing(); }
    static bool deliver(FakePlatform& fakes, float level, RecordingClock::time_point at) {
        const std::vector<float> samples(blockFrames, level);
        SampleBuffer buffer;
        buffer.hasDataBuffer = true;
        buffer.data = reinterpret_cast<const std::byte*>(samples.data());
        buffer.contiguousLength = buffer.totalLength = samples.size() * sizeof(float);
        buffer.capturedAt = at;
        return fakes.screenStream().deliver(buffer, StreamOutputType::audio);
    }
    // Two minutes at once: the handler measures and copies it well after it was seen.
    static void beforeALongDelivery(FakePlatform&) {}
    static void deliverALongOne(FakePlatform& fakes) { fakes.screenStream().deliverSamples(std::vector<float>(48000 * 120, 0.25f)); }
    static std::thread::id portReleasedOn(FakePlatform& fakes) { return fakes.screenStream().portReleasedOn(); }
};

template <typename Source>
class CaptureSourceTest : public ::testing::Test {
protected:
    test::ScratchDirectory directory;
    FakePlatform fakes;
};

struct SourceNames {
    template <typename Source>
    static std::string GetName(int) {
        if (std::is_same_v<Source, Microphone>) return "Microphone";
        if (std::is_same_v<Source, ProcessTap>) return "ProcessTap";
        return "ScreenAudioFallback";
    }
};

using Sources = ::testing::Types<Microphone, ProcessTap, ScreenAudioFallback>;
TYPED_TEST_SUITE(CaptureSourceTest, Sources, SourceNames);

// Which frames belong to the pause is the recording's timeline's to say, by when they were
// heard: a block in flight keeps what came before the pause, and nothing heard during it
// reaches the track. Meanwhile the level reads 0.
TYPED_TEST(CaptureSourceTest, PausedSourceReportsNoLevelAndLeavesOutWhatWasHeardDuringThePause) {
    using Source = TypeParam;
    FakePlatform& fakes = this->fakes;
    const auto origin = RecordingClock::now();
    const auto block = durationOfFrames(Source::blockFrames, 48000);
    auto timeline = std::make_shared<RecordingTimeline>(origin);
    auto capture = Source::make(fakes, this->directory.path());
    capture->writer()->placeOn(timeline, Source::role);
    capture->start();
    ASSERT_TRUE(Source::deliver(fakes, 0.5f, origin));
    EXPECT_GT(capture->lastPeak(), 0.0f);

    timeline->pause(origin + block + block / 2);
    capture->setPaused(true);
    EXPECT_EQ(capture->lastPeak(), 0.0f);
    EXPECT_EQ(Source::running(fakes), Source::runsWhilePaused);
    const auto before = capture->lastBufferAt();
    ASSERT_TRUE(Source::deliver(fakes, 0.5f, origin + block));      // in flight: half of it from before the pause
    ASSERT_TRUE(Source::deliver(fakes, 0.5f, origin + 3 * block));  // heard during the pause
    EXPECT_GT(capture->lastBufferAt(), before);
    EXPECT_EQ(capture->lastPeak(), 0.0f);

    timeline->resume(origin + 10 * block);
    capture->setPaused(false);
    EXPECT_TRUE(Source::running(fakes));
    ASSERT_TRUE(Source::deliver(fakes, 0.5f, origin + 10 * block));
    EXPECT_GT(capture->lastPeak(), 0.0f);
    if constexpr (Source::levelIsAsPlayed) {
        EXPECT_FLOAT_EQ(capture->lastPeak(), 0.5f);
    }
    EXPECT_NEAR(double(capture->writer()->framesWritten()), Source::blockFrames * 2.5, Source::frameTolerance);
    capture->stop();
}

// The owner may let go of a source while a delivery runs (a start that fails once the input
// runs, the watchdog replacing a stalled tap, a stop while the screen stream delivers): the
// source must then end on the owner's thread, never on the delivering one, where releasing
// the port would stop the sound server's loop from inside itself.
TYPED_TEST(CaptureSourceTest, SourceReleasedWhileADeliveryRunsEndsOnTheOwnersThread) {
    using Source = TypeParam;
    FakePlatform& fakes = this->fakes;
    Source::beforeALongDelivery(fakes);
    auto capture = Source::make(fakes, this->directory.path());
    capture->start();
    std::jthread delivering([&] { Source::deliverALongOne(fakes); });
    // As soon as the capture has seen the delivery, while it still works on it.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (capture->lastBufferAt() == RecordingClock::time_point::min() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
    }
    ASSERT_NE(capture->lastBufferAt(), RecordingClock::time_point::min()) << "the delivery never reached the capture";
    capture.reset();
    delivering.join();
    EXPECT_EQ(Source::portReleasedOn(fakes), std::this_thread::get_id());
}

}  // namespace
}  // namespace quillo
