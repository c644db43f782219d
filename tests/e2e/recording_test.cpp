// Whole recordings through the real binary on the private sound server: what is played into
// the speakers must come out on the left of the mix, what the microphone hears on the right.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/audio_analysis.h"
#include "support/e2e.h"
#include "support/sound_server.h"
#include "support/tone_player.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr double kSystemTone = 440;
constexpr double kMicTone = 1000;

class RecordingTestOnBothServers : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        writeToneWav(work_ / "system.wav", kSystemTone, 30);
        // At the virtual microphone's own rate, so nothing makes the graph switch rates.
        writeToneWav(work_ / "mic.wav", kMicTone, 30, server_.microphoneRate());
    }
    void TearDown() override {
        voice_.reset();
        server_.stop();
    }

    // Plays both tones for as long as the test runs. What the microphone hears is played by
    // this process, the engine's parent, whose own sounds a tap that records every
    // application leaves out (PipeWire's); it would otherwise be in the system track too.
    void playBoth() {
        server_.play("speakers", work_ / "system.wav");
        voice_ = std::make_unique<TonePlayer>("micsink", kMicTone, 0.5, server_.microphoneRate());
    }

    static json readManifest(const fs::path& directory) {
        std::ifstream in(directory / "engine.json");
        return json::parse(in, nullptr, false);
    }

    SoundServer server_;
    ScratchDirectory scratch_;
    const fs::path& work_ = scratch_.path();
    std::unique_ptr<TonePlayer> voice_;
};

TEST_F(RecordingTestOnBothServers, StartPauseResumeStopGivesSystemLeftAndMicrophoneRight) {
    playBoth();
    const auto directory = work_ / "weekly sync";
    EngineProcess engine;
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto sentStart = now();
    engine.send(command("start", directory, "weekly-1"));
    auto started = engine.waitForEvent("started");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["sessionId"], "weekly-1");

    const json manifest = readManifest(directory);
    ASSERT_TRUE(manifest.is_object());
    EXPECT_EQ(manifest.size(), 3u);
    EXPECT_EQ(manifest["id"], "weekly-1");
    EXPECT_EQ(manifest["state"], "recording");

    const auto heard = waitUntilHearing(engine);
    const auto recording = ticksFor(engine, 3000ms);
    // Four a second, give or take a scheduling hiccup.
    EXPECT_GE(recording.size(), 9u);
    EXPECT_LE(recording.size(), 14u);
    ASSERT_FALSE(recording.empty());
    EXPECT_GE(recording.front()["elapsedMs"].get<int64_t>(), 250);
    const auto& late = recording.back();
    EXPECT_GT(late["micPeak"].get<double>(), 0.05) << late;
    EXPECT_GT(late["systemPeak"].get<double>(), 0.05) << late;
    for (size_t i = 1; i < recording.size(); ++i) {
        EXPECT_GT(recording[i]["elapsedMs"].get<int64_t>(), recording[i - 1]["elapsedMs"].get<int64_t>());
    }

    const auto sentPause = now();
    engine.send(command("pause"));
    ASSERT_TRUE(engine.waitForEvent("paused"));
    const auto receivedPaused = now();
    const auto paused = ticksFor(engine, 2000ms);
    ASSERT_GE(paused.size(), 3u);
    for (const auto& tick : paused) {
        EXPECT_EQ(tick["elapsedMs"], paused.front()["elapsedMs"]);
        EXPECT_EQ(tick["micPeak"], 0);
        EXPECT_EQ(tick["systemPeak"], 0);
    }

    const auto sentResume = now();
    engine.send(command("resume"));
    ASSERT_TRUE(engine.waitForEvent("resumed"));
    const auto receivedResumed = now();
    const auto resumed = ticksFor(engine, 2000ms);
    ASSERT_FALSE(resumed.empty());
    EXPECT_GT(resumed.back()["elapsedMs"].get<int64_t>(), paused.front()["elapsedMs"].get<int64_t>());

    const auto sentStop = now();
    engine.send(command("stop"));
    auto stopped = engine.waitForEvent("stopped");
    ASSERT_TRUE(stopped);
    const auto receivedStopped = now();
    EXPECT_EQ((*stopped)["sessionId"], "weekly-1");
    EXPECT_EQ((*stopped)["m4aPath"], (directory / "mix.m4a").string());
    const int64_t durationMs = (*stopped)["durationMs"];
    // The mix holds what was recorded from the first frame captured to the stop, less the
    // pause. Each command took effect between its sending and its answer, so the length lies
    // between what the shortest and the longest reading of those moments give; the first frame
    // came after the start was sent and before the microphone was first heard. The slack is
    // for a source's latency and the writers' queues, far less than the two seconds paused,
    // so a pause left in the mix still fails.
    const auto seconds = [](auto span) { return std::chrono::duration<double>(span).count(); };
    constexpr double kSlack = 0.25;
    const double shortest = seconds(sentStop - heard) - seconds(receivedResumed - sentPause);
    const double longest = seconds(receivedStopped - sentStart) - seconds(sentResume - receivedPaused);
    EXPECT_GT(durationMs, (shortest - kSlack) * 1000);
    EXPECT_LT(durationMs, (longest + kSlack) * 1000);
    // No tick after the recording ended.
    EXPECT_FALSE(engine.readLine(700ms));

    const json finalized = readManifest(directory);
    EXPECT_EQ(finalized.size(), 5u);
    EXPECT_EQ(finalized["state"], "finalized");
    EXPECT_EQ(finalized["durationMs"], durationMs);
    EXPECT_EQ(finalized["m4aPath"], (directory / "mix.m4a").string());

    const auto mix = decodeAudio(directory / "mix.m4a");
    ASSERT_EQ(mix.sampleRate, 48000);
    ASSERT_EQ(mix.channels.size(), 2u);
    EXPECT_NEAR(mix.seconds(), durationMs / 1000.0, 0.1);
    const double middle = mix.seconds() / 2;
    EXPECT_NEAR(toneFrequency(mix, 0, middle - 1, middle + 1), kSystemTone, kSystemTone * 0.05);
    EXPECT_NEAR(toneFrequency(mix, 1, middle - 1, middle + 1), kMicTone, kMicTone * 0.05);
    EXPECT_GT(rms(mix, 0, middle - 1, middle + 1), 0.05);
    EXPECT_GT(rms(mix, 1, middle - 1, middle + 1), 0.05);

    engine.closeInput();
    EXPECT_EQ(engine.waitForExit(), 0);
    EXPECT_EQ(engine.standardError(), "");
}

