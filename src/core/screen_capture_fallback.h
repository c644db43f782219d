// Records the system's audio output through a second route, the screen-capture stream of
// the first display, when the process tap cannot be used. Writes "system.caf" like the tap,
// or continues the tap's track when handed one.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/caf_writer.h"
#include "base/recording_clock.h"
#include "media/audio_buffer.h"
#include "platform/platform.h"

namespace quillo {

class ScreenCaptureFallback {
public:
    static constexpr double kOutputRate = 48000;

    // Without a continued track the fallback makes its own writer for "system.caf", which
    // start() opens afresh (removing what was there). With one it appends to that track,
    // which is already open. No device or file action yet.
    static std::shared_ptr<ScreenCaptureFallback> make(const Platform& platform, const std::filesystem::path& directory,
                                                       std::shared_ptr<CAFWriter> continuedTrack = nullptr);
    ~ScreenCaptureFallback();
    ScreenCaptureFallback(const ScreenCaptureFallback&) = delete;
    ScreenCaptureFallback& operator=(const ScreenCaptureFallback&) = delete;

    // Returns once capture runs. Throws CaptureError::tapFailed when there is no display,
    // PlatformError from the file or the stream. A failed fallback is simply released.
    void start();
    // Asks the stream to stop without waiting for it and closes the track.
    void stop();
    // Stops like stop() but leaves the track open, for a tap that takes it back.
    void stopKeepingTrack();
    void setPaused(bool paused);

    float lastPeak() const noexcept { return lastPeak_.load(std::memory_order_relaxed); }
    RecordingClock::time_point lastBufferAt() const noexcept { return lastBufferAt_.load(); }
    bool started() const noexcept { return started_.load(std::memory_order_relaxed); }
    std::shared_ptr<CAFWriter> writer() const { return writer_; }
    std::string fileURL() const { return writer_->path(); }

private:
    ScreenCaptureFallback(std::function<std::unique_ptr<ScreenAudioStream>()> makeStream,
                          std::shared_ptr<CAFWriter> writer, bool opensTrack,
                          std::function<RecordingClock::time_point()> clock);
    // Runs on the stream's delivery thread.
    void handle(const SampleBuffer& buffer, StreamOutputType type) noexcept;
    std::unique_ptr<PcmBuffer> blockFrom(const SampleBuffer& buffer) const noexcept;

    std::function<std::unique_ptr<ScreenAudioStream>()> makeStream_;
    std::shared_ptr<CAFWriter> writer_;
    const bool opensTrack_;
    const std::function<RecordingClock::time_point()> clock_;
    const AudioFormat outputFormat_ = AudioFormat::standard(kOutputRate, 1);
    std::unique_ptr<ScreenAudioStream> stream_;  // present only while capture runs

    std::atomic<bool> paused_{false};
    std::atomic<bool> started_{false};
    std::atomic<float> lastPeak_{0};
    AtomicMoment lastBufferAt_;
};

}  // namespace quillo
