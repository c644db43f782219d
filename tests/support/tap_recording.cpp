/*
 * Records what a SystemAudioTap delivers as one growing mono track, for tests to measure. The
 * constructor builds the tap, an aggregate device and an IO callback in that order, and the
 * destructor takes them down in reverse. take() appends samples and notes when each delivery was
 * captured; the reading methods copy out under the same mutex, so they can be called while
 * recording goes on.
 */
#include "support/tap_recording.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <gtest/gtest.h>

#include "support/shared_server.h"

namespace quillo::test {

using namespace std::chrono_literals;

TapRecording::TapRecording(std::unique_ptr<SystemAudioTap> backend, std::vector<pid_t> excluded,
                           const std::function<void()>& beforeStart)
    : tap_(std::move(backend)) {
    TapDescription description{{}, "Quillo", true, "tap"};
    for (const pid_t pid : excluded) {
        auto object = tap_->processObject(pid);
        if (object) description.excludedProcesses.push_back(*object);
    }
    // A process the backend has no object for is left out above, and shows up here as a failed
    // expectation.
    EXPECT_EQ(description.excludedProcesses.size(), excluded.size());
    EXPECT_EQ(tap_->createProcessTap(description, tapID_), 0);
    EXPECT_EQ(tap_->createAggregateDevice(AggregateDeviceDescription{"Quillo System Audio", "device", true, true, "tap", true},
                                          deviceID_),
              0);
    EXPECT_EQ(tap_->createIOProc(deviceID_, [this](const std::vector<TapInputBuffer>& buffers) { take(buffers); }, handle_), 0);
    if (beforeStart) beforeStart();
    EXPECT_EQ(tap_->startDevice(deviceID_, handle_), 0);
}

TapRecording::~TapRecording() {
    tap_->stopDevice(deviceID_, handle_);
    tap_->destroyIOProc(deviceID_, handle_);
    tap_->destroyAggregateDevice(deviceID_);
    tap_->destroyProcessTap(tapID_);
}

size_t TapRecording::frames() {
    std::lock_guard lock(mutex_);
    return mono_.size();
}

std::vector<float> TapRecording::since(size_t from) {
    std::lock_guard lock(mutex_);
    // A start beyond the end is clamped, giving an empty result.
    return std::vector<float>(mono_.begin() + std::ptrdiff_t(std::min(from, mono_.size())), mono_.end());
}

// Counts from the frames present at the call, so earlier sound is left out. After 20 seconds the
// expectation fails and whatever arrived is returned.
std::vector<float> TapRecording::next(double seconds) {
    const size_t from = frames();
    EXPECT_TRUE(eventually([&] { return frames() >= from + size_t(seconds * kRate); }, 20s));
    return since(from);
}

int TapRecording::misshapen() {
    std::lock_guard lock(mutex_);
    return misshapen_;
}

std::vector<RecordingClock::time_point> TapRecording::clickMoments() {
    std::lock_guard lock(mutex_);
    std::vector<RecordingClock::time_point> moments;
    // Starts as a full second of silence, so that a click in the very first frame counts.
    size_t quiet = kRate;
    auto delivery = deliveries_.begin();
    for (size_t i = 0; i < mono_.size(); ++i) {
        if (std::fabs(mono_[i]) > 0.1f) {
            while (std::next(delivery) != deliveries_.end() && std::next(delivery)->first <= i) ++delivery;
            // Only a loud sample after half a second of quiet starts a new click. With deliveries
            // starting at frames 0 and 480, a click at frame 500 is timed 20 frames after the
            // second one's capture.
            if (quiet >= kRate / 2) moments.push_back(delivery->second + durationOfFrames(double(i - delivery->first), kRate));
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return moments;
}

void TapRecording::take(const std::vector<TapInputBuffer>& buffers) {
    std::lock_guard lock(mutex_);
    const uint32_t channels = buffers.size() == 1 ? buffers[0].channelCount : 0;
    // The zero check comes first because the remainder divides by the channel count. Stereo floats
    // take 8 bytes a frame, so 20 bytes would be counted as misshapen and dropped.
    if (channels == 0 || buffers[0].sampleRate != kRate || buffers[0].byteSize % (channels * sizeof(float)) != 0) {
        ++misshapen_;
        return;
    }
    const auto* samples = static_cast<const float*>(buffers[0].data);
    // Noted before the samples are added, so the size is the index of this delivery's first frame.
    deliveries_.emplace_back(mono_.size(), buffers[0].capturedAt);
    for (size_t frame = 0; frame < buffers[0].byteSize / (channels * sizeof(float)); ++frame) {
        float sum = 0;
        for (uint32_t channel = 0; channel < channels; ++channel) sum += samples[frame * channels + channel];
        mono_.push_back(sum / float(channels));
    }
}

}  // namespace quillo::test
