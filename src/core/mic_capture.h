// Records the default audio input into "mic.caf": every block is converted to 48 kHz mono,
// raised by the automatic gain, measured for the level meter and handed to the track writer
// with the moment it was spoken. On a recording's timeline the converter is also steered so
// that the track keeps to the recording's reference clock (see DriftSteering).
//
// An input may come back in another format (the sound server restarted, another device
// became the default). Its converter is made on a thread of the capture's own, never on the
// capture thread, where it would cost milliseconds and allocations while the sound server
// waits; the blocks that come meanwhile wait in storage made at start, in order, and go
// through the new converter as soon as it is there, each with the moment it was spoken.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/audio_gain.h"
#include "core/caf_writer.h"
#include "base/recording_clock.h"
#include "core/drift_steering.h"
#include "media/audio_buffer.h"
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
    // Which blocks belong to the pause is the timeline's to say, by when they were spoken.
    void setPaused(bool paused);

    // Level of the last block written (after gain), 0 while paused.
    float lastPeak() const noexcept { return lastPeak_.load(std::memory_order_relaxed); }
    // When the last tap callback began, on the recording clock; time_point::min() before the first.
    RecordingClock::time_point lastBufferAt() const noexcept { return lastBufferAt_.load(); }
    std::shared_ptr<CAFWriter> writer() const { return writer_; }
    std::string fileURL() const { return writer_->path(); }

    // The level convention shared by every source.
    static float peak(const PcmBuffer& block) { return peakOf(block); }

private:
    struct Conversion;
    class ConversionMaker;
    class HeldBlocks;

    MicCapture(std::unique_ptr<AudioInput> engine, std::shared_ptr<CAFWriter> writer,
               std::function<RecordingClock::time_point()> clock);
    // Runs on the input's capture thread for every tap block.
    void ingest(const PcmBuffer& block, RecordingClock::time_point capturedAt) noexcept;
    // A block in the format the converter takes (capture thread).
    void process(const PcmBuffer& block, RecordingClock::time_point capturedAt) noexcept;
    // Puts a converter made meanwhile to use, and what waited for it through it (capture thread).
    void takeMadeConversion() noexcept;
    // Blocks that wait go through the converter as long as they are of its format; for the
    // first that is not, a converter is asked for (capture thread).
    void processHeld() noexcept;
    // Converts `block`, captured from `capturedAt` on, and writes all the converter gives;
    // returns the seconds written (capture thread).
    double convertAndWrite(const PcmBuffer& block, RecordingClock::time_point capturedAt) noexcept;
    // The input lost time before a block (a pause, a stream that came back, missed cycles):
    // what the converter still holds belongs before the break, so it is pushed out with
    // silence (no longer than was lost), placed where the input stopped, instead of leading
    // the next block.
    void pushOutHeld(RecordingClock::duration lost) noexcept;
    // Gain, level and track for one converted block spoken from `capturedAt` on (capture thread).
    void take(PcmBuffer& converted, RecordingClock::time_point capturedAt) noexcept;
    // Sets the converter's rate against the track's drift (capture thread).
    void steer(double convertedSeconds) noexcept;

    std::unique_ptr<AudioInput> engine_;
    std::shared_ptr<CAFWriter> writer_;
    const std::function<RecordingClock::time_point()> clock_;
    const AudioFormat outputFormat_ = AudioFormat::standard(kOutputRate, 1);

    // Set by start() before the tap is installed; afterwards only the capture thread
    // touches them (and stop(), once the input is stopped).
    std::unique_ptr<Conversion> conversion_;  // the input format's converter and its blocks
    std::unique_ptr<ConversionMaker> maker_;  // makes the next one, off the capture thread
    std::unique_ptr<HeldBlocks> held_;        // blocks waiting for a converter, in order
    bool conversionAsked_ = false;
    // Where the input's next block should begin if it lost nothing; min() before the first.
    RecordingClock::time_point inputContinuesAt_ = RecordingClock::time_point::min();
    AutomaticGain gain_;
    DriftSteering steering_;

    std::atomic<bool> paused_{false};
    std::atomic<float> lastPeak_{0};
    AtomicMoment lastBufferAt_;
};

}  // namespace quillo
