// What desktops do to the sound server during a meeting, on the private PipeWire server: it
// crashes and the session starts it again, the parent application's environment points
// PipeWire clients elsewhere, a user mutes a stream in a mixer, short-lived clients come and go. The engine's capture keeps
// recording what it should. (The engine's streams on a plain PulseAudio server go through
// that server's own protocol; these are PipeWire's.)

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/audio_analysis.h"
#include "support/e2e.h"
#include "support/sound_server.h"
#include "support/spawned_program.h"
#include "support/tone_player.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr double kCallTone = 440;
constexpr double kMusicTone = 660;
constexpr double kVoiceTone = 1000;
constexpr double kChimeTone = 1500;

class DesktopSoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        if (!server_.isPipeWire() && !runsOnPulseAudio()) GTEST_SKIP() << "PipeWire's (QUILLO_SOUND_SERVER=pipewire)";
        writeToneWav(work_ / "call.wav", kCallTone, 60);
        writeToneWav(work_ / "music.wav", kMusicTone, 60);
        writeToneWav(work_ / "voice.wav", kVoiceTone, 60, server_.microphoneRate());
    }
    void TearDown() override { server_.stop(); }

    // What a plain PulseAudio desktop does too.
    virtual bool runsOnPulseAudio() const { return false; }

    // A second output that is not the default, as a headset beside the speakers is.
    void addHeadset() { server_.loadNullSink("headset"); }

    // Level of a tone in a track over a stretch, in the typical tenth of a second.
    static double level(const DecodedAudio& track, double frequency, double begin, double end) {
        return toneLevel(track, 0, frequency, begin, end);
    }
    // The same in the quietest tenth of a second: a gap of that length shows.
    static double quietestLevel(const DecodedAudio& track, double frequency, double begin, double end) {
        double quietest = 1e9;
        for (double at = begin; at + 0.1 <= end; at += 0.1) quietest = std::min(quietest, level(track, frequency, at, at + 0.1));
        return quietest;
    }

    SoundServer server_;
    ScratchDirectory scratch_;
    const fs::path& work_ = scratch_.path();
};

// What both servers do, side by side; a crash of the whole server, whose tracks' lengths are
// measured through it, on PipeWire alone (tests/CMakeLists.txt).
class DesktopSoundServerOnBothServers : public DesktopSoundServer {};
class DesktopSoundServerAloneOnPipeWire : public DesktopSoundServer {};

// The server crashes four seconds in and the session starts it again a second later, and the
// applications play again as they reconnect: the engine gets the same capture back, every
// application on every output again and the microphone on the default input, and the time
// the server was away is silence of its length in both tracks.
TEST_F(DesktopSoundServerAloneOnPipeWire, ACrashedServerThatTheSessionRestartsGivesTheSameCaptureBack) {
    addHeadset();
    const auto play = [&] {
        server_.play("", work_ / "call.wav");  // the default output
        server_.play("headset", work_ / "music.wav");
        server_.play("micsink", work_ / "voice.wav");
    };
    play();
    const fs::path directory = work_ / "restarted";
    EngineProcess engine;
    engine.send(command("start", directory));
    ASSERT_TRUE(engine.waitForEvent("started"));
    std::this_thread::sleep_for(4s);
    server_.restart(1s);
    addHeadset();
    play();
    std::this_thread::sleep_for(10s);
    const auto stopAsked = std::chrono::steady_clock::now();
    engine.send(command("stop"));
    ASSERT_TRUE(engine.waitForEvent("stopped", 20s));
    const auto stopTook = std::chrono::steady_clock::now() - stopAsked;

    const auto system = decodeAudio(directory / "system.caf");
    const auto mic = decodeAudio(directory / "mic.caf");
    // What the benchmarks of this scenario quote; the checks below are of the tracks.
    std::cout << "stop to stopped: " << std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count()
              << " ms; tracks: system " << system.seconds() << " s, microphone " << mic.seconds() << " s\n";
    ASSERT_GT(system.seconds(), 8.0);
    const double end = system.seconds();
    EXPECT_GT(level(system, kCallTone, end - 6, end - 0.5), 0.1) << "the call on the default output";
    EXPECT_GT(level(system, kMusicTone, end - 6, end - 0.5), 0.1) << "the music on the other output";
    EXPECT_GT(level(mic, kVoiceTone, mic.seconds() - 6, mic.seconds() - 0.5), 0.1) << "the voice";
    EXPECT_NEAR(mic.seconds(), system.seconds(), 0.1);
}

// A plain PulseAudio server crashes mid-recording and the session starts it again: the
// microphone is opened again on the default input, and every application's stream, a call on
// a second output among them, is recorded again as the applications reconnect; the parent's
// own chime never is.
class PlainPulseAudioServer : public DesktopSoundServer {
protected:
    void SetUp() override {
        DesktopSoundServer::SetUp();
        if (server_.isPipeWire()) GTEST_SKIP() << "PipeWire's restart is the test above";
    }
    bool runsOnPulseAudio() const override { return true; }
};

