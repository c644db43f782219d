// The mix made while tracks grow, against real track writers and real files: it keeps up in
// every state a recording can be in, and what it completes is the mix the stop-time encoder
// makes of the same tracks.
#include "core/live_mix.h"

#include <atomic>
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

// The recording clock of these tests: it stands where the test has recorded to.
class TestClock {
public:
    const RecordingClock::time_point origin = RecordingClock::now();
    RecordingClock::time_point now() const { return origin + durationOf(seconds_.load()); }
    void advance(double seconds) { seconds_.store(seconds_.load() + seconds); }
    std::function<RecordingClock::time_point()> function() const {
        return [this] { return now(); };
    }

private:
    std::atomic<double> seconds_{0};
};

// One track being recorded: blocks of a tone handed to a real track writer on the
// recording's timeline, each stamped with the moment it was captured.
class TrackBeingRecorded {
public:
    TrackBeingRecorded(const fs::path& file, double frequency, const std::shared_ptr<RecordingTimeline>& timeline,
                       const TestClock& clock, CAFWriter::Role role = CAFWriter::Role::follower)
        : writer_(CAFWriter::make(file)), frequency_(frequency), next_(clock.origin) {
        writer_->placeOn(timeline, role);
        writer_->open(AudioFormat::standard(kRate, 1));
    }
    ~TrackBeingRecorded() { writer_->close(); }

    // Hands over `seconds` of the tone captured from where the source's own time stands, as a
    // capture thread would, block by block.
    void record(double seconds, float level = 0.3f) {
        auto block = PcmBuffer::make(AudioFormat::standard(kRate, 1), kBlockFrames);
        for (int64_t left = std::llround(seconds * kRate); left > 0; left -= kBlockFrames) {
            const uint32_t frames = uint32_t(std::min<int64_t>(left, kBlockFrames));
            block->setFrameLength(frames);
            for (uint32_t i = 0; i < frames; ++i) {
                block->floatChannel(0)[i] = level * float(std::sin(2 * M_PI * frequency_ * double(written_ + i) / kRate));
            }
            writer_->write(*block, next_);
            next_ += durationOfFrames(frames, kRate);
            written_ += frames;
        }
    }
    // The source captures nothing for `seconds` (a stall), or delivers what it captured that
    // long ago (negative: late).
    void skip(double seconds) { next_ += durationOf(seconds); }
    void close() { writer_->close(); }
    int64_t written() { return writer_->framesWritten(); }
    const std::shared_ptr<CAFWriter>& writer() const { return writer_; }

private:
    std::shared_ptr<CAFWriter> writer_;
    double frequency_;
    RecordingClock::time_point next_;
    int64_t written_ = 0;
};

class LiveMixTest : public ::testing::Test {
protected:
    fs::path path(const char* name) { return scratch_.path() / name; }

    TrackBeingRecorded system(double frequency = 440) {
        return TrackBeingRecorded(path("system.caf"), frequency, timeline_, clock_, CAFWriter::Role::reference);
    }
    TrackBeingRecorded mic(double frequency = 1000) { return TrackBeingRecorded(path("mic.caf"), frequency, timeline_, clock_); }
    std::shared_ptr<LiveMix> startMix(TrackBeingRecorded* system, TrackBeingRecorded& mic) {
        return LiveMix::start(scratch_.path(), mic.writer(), system ? system->writer() : nullptr, clock_.function());
    }

    // The mix has followed to `frames` (writers hand blocks to the disk within 0.1 s, the mix
    // looks twice a second).
    bool keepsUpWith(const LiveMix& mix, int64_t frames) {
        return eventually([&] { return mix.framesMixed() >= frames; }, 10s);
    }

