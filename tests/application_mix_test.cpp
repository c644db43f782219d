// The applications' streams mixed into the system track on the recording clock: each
// fragment where its moment puts it, the mix handed on in order, as far as every stream has
// come and never further behind than the patience.
#include <chrono>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/pulse/application_mix.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = ApplicationMix::kRate;
const RecordingClock::time_point kOrigin = RecordingClock::fromNanoseconds(1'000'000'000'000);

RecordingClock::time_point at(double milliseconds) { return kOrigin + durationOf(milliseconds / 1000); }
size_t frameAt(double milliseconds) { return size_t(std::llround(milliseconds / 1000 * kRate)); }

// A stereo fragment of `milliseconds`, every sample `value`.
std::vector<float> fragment(double milliseconds, float value) { return std::vector<float>(frameAt(milliseconds) * 2, value); }

class ApplicationMixTest : public ::testing::Test {
protected:
    // Everything handed on, as one track from the mix's origin; checks it comes in order.
    ApplicationMix mix{200ms, [this](const float* samples, uint32_t frames, RecordingClock::time_point moment) {
                           const double expected = double(track.size()) / kRate;
                           EXPECT_NEAR(std::chrono::duration<double>(moment - kOrigin).count(), expected, 1e-6);
                           track.insert(track.end(), samples, samples + frames);
                       }};
    std::vector<float> track;

    void add(uint64_t stream, double fromMs, double lengthMs, float value) {
        const auto samples = fragment(lengthMs, value);
        mix.add(stream, samples.data(), uint32_t(samples.size() / 2), 2, at(fromMs));
    }
    float sampleAt(double milliseconds) const { return track.at(frameAt(milliseconds)); }
};

TEST_F(ApplicationMixTest, StreamsAreSummedWhereTheyWerePlayedAndTheRestIsSilence) {
    mix.addStream(1, at(0));
    mix.addStream(2, at(0));
    add(1, 0, 100, 0.25f);
    add(2, 50, 100, 0.5f);
    mix.deliverUntil(at(150));
    ASSERT_EQ(track.size(), frameAt(100)) << "handed on beyond where stream 1 had come";
    add(1, 100, 100, 0.0f);
    mix.deliverUntil(at(150));
    ASSERT_EQ(track.size(), frameAt(150));
    EXPECT_FLOAT_EQ(sampleAt(25), 0.25f);
    EXPECT_FLOAT_EQ(sampleAt(75), 0.75f);
    EXPECT_FLOAT_EQ(sampleAt(125), 0.5f);
    // Stereo is mixed down to its mean, as the track is mono.
    const std::vector<float> leftRight = {0.2f, 0.4f};
    mix.add(1, leftRight.data(), 1, 2, at(300));
    mix.flush(at(400));
    EXPECT_FLOAT_EQ(track.at(frameAt(300)), 0.3f);
    EXPECT_FLOAT_EQ(sampleAt(350), 0.0f);
}

TEST_F(ApplicationMixTest, AStreamIsWaitedForOnlyAsLongAsThePatience) {
    mix.addStream(1, at(0));
    add(1, 0, 40, 0.5f);
    mix.deliverUntil(at(150));
    EXPECT_EQ(track.size(), frameAt(40));
    // 200 ms of patience: at 300 ms the mix goes on without it, up to 100 ms.
    mix.deliverUntil(at(300));
    EXPECT_EQ(track.size(), frameAt(100));
    // What comes for the time already handed on is too late; the rest is placed.
    add(1, 60, 80, 0.5f);
    mix.deliverUntil(at(300));
    EXPECT_EQ(track.size(), frameAt(140));
    EXPECT_FLOAT_EQ(sampleAt(80), 0.0f);
    EXPECT_FLOAT_EQ(sampleAt(120), 0.5f);
}

TEST_F(ApplicationMixTest, WithNothingPlayingTheMixIsSilenceOnTime) {
    mix.deliverUntil(at(0));
    mix.deliverUntil(at(500));
    ASSERT_EQ(track.size(), frameAt(500));
    for (const float sample : track) ASSERT_EQ(sample, 0.0f);
    // A stream that comes and goes holds nothing up once it is gone.
    mix.addStream(7, at(500));
    mix.deliverUntil(at(600));
    EXPECT_EQ(track.size(), frameAt(500));
    mix.removeStream(7);
    mix.deliverUntil(at(600));
    EXPECT_EQ(track.size(), frameAt(600));
}

// A stream's fragments whose moments jitter by a sample or two follow on from each other:
// no gap, no overlap. One that is further off goes where its moment says.
TEST_F(ApplicationMixTest, FragmentsFollowOnThroughJitterAndJumpWhereTimeWasLost) {
    mix.addStream(1, at(0));
    std::vector<float> ramp(frameAt(20) * 2);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i / 2 + 1);
    const uint32_t frames = uint32_t(frameAt(20));
    mix.add(1, ramp.data(), frames, 2, at(0));
    mix.add(1, ramp.data(), frames, 2, at(20) + 30us);  // a frame and a half late
    mix.add(1, ramp.data(), frames, 2, at(40) - 25us);  // a frame early
    mix.add(1, ramp.data(), frames, 2, at(100));        // 40 ms lost
    mix.flush(at(120));
    ASSERT_EQ(track.size(), frameAt(120));
    for (int block = 0; block < 3; ++block) {
        for (uint32_t i = 0; i < frames; ++i) ASSERT_EQ(track[block * frames + i], float(i + 1)) << block << " " << i;
    }
    EXPECT_EQ(track[frameAt(80)], 0.0f);
    EXPECT_EQ(track[frameAt(100)], 1.0f);
}

}  // namespace
}  // namespace quillo::test