// Every application's output is in the system track, on whichever output it plays and
// whichever is the default, and the parent's own sounds are not: a call on a headset beside
// the speakers, music on the speakers, the parent application's chime (this very process).
TEST_F(RecordingTestOnBothServers, TheSystemTrackHoldsEveryOutputButTheParentsOwnSound) {
    writeToneWav(work_ / "headset.wav", 660, 30);
    server_.loadNullSink("headset", 48000);
    auto call = server_.play("headset", work_ / "headset.wav");
    auto music = server_.play("speakers", work_ / "system.wav");
    TonePlayer chime("speakers", 880);
    const auto directory = work_ / "outputs";
    EngineProcess engine;
    engine.send(command("start", directory, "outputs"));
    ASSERT_TRUE(engine.waitForEvent("started"));
    waitUntilHearing(engine, "systemPeak");
    ticksFor(engine, 2000ms);
    // The headset becomes the default: nothing changes for the track.
    server_.setDefaultSink("headset");
    ticksFor(engine, 2000ms);
    engine.send(command("stop"));
    ASSERT_TRUE(engine.waitForEvent("stopped"));

    const auto mix = decodeAudio(directory / "mix.m4a");
    ASSERT_EQ(mix.channels.size(), 2u);
    const double end = mix.seconds();
    EXPECT_GT(toneLevel(mix, 0, 660, end - 3, end - 0.5), 0.3) << "the call on the headset";
    EXPECT_GT(toneLevel(mix, 0, kSystemTone, end - 3, end - 0.5), 0.3) << "the music on the speakers";
    EXPECT_LT(toneLevel(mix, 0, 880, 0, end), 0.01) << "the parent's own chime";
    EXPECT_EQ(engine.standardError(), "");
}

