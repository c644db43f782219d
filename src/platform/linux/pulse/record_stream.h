// One record stream of a PulseConnection, delivering each fragment the server sends.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/recording_clock.h"
#include "platform/linux/pulse/connection.h"
#include "platform/linux/pulse/fragment_clock.h"

namespace quillo::pulse {

struct RecordStreamSettings {
    std::string name;            // shown by the server's tools ("Quillo System Audio")
    std::string device;          // source name; empty: the default source, and follow it
    pa_sample_spec sampleSpec{};
    uint32_t fragmentFrames = 0;  // how much the server gathers before sending
    pa_stream_flags_t flags = PA_STREAM_NOFLAGS;
    // Of the device's sound, only that of this playing stream (a sink input's own monitor).
    uint32_t monitorStream = PA_INVALID_INDEX;
};

class RecordStream {
public:
    // Runs on the loop thread for each fragment: interleaved samples in the stream's
    // sample spec, whole frames, and the moment on the recording clock the first of them was
    // captured (for the monitor of an output: when it is heard from that output). Holes in
    // the stream are skipped, never delivered: the next fragment's moment tells the gap.
    using FragmentHandler = std::function<void(const void* data, size_t bytes, RecordingClock::time_point capturedAt)>;
    // Runs on the loop thread when the stream fails (its device went away, the server died).
    using FailureHandler = std::function<void()>;

    // Creates and connects the stream without waiting for it. The loop lock must be held
    // (or this runs on the loop thread). Throws PulseError when the server refuses at once.
    RecordStream(PulseConnection& connection, const RecordStreamSettings& settings, FragmentHandler onFragment,
                 FailureHandler onFailure = {});
    // Detaches the callbacks first, then disconnects without waiting for the server: once
    // it returns (and the lock it takes is released) no callback of this stream runs.
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // The following need the loop lock held once, off the loop thread.

    // Waits (bounded) until the server has set the stream up. Throws PulseError.
    void waitUntilReady();
    // Stops or resumes the flow of fragments; false when the server did not confirm.
    bool setCorked(bool corked);
    // Hands every fragment already received to the handler now (with the loop lock held, on
    // the calling thread): what was captured before a cork, for instance.
    void takeReceived();

    // Needs the loop lock (any thread).
    bool isHealthy() const { return PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }
    // What the server has sent that is not taken yet; during a fragment handler, that
    // fragment included.
    size_t readableBytes() const {
        const size_t readable = pa_stream_readable_size(stream_);
        return readable == static_cast<size_t>(-1) ? 0 : readable;
    }

private:
    static void onRead(pa_stream* stream, size_t bytes, void* userdata);
    static void onState(pa_stream* stream, void* userdata);
    static void onTimingUpdated(pa_stream* stream, int success, void* userdata);
    // A stretch begins with timing the server measured after its first fragment, not before.
    void awaitFreshTiming();

    PulseConnection& connection_;
    pa_stream* stream_ = nullptr;
    FragmentHandler onFragment_;
    FailureHandler onFailure_;
    FragmentClock clock_;
    bool timingWanted_ = false;             // a stretch begins: ask with its first fragment
    bool handingOver_ = false;              // takeReceived() runs: nothing waits
    pa_operation* timingUpdate_ = nullptr;  // while fresh timing is awaited
};

}  // namespace quillo::pulse
