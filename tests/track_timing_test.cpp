// Both tracks of a recording keep one time, in the states a real recording goes through that
// no real device shows on cue: a source that loses time, one whose blocks overlap, pauses
// with blocks still in flight, the machine sleeping, a microphone whose clock runs fast or
// slow. Every source hears one sound, clicks at fixed moments, so a click must land at one
// place in both tracks; and the mix made while recording must be the mix of the tracks.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture_session.h"
#include "core/drift_steering.h"
#include "core/live_mix.h"
#include "core/mic_capture.h"
#include "core/stereo_encoder.h"
#include "fakes/fake_platform.h"
#include "support/audio_analysis.h"
#include "support/event_log.h"
#include "support/read_track.h"
#include "support/scratch_directory.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kRate = 48000;

// A click of 10 ms every half second of the recording clock, from `origin` on.
std::function<float(RecordingClock::time_point)> clicks(RecordingClock::time_point origin) {
    return [origin](RecordingClock::time_point at) {
        const double seconds = std::chrono::duration<double>(at - origin).count();
        const double phase = seconds - 0.5 * std::floor(seconds / 0.5);
        return phase < 0.01 ? 0.3f : 0.0f;
    };
}

// Where clicks begin in a track, in seconds: a loud sample after at least 0.2 s of quiet.
std::vector<double> clickOnsets(const DecodedAudio& track) {
    std::vector<double> onsets;
    size_t quiet = size_t(kRate);
    for (size_t i = 0; i < track.frames(); ++i) {
        if (std::fabs(track.channels[0][i]) > 0.05f) {
            if (quiet >= size_t(0.2 * kRate)) onsets.push_back(double(i) / kRate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return onsets;
}

// Every click of the microphone's track from `from` seconds on against the same click in the
// system track (the nearest, within a quarter of a second; a click that one source lost has
// none).
struct ClickComparison {
    size_t micClicks = 0;
    size_t unmatched = 0;     // clicks of the microphone's track with none in the system track
    double unmatchedAt = 0;   // where the first of them is
    double largest = 0;       // the largest difference of those that match, in seconds
    double largestAt = 0;     // where that click is in the microphone's track
};

ClickComparison compareClicks(const DecodedAudio& mic, const DecodedAudio& system, double from = 0) {
    ClickComparison comparison;
    const auto heard = clickOnsets(mic);
    const auto played = clickOnsets(system);
    comparison.micClicks = heard.size();
    // A click at the very end may be in the one track that reaches a little further.
    const double bothEnd = std::min(mic.seconds(), system.seconds()) - 0.02;
    for (const double click : heard) {
        if (click < from || click > bothEnd) continue;
        double nearest = INFINITY;
        for (const double other : played) nearest = std::min(nearest, std::fabs(other - click));
        if (nearest > 0.25) {
            if (comparison.unmatched++ == 0) comparison.unmatchedAt = click;
        } else if (nearest > comparison.largest) {
            comparison.largest = nearest;
            comparison.largestAt = click;
        }
    }
    return comparison;
}

// How long a recording was paused, as a test can tell: at least from the pause's return to
// the resume's call, at most from the pause's call to the resume's return.
struct Paused {
    RecordingClock::duration least{};
    RecordingClock::duration most{};
};

// A whole recording on fakes that hear the clicks: the microphone in blocks of its tap, the
// system tap in 10 ms blocks.
class KeepingTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = CaptureSession::make(fakes_.platform(), log_.sink());
        origin_ = fakes_.clock().now();
    }
    void TearDown() override {
        fakes_.microphone().stopFeeding();
        fakes_.systemTap().stopFeeding();
        fakes_.screenStream().stopFeeding();
        session_.reset();
    }

    void feedMicrophone() { fakes_.microphone().startFeeding(clicks(origin_)); }
    void feedSystem() { fakes_.systemTap().startFeeding(10ms, 480, 2, clicks(origin_)); }
    void startRecording(const fs::path& directory) {
        sleepUntilBetweenClicks(0ms);  // a click cut by the start would begin one track only
        startAsked_ = fakes_.clock().now();
        session_->start("s", directory);
        ASSERT_TRUE(log_.waitFor("started"));
        startedAt_ = fakes_.clock().now();
    }
    void pauseUntilBetweenClicks(RecordingClock::duration atLeast, Paused& paused) {
        const auto pauseAsked = fakes_.clock().now();
        session_->pause();
        const auto pausedAt = fakes_.clock().now();
        sleepUntilBetweenClicks(atLeast);
        const auto resumeAsked = fakes_.clock().now();
        session_->resume();
        paused.least += resumeAsked - pausedAt;
        paused.most += fakes_.clock().now() - pauseAsked;
    }
    // The first moment, `atLeast` from now or later, at which the clicks are at `phase` of
    // their half second. The tests act on the sources, pause and stop between two clicks,
    // never on one: a click cut in two would seem to begin late in one track only, and a
    // click at the stop is in a track only if its source kept up.
    RecordingClock::time_point nextPhase(RecordingClock::duration atLeast, RecordingClock::duration phase) {
        const auto earliest = fakes_.clock().now() + atLeast;
        auto moment = origin_ + phase;
        while (moment < earliest) moment += 500ms;
        return moment;
    }
    // Sleeps until `moment` of the recording clock.
    void sleepUntil(RecordingClock::time_point moment) {
        const auto now = fakes_.clock().now();
        if (moment > now) std::this_thread::sleep_for(moment - now);
    }
    void sleepUntilBetweenClicks(RecordingClock::duration atLeast) { sleepUntil(nextPhase(atLeast, kBetweenClicks)); }
    // Halfway between a click's end and the next: whatever lags up to 200 ms behind is of
    // before, and a click is no nearer than 240 ms.
    static constexpr auto kBetweenClicks = 250ms;

    // Stops the recording in `directory` and checks what a listener would: every click of the
    // microphone's track within 5 ms of the same click in the system track, the tracks as
    // long as each other and as the recording, and the mix made while recording the one the
    // tracks make.
    void expectOneTime(const fs::path& directory, const Paused& paused = {}) {
        stopAsked_ = fakes_.clock().now();
        session_->stop();
        auto stopped = log_.waitFor("stopped");
        ASSERT_TRUE(stopped);
        const auto stopAnswered = fakes_.clock().now();
        fakes_.microphone().stopFeeding();
        fakes_.systemTap().stopFeeding();

        const auto mic = readTrack(directory / "mic.caf");
        const auto system = readTrack(directory / "system.caf");
        // The sources start one after the other: a click played before both ran (a start that a
        // busy machine made long, landing on a click) may be in one track only.
        const double starting = std::chrono::duration<double>(startedAt_ - startAsked_).count();
        const ClickComparison clicks = compareClicks(mic, system, starting + 0.01);
        EXPECT_LT(clicks.largest, 0.005) << "the click at " << clicks.largestAt << " s of the microphone's track";
        EXPECT_EQ(clicks.unmatched, 0u) << "clicks in the microphone's track only, the first at " << clicks.unmatchedAt
                                        << " s of " << mic.seconds() << " s (the system's track: " << system.seconds() << " s)";
        // The recording's length as the engine tells it, and its tracks': between what the
        // shortest and the longest reading of the moments start, pauses and stop took effect
        // give (however late this thread ran), within a block.
        const double recorded = *stopped->durationMs / 1000.0;
        const auto seconds = [](RecordingClock::duration span) { return std::chrono::duration<double>(span).count(); };
        EXPECT_GE(recorded, seconds(stopAsked_ - startedAt_ - paused.most) - 0.05);
        EXPECT_LE(recorded, seconds(stopAnswered - startAsked_ - paused.least) + 0.05);
        EXPECT_GE(double(clicks.micClicks), recorded * 2 - 2) << "clicks lost";
        EXPECT_NEAR(mic.seconds(), system.seconds(), 0.05);
        EXPECT_NEAR(mic.seconds(), recorded, 0.05);

        const fs::path copies = directory / "copies";
        fs::create_directories(copies);
        for (const char* track : {"mic.caf", "system.caf"}) fs::copy_file(directory / track, copies / track);
        EXPECT_EQ(*stopped->durationMs,
                  StereoEncoder::encode(copies / "mic.caf", copies / "system.caf", copies / "mix.m4a", 0));
        EXPECT_EQ(decodeAudio(directory / "mix.m4a").channels, decodeAudio(copies / "mix.m4a").channels)
            << "the mix made while recording is not the mix of its tracks";
        for (const auto& type : log_.types()) EXPECT_NE(type, "error");
    }

    ScratchDirectory scratch_;
    FakePlatform fakes_;
    EventLog log_;
    std::shared_ptr<CaptureSession> session_;
    RecordingClock::time_point origin_;
    RecordingClock::time_point startAsked_;
    RecordingClock::time_point startedAt_;
    RecordingClock::time_point stopAsked_;
};

// A source that loses time (a stream that dies and comes back, a device that misses cycles):
// its track gets silence of the length it lost and goes on in time with the other.
TEST_F(KeepingTimeTest, ASourceThatLosesTimeGoesOnInTime) {
    for (const bool systemLoses : {true, false}) {
        SCOPED_TRACE(systemLoses ? "system loses 300 ms" : "microphone loses 300 ms");
        const fs::path directory = scratch_.path() / (systemLoses ? "system" : "mic");
        feedMicrophone();
        feedSystem();
        startRecording(directory);
        // From 100 ms after a click on: nothing of a click is lost, even with the
        // microphone's blocks of 43 ms.
        const auto from = nextPhase(1s, 100ms);
        (systemLoses ? fakes_.systemTap().deviceClock() : fakes_.microphone().deviceClock()).loseFrom(from, 300ms);
        sleepUntil(from + 1800ms);
        sleepUntilBetweenClicks(0ms);
        expectOneTime(directory);
    }
}

// A source whose blocks overlap what its track holds (a device whose time steps back): the
// overlap is trimmed, and the clicks stay in place.
TEST_F(KeepingTimeTest, BlocksThatOverlapTheTrackAreTrimmed) {
    const fs::path directory = scratch_.path() / "overlap";
    feedMicrophone();
    feedSystem();
    startRecording(directory);
    // Back by 200 ms, 100 ms after a click: the blocks again of that click are trimmed.
    const auto at = nextPhase(1s, 100ms);
    fakes_.systemTap().deviceClock().stepAt(at, -200ms);
    sleepUntil(at + 1800ms);
    // Between two clicks, where what the system delivers (200 ms behind since the step) has
    // passed the last click.
    sleepUntil(nextPhase(0ms, 420ms));
    expectOneTime(directory);
}

// Pauses, with the system's blocks arriving a while after they were played (so some of what
// came before a pause arrives after it): nothing of a pause is in either track, nothing from
// before it is lost, and the clicks on both sides of every pause stay together.
TEST_F(KeepingTimeTest, PausesShiftNothing) {
    const fs::path directory = scratch_.path() / "pauses";
    fakes_.systemTap().deviceClock().setLatency(120ms);
    feedMicrophone();
    feedSystem();
    startRecording(directory);
    Paused paused;
    for (int pause = 0; pause < 3; ++pause) {
        sleepUntilBetweenClicks(900ms);
        pauseUntilBetweenClicks(700ms, paused);
    }
    sleepUntilBetweenClicks(900ms);
    expectOneTime(directory, paused);
}

// A stop that comes right after a sound, while the sources still hold it (the system's blocks
// arrive 120 ms after they were played, the microphone's once its block is full): the sound
// is the last of both tracks, not silence.
TEST_F(KeepingTimeTest, TheLastSoundBeforeTheStopIsInBothTracks) {
    const fs::path directory = scratch_.path() / "last";
    fakes_.systemTap().deviceClock().setLatency(120ms);
    feedMicrophone();
    feedSystem();
    startRecording(directory);
    // 40 ms after a click began (it lasts 10 ms), or later when this thread wakes late.
    sleepUntil(nextPhase(1500ms, 40ms));
    expectOneTime(directory);
    const double askedAfterTheClick = std::fmod(std::chrono::duration<double>(stopAsked_ - origin_).count(), 0.5);
    for (const char* name : {"mic.caf", "system.caf"}) {
        SCOPED_TRACE(name);
        const auto track = readTrack(directory / name);
        const auto onsets = clickOnsets(track);
        ASSERT_FALSE(onsets.empty());
        // The clicks come every half second: the stop came this long after the last began.
        const double stopAfterTheClick = std::fmod(track.seconds() - onsets.front(), 0.5);
        EXPECT_NEAR(track.seconds() - onsets.back(), stopAfterTheClick, 0.005) << "the last click is not the one before the stop";
        EXPECT_GE(stopAfterTheClick, askedAfterTheClick - 0.005) << "the track ends before the stop";
    }
}

// The machine sleeps: the recording clock and the devices stop, the timers do not wait for
// them. Nothing of the sleep reaches either track, and the watchdog sees no stalled tap.
TEST_F(KeepingTimeTest, TheMachineSleepingAddsNothing) {
    // A watchdog that looks often, with a second's patience for a stalled tap, also while
    // the microphone is silent too (as both are while the machine sleeps).
    CaptureSession::Timings timings;
    timings.watchdogFirstCheck = 50ms;
    timings.watchdogPeriod = 50ms;
    timings.stall = 1000ms;
    timings.serverPatience = 1000ms;
    session_ = CaptureSession::make(fakes_.platform(), log_.sink(), timings);
    const fs::path directory = scratch_.path() / "sleep";
    feedMicrophone();
    feedSystem();
    startRecording(directory);
    sleepUntilBetweenClicks(1200ms);
    fakes_.microphone().stopFeeding();
    fakes_.systemTap().stopFeeding();
    fakes_.clock().suspend();
    std::this_thread::sleep_for(2000ms);  // twice the watchdog's patience
    fakes_.clock().wake();
    feedMicrophone();
    feedSystem();
    sleepUntilBetweenClicks(1500ms);
    expectOneTime(directory);
    EXPECT_TRUE(fakes_.screenStream().calls().empty()) << "the sleep was taken for a stalled tap";
}

// A microphone on another device than the output, whose clock runs fast or slow: its track
// follows the system's by the converter's rate, never by a cut.
TEST_F(KeepingTimeTest, AMicrophoneThatDriftsIsSteeredOntoTheOutput) {
    for (const double speed : {1.003, 0.997}) {
        SCOPED_TRACE(speed);
        const fs::path directory = scratch_.path() / std::to_string(speed);
        fakes_.microphone().deviceClock().setSpeed(speed);
        feedMicrophone();
        feedSystem();
        startRecording(directory);
        sleepUntilBetweenClicks(4s);
        expectOneTime(directory);
    }
}

// A recording made as fast as the writers go: the system track's device and the microphone
// hear the same clicks, each on its own clock, and hand their blocks over in the order they
// were captured; the tracks are settled as the live mix settles them.
struct MadeUpRecording {
    RecordingClock::duration length = 60s;
    double micSpeed = 1;     // of the microphone's clock against the recording clock
    double systemSpeed = 1;  // of the output's
    // The microphone delivers nothing of this stretch (its time goes on).
    std::optional<std::pair<RecordingClock::duration, RecordingClock::duration>> micOutage{};
};

struct MadeUpTracks {
    DecodedAudio mic;
    DecodedAudio system;
    double micHeardSeconds = 0;  // from the origin to the end of the microphone's last block
};

MadeUpTracks record(const MadeUpRecording& recording, const fs::path& directory) {
    FakePlatform fakes;
    const auto origin = RecordingClock::now();
    auto timeline = std::make_shared<RecordingTimeline>(origin);
    auto mic = MicCapture::make(fakes.platform(), directory);
    mic->writer()->placeOn(timeline, CAFWriter::Role::follower);
    auto system = CAFWriter::make(directory / "system.caf");
    system->placeOn(timeline, CAFWriter::Role::reference);
    system->open(AudioFormat::standard(kRate, 1));
    mic->start();

    // The first click a quarter of a second in, when both sources have begun.
    const auto signal = clicks(origin + 250ms);
    DeviceClock& micClock = fakes.microphone().deviceClock();
    micClock.setSpeed(recording.micSpeed);
    if (recording.micOutage) micClock.loseFrom(origin + recording.micOutage->first, recording.micOutage->second);
    DeviceClock systemClock([origin] { return origin; });
    systemClock.setSpeed(recording.systemSpeed);
    auto micBlock = PcmBuffer::make(AudioFormat::standard(kRate, 1), MicCapture::kTapFrames);
    micBlock->setFrameLength(MicCapture::kTapFrames);
    auto systemBlock = PcmBuffer::make(AudioFormat::standard(kRate, 1), 1920);
    systemBlock->setFrameLength(1920);
    RecordingClock::time_point systemAt = systemClock.stamp(1920, kRate);
    RecordingClock::time_point micAt = origin;
    RecordingClock::time_point settledAt = origin;
    MadeUpTracks tracks;
    while (micAt < origin + recording.length) {
        // Both in the order they were captured, as two capture threads hand them over.
        if (systemAt <= micAt) {
            for (uint32_t i = 0; i < 1920; ++i) systemBlock->floatChannel(0)[i] = signal(systemClock.frameMoment(systemAt, i, kRate));
            system->write(*systemBlock, systemAt);
            systemAt = systemClock.stamp(1920, kRate);
            if (systemAt - settledAt >= LiveMix::kFollowPeriod) {
                settledAt = systemAt;
                mic->writer()->settle(systemAt - LiveMix::kSettleAfter);
                system->settle(systemAt - LiveMix::kSettleAfter);
            }
            continue;
        }
        micAt = micClock.stamp(MicCapture::kTapFrames, kRate);
        if (!micClock.takesNext(micAt, MicCapture::kTapFrames, kRate)) continue;
        for (uint32_t i = 0; i < MicCapture::kTapFrames; ++i) {
            micBlock->floatChannel(0)[i] = signal(micClock.frameMoment(micAt, i, kRate));
        }
        EXPECT_TRUE(fakes.microphone().deliver(*micBlock, micAt));
        // What the writers have placed reaches the steering a block later, as on a
        // machine where the writers keep up.
        mic->writer()->framesWritten();
        system->framesWritten();
    }
    mic->stop();
    system->close();
    tracks.mic = readTrack(directory / "mic.caf");
    tracks.system = readTrack(directory / "system.caf");
    tracks.micHeardSeconds =
        std::chrono::duration<double>(micClock.frameMoment(micAt, MicCapture::kTapFrames, kRate) - origin).count();
    return tracks;
}

// A microphone whose clock runs fast or slow against the output's: a minute at 0.1 % (a
// difference of 60 ms by the end), and half a minute at as much as the converter can make up
// (0.5 %, which keeps its correction at the limit all along, longer than the converter keeps
// one). The clicks of both tracks stay within 5 ms of each other all along, and the
// microphone's track is every sound it heard, with no silence put in and nothing cut.
TEST(MicrophoneDriftTest, AMinuteOfADriftingMicrophoneStaysWithinFiveMilliseconds) {
    struct Case {
        double speed;
        RecordingClock::duration length;
    };
    for (const Case& c : {Case{1.001, 60s}, Case{0.999, 60s}, Case{1.005, 30s}, Case{0.995, 30s}}) {
        SCOPED_TRACE(c.speed);
        ScratchDirectory here;
        const MadeUpTracks tracks = record({.length = c.length, .micSpeed = c.speed}, here.path());
        const ClickComparison compared = compareClicks(tracks.mic, tracks.system);
        EXPECT_LT(compared.largest, 0.005) << "the click at " << compared.largestAt << " s of the microphone's track";
        EXPECT_EQ(compared.unmatched, 0u);
        EXPECT_GE(double(compared.micClicks), 2 * std::chrono::duration<double>(c.length).count() - 2);
        // Nothing put in: the longest quiet stretch is the one between two clicks.
        EXPECT_LT(longestSilence(tracks.mic), 0.5);
        // Nothing cut: as long as the minute it heard, within the converter's filter.
        EXPECT_NEAR(tracks.mic.seconds(), tracks.micHeardSeconds, 0.005);
    }
}

// The microphone goes silent for a minute (a headset that dropped out) while the output it
// is steered onto runs 0.1 % fast: the output's track gains 60 ms on the recording clock
// meanwhile. The microphone's track is filled to where the output's stands, so that when it
// comes back its clicks are with the output's at once, not after a catch-up of many seconds.
TEST(MicrophoneDriftTest, AMicrophoneBackFromALongOutageIsInTimeAtOnce) {
    ScratchDirectory here;
    const MadeUpTracks tracks = record({.length = 100s, .systemSpeed = 1.001, .micOutage = {{20s, 60s}}}, here.path());
    const ClickComparison compared = compareClicks(tracks.mic, tracks.system);
    EXPECT_LT(compared.largest, 0.005) << "the click at " << compared.largestAt << " s of the microphone's track";
    EXPECT_EQ(compared.unmatched, 0u);
    // Before the outage and after it.
    EXPECT_GE(compared.micClicks, 2u * (20 + 20) - 4);
}

// How far a track ends up past its place once the steering has taken out an offset at its
// largest correction: the correction gained nothing meanwhile that would carry the track on.
// The track is a plain model: it gains the correction, less what its clock is slow by.
TEST(DriftSteeringTest, AnOffsetTakenOutAtTheLargestCorrectionIsNotOvershot) {
    struct Case {
        const char* name;
        double ahead;       // seconds, at the start
        double clockSlow;   // by how much of each second the track's clock is slow
    };
    const Case cases[] = {
        {"300 ms behind", -0.3, 0},
        {"300 ms behind, on a clock 0.1 % slow", -0.3, 0.001},
        {"60 ms ahead", 0.06, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriftSteering steering;
        const double block = MicCapture::kTapFrames / kRate;
        double ahead = c.ahead;
        double overshoot = 0;
        bool reached = false;
        for (double elapsed = 0; elapsed < 200; elapsed += block) {
            ahead += (steering.update(ahead, block) - c.clockSlow) * block;
            reached = reached || ahead * c.ahead <= 0;
            if (reached) overshoot = std::max(overshoot, std::fabs(ahead));
        }
        EXPECT_TRUE(reached);
        EXPECT_LT(overshoot, 0.001) << "past its place by " << overshoot * 1000 << " ms";
        EXPECT_NEAR(ahead, 0, 1e-6);
    }
}

}  // namespace
}  // namespace quillo::test
