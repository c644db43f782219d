// Both tracks of a real recording keep one time, as a listener hears it: on the private
// PipeWire server the microphone is the speakers' own monitor, so every click an application
// plays on the speakers reaches both tracks at one moment. A meeting of fifty seconds with a
// click every second, four pauses, the server that serves the applications frozen for four
// seconds and the whole graph for one and a half: every click of the microphone's track must
// sit within 5 ms of the same click in the system track. (On a plain PulseAudio server the
// engine's streams go through the server that is frozen; the test is PipeWire's.)

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/audio_analysis.h"
#include "support/e2e.h"
#include "support/sound_server.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Where a track's first sound is, in seconds (a sample above the silence the track begins
// with while its source has not yet recorded anything); the track's end when it has none.
double firstSound(const DecodedAudio& track) {
    for (size_t i = 0; i < track.frames(); ++i) {
        if (std::fabs(track.channels[0][i]) > 0.0005f) return double(i) / track.sampleRate;
    }
    return track.seconds();
}

// Where clicks begin in a track, in seconds: a loud sample after at least 0.3 s of quiet.
std::vector<double> clickOnsets(const DecodedAudio& track) {
    std::vector<double> onsets;
    size_t quiet = size_t(track.sampleRate);
    for (size_t i = 0; i < track.frames(); ++i) {
        if (std::fabs(track.channels[0][i]) > 0.1f) {
            if (quiet >= size_t(0.3 * track.sampleRate)) onsets.push_back(double(i) / track.sampleRate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return onsets;
}

class TrackAlignmentAloneOnPipeWire : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        if (!server_.isPipeWire()) GTEST_SKIP() << "measured on the private PipeWire (QUILLO_SOUND_SERVER=pipewire)";
        ASSERT_EQ(run("pactl set-default-source speakers.monitor"), 0);
        // A click every second over a faint hum: a track's first sound tells when its source
        // began to record.
        const std::string only = (work_ / "only-clicks.wav").string(), hum = (work_ / "hum.wav").string();
        ASSERT_EQ(run("sox -q -n -r 48000 -c 2 " + only + " synth 0.02 sine 1000 vol 0.5 pad 0 0.98 repeat 80"), 0);
        ASSERT_EQ(run("sox -q -n -r 48000 -c 2 " + hum + " synth 81 sine 200 vol 0.002"), 0);
        ASSERT_EQ(run("sox -q -m -v 1 " + only + " -v 1 " + hum + " " + (work_ / "clicks.wav").string()), 0);
    }
    void TearDown() override { server_.stop(); }

    SoundServer server_;
    ScratchDirectory scratch_;
    const fs::path& work_ = scratch_.path();
};

TEST_F(TrackAlignmentAloneOnPipeWire, EveryClickOfAMeetingWithPausesAndFreezesLandsInBothTracksTogether) {
    // The call goes on when the recording starts, as in a meeting.
    const auto playerStarted = std::chrono::steady_clock::now();
    server_.play("speakers", work_ / "clicks.wav");
    std::this_thread::sleep_for(1500ms);
    const fs::path directory = work_ / "meeting";
    EngineProcess engine;
    engine.send(command("start", directory, "clicks"));
    ASSERT_TRUE(engine.waitForEvent("started"));
    const auto began = std::chrono::steady_clock::now();
    // The pauses, resumes and the stop come half a second from the clicks (which come once a
    // second from when the player started, its latency later), never on one: the sources
    // pause one after the other, and a click cut in two would seem to begin late in one track.
    const auto at = [&](std::chrono::milliseconds moment) {
        auto betweenClicks = playerStarted + 500ms;
        while (betweenClicks < began + moment) betweenClicks += 1s;
        std::this_thread::sleep_until(betweenClicks);
    };
    const auto pauseFor = [&](std::chrono::seconds length) {
        engine.send(command("pause"));
        std::this_thread::sleep_for(length);
        engine.send(command("resume"));
    };
    at(6s);
    pauseFor(2s);
    at(14s);
    pauseFor(1s);
    at(20s);
    server_.freeze();  // the server the applications play through
    std::this_thread::sleep_for(4s);
    server_.thaw();
    at(28s);
    pauseFor(2s);
    at(34s);
    server_.freezeEverything();  // the graph itself, for less than the watchdog's patience
    std::this_thread::sleep_for(1500ms);
    server_.thawEverything();
    at(40s);
    pauseFor(1s);
    at(50s);
    engine.send(command("stop"));
    ASSERT_TRUE(engine.waitForEvent("stopped", 20s));
    EXPECT_EQ(engine.standardError(), "") << "a source was given up";

    const auto mic = decodeAudio(directory / "mic.caf");
    const auto system = decodeAudio(directory / "system.caf");
    ASSERT_FALSE(mic.channels.empty());
    ASSERT_FALSE(system.channels.empty());
    EXPECT_NEAR(mic.seconds(), system.seconds(), 0.05);
    // The microphone starts first, the tap a moment later: a click played in between is in
    // the microphone's track alone. From the tap's first sound on, both tracks hold every click.
    const double bothBegin = firstSound(system);
    EXPECT_LT(bothBegin, 2.0) << "the system track began late";
    std::vector<double> heard = clickOnsets(mic);
    std::erase_if(heard, [&](double click) { return click < bothBegin; });
    const auto played = clickOnsets(system);
    // Fifty seconds, less six paused and four when no click was played.
    EXPECT_GE(heard.size(), 35u);
    EXPECT_EQ(heard.size(), played.size());
    const double bothEnd = std::min(mic.seconds(), system.seconds()) - 0.03;
    for (const double click : heard) {
        if (click > bothEnd) continue;
        double nearest = INFINITY;
        for (const double other : played) nearest = std::min(nearest, std::fabs(other - click));
        EXPECT_LT(nearest, 0.005) << "the click at " << click << " s of the microphone's track";
    }
}

}  // namespace
}  // namespace quillo::test
