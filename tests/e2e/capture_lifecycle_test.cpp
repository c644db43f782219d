// Recording after recording in one engine, commands as fast as they come, on the private sound
// server (PulseAudio, or PipeWire with QUILLO_SOUND_SERVER=pipewire): what the engine holds of
// the system, descriptors and threads, goes back to where it was after each. The desktop
// application keeps one engine for days; a descriptor lost per recording would run it into
// the process's limit.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/capture_backends.h"
#include "support/audio_analysis.h"
#include "support/e2e.h"
#include "support/sound_server.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

const auto* const soundServerEnvironment = SoundServerEnvironment::install();

SoundServer& server() { return SoundServerEnvironment::server(); }

// Entries of a directory of /proc ("fd", "task") of a process.
size_t entries(pid_t pid, const char* what) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
    DIR* directory = opendir(path.c_str());
    if (!directory) return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count;
}

struct Held {
    size_t descriptors;
    size_t threads;
    bool operator<=(const Held& other) const { return descriptors <= other.descriptors && threads <= other.threads; }
};
std::ostream& operator<<(std::ostream& out, const Held& held) {
    return out << held.descriptors << " descriptors, " << held.threads << " threads";
}
Held heldBy(pid_t pid) { return {entries(pid, "fd") - (pid == ::getpid() ? 1 : 0), entries(pid, "task")}; }

class CaptureLifecycleOnBothServers : public ::testing::Test {
protected:
    void SetUp() override {
        writeToneWav(work_ / "voice.wav", 1000, 60, server().microphoneRate());
        server().play("micsink", work_ / "voice.wav");
    }
    void TearDown() override { server().stopPlaybacks(); }

    ScratchDirectory scratch_;
    const fs::path& work_ = scratch_.path();
};

// The microphone of the server's own backend, stopped right after a resume that the server
// is still taking up: what it sends for the stream after the stop must not stay open. The
// engine lets a stopped input go only once the mix is made; here a moment later.
TEST_F(CaptureLifecycleOnBothServers, AMicrophoneStoppedRightAfterAResumeLeavesNothingOpen) {
    const CaptureBackends backends = hostCaptureBackends();
    std::optional<Held> afterFirst;
    for (int round = 0; round < 12; ++round) {
        std::atomic<int> blocks{0};
        auto input = backends.makeAudioInput();
        input->prepare();
        input->installTap(2048, [&](const PcmBuffer&, RecordingClock::time_point) { ++blocks; });
        input->start();
        ASSERT_TRUE(eventually([&] { return blocks > 0; })) << "round " << round;
        input->pause();
        input->start();
        input->pause();
        input->removeTap();
        input->stop();
        std::this_thread::sleep_for(200ms);
        input.reset();
        if (!afterFirst) afterFirst = heldBy(::getpid());
    }
    const auto settled = [&] { return heldBy(::getpid()) <= *afterFirst; };
    EXPECT_TRUE(eventually(settled)) << "after the first " << *afterFirst << ", after the last " << heldBy(::getpid());
}

// Pause, resume and stop sent together, recording after recording; then one recording
// paused and resumed over and over.
TEST_F(CaptureLifecycleOnBothServers, RecordingsWithCommandsBackToBackLeaveTheEngineAsAfterTheFirst) {
    EngineProcess engine;
    const auto send = [&](const std::string& op, const fs::path& directory = {}) { engine.send(command(op, directory)); };
    // A recording this short may have nothing to mix: "error" ends it as well as "stopped".
    const auto ended = [&] {
        while (auto line = engine.readLine(20s)) {
            const auto type = json::parse(*line).value("type", "");
            if (type == "stopped" || type == "error") return true;
        }
        return false;
    };
    std::optional<Held> afterFirst;
    for (int round = 0; round < 20; ++round) {
        send("start", work_ / ("r" + std::to_string(round)));
        ASSERT_TRUE(engine.waitForEvent("started"));
        send("pause");
        send("resume");
        send("stop");
        ASSERT_TRUE(ended()) << "round " << round;
        if (!afterFirst) {
            std::this_thread::sleep_for(500ms);  // the first recording's helpers have ended
            afterFirst = heldBy(engine.pid());
        }
    }
    send("start", work_ / "paused");
    ASSERT_TRUE(engine.waitForEvent("started"));
    for (int pause = 0; pause < 300; ++pause) {
        send("pause");
        ASSERT_TRUE(engine.waitForEvent("paused"));
        send("resume");
        ASSERT_TRUE(engine.waitForEvent("resumed"));
    }
    send("stop");
    ASSERT_TRUE(ended());
    const auto settled = [&] { return heldBy(engine.pid()) <= *afterFirst; };
    EXPECT_TRUE(eventually(settled)) << "after the first " << *afterFirst << ", after the last " << heldBy(engine.pid());
}

}  // namespace
}  // namespace quillo::test
