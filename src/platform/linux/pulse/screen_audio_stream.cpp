// The fallback route to the system's output: a connection of its own and a record stream
// on the monitor of the sink that was the default when the fallback started. A "display"
// is that sink; a server without any sink has no display.
#include <optional>

#include "platform/linux/capture_backends.h"
#include "platform/linux/pulse/connection.h"
#include "platform/linux/pulse/record_stream.h"

namespace quillo {
namespace {

using pulse::LoopLock;
using pulse::PulseConnection;
using pulse::PulseError;
using pulse::RecordStream;

// About one microphone block: fewer wake-ups, and still far inside the watchdog's 2 s.
constexpr uint32_t kFragmentMilliseconds = 40;

class PulseScreenAudioStream final : public ScreenAudioStream {
public:
    ~PulseScreenAudioStream() override {
        stopCapture();
        connection_.reset();
    }

    ShareableContent shareableContent() override {
        PulseConnection& server = connection();
        LoopLock lock(server.loop());
        std::string sinkName = server.serverDefaults().sinkName;
        if (sinkName.empty()) return {};
        std::optional<pulse::DeviceInfo> sink = server.sinkInfo(sinkName);
        if (!sink) return {};
        return ShareableContent{{sink->index}};
    }

    void createStream(uint32_t display, const StreamConfiguration& configuration) override {
        display_ = display;
        configuration_ = configuration;
    }

    void addStreamOutput(StreamOutputType type, SampleHandler handler) override {
        // Only audio is ever delivered; a screen output would receive nothing.
        if (type == StreamOutputType::audio) audioHandler_ = std::move(handler);
    }

    void startCapture() override {
        if (!display_) throw PulseError("Could not start the audio fallback", PA_ERR_BADSTATE);
        PulseConnection& server = connection();
        LoopLock lock(server.loop());
        if (stream_) return;
        std::optional<pulse::DeviceInfo> sink = server.sinkInfo(*display_);
        if (!sink) throw PulseError("Could not start the audio fallback", PA_ERR_NOENTITY);

        const uint32_t rate = configuration_.sampleRate > 0 ? static_cast<uint32_t>(configuration_.sampleRate) : 48000;
        const uint8_t channels = configuration_.channelCount > 0 ? static_cast<uint8_t>(configuration_.channelCount) : 1;
        pulse::RecordStreamSettings settings;
        settings.name = "Quillo System Audio";
        settings.device = sink->monitorSourceName;
        settings.sampleSpec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, rate, channels};
        settings.fragmentFrames = rate * kFragmentMilliseconds / 1000;
        // Pinned: if the sink goes, the stream ends rather than move to a microphone.
        settings.flags = PA_STREAM_DONT_MOVE;
        stream_ = std::make_unique<RecordStream>(server, settings,
                                                 [this](const void* data, size_t bytes, RecordingClock::time_point capturedAt) {
                                                     deliver(data, bytes, capturedAt);
                                                 });
        try {
            stream_->waitUntilReady();
        } catch (...) {
            stream_.reset();
            throw;
        }
    }

    // Takes the loop lock only long enough to detach the stream; the server is told to
    // disconnect but not waited for.
    void stopCapture() override {
        if (!connection_) return;
        LoopLock lock(connection_->loop());
        stream_.reset();
    }

private:
    PulseConnection& connection() {
        if (connection_ && !connection_->isUsable()) {
            stopCapture();
            connection_.reset();
        }
        if (!connection_) connection_ = std::make_unique<PulseConnection>();
        return *connection_;
    }

    // Loop thread: the fragment is handed out as one sample buffer, in place.
    void deliver(const void* data, size_t bytes, RecordingClock::time_point capturedAt) {
        if (!audioHandler_) return;
        SampleBuffer buffer;
        buffer.capturedAt = capturedAt;
        buffer.hasDataBuffer = true;
        buffer.status = 0;
        buffer.data = static_cast<const std::byte*>(data);
        buffer.contiguousLength = bytes;
        buffer.totalLength = bytes;
        audioHandler_(buffer, StreamOutputType::audio);
    }

    std::unique_ptr<PulseConnection> connection_;
    std::optional<uint32_t> display_;
    StreamConfiguration configuration_;
    // Read by the loop thread while the stream exists.
    SampleHandler audioHandler_;
    std::unique_ptr<RecordStream> stream_;
};

}  // namespace

std::unique_ptr<ScreenAudioStream> makePulseScreenAudioStream() { return std::make_unique<PulseScreenAudioStream>(); }

}  // namespace quillo
