/*
 * Stands in for a recording device in tests: code under test drives it through a port from
 * connect(), while the test sets its format and failures, hands it sound and reads back what was
 * called. Ports hold no state of their own; they change the shared device under its mutex. Sound
 * reaches the tap by hand through the deliver functions or on a timer through startFeeding(), and
 * both ways end in the deliver() that takes a moment. The tap runs with the mutex held, and the
 * deliver functions lock it again inside one another, so it has to be a recursive one.
 */
#include "fakes/fake_audio_input.h"

#include <cmath>
#include <numbers>

#include "core/capture_error.h"

namespace quillo::test {

// One connection to the device. It shares ownership, so the device outlives its ports, and several
// ports may exist at once: the last to install a tap or start is the owner, whose destruction
// disconnects the device.
class FakeAudioInput::Port : public AudioInput {
public:
    explicit Port(std::shared_ptr<FakeAudioInput> device) : device_(std::move(device)) {}
    ~Port() override {
        device_->disconnect(this);
        // This lock ends with the destructor's body, before device_ is released, so the mutex is
        // never destroyed while held even if this was the last reference.
        std::lock_guard lock(device_->mutex_);
        device_->portReleasedOn_ = std::this_thread::get_id();
    }

    void setVoiceProcessing(bool enabled) override {
        std::lock_guard lock(device_->mutex_);
        // Recorded before the failure is thrown, so calls() also shows attempts that failed;
        // prepare() and start() do the same.
        device_->record(std::string("setVoiceProcessing(") + (enabled ? "true" : "false") + ")");
        if (!device_->voiceProcessingFailure_.empty()) throw PlatformError(device_->voiceProcessingFailure_);
    }
    void prepare() override {
        std::lock_guard lock(device_->mutex_);
        device_->record("prepare");
        if (!device_->prepareFailure_.empty()) throw PlatformError(device_->prepareFailure_);
    }
    AudioFormat inputFormat() override {
        std::lock_guard lock(device_->mutex_);
        device_->record("inputFormat");
        return device_->format_;
    }
    uint32_t inputCount() override {
        std::lock_guard lock(device_->mutex_);
        return device_->inputCount_;
    }
    void installTap(uint32_t frames, TapBlock tap) override {
        std::lock_guard lock(device_->mutex_);
        device_->record("installTap(" + std::to_string(frames) + ")");
        device_->tap_ = std::move(tap);
        device_->tapFrames_ = frames;
        device_->owner_ = this;
    }
    void removeTap() override {
        std::lock_guard lock(device_->mutex_);
        device_->record("removeTap");
        device_->tap_ = nullptr;
    }
    void start() override {
        std::lock_guard lock(device_->mutex_);
        device_->record("start");
        if (!device_->startFailure_.empty()) throw PlatformError(device_->startFailure_);
        // Only a device that stood still moves its clock to the present; a second start while
        // running leaves the stamps following on without a gap.
        if (!device_->running_) device_->clock_.restart();
        device_->running_ = true;
        device_->owner_ = this;
    }
    void pause() override {
        std::lock_guard lock(device_->mutex_);
        device_->record("pause");
        device_->running_ = false;
    }
    void stop() override {
        std::lock_guard lock(device_->mutex_);
        device_->record("stop");
        device_->running_ = false;
    }
    void reset() override {
        std::lock_guard lock(device_->mutex_);
        device_->record("reset");
    }
    bool isRunning() override {
        std::lock_guard lock(device_->mutex_);
        return device_->running_;
    }

private:
    std::shared_ptr<FakeAudioInput> device_;
};

FakeAudioInput::~FakeAudioInput() { feeder_.stop(); }

// The device must already be held by a shared_ptr, or shared_from_this() throws.
std::unique_ptr<AudioInput> FakeAudioInput::connect() { return std::make_unique<Port>(shared_from_this()); }

void FakeAudioInput::setInputFormat(AudioFormat format) {
    std::lock_guard lock(mutex_);
    format_ = format;
}
void FakeAudioInput::setInputCount(uint32_t count) {
    std::lock_guard lock(mutex_);
    inputCount_ = count;
}
void FakeAudioInput::failVoiceProcessing(std::string message) {
    std::lock_guard lock(mutex_);
    voiceProcessingFailure_ = std::move(message);
}
void FakeAudioInput::failPrepare(std::string message) {
    std::lock_guard lock(mutex_);
    prepareFailure_ = std::move(message);
}
void FakeAudioInput::failStart(std::string message) {
    std::lock_guard lock(mutex_);
    startFailure_ = std::move(message);
}

// Without a tap it returns before stamping, so a refused block takes up none of the device's time.
// Whether the device is running isn't asked here, only by the feeder.
bool FakeAudioInput::deliver(const PcmBuffer& block) {
    std::lock_guard lock(mutex_);
    if (!tap_) return false;
    return deliver(block, clock_.stamp(block.frameLength(), block.format().sampleRate));
}

bool FakeAudioInput::deliver(const PcmBuffer& block, RecordingClock::time_point capturedAt) {
    std::lock_guard lock(mutex_);
    if (!tap_) return false;
    const AudioInput::TapBlock tap = tap_;  // survives a capture that releases its port inside the call
    framesDelivered_ += block.frameLength();
    tap(block, capturedAt);
    return true;
}

// Reads format_ without locking, so callers inside this class hold the mutex already.
std::unique_ptr<PcmBuffer> FakeAudioInput::makeBlock(uint32_t frames) const {
    auto block = PcmBuffer::make(format_, frames);
    if (block) block->setFrameLength(frames);
    return block;
}

bool FakeAudioInput::deliverConstant(float value) {
    std::lock_guard lock(mutex_);
    if (!tap_) return false;
    auto block = makeBlock(tapFrames_);
    for (uint32_t c = 0; c < format_.channelCount; ++c)
        for (uint32_t i = 0; i < tapFrames_; ++i) block->floatChannel(c)[i] = value;
    return deliver(*block);
}

// The phase carries over between blocks so that the tone has no jump at their borders: at 48000
// Hz, 2048 frames of 1000 Hz are 42.67 cycles, and the next block begins two thirds into a cycle.
bool FakeAudioInput::deliverTone(double frequency, float amplitude) {
    std::lock_guard lock(mutex_);
    if (!tap_) return false;
    auto block = makeBlock(tapFrames_);
    const double step = 2 * std::numbers::pi * frequency / format_.sampleRate;
    for (uint32_t i = 0; i < tapFrames_; ++i) {
        const float sample = amplitude * float(std::sin(tonePhase_ + step * i));
        for (uint32_t c = 0; c < format_.channelCount; ++c) block->floatChannel(c)[i] = sample;
    }
    tonePhase_ = std::fmod(tonePhase_ + step * tapFrames_, 2 * std::numbers::pi);
    return deliver(*block);
}

void FakeAudioInput::startFeeding(Signal signal) {
    std::chrono::nanoseconds period;
    {
        std::lock_guard lock(mutex_);
        // The period is fixed here, from the tap's block size or 2048 frames when none is set yet
        // (about 42.7 ms at 48000 Hz). A tap installed later with another size changes the blocks
        // but not how often they come.
        const uint32_t frames = tapFrames_ ? tapFrames_ : 2048;
        period = durationOfFrames(frames, format_.sampleRate);
    }
    clock_.restart();
    // The feeder is stopped before the fake goes away, so a plain pointer is enough.
    feeder_.start(period, [this, signal = std::move(signal)] {
        std::lock_guard lock(mutex_);
        // A paused or untapped device skips the turn without stamping; the next start() brings the
        // clock up to the present.
        if (!running_ || !tap_) return;
        auto block = makeBlock(tapFrames_);
        // Stamped before asking whether the block is lost, so the device's time goes on through a
        // gap and the next block lands after it.
        const auto at = clock_.stamp(tapFrames_, format_.sampleRate);
        if (!clock_.takesNext(at, tapFrames_, format_.sampleRate)) return;
        for (uint32_t i = 0; i < tapFrames_; ++i) {
            // The signal is asked by moment, not by a running count, so after a lost block it
            // continues where its time says.
            const float value = signal(clock_.frameMoment(at, i, format_.sampleRate));
            for (uint32_t c = 0; c < format_.channelCount; ++c) block->floatChannel(c)[i] = value;
        }
        // Passes the moment on, since the other deliver() would stamp the block a second time.
        deliver(*block, at);
    });
}

void FakeAudioInput::stopFeeding() { feeder_.stop(); }

std::vector<std::string> FakeAudioInput::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
bool FakeAudioInput::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}
bool FakeAudioInput::tapInstalled() const {
    std::lock_guard lock(mutex_);
    return bool(tap_);
}
std::thread::id FakeAudioInput::portReleasedOn() const {
    std::lock_guard lock(mutex_);
    return portReleasedOn_;
}
uint32_t FakeAudioInput::tapFrames() const {
    std::lock_guard lock(mutex_);
    return tapFrames_;
}
uint64_t FakeAudioInput::framesDelivered() const {
    std::lock_guard lock(mutex_);
    return framesDelivered_;
}

void FakeAudioInput::record(std::string call) { calls_.push_back(std::move(call)); }

void FakeAudioInput::disconnect(const Port* port) {
    std::lock_guard lock(mutex_);
    // For example, if one port installed the tap and a second then started the device, destroying
    // the first leaves the tap and the running state alone.
    if (owner_ != port) return;  // another port took the device over meanwhile
    owner_ = nullptr;
    tap_ = nullptr;
    running_ = false;
}

}  // namespace quillo::test
