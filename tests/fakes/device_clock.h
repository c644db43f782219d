// The clock of a fake device: every delivery is stamped with the moment of its first frame,
// as a real device's timing would say, and the next delivery begins where it ends, however
// early or late the test hands it over. A device that starts, or starts again after a stall,
// begins at the present moment (never before where it ended). It may also run a little fast
// or slow against the recording clock, as two real devices' crystals do.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/recording_clock.h"

namespace quillo::test {

class DeviceClock {
public:
    explicit DeviceClock(std::function<RecordingClock::time_point()> now = RecordingClock::now) : now_(std::move(now)) {}

    // The moment of a delivery of `frames` frames at `rate`; the next one follows it.
    RecordingClock::time_point stamp(double frames, double rate) {
        std::lock_guard lock(mutex_);
        if (!next_) next_ = now_() - latency_;
        if (step_ && *next_ >= step_->at) {
            *next_ += step_->by;
            step_.reset();
        }
        const RecordingClock::time_point at = *next_;
        *next_ += durationOfFrames(frames, rate * speed_);
        return at;
    }
    // The moment of frame `frame` of a delivery stamped `at`, at `rate`.
    RecordingClock::time_point frameMoment(RecordingClock::time_point at, double frame, double rate) {
        std::lock_guard lock(mutex_);
        return at + durationOfFrames(frame, rate * speed_);
    }
    // The device stopped and starts again: its next delivery is of the present moment.
    void restart() {
        std::lock_guard lock(mutex_);
        const auto now = now_() - latency_;
        if (!next_ || *next_ < now) next_ = now;
    }
    // What the device delivers was captured this long before (sound that waited in the
    // device or the server): a block may arrive after a pause began and still be of before.
    void setLatency(RecordingClock::duration latency) {
        std::lock_guard lock(mutex_);
        latency_ = latency;
    }
    // The device delivers nothing of the sound from `from` on for `duration`, while its time
    // goes on (a stream that dies and comes back, cycles the device misses): every delivery
    // that holds any of it is lost. Set by the device's own time, so that where the gap
    // falls never depends on how late a feeding thread runs. For feeding devices, which ask
    // takesNext() before each delivery.
    void loseFrom(RecordingClock::time_point from, RecordingClock::duration duration) {
        std::lock_guard lock(mutex_);
        lost_ = {from, from + duration};
    }
    // Whether the delivery stamped `at` of `frames` at `rate` is to be handed over, or lost.
    bool takesNext(RecordingClock::time_point at, double frames, double rate) {
        std::lock_guard lock(mutex_);
        const auto end = at + durationOfFrames(frames, rate * speed_);
        return !(lost_ && at < lost_->second && end > lost_->first);
    }
    // The device's time jumps by `duration` at its moment `at` (the first delivery from
    // then on): forwards, a gap; backwards, blocks that overlap what came before.
    void stepAt(RecordingClock::time_point at, RecordingClock::duration duration) {
        std::lock_guard lock(mutex_);
        step_ = Step{at, duration};
    }
    // Frames per second of the recording clock, against the nominal rate: 1.001 delivers
    // 0.1 % more than it should (a fast crystal).
    void setSpeed(double speed) {
        std::lock_guard lock(mutex_);
        speed_ = speed;
    }
    void setClock(std::function<RecordingClock::time_point()> now) {
        std::lock_guard lock(mutex_);
        now_ = std::move(now);
    }

private:
    std::mutex mutex_;
    std::function<RecordingClock::time_point()> now_;
    std::optional<RecordingClock::time_point> next_;
    double speed_ = 1;
    RecordingClock::duration latency_{0};
    std::optional<std::pair<RecordingClock::time_point, RecordingClock::time_point>> lost_;
    struct Step {
        RecordingClock::time_point at;
        RecordingClock::duration by;
    };
    std::optional<Step> step_;
};

}  // namespace quillo::test
