// The default audio input as the microphone capture sees it: one input bus whose blocks
// are delivered to a tap of a fixed size, the way an audio engine's input node works.
#pragma once

#include <cstdint>
#include <functional>

#include "base/recording_clock.h"
#include "media/audio_buffer.h"

namespace quillo {

class AudioInput {
public:
    // Called on the backend's capture thread with `frames` frames (the size given to
    // installTap) in inputFormat(), deinterleaved float, and the moment on the recording
    // clock its first frame was spoken into the microphone (the input's latency taken off).
    // A block ends early where the input's audio breaks off (the input was paused, or lost
    // frames): every block is one unbroken stretch of sound. Must not block.
    using TapBlock = std::function<void(const PcmBuffer& block, RecordingClock::time_point capturedAt)>;

    virtual ~AudioInput() = default;

    // Echo cancellation and noise suppression; throws PlatformError when it cannot be set.
    virtual void setVoiceProcessing(bool enabled) = 0;
    // Connects to the device so that inputFormat() can be answered; with no sound server to
    // connect to there is no input (see inputFormat). Throws PlatformError.
    virtual void prepare() = 0;
    // The device's own rate and channel count; a rate of 0 or no channels means there is
    // no usable input.
    virtual AudioFormat inputFormat() = 0;
    // Number of inputs the device offers (0 when there is none).
    virtual uint32_t inputCount() = 0;
    virtual void installTap(uint32_t frames, TapBlock tap) = 0;
    // After removeTap returns, the tap callback is not running and will not run again.
    virtual void removeTap() = 0;
    // Throws PlatformError.
    virtual void start() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    // Drops the connection made by prepare(); the next prepare() starts afresh.
    virtual void reset() = 0;
    virtual bool isRunning() = 0;
};

}  // namespace quillo
