// The session's rules that a real device cannot show on cue: a tap that fails or stalls, a
// fallback that fails, a refused permission, and the orderings around stop.
#include "core/capture_session.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/capture_error.h"
#include "core/live_mix.h"
#include "fakes/fake_platform.h"
#include "support/audio_analysis.h"
#include "support/event_log.h"
#include "support/read_track.h"
#include "support/shared_server.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Everything written to standard error while it lives.
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        saved_ = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        read_ = fds[0];
    }
    ~StandardErrorCapture() {
        restore();
        close(read_);
    }
    std::string text() {
        restore();
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(read_, chunk, sizeof chunk)) > 0) text_.append(chunk, size_t(n));
        return text_;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    int read_ = -1;
    std::string text_;
};

class CaptureSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("quillo-session-" + std::to_string(getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        session_ = CaptureSession::make(fakes_.platform(), log_.sink());
    }
    void TearDown() override {
        fakes_.screenStream().releaseStartCapture();
        fakes_.microphone().stopFeeding();
        fakes_.systemTap().stopFeeding();
        fakes_.screenStream().stopFeeding();
        session_.reset();
        fs::remove_all(directory_);
    }

    // A session whose watchdog looks every 50 ms, with the given patience for a tap that
    // delivers nothing, and that tries a tap again `retry` after the fallback took over.
    // (The tests wait for what the watchdog does rather than for its usual seconds.)
    void useQuickWatchdog(std::chrono::milliseconds stall, std::chrono::milliseconds retry = 300ms) {
        CaptureSession::Timings timings;
        timings.watchdogFirstCheck = 50ms;
        timings.watchdogPeriod = 50ms;
        timings.stall = stall;
        timings.tapRetryFirst = retry;
        session_ = CaptureSession::make(fakes_.platform(), log_.sink(), timings);
    }
    // A tap that keeps delivering is never judged stalled by a feeding thread that a loaded
    // machine holds up for a moment, and no tap is tried again while a test watches.
    void useQuickWatchdogWithoutRetries() { useQuickWatchdog(1000ms, 60s); }

    size_t ticks() {
        const auto types = log_.types();
        return size_t(std::count(types.begin(), types.end(), "tick"));
    }

    // Waits for a tick that hears both sources, or the system audio at about `level`.
    bool hearsBoth() {
        return bool(log_.waitFor("tick", [](const OutgoingEvent& tick) { return *tick.micPeak > 0 && *tick.systemPeak > 0; }));
    }
    bool hearsSystemAt(float level) {
        return bool(log_.waitFor("tick", [level](const OutgoingEvent& tick) { return std::abs(*tick.systemPeak - level) < 0.05f; }));
    }

    // How often a fallback was started.
    long fallbackStarts() {
        const auto calls = fakes_.screenStream().calls();
        return std::count(calls.begin(), calls.end(), std::string("startCapture"));
    }

    // Microphone and tap both deliver 10 ms blocks of 48 kHz audio.
    void feedBoth(float micLevel = 0.2f, float systemLevel = 0.3f) {
        fakes_.microphone().startFeeding(micLevel);
        fakes_.systemTap().startFeeding(10ms, 480, 2, systemLevel);
    }

    nlohmann::json manifest() {
        std::ifstream in(directory_ / "engine.json");
        return nlohmann::json::parse(in, nullptr, false);
    }

    FakePlatform fakes_;
    EventLog log_;
    std::shared_ptr<CaptureSession> session_;
    fs::path directory_;
};

TEST_F(CaptureSessionTest, PauseResumeAndStopWhileIdleReportThatNothingRecords) {
    session_->pause();
    session_->resume();
    session_->stop();
    const auto events = log_.all();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& event : events) {
        EXPECT_EQ(event.type, "error");
        EXPECT_EQ(event.message, "There is no recording in progress.");
    }
}

TEST_F(CaptureSessionTest, SecondStartIsRefusedAndTheFirstRecordingGoesOn) {
    feedBoth();
    session_->start("first", directory_);
    ASSERT_TRUE(log_.waitFor("started"));
    try {
        session_->start("second", (directory_ / "other").string());
        FAIL() << "a second start must be refused";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.kind(), CaptureError::Kind::alreadyRecording);
        EXPECT_STREQ(error.what(), "A recording is already in progress.");
    }
    EXPECT_FALSE(fs::exists(directory_ / "other"));
    ASSERT_TRUE(log_.waitFor("tick"));
    session_->stop();
    auto stopped = log_.waitFor("stopped");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->sessionId, "first");
}

