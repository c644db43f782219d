// Records the default audio input into "mic.caf": every block is converted to 48 kHz mono,
// raised by the automatic gain, measured for the level meter and handed to the track writer.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/audio_gain.h"
#include "core/caf_writer.h"
#include "core/capture_clock.h"
#include "core/dispatch/continuous_clock.h"
#include "media/audio_buffer.h"
#include "media/resampler.h"
#include "platform/platform.h"

namespace quillo {

class MicCapture {
public:
    static constexpr double kOutputRate = 48000;
    static constexpr uint32_t kTapFrames = 2048;

    // No device or file action yet.
    static std::shared_ptr<MicCapture> make(const Platform& platform, const std::filesystem::path& directory);
    ~MicCapture();
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

    // Opens the track and starts the input. Throws CaptureError::microphoneUnavailable()
    // when the input offers no usable format, PlatformError when the file or the input
    // cannot be started. Does no clean-up of its own: a failed capture is simply released.
    void start();
    // Removes the tap, stops the input and closes the track.
    void stop();
    // Pausing also pauses the input; resuming restarts it (a failure to restart is ignored).
    void setPaused(bool paused);

    // Level of the last block written (after gain), 0 while paused.
    float lastPeak() const noexcept { return lastPeak_.load(std::memory_order_relaxed); }
    // When the last tap callback began; time_point::min() before the first.
    ContinuousClock::time_point lastBufferAt() const noexcept { return lastBufferAt_.load(); }
    std::shared_ptr<CAFWriter> writer() const { return writer_; }
    std::string fileURL() const { return writer_->path(); }

    // The level convention shared by every source.
    static float peak(const PcmBuffer& block) { return peakOf(block); }

private:
    MicCapture(std::unique_ptr<AudioInput> engine, std::shared_ptr<CAFWriter> writer);
    // Runs on the input's capture thread for every tap block.
    void ingest(const PcmBuffer& block, std::chrono::nanoseconds sinceCapture) noexcept;
    // A converter from `input` to the track's format, and room for what it gives.
    void convertFrom(const AudioFormat& input) noexcept;
    // Gain, level and track for one converted block (capture thread).
    // `capturedAt` is when the block's input was captured (for placing the first one).
    void take(PcmBuffer& converted, ContinuousClock::time_point capturedAt) noexcept;

    std::unique_ptr<AudioInput> engine_;
    std::shared_ptr<CAFWriter> writer_;
    const AudioFormat outputFormat_ = AudioFormat::standard(kOutputRate, 1);

    // Set by start() before the tap is installed; afterwards only the capture thread
    // touches them (it makes a new converter when the input's format changes).
    AudioFormat inputFormat_;
    std::unique_ptr<Resampler> converter_;
    std::unique_ptr<PcmBuffer> converted_;  // allocated once, reused by every block
    AutomaticGain gain_;

    std::atomic<bool> paused_{false};
    std::atomic<float> lastPeak_{0};
    AtomicTimePoint lastBufferAt_;
};

}  // namespace quillo
