/*
 * Sums the fragments of several streams into a mono ring addressed by frame position since the
 * first moment seen, and passes the result to a callback in order. add writes only at or after
 * handedOn_, while deliverUntil and flush choose how far to go and leave it to handOn to move
 * handedOn_. A slot is zeroed once delivered, so silence needs no case of its own: it is whatever
 * nothing was added to.
 */
#include "platform/linux/pulse/application_mix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillo {

ApplicationMix::ApplicationMix(RecordingClock::duration patience, Deliver deliver)
    : patience_(patience), deliver_(std::move(deliver)), held_(kHeldFrames, 0.0f) {}

int64_t ApplicationMix::position(RecordingClock::time_point moment) {
    if (!hasOrigin_) {
        origin_ = moment;
        hasOrigin_ = true;
    }
    return std::llround(std::chrono::duration<double>(moment - origin_).count() * kRate);
}

void ApplicationMix::addStream(uint64_t stream, RecordingClock::time_point now) {
    // It plays from now on: the mix waits for it from here, not for what was handed on.
    streams_[stream] = Stream{.next = -1, .covered = std::max(position(now), handedOn_)};
}

void ApplicationMix::removeStream(uint64_t stream) { streams_.erase(stream); }

void ApplicationMix::add(uint64_t stream, const float* interleaved, uint32_t frames, uint32_t channels,
                         RecordingClock::time_point at) {
    const auto found = streams_.find(stream);
    if (found == streams_.end() || frames == 0 || channels == 0) return;
    Stream& state = found->second;
    int64_t first = position(at);
    // With next at 1920, a fragment placed at 1950 is written from 1920, while one at 2100 stays
    // there and leaves 180 frames without this stream.
    if (state.next >= 0 && std::llabs(first - state.next) <= kJitterFrames) first = state.next;
    state.next = first + frames;
    state.covered = std::max(state.covered, first + int64_t(frames));

    // What lies before the part handed on came too late; beyond the ring there is no room.
    const int64_t from = std::max(first, handedOn_);
    const int64_t to = std::min(first + int64_t(frames), handedOn_ + int64_t(kHeldFrames));
    const float scale = 1.0f / float(channels);
    for (int64_t at = from; at < to; ++at) {
        const float* frame = interleaved + size_t(at - first) * channels;
        float sum = 0;
        for (uint32_t channel = 0; channel < channels; ++channel) sum += frame[channel];
        held_[size_t(at % int64_t(kHeldFrames))] += sum * scale;
    }
}

void ApplicationMix::deliverUntil(RecordingClock::time_point now) {
    const int64_t present = position(now);
    int64_t until = present;
    for (const auto& [id, stream] : streams_) until = std::min(until, stream.covered);
    const int64_t patience = std::llround(std::chrono::duration<double>(patience_).count() * kRate);
    // With 400 ms of patience and present at 48000, a stream covered to 20000 can hold the mix
    // back only to 28800.
    handOn(std::max(until, present - patience));
}

void ApplicationMix::flush(RecordingClock::time_point now) {
    int64_t until = position(now);
    // The furthest stream counts here, not the slowest as in deliverUntil, because nothing is
    // waited for any more.
    for (const auto& [id, stream] : streams_) until = std::max(until, stream.covered);
    handOn(until);
}

void ApplicationMix::handOn(int64_t until) {
    until = std::min(until, handedOn_ + int64_t(kHeldFrames));
    while (handedOn_ < until) {
        const size_t start = size_t(handedOn_ % int64_t(kHeldFrames));
        // A run stops at the ring's end: 191000 to 193000 goes out as two calls of 1000 frames.
        const uint32_t frames = uint32_t(std::min<int64_t>(until - handedOn_, int64_t(kHeldFrames - start)));
        deliver_(held_.data() + start, frames, origin_ + durationOfFrames(double(handedOn_), kRate));
        std::fill_n(held_.begin() + std::ptrdiff_t(start), frames, 0.0f);
        handedOn_ += frames;
    }
}

}  // namespace quillo