TEST_F(PlainPulseAudioServer, ARestartedServerGivesBothTracksBack) {
    addHeadset();
    const auto play = [&] {
        server_.play("headset", work_ / "call.wav");
        server_.play("micsink", work_ / "voice.wav");
    };
    play();
    const fs::path directory = work_ / "restarted";
    {
        TonePlayer chime("speakers", kChimeTone);  // the parent's own, while its server runs
        EngineProcess engine;
        engine.send(command("start", directory));
        ASSERT_TRUE(engine.waitForEvent("started"));
        std::this_thread::sleep_for(3s);
        server_.restart(1s);
        addHeadset();
        play();
        // A new stream of a null sink begins late on PulseAudio; the applications' sound is
        // back for the last seconds.
        std::this_thread::sleep_for(8s);
        engine.send(command("stop"));
        ASSERT_TRUE(engine.waitForEvent("stopped", 20s));
        EXPECT_EQ(engine.standardError(), "");
    }
    const auto system = decodeAudio(directory / "system.caf");
    const auto mic = decodeAudio(directory / "mic.caf");
    ASSERT_GT(system.seconds(), 8.0);
    EXPECT_GT(level(system, kCallTone, 1.0, 2.5), 0.1) << "the call before the restart";
    EXPECT_GT(level(system, kCallTone, system.seconds() - 3, system.seconds() - 0.5), 0.1) << "the call after it";
    EXPECT_LT(level(system, kChimeTone, 0, system.seconds()), 0.01) << "the parent's own chime";
    EXPECT_GT(level(mic, kVoiceTone, mic.seconds() - 3, mic.seconds() - 0.5), 0.1) << "the voice after the restart";
    EXPECT_NEAR(mic.seconds(), system.seconds(), 0.1);
}

// Whether the default input ("mic") is linked into the engine's capture node, as pw-dump
// tells it: the microphone is in use, and the desktop shows it; nullopt while the node is not
// there.
std::optional<bool> microphoneLinked() {
    const json objects = json::parse(commandOutput("pw-dump 2>/dev/null"), nullptr, false);
    if (!objects.is_array()) return std::nullopt;
    int capture = -1, input = -1;
    for (const auto& object : objects) {
        if (object.value("type", "").find("Node") == std::string::npos) continue;
        const std::string name = object.value("/info/props/node.name"_json_pointer, std::string());
        if (name == "quillo-capture") capture = object.value("id", -1);
        if (name == "mic") input = object.value("id", -1);
    }
    if (capture < 0) return std::nullopt;
    for (const auto& link : objects) {
        if (link.value("type", "").find("Link") == std::string::npos) continue;
        if (link.value("/info/output-node-id"_json_pointer, -2) == input &&
            link.value("/info/input-node-id"_json_pointer, -2) == capture) {
            return true;
        }
    }
    return false;
}

// The server crashes and comes back while the recording is paused: the microphone comes back
// paused, so that the desktop shows no microphone in use, and records again from the resume.
TEST_F(DesktopSoundServerOnBothServers, AMicrophoneThatComesBackDuringAPauseStaysPausedUntilTheResume) {
    server_.play("micsink", work_ / "voice.wav");
    const fs::path directory = work_ / "paused";
    EngineProcess engine;
    engine.send(command("start", directory));
    ASSERT_TRUE(engine.waitForEvent("started"));
    engine.send(command("pause"));
    ASSERT_TRUE(engine.waitForEvent("paused"));
    server_.restart(1s);
    server_.play("micsink", work_ / "voice.wav");
    ASSERT_TRUE(eventually([] { return microphoneLinked().has_value(); }, 20s)) << "the capture never came back";
    EXPECT_FALSE(eventually([] { return microphoneLinked() == true; }, 3s)) << "the microphone is in use during the pause";
    engine.send(command("resume"));
    ASSERT_TRUE(engine.waitForEvent("resumed"));
    EXPECT_TRUE(eventually([] { return microphoneLinked() == true; })) << "the microphone is not in use after the resume";
    std::this_thread::sleep_for(3s);
    engine.send(command("stop"));
    ASSERT_TRUE(engine.waitForEvent("stopped", 20s));
    const auto mic = decodeAudio(directory / "mic.caf");
    ASSERT_GT(mic.seconds(), 2.0);
    EXPECT_GT(level(mic, kVoiceTone, mic.seconds() - 2, mic.seconds() - 0.3), 0.1) << "the voice after the resume";
}

