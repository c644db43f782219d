// Records the system's audio output through a second route, the screen-capture stream of
// the first display, when the process tap cannot be used. Writes "system.caf" like the tap,
// or continues the tap's track when handed one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/system_track_source.h"
#include "platform/platform.h"

namespace quillo {

class ScreenCaptureFallback final : public SystemTrackSource {
public:
    // A continued track is one the fallback takes over from a stalled tap. No device or file
    // action yet.
    static std::shared_ptr<ScreenCaptureFallback> make(const Platform& platform, const std::filesystem::path& directory,
                                                       std::shared_ptr<CAFWriter> continuedTrack = nullptr);
    ~ScreenCaptureFallback();

    // Returns once capture runs. Throws CaptureError::tapFailed when there is no display,
    // PlatformError from the file or the stream. A failed fallback is simply released.
    void start();
    // Asks the stream to stop without waiting for it and closes the track.
    void stop();
    // Stops like stop() but leaves the track open, for a tap that takes it back.
    void stopKeepingTrack();

private:
    ScreenCaptureFallback(std::function<std::unique_ptr<ScreenAudioStream>()> makeStream,
                          const std::filesystem::path& directory, std::shared_ptr<CAFWriter> continuedTrack,
                          std::function<RecordingClock::time_point()> clock);
    // Runs on the stream's delivery thread.
    void handle(const SampleBuffer& buffer, StreamOutputType type) noexcept;
    std::unique_ptr<PcmBuffer> blockFrom(const SampleBuffer& buffer) const noexcept;

    std::function<std::unique_ptr<ScreenAudioStream>()> makeStream_;
    std::unique_ptr<ScreenAudioStream> stream_;  // present only while capture runs
};

}  // namespace quillo
