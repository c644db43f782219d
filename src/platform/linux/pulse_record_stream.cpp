#include "platform/linux/pulse_record_stream.h"

namespace quillo::pulse {

RecordStream::RecordStream(PulseConnection& connection, const RecordStreamSettings& settings, FragmentHandler onFragment,
                           FailureHandler onFailure)
    : connection_(connection), onFragment_(std::move(onFragment)), onFailure_(std::move(onFailure)) {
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
    return connection_.finish(pa_stream_cork(
        stream_, corked ? 1 : 0, [](pa_stream*, int, void* loop) { PulseConnection::wake(static_cast<pa_threaded_mainloop*>(loop)); },
        connection_.loop()));
}

// The capture path: no allocation, no lock of ours, no file, no wait. libpulse calls it
// with the loop lock held, which is what lets the destructor detach it synchronously.
void RecordStream::onRead(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    while (const size_t readable = pa_stream_readable_size(stream)) {
        if (readable == static_cast<size_t>(-1)) return;
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        // A fragment is taken as captured when the server sent it, less the source's latency
        // and the transport; what already waits behind it (a backlog the server sent at once)
        // makes it older by that much. The stream's own latency is no help here: at the first
        // fragments, before the server's timing has settled, it reads near zero.
        pa_usec_t age = pa_bytes_to_usec(readable - bytes, pa_stream_get_sample_spec(stream));
        if (const pa_timing_info* timing = pa_stream_get_timing_info(stream)) age += timing->source_usec + timing->transport_usec;
        if (data) self->onFragment_(data, bytes, std::chrono::microseconds(age));  // data == nullptr: a hole, skipped
        pa_stream_drop(stream);
    }
}

void RecordStream::onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    PulseConnection::wake(self->connection_.loop());
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED && self->onFailure_) self->onFailure_();
}

}  // namespace quillo::pulse
