/*
 * Plays the part of a screen-capture stream: a port turns the calls it receives into recorded
 * names and state changes on the shared device, and the test pushes buffers the other way through
 * deliver(). Buffers reach the handler only while an output is registered and capture is running.
 * One recursive mutex guards this state and stays held while the handler runs, so the handler may
 * call back into its port on the same thread while other threads wait.
 */
#include "fakes/fake_screen_audio_stream.h"

#include "core/capture_error.h"

namespace quillo::test {

class FakeScreenAudioStream::Port : public ScreenAudioStream {
public:
    explicit Port(std::shared_ptr<FakeScreenAudioStream> device) : device_(std::move(device)) {}
    ~Port() override {
        // Disconnecting takes the mutex, so a release on another thread waits for a handler in
        // progress, and no further buffer reaches this port's handler afterwards.
        device_->disconnect(this);
        std::lock_guard lock(device_->mutex_);
        device_->portReleasedOn_ = std::this_thread::get_id();
    }

    ShareableContent shareableContent() override {
        std::lock_guard lock(device_->mutex_);
        // Recorded before the failure check, as in the other steps that can fail, so a step that
        // throws still shows in calls().
        device_->record("shareableContent");
        if (!device_->contentFailure_.empty()) throw PlatformError(device_->contentFailure_);
        return ShareableContent{device_->displays_};
    }
    void createStream(uint32_t display, const StreamConfiguration& configuration) override {
        std::lock_guard lock(device_->mutex_);
        device_->record("createStream(" + std::to_string(display) + ")");
        device_->configuration_ = configuration;
    }
    void addStreamOutput(StreamOutputType type, SampleHandler handler) override {
        std::lock_guard lock(device_->mutex_);
        device_->record(std::string("addStreamOutput(") + (type == StreamOutputType::audio ? "audio" : "screen") + ")");
        if (!device_->addOutputFailure_.empty()) throw PlatformError(device_->addOutputFailure_);
        device_->handler_ = std::move(handler);
        // Reached only when the step succeeds, so a port whose output was refused does not become
        // the owner, and its release leaves another port's handler alone.
        device_->owner_ = this;
    }
    void startCapture() override {
        // Waiting with the mutex held would block calls(), deliver() and the rest for as long as
        // the start is held. The call is recorded after the gate, so a held start is not yet in
        // calls().
        device_->startGate_.pass();
        std::lock_guard lock(device_->mutex_);
        device_->record("startCapture");
        if (!device_->startFailure_.empty()) throw PlatformError(device_->startFailure_);
        // A second start while capturing does not restart the clock.
        if (!device_->capturing_) device_->clock_.restart();
        device_->capturing_ = true;
    }
    void stopCapture() override {
        std::lock_guard lock(device_->mutex_);
        device_->record("stopCapture");
        device_->capturing_ = false;
    }

private:
    std::shared_ptr<FakeScreenAudioStream> device_;
};

FakeScreenAudioStream::~FakeScreenAudioStream() { feeder_.stop(); }

std::unique_ptr<ScreenAudioStream> FakeScreenAudioStream::connect() { return std::make_unique<Port>(shared_from_this()); }

void FakeScreenAudioStream::setDisplays(std::vector<uint32_t> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
}
void FakeScreenAudioStream::failShareableContent(std::string message) {
    std::lock_guard lock(mutex_);
    contentFailure_ = std::move(message);
}
void FakeScreenAudioStream::failAddStreamOutput(std::string message) {
    std::lock_guard lock(mutex_);
    addOutputFailure_ = std::move(message);
}
void FakeScreenAudioStream::failStartCapture(std::string message) {
    std::lock_guard lock(mutex_);
    startFailure_ = std::move(message);
}

void FakeScreenAudioStream::holdStartCapture() { startGate_.hold(); }

bool FakeScreenAudioStream::waitForHeldStart(std::chrono::milliseconds limit) { return startGate_.waitForHeld(limit); }

void FakeScreenAudioStream::releaseStartCapture() { startGate_.release(); }

bool FakeScreenAudioStream::deliver(SampleBuffer buffer, StreamOutputType type) {
    std::lock_guard lock(mutex_);
    if (!handler_ || !capturing_) return false;
    // The length counts as one channel of 4-byte samples at 48 kHz: 1920 bytes are 480 frames, or
    // 10 ms. Refused buffers have already returned above, so they take no stamp.
    if (buffer.capturedAt == RecordingClock::time_point{}) buffer.capturedAt = clock_.stamp(double(buffer.totalLength / 4), 48000);
    const ScreenAudioStream::SampleHandler handler = handler_;  // survives a port released inside the call
    handler(buffer, type);
    return true;
}

bool FakeScreenAudioStream::deliverSamples(const std::vector<float>& samples, StreamOutputType type) {
    SampleBuffer buffer;
    buffer.hasDataBuffer = true;
    // The buffer points into `samples` without copying, so a handler that needs the data after it
    // returns has to make its own copy.
    buffer.data = reinterpret_cast<const std::byte*>(samples.data());
    buffer.contiguousLength = samples.size() * sizeof(float);
    buffer.totalLength = buffer.contiguousLength;
    return deliver(buffer, type);
}

void FakeScreenAudioStream::startFeeding(std::chrono::milliseconds period, uint32_t frames, float value) {
    clock_.restart();
    // The feeder is stopped before the fake goes away, so a plain pointer is enough.
    feeder_.start(period, [this, samples = std::vector<float>(frames, value)] { deliverSamples(samples); });
}

void FakeScreenAudioStream::stopFeeding() { feeder_.stop(); }

std::vector<std::string> FakeScreenAudioStream::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
std::optional<StreamConfiguration> FakeScreenAudioStream::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}
bool FakeScreenAudioStream::capturing() const {
    std::lock_guard lock(mutex_);
    return capturing_;
}

void FakeScreenAudioStream::record(std::string call) { calls_.push_back(std::move(call)); }

void FakeScreenAudioStream::disconnect(const Port* port) {
    std::lock_guard lock(mutex_);
    if (owner_ != port) return;  // another stream registered meanwhile
    owner_ = nullptr;
    handler_ = nullptr;
    capturing_ = false;
}

std::thread::id FakeScreenAudioStream::portReleasedOn() const {
    std::lock_guard lock(mutex_);
    return portReleasedOn_;
}

}  // namespace quillo::test
