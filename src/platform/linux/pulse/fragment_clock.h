// The moments of a PulseAudio record stream's fragments. The server keeps a record stream's
// frames until they are read, so within one stretch (from the first fragment, or from a
// resume) each fragment follows on from the one before: its moment is counted. What the
// server reports (sent about once a second, and at times stale by a hundred milliseconds)
// only steers the count, as slowly as a device's clock may drift, so that no report moves a
// fragment by more than a hair. A hole counts as the time it stands for.
//
// A stream may still lose time the count cannot see: the source stalls or is suspended, the
// server's queue overruns and drops sound, the stream moves to a source of another latency.
// So the count starts afresh where fragments stop coming for much longer than one, or where
// the reports keep disagreeing with it by far more than they jitter: the steering alone
// would take minutes to close such a difference.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/recording_clock.h"

namespace quillo::pulse {

class FragmentClock {
public:
    // Fragments that come this many fragment lengths apart, or later: the stream stalled.
    static constexpr int kStalledFragments = 4;
    // Reports this far from the count (they jitter by a few milliseconds, up to ten on a
    // busy server) for this many fragment lengths of sound in a row: the count is lost.
    static constexpr std::chrono::milliseconds kLargestDisagreement{20};
    static constexpr int kDisagreeingFragments = 4;

    // For fragments of about `fragmentLength` at `rate`.
    FragmentClock(double rate, RecordingClock::duration fragmentLength) : rate_(rate), fragmentLength_(fragmentLength) {}

    // The moment of a fragment of `frames` frames that the server's timing puts at
    // `reported`, read at `arrivedAt`; the next fragment follows it. None when the count has
    // lost its way: it starts afresh with the fragment taken next (this one again, best on
    // timing the server measured after it arrived).
    std::optional<RecordingClock::time_point> take(size_t frames, RecordingClock::time_point reported,
                                                   RecordingClock::time_point arrivedAt);
    // A hole of `frames` frames, read at `arrivedAt`.
    void skip(size_t frames, RecordingClock::time_point arrivedAt);
    // The next fragment begins a new stretch.
    void restart() { origin_.reset(); }

private:
    // Whether the stream lost time the count does not know of. Needs an origin.
    bool lostTime(size_t frames, RecordingClock::time_point reported, RecordingClock::time_point arrivedAt);

    double rate_;
    RecordingClock::duration fragmentLength_;
    std::optional<RecordingClock::time_point> origin_;  // of the stretch, as corrected
    double counted_ = 0;  // frames since then
    RecordingClock::time_point lastArrival_;
    RecordingClock::duration disagreeingFor_{0};  // sound whose reports disagreed, in a row
};

}  // namespace quillo::pulse