    // Stops recording both tracks, completes the live mix and makes the stop-time mix of
    // copies of the same tracks: both must hold the same samples and the same duration.
    void expectTheStopTimeMix(LiveMix& mix, TrackBeingRecorded* system, TrackBeingRecorded& mic, double hint = 0) {
        if (system) system->close();
        mic.close();
        const int64_t live = mix.finish(hint);
        EXPECT_FALSE(fs::exists(path(LiveMix::kTemporaryName)));
        const fs::path copies = path("copies");
        fs::create_directories(copies);
        for (const char* track : {"mic.caf", "system.caf"}) {
            if (fs::exists(path(track))) fs::copy_file(path(track), copies / track);
        }
        const int64_t stopTime = StereoEncoder::encode(copies / "mic.caf", copies / "system.caf", copies / "mix.m4a", hint);
        EXPECT_EQ(live, stopTime);
        const auto liveAudio = decodeAudio(path("mix.m4a"));
        const auto stopTimeAudio = decodeAudio(copies / "mix.m4a");
        ASSERT_EQ(liveAudio.channels.size(), 2u);
        EXPECT_EQ(liveAudio.channels, stopTimeAudio.channels) << "the two mixes differ";
    }

    ScratchDirectory scratch_;
    TestClock clock_;
    std::shared_ptr<RecordingTimeline> timeline_ = std::make_shared<RecordingTimeline>(clock_.origin);
};

TEST_F(LiveMixTest, FollowsGrowingTracksAndCompletesTheStopTimeMix) {
    auto systemTrack = system();
    auto micTrack = mic();
    auto mix = startMix(&systemTrack, micTrack);
    for (int second = 0; second < 3; ++second) {
        systemTrack.record(1);
        micTrack.record(1);
        clock_.advance(1);
        EXPECT_TRUE(keepsUpWith(*mix, std::min(systemTrack.written(), micTrack.written()))) << "after " << second + 1 << " s";
    }
    // The file is not "mix.m4a" before it is complete.
    EXPECT_TRUE(fs::exists(path(LiveMix::kTemporaryName)));
    EXPECT_FALSE(fs::exists(path("mix.m4a")));
    micTrack.record(0.7);  // the microphone's track is the longer one
    expectTheStopTimeMix(*mix, &systemTrack, micTrack);
}

// Stop comes while the mix is far behind (a long stretch arrived at once): what the job has
// not mixed yet is mixed at the end, and the result is the same.
TEST_F(LiveMixTest, AMixStoppedInTheMiddleOfACatchUpIsTheStopTimeMix) {
    auto systemTrack = system();
    auto micTrack = mic();
    auto mix = startMix(&systemTrack, micTrack);
    systemTrack.record(120);
    micTrack.record(120);
    EXPECT_TRUE(eventually([&] { return mix->framesMixed() > 0; }, 10s));
    expectTheStopTimeMix(*mix, &systemTrack, micTrack);
}

// No system source at all (tap and fallback both failed): there is no system track, and the
// mix goes on with silence on the left, as far as the microphone's track goes.
TEST_F(LiveMixTest, KeepsUpWithoutAnySystemTrack) {
    auto micTrack = mic();
    auto mix = startMix(nullptr, micTrack);
    micTrack.record(5);
    EXPECT_TRUE(keepsUpWith(*mix, micTrack.written()));
    micTrack.record(3);
    EXPECT_TRUE(keepsUpWith(*mix, micTrack.written()));
    expectTheStopTimeMix(*mix, nullptr, micTrack);
}

