/*
 * Imitates the system calls that build an audio tap: a port records each call, answers it from the
 * test's script or from running counters, and keeps the IO callback on the shared device. The test
 * pushes buffers through deliver(), by hand or from the feeder, and they reach the callback only
 * while one is registered and the device is running. The mutex is held during the callback, so
 * unregistering it or releasing its port from another thread waits for a delivery in progress.
 */
#include "fakes/fake_system_audio_tap.h"

namespace quillo::test {

namespace {

std::string call(const char* name, uint64_t a) { return std::string(name) + "(" + std::to_string(a) + ")"; }
// For example, call("destroyIOProc", 7, 3) gives "destroyIOProc(7,3)", with no space after the
// comma.
std::string call(const char* name, uint64_t a, uint64_t b) {
    return std::string(name) + "(" + std::to_string(a) + "," + std::to_string(b) + ")";
}

}  // namespace

class FakeSystemAudioTap::Port : public SystemAudioTap {
public:
    explicit Port(std::shared_ptr<FakeSystemAudioTap> device) : device_(std::move(device)) {}
    ~Port() override {
        // Comes before the thread id is noted, so once portReleasedOn() shows this release, the
        // port's callback gets no new deliveries.
        device_->disconnect(this);
        std::lock_guard lock(device_->mutex_);
        device_->portReleasedOn_ = std::this_thread::get_id();
    }

    std::optional<AudioObjectID> processObject(pid_t pid) override {
        std::lock_guard lock(device_->mutex_);
        device_->record(call("processObject", uint64_t(pid)));
        const auto found = device_->processObjects_.find(pid);
        if (found == device_->processObjects_.end()) return std::nullopt;
        return found->second;
    }
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) override {
        std::lock_guard lock(device_->mutex_);
        device_->record("createProcessTap");
        device_->tapDescriptions_.push_back(description);
        // Queued results are used up one per call, in order, and leave nextTapID_ alone. With one
        // failure queued, the first call fails and the second gets the next counted id with status
        // 0.
        if (device_->createTapResults_.empty()) {
            tapID = device_->nextTapID_++;
            return 0;
        }
        const auto [status, id] = device_->createTapResults_.front();
        device_->createTapResults_.pop_front();
        // The id is handed over whatever the status, so a script can pair an error with a non-zero
        // id, or success with id 0.
        tapID = id;
        return status;
    }
    OSStatus destroyProcessTap(AudioObjectID tapID) override {
        std::lock_guard lock(device_->mutex_);
        device_->record(call("destroyProcessTap", tapID));
        return 0;
    }
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& deviceID) override {
        std::lock_guard lock(device_->mutex_);
        device_->record("createAggregateDevice");
        device_->deviceDescriptions_.push_back(description);
        // Unlike a queued tap result, this one is not used up: it answers the following calls as
        // well.
        if (device_->createDeviceResult_) {
            deviceID = device_->createDeviceResult_->second;
            return device_->createDeviceResult_->first;
        }
        deviceID = device_->nextDeviceID_++;
        return 0;
    }
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        std::lock_guard lock(device_->mutex_);
        device_->record(call("destroyAggregateDevice", deviceID));
        return 0;
    }
    OSStatus createIOProc(AudioObjectID deviceID, IOCallback callback, IOProcHandle& handle) override {
        std::lock_guard lock(device_->mutex_);
        device_->record(call("createIOProc", deviceID));
        // A scripted result returns before the callback is stored, so nothing is registered, even
        // with status 0, and an earlier registration stays.
        if (device_->createIOProcResult_) {
            handle = device_->createIOProcResult_->second;
            return device_->createIOProcResult_->first;
        }
        device_->callback_ = std::move(callback);
        device_->owner_ = this;
        handle = device_->nextHandle_++;
        return 0;
    }
    OSStatus destroyIOProc(AudioObjectID deviceID, IOProcHandle handle) override {
        std::lock_guard lock(device_->mutex_);
        device_->record(call("destroyIOProc", deviceID, handle));
        // Once this returns, no new delivery can reach the callback; running_ keeps its value
        // until stopDevice or the owner's release.
        device_->callback_ = nullptr;
        return 0;
    }
    OSStatus startDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        std::lock_guard lock(device_->mutex_);
        device_->record(call("startDevice", deviceID, handle));
        // Noted before the status check, so refused starts count too and the spacing between
        // retries can be measured.
        device_->startAttempts_.push_back(std::chrono::steady_clock::now());
        if (device_->startStatus_ != 0) return device_->startStatus_;
        if (!device_->running_) device_->clock_.restart();
        device_->running_ = true;
        return 0;
    }
    OSStatus stopDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        // Passed before locking, so that while a stop is held here running_ stays true and
        // deliver() still reaches the callback.
        device_->stopGate_.pass();
        std::lock_guard lock(device_->mutex_);
        device_->record(call("stopDevice", deviceID, handle));
        device_->running_ = false;
        return 0;
    }

private:
    std::shared_ptr<FakeSystemAudioTap> device_;
};

FakeSystemAudioTap::~FakeSystemAudioTap() { feeder_.stop(); }

std::unique_ptr<SystemAudioTap> FakeSystemAudioTap::connect() { return std::make_unique<Port>(shared_from_this()); }

