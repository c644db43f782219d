// A scriptable default input for tests: the test sets what the device offers, makes calls
// fail, and drives the tap with blocks of its choosing; every port call is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/device_clock.h"
#include "fakes/periodic_feeder.h"
#include "platform/audio_input.h"

namespace quillo::test {

class FakeAudioInput : public std::enable_shared_from_this<FakeAudioInput> {
public:
    FakeAudioInput() = default;
    ~FakeAudioInput();

    // A port bound to this device, as Platform::makeAudioInput hands it out. Releasing the
    // port disconnects it: its tap is removed and the input stops.
    std::unique_ptr<AudioInput> connect();

    // What the device offers; by default 48 kHz mono with one input.
    void setInputFormat(AudioFormat format);
    void setInputCount(uint32_t count);
    // With a message the call throws PlatformError(message); an empty one clears the failure.
    void failVoiceProcessing(std::string message);
    void failPrepare(std::string message);
    void failStart(std::string message);

    // Runs the installed tap with one block on the caller's thread, as the capture thread
    // would, stamped by the device's clock (or with the moment given). Delivers whenever a
    // tap is installed, even while the input is paused (a block already in flight); false
    // when there is no tap.
    bool deliver(const PcmBuffer& block);
    bool deliver(const PcmBuffer& block, RecordingClock::time_point capturedAt);
    // A block of the tap's size in the input format, every sample `value`.
    bool deliverConstant(float value);
    // A block of the tap's size holding a sine tone on every channel; the phase continues
    // from one tone block to the next.
    bool deliverTone(double frequency, float amplitude);
    // A device that keeps producing: a block every block's length of time, while the input
    // runs, each frame the value of `signal` at the moment the device's clock gives it (so
    // that two devices fed one signal hear one sound at one moment), or a constant.
    // stopFeeding() (or the end of the fake) stalls it.
    using Signal = std::function<float(RecordingClock::time_point)>;
    void startFeeding(Signal signal);
    void startFeeding(float value) {
        startFeeding([value](RecordingClock::time_point) { return value; });
    }
    void stopFeeding();
    // What stamps the blocks: its speed, a gap, the clock it follows.
    DeviceClock& deviceClock() { return clock_; }

    // Port calls in order: "setVoiceProcessing(false)", "prepare", "inputFormat",
    // "installTap(2048)", "removeTap", "start", "pause", "stop", "reset". Queries
    // (isRunning, inputCount) are not recorded.
    std::vector<std::string> calls() const;
    bool running() const;
    bool tapInstalled() const;
    // The thread that released the last port handed out (a default id while none was).
    std::thread::id portReleasedOn() const;
    uint32_t tapFrames() const;
    // Frames handed to a tap so far, in the format they were delivered in.
    uint64_t framesDelivered() const;

private:
    class Port;
    friend class Port;
    std::unique_ptr<PcmBuffer> makeBlock(uint32_t frames) const;
    void record(std::string call);
    void disconnect(const Port* port);

    mutable std::recursive_mutex mutex_;  // held while the tap runs, so removeTap waits for it
    AudioFormat format_ = AudioFormat::standard(48000, 1);
    uint32_t inputCount_ = 1;
    std::string voiceProcessingFailure_;
    std::string prepareFailure_;
    std::string startFailure_;
    std::vector<std::string> calls_;
    AudioInput::TapBlock tap_;
    uint32_t tapFrames_ = 0;
    bool running_ = false;
    const Port* owner_ = nullptr;  // the port whose tap and run state these are
    std::thread::id portReleasedOn_;
    uint64_t framesDelivered_ = 0;
    double tonePhase_ = 0;
    DeviceClock clock_;
    PeriodicFeeder feeder_;
};

}  // namespace quillo::test
