// The moments of a PulseAudio record stream's fragments. The server keeps a record stream's
// frames until they are read, so within one stretch (from the first fragment, or from a
// resume) each fragment follows on from the one before: its moment is counted. What the
// server reports (sent about once a second, and at times stale by a hundred milliseconds)
// only steers the count, as slowly as a device's clock may drift, so that no report moves a
// fragment by more than a hair. A hole counts as the time it stands for.
#pragma once

#include <cstddef>
#include <optional>

#include "core/dispatch/recording_clock.h"

namespace quillo::pulse {

class FragmentClock {
public:
    // For fragments of about `fragmentLength` at `rate`.
    FragmentClock(double rate, RecordingClock::duration fragmentLength) : rate_(rate), fragmentLength_(fragmentLength) {}

    // The moment of a fragment of `frames` frames that the server's timing puts at
    // `reported`, read at `arrivedAt`; the next fragment follows it.
    std::optional<RecordingClock::time_point> take(size_t frames, RecordingClock::time_point reported,
                                                   RecordingClock::time_point arrivedAt);
    // A hole of `frames` frames, read at `arrivedAt`.
    void skip(size_t frames, RecordingClock::time_point arrivedAt);
    // The next fragment begins a new stretch.
    void restart() { origin_.reset(); }

private:
    double rate_;
    RecordingClock::duration fragmentLength_;
    std::optional<RecordingClock::time_point> origin_;  // of the stretch, as corrected
    double counted_ = 0;  // frames since then
};

}  // namespace quillo::pulse