// The mix made while recording, completed at stop, is the mix finalize makes of the same
// two tracks: the same decoded samples and the same duration.
TEST_F(RecordingTestOnBothServers, StopGivesTheMixThatFinalizeMakesOfTheTracks) {
    playBoth();
    const auto directory = work_ / "live";
    EngineProcess engine;
    engine.send(command("start", directory, "live"));
    ASSERT_TRUE(engine.waitForEvent("started"));
    waitUntilHearing(engine);
    ticksFor(engine, 4000ms);
    EXPECT_TRUE(fs::is_regular_file(directory / ".mix.m4a.partial")) << "no mix is being made";
    engine.send(command("stop"));
    auto stopped = engine.waitForEvent("stopped");
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(fs::exists(directory / ".mix.m4a.partial"));

    const auto copy = work_ / "copy";
    fs::create_directories(copy);
    for (const char* track : {"mic.caf", "system.caf"}) fs::copy_file(directory / track, copy / track);
    EngineProcess finalize({"finalize", copy.string()});
    auto finalized = finalize.waitForEvent("stopped");
    ASSERT_TRUE(finalized) << finalize.standardError();
    EXPECT_EQ((*finalized)["durationMs"], (*stopped)["durationMs"]);
    const auto live = decodeAudio(directory / "mix.m4a");
    const auto fromTracks = decodeAudio(copy / "mix.m4a");
    ASSERT_EQ(live.channels.size(), 2u);
    EXPECT_GT(live.seconds(), 3.5);
    EXPECT_TRUE(live.channels == fromTracks.channels) << "the mixes differ";
    engine.closeInput();
    EXPECT_EQ(engine.waitForExit(), 0);
}

TEST_F(RecordingTestOnBothServers, KilledEngineLeavesTracksThatFinalizeRecovers) {
    playBoth();
    const auto directory = work_ / "killed";
    EngineProcess engine;
    engine.send(command("start", directory, "killed"));
    ASSERT_TRUE(engine.waitForEvent("started"));
    const auto hearing = waitUntilHearing(engine);
    ticksFor(engine, 3000ms);
    engine.kill(SIGKILL);
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - hearing).count();
    engine.waitForExit();

    EngineProcess finalize({"finalize", directory.string()});
    auto stopped = finalize.waitForEvent("stopped");
    ASSERT_TRUE(stopped) << finalize.standardError();
    EXPECT_EQ((*stopped)["sessionId"], "killed");
    for (const char* track : {"mic.caf", "system.caf"}) {
        const auto audio = decodeAudio(directory / track);
        EXPECT_GE(audio.seconds(), recorded - 0.25) << track;
    }
    const auto mix = decodeAudio(directory / "mix.m4a");
    ASSERT_EQ(mix.channels.size(), 2u);
    EXPECT_NEAR(toneFrequency(mix, 0, mix.seconds() - 2, mix.seconds() - 0.5), kSystemTone, kSystemTone * 0.05);
    EXPECT_NEAR(toneFrequency(mix, 1, mix.seconds() - 2, mix.seconds() - 0.5), kMicTone, kMicTone * 0.05);
    // The manifest still says the recording did not end with a stop.
    EXPECT_EQ(readManifest(directory)["state"], "recording");
}

TEST_F(RecordingTestOnBothServers, EndOfInputLeavesCompleteTracksWithoutStopping) {
    playBoth();
    const auto directory = work_ / "abandoned";
    EngineProcess engine;
    engine.send(command("start", directory, "abandoned"));
    ASSERT_TRUE(engine.waitForEvent("started"));
    waitUntilHearing(engine);
    ticksFor(engine, 2000ms);
    engine.send(std::string());
    // The loop ends: no "stopped", status 0.
    for (const auto& line : engine.readAll(5000ms)) EXPECT_EQ(json::parse(line)["type"], "tick") << line;
    EXPECT_EQ(engine.waitForExit(), 0);
    EXPECT_FALSE(fs::exists(directory / "mix.m4a"));
    EXPECT_GE(decodeAudio(directory / "mic.caf").seconds(), 1.75);
}

TEST_F(RecordingTestOnBothServers, QuitStopsTheRecordingFirst) {
    playBoth();
    const auto directory = work_ / "quit";
    EngineProcess engine;
    engine.send(command("start", directory, "quit"));
    ASSERT_TRUE(engine.waitForEvent("started"));
    waitUntilHearing(engine);
    engine.send(command("quit"));
    ASSERT_TRUE(engine.waitForEvent("stopped"));
    EXPECT_EQ(engine.waitForExit(), 0);
    EXPECT_TRUE(fs::exists(directory / "mix.m4a"));
}

