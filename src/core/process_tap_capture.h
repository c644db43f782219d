// Records the system's audio output into "system.caf" through a process tap over every
// process but this engine and its parent, carried by a private aggregate device whose
// input callback mixes each delivery down to mono.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/caf_writer.h"
#include "base/recording_clock.h"
#include "media/audio_buffer.h"
#include "media/resampler.h"
#include "platform/platform.h"

namespace quillo {

class ProcessTapCapture {
public:
    static constexpr double kOutputRate = 48000;

    // Without a continued track the tap makes its own writer for "system.caf", which start()
    // opens afresh (removing what was there). With one it appends to that track, which is
    // already open (a tap that takes the track back from the fallback). No device or file
    // action yet.
    static std::shared_ptr<ProcessTapCapture> make(const Platform& platform, const std::filesystem::path& directory,
                                                   std::shared_ptr<CAFWriter> continuedTrack = nullptr);
    // Tears down whatever device objects are left; the owner normally stop()s first.
    ~ProcessTapCapture();
    ProcessTapCapture(const ProcessTapCapture&) = delete;
    ProcessTapCapture& operator=(const ProcessTapCapture&) = delete;

    // Opens the track, creates the tap and its device and starts it. Throws
    // CaptureError::tapFailed with the platform's status, or PlatformError from the file.
    void start();
    // Stops the device, removes the callback, destroys device and tap, closes the track.
    // Safe at any time and more than once.
    void stop();
    // Stops the device like stop() but hands the still-open track over instead of closing
    // it, so that a source taking over can continue the same file.
    std::shared_ptr<CAFWriter> stopKeepingTrack();
    // The device keeps running while paused: blocks still arrive, and the timeline leaves
    // out what was played during the pause.
    void setPaused(bool paused);

    float lastPeak() const noexcept { return lastPeak_.load(std::memory_order_relaxed); }
    RecordingClock::time_point lastBufferAt() const noexcept { return lastBufferAt_.load(); }
    bool started() const noexcept { return started_.load(std::memory_order_relaxed); }
    std::shared_ptr<CAFWriter> writer() const { return writer_; }
    std::string fileURL() const { return writer_->path(); }

private:
    ProcessTapCapture(std::unique_ptr<SystemAudioTap> hardware, std::shared_ptr<CAFWriter> writer, bool opensTrack,
                      std::function<RecordingClock::time_point()> clock);

    std::vector<AudioObjectID> ownProcessObjects();
    AudioObjectID createTap(std::string& tapUuid);
    void tearDownDevice();
    // Runs on the device's real-time thread.
    void handle(const std::vector<TapInputBuffer>& buffers) noexcept;
    // Brings a mono block at the device's rate to the track's rate; nullptr when nothing
    // is to be written yet. `heardAt` moves to the moment of the first frame that comes out.
    // Real-time thread only.
    const PcmBuffer* toOutputRate(const PcmBuffer& mono, RecordingClock::time_point& heardAt) noexcept;

    std::unique_ptr<SystemAudioTap> hardware_;
    std::shared_ptr<CAFWriter> writer_;
    const bool opensTrack_;
    const std::function<RecordingClock::time_point()> clock_;
    const AudioFormat outputFormat_ = AudioFormat::standard(kOutputRate, 1);

    // Session threads only (start and stop never overlap).
    AudioObjectID tapID_ = 0;
    AudioObjectID aggregateID_ = 0;
    IOProcHandle ioProcID_ = 0;
    bool trackHandedOver_ = false;

    // Frames mixed down at a time: more than any device delivers at once (340 ms at 48 kHz).
    static constexpr uint32_t kPreparedFrames = 16384;
    // Real-time thread only (made at start). Reused from one delivery to the next, so that
    // steady capture allocates nothing; they are remade only when a delivery comes at
    // another rate than the one before.
    std::unique_ptr<PcmBuffer> mixdown_;
    std::unique_ptr<Resampler> resampler_;
    double resamplerRate_ = 0;
    std::unique_ptr<PcmBuffer> resampled_;

    std::atomic<bool> paused_{false};
    std::atomic<bool> started_{false};
    std::atomic<float> lastPeak_{0};
    AtomicMoment lastBufferAt_;
};

}  // namespace quillo
