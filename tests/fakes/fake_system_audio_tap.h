// A scriptable process tap for tests: the test decides which statuses tap, device, callback
// and start return, drives the input callback with buffers of its choosing (or keeps it fed
// from a thread, and stalls it), and reads back every call in order.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/device_clock.h"
#include "fakes/hold_gate.h"
#include "fakes/periodic_feeder.h"
#include "platform/system_audio_tap.h"

namespace quillo::test {

class FakeSystemAudioTap : public std::enable_shared_from_this<FakeSystemAudioTap> {
public:
    FakeSystemAudioTap() = default;
    ~FakeSystemAudioTap();

    // A port bound to this fake, as Platform::makeSystemAudioTap hands it out. Releasing the
    // port removes its callback.
    std::unique_ptr<SystemAudioTap> connect();

    // --- Script. Identifiers handed out on success: taps 100, 101, ...; devices 200, 201, ...;
    // callback handles 300, 301, ...
    // The process object of a pid; by default no pid has one (as on a sink monitor).
    void setProcessObject(pid_t pid, AudioObjectID object);
    // Results of the next createProcessTap calls, one per call, used up in order; when none
    // is queued a call succeeds. A status of 0 with `tapID` 0 is a success without a tap.
    void queueCreateTapResult(OSStatus status, AudioObjectID tapID = 0);
    // Every later createAggregateDevice / createIOProc / startDevice returns these. A status
    // of 0 with an identifier (handle) of 0 is a success without a result.
    void failCreateAggregateDevice(OSStatus status, AudioObjectID deviceID = 0);
    void failCreateIOProc(OSStatus status, IOProcHandle handle = 0);
    void failStartDevice(OSStatus status);
    // A device that is slow to stop: stopDevice waits until released (outside the fake's
    // lock, so deliveries go on meanwhile). waitForHeldStop says whether a stop is waiting.
    void holdStopDevice() { stopGate_.hold(); }
    bool waitForHeldStop(std::chrono::milliseconds limit) { return stopGate_.waitForHeld(limit); }
    void releaseStopDevice() { stopGate_.release(); }

    // --- Drive. Runs the registered callback on the caller's thread with these buffers, as
    // the device's real-time thread would; false when no callback runs (none registered, or
    // the device is not started). Buffers without a moment of their own are stamped by the
    // device's clock.
    bool deliver(std::vector<TapInputBuffer> buffers);
    // One buffer of interleaved samples at `sampleRate`.
    bool deliverInterleaved(const std::vector<float>& samples, uint32_t channels, double sampleRate = 48000);
    // A device that keeps delivering: every `period`, `frames` frames of `channels` channels,
    // each sample `value`, while the device runs. stopFeeding() stalls the tap.
    void startFeeding(std::chrono::milliseconds period, uint32_t frames, uint32_t channels, float value,
                      double sampleRate = 48000);
    // The same with every frame the value of `signal` at the moment the device's clock gives
    // it (see FakeAudioInput::startFeeding).
    void startFeeding(std::chrono::milliseconds period, uint32_t frames, uint32_t channels,
                      std::function<float(RecordingClock::time_point)> signal, double sampleRate = 48000);
    void stopFeeding();
    // What stamps the buffers: its speed, a gap, the clock it follows.
    DeviceClock& deviceClock() { return clock_; }

    // --- Observe. Port calls in order, for example "processObject(1234)",
    // "createProcessTap", "createAggregateDevice", "createIOProc(200)",
    // "startDevice(200,300)", "stopDevice(200,300)", "destroyIOProc(200,300)",
    // "destroyAggregateDevice(200)", "destroyProcessTap(100)".
    std::vector<std::string> calls() const;
    // When each startDevice call came, on the steady clock.
    std::vector<std::chrono::steady_clock::time_point> startAttempts() const;
    std::vector<TapDescription> tapDescriptions() const;
    std::vector<AggregateDeviceDescription> deviceDescriptions() const;
    bool running() const;
    // The thread that released the last port handed out (a default id while none was).
    std::thread::id portReleasedOn() const;

private:
    class Port;
    friend class Port;
    void record(std::string call);
    void disconnect(const Port* port);

    mutable std::recursive_mutex mutex_;  // held while the callback runs, so destroyIOProc waits for it
    std::map<pid_t, AudioObjectID> processObjects_;
    std::deque<std::pair<OSStatus, AudioObjectID>> createTapResults_;
    std::optional<std::pair<OSStatus, AudioObjectID>> createDeviceResult_;
    std::optional<std::pair<OSStatus, IOProcHandle>> createIOProcResult_;
    OSStatus startStatus_ = 0;
    AudioObjectID nextTapID_ = 100;
    AudioObjectID nextDeviceID_ = 200;
    IOProcHandle nextHandle_ = 300;

    std::vector<std::string> calls_;
    std::vector<std::chrono::steady_clock::time_point> startAttempts_;
    std::vector<TapDescription> tapDescriptions_;
    std::vector<AggregateDeviceDescription> deviceDescriptions_;
    SystemAudioTap::IOCallback callback_;
    bool running_ = false;
    std::thread::id portReleasedOn_;
    const Port* owner_ = nullptr;  // the port whose callback this is
    DeviceClock clock_;
    PeriodicFeeder feeder_;
    HoldGate stopGate_;
};

}  // namespace quillo::test