// A parent that starts the engine with its standard output closed gets no events, but the
// recording must stay intact: no event line may land in a file the engine opens.
TEST_F(RecordingTestOnBothServers, ClosedStandardOutputKeepsEventsOutOfTheTracks) {
    playBoth();
    const auto directory = work_ / "no output";
    EngineProcess engine({}, std::vector<int>{STDOUT_FILENO});
    engine.send(command("start", directory, "no-output"));
    // No event tells when it started: wait until both tracks hold a little over a second
    // (float mono at 48 kHz after a 68-byte header).
    constexpr uintmax_t kOverASecond = 68 + 48000 * 4 * 11 / 10;
    const auto size = [&](const char* track) {
        std::error_code missing;
        const auto bytes = fs::file_size(directory / track, missing);
        return missing ? 0 : bytes;
    };
    const auto bothHoldASecond = [&] { return size("mic.caf") >= kOverASecond && size("system.caf") >= kOverASecond; };
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < giveUp && !bothHoldASecond()) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(bothHoldASecond());
    std::error_code error;
    const auto output = fs::read_symlink("/proc/" + std::to_string(engine.pid()) + "/fd/1", error);
    EXPECT_EQ(output, "/dev/null");
    engine.send(command("quit"));
    EXPECT_EQ(engine.waitForExit(), 0);

    for (const char* track : {"mic.caf", "system.caf"}) {
        std::ifstream in(directory / track, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(R"("type":)"), std::string::npos) << track;
        EXPECT_GE(decodeAudio(directory / track).seconds(), 1.0) << track;
    }
    EXPECT_TRUE(fs::exists(directory / "mix.m4a"));
}

TEST_F(RecordingTestOnBothServers, SoundServerDyingMidRecordingNeitherCrashesNorHangs) {
    playBoth();
    const auto directory = work_ / "server dies";
    EngineProcess engine;
    engine.send(command("start", directory, "dies"));
    ASSERT_TRUE(engine.waitForEvent("started"));
    waitUntilHearing(engine);
    ticksFor(engine, 1000ms);
    server_.kill();
    std::this_thread::sleep_for(2500ms);

    engine.send(command("stop"));
    std::vector<json> skipped;
    std::optional<json> outcome;
    while (auto line = engine.readLine(20s)) {
        auto event = json::parse(*line);
        if (event["type"] == "stopped" || event["type"] == "error") {
            outcome = event;
            break;
        }
    }
    ASSERT_TRUE(outcome) << "stop did not answer";
    if ((*outcome)["type"] == "stopped") {
        // What the microphone heard before the server died is in the mix, and the time after
        // it, up to the stop, is silence of its length.
        const auto mix = decodeAudio(directory / "mix.m4a");
        const auto heard = toneSpan(mix, 1, kMicTone);
        ASSERT_TRUE(heard);
        EXPECT_GE(heard->second - heard->first, 0.75);
        EXPECT_GE(mix.seconds() - heard->second, 2.0);
    }
    // Still serving commands.
    engine.send(command("pause"));
    auto answer = engine.readLine(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"({"type":"error","message":"There is no recording in progress."})");
    engine.send(command("quit"));
    EXPECT_TRUE(engine.waitForEvent("error"));
    EXPECT_EQ(engine.waitForExit(), 0);
}

TEST_F(RecordingTestOnBothServers, ProbeAndMicCheckUseTheRealDevicesAndLeaveNothingBehind) {
    const auto temporary = work_ / "tmp";
    fs::create_directories(temporary);
    setenv("TMPDIR", temporary.c_str(), 1);

    {
        EngineProcess engine({"probe"});
        auto lines = engine.readAll();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], R"({"type":"probe","systemAudio":"granted"})");
        EXPECT_EQ(engine.waitForExit(), 0);
    }
    {
        EngineProcess engine;
        engine.send(command("mic-check"));
        auto silent = engine.waitForEvent("mic-check");
        ASSERT_TRUE(silent);
        EXPECT_EQ((*silent)["message"], "silent");
        EXPECT_EQ((*silent)["micPeak"], 0);

        server_.play("micsink", work_ / "mic.wav");
        std::this_thread::sleep_for(500ms);
        engine.send(command("mic-check"));
        auto hearing = engine.waitForEvent("mic-check");
        ASSERT_TRUE(hearing);
        EXPECT_EQ((*hearing)["message"], "hearing");
        EXPECT_GT((*hearing)["micPeak"].get<double>(), 0.01);
        EXPECT_LE((*hearing)["micPeak"].get<double>(), 0.95);
        engine.closeInput();
        EXPECT_EQ(engine.waitForExit(), 0);
    }
    unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(temporary));
}

}  // namespace
}  // namespace quillo::test
