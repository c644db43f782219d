// The sound of several applications, each recorded by a stream of its own, mixed into one
// mono stream on the recording clock. Each stream's fragments go where their moments put them
// (a few samples of jitter are taken as following on from the fragment before); the mix is
// handed on in order and without gaps, as far as every stream has come, and never more than
// `patience` behind the present: a stream that is late by more loses what comes after its
// time was handed on, and while no stream plays the mix is silence on time.
//
// One thread only (the sound server connection's): nothing locks. Storage is made once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "base/recording_clock.h"

namespace quillo {

class ApplicationMix {
public:
    static constexpr double kRate = 48000;
    // The most that is held before it is handed on: far beyond any patience, and beyond the
    // latency of an output that plays what it is given seconds later.
    static constexpr uint32_t kHeldFrames = 4 * uint32_t(kRate);
    // Fragments this close to where the stream's last one ended follow on from it.
    static constexpr uint32_t kJitterFrames = 96;  // 2 ms

    // Receives the mix in order: mono float samples, the moment of the first.
    using Deliver = std::function<void(const float* samples, uint32_t frames, RecordingClock::time_point at)>;

    ApplicationMix(RecordingClock::duration patience, Deliver deliver);

    // A stream that plays from `now` on: the mix waits for it (within the patience).
    void addStream(uint64_t stream, RecordingClock::time_point now);
    void removeStream(uint64_t stream);
    bool hasStream(uint64_t stream) const { return streams_.contains(stream); }
    size_t streamCount() const { return streams_.size(); }

    // Interleaved float frames of `channels` channels of one stream, the first played at `at`.
    void add(uint64_t stream, const float* interleaved, uint32_t frames, uint32_t channels, RecordingClock::time_point at);
    // Hands on what every stream has come up to, and at least what is older than the patience,
    // never beyond `now`.
    void deliverUntil(RecordingClock::time_point now);
    // Hands on everything the streams have brought, up to `now` at least: the mix ends.
    void flush(RecordingClock::time_point now);

private:
    struct Stream {
        int64_t next = -1;  // where its next fragment follows on; -1 before the first
        int64_t covered = 0;  // how far it has come
    };
    // Frames from the mix's origin to `moment` (the origin is the first moment seen).
    int64_t position(RecordingClock::time_point moment);
    void handOn(int64_t until);

    const RecordingClock::duration patience_;
    const Deliver deliver_;
    std::vector<float> held_;  // a ring of kHeldFrames, indexed by position
    bool hasOrigin_ = false;
    RecordingClock::time_point origin_;
    int64_t handedOn_ = 0;  // the mix is handed on up to here
    std::map<uint64_t, Stream> streams_;
};

}  // namespace quillo
