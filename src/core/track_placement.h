// Where each block of a track goes: at the place on the recording's timeline where its first
// frame was captured, not simply after the block before it. A source that loses time (a
// stream that dies and comes back, a device that misses graph cycles, a server that froze)
// leaves a gap, which becomes silence of its length; a block that overlaps what the track
// already holds loses the frames the track has (and the next blocks lose the rest, until the
// overlap is used up). Jitter of a millisecond or so is left alone, so steady recording never
// pads or cuts.
//
// A source's clock may also run slowly fast or slow against the recording clock (tens to
// hundreds of parts per million): that is not jitter to correct by cutting, it is the track's
// drift. The placement follows it (a smoothed mean of where blocks land against where they
// belong) and measures jitter and gaps against it. The system track's drift becomes the
// recording's reference, and the microphone's converter is steered until its drift matches,
// so that both tracks keep one time without a cut.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillo {

class TrackPlacement {
public:
    // A block this far from its place is left where it lands. The backends' moments come
    // from the sound server's clock (PipeWire's graph cycles) or are counted within a stream
    // (PulseAudio's fragments): they jitter by far less.
    static constexpr std::chrono::microseconds kTolerance{1500};
    // How quickly the drift follows where blocks land: it smooths what jitter there is, and
    // lags a fast clock (0.1 %) by a quarter of a millisecond.
    static constexpr std::chrono::milliseconds kDriftSmoothing{250};
    // The fastest a drift moves: as fast as the microphone's converter can follow (0.5 %),
    // far beyond a crystal's few hundred parts per million, since a sound server may let a
    // graph's clock run fast for a while as it catches up. A source that loses or gains
    // frames faster than that is put right by its moments, not taken for a clock.
    static constexpr double kLargestDrift = 0.005;

    struct Decision {
        int64_t silenceBefore = 0;  // frames of silence to write first
        uint32_t skip = 0;          // leading frames of the piece to leave out
    };

    explicit TrackPlacement(double rate) noexcept : rate_(rate) {}

    // For `frames` frames that belong `position` frames after the timeline's origin, on a
    // track that holds `end` frames.
    Decision place(int64_t end, double position, uint32_t frames) noexcept;

    // Frames the track runs ahead of the recording clock, smoothed; negative: behind.
    double drift() const noexcept { return drift_; }
    // The track was filled up to where it stands `drift` frames ahead of the recording
    // clock (a follower that stalled, settled on its reference): blocks are measured against
    // that from now on.
    void restartDriftAt(double drift) noexcept { drift_ = drift; }
    double rate() const noexcept { return rate_; }

private:
    double rate_;
    double drift_ = 0;
    bool placedAny_ = false;
};

}  // namespace quillo