// The parent application's environment retargets PipeWire clients at the speakers: the
// engine's capture stays where the engine puts it, so a call on the headset is recorded and
// the parent's own chime on the speakers is not.
TEST_F(DesktopSoundServerOnBothServers, EnvironmentThatRetargetsStreamsDoesNotReachTheCapture) {
    addHeadset();
    server_.play("headset", work_ / "call.wav");
    // This test is the engine's parent: its own chime plays from this very process.
    TonePlayer chime("speakers", kChimeTone);
    ::setenv("PIPEWIRE_NODE", "speakers", 1);
    ::setenv("PIPEWIRE_PROPS", "{ target.object = speakers }", 1);
    const fs::path directory = work_ / "retargeted";
    EngineProcess engine;
    ::unsetenv("PIPEWIRE_NODE");
    ::unsetenv("PIPEWIRE_PROPS");
    engine.send(command("start", directory));
    ASSERT_TRUE(engine.waitForEvent("started"));
    std::this_thread::sleep_for(3s);
    engine.send(command("stop"));
    ASSERT_TRUE(engine.waitForEvent("stopped", 20s));

    const auto system = decodeAudio(directory / "system.caf");
    ASSERT_GT(system.seconds(), 2.0);
    EXPECT_GT(level(system, kCallTone, 0.5, system.seconds() - 0.3), 0.1) << "the call on the headset";
    EXPECT_LT(level(system, kChimeTone, 0.5, system.seconds() - 0.3), 0.01) << "the parent's own chime";
}

// The user mutes the engine's capture stream in a mixer during one recording: the engine puts
// it back at once, and the session manager does not bring the mute back in the next one.
TEST_F(DesktopSoundServerOnBothServers, AMuteFromAMixerNeitherHoldsNorComesBackInTheNextRecording) {
    server_.play("speakers", work_ / "call.wav");
    const auto muteOurCapture = [] {
        // Every engine stream the PulseAudio side shows as a recording stream, turned down
        // and muted; one that ends meanwhile is passed over, but one must have been changed.
        return run("changed=0; for output in $(pactl list short source-outputs | cut -f1); do "
                   "pactl set-source-output-volume \"$output\" 20% 2>/dev/null && changed=1; "
                   "pactl set-source-output-mute \"$output\" 1 2>/dev/null && changed=1; done; "
                   "[ \"$changed\" = 1 ]");
    };
    for (const char* name : {"muted", "next"}) {
        SCOPED_TRACE(name);
        const fs::path directory = work_ / name;
        EngineProcess engine;
        engine.send(command("start", directory));
        ASSERT_TRUE(engine.waitForEvent("started"));
        std::this_thread::sleep_for(1500ms);
        if (std::string(name) == "muted") {
            EXPECT_EQ(muteOurCapture(), 0);
        }
        std::this_thread::sleep_for(2500ms);
        engine.send(command("stop"));
        ASSERT_TRUE(engine.waitForEvent("stopped", 20s));
        const auto system = decodeAudio(directory / "system.caf");
        ASSERT_GT(system.seconds(), 3.0);
        EXPECT_GT(level(system, kCallTone, system.seconds() - 1.5, system.seconds() - 0.3), 0.3) << "the call, at full level";
    }
}

// Clients that come and go all the time (a mixer's or a script's `pactl` calls, each a client
// of its own) while the recording starts and runs: the capture stays on PipeWire's own API and
// neither track loses a moment. (Binding such a client just as it goes away makes the server
// complain of a request to a gone object, which is no reason to drop the connection.)
TEST_F(DesktopSoundServerOnBothServers, ClientsThatComeAndGoLeaveTheCaptureWhole) {
    server_.play("speakers", work_ / "call.wav");
    server_.play("micsink", work_ / "voice.wav");
    SpawnedProgram clients({"sh", "-c", "while :; do pactl info >/dev/null 2>&1 & pactl list short clients >/dev/null 2>&1; wait; done"});
    const fs::path directory = work_ / "busy";
    EngineProcess engine;
    engine.send(command("start", directory));
    ASSERT_TRUE(engine.waitForEvent("started"));
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(run("pactl list source-outputs | grep -q 'Quillo System Audio'"), 1)
        << "the system audio is recorded over the PulseAudio protocol";
    engine.send(command("stop"));
    ASSERT_TRUE(engine.waitForEvent("stopped", 20s));
    EXPECT_EQ(engine.standardError(), "");

    const auto system = decodeAudio(directory / "system.caf");
    const auto mic = decodeAudio(directory / "mic.caf");
    ASSERT_GT(system.seconds(), 3.5);
    EXPECT_GT(quietestLevel(system, kCallTone, 0.5, system.seconds() - 0.3), 0.1) << "a gap in the system track";
    EXPECT_GT(quietestLevel(mic, kVoiceTone, 0.5, mic.seconds() - 0.3), 0.1) << "a gap in the microphone track";
}

}  // namespace
}  // namespace quillo::test
