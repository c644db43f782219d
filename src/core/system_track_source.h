// What the two sources of the system track share: the process tap, and the screen's audio
// stream that stands in when the tap cannot be used. Either may continue the track the other
// began, so both write it at one rate, and the session reads their levels alike.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/recording_clock.h"
#include "core/caf_writer.h"
#include "media/audio_buffer.h"

namespace quillo {

class SystemTrackSource {
public:
    static constexpr double kOutputRate = 48000;

    SystemTrackSource(const SystemTrackSource&) = delete;
    SystemTrackSource& operator=(const SystemTrackSource&) = delete;

    // The source keeps running while paused: blocks still arrive, and the timeline leaves out
    // what was played during the pause.
    void setPaused(bool paused) noexcept {
        paused_.store(paused, std::memory_order_relaxed);
        if (paused) lastPeak_.store(0, std::memory_order_relaxed);
    }

    // The level of the last block, 0 while paused.
    float lastPeak() const noexcept { return lastPeak_.load(std::memory_order_relaxed); }
    RecordingClock::time_point lastBufferAt() const noexcept { return lastBufferAt_.load(); }
    bool started() const noexcept { return started_.load(std::memory_order_relaxed); }
    std::shared_ptr<CAFWriter> writer() const { return writer_; }
    std::string fileURL() const { return writer_->path(); }

protected:
    // Without a continued track the source makes its own writer for the system track, which
    // openTrack() opens afresh (removing what was there). With one it appends to that track,
    // which is already open.
    SystemTrackSource(const std::filesystem::path& directory, std::shared_ptr<CAFWriter> continuedTrack,
                      std::function<RecordingClock::time_point()> clock);
    ~SystemTrackSource() = default;

    void openTrack();
    void setStarted(bool started) noexcept { started_.store(started, std::memory_order_relaxed); }
    // On the delivery thread: a block of this peak level went to the track now.
    void noteBlock(float peak) noexcept {
        lastPeak_.store(paused_.load(std::memory_order_relaxed) ? 0 : peak, std::memory_order_relaxed);
        lastBufferAt_.store(clock_());
    }

    const std::shared_ptr<CAFWriter> writer_;
    const AudioFormat outputFormat_ = AudioFormat::standard(kOutputRate, 1);

private:
    const bool opensTrack_;
    const std::function<RecordingClock::time_point()> clock_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> started_{false};
    std::atomic<float> lastPeak_{0};
    AtomicMoment lastBufferAt_;
};

}  // namespace quillo
