#include "core/screen_capture_fallback.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/capture_error.h"

namespace quillo {

std::shared_ptr<ScreenCaptureFallback> ScreenCaptureFallback::make(const Platform& platform,
                                                                   const std::filesystem::path& directory,
                                                                   std::shared_ptr<CAFWriter> continuedTrack) {
    return std::shared_ptr<ScreenCaptureFallback>(new ScreenCaptureFallback(
        platform.makeScreenAudioStream, directory, std::move(continuedTrack), platform.recordingClock));
}

ScreenCaptureFallback::ScreenCaptureFallback(std::function<std::unique_ptr<ScreenAudioStream>()> makeStream,
                                             const std::filesystem::path& directory,
                                             std::shared_ptr<CAFWriter> continuedTrack,
                                             std::function<RecordingClock::time_point()> clock)
    : SystemTrackSource(directory, std::move(continuedTrack), std::move(clock)), makeStream_(std::move(makeStream)) {}

// The stream goes first: its backend disconnects the handler, waiting for a delivery in
// flight, before anything the handler uses is gone.
ScreenCaptureFallback::~ScreenCaptureFallback() { stream_.reset(); }

void ScreenCaptureFallback::start() {
    openTrack();

    // Dropped on any failure below, which disconnects whatever was registered on it.
    std::unique_ptr<ScreenAudioStream> stream = makeStream_();
    const ShareableContent content = stream->shareableContent();
    if (content.displays.empty()) throw CaptureError::tapFailed("No display is available for the audio fallback.");

    // The picture is of no use: keep it as small and as rare as the stream allows.
    StreamConfiguration configuration;
    configuration.capturesAudio = true;
    configuration.excludesCurrentProcessAudio = true;
    configuration.width = 2;
    configuration.height = 2;
    configuration.minimumFrameIntervalSeconds = 1;
    configuration.sampleRate = int(kOutputRate);
    configuration.channelCount = 1;
    stream->createStream(content.displays.front(), configuration);

    // The handler holds no reference, so the delivery thread is never the fallback's last
    // owner; the stream, dropped first when the fallback ends, takes the handler with it.
    stream->addStreamOutput(StreamOutputType::audio, [this](const SampleBuffer& buffer, StreamOutputType type) {
        handle(buffer, type);
    });
    stream->startCapture();

    stream_ = std::move(stream);
    setStarted(true);
}

void ScreenCaptureFallback::stop() {
    stopKeepingTrack();
    writer_->close();
}

void ScreenCaptureFallback::stopKeepingTrack() {
    if (stream_) stream_->stopCapture();
    stream_.reset();
    setStarted(false);
}

void ScreenCaptureFallback::handle(const SampleBuffer& buffer, StreamOutputType type) noexcept {
    if (type != StreamOutputType::audio) return;
    const std::unique_ptr<PcmBuffer> block = blockFrom(buffer);
    if (!block) return;

    float level = 0;
    if (const float* samples = block->floatChannel(0)) {
        for (uint32_t i = 0; i < block->frameLength(); ++i) level = std::max(level, std::fabs(samples[i]));
    }
    noteBlock(level);
    // What was played during a pause is the timeline's to leave out, by when it was heard.
    writer_->write(*block, buffer.capturedAt);
}

std::unique_ptr<PcmBuffer> ScreenCaptureFallback::blockFrom(const SampleBuffer& buffer) const noexcept {
    if (!buffer.hasDataBuffer) return nullptr;
    if (buffer.status != 0 || buffer.data == nullptr) return nullptr;
    // Data in several pieces is rare for a mono audio buffer; rather than gather it on the
    // delivery thread, such a buffer is skipped like any other unusable one.
    if (buffer.contiguousLength < buffer.totalLength) return nullptr;

    const uint32_t totalLength = uint32_t(buffer.totalLength);
    const uint32_t frames = totalLength / 4 / outputFormat_.channelCount;
    std::unique_ptr<PcmBuffer> block = PcmBuffer::make(outputFormat_, frames);
    if (!block) return nullptr;
    block->setFrameLength(frames);
    std::memcpy(block->floatChannel(0), buffer.data, size_t(frames) * sizeof(float));
    return block;
}

}  // namespace quillo
