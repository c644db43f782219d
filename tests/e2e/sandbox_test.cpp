// The engine where desktop applications ship: inside the application's sandbox (a Flatpak, made
// here with bubblewrap), granted the PulseAudio socket only, or PipeWire's socket too. The
// sandboxed parent starts the engine and plays a chime of its own through a child process; a
// call plays on the host, a host program records the microphone. The engine records the call
// and not the chime, hears the voice, and the monitor sees the host program on the microphone.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/audio_analysis.h"
#include "support/e2e.h"
#include "support/sandbox.h"
#include "support/sound_server.h"
#include "support/spawned_program.h"
#include "support/tone_player.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

const auto* const soundServerEnvironment = SoundServerEnvironment::install();
SoundServer& server() { return SoundServerEnvironment::server(); }

constexpr double kCallTone = 440;
constexpr double kChimeTone = 880;
constexpr double kVoiceTone = 1000;

class SandboxedEngineOnBothServers : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (pipeWireSocket() && !server().isPipeWire()) GTEST_SKIP() << "PipeWire's socket is PipeWire's";
        writeToneWav(scratch_.path() / "call.wav", kCallTone, 60);
        writeToneWav(scratch_.path() / "chime.wav", kChimeTone, 60);
    }
    void TearDown() override { server().stopPlaybacks(); }

    bool pipeWireSocket() const { return GetParam(); }

    // The sandboxed application: a shell that plays its chime through a child of its own and
    // runs the engine, whose standard input and output are this test's.
    std::unique_ptr<EngineProcess> startApplication() {
        const Sandbox sandbox(scratch_.path(), Sandbox::Grants{.pipeWireSocket = pipeWireSocket()});
        const std::string parent = R"(paplay --device=speakers "$0" >/dev/null 2>&1 & "$1"; kill $! 2>/dev/null)";
        return std::make_unique<EngineProcess>(
            sandbox.arguments({"/bin/sh", "-c", parent, (scratch_.path() / "chime.wav").string(), QUILLO_BINARY}),
            Sandbox::kProgram);
    }

    ScratchDirectory scratch_;
};

TEST_P(SandboxedEngineOnBothServers, RecordsTheHostsCallAndNotItsParentsChime) {
    server().play("speakers", scratch_.path() / "call.wav");
    TonePlayer voice("micsink", kVoiceTone, 0.5, server().microphoneRate());
    auto application = startApplication();
    EngineProcess& engine = *application;

    engine.send(command("probe"));
    const auto probe = engine.waitForEvent("probe");
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["systemAudio"], "granted") << *probe;

    const fs::path directory = scratch_.path() / "meeting";
    engine.send(command("start", directory));
    ASSERT_TRUE(engine.waitForEvent("started"));
    // The chime plays all along, as the call does.
    EXPECT_TRUE(eventually([] { return run("pactl list sink-inputs | grep -q chime.wav") == 0; }))
        << "the parent's chime never played";
    std::this_thread::sleep_for(10s);
    engine.send(command("stop"));
    ASSERT_TRUE(engine.waitForEvent("stopped", 20s));

    const auto system = decodeAudio(directory / "system.caf");
    const auto mic = decodeAudio(directory / "mic.caf");
    ASSERT_GT(system.seconds(), 8.0);
    const double end = system.seconds();
    const double call = toneLevel(system, 0, kCallTone, end - 6, end - 0.5);
    const double chime = toneLevel(system, 0, kChimeTone, 0, end);
    EXPECT_GT(call, 0.3) << "the call on the host";
    EXPECT_LT(chime, call / 100) << "the parent's chime is not 40 dB below the call";
    EXPECT_GT(toneLevel(mic, 0, kVoiceTone, mic.seconds() - 6, mic.seconds() - 0.5), 0.1) << "the voice";
}

TEST_P(SandboxedEngineOnBothServers, TheMonitorSeesAHostProgramOnTheMicrophone) {
    auto application = startApplication();
    EngineProcess& engine = *application;
    // The engine records meanwhile: its own stream is no holder.
    const fs::path directory = scratch_.path() / "monitored";
    engine.send(command("start", directory));
    ASSERT_TRUE(engine.waitForEvent("started"));
    engine.send(command("mic-monitor-start"));
    const auto first = engine.waitForEvent("mic-status");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["micInUse"], false) << *first;

    const SpawnedProgram recorder({"parecord", "--latency-msec=20", "--device=mic", "--file-format=wav",
                                   (scratch_.path() / "host.wav").string()},
                                  SpawnedProgram::Options{.ownSession = true});
    const auto seen = engine.waitForEvent("mic-status");
    ASSERT_TRUE(seen) << "no holder reported";
    EXPECT_EQ((*seen)["micInUse"], true) << *seen;
    ASSERT_EQ((*seen)["owners"].size(), 1u) << *seen;
    EXPECT_NE((*seen)["owners"][0]["bundleId"], Sandbox::kApplication) << "the engine's own recording";
    engine.send(command("stop"));
    EXPECT_TRUE(engine.waitForEvent("stopped", 20s));
}

INSTANTIATE_TEST_SUITE_P(Grants, SandboxedEngineOnBothServers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PulseAudioAndPipeWireSockets" : "PulseAudioSocketOnly"; });

}  // namespace
}  // namespace quillo::test