TEST_F(CaptureSessionTest, MicrophoneWithoutInputFailsTheStartAndLeavesTheSessionIdle) {
    fakes_.microphone().setInputFormat(AudioFormat::standard(0, 1));
    const auto nested = directory_ / "a" / "b";
    try {
        session_->start("s", nested.string());
        FAIL();
    } catch (const CaptureError& error) {
        EXPECT_STREQ(error.what(), "The microphone is not available.");
    }
    EXPECT_TRUE(fs::is_directory(nested));  // created whole, and left
    session_->stop();
    EXPECT_EQ(log_.all().back().message, "There is no recording in progress.");
}

TEST_F(CaptureSessionTest, DirectoryThatCannotBeCreatedFailsWithTheSystemsText) {
    fs::create_directories(directory_);
    std::ofstream(directory_ / "file") << "x";
    try {
        session_->start("s", (directory_ / "file" / "session").string());
        FAIL();
    } catch (const PlatformError& error) {
        EXPECT_STREQ(error.what(), "Not a directory");
    }
}

TEST_F(CaptureSessionTest, ManifestHasThreeKeysWhileRecordingAndFiveAfterStop) {
    feedBoth();
    session_->start("weekly/1", directory_);
    ASSERT_TRUE(log_.waitFor("started"));
    auto recording = manifest();
    ASSERT_TRUE(recording.is_object());
    EXPECT_EQ(recording.size(), 3u);
    EXPECT_EQ(recording["id"], "weekly/1");
    EXPECT_EQ(recording["state"], "recording");
    EXPECT_TRUE(std::regex_match(recording["startedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

    ASSERT_TRUE(hearsBoth());
    session_->stop();
    auto stopped = log_.waitFor("stopped");
    ASSERT_TRUE(stopped);
    auto finalized = manifest();
    EXPECT_EQ(finalized.size(), 5u);
    EXPECT_EQ(finalized["state"], "finalized");
    EXPECT_EQ(finalized["m4aPath"], (directory_ / "mix.m4a").string());
    EXPECT_EQ(finalized["durationMs"], *stopped->durationMs);
    std::ifstream raw(directory_ / "engine.json");
    const std::string text((std::istreambuf_iterator<char>(raw)), {});
    EXPECT_NE(text.find(R"("weekly\/1")"), std::string::npos) << text;
    EXPECT_EQ(text.find("/"), text.find("\\/") + 1) << "every slash escaped";
    // Nothing but the manifest itself: no temporary file is left beside it.
    for (const auto& entry : fs::directory_iterator(directory_)) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

TEST_F(CaptureSessionTest, FailedEncodingReportsTheErrorKeepsTheManifestAndAllowsTheNextStart) {
    session_->start("silent", directory_);  // no block ever arrives
    ASSERT_TRUE(log_.waitFor("started"));
    session_->stop();
    auto error = log_.waitFor("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "Could not encode the recording.");
    EXPECT_EQ(manifest()["state"], "recording");
    feedBoth();
    session_->start("next", directory_);
    EXPECT_TRUE(log_.waitFor("started"));
    ASSERT_TRUE(hearsBoth());
    session_->stop();
    EXPECT_TRUE(log_.waitFor("stopped"));
}

TEST_F(CaptureSessionTest, TapFailingAtStartFallsBackAndSaysSoOnce) {
    fakes_.systemTap().failCreateAggregateDevice(-50);
    fakes_.microphone().startFeeding(0.2f);
    fakes_.screenStream().startFeeding(10ms, 480, 0.3f);
    StandardErrorCapture standardError;
    session_->start("s", directory_);
    const std::string diagnostics = standardError.text();
    EXPECT_EQ(diagnostics, "process tap unavailable: System audio capture failed. Could not create the tap device (-50).\n");
    ASSERT_TRUE(log_.waitFor("started"));
    EXPECT_TRUE(hearsSystemAt(0.3f)) << "ticks report the fallback's level";
    session_->stop();
    ASSERT_TRUE(log_.waitFor("stopped"));
    EXPECT_GT(readTrack(directory_ / "system.caf").frames(), 0u);
}

TEST_F(CaptureSessionTest, TapAndFallbackFailingStillRecordTheMicrophone) {
    fakes_.systemTap().failCreateAggregateDevice(-50);
    fakes_.screenStream().setDisplays({});
    fakes_.microphone().startFeeding(0.2f);
    StandardErrorCapture standardError;
    session_->start("s", directory_);
    EXPECT_EQ(standardError.text(),
              "process tap unavailable: System audio capture failed. Could not create the tap device (-50).\n"
              "screen-audio fallback unavailable: System audio capture failed. No display is available for the audio fallback.\n");
    ASSERT_TRUE(log_.waitFor("started"));
    std::this_thread::sleep_for(500ms);
    session_->stop();
    ASSERT_TRUE(log_.waitFor("stopped"));
    const auto mix = decodeAudio(directory_ / "mix.m4a");
    ASSERT_EQ(mix.channels.size(), 2u);
    EXPECT_LT(rms(mix, 0, 0, mix.seconds()), 1e-4);
    EXPECT_GT(rms(mix, 1, 0.1, mix.seconds() - 0.1), 0.1);
}

TEST_F(CaptureSessionTest, StalledTapIsReplacedOnceAndItsAudioIsKept) {
    useQuickWatchdogWithoutRetries();
    feedBoth(0.2f, 0.3f);
    fakes_.screenStream().startFeeding(10ms, 480, 0.6f);
    session_->start("s", directory_);
    ASSERT_TRUE(log_.waitFor("started"));
    std::this_thread::sleep_for(1000ms);
    fakes_.systemTap().stopFeeding();  // the tap stalls after about a second of audio
    // The watchdog hands over to the fallback, which the ticks hear; then a second of it.
    ASSERT_TRUE(hearsSystemAt(0.6f)) << "the fallback never took over";
    std::this_thread::sleep_for(1000ms);
    session_->stop();
    ASSERT_TRUE(log_.waitFor("stopped"));

    EXPECT_EQ(fallbackStarts(), 1);
    const auto system = readTrack(directory_ / "system.caf");
    const auto mic = readTrack(directory_ / "mic.caf");
    ASSERT_GT(system.frames(), 0u);
    // The tap's second of audio is still at the start, the fallback's audio after the gap,
    // and the track is as long as the microphone's.
    EXPECT_NEAR(rms(system, 0, 0.2, 0.8), 0.3, 0.01);
    EXPECT_NEAR(rms(system, 0, system.seconds() - 0.8, system.seconds() - 0.2), 0.6, 0.01);
    EXPECT_NEAR(system.seconds(), mic.seconds(), 0.15);
}

// The sound server is away (it crashed and is being restarted): the microphone stops as well
// as the tap, so the watchdog waits for the server rather than start a fallback on it, and
// the capture that comes back goes on in the same tracks, the time away silence in both.
TEST_F(CaptureSessionTest, NoFallbackWhileTheWholeServerIsAway) {
    // Patience of a second with a stalled tap; the server is away once the microphone has
    // delivered nothing for a quarter of a second as well.
    CaptureSession::Timings timings;
    timings.watchdogFirstCheck = 50ms;
    timings.watchdogPeriod = 50ms;
    timings.stall = 1000ms;
    timings.serverAway = 250ms;
    session_ = CaptureSession::make(fakes_.platform(), log_.sink(), timings);
    feedBoth(0.2f, 0.3f);
    session_->start("s", directory_);
    ASSERT_TRUE(log_.waitFor("started"));
    std::this_thread::sleep_for(1000ms);
    fakes_.microphone().stopFeeding();
    fakes_.systemTap().stopFeeding();
    std::this_thread::sleep_for(2000ms);  // twice the watchdog's patience with a stalled tap
    // The server is back. The tap is heard again (at a level of its own: a stalled source's
    // last level stands meanwhile) before the microphone comes back, so that no look of the
    // watchdog falls between the two returns.
    fakes_.systemTap().startFeeding(10ms, 480, 2, 0.4f);
    ASSERT_TRUE(hearsSystemAt(0.4f));
    fakes_.microphone().startFeeding(0.2f);
    std::this_thread::sleep_for(1000ms);
    session_->stop();
    ASSERT_TRUE(log_.waitFor("stopped"));
    EXPECT_TRUE(fakes_.screenStream().calls().empty()) << "a fallback was started on a server that was away";
    const auto system = readTrack(directory_ / "system.caf");
    const auto mic = readTrack(directory_ / "mic.caf");
    EXPECT_NEAR(system.seconds(), mic.seconds(), 0.05);
    EXPECT_NEAR(rms(system, 0, system.seconds() - 0.8, system.seconds() - 0.1), 0.4, 0.01);
    // The time away is silence of its length: the longest silent stretch of the track is at
    // least the two seconds both sources were stopped for (a busy machine may leave shorter
    // ones elsewhere; a fallback that filled the time would leave none this long).
    EXPECT_GE(longestSilence(system), 1.95) << "the time away is silence";
}

// The fallback took over a stalled tap; a tap that can record again takes the track back a
// few seconds later, and the fallback stops. The track holds the tap, the fallback, then the
// tap again, and stays as long as the microphone's.
TEST_F(CaptureSessionTest, ATapThatCanRecordAgainTakesTheTrackBackFromTheFallback) {
    useQuickWatchdog(1000ms);
    fakes_.screenStream().startFeeding(10ms, 480, 0.6f);
    feedBoth(0.2f, 0.3f);
    session_->start("s", directory_);
    ASSERT_TRUE(log_.waitFor("started"));
    std::this_thread::sleep_for(1000ms);
    fakes_.systemTap().stopFeeding();
    ASSERT_TRUE(eventually([&] { return fakes_.screenStream().capturing(); }, 6s)) << "the fallback never took over";
    fakes_.systemTap().startFeeding(10ms, 480, 2, 0.3f);
    EXPECT_TRUE(eventually([&] { return !fakes_.screenStream().capturing(); }, 10s)) << "the tap never took the track back";
    std::this_thread::sleep_for(1000ms);
    session_->stop();
    ASSERT_TRUE(log_.waitFor("stopped"));
    const auto system = readTrack(directory_ / "system.caf");
    const auto mic = readTrack(directory_ / "mic.caf");
    EXPECT_NEAR(system.seconds(), mic.seconds(), 0.05);
    EXPECT_NEAR(rms(system, 0, 0.2, 0.8), 0.3, 0.01);
    EXPECT_NEAR(rms(system, 0, system.seconds() - 0.8, system.seconds() - 0.1), 0.3, 0.01) << "the tap's again at the end";
    float loudest = 0;
    for (float sample : system.channels.at(0)) loudest = std::max(loudest, std::abs(sample));
    EXPECT_NEAR(loudest, 0.6f, 0.01f) << "the fallback's in between";
}

// The first block of a tap comes only after its stream is linked and has gathered one (on
// PipeWire, a good part of a second): a tap that takes the track back from the fallback has
// the whole patience for it, and keeps the track.
TEST_F(CaptureSessionTest, ATapThatTakesTheTrackBackHasTheWholePatienceForItsFirstBlock) {
    useQuickWatchdog(2000ms);
    fakes_.screenStream().startFeeding(10ms, 480, 0.6f);
    feedBoth(0.2f, 0.3f);
    session_->start("s", directory_);
    ASSERT_TRUE(log_.waitFor("started"));
    fakes_.systemTap().stopFeeding();
    ASSERT_TRUE(eventually([&] { return fakes_.screenStream().capturing(); }, 6s)) << "the fallback never took over";
    ASSERT_TRUE(eventually([&] { return !fakes_.screenStream().capturing(); }, 6s)) << "no tap took the track back";
    // The ticks from before the take-back heard the first tap's last block.
    log_.skipWritten();
    std::this_thread::sleep_for(500ms);  // the new tap's first block is on its way
    fakes_.systemTap().startFeeding(10ms, 480, 2, 0.3f);
    // Two ticks hear the new tap: it records.
    for (int heard = 0; heard < 2;) {
        const auto tick = log_.waitFor("tick", 5s);
        ASSERT_TRUE(tick);
        if (*tick->systemPeak > 0.25f && *tick->systemPeak < 0.35f) ++heard;
    }
    session_->stop();
    ASSERT_TRUE(log_.waitFor("stopped"));
    const auto calls = fakes_.screenStream().calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "startCapture"), 1) << "the fallback took the track again";
    const auto system = readTrack(directory_ / "system.caf");
    EXPECT_NEAR(rms(system, 0, system.seconds() - 0.2, system.seconds() - 0.05), 0.3, 0.01) << "the tap's at the end";
}

// Taps that cannot record are tried less and less often, whether they cannot start or take
// the track back and never deliver: each next try waits twice as long as the one before,
// from the first wait on (after a tap that started, once it has had its patience).
TEST_F(CaptureSessionTest, TapsThatCannotRecordAreTriedLessAndLessOften) {
    constexpr auto kFirstWait = 150ms;
    constexpr auto kPatience = 150ms;
    struct Case {
        const char* name;
        bool startFails;
        std::chrono::milliseconds patience;  // spent by a tap that starts, before its next try
    };
    const Case cases[] = {{"taps that cannot start", true, 0ms}, {"taps that never deliver", false, kPatience}};
    fakes_.screenStream().startFeeding(10ms, 480, 0.6f);
    fakes_.microphone().startFeeding(0.2f);  // no tap ever delivers
    for (const Case& tried : cases) {
        SCOPED_TRACE(tried.name);
        useQuickWatchdog(kPatience, kFirstWait);
        fakes_.systemTap().failStartDevice(tried.startFails ? -50 : 0);
        const size_t before = fakes_.systemTap().startAttempts().size();
        session_->start("s", directory_ / (tried.startFails ? "failing" : "silent"));
        ASSERT_TRUE(log_.waitFor("started"));
        // The recording's own tap, then three more.
        EXPECT_TRUE(eventually([&] { return fakes_.systemTap().startAttempts().size() >= before + 4; }, 20s));
        session_->stop();
        ASSERT_TRUE(log_.waitFor("stopped"));
        const auto attempts = fakes_.systemTap().startAttempts();
        ASSERT_GE(attempts.size(), before + 4);
        for (size_t i = 1; i < 4; ++i) {
            const auto least = tried.patience + kFirstWait * (1 << (i - 1));
            EXPECT_GE(attempts[before + i] - attempts[before + i - 1], least) << "between the tries " << i - 1 << " and " << i;
        }
    }
}

// The watchdog stops a stalled tap outside the session's lock: a device that is slow to stop
// (a sound server that is slow to answer) holds up neither the ticks nor a pause.
TEST_F(CaptureSessionTest, ATapSlowToStopHoldsUpNeitherTicksNorAPause) {
    useQuickWatchdog(300ms);
    fakes_.screenStream().startFeeding(10ms, 480, 0.6f);
    feedBoth();
    session_->start("s", directory_);
    ASSERT_TRUE(log_.waitFor("started"));
    fakes_.systemTap().holdStopDevice();
    fakes_.systemTap().stopFeeding();
    ASSERT_TRUE(fakes_.systemTap().waitForHeldStop(6s)) << "the watchdog never stopped the tap";
    const size_t ticksBefore = ticks();
    std::thread pausing([&] { session_->pause(); });
    EXPECT_TRUE(eventually([&] { return ticks() > ticksBefore; }, 5s)) << "the ticks wait for the tap to stop";
    EXPECT_TRUE(log_.waitFor("paused", 5s)) << "the pause waits for the tap to stop";
    fakes_.systemTap().releaseStopDevice();
    pausing.join();
    session_->stop();
    EXPECT_TRUE(log_.waitFor("stopped"));
}

TEST_F(CaptureSessionTest, NoSwitchWhilePausedButRightAfterResume) {
    useQuickWatchdog(500ms, 60s);
    fakes_.screenStream().startFeeding(10ms, 480, 0.6f);
    feedBoth();
    session_->start("s", directory_);
    ASSERT_TRUE(log_.waitFor("started"));
    session_->pause();
    fakes_.systemTap().stopFeeding();
    std::this_thread::sleep_for(1500ms);  // three times the tap's patience
    EXPECT_TRUE(fakes_.screenStream().calls().empty());
    session_->resume();
    EXPECT_TRUE(hearsSystemAt(0.6f)) << "no switch after the resume";
    EXPECT_EQ(fallbackStarts(), 1);
    session_->stop();
    EXPECT_TRUE(log_.waitFor("stopped"));
}

// A fallback that finishes starting after the recording was paused, or after it ended.
class SlowFallbackTest : public CaptureSessionTest {
protected:
    // Starts a recording whose tap stalls at once, and waits until the fallback that the
    // watchdog starts is held in its start.
    void recordUntilFallbackIsStarting() {
        useQuickWatchdogWithoutRetries();
        fakes_.screenStream().holdStartCapture();
        fakes_.screenStream().startFeeding(10ms, 480, 0.6f);
        feedBoth(0.2f, 0.3f);
        session_->start("s", directory_);
        ASSERT_TRUE(log_.waitFor("started"));
        ASSERT_TRUE(hearsBoth());
        fakes_.systemTap().stopFeeding();
        ASSERT_TRUE(fakes_.screenStream().waitForHeldStart(6s));
    }
};

TEST_F(SlowFallbackTest, FallbackThatStartsDuringAPauseIsPausedAtOnce) {
    recordUntilFallbackIsStarting();
    session_->pause();
    fakes_.screenStream().releaseStartCapture();
    // The fallback runs, and takes a block of its level while the recording is paused.
    ASSERT_TRUE(eventually([&] { return fakes_.screenStream().capturing(); }));
    ASSERT_TRUE(fakes_.screenStream().deliverSamples(std::vector<float>(480, 0.6f)));
    session_->stop();
    ASSERT_TRUE(log_.waitFor("stopped"));
    // Nothing of the fallback's level 0.6 reached the track while the recording was paused.
    const auto system = readTrack(directory_ / "system.caf");
    ASSERT_GT(system.frames(), 0u);
    float loudest = 0;
    for (float sample : system.channels[0]) loudest = std::max(loudest, std::abs(sample));
    EXPECT_LT(loudest, 0.5f);
}

TEST_F(SlowFallbackTest, FallbackThatStartsAfterTheEndIsStoppedAndDiscarded) {
    recordUntilFallbackIsStarting();
    session_->stop();
    ASSERT_TRUE(log_.waitFor("stopped"));
    fakes_.screenStream().releaseStartCapture();
    EXPECT_TRUE(eventually([&] {
        const auto calls = fakes_.screenStream().calls();
        return !calls.empty() && calls.back() == "stopCapture";
    })) << "the fallback that started after the end was not stopped";
    EXPECT_FALSE(fakes_.screenStream().capturing());
}

// A stop that lands while the watchdog hands the stalled tap's track over to the fallback:
// the track is the session's during the hand-over, so stop closes it before the mix is made;
// the fallback is not installed into the ended recording; and the next recording has its
// watchdog again.
TEST_F(CaptureSessionTest, StopDuringTheHandOverClosesTheTrackAndTheNextRecordingIsWatchedAgain) {
    useQuickWatchdogWithoutRetries();
    // The fallback is slow to start, so that none of it can be recorded before the stop.
    fakes_.screenStream().holdStartCapture();
    fakes_.screenStream().startFeeding(10ms, 480, 0.6f);
    feedBoth(0.2f, 0.3f);
    session_->start("first", directory_);
    ASSERT_TRUE(log_.waitFor("started"));
    ASSERT_TRUE(hearsBoth());
    fakes_.systemTap().holdStopDevice();
    fakes_.systemTap().stopFeeding();
    ASSERT_TRUE(fakes_.systemTap().waitForHeldStop(6s)) << "the watchdog never stopped the tap";
    std::thread stopping([&] { session_->stop(); });
    std::this_thread::sleep_for(200ms);  // stop lands while the tap is still stopping
    fakes_.systemTap().releaseStopDevice();
    stopping.join();
    ASSERT_TRUE(log_.waitFor("stopped"));
    const auto mixed = readTrack(directory_ / "system.caf");
    fakes_.screenStream().releaseStartCapture();
    std::this_thread::sleep_for(500ms);  // a fallback that was still starting has finished
    EXPECT_FALSE(fakes_.screenStream().capturing()) << "a fallback records into the ended recording";
    // The track was complete when it was mixed: nothing of the fallback's level 0.6 in it or
    // in the mix, and nothing added since.
    const auto system = readTrack(directory_ / "system.caf");
    EXPECT_EQ(system.frames(), mixed.frames());
    float loudest = 0;
    for (float sample : system.channels.at(0)) loudest = std::max(loudest, std::abs(sample));
    EXPECT_LT(loudest, 0.5f);
    const auto mix = decodeAudio(directory_ / "mix.m4a");
    ASSERT_EQ(mix.channels.size(), 2u);
    EXPECT_LT(rms(mix, 0, 0, mix.seconds()), 0.5);

    // The next recording's tap stalls too, and its watchdog hands over again.
    const long startsBefore = fallbackStarts();
    fakes_.systemTap().startFeeding(10ms, 480, 2, 0.3f);
    session_->start("second", directory_ / "second");
    ASSERT_TRUE(log_.waitFor("started"));
    ASSERT_TRUE(hearsBoth());
    fakes_.systemTap().stopFeeding();
    EXPECT_TRUE(eventually([&] { return fallbackStarts() > startsBefore; }, 6s)) << "the second recording has no watchdog";
    session_->stop();
    EXPECT_TRUE(log_.waitFor("stopped"));
}

TEST_F(CaptureSessionTest, TicksFreezeWhilePausedAndNeverFollowTheEndOfARecording) {
    feedBoth();
    for (int round = 0; round < 3; ++round) {
        session_->start("s", directory_);
        ASSERT_TRUE(log_.waitFor("started"));
        ASSERT_TRUE(log_.waitFor("tick"));
        session_->pause();
        ASSERT_TRUE(log_.waitFor("paused"));
        // Two ticks while paused, so that the time is seen to stand still.
        ASSERT_TRUE(log_.waitFor("tick"));
        ASSERT_TRUE(log_.waitFor("tick"));
        session_->resume();
        ASSERT_TRUE(log_.waitFor("resumed"));
        ASSERT_TRUE(log_.waitFor("tick"));
        session_->stop();
        ASSERT_TRUE(log_.waitFor("stopped"));
        // Longer than a tick's period: a tick that followed the end would come meanwhile.
        std::this_thread::sleep_for(400ms);
    }
    // In every recording: ticks between "started" and "stopped" only; during the pause the
    // time stands still and both levels read 0.
    bool recording = false, paused = false;
    std::optional<int64_t> pausedAt;
    for (const auto& event : log_.all()) {
        if (event.type == "started") recording = true;
        if (event.type == "stopped") recording = false;
        if (event.type == "paused") paused = true, pausedAt.reset();
        if (event.type == "resumed") paused = false;
        if (event.type != "tick") continue;
        EXPECT_TRUE(recording) << "tick outside a recording";
        if (!paused) continue;
        EXPECT_EQ(*event.micPeak, 0.f);
        EXPECT_EQ(*event.systemPeak, 0.f);
        if (!pausedAt) pausedAt = event.elapsedMs;
        EXPECT_EQ(event.elapsedMs, pausedAt);
    }
}

// Whichever source delivers its first block later (an output that starts late, a suspended
// microphone that wakes slowly), its track begins with silence for the difference.
TEST_F(CaptureSessionTest, TheLaterSourceStartsItsTrackWithSilenceForTheDifference) {
    for (const bool microphoneIsLate : {false, true}) {
        SCOPED_TRACE(microphoneIsLate ? "late microphone" : "late output");
        const auto directory = directory_ / (microphoneIsLate ? "mic" : "system");
        const std::function<void()> feedMicrophone = [&] { fakes_.microphone().startFeeding(0.2f); };
        const std::function<void()> feedOutput = [&] { fakes_.systemTap().startFeeding(10ms, 480, 2, 0.3f); };
        (microphoneIsLate ? feedOutput : feedMicrophone)();
        session_->start("s", directory);
        ASSERT_TRUE(log_.waitFor("started"));
        std::this_thread::sleep_for(700ms);  // the other source delivers its first block late
        (microphoneIsLate ? feedMicrophone : feedOutput)();
        std::this_thread::sleep_for(700ms);
        session_->stop();
        ASSERT_TRUE(log_.waitFor("stopped"));
        fakes_.microphone().stopFeeding();
        fakes_.systemTap().stopFeeding();
        const auto late = readTrack(directory / (microphoneIsLate ? "mic.caf" : "system.caf"));
        const auto early = readTrack(directory / (microphoneIsLate ? "system.caf" : "mic.caf"));
        // Silence up to the first block, then the source's level: found by what the track
        // holds, since the fake's feeding thread keeps no exact time on a busy machine.
        const auto& samples = late.channels.at(0);
        const auto firstSound = std::find_if(samples.begin(), samples.end(), [](float sample) { return sample != 0; });
        ASSERT_NE(firstSound, samples.end());
        const double soundFrom = double(firstSound - samples.begin()) / late.sampleRate;
        EXPECT_GE(soundFrom, 0.5);
        EXPECT_GT(rms(late, 0, soundFrom, late.seconds()), 0.1);
        EXPECT_NEAR(late.seconds(), early.seconds(), 0.15);
    }
}

TEST_F(CaptureSessionTest, DrainingPutsEveryCapturedBlockInTheFileWithoutStopping) {
    feedBoth();
    session_->start("s", directory_);
    ASSERT_TRUE(log_.waitFor("started"));
    ASSERT_TRUE(hearsBoth());
    fakes_.microphone().stopFeeding();
    fakes_.systemTap().stopFeeding();
    const double delivered = double(fakes_.microphone().framesDelivered()) / 48000;
    session_->drainTracks();
    // Every frame the microphone delivered, but what the converter holds back (its filter
    // delay, a few milliseconds).
    EXPECT_GE(readTrack(directory_ / "mic.caf").seconds(), delivered - 0.01);
    for (const auto& type : log_.types()) EXPECT_NE(type, "stopped");
}

// The mix made while recording is what stop reports; when it cannot be made (here its file
// cannot be created), stop makes the mix from the tracks, and the recording never knew.
TEST_F(CaptureSessionTest, StopCompletesTheLiveMixOrMixesTheTracksWhenThereIsNone) {
    for (const bool liveMixCanBeWritten : {true, false}) {
        SCOPED_TRACE(liveMixCanBeWritten ? "live mix" : "no live mix");
        const auto directory = directory_ / (liveMixCanBeWritten ? "live" : "none");
        fs::create_directories(directory);
        if (!liveMixCanBeWritten) fs::create_directories(directory / LiveMix::kTemporaryName);
        feedBoth(0.2f, 0.3f);
        session_->start("s", directory);
        ASSERT_TRUE(log_.waitFor("started"));
        std::this_thread::sleep_for(1500ms);
        if (liveMixCanBeWritten) {
            EXPECT_TRUE(fs::is_regular_file(directory / LiveMix::kTemporaryName));
        }
        session_->stop();
        auto stopped = log_.waitFor("stopped");
        ASSERT_TRUE(stopped);
        fakes_.microphone().stopFeeding();
        fakes_.systemTap().stopFeeding();
        const auto mix = decodeAudio(directory / "mix.m4a");
        ASSERT_EQ(mix.channels.size(), 2u);
        // (FFmpeg's decoder keeps the encoder's padding at the end: up to 1 024 frames more.)
        EXPECT_NEAR(mix.seconds(), *stopped->durationMs / 1000.0 + 0.011, 0.012);
        EXPECT_NEAR(rms(mix, 0, 0.3, mix.seconds() - 0.3), 0.3, 0.03);
        EXPECT_GT(rms(mix, 1, 0.3, mix.seconds() - 0.3), 0.1);
        if (liveMixCanBeWritten) {
            EXPECT_FALSE(fs::exists(directory / LiveMix::kTemporaryName));
        }
    }
}

TEST_F(CaptureSessionTest, FinalizeNamesTheDirectoryAlsoWithATrailingSlash) {
    feedBoth();
    session_->start("s", directory_);
    ASSERT_TRUE(log_.waitFor("started"));
    ASSERT_TRUE(hearsBoth());
    session_->drainTracks();
    // What a killed run left of its live mix goes.
    { std::ofstream leftover(directory_ / LiveMix::kTemporaryName); leftover << "partial"; }
    session_->finalizeExisting(directory_.string() + "/");
    auto stopped = log_.waitFor("stopped");
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(fs::exists(directory_ / LiveMix::kTemporaryName));
    EXPECT_EQ(stopped->sessionId, directory_.filename().string());
    EXPECT_EQ(stopped->m4aPath, (directory_ / "mix.m4a").string());
    // The running recording is untouched by it.
    EXPECT_EQ(manifest()["state"], "recording");
    EXPECT_TRUE(log_.waitFor("tick"));

    session_->finalizeExisting((directory_ / "missing").string());
    auto error = log_.waitFor("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "No such file or directory");
}

TEST(CaptureSessionIdentifierTest, DirectoryNameIgnoresTrailingSlashes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/me/meetings/weekly", "weekly"}, {"/home/me/meetings/weekly/", "weekly"},
        {"meetings/weekly//", "weekly"}, {"weekly", "weekly"}, {"weekly/", "weekly"},
        {"/", "/"}, {"//", "/"}, {"/weekly", "weekly"}};
    for (const auto& [path, name] : cases) EXPECT_EQ(CaptureSession::identifierOf(path), name) << path;
}

class CheckTest : public CaptureSessionTest {
protected:
    void SetUp() override {
        CaptureSessionTest::SetUp();
        fs::create_directories(directory_ / "tmp");
        setenv("TMPDIR", (directory_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        CaptureSessionTest::TearDown();
    }
    bool nothingLeft() { return fs::is_empty(directory_ / "tmp"); }
};

TEST_F(CheckTest, MicCheckStatuses) {
    fakes_.recordPermission().setGranted(false);
    session_->micCheck();
    fakes_.recordPermission().setGranted(true);
    fakes_.microphone().setInputCount(0);
    fakes_.microphone().setInputFormat(AudioFormat::standard(0, 0));
    session_->micCheck();
    fakes_.microphone().setInputCount(1);
    fakes_.microphone().setInputFormat(AudioFormat::standard(48000, 1));
    session_->micCheck();  // nothing delivered: silence
    fakes_.microphone().startFeeding(0.3f);
    session_->micCheck();

    const auto events = log_.all();
    ASSERT_EQ(events.size(), 4u);
    const std::pair<const char*, bool> expected[] = {{"denied", false}, {"unavailable", false}, {"silent", false}, {"hearing", true}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].type, "mic-check");
        EXPECT_EQ(events[i].message, expected[i].first);
        EXPECT_EQ(*events[i].micPeak > 0.01f, expected[i].second) << expected[i].first;
    }
    EXPECT_TRUE(nothingLeft());
}

TEST_F(CheckTest, ProbeGrantedWhenTheTapStartsAndDeniedWhenItDoesNot) {
    session_->probe();
    fakes_.systemTap().queueCreateTapResult(-1);
    fakes_.systemTap().queueCreateTapResult(-2);
    session_->probe();
    const auto events = log_.all();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].systemAudio, "granted");
    EXPECT_EQ(events[1].systemAudio, "denied");
    EXPECT_TRUE(nothingLeft());
}

}  // namespace
}  // namespace quillo::test
