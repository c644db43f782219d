// Which moment a PipeWire capture stream's buffer stands for. The graph's clock says which
// cycle a process call runs in, but a call that comes late (the data thread missed its cycle)
// reads the time of the cycle after, and that cycle's own call follows with the same time.
// So the buffers that arrive with one cycle time are held until a later time shows up: the
// last of them is that cycle's, and the ones before it follow on from one another up to it.
// Holding them costs a cycle of delay, nothing of their moments.
//
// Real-time thread only: the storage is made once, before the stream runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/recording_clock.h"

namespace quillo::pipewire {

class CycleRun {
public:
    // Room for `frames` frames in `planes` planes of `samplesPerFrame` samples each
    // (interleaved audio is one plane of as many samples as channels).
    CycleRun(uint32_t planes, uint32_t samplesPerFrame, uint32_t frames, double rate)
        : planes_(planes), samplesPerFrame_(samplesPerFrame), capacity_(frames), rate_(rate),
          samples_(size_t(planes) * samplesPerFrame * frames) {}

    // Takes one buffer whose first frame the cycle's clock puts at `moment`. Hands what it
    // held before to `deliver(planes, frames, moment)` first when this buffer is of a new cycle
    // (or when it would not fit).
    template <typename Deliver>
    void add(const float* const* planes, uint32_t frames, RecordingClock::time_point moment, Deliver&& deliver) {
        if (held_ > 0 && (moment != lastMoment_ || held_ + frames > capacity_)) flush(deliver);
        frames = std::min(frames, capacity_);
        for (uint32_t p = 0; p < planes_; ++p) {
            std::copy_n(planes[p], size_t(frames) * samplesPerFrame_, plane(p) + size_t(held_) * samplesPerFrame_);
        }
        held_ += frames;
        lastMoment_ = moment;
        lastFrames_ = frames;
    }

    // Hands over what is held: the last buffer at its cycle's moment, the others before it.
    template <typename Deliver>
    void flush(Deliver&& deliver) {
        if (held_ == 0) return;
        const RecordingClock::time_point first = lastMoment_ - durationOfFrames(double(held_ - lastFrames_), rate_);
        const float* planes[kMostPlanes];
        const uint32_t count = std::min(planes_, kMostPlanes);
        for (uint32_t p = 0; p < count; ++p) planes[p] = plane(p);
        deliver(planes, held_, first);
        held_ = 0;
    }

    static constexpr uint32_t kMostPlanes = 64;

private:
    float* plane(uint32_t index) { return samples_.data() + size_t(index) * samplesPerFrame_ * capacity_; }

    uint32_t planes_;
    uint32_t samplesPerFrame_;
    uint32_t capacity_;
    double rate_;
    std::vector<float> samples_;
    uint32_t held_ = 0;
    uint32_t lastFrames_ = 0;
    RecordingClock::time_point lastMoment_;
};

}  // namespace quillo::pipewire
