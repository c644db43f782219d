// The clock both tracks of a recording are placed on. It starts with the first frame any
// source captured and leaves out the time spent paused, on the recording clock (which also
// leaves out the time the machine sleeps). Every block a source delivers is placed where the
// moment of its first frame lies on this line, so that a sound heard by the microphone and
// played by the system at one moment lands at one place in both tracks.
//
// The pauses are kept as intervals of the recording clock: a block captured before a pause
// keeps its place however late it arrives, and the frames of a block that lie inside a pause
// are left out, wherever the block is cut.
//
// The system track is the recording's reference: the clock of the output it comes from may
// run a little fast or slow against the recording clock, and the microphone's track follows
// that output rather than cut or pad either track. The reference track publishes how far it
// runs ahead; the microphone steers its own converter to match.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/recording_clock.h"

namespace quillo {

class RecordingTimeline {
public:
    // Starts at the first moment placed.
    RecordingTimeline() = default;
    explicit RecordingTimeline(RecordingClock::time_point origin) : origin_(origin) {}

    // The control thread's; a second pause or a resume without a pause changes nothing.
    void pause(RecordingClock::time_point at);
    void resume(RecordingClock::time_point at);

    // A part of a block that lies outside every pause: `frames` frames from `offset` into
    // the block, whose first frame is `position` frames (at the rate asked) of recorded time
    // after the origin; negative before it.
    struct Piece {
        uint32_t offset;
        uint32_t frames;
        double position;
    };
    // Cuts the `frames` frames at `rate` captured from `moment` on at every pause and
    // hands each part outside the pauses to `take`, in order. The first call sets the origin
    // when there is none. Any thread; takes a short lock.
    template <typename Take>
    void forEachPiece(RecordingClock::time_point moment, uint32_t frames, double rate, Take take);
    // The place of a moment on the line, in frames at `rate` (a moment inside a pause is
    // where the pause began); none while nothing was placed.
    std::optional<double> position(RecordingClock::time_point moment, double rate) const;

    // How far the reference track runs ahead of the recording clock, in seconds (negative:
    // behind); 0 while there is none.
    void setReferenceDrift(double seconds) noexcept { referenceDrift_.store(seconds, std::memory_order_relaxed); }
    double referenceDrift() const noexcept { return referenceDrift_.load(std::memory_order_relaxed); }

private:
    struct Pause {
        RecordingClock::time_point begin;
        std::optional<RecordingClock::time_point> end;  // none while it lasts
    };
    // Recorded (not paused) time from the origin to `moment`. Needs lock_ and an origin.
    RecordingClock::duration recordedUntil(RecordingClock::time_point moment) const;
    RecordingClock::time_point originFor(RecordingClock::time_point moment);  // needs lock_

    mutable std::mutex lock_;
    std::optional<RecordingClock::time_point> origin_;
    std::vector<Pause> pauses_;  // in order; only the last may still last
    std::atomic<double> referenceDrift_{0};
};

template <typename Take>
void RecordingTimeline::forEachPiece(RecordingClock::time_point moment, uint32_t frames, double rate, Take take) {
    std::unique_lock lock(lock_);
    originFor(moment);
    const auto frameAt = [&](uint32_t frame) { return moment + durationOfFrames(frame, rate); };
    // Frames at or after a pause's beginning and before its end are left out.
    const auto firstFrameFrom = [&](RecordingClock::time_point at) -> uint32_t {
        if (at <= moment) return 0;
        // (Moments are whole nanoseconds: a frame's own moment may come out a hair early.)
        const double exact = std::chrono::duration<double>(at - moment).count() * rate;
        return exact >= frames ? frames : uint32_t(std::ceil(exact - 1e-3));
    };
    uint32_t from = 0;
    // By index, and each pause copied: the lock is let go around `take`, and a pause made
    // meanwhile may move the list.
    for (size_t index = 0; index < pauses_.size() && from < frames; ++index) {
        const Pause pause = pauses_[index];
        const uint32_t pausedFrom = firstFrameFrom(pause.begin);
        const uint32_t pausedUntil = pause.end ? firstFrameFrom(*pause.end) : frames;
        if (pausedUntil <= from) continue;
        if (pausedFrom > from) {
            const double position = std::chrono::duration<double>(recordedUntil(frameAt(from))).count() * rate;
            lock.unlock();
            take(Piece{from, pausedFrom - from, position});
            lock.lock();
        }
        from = std::max(from, pausedUntil);
    }
    if (from < frames) {
        const double position = std::chrono::duration<double>(recordedUntil(frameAt(from))).count() * rate;
        lock.unlock();
        take(Piece{from, frames - from, position});
    }
}

}  // namespace quillo
