// System audio over the PulseAudio protocol, application by application, against the private
// server (PulseAudio, or PipeWire's relay of its protocol): every playing stream on every
// output, except the excluded processes', reaches the callback at the right level, from the
// moment it starts, wherever it moves, and silence on time while nothing plays.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/capture_backends.h"
#include "support/audio_analysis.h"
#include "support/e2e.h"
#include "support/sound_server.h"
#include "support/tap_recording.h"
#include "support/tone_player.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const auto* const soundServerEnvironment = SoundServerEnvironment::install();
SoundServer& server() { return SoundServerEnvironment::server(); }

constexpr int kRate = TapRecording::kRate;

double levelOf(const std::vector<float>& samples, double frequency) {
    return typicalToneLevel(samples.data(), samples.size(), kRate, frequency);
}

class PulseApplicationTapOnBothServers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!headsetLoaded_) server().loadNullSink("headset", 44100);
        headsetLoaded_ = true;
    }
    void TearDown() override { server().stopPlaybacks(); }

    fs::path tone(const std::string& name, double frequency, int rate = 48000) {
        const auto file = work_ / (name + ".wav");
        writeToneWav(file, frequency, 30, rate);
        return file;
    }

    // Waits (a few seconds at most: a new stream of a plain PulseAudio server's null sink
    // begins late) until `frequency` is heard in what the tap records; the recording from then.
    static bool hears(TapRecording& recording, double frequency) {
        for (int tries = 0; tries < 30; ++tries) {
            if (levelOf(recording.next(0.2), frequency) > 0.3) return true;
        }
        return false;
    }

    static bool headsetLoaded_;
    ScratchDirectory scratch_;
    const fs::path& work_ = scratch_.path();
};

bool PulseApplicationTapOnBothServers::headsetLoaded_ = false;

TEST_F(PulseApplicationTapOnBothServers, RecordsEveryApplicationOnEveryOutputButTheExcludedOnes) {
    // Music on the default output, a call on a headset that is not the default, and a chime
    // of this very process, which the tap leaves out.
    auto music = server().play("speakers", tone("music", 440));
    auto call = server().play("headset", tone("call", 660, 44100));
    TonePlayer chime("speakers", 880);
    TapRecording recording(makePulseApplicationTap(), {getpid()});
    ASSERT_TRUE(hears(recording, 440) && hears(recording, 660));
    const auto heard = recording.next(1.0);
    EXPECT_NEAR(levelOf(heard, 440), 0.5, 0.05);
    EXPECT_NEAR(levelOf(heard, 660), 0.5, 0.05);
    EXPECT_LT(levelOf(heard, 880), 0.01) << "the excluded process's own chime";
    EXPECT_EQ(recording.misshapen(), 0);
}

TEST_F(PulseApplicationTapOnBothServers, DeliversSilenceOnTimeWhileNothingPlays) {
    TapRecording recording(makePulseApplicationTap());
    ASSERT_TRUE(eventually([&] { return recording.frames() > 0; }));
    const auto quiet = recording.next(2.0);
    EXPECT_EQ(*std::max_element(quiet.begin(), quiet.end()), 0.0f);
}

// A call that starts while the tap runs is taken up, moved to another output it is followed
// there, and once it ends it holds nothing up.
TEST_F(PulseApplicationTapOnBothServers, FollowsAStreamThatStartsMovesAndEnds) {
    TapRecording recording(makePulseApplicationTap());
    recording.next(0.5);
    auto call = server().play("speakers", tone("call", 660));
    ASSERT_TRUE(hears(recording, 660)) << "a stream that started later";
    const std::string index = commandOutput("pactl list short sink-inputs | cut -f1 | tail -n 1");
    ASSERT_FALSE(index.empty());
    ASSERT_EQ(run("pactl move-sink-input " + index.substr(0, index.find('\n')) + " headset"), 0);
    // Heard on the headset from then on. (PipeWire's relay keeps the stream's recording
    // across the move; PulseAudio ends it, and a new one on a null sink may begin late.)
    const size_t movedAt = recording.frames();
    ASSERT_TRUE(hears(recording, 660)) << "the stream moved to the headset";
    const auto afterMove = recording.since(movedAt);
    if (server().isPipeWire()) {
        EXPECT_GT(levelOf(afterMove, 660), 0.3) << "a gap where the stream moved";
    }
    call.stop();
    recording.next(1.0);
    EXPECT_LT(levelOf(recording.next(1.0), 660), 0.01) << "a stream that ended";
}

}  // namespace
}  // namespace quillo::test
