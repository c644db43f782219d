// The mix made while tracks grow, against real track writers and real files: it keeps up in
// every state a recording can be in, and what it completes is the mix the stop-time encoder
// makes of the same tracks.
#include "core/live_mix.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/caf_writer.h"
#include "core/capture_error.h"
#include "core/stereo_encoder.h"
#include "support/audio_analysis.h"
#include "support/scratch_directory.h"
#include "support/shared_server.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kRate = 48000;
constexpr uint32_t kBlockFrames = 2048;

// One track being recorded: blocks of a tone (or silence) handed to a real track writer.
class TrackBeingRecorded {
public:
    TrackBeingRecorded(const fs::path& file, double frequency) : writer_(CAFWriter::make(file)), frequency_(frequency) {
        writer_->open(AudioFormat::standard(kRate, 1));
    }
    ~TrackBeingRecorded() { writer_->close(); }

    // Appends `seconds` of the tone, as a capture thread would, block by block.
    void record(double seconds, float level = 0.3f) {
        auto block = PcmBuffer::make(AudioFormat::standard(kRate, 1), kBlockFrames);
        for (int64_t left = int64_t(seconds * kRate); left > 0; left -= kBlockFrames) {
            const uint32_t frames = uint32_t(std::min<int64_t>(left, kBlockFrames));
            block->setFrameLength(frames);
            for (uint32_t i = 0; i < frames; ++i) {
                block->floatChannel(0)[i] = level * float(std::sin(2 * M_PI * frequency_ * double(written_ + i) / kRate));
            }
            if (nextCapturedAt_) writer_->write(*block, *std::exchange(nextCapturedAt_, std::nullopt));
            else writer_->write(*block);
            written_ += frames;
        }
    }
    // The next block begins after silence up to where `other` is, as a source that takes
    // over or starts late does.
    void alignWith(const TrackBeingRecorded& other) {
        const auto now = ContinuousClock::now();
        const auto origin = now - std::chrono::nanoseconds(other.written() * 1'000'000'000 / int64_t(kRate));
        writer_->placeNextWriteOn(std::make_shared<RecordingTimeline>(origin));
        nextCapturedAt_ = now;
    }
    void close() { writer_->close(); }
    int64_t written() const { return writer_->framesWritten(); }

private:
    std::shared_ptr<CAFWriter> writer_;
    double frequency_;
    int64_t written_ = 0;
    std::optional<ContinuousClock::time_point> nextCapturedAt_;
};

class LiveMixTest : public ::testing::Test {
protected:
    fs::path path(const char* name) { return scratch_.path() / name; }

    // The mix has followed to within a second of `frames` (writers hand blocks to the disk
    // within 0.1 s, the mix looks twice a second).
    bool keepsUpWith(const LiveMix& mix, int64_t frames) {
        return eventually([&] { return mix.framesMixed() >= frames - kRate; }, 10s);
    }

    // Stops recording both tracks, completes the live mix and makes the stop-time mix of
    // copies of the same tracks: both must hold the same samples and the same duration.
    void expectTheStopTimeMix(LiveMix& mix, TrackBeingRecorded& system, TrackBeingRecorded& mic, double hint = 0) {
        system.close();
        mic.close();
        const int64_t live = mix.finish(hint);
        EXPECT_FALSE(fs::exists(path(LiveMix::kTemporaryName)));
        const fs::path copies = path("copies");
        fs::create_directories(copies);
        for (const char* track : {"mic.caf", "system.caf"}) fs::copy_file(path(track), copies / track);
        const int64_t stopTime = StereoEncoder::encode(copies / "mic.caf", copies / "system.caf", copies / "mix.m4a", hint);
        EXPECT_EQ(live, stopTime);
        const auto liveAudio = decodeAudio(path("mix.m4a"));
        const auto stopTimeAudio = decodeAudio(copies / "mix.m4a");
        ASSERT_EQ(liveAudio.channels.size(), 2u);
        EXPECT_EQ(liveAudio.channels, stopTimeAudio.channels) << "the two mixes differ";
    }

