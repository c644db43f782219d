#include "platform/linux/pulse/record_stream.h"

#include <optional>

namespace quillo::pulse {

RecordStream::RecordStream(PulseConnection& connection, const RecordStreamSettings& settings, FragmentHandler onFragment,
                           FailureHandler onFailure)
    : connection_(connection), onFragment_(std::move(onFragment)), onFailure_(std::move(onFailure)),
      clock_(settings.sampleSpec.rate, durationOfFrames(settings.fragmentFrames, settings.sampleSpec.rate)) {
    LoopLock lock(connection_.loop());
    if (!connection_.isUsable()) throw connection_.error("Could not open an audio stream");
    stream_ = pa_stream_new(connection_.context(), settings.name.c_str(), &settings.sampleSpec, nullptr);
    if (!stream_) throw connection_.error("Could not open an audio stream");
    pa_stream_set_state_callback(stream_, onState, this);
    pa_stream_set_read_callback(stream_, onRead, this);

    // Without an explicit fragment size the server sends about two seconds at a time.
    pa_buffer_attr buffering;
    buffering.maxlength = static_cast<uint32_t>(-1);
    buffering.tlength = static_cast<uint32_t>(-1);
    buffering.prebuf = static_cast<uint32_t>(-1);
    buffering.minreq = static_cast<uint32_t>(-1);
    buffering.fragsize = static_cast<uint32_t>(settings.fragmentFrames * pa_frame_size(&settings.sampleSpec));
    if (settings.monitorStream != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream_, settings.monitorStream) < 0) {
        const int code = pa_context_errno(connection_.context());
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_unref(stream_);
        throw PulseError("Could not open an audio stream", code);
    }
    const char* device = settings.device.empty() ? nullptr : settings.device.c_str();
    // The server's timing, kept current, tells each fragment's age without a round trip.
    const auto flags = static_cast<pa_stream_flags_t>(settings.flags | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream_, device, &buffering, flags) < 0) {
        int code = pa_context_errno(connection_.context());
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_unref(stream_);
        throw PulseError("Could not open an audio stream", code);
    }
}

RecordStream::~RecordStream() {
    LoopLock lock(connection_.loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (timingUpdate_) {
        pa_operation_cancel(timingUpdate_);
        pa_operation_unref(timingUpdate_);
    }
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

void RecordStream::waitUntilReady() {
    bool settled = connection_.waitUntil([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; });
    if (settled && pa_stream_get_state(stream_) == PA_STREAM_READY) return;
    int code = connection_.errorCode();
    throw PulseError("Could not open an audio stream", code);
}

bool RecordStream::setCorked(bool corked) {
    if (!isHealthy()) return false;
    // What comes after a resume is a new stretch of sound.
    if (!corked) {
        clock_.restart();
        timingWanted_ = true;
    }
    return connection_.finish(pa_stream_cork(
        stream_, corked ? 1 : 0, [](pa_stream*, int, void* loop) { PulseConnection::wake(static_cast<pa_threaded_mainloop*>(loop)); },
        connection_.loop()));
}

void RecordStream::takeReceived() {
    timingWanted_ = false;
    if (timingUpdate_) {
        pa_operation_cancel(timingUpdate_);
        pa_operation_unref(timingUpdate_);
        timingUpdate_ = nullptr;
    }
    handingOver_ = true;
    onRead(stream_, 0, this);
    handingOver_ = false;
}

void RecordStream::awaitFreshTiming() {
    if (timingUpdate_) return;
    timingUpdate_ = pa_stream_update_timing_info(stream_, onTimingUpdated, this);
}

void RecordStream::onTimingUpdated(pa_stream* stream, int, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    if (self->timingUpdate_) {
        pa_operation_unref(self->timingUpdate_);
        self->timingUpdate_ = nullptr;
    }
    // What arrived meanwhile goes out now, on timing that knows of it.
    onRead(stream, 0, self);
}

// The capture path: no lock of ours, no file, no wait, and no allocation but libpulse's one
// timing request as a stretch begins. libpulse calls it with the loop lock held, which is
// what lets the destructor detach it synchronously.
void RecordStream::onRead(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    while (const size_t readable = pa_stream_readable_size(stream)) {
        if (readable == static_cast<size_t>(-1)) return;
        // The first fragments of a stretch wait (a moment, and never beyond a fifth of a
        // second of sound) for timing measured after they were captured: what the server
        // measured before describes the output before it settled (a sink keeps the
        // latency it had until it next wakes, as long as a third of a second).
        if (self->timingWanted_) {
            self->timingWanted_ = false;
            self->awaitFreshTiming();
        }
        if (self->timingUpdate_ && pa_bytes_to_usec(readable, spec) < 200000) return;
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        const size_t frames = bytes / pa_frame_size(spec);
        const RecordingClock::time_point now = RecordingClock::now();
        if (!data) {
            self->clock_.skip(frames, now);  // a hole: time without sound
        } else {
            // The newest frame the server sent was captured the source's latency and the
            // transport ago; this fragment's first frame is older by everything sent since,
            // itself included. For the monitor of an output, what is heard from that output
            // comes out the output's latency later than it is rendered into its monitor.
            int64_t age = int64_t(pa_bytes_to_usec(readable, spec));
            if (const pa_timing_info* timing = pa_stream_get_timing_info(stream)) {
                age += int64_t(timing->source_usec + timing->transport_usec) - int64_t(timing->sink_usec);
            }
            const auto reported = now - std::chrono::microseconds(age);
            std::optional<RecordingClock::time_point> capturedAt = self->clock_.take(frames, reported, now);
            if (!capturedAt && !self->handingOver_) {
                // The stream lost time: a new stretch begins with this fragment, which stays
                // where it is and waits for timing of now, like the first of any stretch.
                self->timingWanted_ = true;
                continue;
            }
            // Handing over what was received leaves no time to wait: the timing at hand.
            if (!capturedAt) capturedAt = self->clock_.take(frames, reported, now);
            self->onFragment_(data, bytes, *capturedAt);
        }
        pa_stream_drop(stream);
    }
}

void RecordStream::onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    PulseConnection::wake(self->connection_.loop());
    if (pa_stream_get_state(stream) == PA_STREAM_READY) self->timingWanted_ = true;
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED && self->onFailure_) self->onFailure_();
}

}  // namespace quillo::pulse
