// Records the system's audio output into "system.caf" through a process tap over every
// process but this engine and its parent, carried by a private aggregate device whose
// input callback mixes each delivery down to mono.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/system_track_source.h"
#include "media/resampler.h"
#include "platform/platform.h"

namespace quillo {

class ProcessTapCapture final : public SystemTrackSource {
public:
    // A continued track is one the tap takes back from the fallback. No device or file action
    // yet.
    static std::shared_ptr<ProcessTapCapture> make(const Platform& platform, const std::filesystem::path& directory,
                                                   std::shared_ptr<CAFWriter> continuedTrack = nullptr);
    // Tears down whatever device objects are left; the owner normally stop()s first.
    ~ProcessTapCapture();

    // Opens the track, creates the tap and its device and starts it. Throws
    // CaptureError::tapFailed with the platform's status, or PlatformError from the file.
    void start();
    // Stops the device, removes the callback, destroys device and tap, closes the track.
    // Safe at any time and more than once.
    void stop();
    // Stops the device like stop() but hands the still-open track over instead of closing
    // it, so that a source taking over can continue the same file.
    std::shared_ptr<CAFWriter> stopKeepingTrack();

private:
    ProcessTapCapture(std::unique_ptr<SystemAudioTap> hardware, const std::filesystem::path& directory,
                      std::shared_ptr<CAFWriter> continuedTrack, std::function<RecordingClock::time_point()> clock);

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
};

}  // namespace quillo