void FakeSystemAudioTap::setProcessObject(pid_t pid, AudioObjectID object) {
    std::lock_guard lock(mutex_);
    processObjects_[pid] = object;
}
void FakeSystemAudioTap::queueCreateTapResult(OSStatus status, AudioObjectID tapID) {
    std::lock_guard lock(mutex_);
    createTapResults_.emplace_back(status, tapID);
}
void FakeSystemAudioTap::failCreateAggregateDevice(OSStatus status, AudioObjectID deviceID) {
    std::lock_guard lock(mutex_);
    createDeviceResult_.emplace(status, deviceID);
}
void FakeSystemAudioTap::failCreateIOProc(OSStatus status, IOProcHandle handle) {
    std::lock_guard lock(mutex_);
    createIOProcResult_.emplace(status, handle);
}
void FakeSystemAudioTap::failStartDevice(OSStatus status) {
    std::lock_guard lock(mutex_);
    startStatus_ = status;
}

bool FakeSystemAudioTap::deliver(std::vector<TapInputBuffer> buffers) {
    std::lock_guard lock(mutex_);
    if (!callback_ || !running_) return false;
    for (TapInputBuffer& buffer : buffers) {
        // A buffer that brings its own moment keeps it; the feeder relies on this.
        if (buffer.capturedAt != RecordingClock::time_point{}) continue;
        const double rate = buffer.sampleRate > 0 ? buffer.sampleRate : 48000;
        const uint32_t channels = buffer.channelCount ? buffer.channelCount : 1;
        // Turns bytes into frames: 3840 bytes of 4-byte samples in 2 channels are 480 frames, or
        // 10 ms at 48 kHz. The fallback to one channel keeps a zero count out of the division.
        buffer.capturedAt = clock_.stamp(double(buffer.byteSize / 4 / channels), rate);
    }
    const SystemAudioTap::IOCallback callback = callback_;  // survives a port released inside the call
    callback(buffers);
    return true;
}

bool FakeSystemAudioTap::deliverInterleaved(const std::vector<float>& samples, uint32_t channels, double sampleRate) {
    TapInputBuffer buffer;
    buffer.data = samples.data();
    buffer.byteSize = uint32_t(samples.size() * sizeof(float));
    buffer.channelCount = channels;
    buffer.sampleRate = sampleRate;
    return deliver({buffer});
}

void FakeSystemAudioTap::startFeeding(std::chrono::milliseconds period, uint32_t frames, uint32_t channels, float value,
                                      double sampleRate) {
    startFeeding(period, frames, channels, [value](RecordingClock::time_point) { return value; }, sampleRate);
}

void FakeSystemAudioTap::startFeeding(std::chrono::milliseconds period, uint32_t frames, uint32_t channels,
                                      std::function<float(RecordingClock::time_point)> signal, double sampleRate) {
    // Nothing ties the period to the block length: 480 frames at 48 kHz last 10 ms, so a feed at
    // real pace needs a period of 10 ms.
    clock_.restart();
    // The feeder is stopped before the fake goes away, so a plain pointer is enough.
    feeder_.start(period, [this, frames, channels, sampleRate, signal = std::move(signal),
                           samples = std::vector<float>(size_t(frames) * channels)]() mutable {
        // Stamped here and not in deliver(), because the signal has to be evaluated at the moments
        // the frames will carry.
        const auto at = clock_.stamp(frames, sampleRate);
        if (!clock_.takesNext(at, frames, sampleRate)) return;
        for (uint32_t i = 0; i < frames; ++i) {
            // Samples are interleaved: with 2 channels, frame 3 fills samples 6 and 7, both with
            // the same value.
            std::fill_n(samples.begin() + std::ptrdiff_t(i * channels), channels, signal(clock_.frameMoment(at, i, sampleRate)));
        }
        TapInputBuffer buffer{samples.data(), uint32_t(samples.size() * sizeof(float)), channels, sampleRate, at};
        deliver({buffer});
    });
}

void FakeSystemAudioTap::stopFeeding() { feeder_.stop(); }

std::vector<std::string> FakeSystemAudioTap::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
std::vector<std::chrono::steady_clock::time_point> FakeSystemAudioTap::startAttempts() const {
    std::lock_guard lock(mutex_);
    return startAttempts_;
}
std::vector<TapDescription> FakeSystemAudioTap::tapDescriptions() const {
    std::lock_guard lock(mutex_);
    return tapDescriptions_;
}
std::vector<AggregateDeviceDescription> FakeSystemAudioTap::deviceDescriptions() const {
    std::lock_guard lock(mutex_);
    return deviceDescriptions_;
}
bool FakeSystemAudioTap::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void FakeSystemAudioTap::record(std::string call) { calls_.push_back(std::move(call)); }

void FakeSystemAudioTap::disconnect(const Port* port) {
    std::lock_guard lock(mutex_);
    // Only createIOProc makes a port the owner, so releasing a port that never registered a
    // callback also returns here.
    if (owner_ != port) return;  // another port registered a callback meanwhile
    owner_ = nullptr;
    callback_ = nullptr;
    running_ = false;
}

std::thread::id FakeSystemAudioTap::portReleasedOn() const {
    std::lock_guard lock(mutex_);
    return portReleasedOn_;
}

}  // namespace quillo::test
