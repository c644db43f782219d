// The microphone on a PipeWire server: the default input as the session manager names it,
// followed when the user picks another, linked into the engine's capture node (see Capture)
// while the microphone runs and unlinked while it is paused (the desktop then shows no
// microphone in use). Its blocks come in the capture's format (48 kHz, the input's left and
// right) at the tap's size, each with the moment its first frame was spoken: the cycle's
// start, less the latency the input reports, on the graph's own clock, as the system audio is.
#include <atomic>
#include <memory>

#include "platform/linux/capture_backends.h"
#include "platform/linux/pipewire/capture.h"

namespace quillo {
namespace {

class PipeWireAudioInput final : public AudioInput {
public:
    explicit PipeWireAudioInput(std::shared_ptr<pipewire::Capture> capture) : capture_(std::move(capture)) {}
    ~PipeWireAudioInput() override {
        capture_->releaseMicrophone();
        capture_->unclaimMicrophone();
    }

    // No echo canceller is in the chain; asking for one is an error.
    void setVoiceProcessing(bool enabled) override {
        if (enabled) throw PlatformError("voice processing is not available");
    }

    void prepare() override {
        prepared_ = capture_->prepareMicrophone();
    }
    AudioFormat inputFormat() override { return prepared_ ? pipewire::Capture::microphoneFormat() : AudioFormat{}; }
    uint32_t inputCount() override { return prepared_ ? 1 : 0; }

    void installTap(uint32_t frames, TapBlock tap) override { capture_->setMicrophoneTap(frames, std::move(tap)); }
    void removeTap() override { capture_->setMicrophoneTap(0, nullptr); }

    void start() override {
        capture_->setMicrophoneRunning(true);
        running_ = true;
    }
    void pause() override {
        running_ = false;
        capture_->setMicrophoneRunning(false);
    }
    void stop() override { pause(); }
    void reset() override {
        stop();
        capture_->releaseMicrophone();
        prepared_ = false;
    }
    bool isRunning() override { return running_; }

private:
    std::shared_ptr<pipewire::Capture> capture_;
    bool prepared_ = false;  // the port's calls come from one thread at a time
    std::atomic<bool> running_{false};
};

}  // namespace

std::unique_ptr<AudioInput> makePipeWireAudioInput(std::shared_ptr<pipewire::Capture> capture) {
    if (!capture) {
        capture = std::make_shared<pipewire::Capture>(nullptr);
        capture->claimMicrophone();
    }
    return std::make_unique<PipeWireAudioInput>(std::move(capture));
}

}  // namespace quillo