    ScratchDirectory scratch_;
};

TEST_F(LiveMixTest, FollowsGrowingTracksAndCompletesTheStopTimeMix) {
    TrackBeingRecorded system(path("system.caf"), 440);
    TrackBeingRecorded mic(path("mic.caf"), 1000);
    auto mix = LiveMix::start(scratch_.path());
    for (int second = 0; second < 3; ++second) {
        system.record(1);
        mic.record(1);
        EXPECT_TRUE(keepsUpWith(*mix, std::min(system.written(), mic.written()))) << "after " << second + 1 << " s";
    }
    // The file is not "mix.m4a" before it is complete.
    EXPECT_TRUE(fs::exists(path(LiveMix::kTemporaryName)));
    EXPECT_FALSE(fs::exists(path("mix.m4a")));
    mic.record(0.7);  // the microphone's track is the longer one
    expectTheStopTimeMix(*mix, system, mic);
}

// No system source at all (tap and fallback both failed): there is no system track, and the
// mix goes on with silence on the left.
TEST_F(LiveMixTest, KeepsUpWithoutAnySystemTrack) {
    TrackBeingRecorded mic(path("mic.caf"), 1000);
    auto mix = LiveMix::start(scratch_.path());
    mic.record(5);
    EXPECT_TRUE(keepsUpWith(*mix, mic.written() - LiveMix::kLongestLag.count() * kRate));
    mic.record(3);
    EXPECT_TRUE(keepsUpWith(*mix, mic.written() - LiveMix::kLongestLag.count() * kRate));
    mic.close();
    const int64_t live = mix->finish(0);
    const fs::path copies = path("copies");
    fs::create_directories(copies);
    fs::copy_file(path("mic.caf"), copies / "mic.caf");
    EXPECT_EQ(live, StereoEncoder::encode(copies / "mic.caf", copies / "system.caf", copies / "mix.m4a", 0));
    EXPECT_EQ(decodeAudio(path("mix.m4a")).channels, decodeAudio(copies / "mix.m4a").channels);
}

// A system track that stalls (a tap that stops delivering, a source that starts late) and
// then continues after silence for the gap, as the track writer fills it: the mix takes the
// gap as silence while it waits no longer, and the result is the stop-time mix.
TEST_F(LiveMixTest, StalledTrackThatIsFilledWithSilenceKeepsTheMixGoing) {
    TrackBeingRecorded system(path("system.caf"), 440);
    TrackBeingRecorded mic(path("mic.caf"), 1000);
    auto mix = LiveMix::start(scratch_.path());
    system.record(1);
    mic.record(1);
    mic.record(4);  // the system track stalls for four seconds
    EXPECT_TRUE(keepsUpWith(*mix, mic.written() - LiveMix::kLongestLag.count() * kRate));
    system.alignWith(mic);
    system.record(1);
    mic.record(1);
    expectTheStopTimeMix(*mix, system, mic);
}

// A track that stalls and then goes on with sound where the mix had taken silence: the live
// mix is given up (the caller then mixes the tracks as they are), and leaves nothing behind.
TEST_F(LiveMixTest, SoundWhereTheMixTookSilenceGivesTheLiveMixUp) {
    TrackBeingRecorded system(path("system.caf"), 440);
    TrackBeingRecorded mic(path("mic.caf"), 1000);
    auto mix = LiveMix::start(scratch_.path());
    system.record(1);
    mic.record(5);
    EXPECT_TRUE(keepsUpWith(*mix, mic.written() - LiveMix::kLongestLag.count() * kRate));
    system.record(3);  // not aligned: its sound lands where the mix took silence
    system.close();
    mic.close();
    EXPECT_THROW(mix->finish(0), PlatformError);
    EXPECT_FALSE(fs::exists(path(LiveMix::kTemporaryName)));
    EXPECT_FALSE(fs::exists(path("mix.m4a")));
}

// Paused: neither track grows, and the mix waits where both have frames.
TEST_F(LiveMixTest, WhilePausedTheMixHasEverythingBothTracksHave) {
    TrackBeingRecorded system(path("system.caf"), 440);
    TrackBeingRecorded mic(path("mic.caf"), 1000);
    auto mix = LiveMix::start(scratch_.path());
    system.record(2);
    mic.record(2.05);
    EXPECT_TRUE(eventually([&] { return mix->framesMixed() == system.written(); }, 10s));
    std::this_thread::sleep_for(LiveMix::kLongestLag + 1s);
    EXPECT_EQ(mix->framesMixed(), system.written());
    system.record(1);
    mic.record(0.95);
    expectTheStopTimeMix(*mix, system, mic, 3.1);
}

// The mix cannot be written (here its file cannot be made): the recording is not concerned,
// and finish says so, so that the caller mixes the tracks.
TEST_F(LiveMixTest, AMixThatCannotBeWrittenIsGivenUpQuietly) {
    fs::create_directories(path(LiveMix::kTemporaryName));  // a directory where the file would go
    TrackBeingRecorded mic(path("mic.caf"), 1000);
    auto mix = LiveMix::start(scratch_.path());
    mic.record(1);
    mic.close();
    EXPECT_THROW(mix->finish(0), PlatformError);
    EXPECT_FALSE(fs::exists(path("mix.m4a")));
}

TEST_F(LiveMixTest, DurationOfATinyMixIsTheHint) {
    TrackBeingRecorded mic(path("mic.caf"), 1000);
    auto mix = LiveMix::start(scratch_.path());
    mic.record(47.0 / kRate);
    mic.close();
    EXPECT_EQ(mix->finish(2.5), 2500);
}

}  // namespace
}  // namespace quillo::test