// A source that stalls (a tap that stops delivering, a microphone that comes back after a
// while, a server that froze) holds the mix up no longer than the settling time: its track
// is settled with silence, the mix goes on, and when the source comes back its blocks go
// where they were captured (a block for a time already settled loses that part). The mix is
// never given up, and it is the stop-time mix of the same tracks.
TEST_F(LiveMixTest, AStalledSourceIsSettledAndTheMixGoesOn) {
    for (const bool systemStalls : {true, false}) {
        SCOPED_TRACE(systemStalls ? "system stalls" : "microphone stalls");
        ScratchDirectory here;
        TestClock clock;
        auto timeline = std::make_shared<RecordingTimeline>(clock.origin);
        TrackBeingRecorded systemTrack(here.path() / "system.caf", 440, timeline, clock, CAFWriter::Role::reference);
        TrackBeingRecorded micTrack(here.path() / "mic.caf", 1000, timeline, clock);
        TrackBeingRecorded& stalling = systemStalls ? systemTrack : micTrack;
        TrackBeingRecorded& going = systemStalls ? micTrack : systemTrack;
        auto mix = LiveMix::start(here.path(), micTrack.writer(), systemTrack.writer(), clock.function());
        systemTrack.record(1);
        micTrack.record(1);
        clock.advance(1);
        for (int second = 0; second < 5; ++second) {
            going.record(1);
            clock.advance(1);
            std::this_thread::sleep_for(LiveMix::kFollowPeriod);
        }
        // Within the settling time of what the other track has, without the stalled source.
        EXPECT_TRUE(keepsUpWith(*mix, going.written() - int64_t(std::chrono::seconds(LiveMix::kSettleAfter).count() + 1) * kRate));
        stalling.skip(2.5);  // it comes back with sound from 2.5 s ago, part of it settled already
        stalling.record(1.5);
        going.record(0.5);
        systemTrack.close();
        micTrack.close();
        const int64_t live = mix->finish(0);
        const fs::path copies = here.path() / "copies";
        fs::create_directories(copies);
        for (const char* track : {"mic.caf", "system.caf"}) fs::copy_file(here.path() / track, copies / track);
        EXPECT_EQ(live, StereoEncoder::encode(copies / "mic.caf", copies / "system.caf", copies / "mix.m4a", 0));
        EXPECT_EQ(decodeAudio(here.path() / "mix.m4a").channels, decodeAudio(copies / "mix.m4a").channels);
    }
}

// Paused: neither track grows, the time paused is not settled with silence, and the mix has
// everything both tracks have.
TEST_F(LiveMixTest, WhilePausedTheMixHasEverythingBothTracksHave) {
    auto systemTrack = system();
    auto micTrack = mic();
    auto mix = startMix(&systemTrack, micTrack);
    systemTrack.record(2);
    micTrack.record(2.05);
    clock_.advance(2.05);
    timeline_->pause(clock_.now());
    EXPECT_TRUE(eventually([&] { return mix->framesMixed() == systemTrack.written(); }, 10s));
    for (int second = 0; second < 4; ++second) {
        clock_.advance(1);
        std::this_thread::sleep_for(LiveMix::kFollowPeriod);
    }
    // The system track is settled up to the pause (its last 50 ms, silence) by the mix's own
    // rounds, so the mix reaches it a round later.
    EXPECT_TRUE(eventually([&] { return mix->framesMixed() == systemTrack.written(); }, 10s));
    EXPECT_EQ(systemTrack.written(), std::llround(2.05 * kRate));
    EXPECT_EQ(micTrack.written(), std::llround(2.05 * kRate)) << "the pause was settled with silence";
    timeline_->resume(clock_.now());
    systemTrack.skip(4.05);
    micTrack.skip(4);
    systemTrack.record(1);
    micTrack.record(0.95);
    expectTheStopTimeMix(*mix, &systemTrack, micTrack, 3.1);
}

// The mix cannot be written (here its file cannot be made): the recording is not concerned,
// and finish says so, so that the caller mixes the tracks.
TEST_F(LiveMixTest, AMixThatCannotBeWrittenIsGivenUpQuietly) {
    fs::create_directories(path(LiveMix::kTemporaryName));  // a directory where the file would go
    auto micTrack = mic();
    auto mix = startMix(nullptr, micTrack);
    micTrack.record(1);
    micTrack.close();
    EXPECT_THROW(mix->finish(0), PlatformError);
    EXPECT_FALSE(fs::exists(path("mix.m4a")));
}

TEST_F(LiveMixTest, DurationOfATinyMixIsTheHint) {
    auto micTrack = mic();
    auto mix = startMix(nullptr, micTrack);
    micTrack.record(47.0 / kRate);
    micTrack.close();
    EXPECT_EQ(mix->finish(2.5), 2500);
}

}  // namespace
}  // namespace quillo::test
