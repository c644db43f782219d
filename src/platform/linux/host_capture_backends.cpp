// Which capture backends the engine uses: the ones that work from where it runs.
//
// Applications play through the PulseAudio protocol either way. When the server behind it is
// PipeWire (pipewire-pulse says so in its name), the microphone and the system audio are
// recorded through PipeWire's own API, timed by the one graph they come from, wherever the
// engine can reach PipeWire's socket and is let do there what it needs (an application's
// sandbox may hold only the PulseAudio socket, or be refused the nodes and links the tap makes).
// Otherwise every stream goes over the PulseAudio protocol: the microphone as a record stream,
// the system audio application by application. A PipeWire daemon that runs beside a plain
// PulseAudio server (for screen sharing only) carries no application's sound, so it is the
// PulseAudio server's word that decides whether PipeWire is the one to ask.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/capture_backends.h"
#include "platform/linux/pipewire/capture.h"
#include "platform/linux/pipewire/connection.h"
#include "platform/linux/pulse/connection.h"

namespace quillo {

namespace {

// A microphone that is the first of two backends to offer an input: the other is asked when
// the first has no usable format (it cannot connect, or is linked to no source).
class FirstWorkingAudioInput final : public AudioInput {
public:
    using Factory = std::function<std::unique_ptr<AudioInput>()>;
    FirstWorkingAudioInput(Factory first, Factory second) : first_(std::move(first)), second_(std::move(second)) {
        input_ = first_();
    }

    void setVoiceProcessing(bool enabled) override { input_->setVoiceProcessing(enabled); }
    void prepare() override {
        if (usingSecond_) {
            // Each preparation starts from the preferred backend again.
            input_->reset();
            input_ = first_();
            usingSecond_ = false;
        }
        input_->prepare();
        if (usable(input_->inputFormat())) return;
        input_->reset();
        input_ = second_();
        usingSecond_ = true;
        input_->prepare();
    }
    AudioFormat inputFormat() override { return input_->inputFormat(); }
    uint32_t inputCount() override { return input_->inputCount(); }
    void installTap(uint32_t frames, TapBlock tap) override { input_->installTap(frames, std::move(tap)); }
    void removeTap() override { input_->removeTap(); }
    void start() override { input_->start(); }
    void pause() override { input_->pause(); }
    void stop() override { input_->stop(); }
    void reset() override { input_->reset(); }
    bool isRunning() override { return input_->isRunning(); }

private:
    static bool usable(const AudioFormat& format) { return format.sampleRate > 0 && format.channelCount > 0; }

    Factory first_;
    Factory second_;
    std::unique_ptr<AudioInput> input_;
    bool usingSecond_ = false;
};

// A system-audio tap that is the first of several backends to start: when one cannot make
// its device or start it, the same tap, device and callback are made on the next. The
// identifiers it hands out are its own, so the owner never sees the change.
class FirstWorkingSystemAudioTap final : public SystemAudioTap {
public:
    using Factory = std::function<std::unique_ptr<SystemAudioTap>()>;
    explicit FirstWorkingSystemAudioTap(std::vector<Factory> backends) : next_(std::move(backends)) {
        std::reverse(next_.begin(), next_.end());
        tap_ = next_.back()();
        next_.pop_back();
    }
    ~FirstWorkingSystemAudioTap() override { tap_.reset(); }

    std::optional<AudioObjectID> processObject(pid_t pid) override { return tap_->processObject(pid); }

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) override {
        if (tapID_ != 0) return tap_->createProcessTap(description, tapID);  // the backend's own refusal
        const OSStatus status = tap_->createProcessTap(description, innerTapID_);
        if (status != 0 || innerTapID_ == 0) return status;
        description_ = description;
        tapID_ = tapID = kTapID;
        return status;
    }
    OSStatus destroyProcessTap(AudioObjectID tapID) override {
        if (tapID != kTapID || tapID_ == 0) return tap_->destroyProcessTap(0);
        tapID_ = 0;
        return tap_->destroyProcessTap(innerTapID_);
    }

    OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& deviceID) override {
        if (deviceID_ != 0 || tapID_ == 0) return tap_->createAggregateDevice(description, deviceID);
        device_ = description;
        OSStatus status = tap_->createAggregateDevice(description, innerDeviceID_);
        while ((status != 0 || innerDeviceID_ == 0) && switchToNext()) {
            status = tap_->createAggregateDevice(description, innerDeviceID_);
        }
        if (status != 0 || innerDeviceID_ == 0) return status;
        deviceID_ = deviceID = kDeviceID;
        return status;
    }
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        if (deviceID != kDeviceID || deviceID_ == 0) return tap_->destroyAggregateDevice(0);
        deviceID_ = 0;
        return tap_->destroyAggregateDevice(innerDeviceID_);
    }

    OSStatus createIOProc(AudioObjectID deviceID, IOCallback callback, IOProcHandle& handle) override {
        if (deviceID != kDeviceID || deviceID_ == 0 || handle_ != 0) return tap_->createIOProc(0, std::move(callback), handle);
        callback_ = callback;
        const OSStatus status = tap_->createIOProc(innerDeviceID_, std::move(callback), innerHandle_);
        if (status != 0 || innerHandle_ == 0) return status;
        handle_ = handle = kHandle;
        return status;
    }
    OSStatus destroyIOProc(AudioObjectID deviceID, IOProcHandle handle) override {
        if (!isOurs(deviceID, handle)) return tap_->destroyIOProc(0, 0);
        handle_ = 0;
        return tap_->destroyIOProc(innerDeviceID_, innerHandle_);
    }

    OSStatus startDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        if (!isOurs(deviceID, handle)) return tap_->startDevice(0, 0);
        const OSStatus status = tap_->startDevice(innerDeviceID_, innerHandle_);
        if (status == 0) return status;
        // The same device on the next backend, from its tap on.
        while (switchToNext()) {
            OSStatus again = tap_->createAggregateDevice(device_, innerDeviceID_);
            if (again == 0 && innerDeviceID_ != 0) again = tap_->createIOProc(innerDeviceID_, callback_, innerHandle_);
            if (again == 0 && innerHandle_ != 0) again = tap_->startDevice(innerDeviceID_, innerHandle_);
            if (again == 0) return 0;
        }
        return status;
    }
    OSStatus stopDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        if (!isOurs(deviceID, handle)) return tap_->stopDevice(0, 0);
        return tap_->stopDevice(innerDeviceID_, innerHandle_);
    }

private:
    static constexpr AudioObjectID kTapID = 1;
    static constexpr AudioObjectID kDeviceID = 2;
    static constexpr IOProcHandle kHandle = 3;

    bool isOurs(AudioObjectID deviceID, IOProcHandle handle) const {
        return deviceID == kDeviceID && deviceID_ != 0 && handle == kHandle && handle_ != 0;
    }

    // Tears down what this backend made and makes the tap on the next; false when there is
    // no next one. What was made after the tap is the caller's to make again.
    bool switchToNext() {
        if (next_.empty()) return false;
        if (innerHandle_ != 0) {
            tap_->stopDevice(innerDeviceID_, innerHandle_);
            tap_->destroyIOProc(innerDeviceID_, innerHandle_);
        }
        if (innerDeviceID_ != 0) tap_->destroyAggregateDevice(innerDeviceID_);
        if (innerTapID_ != 0) tap_->destroyProcessTap(innerTapID_);
        innerHandle_ = innerDeviceID_ = innerTapID_ = 0;
        tap_ = next_.back()();
        next_.pop_back();
        return tap_->createProcessTap(description_, innerTapID_) == 0 && innerTapID_ != 0;
    }

    std::vector<Factory> next_;  // the backends still to try, the next last
    std::unique_ptr<SystemAudioTap> tap_;
    TapDescription description_;
    AggregateDeviceDescription device_;
    IOCallback callback_;
    AudioObjectID tapID_ = 0, deviceID_ = 0;
    IOProcHandle handle_ = 0;
    AudioObjectID innerTapID_ = 0, innerDeviceID_ = 0;
    IOProcHandle innerHandle_ = 0;
};

// Shared by every capture the platform makes: what the servers said, once they answered, and
// the PipeWire context, which takes tens of milliseconds to make.
class HostCapture {
public:
    // Application by application where the server lets the engine; the default output's
    // monitor where it does not.
    std::unique_ptr<SystemAudioTap> makeTap() {
        std::lock_guard lock(lock_);
        std::vector<FirstWorkingSystemAudioTap::Factory> backends;
        if (pipeWireToAsk()) {
            backends.push_back([capture = sharedCapture(&pipewire::Capture::claimApplications)] {
                return makePipeWireSystemAudioTap(capture);
            });
        }
        backends.push_back([] { return makePulseApplicationTap(); });
        backends.push_back([] { return makePulseSystemAudioTap(); });
        return std::make_unique<FirstWorkingSystemAudioTap>(std::move(backends));
    }

    std::unique_ptr<AudioInput> makeInput() {
        std::lock_guard lock(lock_);
        if (!pipeWireToAsk()) return makePulseAudioInput();
        return std::make_unique<FirstWorkingAudioInput>(
            [capture = sharedCapture(&pipewire::Capture::claimMicrophone)] { return makePipeWireAudioInput(capture); },
            [] { return makePulseAudioInput(); });
    }

private:
    // Needs lock_. A capture whose side `claim` claims: one that the other side holds
    // already (a recording's microphone and tap share one), else a new one.
    std::shared_ptr<pipewire::Capture> sharedCapture(bool (pipewire::Capture::*claim)()) {
        std::erase_if(captures_, [](const auto& capture) { return capture.expired(); });
        for (const auto& weak : captures_) {
            auto capture = weak.lock();
            if (capture && (capture.get()->*claim)()) return capture;
        }
        auto capture = std::make_shared<pipewire::Capture>(context_);
        (capture.get()->*claim)();
        captures_.push_back(capture);
        return capture;
    }

    // Needs lock_. Whether PipeWire's own API is to be asked first: the applications' server
    // is PipeWire (or no PulseAudio server answers) and its socket can be reached.
    bool pipeWireToAsk() {
        if (!pulseIsPipeWire_) pulseIsPipeWire_ = askPulseServer();
        if (pulseIsPipeWire_ == false) return false;
        if (!context_) {
            try {
                context_ = pipewire::PipeWireContext::make();
            } catch (const PlatformError&) {
                return false;
            }
        }
        // Reachable now: a sandbox granted the PulseAudio socket only has no PipeWire socket.
        // A capture of ours that is connected (the recording's microphone, when its tap is
        // made) says so without a connection made only to ask.
        for (const auto& weak : captures_) {
            if (auto capture = weak.lock(); capture && capture->isConnectedNow()) return true;
        }
        try {
            pipewire::PipeWireConnection reachable(context_);
            return true;
        } catch (const PlatformError&) {
            return false;
        }
    }

    // Whether the PulseAudio server is PipeWire's; nullopt while none answers (asked again
    // next time).
    static std::optional<bool> askPulseServer() {
        try {
            pulse::PulseConnection server;
            pulse::LoopLock lock(server.loop());
            return server.serverName().find("PipeWire") != std::string::npos;
        } catch (const PlatformError&) {
            return std::nullopt;
        }
    }

    std::mutex lock_;
    std::optional<bool> pulseIsPipeWire_;
    std::shared_ptr<pipewire::PipeWireContext> context_;
    std::vector<std::weak_ptr<pipewire::Capture>> captures_;
};

}  // namespace

CaptureBackends hostCaptureBackends() {
    auto host = std::make_shared<HostCapture>();
    return CaptureBackends{[host] { return host->makeInput(); }, [host] { return host->makeTap(); }};
}

}  // namespace quillo
